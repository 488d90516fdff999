#pragma once

#include "outgoing/SyncState.h"

// The plain-text body of every update e-mail.
[[nodiscard]] QString UpdateEmailBody();

// The number of entries of directory `dir` that match `mask` and are not directories (hidden
// files included, subdirectories not searched); 0 when the directory does not exist. "*.*"
// matches every name, with or without a dot.
[[nodiscard]] int CountFiles(const QString &dir, const QString &mask);

// The archive writer's part-name event: adds the file name of numbered part `n` (derived from
// `proposedName`, which may carry a directory) to `parts`.
void zZipRequestImage(TSortedStringList &parts, int n, const QString &proposedName);

// Starts the mail client's send and receive through its namespace object `nameSpace`: nothing
// when it is offline; its send/receive button for versions 10 and 11 (failures there are
// ignored); its "SendAndReceive" otherwise. Other failures reach the caller.
void ExecuteSendReceiveButton(IDispatch &nameSpace);

// Asks a running mail client to send and receive now (see ExecuteSendReceiveButton); nothing
// when none runs. Failures reach the caller.
void StartSendReceive();

// The sender (zTimer's tick): packs the waiting package of each shared folder into a split
// archive, mails one update e-mail per part to the folder's readers, asks a running mail
// client to send and receive, and removes the package. A folder whose package a resync or
// another sender run is busy with is left for the next run, for which the timer stays armed.
// A failure ends the work on that folder silently; its package waits for the next run, which
// also packs what was exported since.
void zTimerTimer(TSyncForm &form);
