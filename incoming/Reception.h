#pragma once

#include "outgoing/SyncState.h"

#include <QDateTime>

// Handles one candidate update e-mail. An e-mail marked "Outgoing", one lying in its store's
// deleted items, and one that the transport did not deliver (an item that an import wrote, or
// that a person made, copied or moved, whatever its subject) are left alone; failures of these
// checks reach the caller.
//
// An update e-mail carries exactly the part list "{dir}.txt" ({dir}: 32 upper-case hexadecimal
// digits) and one part that this list names; anything else (another count, another name, a list
// naming other files) makes it marked, deleted and logged, and nothing is saved. Otherwise its
// two files are saved into InboxDir, it is marked "Outgoing" and deleted, and when every part of
// its package has arrived the package is checked and imported (see incoming/README.md):
// - a hostile package (archive entries other than "{dir}/info.xml" and "{dir}/{file}.msg", a
//   path, link or overlapping entry, a size budget exceeded, a sender other than its info.xml
//   says) is refused: the error log gets the reason and its files in InboxDir are removed;
// - parts that do not fit together (a CRC or size mismatch, a part of another archive) are kept:
//   the next e-mail of that package replaces the stale one and the unpacking is tried again.
// Later failures end it silently (the error log has them).
void ProcessUpdateEmail(TSyncForm &form, IRDOMail &mail);

// The poll (zTimerSup's tick): every unmarked update e-mail of the default inbox, taken first and
// handled after; then what a crash or a failed write left (ResumePackages), so that work cut
// short by a full disk completes by itself once there is room; then the sweep of InboxDir (at most
// once an hour). A failure ends this poll; the next one finds what it missed.
void zTimerSupTimer(TSyncForm &form);

// Finishes what a crash or a failure left: imports again every unpacked package directory of
// InboxDir whose list is gone (its import was cut short or could not write everything; it holds
// only the item files still to do), and imports every package whose parts have all arrived (the
// e-mail that completed it was taken in, its unpacking or import never began). Packages still
// missing a part wait; failures are logged, shown in the status bar and tried again at the next
// call.
void ResumePackages(TSyncForm &form);

// The end of the echo-suppression window (zTimer2's tick): forgets the items that imports have
// written, unless an import is still running (then it waits another interval).
void zTimer2Timer(TSyncForm &form);

// Removes from InboxDir what no complete package used within StaleAfterDays days of `now`: part
// lists, parts, sender records, unpacked package directories and staging leftovers. Packages
// being imported are left alone. Links are removed as links.
inline constexpr int StaleAfterDays = 7;
void SweepInbox(TSyncForm &form, const QDateTime &now);

// The budgets a package must fit before anything of it is unpacked.
struct PackageBudget {
    // The sum of the entries' declared sizes: config.xml "PackageSizeLimit" (bytes), else 4 GiB;
    // and never more than the free space of InboxDir less FreeSpaceReserve.
    static constexpr qint64 DefaultSizeLimit = qint64(4) << 30;
    static constexpr qint64 FreeSpaceReserve = qint64(1) << 30;
    static constexpr qint64 MaxEntries = 200000;
    // One item file; larger ones are refused before they are read into memory.
    static constexpr qint64 MaxItemFile = qint64(256) << 20;
    static constexpr qint64 MaxInfoFile = qint64(1) << 20;
};
