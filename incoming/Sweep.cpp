/*
 * Removes stale entries from InboxDir and, one level down, from its ".senders" and ".incoming"
 * directories. An entry is stale when it is older than StaleAfterDays and its first 32 characters
 * name no package that is busy or waiting. At the top level the two directories themselves are
 * skipped, so they are swept by name inside and never removed whole for their age.
 */
#include "incoming/Sweep.h"

#include "incoming/SenderRecords.h"
#include "incoming/Staging.h"
#include "package/SyncForm.h"
#include "platform/NoFollow.h"

#include <QDir>

void SweepInbox(TSyncForm &form, const QDateTime &now)
{
    const QDateTime before = now.addDays(-StaleAfterDays);
    auto stale = [&before](const QString &path) {
        // An entry whose modification time cannot be read counts as fresh and stays.
        const std::optional<QDateTime> modified = entryModified(path);
        return modified && *modified < before;
    };
    auto busy = [&form](const QString &name) {
        // Entries are matched by their first 32 characters, the package name, so "{dir}.txt" and
        // "{dir}.signer" of a busy package both stay.
        return form.busyPackages.contains(name.left(32)) ||
               form.waitingPackages.contains(name.left(32));
    };
    const QDir inbox(form.InboxDir);
    for (const QString &name :
         inbox.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (name == SendersDir.chopped(1) || name == StagingDir.chopped(1))
            continue;
        if (!busy(name) && stale(form.InboxDir + name))
            removeTree(form.InboxDir + name);
    }
    for (const QString &sub : {SendersDir, StagingDir}) {
        const QDir dir(form.InboxDir + sub);
        // A ".senders" or ".incoming" that is not a directory is removed and nothing below it is
        // swept.
        if (entryKind(dir.path()) != EntryKind::Directory) {
            removeTree(dir.path());
            continue;
        }
        for (const QString &name :
             dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            if (!busy(name) && stale(form.InboxDir + sub + name))
                removeTree(form.InboxDir + sub + name);
    }
}
