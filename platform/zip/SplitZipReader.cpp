#include "platform/zip/SplitZip.h"
#include "platform/zip/ZipFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <libdeflate.h>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace zipformat;

namespace {

// Entries up to this size (either side) are inflated in one call; larger ones are streamed.
constexpr qint64 WholeEntryBound = 8 * 1024 * 1024;
constexpr qint64 StreamChunk = 256 * 1024;
constexpr qint64 CentralReadAhead = 64 * 1024;
// Deflate cannot expand data by more than this factor (258 bytes from about two bits).
constexpr qint64 MostDeflateRatio = 1032;
// Directory descriptors kept open while unpacking before the cache starts over.
constexpr size_t MostOpenDirectories = 128;

// A name for messages: control characters, which a hostile name may hold, become U+FFFD.
QString shownName(QByteArrayView name)
{
    QString shown = QString::fromUtf8(name);
    for (QChar &c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QChar::ReplacementCharacter;
    return shown;
}

// The parts of an archive as one stream of bytes: part i's offsets, relative to its own start,
// become logical offsets by adding the sizes of the parts before it.
class PartSet {
public:
    explicit PartSet(const QString &finalPart) : m_finalPart(finalPart)
    {
        m_parts.push_back(Part{finalPart, sizeOf(finalPart), 0});
    }

    [[nodiscard]] const QString &finalPart() const { return m_finalPart; }
    [[nodiscard]] qint64 finalSize() const { return m_parts.back().size; }
    [[nodiscard]] qint64 lastDisk() const { return qint64(m_parts.size()) - 1; }
    [[nodiscard]] qint64 totalSize() const { return m_parts.back().start + m_parts.back().size; }

    // Looks up numbered parts 1..count beside the final part, which becomes disk `count`.
    void addNumbered(qint64 count)
    {
        Q_ASSERT(m_parts.size() == 1);
        Part final = m_parts.back();
        m_parts.clear();
        qint64 start = 0;
        for (qint64 n = 1; n <= count; ++n) {
            const QString path = splitPartName(m_finalPart, int(n));
            if (!QFileInfo(path).isSymLink() && !QFileInfo::exists(path))
                throw ZipError(QStringLiteral("%1 is the last of %2 parts, but %3 is missing")
                                   .arg(m_finalPart)
                                   .arg(count + 1)
                                   .arg(path));
            const qint64 size = sizeOf(path);
            m_parts.push_back(Part{path, size, start});
            start += size;
        }
        final.start = start;
        m_parts.push_back(final);
        m_fd.reset();
        m_current = -1;
    }

    // The logical offset of `offset` within disk `disk`, which must lie inside that disk.
    [[nodiscard]] qint64 logical(qint64 disk, qint64 offset, const QString &what) const
    {
        if (disk < 0 || disk > lastDisk() || offset < 0 || offset >= m_parts[size_t(disk)].size)
            throw ZipError(QStringLiteral("%1: %2 lies outside the archive (disk %3, offset %4)")
                               .arg(m_finalPart, what)
                               .arg(disk)
                               .arg(offset));
        return m_parts[size_t(disk)].start + offset;
    }

    // Reads `length` bytes at logical offset `at`, across parts as needed.
    void read(qint64 at, void *into, qint64 length, const QString &what) const
    {
        if (at < 0 || length < 0 || at > totalSize() || length > totalSize() - at)
            throw ZipError(
                QStringLiteral("%1: %2 runs past the end of the archive").arg(m_finalPart, what));
        auto *out = static_cast<char *>(into);
        while (length > 0) {
            const auto part =
                std::upper_bound(m_parts.begin(), m_parts.end(), at,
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

    // Reads bytes of part `index` at `offset` within it.
    void readIn(qint64 index, qint64 offset, char *into, qint64 length) const
    {
        const Part &part = m_parts[size_t(index)];
        if (m_current != index) {
            m_fd.reset();
            m_current = -1;
            m_fd = openPart(part.path);
            m_current = index;
        }
        while (length > 0) {
            const ssize_t n = ::pread(m_fd.get(), into, size_t(length), off_t(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw ZipError(
                    QStringLiteral("Cannot read %1: %2").arg(part.path, errorText(errno)));
            if (n == 0)
                throw ZipError(QStringLiteral("Cannot read %1: it became shorter").arg(part.path));
            into += n;
            offset += n;
            length -= n;
        }
    }

private:
    struct Part {
        QString path;
        qint64 size = 0;
        qint64 start = 0; // logical offset of its first byte
    };

    // Opens a part for reading; a FIFO or device in its place does not block or get read.
    static UniqueFd openPart(const QString &path)
    {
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

    static qint64 sizeOf(const QString &path)
    {
        const UniqueFd fd = openPart(path);
        struct stat st {};
        ::fstat(fd.get(), &st);
        return st.st_size;
    }

    QString m_finalPart;
    std::vector<Part> m_parts;
    // The one part kept open; archives may have more parts than a process may open files.
    mutable UniqueFd m_fd;
    mutable qint64 m_current = -1;
};

// Reads consecutive records from a range of the logical stream through a window.
class SequentialReader {
public:
    SequentialReader(const PartSet &parts, qint64 start, qint64 end)
        : m_parts(parts), m_position(start), m_end(end)
    {
    }

    [[nodiscard]] qint64 position() const { return m_position; }

    // The next `length` bytes, valid until the next call.
    [[nodiscard]] const uchar *take(qint64 length)
    {
        if (length > m_end - m_position)
            throw ZipError(
                QStringLiteral("%1: the central directory is truncated").arg(m_parts.finalPart()));
        if (m_position < m_windowStart ||
            m_position + length > m_windowStart + qint64(m_window.size())) {
            const qint64 n = std::min(std::max(length, CentralReadAhead), m_end - m_position);
            m_window.resize(size_t(n));
            m_parts.read(m_position, m_window.data(), n, QStringLiteral("the central directory"));
            m_windowStart = m_position;
        }
        const uchar *p = m_window.data() + (m_position - m_windowStart);
        m_position += length;
        return p;
    }

private:
    const PartSet &m_parts;
    qint64 m_position;
    qint64 m_end;
    std::vector<uchar> m_window;
    qint64 m_windowStart = 0;
};

// The Zip64 extended information of an extra field: the fields whose 16/32-bit slots hold
// their maximum, in this order.
struct Zip64Values {
    quint64 size;
    quint64 compressedSize;
    quint64 offset;
    quint64 disk;
};

struct Zip64Wanted {
    bool size = false;
    bool compressedSize = false;
    bool offset = false;
    bool disk = false;
};

// Fills the wanted fields of `values` from the extra field `extra`; returns an empty string or
// what is wrong.
QString readZip64(QByteArrayView extra, const Zip64Wanted &wanted, Zip64Values &values)
{
    const auto *p = reinterpret_cast<const uchar *>(extra.data());
    qsizetype at = 0;
    while (extra.size() - at >= 4) {
        const quint16 id = get16(p + at);
        const quint16 length = get16(p + at + 2);
        at += 4;
        if (length > extra.size() - at)
            return QStringLiteral("its extra field is malformed");
        if (id == Zip64ExtraId) {
            const uchar *f = p + at;
            qsizetype left = length;
            const auto take64 = [&](bool want, quint64 &into) {
                if (!want)
                    return true;
                if (left < 8)
                    return false;
                into = get64(f);
                f += 8;
                left -= 8;
                return true;
            };
            if (!take64(wanted.size, values.size) ||
                !take64(wanted.compressedSize, values.compressedSize) ||
                !take64(wanted.offset, values.offset))
                return QStringLiteral("its Zip64 extra field is too short");
            if (wanted.disk) {
                if (left < 4)
                    return QStringLiteral("its Zip64 extra field is too short");
                values.disk = get32(f);
            }
            return {};
        }
        at += length;
    }
    if (wanted.size || wanted.compressedSize || wanted.offset || wanted.disk)
        return QStringLiteral("its Zip64 extra field is missing");
    return {};
}

bool hasZip64Extra(QByteArrayView extra)
{
    const auto *p = reinterpret_cast<const uchar *>(extra.data());
    for (qsizetype at = 0; extra.size() - at >= 4; at += 4 + get16(p + at + 2))
        if (get16(p + at) == Zip64ExtraId)
            return true;
    return false;
}

struct Entry {
    ZipEntryInfo info;
    QByteArray name;
    quint16 method = 0;
    quint32 crc = 0;
    qint64 header = 0; // logical offset of the local header
    qint64 data = 0;   // logical offset of the entry data
    qint64 end = 0;    // logical offset after the data and any data descriptor
};

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// A raw inflate stream of zlib.
class Inflater {
public:
    Inflater()
    {
        if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK)
            throw ZipError(QStringLiteral("Cannot unpack: out of memory for the decompressor"));
    }
    ~Inflater() { inflateEnd(&m_stream); }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    z_stream *operator->() { return &m_stream; }
    z_stream *get() { return &m_stream; }

private:
    z_stream m_stream{};
};

// The unpacking directory as entries see it: directories are created and opened one segment at
// a time without following symbolic links, files are first written to temporary names beside
// their targets and renamed into place by commit(). Until then, the destructor removes what was
// created.
class Extraction {
public:
    Extraction(const QString &destDir, const QSet<QByteArray> &names) : m_names(names)
    {
        const QByteArray root = QFile::encodeName(destDir);
        m_shownRoot = destDir;
        if (!QFileInfo(destDir).isDir()) {
            if (!QDir().mkpath(destDir))
                throw ZipError(QStringLiteral("Cannot create %1").arg(destDir));
            m_rootPath = root;
        }
        m_root.reset(::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_root.valid())
            throw ZipError(QStringLiteral("Cannot open %1: %2").arg(destDir, errorText(errno)));
    }

    ~Extraction()
    {
        if (!m_committed)
            rollBack();
    }

    Extraction(const Extraction &) = delete;
    Extraction &operator=(const Extraction &) = delete;

    // What directory() does about a directory that does not exist.
    enum class Missing { Create, Fail };

    // The descriptor of directory `path` ("a/b", relative, no trailing slash; empty for the
    // root), created with its parents as needed; owned by this object.
    int directory(const QByteArray &path, Missing missing = Missing::Create)
    {
        if (path.isEmpty())
            return m_root.get();
        if (m_dirs.size() > MostOpenDirectories)
            m_dirs.clear();
        if (const auto found = m_dirs.find(path); found != m_dirs.end())
            return found->second.get();
        int parent = m_root.get();
        qsizetype start = 0;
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
                if (!fd.valid() && errno == ENOENT && missing == Missing::Create) {
                    if (::mkdirat(parent, segment.constData(), 0700) == 0)
                        m_createdDirs.push_back(prefix);
                    else if (errno != EEXIST)
                        throw ZipError(QStringLiteral("Cannot create %1/%2: %3")
                                           .arg(m_shownRoot, shownName(prefix), errorText(errno)));
                    fd = openDirectory(parent, segment);
                }
                if (!fd.valid())
                    throw ZipError(
                        QStringLiteral("Cannot unpack into %1/%2: %3")
                            .arg(m_shownRoot, shownName(prefix),
                                 errno == ELOOP || errno == ENOTDIR
                                     ? QStringLiteral("it is not a directory (or is a link)")
                                     : errorText(errno)));
                parent = fd.get();
                m_dirs.emplace(prefix, std::move(fd));
            }
            start = end + 1;
        }
        return parent;
    }

    // A new temporary file for the entry `name`, open for writing; the file is remembered and
    // renamed to `name` by commit().
    [[nodiscard]] UniqueFd createFile(const QByteArray &name)
    {
        const qsizetype slash = name.lastIndexOf('/');
        Pending pending{slash < 0 ? QByteArray() : name.left(slash), name.mid(slash + 1), {}};
        const int dir = directory(pending.dir);
        struct stat st {};
        if (::fstatat(dir, pending.leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            throw ZipError(QStringLiteral("Cannot unpack %1 into %2: a directory is in the way")
                               .arg(shownName(name), m_shownRoot));
        for (int attempt = 0; attempt < 100; ++attempt) {
            pending.temporary =
                ".qz-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
            const QByteArray relative =
                pending.dir.isEmpty() ? pending.temporary : pending.dir + '/' + pending.temporary;
            if (m_names.contains(relative))
                continue;
            UniqueFd fd(::openat(dir, pending.temporary.constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.valid()) {
                m_pending.push_back(std::move(pending));
                return fd;
            }
            if (errno != EEXIST)
                throw ZipError(QStringLiteral("Cannot create a file in %1/%2: %3")
                                   .arg(m_shownRoot, shownName(pending.dir), errorText(errno)));
        }
        throw ZipError(QStringLiteral("Cannot create a file in %1/%2")
                           .arg(m_shownRoot, shownName(pending.dir)));
    }

    // Renames every file written to its name.
    void commit()
    {
        while (!m_pending.empty()) {
            const Pending &p = m_pending.back();
            const int dir = directory(p.dir);
            if (::renameat(dir, p.temporary.constData(), dir, p.leaf.constData()) != 0)
                throw ZipError(QStringLiteral("Cannot unpack %1 into %2: %3")
                                   .arg(shownName(p.leaf), m_shownRoot, errorText(errno)));
            m_renamed.push_back(Pending{p.dir, p.leaf, {}});
            m_pending.pop_back();
        }
        m_committed = true;
    }

private:
    struct Pending {
        QByteArray dir;
        QByteArray leaf;
        QByteArray temporary;
    };

    static UniqueFd openDirectory(int parent, const QByteArray &segment)
    {
        return UniqueFd(
            ::openat(parent, segment.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }

    // Removes what was created: never throws.
    void rollBack() noexcept
    {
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
        m_dirs.clear();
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
        m_root.reset();
        if (!m_rootPath.isEmpty())
            ::rmdir(m_rootPath.constData());
    }

    const QSet<QByteArray> &m_names;
    QString m_shownRoot;
    QByteArray m_rootPath; // set when the root was created here
    UniqueFd m_root;
    std::map<QByteArray, UniqueFd> m_dirs;
    std::vector<QByteArray> m_createdDirs; // in the order of creation
    std::vector<Pending> m_pending;
    std::vector<Pending> m_renamed;
    bool m_committed = false;
};

} // namespace

class SplitZipReader::Private {
public:
    explicit Private(const QString &finalPart) : parts(finalPart) {}

    void readEnd();
    void readCentralDirectory();
    void readLocalHeaders();
    void checkNames();
    // Hands the entry's data to `write` in order, checking its size and CRC as it goes.
    using Sink = std::function<void(const char *data, qint64 length)>;
    void unpack(const Entry &e, const Sink &write);

    [[noreturn]] void refuse(const QString &why) const
    {
        throw ZipError(QStringLiteral("%1: %2").arg(parts.finalPart(), why));
    }
    [[noreturn]] void refuse(const Entry &e, const QString &why) const
    {
        throw ZipError(
            QStringLiteral("%1: entry \"%2\": %3").arg(parts.finalPart(), e.info.name, why));
    }
    // What no honest writer makes, however its parts were mixed up.
    [[noreturn]] void refuseHostile(const QString &why) const
    {
        throw ZipError(QStringLiteral("%1: %2").arg(parts.finalPart(), why), ZipError::Hostile);
    }
    [[noreturn]] void refuseHostile(const Entry &e, const QString &why) const
    {
        throw ZipError(
            QStringLiteral("%1: entry \"%2\": %3").arg(parts.finalPart(), e.info.name, why),
            ZipError::Hostile);
    }

    PartSet parts;
    qint64 entryCount = 0;
    qint64 centralStart = 0;
    qint64 centralSize = 0;
    qint64 endStart = 0; // logical offset of the first end record
    std::vector<Entry> entries;
    QList<ZipEntryInfo> infos;
    QSet<QByteArray> names; // without a directory's trailing slash
    qint64 totalSize = 0;
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater;
};

void SplitZipReader::Private::readEnd()
{
    const qint64 finalSize = parts.finalSize();
    if (finalSize < EndSize)
        refuse(QStringLiteral("it is too short to be a zip archive"));
    const qint64 tailSize = std::min(finalSize, EndSize + MaxComment);
    const qint64 tailStart = finalSize - tailSize;
    QByteArray tail(tailSize, Qt::Uninitialized);
    parts.readIn(0, tailStart, tail.data(), tailSize);
    const auto *t = reinterpret_cast<const uchar *>(tail.constData());
    qint64 at = tailSize - EndSize;
    while (at >= 0 &&
           !(get32(t + at) == EndSignature && at + EndSize + get16(t + at + 20) == tailSize))
        --at;
    if (at < 0)
        refuse(QStringLiteral("it has no end of central directory record (not a zip archive, or "
                              "truncated)"));
    const uchar *e = t + at;
    const qint64 endOffset = tailStart + at; // in the final part
    const qint64 endDisk = get16(e + 4);
    qint64 lastDisk = endDisk;
    qint64 centralDisk = get16(e + 6);
    qint64 entriesHere = get16(e + 8);
    entryCount = get16(e + 10);
    centralSize = get32(e + 12);
    qint64 centralOffset = get32(e + 16);

    uchar locator[Zip64LocatorSize];
    const bool zip64 = endOffset >= Zip64LocatorSize &&
                       (parts.readIn(0, endOffset - Zip64LocatorSize,
                                     reinterpret_cast<char *>(locator), Zip64LocatorSize),
                        get32(locator) == Zip64LocatorSignature);
    if (!zip64) {
        parts.addNumbered(lastDisk);
        endStart = parts.logical(lastDisk, endOffset, QStringLiteral("the end record"));
    } else {
        const qint64 disks = get32(locator + 16);
        if (disks < 1 || (endDisk != Max16 && endDisk != disks - 1))
            refuse(QStringLiteral("its end records disagree on the number of parts"));
        lastDisk = disks - 1;
        parts.addNumbered(lastDisk);
        const qint64 locatorStart =
            parts.logical(lastDisk, endOffset - Zip64LocatorSize, QStringLiteral("the locator"));
        const quint64 recordOffset = get64(locator + 8);
        if (recordOffset > quint64(parts.totalSize()))
            refuse(QStringLiteral("its Zip64 end record lies outside the archive"));
        endStart = parts.logical(get32(locator + 4), qint64(recordOffset),
                                 QStringLiteral("the Zip64 end record"));
        if (endStart > locatorStart - Zip64EndSize)
            refuse(QStringLiteral("its Zip64 end record overlaps the end records"));
        uchar r[Zip64EndSize];
        parts.read(endStart, r, Zip64EndSize, QStringLiteral("the Zip64 end record"));
        if (get32(r) != Zip64EndSignature || get64(r + 4) < Zip64EndSize - 12)
            refuse(QStringLiteral("its Zip64 end record is damaged"));
        const quint64 wide[] = {get32(r + 16), get32(r + 20), get64(r + 24),
                                get64(r + 32), get64(r + 40), get64(r + 48)};
        const quint64 narrow[] = {quint64(endDisk),     quint64(centralDisk),
                                  quint64(entriesHere), quint64(entryCount),
                                  quint64(centralSize), quint64(centralOffset)};
        const quint64 limits[] = {Max16, Max16, Max16, Max16, Max32, Max32};
        for (int i = 0; i < 6; ++i) {
            if (narrow[i] != limits[i] && narrow[i] != wide[i])
                refuse(QStringLiteral("its end records disagree"));
            if (wide[i] > quint64(parts.totalSize()))
                refuse(QStringLiteral("its Zip64 end record holds impossible values"));
        }
        if (qint64(wide[0]) != lastDisk)
            refuse(QStringLiteral("its end records disagree on the number of parts"));
        centralDisk = qint64(wide[1]);
        entriesHere = qint64(wide[2]);
        entryCount = qint64(wide[3]);
        centralSize = qint64(wide[4]);
        centralOffset = qint64(wide[5]);
    }

    if (entriesHere > entryCount)
        refuse(QStringLiteral("its end record counts more entries on its last part than in all"));
    centralStart =
        entryCount == 0 && centralSize == 0
            ? endStart
            : parts.logical(centralDisk, centralOffset, QStringLiteral("the central directory"));
    if (centralSize > endStart - centralStart)
        refuse(QStringLiteral("its central directory runs past the end records (truncated?)"));
    if (entryCount > centralSize / CentralHeaderSize)
        refuse(QStringLiteral("its central directory is too small for %1 entries").arg(entryCount));
}

void SplitZipReader::Private::readCentralDirectory()
{
    SequentialReader in(parts, centralStart, centralStart + centralSize);
    entries.reserve(size_t(entryCount));
    for (qint64 i = 0; i < entryCount; ++i) {
        const uchar *h = in.take(CentralHeaderSize);
        if (get32(h) != CentralHeaderSignature)
            refuse(QStringLiteral("central directory record %1 is damaged").arg(i + 1));
        const quint16 flags = get16(h + 8);
        Entry e;
        e.method = get16(h + 10);
        e.crc = get32(h + 16);
        const quint32 compressed32 = get32(h + 20);
        const quint32 size32 = get32(h + 24);
        const quint16 nameLength = get16(h + 28);
        const quint16 extraLength = get16(h + 30);
        const quint16 commentLength = get16(h + 32);
        const quint16 disk16 = get16(h + 34);
        const quint32 external = get32(h + 38);
        const quint32 offset32 = get32(h + 42);
        e.name = QByteArray(reinterpret_cast<const char *>(in.take(nameLength)), nameLength);
        const QByteArray extra(reinterpret_cast<const char *>(in.take(extraLength)), extraLength);
        (void)in.take(commentLength);
        // Shown in messages until nameProblem has passed it; then as it is.
        e.info.name = shownName(e.name);

        if (const QString problem = nameProblem(e.name); !problem.isEmpty())
            refuseHostile(e, problem);
        e.info.name = QString::fromUtf8(e.name);
        if (flags & (FlagEncrypted | FlagStrongEncryption | FlagMaskedHeaders))
            refuseHostile(e, QStringLiteral("it is encrypted"));
        if (e.method != MethodStored && e.method != MethodDeflated)
            refuseHostile(e, QStringLiteral("compression method %1 is not supported").arg(e.method));

        Zip64Values wide{size32, compressed32, offset32, disk16};
        const Zip64Wanted wanted{size32 == Max32, compressed32 == Max32, offset32 == Max32,
                                 disk16 == Max16};
        if (const QString problem = readZip64(extra, wanted, wide); !problem.isEmpty())
            refuse(e, problem);
        const quint64 archiveSize = quint64(parts.totalSize());
        if (wide.compressedSize > archiveSize || wide.offset > archiveSize ||
            wide.disk > quint64(parts.lastDisk()))
            refuse(e, QStringLiteral("its sizes or offset lie outside the archive"));
        if (wide.size > quint64(std::numeric_limits<qint64>::max() / 2))
            refuseHostile(e, QStringLiteral("its size is impossible"));
        e.info.size = qint64(wide.size);
        e.info.compressedSize = qint64(wide.compressedSize);
        if (e.method == MethodStored && e.info.size != e.info.compressedSize)
            refuse(e, QStringLiteral("it is stored, but its two sizes differ"));
        if (e.method == MethodDeflated &&
            e.info.size / MostDeflateRatio > e.info.compressedSize + 1)
            refuseHostile(e, QStringLiteral("its size is beyond what its compressed size can hold"));

        e.info.isDirectory = e.name.endsWith('/');
        const mode_t unixType = (external >> 16) & S_IFMT;
        if (unixType == S_IFLNK)
            refuseHostile(e, QStringLiteral("it is a symbolic link"));
        if (unixType != 0 && unixType != S_IFREG && unixType != S_IFDIR)
            refuseHostile(e, QStringLiteral("it is neither a regular file nor a directory"));
        // Bit 4 is the MS-DOS directory attribute.
        if ((unixType == S_IFDIR && !e.info.isDirectory) ||
            (unixType == S_IFREG && e.info.isDirectory) ||
            ((external & 0x10) != 0 && !e.info.isDirectory))
            refuseHostile(e, QStringLiteral("its name and its attributes disagree on whether it is a "
                                     "directory"));
        if (e.info.isDirectory && e.info.size != 0)
            refuseHostile(e, QStringLiteral("it is a directory with content"));

        e.header = parts.logical(qint64(wide.disk), qint64(wide.offset),
                                 QStringLiteral("the local header of \"%1\"").arg(e.info.name));
        entries.push_back(std::move(e));
    }
    if (in.position() != centralStart + centralSize)
        refuse(
            QStringLiteral("its central directory holds more than its %1 entries").arg(entryCount));
}

void SplitZipReader::Private::readLocalHeaders()
{
    for (Entry &e : entries) {
        const QString what = QStringLiteral("the local header of \"%1\"").arg(e.info.name);
        uchar h[LocalHeaderSize];
        parts.read(e.header, h, LocalHeaderSize, what);
        if (get32(h) != LocalHeaderSignature)
            refuse(e, QStringLiteral("its local header is missing or damaged"));
        const quint16 flags = get16(h + 6);
        const quint16 nameLength = get16(h + 26);
        const quint16 extraLength = get16(h + 28);
        QByteArray nameAndExtra(nameLength + extraLength, Qt::Uninitialized);
        parts.read(e.header + LocalHeaderSize, nameAndExtra.data(), nameAndExtra.size(), what);
        if (QByteArrayView(nameAndExtra).first(nameLength) != e.name)
            refuse(e, QStringLiteral("its local header names another file"));
        if (get16(h + 8) != e.method)
            refuse(e, QStringLiteral("its local header gives another compression method"));
        if (flags & (FlagEncrypted | FlagStrongEncryption))
            refuseHostile(e, QStringLiteral("it is encrypted"));

        const quint32 compressed32 = get32(h + 18);
        const quint32 size32 = get32(h + 22);
        Zip64Values wide{size32, compressed32, 0, 0};
        const QByteArrayView extra = QByteArrayView(nameAndExtra).sliced(nameLength);
        const Zip64Wanted wanted{size32 == Max32, compressed32 == Max32, false, false};
        if (const QString problem = readZip64(extra, wanted, wide); !problem.isEmpty())
            refuse(e, QStringLiteral("in its local header, %1").arg(problem));
        const bool descriptor = (flags & FlagDataDescriptor) != 0;
        if (!descriptor && (get32(h + 14) != e.crc || wide.size != quint64(e.info.size) ||
                            wide.compressedSize != quint64(e.info.compressedSize)))
            refuse(e, QStringLiteral("its local header gives other sizes or another CRC"));

        e.data = e.header + LocalHeaderSize + nameLength + extraLength;
        e.end = e.data + e.info.compressedSize;
        if (e.end > centralStart)
            refuse(e, QStringLiteral("its data runs into the central directory"));
        if (descriptor) {
            // Optional signature, CRC, then two sizes of 8 bytes after a local header with a
            // Zip64 extra field, else of 4.
            uchar d[4];
            parts.read(e.end, d, 4, what);
            e.end += (get32(d) == SplitSignature ? 4 : 0) + 4 + (hasZip64Extra(extra) ? 16 : 8);
            if (e.end > centralStart)
                refuse(e, QStringLiteral("its data descriptor runs into the central directory"));
        }
    }

    std::vector<const Entry *> byOffset;
    byOffset.reserve(entries.size());
    for (const Entry &e : entries)
        byOffset.push_back(&e);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const Entry *a, const Entry *b) { return a->header < b->header; });
    for (size_t i = 1; i < byOffset.size(); ++i)
        if (byOffset[i]->header < byOffset[i - 1]->end)
            refuseHostile(QStringLiteral("entries \"%1\" and \"%2\" overlap")
                       .arg(byOffset[i - 1]->info.name, byOffset[i]->info.name));
}

void SplitZipReader::Private::checkNames()
{
    QSet<QByteArray> files;
    names.reserve(qsizetype(entries.size()));
    for (const Entry &e : entries) {
        const QByteArray key = e.info.isDirectory ? e.name.chopped(1) : e.name;
        if (names.contains(key))
            refuseHostile(e, QStringLiteral("the name occurs twice"));
        names.insert(key);
        if (!e.info.isDirectory)
            files.insert(key);
    }
    for (const Entry &e : entries)
        for (qsizetype slash = e.name.indexOf('/'); slash >= 0 && slash + 1 < e.name.size();
             slash = e.name.indexOf('/', slash + 1))
            if (files.contains(e.name.left(slash)))
                refuseHostile(e, QStringLiteral("it lies below \"%1\", which is a file")
                              .arg(shownName(e.name.left(slash))));
}

SplitZipReader::SplitZipReader(const QString &finalPart) : d(std::make_unique<Private>(finalPart))
{
    d->readEnd();
    d->readCentralDirectory();
    d->readLocalHeaders();
    d->checkNames();
    d->infos.reserve(qsizetype(d->entries.size()));
    for (const Entry &e : d->entries) {
        d->infos.append(e.info);
        d->totalSize += e.info.size;
    }
}

SplitZipReader::~SplitZipReader() = default;

const QList<ZipEntryInfo> &SplitZipReader::entries() const
{
    return d->infos;
}

qint64 SplitZipReader::totalSize() const
{
    return d->totalSize;
}

QByteArray SplitZipReader::readEntry(const QString &name, qint64 limit) const
{
    const QByteArray key = name.toUtf8();
    const auto e = std::find_if(d->entries.begin(), d->entries.end(),
                                [&key](const Entry &x) { return x.name == key && !x.info.isDirectory; });
    if (e == d->entries.end())
        d->refuse(QStringLiteral("it holds no file \"%1\"").arg(shownName(key)));
    if (e->info.size > limit)
        d->refuseHostile(*e, QStringLiteral("it is larger than %1 bytes").arg(limit));
    QByteArray content;
    content.reserve(e->info.size);
    d->unpack(*e, [&content](const char *data, qint64 length) { content.append(data, length); });
    return content;
}

void SplitZipReader::Private::unpack(const Entry &e, const Sink &write)
{
    const QString what = QStringLiteral("the data of \"%1\"").arg(e.info.name);
    quint32 crc = 0;
    if (e.method == MethodStored) {
        std::vector<char> buffer(size_t(std::min(StreamChunk, std::max<qint64>(e.info.size, 1))));
        for (qint64 done = 0; done < e.info.size;) {
            const qint64 n = std::min(qint64(buffer.size()), e.info.size - done);
            parts.read(e.data + done, buffer.data(), n, what);
            crc = quint32(libdeflate_crc32(crc, buffer.data(), size_t(n)));
            write(buffer.data(), n);
            done += n;
        }
    } else if (e.info.size <= WholeEntryBound && e.info.compressedSize <= WholeEntryBound) {
        const auto in = std::make_unique_for_overwrite<char[]>(
            size_t(std::max<qint64>(e.info.compressedSize, 1)));
        const auto out =
            std::make_unique_for_overwrite<char[]>(size_t(std::max<qint64>(e.info.size, 1)));
        parts.read(e.data, in.get(), e.info.compressedSize, what);
        if (!inflater) {
            inflater.reset(libdeflate_alloc_decompressor());
            if (!inflater)
                throw ZipError(QStringLiteral("Cannot unpack: out of memory for the decompressor"));
        }
        // Without the actual-size argument, output of any other length is an error.
        switch (libdeflate_deflate_decompress(inflater.get(), in.get(),
                                              size_t(e.info.compressedSize), out.get(),
                                              size_t(e.info.size), nullptr)) {
        case LIBDEFLATE_SUCCESS:
            break;
        case LIBDEFLATE_SHORT_OUTPUT:
            refuse(e, QStringLiteral("it is shorter than its header says"));
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            refuse(e, QStringLiteral("it is longer than its header says"));
        default:
            refuse(e, QStringLiteral("its compressed data is damaged"));
        }
        crc = quint32(libdeflate_crc32(0, out.get(), size_t(e.info.size)));
        write(out.get(), e.info.size);
    } else {
        Inflater z;
        std::vector<char> in(static_cast<size_t>(StreamChunk));
        std::vector<char> out(static_cast<size_t>(StreamChunk));
        qint64 read = 0;
        qint64 written = 0;
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (z->avail_in == 0) {
                if (read == e.info.compressedSize)
                    refuse(e, QStringLiteral("its compressed data is truncated or damaged"));
                const qint64 n = std::min(StreamChunk, e.info.compressedSize - read);
                parts.read(e.data + read, in.data(), n, what);
                read += n;
                z->next_in = reinterpret_cast<Bytef *>(in.data());
                z->avail_in = uInt(n);
            }
            // One byte beyond the declared size is enough to know it lies.
            const qint64 room = std::min(StreamChunk, e.info.size - written + 1);
            z->next_out = reinterpret_cast<Bytef *>(out.data());
            z->avail_out = uInt(room);
            status = inflate(z.get(), Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                refuse(e, QStringLiteral("its compressed data is damaged"));
            const qint64 produced = room - qint64(z->avail_out);
            if (written + produced > e.info.size)
                refuse(e, QStringLiteral("it is longer than its header says"));
            crc = quint32(libdeflate_crc32(crc, out.data(), size_t(produced)));
            write(out.data(), produced);
            written += produced;
        }
        if (written != e.info.size)
            refuse(e, QStringLiteral("it is shorter than its header says"));
    }
    if (crc != e.crc)
        refuse(e, QStringLiteral("its CRC does not match (the data is damaged)"));
}

void SplitZipReader::extractAll(const QString &destDir, const QString &requiredPrefix)
{
    const QByteArray prefix = requiredPrefix.toUtf8();
    for (const Entry &e : d->entries)
        if (!e.name.startsWith(prefix))
            d->refuseHostile(e, QStringLiteral("it lies outside \"%1\"").arg(requiredPrefix));

    std::vector<const Entry *> order;
    order.reserve(d->entries.size());
    for (const Entry &e : d->entries)
        order.push_back(&e);
    std::sort(order.begin(), order.end(),
              [](const Entry *a, const Entry *b) { return a->header < b->header; });

    Extraction out(destDir, d->names);
    for (const Entry *e : order) {
        if (e->info.isDirectory) {
            (void)out.directory(e->name.chopped(1));
            continue;
        }
        const UniqueFd fd = out.createFile(e->name);
        const QString target = QStringLiteral("\"%1\"").arg(e->info.name);
        d->unpack(*e, [&fd, &target](const char *data, qint64 length) {
            writeFully(fd.get(), data, length, target);
        });
    }
    out.commit();
}
