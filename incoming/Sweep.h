#pragma once

// The sweep of InboxDir: what packages left behind and no complete package used is removed
// after a week.

#include <QDateTime>

class TSyncForm;

inline constexpr int StaleAfterDays = 7;

// Removes from InboxDir what no complete package used within StaleAfterDays days of `now` (by
// its modification time): part lists, parts, sender and signer records, unpacked package
// directories and staging leftovers, and anything else in InboxDir. Packages being imported or
// waiting for an import (busyPackages, waitingPackages) are left alone. Links are removed as
// links, never followed; a ".senders" or ".incoming" that is not a directory goes at once.
// Failures to remove are not reported: what stays goes with a later sweep.
void SweepInbox(TSyncForm &form, const QDateTime &now);
