/*
 * Holds helpers shared by the session's dispatch objects: raising not-found errors, checking
 * one-based positions, reading optional text arguments and mapping a store back to the session's
 * handle for it.
 */
#include "mailstore/com/SessionObjects.h"

namespace mailstore {

void notFound(const QString &what)
{
    // Always throws, so callers treat a call to it as not returning.
    throw ComError(MAPI_E_NOT_FOUND, what);
}

int positionArgument(int position, int count, const char *what)
{
    // With count 2, position 1 returns 0 and position 3 throws DISP_E_BADINDEX; a count of 0
    // rejects every position.
    if (position < 1 || position > count)
        throw ComError(DISP_E_BADINDEX, QStringLiteral("%1 %2 is not between 1 and %3")
                                            .arg(QLatin1String(what))
                                            .arg(position)
                                            .arg(count));
    return position - 1;
}

QString optionalText(const Variant &v)
{
    return v.isNothing() ? QString() : v.toString();
}

std::shared_ptr<StoreHandle> SessionState::handleOf(const Store *store) const
{
    for (const auto &s : stores)
        if (&s->store() == store)
            return s;
    return {};
}

std::shared_ptr<StoreHandle> SessionState::defaultStore() const
{
    const auto handle = handleOf(profileStores.defaultStore().get());
    // With no handle for the profile's default store, as in a logged-off state, this reports that
    // the session is not logged on.
    if (!handle)
        throw ComError(MAPI_E_LOGON_FAILED, QStringLiteral("The session is not logged on"));
    return handle;
}

} // namespace mailstore
