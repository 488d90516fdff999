#include "sync/Poll.h"

#include "incoming/Reception.h"
#include "incoming/Signature.h"
#include "incoming/Sweep.h"
#include "package/PackageInfo.h"
#include "package/TrustBook.h"
#include "platform/Exception.h"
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
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ResumePackages(form);
    RetryStoreEvents(form);
    if (!form.lastInboxSweep.isValid() || form.lastInboxSweep.secsTo(now) >= 3600) {
        form.lastInboxSweep = now;
        SweepInbox(form, now);
    }
}
