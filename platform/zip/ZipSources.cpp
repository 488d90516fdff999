/*
 * Walks the folder to pack into a list of Source entries, then reopens each collected file when it
 * is packed and reads it in full. collectSources checks the optional sub-folder, opens the top
 * directory and hands its descriptor to the recursive collect. collect works relative to directory
 * descriptors and refuses links, non-regular files and names that nameProblem objects to.
 * openSource later checks each file against the size recorded during the walk, and readUpTo reads
 * from the descriptor it returns. Failures surface as ZipError, either directly or through
 * failCannot, with the path shown as displayPath renders it.
 */
#include "platform/zip/ZipSources.h"

#include "platform/zip/SplitZip.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace zipformat;

namespace zipwrite {

QString displayPath(const QByteArray &path)
{
    return QFile::decodeName(path);
}

// Loops because read may return fewer bytes than asked. A call interrupted by a signal (EINTR) is
// retried, and a zero return is the end of the file, so the result falls short of `length` only
// there. For example, asking 10 bytes with 6 left returns 6.
qint64 readUpTo(int fd, uint8_t *into, qint64 length, const QByteArray &path)
{
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, into + done, size_t(length - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failCannot(QStringLiteral("read"), displayPath(path), errno);
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

namespace {

void collect(int dirFd, const QByteArray &dirPath, const QByteArray &namePrefix,
             std::vector<Source> &into)
{
    // The stream gets a duplicate descriptor because fdopendir takes over the one it is given and
    // closedir closes it. dirFd must stay open for the fstatat and openat calls below and for the
    // caller.
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        failCannot(QStringLiteral("read"), displayPath(dirPath), errno);
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(listFd), &::closedir);
    // No stream owns the duplicate yet, so it is closed here by hand. errno is saved first because
    // close may change it.
    if (!dir) {
        const int error = errno;
        ::close(listFd);
        failCannot(QStringLiteral("read"), displayPath(dirPath), error);
    }
    std::vector<QByteArray> names;
    // readdir returns null both at the end and on error. errno is reset before each call, so a
    // nonzero value after the loop means a read error rather than a leftover value.
    errno = 0;
    while (const dirent *d = ::readdir(dir.get())) {
        const QByteArray name(d->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    if (errno != 0)
        failCannot(QStringLiteral("read"), displayPath(dirPath), errno);
    // Sorting by bytes makes the entry order independent of the order the directory lists its
    // names.
    std::sort(names.begin(), names.end());

    for (const QByteArray &name : names) {
        const QByteArray path = dirPath + '/' + name;
        const QString shown = displayPath(path);
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW reports a link as a link, so it is refused below instead of being
        // followed.
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            failCannot(QStringLiteral("read"), shown, errno);
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes this open fail should the name be a link by now. Recursing through
            // the new descriptor keeps the walk inside the directory already opened; `sub` closes
            // when this branch ends.
            const UniqueFd sub(
                ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid())
                failCannot(QStringLiteral("read"), shown, errno);
            collect(sub.get(), path, namePrefix + name + '/', into);
            continue;
        }
        if (S_ISLNK(st.st_mode))
            throw ZipError(QStringLiteral("Cannot pack %1: it is a symbolic link").arg(shown));
        if (!S_ISREG(st.st_mode))
            throw ZipError(QStringLiteral("Cannot pack %1: it is not a regular file").arg(shown));
        const QByteArray entryName = namePrefix + name;
        if (const QString problem = nameProblem(entryName); !problem.isEmpty())
            throw ZipError(QStringLiteral("Cannot pack %1: %2").arg(shown, problem));
        // The limit applies to the whole entry name, prefix included, counted in bytes.
        if (entryName.size() > Max16)
            throw ZipError(QStringLiteral("Cannot pack %1: its name is too long").arg(shown));
        // The size recorded here is the one openSource requires the file still to have.
        into.push_back(Source{entryName, path, qint64(st.st_size)});
    }
}

} // namespace

std::vector<Source> collectSources(const QString &baseDir, const QString &subDir)
{
    // cleanPath normalises the sub-folder, so "docs/./" becomes "docs" and gives the prefix
    // "docs/". An empty or "." sub-folder packs the base itself with no prefix.
    const QString sub = QDir::cleanPath(subDir);
    QByteArray prefix;
    if (!subDir.isEmpty() && sub != QStringLiteral(".")) {
        prefix = sub.toUtf8() + '/';
        if (const QString problem = nameProblem(prefix); !problem.isEmpty())
            throw ZipError(
                QStringLiteral("Cannot pack %1 below %2: %3").arg(subDir, baseDir, problem));
    }
    // For example, baseDir "/p" and subDir "docs" give "/p/docs", and entries are named "docs/…".
    const QByteArray top = QFile::encodeName(prefix.isEmpty() ? baseDir : baseDir + u'/' + sub);
    // The folder to pack is never reached through a link of that name either.
    const UniqueFd fd(::open(top.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                  (prefix.isEmpty() ? 0 : O_NOFOLLOW)));
    if (!fd.valid())
        failCannot(QStringLiteral("read"), displayPath(top), errno);
    std::vector<Source> sources;
    collect(fd.get(), top, prefix, sources);
    return sources;
}

UniqueFd openSource(const Source &source, struct stat &st)
{
    // The file is opened again without following links, and fstat checks the opened descriptor
    // itself. The type and size are therefore those of the file that will actually be read.
    const QString shown = displayPath(source.path);
    UniqueFd fd(::open(source.path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        failCannot(QStringLiteral("read"), shown, errno);
    if (::fstat(fd.get(), &st) != 0)
        failCannot(QStringLiteral("read"), shown, errno);
    if (!S_ISREG(st.st_mode))
        throw ZipError(QStringLiteral("Cannot pack %1: it is not a regular file").arg(shown));
    if (st.st_size != source.size)
        throw ZipError(QStringLiteral("Cannot pack %1: it changed while being packed").arg(shown));
    return fd;
}

} // namespace zipwrite
