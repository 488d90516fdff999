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

// Sets the entry that `fd` is open on to `mode` when it is of `type` and this user's.
bool restrict(int fd, mode_t type, mode_t mode)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0;
}

// Opened without following a link and without blocking on a FIFO.
int openEntry(int dirFd, const char *name, int extraFlags)
{
    return ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extraFlags);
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
        const int fd = openEntry(dirFd, entry->d_name, 0);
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
    const int fd = openEntry(AT_FDCWD, QFile::encodeName(path).constData(), 0);
    if (fd < 0)
        return false;
    const bool ok = restrict(fd, S_IFREG, FileMode);
    ::close(fd);
    return ok;
}
