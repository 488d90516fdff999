#pragma once

#include "outgoing/SyncState.h"

// Handles one candidate update e-mail: an e-mail marked "Outgoing", or one lying in its store's
// deleted items, is left alone (failures of these two checks reach the caller). Otherwise its
// attachments are saved into InboxDir, it is marked "Outgoing" and deleted, and when every part
// of its package has arrived the package is unpacked and imported. An attachment whose name is
// not a bare file name makes it only marked and deleted. A package that breaks the rules (a part
// list naming other files, an archive entry outside the package, a sender other than the package
// says) is refused whole: the error log gets the reason, its files in InboxDir are removed and
// nothing else changes. Later failures end it silently.
void ProcessUpdateEmail(TSyncForm &form, IRDOMail &mail);

// The poll (zTimerSup's tick): every unmarked update e-mail of the default inbox. A failure ends
// this poll; the next one finds what it missed.
void zTimerSupTimer(TSyncForm &form);

// The end of the echo-suppression window (zTimer2's tick): forgets the items that imports have
// written, unless an import is still running (then it waits another interval).
void zTimer2Timer(TSyncForm &form);

// True when `name` can be used as a file name inside InboxDir as it stands: not empty, not "."
// nor "..", without "/", "\", ".." or control characters.
[[nodiscard]] bool IsBareFileName(const QString &name);
