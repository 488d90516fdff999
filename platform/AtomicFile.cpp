#include "platform/AtomicFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::function<void(const QString &)> &beforeRenameHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}
} // namespace

void AtomicFileTesting::setBeforeRenameHook(std::function<void(const QString &)> hook)
{
    beforeRenameHook() = std::move(hook);
}

bool writeFileAtomically(const QString &path, const QByteArray &data)
{
    const QFileInfo info(path);
    QByteArray pattern =
        QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return false;
    bool ok = true;
    const char *p = data.constData();
    qsizetype left = data.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        p += n;
        left -= n;
    }
    // The new content keeps the old file's permissions; a new file stays private to its owner,
    // as the temporary file is created.
    struct stat old {};
    if (ok && ::stat(QFile::encodeName(path).constData(), &old) == 0)
        ::fchmod(fd, old.st_mode & 07777);
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && beforeRenameHook())
        beforeRenameHook()(QFile::decodeName(pattern));
    ok = ok && std::rename(pattern.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        ::unlink(pattern.constData());
    return ok;
}
