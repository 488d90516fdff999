#pragma once

#include "package/SyncForm.h"

#include <functional>

class QObject;

// The three timers of the synchronisation, in one place: what each tick runs and when the next
// one comes. Every handler may be re-entered (the work lets window messages through).

// Connects the form's timers to their handlers for the lifetime of `context`: zTimer to the
// sender, zTimerSup to the poll (then `afterPoll`, when given), zTimer2 to the end of the
// echo-suppression window. Starts the poll, and arms the sender, so that what a run before this one
// left in the outbox goes out without waiting for a new change.
void StartSyncTimers(TSyncForm &form, QObject &context, std::function<void()> afterPoll = {});

// The sender (zTimer's tick): packs and mails the waiting package of each shared folder
// (SendPackage). A folder whose package a resync or another sender run is busy with is left for
// the next run, for which the timer stays armed. A failure ends the work on that folder silently
// (the status bar and the error log say so); its package waits for the next run, which this one
// arms and which also packs what was exported since.
void zTimerTimer(TSyncForm &form);

// The end of the echo-suppression window (zTimer2's tick): forgets the items that imports have
// written, unless an import is still running (then it waits another interval).
void zTimer2Timer(TSyncForm &form);
