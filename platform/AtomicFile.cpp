/*
 * Writes files in two ways. One replaces a file by writing a hidden temporary file in the same
 * directory and renaming it over the target. The other creates a file only when nothing is there
 * yet. Both write through the same loop, and with Durability::Synced they flush the data before
 * the file counts as written. Between the finished temporary file and the rename, a test seam and
 * a crash point are reached, so tests can stop the process at that moment.
 */
#include "platform/AtomicFile.h"

#include "platform/CrashPoints.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A partial write moves the pointer on. EINTR retries. A return of zero counts as failure, so a
// write that makes no progress cannot loop forever.
bool writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

Seam<void(const QString &temporaryPath)> &AtomicFileTesting::beforeRename()
{
    // The seam is empty by default, and callers test it before calling it.
    static Seam<void(const QString &)> seam{nullptr};
    return seam;
}

bool writeFileAtomically(const QString &path, const QByteArray &data, Durability durability)
{
    const bool synced = durability == Durability::Synced;
    QFileInfo info(path);
    // For a link, the work happens in the target's directory, so the rename replaces the target
    // and the link itself stays.
    if (info.isSymLink()) {
        const QString target = info.symLinkTarget();
        if (target.isEmpty())
            return false;
        info = QFileInfo(target);
    }
    if (info.isDir())
        return false;
    const QByteArray directory = QFile::encodeName(info.absolutePath());
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    // The hidden name ".name.XXXXXX" sits in the target's directory, so the rename stays on one
    // file system and is atomic. mkstemp creates the file with mode 0600.
    QByteArray temporary = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") +
                                             info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, data);
    struct stat old {};
    // The old file's permission bits are copied when it exists; a failing fchmod is ignored.
    if (ok && ::stat(target.constData(), &old) == 0)
        ::fchmod(fd, old.st_mode & 07777);
    ok = ok && (!synced || ::fsync(fd) == 0);
    // The close runs even after an earlier failure, so the descriptor is never leaked.
    ok = (::close(fd) == 0) && ok;
    if (ok && AtomicFileTesting::beforeRename())
        AtomicFileTesting::beforeRename()(QFile::decodeName(temporary));
    if (ok)
        CrashPoints::reached(QLatin1String(CrashPoints::BeforeRename) + u' ' + info.fileName());
    ok = ok && std::rename(temporary.constData(), target.constData()) == 0;
    // Any failure removes the temporary file, and the old file stays untouched.
    if (!ok) {
        ::unlink(temporary.constData());
        return false;
    }
    if (!synced)
        return true;
    // The rename itself reaches the disk only with its directory (a failure here goes unnoticed).
    (void)syncDirectory(QFile::decodeName(directory));
    return true;
}

bool syncDirectory(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool writeNewFile(const QString &path, const QByteArray &data, Durability durability)
{
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes an existing file, or a link at the path, a failure. Because of that, the unlink
    // below only ever removes a file this call made.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, data);
    ok = ok && (durability == Durability::Unsynced || ::fsync(fd) == 0);
    ok = (::close(fd) == 0) && ok;
    if (!ok)
        ::unlink(name.constData());
    return ok;
}
