#pragma once

#include "package/SyncForm.h"

// The poll (zTimerSup's tick): every unmarked update e-mail of the default inbox, taken first and
// handled after; then what a crash or a failed write left (ResumePackages), so that work cut
// short by a full disk completes by itself once there is room; then the sweep of InboxDir (at most
// once an hour). A failure ends this poll; the next one finds what it missed.
void zTimerSupTimer(TSyncForm &form);
