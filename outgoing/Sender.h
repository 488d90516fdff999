#pragma once

#include "package/SyncForm.h"

// The plain-text body of every update e-mail.
[[nodiscard]] QString UpdateEmailBody();

// The number of entries of directory `dir` that match `mask` and are not directories (hidden
// files included, subdirectories not searched); 0 when the directory does not exist. "*.*"
// matches every name, with or without a dot.
[[nodiscard]] int CountFiles(const QString &dir, const QString &mask);

// The archive writer's part-name event: adds the file name of numbered part `n` (derived from
// `proposedName`, which may carry a directory) to `parts`.
void zZipRequestImage(TSortedStringList &parts, int n, const QString &proposedName);

// Packs the waiting package of folder `folderId` (package name `dir`) into a split archive,
// mails one update e-mail per part to the folder's readers, asks a running mail client to send
// and receive, and removes the package. The package directory is moved aside first, so that what
// is exported while the e-mails go out starts a new package instead of being removed with this
// one; a package that failed to leave before is merged with what came since. Throws on any
// failure: the package then waits in the outbox for the next run, whole.
void SendPackage(TSyncForm &form, const QString &folderId, const QString &dir);

// Sends each of `readers` of package `dir` that has no pinned key and no token yet a token of its
// own (TrustBook::makeToken), in an e-mail to it alone: the update e-mails go to every reader at
// once, so only this secret tells one reader's key receipt from another's. A failure is logged;
// the next package tries again.
void SendShareTokens(TSyncForm &form, const QStringList &readers, const QString &dir);

// Whether folder package `dir` has anything waiting to leave (in the outbox or from a run that
// failed).
[[nodiscard]] bool HasWaitingPackage(const TSyncForm &form, const QString &dir);
