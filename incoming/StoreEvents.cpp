#include "incoming/StoreEvents.h"

#include "incoming/Reception.h"
#include "outgoing/Export.h"
#include "platform/Exception.h"
#include "platform/com/Runtime.h"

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
        } catch (const Exception &) {
            LoggedWhenRaised();
            // This store stays without events for the run.
        }
    }
}

namespace {

QString param(const TVariantArray &params, int index)
{
    if (index >= params.size())
        throw Exception(QStringLiteral("The store event has no argument %1").arg(index));
    return params.at(index).toString();
}

} // namespace

void OnStoreEvent(TSyncForm &form, const Variant &Sender, const QString &Event,
                  TVariantArray &Params)
{
    try {
        const ComPtr<IDispatch> storeObject = Sender.toDispatch();
        if (!storeObject)
            return;
        auto storeId = [&] {
            return DispatchGet(storeObject.get(), QStringLiteral("EntryID")).toString();
        };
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
