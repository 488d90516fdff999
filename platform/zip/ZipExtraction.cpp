/*
 * Unpacks entries below a destination directory so that names and links already on disk cannot
 * redirect the writes. directory() walks each path one segment at a time with openat and
 * O_NOFOLLOW, caching a descriptor for each prefix. createFile() opens an O_EXCL temporary beside
 * the target. commit() renames the temporaries into place; until it has finished, the destructor
 * runs rollBack(), which unlinks temporaries and renamed files and then removes the directories
 * this object created, newest first. The cache is cleared once it grows past MostOpenDirectories,
 * so an int returned by directory() stays open only until a later call clears it.
 */
#include "platform/zip/ZipExtraction.h"

#include "platform/Seams.h"
#include "platform/zip/SplitZip.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zipformat;

namespace zipread {

namespace {

// Directory descriptors kept open while unpacking before the cache starts over.
constexpr size_t MostOpenDirectories = 128;

} // namespace

Extraction::Extraction(const QString &destDir, const QSet<QByteArray> &names) : m_names(names)
{
    // m_rootPath is set only when this constructor created the directory, so rollBack() never
    // removes a destination that already existed.
    const QByteArray root = QFile::encodeName(destDir);
    m_shownRoot = destDir;
    if (!QFileInfo(destDir).isDir()) {
        if (!QDir().mkpath(destDir))
            throw ZipError(QStringLiteral("Cannot create %1").arg(destDir), ZipError::Unwritable);
        m_rootPath = root;
    }
    // O_DIRECTORY makes the open fail unless destDir names a directory; every later openat is
    // relative to this descriptor.
    m_root.reset(::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_root.valid())
        throw ZipError(QStringLiteral("Cannot open %1: %2").arg(destDir, errorText(errno)),
                       ZipError::Unwritable);
}

Extraction::~Extraction()
{
    if (!m_committed)
        rollBack();
}

int Extraction::directory(const QByteArray &path, Missing missing)
{
    // An empty path is the root itself, as for an entry whose name has no slash.
    if (path.isEmpty())
        return m_root.get();
    // Clearing closes every cached descriptor, which keeps the number of open directories near
    // MostOpenDirectories; the walk below reopens whatever it needs.
    if (m_dirs.size() > MostOpenDirectories)
        m_dirs.clear();
    if (const auto found = m_dirs.find(path); found != m_dirs.end())
        return found->second.get();
    int parent = m_root.get();
    qsizetype start = 0;
    // Walks the prefixes in order: for "a/b/c" it visits "a", "a/b" and "a/b/c". It reuses any
    // cached prefix and otherwise opens the next segment relative to the descriptor of the one
    // before, so no segment is resolved through a symbolic link.
    while (start < path.size()) {
        qsizetype end = path.indexOf('/', start);
        if (end < 0)
            end = path.size();
        const QByteArray prefix = path.left(end);
        const auto cached = m_dirs.find(prefix);
        if (cached != m_dirs.end()) {
            parent = cached->second.get();
        } else {
            const QByteArray segment = path.mid(start, end - start);
            UniqueFd fd = openDirectory(parent, segment);
            // Only a missing segment is created, with mode 0700. EEXIST means something now stands
            // under that name, and the reopen below decides whether it is a usable directory.
            if (!fd.valid() && errno == ENOENT && missing == Missing::Create) {
                if (::mkdirat(parent, segment.constData(), 0700) == 0)
                    m_createdDirs.push_back(prefix);
                else if (errno != EEXIST)
                    throw ZipError(QStringLiteral("Cannot create %1/%2: %3")
                                       .arg(m_shownRoot, shownName(prefix), errorText(errno)),
                                   ZipError::Unwritable);
                // The segment is reopened without following links even after mkdirat, so whatever
                // stands at the name now is checked again.
                fd = openDirectory(parent, segment);
            }
            // With O_NOFOLLOW and O_DIRECTORY, a link or a non-directory shows up as ELOOP or
            // ENOTDIR, and those two get a plainer message.
            if (!fd.valid())
                throw ZipError(QStringLiteral("Cannot unpack into %1/%2: %3")
                                   .arg(m_shownRoot, shownName(prefix),
                                        errno == ELOOP || errno == ENOTDIR
                                            ? QStringLiteral("it is not a directory (or is a link)")
                                            : errorText(errno)));
            parent = fd.get();
            // The cache now owns the descriptor; the int kept in parent stays open because nothing
            // clears the cache during the walk.
            m_dirs.emplace(prefix, std::move(fd));
        }
        start = end + 1;
    }
    return parent;
}

UniqueFd Extraction::createFile(const QByteArray &name)
{
    const qsizetype slash = name.lastIndexOf('/');
    // Splits at the last slash: "a/b/c.txt" gives dir "a/b" and leaf "c.txt". For "c.txt" the
    // slash index is -1, so dir is empty and mid(0) keeps the whole name.
    Pending pending{slash < 0 ? QByteArray() : name.left(slash), name.mid(slash + 1), {}};
    const int dir = directory(pending.dir);
    struct stat st {};
    // The leaf is checked without following a link. A directory there would make the final rename
    // fail, so it is refused here with a clearer message; a symbolic link at the leaf is replaced
    // by the rename itself.
    if (::fstatat(dir, pending.leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
        throw ZipError(QStringLiteral("Cannot unpack %1 into %2: a directory is in the way")
                           .arg(shownName(name), m_shownRoot));
    // A test's full or read-only disk (platform/Seams.h): a read-only one refuses the file, a
    // full one takes it and refuses its bytes.
    const int refusal =
        WriteFailures::failure(WriteSite::UnpackedEntry, m_shownRoot + u'/' + shownName(name));
    if (refusal != 0 && refusal != ENOSPC)
        throw ZipError(QStringLiteral("Cannot create a file in %1/%2: %3")
                           .arg(m_shownRoot, shownName(pending.dir), errorText(refusal)),
                       ZipError::Unwritable);
    // Tries up to 100 random names. O_EXCL never opens an existing file, so EEXIST only means
    // another name must be tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        pending.temporary =
            ".qz-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        const QByteArray relative =
            pending.dir.isEmpty() ? pending.temporary : pending.dir + '/' + pending.temporary;
        // A temporary whose path equals an entry's name is skipped, so a temporary never takes the
        // name of a file another entry will produce.
        if (m_names.contains(relative))
            continue;
        UniqueFd fd(::openat(dir, pending.temporary.constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid()) {
            // The file is recorded before any swap to the full device, so rollBack() still removes
            // the temporary left on disk.
            m_pending.push_back(std::move(pending));
            if (refusal == ENOSPC) {
                // Every write to this device fails with ENOSPC, where the entry's data is written.
                fd.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
                if (!fd.valid())
                    throw ZipError(QStringLiteral("Cannot write %1/%2: %3")
                                       .arg(m_shownRoot, shownName(name), errorText(ENOSPC)),
                                   ZipError::Unwritable);
            }
            return fd;
        }
        if (errno != EEXIST)
            throw ZipError(QStringLiteral("Cannot create a file in %1/%2: %3")
                               .arg(m_shownRoot, shownName(pending.dir), errorText(errno)),
                           ZipError::Unwritable);
    }
    // Reached only when all 100 names clashed.
    throw ZipError(
        QStringLiteral("Cannot create a file in %1/%2").arg(m_shownRoot, shownName(pending.dir)));
}

void Extraction::commit()
{
    // Renames from the back and pops each file only after its rename succeeds. If a rename throws,
    // that file is still pending and the destructor unlinks its temporary; files already renamed
    // sit in m_renamed and are unlinked under their final names.
    while (!m_pending.empty()) {
        const Pending &p = m_pending.back();
        const int dir = directory(p.dir);
        if (::renameat(dir, p.temporary.constData(), dir, p.leaf.constData()) != 0)
            throw ZipError(QStringLiteral("Cannot unpack %1 into %2: %3")
                               .arg(shownName(p.leaf), m_shownRoot, errorText(errno)),
                           ZipError::Unwritable);
        m_renamed.push_back(Pending{p.dir, p.leaf, {}});
        m_pending.pop_back();
    }
    // Only from this point does the destructor leave everything in place.
    m_committed = true;
}

UniqueFd Extraction::openDirectory(int parent, const QByteArray &segment)
{
    return UniqueFd(
        ::openat(parent, segment.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void Extraction::rollBack() noexcept
{
    // Each removal reopens its directory with Missing::Fail, so nothing is created while cleaning
    // up, and a directory that vanished or became a link is skipped.
    const auto unlinkIn = [this](const QByteArray &dir, const QByteArray &name) {
        try {
            ::unlinkat(directory(dir, Missing::Fail), name.constData(), 0);
        } catch (const ZipError &) {
            // the directory is gone or replaced: nothing of ours to remove there
        }
    };
    for (const Pending &p : m_pending)
        unlinkIn(p.dir, p.temporary);
    for (const Pending &p : m_renamed)
        unlinkIn(p.dir, p.leaf);
    // Dropping the cached descriptors makes every parent be walked again from the root, so a
    // directory removed in an earlier step is not reached through a descriptor opened before it.
    m_dirs.clear();
    // Goes newest first, so children are removed before their parents. AT_REMOVEDIR removes only
    // empty directories, so a directory that still holds other files stays.
    for (auto it = m_createdDirs.rbegin(); it != m_createdDirs.rend(); ++it) {
        const qsizetype slash = it->lastIndexOf('/');
        const QByteArray parent = slash < 0 ? QByteArray() : it->left(slash);
        try {
            ::unlinkat(directory(parent, Missing::Fail), it->mid(slash + 1).constData(),
                       AT_REMOVEDIR);
        } catch (const ZipError &) {
            // as above
        }
        m_dirs.clear();
    }
    // The root descriptor is closed before rmdir, which removes the root only when this object
    // created it and it is now empty.
    m_root.reset();
    if (!m_rootPath.isEmpty())
        ::rmdir(m_rootPath.constData());
}

} // namespace zipread
