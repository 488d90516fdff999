#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Replaces the file `path` with `data` so that a crash or a full disk at any moment leaves either
// the old file or the new one, whole: the data goes to a temporary file in the same directory,
// is flushed to the disk, and is then renamed over `path`. Returns false (and leaves the old
// file as it was, with no temporary file behind) when any step fails. Never throws.
[[nodiscard]] bool writeFileAtomically(const QString &path, const QByteArray &data);

namespace AtomicFileTesting {
// Called with the temporary file's name after it is written and before the rename; lets a test
// stop a process at the one moment a crash could do harm. Not for production code.
void setBeforeRenameHook(std::function<void(const QString &temporaryPath)> hook);
} // namespace AtomicFileTesting
