/*
 * Connects the form's three timers and runs two of their ticks. The sender tick walks each shared
 * folder with a waiting package and takes the folder in busyFolders around its one SendPackage
 * call; other sender runs and resyncs see the same set. It re-arms itself only when a folder was
 * busy or its send failed. The echo-window tick postpones clearing UpdatedItems while busyPackages
 * holds any entry.
 */
#include "sync/Timers.h"

#include "outgoing/Sender.h"
#include "package/PackageInfo.h"
#include "platform/Exception.h"
#include "sync/Poll.h"

#include <QObject>
#include <QScopeGuard>

void StartSyncTimers(TSyncForm &form, QObject &context, std::function<void()> afterPoll)
{
    QObject::connect(&form.zTimer, &QTimer::timeout, &context, [&form] { zTimerTimer(form); });
    QObject::connect(&form.zTimerSup, &QTimer::timeout, &context,
                     [&form, afterPoll = std::move(afterPoll)] {
                         zTimerSupTimer(form);
                         if (afterPoll)
                             afterPoll();
                     });
    QObject::connect(&form.zTimer2, &QTimer::timeout, &context, [&form] { zTimer2Timer(form); });
    form.zTimerSup.start();
    arm(form.zTimer);
}

void zTimerTimer(TSyncForm &form)
{
    // Stopped first, so an idle sender stays quiet; the loop arms it again only when something was
    // left for later.
    form.zTimer.stop();
    bool leftForLater = false;
    for (int i = 0; i < form.MonitoredFolders.size(); ++i) {
        const QString folderId = form.MonitoredFolders.items().at(i);
        const QString dir = PackageName(form, folderId);
        if (!HasWaitingPackage(form, dir))
            continue;
        if (form.busyFolders.contains(folderId)) {
            leftForLater = true;
            continue;
        }
        form.busyFolders.take(folderId);
        // Releases the folder also when SendPackage throws, so a later run can take it.
        const auto done = qScopeGuard([&form, folderId] { form.busyFolders.release(folderId); });
        try {
            SendPackage(form, folderId, dir);
        } catch (const Exception &e) {
            // The package waits for the next run, which this one arms.
            ShowFailure(form, QStringLiteral("Packing"), e);
            leftForLater = true;
        }
    }
    if (leftForLater)
        arm(form.zTimer);
}

void zTimer2Timer(TSyncForm &form)
{
    form.zTimer2.stop();
    if (!form.busyPackages.items().isEmpty()) {
        form.zTimer2.start();
        return;
    }
    form.UpdatedItems.clear();
}
