#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t DirectoryMode = 0700;
constexpr mode_t FileMode = 0600;

// Sets the entry that `fd` is open on to `mode` when it is of `type` and this user's. `fd` may be
// an O_PATH descriptor: the mode is then set through its /proc link, which names that very inode.
bool restrict(int fd, mode_t type, mode_t mode)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0)
        return true;
    return ::fchmodat(AT_FDCWD, QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(),
                      mode, 0) == 0;
}

// A file opened only as a path: without following a link, without blocking on a FIFO, and without
// reading it. Closing a descriptor that was opened for reading would drop every POSIX lock this
// process holds on the file: SQLite's locks on a store that is open here, after which another
// process would take itself for the store's last user and remove its write-ahead log.
int openEntry(int dirFd, const char *name)
{
    return ::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

bool makePrivateDirectory(const QString &path)
{
    if (path.isEmpty() || !QDir().mkpath(path))
        return false;
    const int dirFd = ::open(QFile::encodeName(path).constData(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return false;
    bool ok = restrict(dirFd, S_IFDIR, DirectoryMode);
    const int listFd = ::dup(dirFd);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(dirFd);
        return false;
    }
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
            continue;
        const int fd = openEntry(dirFd, entry->d_name);
        if (fd >= 0) {
            (void)restrict(fd, S_IFREG, FileMode);
            ::close(fd);
        }
    }
    ::closedir(dir);
    ::close(dirFd);
    return ok;
}

bool makePrivateFile(const QString &path)
{
    const int fd = openEntry(AT_FDCWD, QFile::encodeName(path).constData());
    if (fd < 0)
        return false;
    const bool ok = restrict(fd, S_IFREG, FileMode);
    ::close(fd);
    return ok;
}
