/*
 * Wraps POSIX and std::filesystem calls so that none of them follows a link at the named path.
 * Every call first turns the path into bytes without trailing slashes. The lstat-based calls
 * classify an entry or read its time, remove_all and rename remove or move entries as they are,
 * and readRegularFile checks the type and size on the descriptor it opened.
 */
#include "platform/NoFollow.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path without trailing slashes: "link/" names the directory a link points to, "link" the
// link itself.
QByteArray native(const QString &path)
{
    QByteArray bytes = QFile::encodeName(path);
    // The size check keeps "/" itself from being chopped to an empty path.
    while (bytes.size() > 1 && bytes.endsWith('/'))
        bytes.chop(1);
    return bytes;
}

std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(native(path).toStdString());
}

} // namespace

EntryKind entryKind(const QString &path)
{
    struct stat st {};
    // lstat describes a link itself; any failure, not only absence, counts as Missing.
    if (::lstat(native(path).constData(), &st) != 0)
        return EntryKind::Missing;
    if (S_ISLNK(st.st_mode))
        return EntryKind::SymLink;
    if (S_ISREG(st.st_mode))
        return EntryKind::File;
    if (S_ISDIR(st.st_mode))
        return EntryKind::Directory;
    return EntryKind::Other;
}

bool isRegularFile(const QString &path)
{
    return entryKind(path) == EntryKind::File;
}

std::optional<QDateTime> entryModified(const QString &path)
{
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0)
        return std::nullopt;
    // Only whole seconds are kept; tv_nsec is dropped.
    return QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
}

bool removeTree(const QString &path)
{
    // remove_all looks at `path` and everything below with symlink_status: links are removed,
    // never followed.
    std::error_code error;
    // With an error_code, remove_all does not throw, and a missing path counts as success.
    std::filesystem::remove_all(fsPath(path), error);
    return !error;
}

bool makeRealDirectory(const QString &path)
{
    const EntryKind kind = entryKind(path);
    if (kind == EntryKind::Directory)
        return true;
    // Anything but a directory or nothing is removed first, so create_directories does not stop at
    // a file or a link.
    if (kind != EntryKind::Missing && !removeTree(path))
        return false;
    std::error_code error;
    std::filesystem::create_directories(fsPath(path), error);
    // Checking the kind again after creating confirms a real directory stands at the path.
    return !error && entryKind(path) == EntryKind::Directory;
}

bool replaceEntry(const QString &from, const QString &to)
{
    return ::rename(native(from).constData(), native(to).constData()) == 0;
}

std::optional<QByteArray> readRegularFile(const QString &path, qint64 limit)
{
    // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The checks use the open descriptor, so they describe the very file that will be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit)
        return std::nullopt;
    QByteArray content;
    // The buffer takes the size from fstat; the loop then reads until it is full or the file ends.
    content.resize(qsizetype(st.st_size));
    qsizetype done = 0;
    while (done < content.size()) {
        const ssize_t n = ::read(fd, content.data() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break; // it became shorter meanwhile: what is there is what it holds
        done += n;
    }
    content.truncate(done);
    // It may have grown meanwhile; more than the limit is never taken.
    char extra = 0;
    // One more byte read means the file grew past its fstat size; it is refused rather than cut
    // short.
    if (::read(fd, &extra, 1) > 0)
        return std::nullopt;
    return content;
}
