/*
 * Presents the parts of a split archive as one logical byte range. The part list holds each file's
 * path, size and starting logical offset; read() maps a logical offset to a part by binary search,
 * and readIn() fetches the bytes while keeping a single descriptor open. The set starts with the
 * final part alone, and addNumbered() rebuilds it once the number of parts is known, so logical
 * offsets mean anything only after that. SequentialReader walks a range through a buffered window
 * filled by read().
 */
#include "platform/zip/ZipPartSet.h"

#include "platform/zip/SplitZip.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zipformat;

namespace zipread {

namespace {

constexpr qint64 CentralReadAhead = 64 * 1024;

} // namespace

PartSet::PartSet(const QString &finalPart) : m_finalPart(finalPart)
{
    m_parts.push_back(Part{finalPart, sizeOf(finalPart), 0});
}

void PartSet::addNumbered(qint64 count)
{
    // Requires the set as the constructor built it; the final part moves from index 0 to index
    // count.
    Q_ASSERT(m_parts.size() == 1);
    Part final = m_parts.back();
    m_parts.clear();
    qint64 start = 0;
    for (qint64 n = 1; n <= count; ++n) {
        const QString path = splitPartName(m_finalPart, int(n));
        // A dangling link counts as present, so sizeOf() reaches openPart(), which refuses it as a
        // link rather than reporting it missing.
        if (!QFileInfo(path).isSymLink() && !QFileInfo::exists(path))
            throw ZipError(QStringLiteral("%1 is the last of %2 parts, but %3 is missing")
                               .arg(m_finalPart)
                               .arg(count + 1)
                               .arg(path));
        const qint64 size = sizeOf(path);
        m_parts.push_back(Part{path, size, start});
        // Sizes 100, 100 and a final 50 give starts 0, 100 and 200, and totalSize() returns 250.
        start += size;
    }
    final.start = start;
    m_parts.push_back(final);
    // The indices have shifted, so the descriptor kept open may now belong to a different index.
    m_fd.reset();
    m_current = -1;
}

qint64 PartSet::logical(qint64 disk, qint64 offset, const QString &what) const
{
    if (disk < 0 || disk > lastDisk() || offset < 0 || offset >= m_parts[size_t(disk)].size)
        throw ZipError(QStringLiteral("%1: %2 lies outside the archive (disk %3, offset %4)")
                           .arg(m_finalPart, what)
                           .arg(disk)
                           .arg(offset));
    // With the starts above, disk 1 at offset 30 is logical offset 130.
    return m_parts[size_t(disk)].start + offset;
}

void PartSet::read(qint64 at, void *into, qint64 length, const QString &what) const
{
    // Comparing length with totalSize() - at, instead of adding at + length, cannot overflow.
    if (at < 0 || length < 0 || at > totalSize() || length > totalSize() - at)
        throw ZipError(
            QStringLiteral("%1: %2 runs past the end of the archive").arg(m_finalPart, what));
    auto *out = static_cast<char *>(into);
    while (length > 0) {
        // Finds the last part whose start is at most at. With the sizes above, reading 20 bytes at
        // 190 takes 10 from index 1 and the next 10 from index 2. An empty part shares its start
        // with the next part and is passed over.
        const auto part = std::upper_bound(m_parts.begin(), m_parts.end(), at,
                                           [](qint64 v, const Part &p) { return v < p.start; }) -
                          1;
        const qint64 index = part - m_parts.begin();
        const qint64 within = at - part->start;
        const qint64 n = std::min(length, part->size - within);
        readIn(index, within, out, n);
        out += n;
        at += n;
        length -= n;
    }
}

void PartSet::readIn(qint64 index, qint64 offset, char *into, qint64 length) const
{
    const Part &part = m_parts[size_t(index)];
    if (m_current != index) {
        m_fd.reset();
        // The index is marked closed before opening, so a throwing openPart() leaves no stale
        // index paired with an empty descriptor.
        m_current = -1;
        m_fd = openPart(part.path);
        m_current = index;
    }
    while (length > 0) {
        const ssize_t n = ::pread(m_fd.get(), into, size_t(length), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw ZipError(QStringLiteral("Cannot read %1: %2").arg(part.path, errorText(errno)));
        // End of file inside a range that fit the size taken earlier means the part shrank.
        if (n == 0)
            throw ZipError(QStringLiteral("Cannot read %1: it became shorter").arg(part.path));
        into += n;
        offset += n;
        length -= n;
    }
}

UniqueFd PartSet::openPart(const QString &path)
{
    // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW turns a link in the last
    // component into ELOOP.
    UniqueFd fd(::open(QFile::encodeName(path).constData(),
                       O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ELOOP)
        throw ZipError(QStringLiteral("Cannot read %1: it is a symbolic link").arg(path),
                       ZipError::Hostile);
    if (!fd.valid())
        throw ZipError(QStringLiteral("Cannot read %1: %2").arg(path, errorText(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw ZipError(QStringLiteral("Cannot read %1: %2").arg(path, errorText(errno)));
    if (!S_ISREG(st.st_mode))
        throw ZipError(QStringLiteral("Cannot read %1: it is not a regular file").arg(path),
                       ZipError::Hostile);
    return fd;
}

qint64 PartSet::sizeOf(const QString &path)
{
    const UniqueFd fd = openPart(path);
    struct stat st {};
    ::fstat(fd.get(), &st);
    return st.st_size;
}
const uchar *SequentialReader::take(qint64 length)
{
    // Refuses any byte past the end of the range the reader was given.
    if (length > m_end - m_position)
        throw ZipError(
            QStringLiteral("%1: the central directory is truncated").arg(m_parts.finalPart()));
    if (m_position < m_windowStart ||
        m_position + length > m_windowStart + qint64(m_window.size())) {
        // Reads at least CentralReadAhead bytes but never past m_end, so most takes are served
        // from memory. With 200000 bytes left, taking 46 reads 65536, and later takes use that
        // window until one would run past it.
        const qint64 n = std::min(std::max(length, CentralReadAhead), m_end - m_position);
        // Resizing may move the buffer, which is why a pointer from an earlier take is not valid
        // after this call.
        m_window.resize(size_t(n));
        m_parts.read(m_position, m_window.data(), n, QStringLiteral("the central directory"));
        m_windowStart = m_position;
    }
    const uchar *p = m_window.data() + (m_position - m_windowStart);
    m_position += length;
    return p;
}

} // namespace zipread
