#include "incoming/StoreEvents.h"

#include "incoming/Import.h"
#include "incoming/Reception.h"
#include "outgoing/Export.h"
#include "platform/Exception.h"
#include "platform/com/Runtime.h"

#include <QScopeGuard>

void SubscribeStoreEvents(TSyncForm &form, TStoreSinks &sinks)
{
    const ComPtr<IRDOStores> stores = form.RSession->Stores();
    const int n = stores->Count();
    sinks.clear();
    sinks.resize(std::size_t(n));
    for (int i = 1; i <= n; ++i) {
        try {
            const ComPtr<IRDOStore> store = stores->Item(i);
            auto sink =
                std::make_unique<TComEvents>(Variant(static_cast<IDispatch *>(store.get())));
            sink->SetOnEvent(
                [&form](const Variant &sender, const QString &event, int, TVariantArray &params) {
                    OnStoreEvent(form, sender, event, params);
                });
            sink->SetSinked(true);
            sinks[std::size_t(i - 1)] = std::move(sink);
            CatchUpStoreEvents(form, *store);
        } catch (const Exception &) {
            LoggedWhenRaised();
            // This store stays without events for the run.
        }
    }
}

void CatchUpStoreEvents(TSyncForm &form, IRDOStore &store)
{
    try {
        const QString storeId = store.EntryID();
        std::optional<qint64> position = form.changePositions.position(storeId);
        if (!position) {
            // A store seen for the first time: what it holds now is the starting point.
            position = DispatchGet(&store, QStringLiteral("LastChangeSeq")).toInt64();
            form.changePositions.setHandled(storeId, *position);
        }
        (void)DispatchCall(&store, QStringLiteral("RaiseEventsAfter"), {Variant(*position)});
    } catch (const Exception &) {
        LoggedWhenRaised();
        // The store's live events still come; what changed while the program was away waits for
        // a resync.
    }
}

namespace {

QString param(const TVariantArray &params, int index)
{
    if (index >= params.size())
        throw Exception(QStringLiteral("The store event has no argument %1").arg(index));
    return params.at(index).toString();
}

// The arguments of each event before its change origin and journal number.
int ownArgumentCount(const QString &event)
{
    if (event == u"OnMessageCopied")
        return 1;
    if (event == u"OnMessageMoved3")
        return 4;
    return 2;
}

} // namespace

void OnStoreEvent(TSyncForm &form, const Variant &Sender, const QString &Event,
                  TVariantArray &Params)
{
    ComPtr<IDispatch> storeObject;
    try {
        storeObject = Sender.toDispatch();
    } catch (const Exception &) {
        LoggedWhenRaised();
    }
    if (!storeObject)
        return;
    const int own = ownArgumentCount(Event);
    const bool numbered = Params.size() >= own + 2;
    const QString origin = numbered ? Params.at(own).toString() : QString();
    const qint64 seq = numbered ? Params.at(own + 1).toInt64() : 0;
    auto storeId = [&] {
        return DispatchGet(storeObject.get(), QStringLiteral("EntryID")).toString();
    };
    // Handled, whatever became of it: a restart goes on after it.
    const auto handled = qScopeGuard([&] {
        if (seq <= 0)
            return;
        try {
            form.changePositions.setHandled(storeId(), seq);
        } catch (const Exception &) {
            LoggedWhenRaised();
            // The event comes again after a restart.
        }
    });
    // The import's own writes: what they changed came from the folder's other computers.
    if (origin == ImportChangeOrigin)
        return;
    try {
        auto open = [&](const QString &entryId) {
            return form.RSession->GetMessageFromID(entryId, storeId());
        };
        auto owner = [&] {
            const ComPtr<IRDOStore> store = storeObject.query<IRDOStore>();
            if (!store)
                throw Exception(QStringLiteral("The source of a store event is not a store"));
            return GetOwnerAddress(*form.RSession, *store);
        };
        auto shared = [&](const QString &folderId) {
            return form.MonitoredFolders.contains(folderId);
        };

        if (Event == u"OnMessageCreatedEx") {
            const ComPtr<IRDOMail> mail = open(param(Params, 0));
            if (mail->Subject() == UpdateEmailSubject)
                ProcessUpdateEmail(form, *mail);
            else if (shared(param(Params, 1)))
                ExportItem(form, *mail);
        } else if (Event == u"OnMessageCopied") {
            const ComPtr<IRDOMail> mail = open(param(Params, 0));
            const ComPtr<IRDOFolder> folder = mail->Parent().query<IRDOFolder>();
            if (folder && shared(folder->EntryID()))
                ExportItem(form, *mail);
        } else if (Event == u"OnMessageDeletedEx") {
            if (shared(param(Params, 1)))
                RecordDeletedItem(form, param(Params, 0), param(Params, 1), owner());
        } else if (Event == u"OnMessageModifiedEx") {
            if (shared(param(Params, 1)))
                ExportItem(form, *open(param(Params, 0)));
        } else if (Event == u"OnMessageMoved3") {
            const QString after = param(Params, 0);
            const QString before = param(Params, 3);
            const QString old = before.isEmpty() ? after : before;
            if (shared(param(Params, 1))) {
                (void)open(old); // a message that no longer opens under its old id ends here
                RecordDeletedItem(form, old, param(Params, 1), owner());
            }
            if (shared(param(Params, 2)))
                ExportItem(form, *open(after));
        }
    } catch (const Exception &) {
        LoggedWhenRaised();
        // This event is dropped; the error log has the cause.
    }
}
