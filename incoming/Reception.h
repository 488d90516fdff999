#pragma once

// The reception of update e-mails and the life of a package from its complete arrival to its
// import. The steps have units of their own: Staging (attachments), SenderRecords (who sent
// which file), PackageCheck (whether a package may be unpacked) and Sweep (what is left behind).

#include "package/SyncForm.h"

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

// Finishes what a crash or a failure left: imports again every unpacked package directory of
// InboxDir whose list is gone (its import was cut short or could not write everything; it holds
// only the item files still to do), and imports every package whose parts have all arrived (the
// e-mail that completed it was taken in, its unpacking or import never began). Packages still
// missing a part wait; failures are logged, shown in the status bar and tried again at the next
// call.
void ResumePackages(TSyncForm &form);
