#include "sync/Poll.h"

#include "incoming/Reception.h"
#include "incoming/Signature.h"
#include "incoming/Sweep.h"
#include "package/PackageInfo.h"
#include "package/TrustBook.h"
#include "platform/Exception.h"
#include "platform/com/Runtime.h"
#include "sync/StoreEvents.h"

#include <QCoreApplication>
#include <QScopeGuard>

void zTimerSupTimer(TSyncForm &form)
{
    if (form.pollRunning)
        return;
    form.pollRunning = true;
    const auto running = qScopeGuard([&form] { form.pollRunning = false; });
    try {
        const ComPtr<IRDOItems> found =
            form.RSession->GetDefaultFolder(olFolderInbox)
                ->Items()
                ->Restrict(QStringLiteral("Subject = '%1'").arg(UpdateEmailSubject));
        // Each handled e-mail leaves the inbox, so the e-mails are taken first and handled after.
        const int n = found->Count();
        QStringList ids;
        for (int i = 1; i <= n; ++i) {
            if (i % 32 == 0)
                QCoreApplication::processEvents();
            try {
                ids << found->Item(i)->EntryID();
            } catch (const Exception &) {
                LoggedWhenRaised();
                // Taken by a store event meanwhile.
            }
        }
        // A computer that was off for a week finds a thousand: the window answers between them.
        // Each is opened again just before it is handled: a store event handled meanwhile may
        // have taken it, and handling it a second time would put an older package after a newer.
        for (const QString &id : std::as_const(ids)) {
            QCoreApplication::processEvents();
            ComPtr<IRDOMail> mail;
            try {
                mail = form.RSession->GetMessageFromID(id);
            } catch (const Exception &) {
                continue; // handled and deleted meanwhile
            }
            ProcessUpdateEmail(form, *mail);
        }
        // Key receipts and share tokens whose store event was missed.
        for (const QString &subject : {KeyReceiptSubject, ShareTokenSubject}) {
            const ComPtr<IRDOItems> notes =
                form.RSession->GetDefaultFolder(olFolderInbox)
                    ->Items()
                    ->Restrict(QStringLiteral("Subject = '%1'").arg(subject));
            for (int i = notes->Count(); i >= 1; --i) {
                const ComPtr<IRDOMail> note = notes->Item(i);
                (void)(TakeKeyReceipt(form, *note) || TakeShareToken(form, *note));
            }
        }
    } catch (const Exception &) {
        LoggedWhenRaised();
        // A later poll finds what this one missed.
    }
    AskHeldDeletions(form);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ResumePackages(form);
    RetryStoreEvents(form);
    if (!form.lastInboxSweep.isValid() || form.lastInboxSweep.secsTo(now) >= 3600) {
        form.lastInboxSweep = now;
        SweepInbox(form, now);
    }
}

QString HeldDeletionsQuestion(const QString &folderPath, int count)
{
    return QStringLiteral("%1 items were removed from the folder \"%2\" by another program.\n\n"
                          "Delete them here and for everyone the folder is shared with? "
                          "No puts their files back.")
        .arg(count)
        .arg(folderPath);
}

void AskHeldDeletions(TSyncForm &form)
{
    try {
        const ComPtr<IRDOStores> stores = form.RSession->Stores();
        for (int i = 1; i <= stores->Count(); ++i) {
            const ComPtr<IRDOStore> store = stores->Item(i);
            const QString held =
                DispatchGet(store.get(), QStringLiteral("HeldDeletions")).toString();
            for (const QString &line : held.split(u'\n', Qt::SkipEmptyParts)) {
                const QStringList parts = line.split(u'\t');
                if (parts.size() != 3)
                    continue;
                const QString &folderId = parts.at(0);
                bool apply = true;
                if (!form.sharing.read(folderId).isEmpty())
                    apply = form.askYesNo(HeldDeletionsQuestion(parts.at(2), parts.at(1).toInt()));
                (void)DispatchCall(store.get(), QStringLiteral("ResolveHeldDeletions"),
                                   {Variant(folderId), Variant(apply)});
            }
        }
    } catch (const Exception &) {
        LoggedWhenRaised();
        // Still held: the next poll asks again.
    }
}
