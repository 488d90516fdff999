#include "sync/StoreEvents.h"

#include "incoming/Import.h"
#include "incoming/Reception.h"
#include "incoming/Signature.h"
#include "outgoing/Export.h"
#include "platform/Exception.h"
#include "platform/com/Runtime.h"

#include <QScopeGuard>

#include <algorithm>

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
        } else if (const qint64 first =
                       DispatchGet(&store, QStringLiteral("FirstChangeSeq")).toInt64();
                   first > *position + 1) {
            // The program was away longer than the journal remembers.
            try {
                throw Exception(
                    QStringLiteral("Changes to the store \"%1\" older than its journal keeps were "
                                   "trimmed before they could be shared; \"Resync All\" on its "
                                   "shared folders sends them")
                        .arg(store.Name()));
            } catch (const Exception &e) {
                ShowFailure(form, QStringLiteral("Export"), e);
            }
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

// Whether an import's change to folder `folderId` goes on to its other computers: those the
// folder is shared with besides `sender`, who had it first. A computer that shares a folder
// with several passes on what each sends, so that all of them converge; the sender gets its own
// version back too (one package goes to everyone) and takes it as the same. Nothing is passed
// on for an import that names no sender.
bool passesOn(TSyncForm &form, const QString &folderId, const QString &sender)
{
    if (sender.isEmpty())
        return false;
    const QStringList readers = form.sharing.readers(folderId);
    return std::any_of(readers.cbegin(), readers.cend(),
                       [&](const QString &reader) { return reader != sender; });
}

// The predecessor change list a message had when the store deleted it; empty when the store
// does not say (then the receivers delete it as before).
QByteArray deletedVersion(IDispatch &store, const QString &entryId)
{
    try {
        return QByteArray::fromHex(
            DispatchCall(&store, QStringLiteral("DeletedVersion"), {Variant(entryId)})
                .toString()
                .toLatin1());
    } catch (const Exception &) {
        LoggedWhenRaised();
        return {};
    }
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
    // A change handled in this run that a retry raised again for a failed one.
    if (seq > 0 && form.changePositions.isDone(storeId(), seq))
        return;
    // Whether a write of its export failed: the poll then raises it again (RetryStoreEvents).
    bool failed = false;
    // Handled, whatever else became of it (an item gone meanwhile is dropped): a restart goes on
    // after it.
    const auto handled = qScopeGuard([&] {
        if (seq <= 0)
            return;
        try {
            if (failed)
                form.changePositions.setFailed(storeId(), seq);
            else
                form.changePositions.setHandled(storeId(), seq);
        } catch (const Exception &) {
            LoggedWhenRaised();
            // The event comes again after a restart.
        }
    });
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
        // The import's own writes: what they changed came from the folder's other computers.
        if (const std::optional<QString> sender = ImportSenderOf(origin);
            sender &&
            (own < 2 || !shared(param(Params, 1)) || !passesOn(form, param(Params, 1), *sender)))
            return;

        if (Event == u"OnMessageCreatedEx") {
            const ComPtr<IRDOMail> mail = open(param(Params, 0));
            if (mail->Subject() == UpdateEmailSubject)
                ProcessUpdateEmail(form, *mail);
            else if (TakeKeyReceipt(form, *mail) || TakeShareToken(form, *mail))
                ; // acted on and deleted, or left alone
            else if (shared(param(Params, 1)))
                failed = !ExportItem(form, *mail);
        } else if (Event == u"OnMessageCopied") {
            const ComPtr<IRDOMail> mail = open(param(Params, 0));
            const ComPtr<IRDOFolder> folder = mail->Parent().query<IRDOFolder>();
            if (folder && shared(folder->EntryID()))
                failed = !ExportItem(form, *mail);
        } else if (Event == u"OnMessageDeletedEx") {
            if (shared(param(Params, 1)))
                failed = !RecordDeletedItem(form, param(Params, 0), param(Params, 1), owner(),
                                            deletedVersion(*storeObject, param(Params, 0)));
        } else if (Event == u"OnMessageModifiedEx") {
            if (shared(param(Params, 1)))
                failed = !ExportItem(form, *open(param(Params, 0)));
        } else if (Event == u"OnMessageMoved3") {
            const QString after = param(Params, 0);
            const QString before = param(Params, 3);
            const QString old = before.isEmpty() ? after : before;
            if (shared(param(Params, 1))) {
                // A message that no longer opens under its old id ends here.
                const QByteArray version = open(old)->PredecessorChangeList();
                failed = !RecordDeletedItem(form, old, param(Params, 1), owner(), version);
            }
            if (shared(param(Params, 2)) && !ExportItem(form, *open(after)))
                failed = true;
        }
    } catch (const Exception &) {
        LoggedWhenRaised();
        // This event is dropped; the error log has the cause.
    }
}

void RetryStoreEvents(TSyncForm &form)
{
    const QHash<QString, qint64> due = form.changePositions.retries();
    if (due.isEmpty())
        return;
    try {
        const ComPtr<IRDOStores> stores = form.RSession->Stores();
        const int n = stores->Count();
        for (int i = 1; i <= n; ++i) {
            const ComPtr<IRDOStore> store = stores->Item(i);
            const auto found = due.constFind(store->EntryID().toUpper());
            if (found != due.constEnd())
                (void)DispatchCall(store.get(), QStringLiteral("RaiseEventsAfter"),
                                   {Variant(*found)});
        }
    } catch (const Exception &) {
        LoggedWhenRaised();
        // The next poll tries again.
    }
}
