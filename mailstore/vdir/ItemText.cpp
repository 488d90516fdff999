#include "mailstore/vdir/ItemText.h"

#include "mailstore/vdir/ItemTextPrivate.h"

namespace mailstore::vdir {

namespace {

// Whether `messageClass` is `base` or a class derived from it ("IPM.Appointment.Special").
bool isOfClass(const QString &messageClass, QLatin1String base)
{
    return messageClass.compare(base, Qt::CaseInsensitive) == 0 ||
           (messageClass.size() > base.size() &&
            messageClass.startsWith(base, Qt::CaseInsensitive) &&
            messageClass.at(base.size()) == u'.');
}

} // namespace

bool isICalendarClass(const QString &messageClass)
{
    return isOfClass(messageClass, QLatin1String("IPM.Appointment")) ||
           isOfClass(messageClass, QLatin1String("IPM.Task")) ||
           isOfClass(messageClass, QLatin1String("IPM.Activity")) ||
           isOfClass(messageClass, QLatin1String("IPM.StickyNote"));
}

bool isVCardClass(const QString &messageClass)
{
    return isOfClass(messageClass, QLatin1String("IPM.Contact"));
}

namespace detail {

void checkText(const QByteArray &text, const char *what)
{
    if (text.trimmed().isEmpty())
        throw StoreError(QStringLiteral("The %1 text is empty").arg(QLatin1String(what)));
    if (text.size() > MaxItemBytes)
        throw StoreError(QStringLiteral("The %1 text is %2 bytes long; items over %3 MiB are "
                                        "not read")
                             .arg(QLatin1String(what))
                             .arg(text.size())
                             .arg(MaxItemBytes / (1024 * 1024)));
    if (text.contains('\0'))
        throw StoreError(QStringLiteral("The %1 text holds binary data (a NUL byte at offset %2)")
                             .arg(QLatin1String(what))
                             .arg(text.indexOf('\0')));
}

QMutex &libraryLock()
{
    static QMutex lock;
    return lock;
}

QString utcText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

std::optional<QDateTime> utcTime(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nullopt;
    return t.toUTC();
}

QDate dateOf(const QDateTime &time)
{
    const QDateTime utc = time.toUTC();
    if (utc.time() == QTime(0, 0))
        return utc.date();
    const QDateTime local = time.toLocalTime();
    if (local.time() == QTime(0, 0))
        return local.date();
    return utc.addSecs(12 * 3600).date();
}

QDateTime midnightUtc(QDate date)
{
    return QDateTime(date, QTime(0, 0), Qt::UTC);
}

QString joinCategories(const QStringList &names)
{
    QStringList kept;
    for (const QString &name : names)
        if (!name.trimmed().isEmpty())
            kept.append(name.trimmed());
    return kept.join(QStringLiteral(", "));
}

QStringList splitCategories(const QString &text)
{
    QStringList names;
    for (const QString &part : text.split(u','))
        if (!part.trimmed().isEmpty())
            names.append(part.trimmed());
    return names;
}

QString plainLineBreaks(const QString &text)
{
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(u'\r', u'\n');
    return out;
}

} // namespace detail

} // namespace mailstore::vdir
