#pragma once

#include "package/SyncForm.h"

// The poll (zTimerSup's tick): every unmarked update e-mail of the default inbox, taken first and
// handled after; then what a crash or a failed write left (ResumePackages), so that work cut
// short by a full disk completes by itself once there is room; then the sweep of InboxDir (at most
// once an hour), and the question about the deletions a store holds (AskHeldDeletions). A failure
// ends this poll; the next one finds what it missed.
void zTimerSupTimer(TSyncForm &form);

// Settles the deletions each store holds because another program removed many of a folder's
// files at once (the store's "HeldDeletions"): for a folder that is shared (its sharing list has
// people) the person is asked, naming the folder and the count; Yes deletes the items here and so
// for everyone the folder is shared with, No puts their files back. A folder shared with nobody
// is settled as Yes without asking. A store that cannot answer is passed by until the next poll.
void AskHeldDeletions(TSyncForm &form);

// The question asked about `count` items gone from the folder `folderPath`.
[[nodiscard]] QString HeldDeletionsQuestion(const QString &folderPath, int count);
