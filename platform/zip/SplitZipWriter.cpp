#include "platform/zip/SplitZip.h"
#include "platform/zip/WorkerPool.h"
#include "platform/zip/ZipFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace zipformat;

QString splitPartName(const QString &finalPart, int n)
{
    const qsizetype slash = finalPart.lastIndexOf(u'/');
    const qsizetype dot = finalPart.lastIndexOf(u'.');
    // A dot that starts the file name (".hidden") or lies in a directory is no extension.
    const bool hasExtension = dot > slash + 1;
    const QString stem = hasExtension ? finalPart.left(dot) : finalPart;
    return stem + (n < 10 ? QStringLiteral(".z0%1") : QStringLiteral(".z%1")).arg(n);
}

namespace {

// Files up to this size are read whole and compressed in one call on a worker thread; larger
// ones are streamed through zlib on the writing thread.
constexpr qint64 WholeFileBound = 4 * 1024 * 1024;
// The most bytes (read plus compressed) that whole-file jobs may hold at once, and the most jobs.
constexpr qint64 InFlightBudget = 24 * 1024 * 1024;
constexpr int MostInFlight = 16;
// libdeflate's level for whole files: about zlib's default ratio at a fraction of its time.
constexpr int WholeFileLevel = 6;
constexpr int StreamLevel = Z_DEFAULT_COMPRESSION;
constexpr qint64 StreamChunk = 256 * 1024;
// A file whose samples shrink by less than this share is stored without trying deflate.
constexpr double WorthCompressing = 0.97;
constexpr qint64 SampleSlice = 8 * 1024;
// Streamed files from this size on get Zip64 sizes in their local header: their compressed
// size, unknown when the header is written, might not fit 32 bits.
constexpr qint64 Zip64LocalFrom = 0xff000000LL;
constexpr qint64 WriteBufferSize = 1024 * 1024;

QString nativeToDisplay(const QByteArray &path)
{
    return QFile::decodeName(path);
}

// One file to pack.
struct Source {
    QByteArray name; // entry name, UTF-8
    QByteArray path; // where to read it
    qint64 size = 0;
};

// What the central directory needs to know of a written entry.
struct EntryRecord {
    QByteArray name;
    quint16 method = MethodStored;
    quint16 flags = 0;
    DosTime time;
    quint32 crc = 0;
    qint64 size = 0;
    qint64 compressedSize = 0;
    quint32 externalAttributes = 0;
    bool zip64Local = false;
    qint64 disk = 0;
    qint64 offset = 0; // within its disk
};

quint16 neededVersion(const EntryRecord &e, bool zip64)
{
    if (zip64)
        return NeedsZip64;
    return e.method == MethodDeflated ? NeedsDeflate : NeedsStore;
}

QByteArray localHeader(const EntryRecord &e)
{
    RecordBuilder r(LocalHeaderSize + e.name.size() + 20);
    r.u32(LocalHeaderSignature)
        .u16(neededVersion(e, e.zip64Local))
        .u16(e.flags)
        .u16(e.method)
        .u16(e.time.time)
        .u16(e.time.date)
        .u32(e.crc)
        .u32(e.zip64Local ? Max32 : quint32(e.compressedSize))
        .u32(e.zip64Local ? Max32 : quint32(e.size))
        .u16(quint16(e.name.size()))
        .u16(e.zip64Local ? 20 : 0)
        .bytes(e.name);
    if (e.zip64Local)
        r.u16(Zip64ExtraId).u16(16).u64(quint64(e.size)).u64(quint64(e.compressedSize));
    return r.result();
}

// Which central record fields go to the Zip64 extra field.
struct Zip64Fields {
    bool size = false;
    bool compressedSize = false;
    bool offset = false;
    bool disk = false;

    [[nodiscard]] bool any() const { return size || compressedSize || offset || disk; }
    [[nodiscard]] quint16 extraLength() const
    {
        return quint16(8 * (int(size) + int(compressedSize) + int(offset)) + 4 * int(disk));
    }
};

Zip64Fields zip64Fields(const EntryRecord &e, qint64 offset)
{
    return Zip64Fields{e.zip64Local || e.size >= Max32, e.zip64Local || e.compressedSize >= Max32,
                       offset >= Max32, e.disk >= Max16};
}

qint64 centralRecordSize(const EntryRecord &e, qint64 offset)
{
    const Zip64Fields z = zip64Fields(e, offset);
    return CentralHeaderSize + e.name.size() + (z.any() ? 4 + z.extraLength() : 0);
}

// `offset` is the local header's offset within its disk as it stands in the archive written.
QByteArray centralRecord(const EntryRecord &e, qint64 offset)
{
    const Zip64Fields z = zip64Fields(e, offset);
    RecordBuilder r(centralRecordSize(e, offset));
    r.u32(CentralHeaderSignature)
        .u16(MadeByUnix)
        .u16(neededVersion(e, z.any()))
        .u16(e.flags)
        .u16(e.method)
        .u16(e.time.time)
        .u16(e.time.date)
        .u32(e.crc)
        .u32(z.compressedSize ? Max32 : quint32(e.compressedSize))
        .u32(z.size ? Max32 : quint32(e.size))
        .u16(quint16(e.name.size()))
        .u16(z.any() ? 4 + z.extraLength() : 0)
        .u16(0) // comment
        .u16(z.disk ? Max16 : quint16(e.disk))
        .u16(0) // internal attributes
        .u32(e.externalAttributes)
        .u32(z.offset ? Max32 : quint32(offset))
        .bytes(e.name);
    if (z.any()) {
        r.u16(Zip64ExtraId).u16(z.extraLength());
        if (z.size)
            r.u64(quint64(e.size));
        if (z.compressedSize)
            r.u64(quint64(e.compressedSize));
        if (z.offset)
            r.u64(quint64(offset));
        if (z.disk)
            r.u32(quint32(e.disk));
    }
    return r.result();
}

// The figures of the end records.
struct EndInfo {
    qint64 thisDisk = 0;
    qint64 centralDisk = 0;
    qint64 entriesHere = 0;
    qint64 entries = 0;
    qint64 centralSize = 0;
    qint64 centralOffset = 0;

    [[nodiscard]] bool needsZip64() const
    {
        return thisDisk >= Max16 || centralDisk >= Max16 || entriesHere >= Max16 ||
               entries >= Max16 || centralSize >= Max32 || centralOffset >= Max32;
    }
    [[nodiscard]] qint64 size() const
    {
        return needsZip64() ? Zip64EndSize + Zip64LocatorSize + EndSize : EndSize;
    }
};

quint16 clamp16(qint64 v)
{
    return v >= Max16 ? Max16 : quint16(v);
}
quint32 clamp32(qint64 v)
{
    return v >= Max32 ? Max32 : quint32(v);
}

// The end records, to be written at `position` of the final disk.
QByteArray endRecords(const EndInfo &end, qint64 position)
{
    RecordBuilder r(end.size());
    if (end.needsZip64()) {
        r.u32(Zip64EndSignature)
            .u64(Zip64EndSize - 12)
            .u16(MadeByUnix)
            .u16(NeedsZip64)
            .u32(quint32(end.thisDisk))
            .u32(quint32(end.centralDisk))
            .u64(quint64(end.entriesHere))
            .u64(quint64(end.entries))
            .u64(quint64(end.centralSize))
            .u64(quint64(end.centralOffset));
        r.u32(Zip64LocatorSignature)
            .u32(quint32(end.thisDisk))
            .u64(quint64(position))
            .u32(quint32(end.thisDisk + 1));
    }
    r.u32(EndSignature)
        .u16(clamp16(end.thisDisk))
        .u16(clamp16(end.centralDisk))
        .u16(clamp16(end.entriesHere))
        .u16(clamp16(end.entries))
        .u32(clamp32(end.centralSize))
        .u32(clamp32(end.centralOffset))
        .u16(0);
    return r.result();
}

[[noreturn]] void failCannot(const QString &what, const QString &file, int error)
{
    throw ZipError(QStringLiteral("Cannot %1 %2: %3").arg(what, file, errorText(error)));
}

// Reads up to `length` bytes at the current position; returns fewer only at the end of the file.
qint64 readUpTo(int fd, uint8_t *into, qint64 length, const QByteArray &path)
{
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, into + done, size_t(length - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failCannot(QStringLiteral("read"), nativeToDisplay(path), errno);
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

void pwriteFully(int fd, const char *data, qint64 length, qint64 offset, const QString &what)
{
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(length), off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failCannot(QStringLiteral("write"), what, errno);
        }
        data += n;
        length -= n;
        offset += n;
    }
}

// ---------------------------------------------------------------------------------------------
// Collecting the files.

void collect(int dirFd, const QByteArray &dirPath, const QByteArray &namePrefix,
             std::vector<Source> &into)
{
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        failCannot(QStringLiteral("read"), nativeToDisplay(dirPath), errno);
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(listFd), &::closedir);
    if (!dir) {
        const int error = errno;
        ::close(listFd);
        failCannot(QStringLiteral("read"), nativeToDisplay(dirPath), error);
    }
    std::vector<QByteArray> names;
    errno = 0;
    while (const dirent *d = ::readdir(dir.get())) {
        const QByteArray name(d->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    if (errno != 0)
        failCannot(QStringLiteral("read"), nativeToDisplay(dirPath), errno);
    std::sort(names.begin(), names.end());

    for (const QByteArray &name : names) {
        const QByteArray path = dirPath + '/' + name;
        const QString shown = nativeToDisplay(path);
        struct stat st {};
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            failCannot(QStringLiteral("read"), shown, errno);
        if (S_ISDIR(st.st_mode)) {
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
        if (entryName.size() > Max16)
            throw ZipError(QStringLiteral("Cannot pack %1: its name is too long").arg(shown));
        into.push_back(Source{entryName, path, qint64(st.st_size)});
    }
}

std::vector<Source> collectSources(const QString &baseDir, const QString &subDir)
{
    const QString sub = QDir::cleanPath(subDir);
    QByteArray prefix;
    if (!subDir.isEmpty() && sub != QStringLiteral(".")) {
        prefix = sub.toUtf8() + '/';
        if (const QString problem = nameProblem(prefix); !problem.isEmpty())
            throw ZipError(
                QStringLiteral("Cannot pack %1 below %2: %3").arg(subDir, baseDir, problem));
    }
    const QByteArray top = QFile::encodeName(prefix.isEmpty() ? baseDir : baseDir + u'/' + sub);
    // The folder to pack is never reached through a link of that name either.
    const UniqueFd fd(::open(top.constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC | (prefix.isEmpty() ? 0 : O_NOFOLLOW)));
    if (!fd.valid())
        failCannot(QStringLiteral("read"), nativeToDisplay(top), errno);
    std::vector<Source> sources;
    collect(fd.get(), top, prefix, sources);
    return sources;
}

// ---------------------------------------------------------------------------------------------
// Compression.

struct CompressorDeleter {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

// This thread's libdeflate compressor at `level` (1 or WholeFileLevel).
libdeflate_compressor *compressor(int level)
{
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> fast(
        libdeflate_alloc_compressor(1));
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> normal(
        libdeflate_alloc_compressor(WholeFileLevel));
    libdeflate_compressor *c = level == 1 ? fast.get() : normal.get();
    if (!c)
        throw ZipError(QStringLiteral("Cannot pack: out of memory for the compressor"));
    return c;
}

// Whether slices from the start, middle and end of `data` barely shrink under fast deflate.
bool looksIncompressible(const uint8_t *data, qint64 size)
{
    if (size < 3 * SampleSlice)
        return false; // small enough to just try
    uint8_t out[SampleSlice];
    libdeflate_compressor *c = compressor(1);
    qint64 in = 0;
    qint64 outTotal = 0;
    for (const qint64 at : {qint64(0), size / 2, size - SampleSlice}) {
        const size_t n = libdeflate_deflate_compress(c, data + at, SampleSlice, out, sizeof out);
        in += SampleSlice;
        outTotal += n == 0 ? SampleSlice : qint64(n);
    }
    return double(outTotal) > WorthCompressing * double(in);
}

struct Bytes {
    std::unique_ptr<uint8_t[]> data;
    qint64 size = 0;
};

// A whole file, ready to be written.
struct Packed {
    Bytes content; // stored or deflated bytes
    quint16 method = MethodStored;
    quint32 crc = 0;
    qint64 size = 0;
    time_t mtime = 0;
    mode_t mode = 0;
};

// Opens a file to pack, which must still be the regular file of the size that was collected:
// a package changing while it is packed is refused rather than packed half old, half new.
UniqueFd openSource(const Source &source, struct stat &st)
{
    const QString shown = nativeToDisplay(source.path);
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

Packed packWhole(const Source &source)
{
    struct stat st {};
    const UniqueFd fd = openSource(source, st);
    Packed p;
    p.size = st.st_size;
    p.mtime = st.st_mtim.tv_sec;
    p.mode = st.st_mode;
    Bytes raw{std::make_unique_for_overwrite<uint8_t[]>(size_t(std::max<qint64>(p.size, 1))),
              p.size};
    if (readUpTo(fd.get(), raw.data.get(), p.size, source.path) != p.size)
        throw ZipError(QStringLiteral("Cannot pack %1: it changed while being packed")
                           .arg(nativeToDisplay(source.path)));
    p.crc = quint32(libdeflate_crc32(0, raw.data.get(), size_t(p.size)));

    if (p.size > 0 && !looksIncompressible(raw.data.get(), p.size)) {
        Bytes out{std::make_unique_for_overwrite<uint8_t[]>(size_t(p.size)), 0};
        // Only output shorter than the input counts; 0 means it did not fit.
        out.size =
            qint64(libdeflate_deflate_compress(compressor(WholeFileLevel), raw.data.get(),
                                               size_t(p.size), out.data.get(), size_t(p.size - 1)));
        if (out.size > 0) {
            p.content = std::move(out);
            p.method = MethodDeflated;
            return p;
        }
    }
    p.content = std::move(raw);
    return p;
}

// Runs packWhole for the files ahead of the writer on worker threads, keeping no more than
// InFlightBudget bytes and MostInFlight files in flight.
class Prefetcher {
public:
    explicit Prefetcher(const std::vector<Source> &sources)
        : m_sources(sources), m_pool(WorkerPool::suitableThreads(8))
    {
        fill();
    }

    [[nodiscard]] static bool isWhole(const Source &s) { return s.size <= WholeFileBound; }

    // The packed file `index` (the next whole file in order).
    [[nodiscard]] Packed take(size_t index)
    {
        Q_ASSERT(!m_pending.empty() && m_pending.front().index == index);
        Pending next = std::move(m_pending.front());
        m_pending.pop_front();
        m_inFlight -= cost(m_sources[next.index]);
        Packed p = next.result.get();
        fill();
        return p;
    }

private:
    struct Pending {
        size_t index;
        std::future<Packed> result;
    };

    static qint64 cost(const Source &s) { return 2 * s.size + 4096; }

    void fill()
    {
        while (m_next < m_sources.size() && int(m_pending.size()) < MostInFlight) {
            const Source &s = m_sources[m_next];
            if (!isWhole(s)) {
                ++m_next;
                continue;
            }
            if (!m_pending.empty() && m_inFlight + cost(s) > InFlightBudget)
                return;
            m_inFlight += cost(s);
            m_pending.push_back(Pending{m_next, m_pool.submit([&s] { return packWhole(s); })});
            ++m_next;
        }
    }

    const std::vector<Source> &m_sources;
    size_t m_next = 0;
    qint64 m_inFlight = 0;
    std::deque<Pending> m_pending;
    // Last: its threads stop before the queue above goes.
    WorkerPool m_pool;
};

// A raw deflate stream of zlib.
class Deflater {
public:
    Deflater()
    {
        if (deflateInit2(&m_stream, StreamLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK)
            throw ZipError(QStringLiteral("Cannot pack: out of memory for the compressor"));
    }
    ~Deflater() { deflateEnd(&m_stream); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    // Compresses `in` (all of it), handing every piece of output to `sink`; with Z_FINISH also
    // ends the stream.
    template<typename Sink> void feed(const uint8_t *in, qint64 length, int flush, Sink &&sink)
    {
        m_stream.next_in = const_cast<Bytef *>(in);
        m_stream.avail_in = uInt(length);
        for (;;) {
            m_stream.next_out = m_out;
            m_stream.avail_out = sizeof m_out;
            const int status = deflate(&m_stream, flush);
            if (status == Z_STREAM_ERROR)
                throw ZipError(QStringLiteral("Cannot pack: deflate failed"));
            sink(reinterpret_cast<const char *>(m_out), qint64(sizeof m_out - m_stream.avail_out));
            if (flush == Z_FINISH ? status == Z_STREAM_END
                                  : m_stream.avail_in == 0 && m_stream.avail_out != 0)
                return;
        }
    }

private:
    z_stream m_stream{};
    Bytef m_out[64 * 1024];
};

// ---------------------------------------------------------------------------------------------
// The parts.

// Writes the archive's bytes into parts: each starts as a hidden temporary file beside the final
// part and is renamed to its numbered name once the archive has gone on past it, or to the final
// name by commit(). Until commit(), the destructor removes every file written.
class PartSink {
public:
    PartSink(const QString &finalPart, qint64 partSize, const SplitZipWriter::PartHandler &handler)
        : m_finalPart(finalPart), m_partSize(partSize), m_handler(handler),
          m_buffer(std::make_unique_for_overwrite<char[]>(WriteBufferSize))
    {
        openPart(0);
        // Counted in the first part's offsets; dropped again by dropSplitSignature().
        RecordBuilder signature;
        signature.u32(SplitSignature);
        write(signature.result());
    }

    ~PartSink()
    {
        if (m_committed)
            return;
        for (const Part &p : m_open)
            ::unlink(QFile::encodeName(p.tempPath).constData());
        for (const QString &path : m_released)
            ::unlink(QFile::encodeName(path).constData());
    }

    PartSink(const PartSink &) = delete;
    PartSink &operator=(const PartSink &) = delete;

    [[nodiscard]] qint64 disk() const { return m_open.back().index; }
    [[nodiscard]] qint64 position() const { return m_position; }

    // Starts a new part unless `length` more bytes fit into this one, so that a header of that
    // length is not split. The first part reserves room for the split signature.
    void keepTogether(qint64 length)
    {
        if (m_position + length > m_partSize) {
            if (length > m_partSize - SplitSignatureSize)
                throw ZipError(QStringLiteral("Cannot write %1: a header of %2 bytes does not "
                                              "fit into parts of %3 bytes")
                                   .arg(m_finalPart)
                                   .arg(length)
                                   .arg(m_partSize));
            nextPart();
        }
    }

    // Bytes that fit into the current part (after keepTogether).
    void write(QByteArrayView bytes)
    {
        Q_ASSERT(m_position + bytes.size() <= m_partSize);
        append(bytes.data(), bytes.size());
    }

    // Entry data, which may run on into further parts.
    void writeSpanning(const char *data, qint64 length)
    {
        while (length > 0) {
            if (m_position >= m_partSize)
                nextPart();
            const qint64 n = std::min(length, m_partSize - m_position);
            append(data, n);
            data += n;
            length -= n;
        }
    }

    // Whether `length` more bytes would end the whole archive within the first part once its
    // split signature is dropped.
    [[nodiscard]] bool endsInFirstPart(qint64 length) const
    {
        return m_open.back().index == 0 && !m_unsplit &&
               m_position - SplitSignatureSize + length <= m_partSize;
    }

    // Turns the first part into a plain zip file: its bytes move down over the split signature,
    // so every offset written from now on (and every offset in it) is SplitSignatureSize less.
    void dropSplitSignature()
    {
        Q_ASSERT(m_open.size() == 1 && m_open.back().index == 0 && m_pinned < 0);
        flush();
        Part plain = createTemporary(0);
        copyRange(m_open.back(), SplitSignatureSize, plain, m_position - SplitSignatureSize);
        ::unlink(QFile::encodeName(m_open.back().tempPath).constData());
        m_open.back() = std::move(plain);
        m_position -= SplitSignatureSize;
        m_unsplit = true;
    }

    // Holds the current part back from release until patch(): a header is about to be written
    // at `position()` whose fields are known only after its data.
    void pin()
    {
        Q_ASSERT(m_pinned < 0);
        m_pinned = disk();
    }

    // Overwrites the pinned part at `offset` with `bytes`, releases the part and any after it
    // that are complete.
    void patch(qint64 offset, QByteArrayView bytes)
    {
        Q_ASSERT(m_pinned >= 0);
        flush();
        const auto part = std::find_if(m_open.begin(), m_open.end(),
                                       [this](const Part &p) { return p.index == m_pinned; });
        Q_ASSERT(part != m_open.end());
        pwriteFully(part->fd.get(), bytes.data(), bytes.size(), offset, partLabel(part->index));
        m_pinned = -1;
        releaseFinished();
    }

    // Renames the current part to the final name; returns every part's path in order.
    [[nodiscard]] QStringList commit()
    {
        Q_ASSERT(m_pinned < 0 && m_open.size() == 1);
        flush();
        if (::rename(QFile::encodeName(m_open.back().tempPath).constData(),
                     QFile::encodeName(m_finalPart).constData()) != 0)
            failCannot(QStringLiteral("create"), m_finalPart, errno);
        m_committed = true;
        m_open.clear();
        return m_released << m_finalPart;
    }

private:
    struct Part {
        qint64 index = 0;
        QString tempPath;
        UniqueFd fd;
    };

    [[nodiscard]] QString partLabel(qint64 index) const
    {
        return QStringLiteral("part %1 of %2").arg(index + 1).arg(m_finalPart);
    }

    [[nodiscard]] Part createTemporary(qint64 index) const
    {
        const QFileInfo info(m_finalPart);
        QByteArray name =
            QFile::encodeName(info.path() + QStringLiteral("/.") + info.fileName() + u'-');
        name += "XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            failCannot(QStringLiteral("create"), partLabel(index), errno);
        return Part{index, QFile::decodeName(name), UniqueFd(fd)};
    }

    void openPart(qint64 index)
    {
        m_open.push_back(createTemporary(index));
        m_position = 0;
    }

    void nextPart()
    {
        flush();
        // A finished part waiting behind a pinned one needs its name only: archives may have
        // more parts than a process may open files.
        if (disk() != m_pinned)
            m_open.back().fd.reset();
        if (disk() + 1 > qint64(Max32) - 1)
            throw ZipError(QStringLiteral("Cannot write %1: too many parts").arg(m_finalPart));
        openPart(disk() + 1);
        releaseFinished();
    }

    // Releases, in order, every part before the current one that no patch waits for.
    void releaseFinished()
    {
        while (m_open.size() > 1 && (m_pinned < 0 || m_open.front().index < m_pinned)) {
            const Part &p = m_open.front();
            const int n = int(p.index + 1);
            const QString path = splitPartName(m_finalPart, n);
            if (m_handler)
                m_handler(n, path);
            if (::rename(QFile::encodeName(p.tempPath).constData(),
                         QFile::encodeName(path).constData()) != 0)
                failCannot(QStringLiteral("create"), path, errno);
            m_released << path;
            m_open.pop_front();
        }
    }

    void append(const char *data, qint64 length)
    {
        m_position += length;
        if (m_buffered + length > WriteBufferSize)
            flush();
        if (length >= WriteBufferSize) {
            writeFully(m_open.back().fd.get(), data, length, partLabel(disk()));
            return;
        }
        std::memcpy(m_buffer.get() + m_buffered, data, size_t(length));
        m_buffered += length;
    }

    void flush()
    {
        if (m_buffered == 0)
            return;
        writeFully(m_open.back().fd.get(), m_buffer.get(), m_buffered, partLabel(disk()));
        m_buffered = 0;
    }

    void copyRange(const Part &from, qint64 offset, const Part &to, qint64 length) const
    {
        off_t in = off_t(offset);
        while (length > 0) {
            const ssize_t n =
                ::copy_file_range(from.fd.get(), &in, to.fd.get(), nullptr, size_t(length), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // not supported here: copy through memory below
            length -= n;
        }
        while (length > 0) {
            const qint64 chunk = std::min(length, WriteBufferSize);
            const ssize_t n = ::pread(from.fd.get(), m_buffer.get(), size_t(chunk), in);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                failCannot(QStringLiteral("read back"), partLabel(0), n < 0 ? errno : EIO);
            writeFully(to.fd.get(), m_buffer.get(), n, partLabel(0));
            in += n;
            length -= n;
        }
    }

    QString m_finalPart;
    qint64 m_partSize;
    const SplitZipWriter::PartHandler &m_handler;
    std::unique_ptr<char[]> m_buffer;
    qint64 m_buffered = 0;
    std::deque<Part> m_open; // not yet released; the last is the one being written
    QStringList m_released;
    qint64 m_position = 0;
    qint64 m_pinned = -1;
    bool m_unsplit = false;
    bool m_committed = false;
};

// ---------------------------------------------------------------------------------------------
// Entries.

EntryRecord recordFor(const Source &source, time_t mtime, mode_t mode)
{
    EntryRecord e;
    e.name = source.name;
    const bool ascii =
        std::all_of(e.name.begin(), e.name.end(), [](char c) { return uchar(c) < 0x80; });
    e.flags = ascii ? 0 : FlagUtf8;
    e.time = dosTime(mtime);
    e.externalAttributes = quint32(S_IFREG | (mode & 0777)) << 16;
    return e;
}

// How a local header's fields get their final values.
enum class HeaderFields {
    Final,   // known now
    Patched, // filled in by PartSink::patch once the data is written
};

void writeLocalHeader(PartSink &sink, EntryRecord &e, HeaderFields fields)
{
    const QByteArray header = localHeader(e);
    sink.keepTogether(header.size());
    if (fields == HeaderFields::Patched)
        sink.pin();
    e.disk = sink.disk();
    e.offset = sink.position();
    sink.write(header);
}

EntryRecord writeWhole(PartSink &sink, const Source &source, Packed packed)
{
    EntryRecord e = recordFor(source, packed.mtime, packed.mode);
    e.method = packed.method;
    e.crc = packed.crc;
    e.size = packed.size;
    e.compressedSize = packed.content.size;
    writeLocalHeader(sink, e, HeaderFields::Final);
    sink.writeSpanning(reinterpret_cast<const char *>(packed.content.data.get()),
                       packed.content.size);
    return e;
}

// Streams a file of any size: stored when its first chunk looks incompressible, else deflated;
// its header is completed once the data is written.
EntryRecord writeStreamed(PartSink &sink, const Source &source)
{
    const QString shown = nativeToDisplay(source.path);
    struct stat st {};
    const UniqueFd fd = openSource(source, st);
    EntryRecord e = recordFor(source, st.st_mtim.tv_sec, st.st_mode);
    e.size = st.st_size;
    e.zip64Local = e.size >= Zip64LocalFrom;

    const auto chunk = std::make_unique_for_overwrite<uint8_t[]>(size_t(StreamChunk));
    qint64 got = readUpTo(fd.get(), chunk.get(), std::min(StreamChunk, e.size), source.path);
    e.method = looksIncompressible(chunk.get(), got) ? MethodStored : MethodDeflated;

    writeLocalHeader(sink, e, HeaderFields::Patched);
    std::unique_ptr<Deflater> deflater;
    if (e.method == MethodDeflated)
        deflater = std::make_unique<Deflater>();
    const auto out = [&](const char *data, qint64 length) {
        e.compressedSize += length;
        sink.writeSpanning(data, length);
    };
    quint32 crc = 0;
    qint64 total = 0;
    while (got > 0) {
        crc = quint32(libdeflate_crc32(crc, chunk.get(), size_t(got)));
        total += got;
        if (deflater)
            deflater->feed(chunk.get(), got, Z_NO_FLUSH, out);
        else
            out(reinterpret_cast<const char *>(chunk.get()), got);
        got = readUpTo(fd.get(), chunk.get(), std::min(StreamChunk, e.size - total), source.path);
    }
    if (total != e.size)
        throw ZipError(QStringLiteral("Cannot pack %1: it changed while being packed").arg(shown));
    if (deflater)
        deflater->feed(nullptr, 0, Z_FINISH, out);
    if (!e.zip64Local && e.compressedSize >= Max32)
        throw ZipError(
            QStringLiteral("Cannot pack %1: its compressed size outgrew its header").arg(shown));
    e.crc = crc;
    sink.patch(e.offset, localHeader(e));
    return e;
}

// Writes the central directory and the end records. The archive ends in its first part when it
// can; otherwise the last central record shares the final part with the end records.
void writeCentralDirectory(PartSink &sink, std::vector<EntryRecord> &entries)
{
    const qint64 count = qint64(entries.size());
    qint64 plainSize = 0;
    for (const EntryRecord &e : entries)
        plainSize += centralRecordSize(e, e.offset - SplitSignatureSize);
    const EndInfo plainEnd{0, 0, count, count, plainSize, sink.position() - SplitSignatureSize};
    if (sink.endsInFirstPart(plainSize + plainEnd.size())) {
        sink.dropSplitSignature();
        for (EntryRecord &e : entries)
            e.offset -= SplitSignatureSize;
    }

    EndInfo end{sink.disk(), sink.disk(), 0, count, 0, sink.position()};
    for (qsizetype i = 0; i < count; ++i) {
        const EntryRecord &e = entries[size_t(i)];
        const QByteArray record = centralRecord(e, e.offset);
        const auto staysTogether = [&] {
            if (i + 1 < count)
                return qint64(record.size());
            EndInfo here = end;
            here.entriesHere += 1;
            here.centralSize += record.size();
            return record.size() + here.size();
        };
        const qint64 diskBefore = sink.disk();
        sink.keepTogether(staysTogether());
        if (i == 0) {
            end.centralDisk = sink.disk();
            end.centralOffset = sink.position();
        }
        if (sink.disk() != diskBefore)
            end.entriesHere = 0;
        // A new final part changes the end records' figures; they still fit an empty part.
        sink.keepTogether(staysTogether());
        sink.write(record);
        end.entriesHere += 1;
        end.centralSize += record.size();
    }
    end.thisDisk = sink.disk();
    const QByteArray tail = endRecords(end, sink.position());
    sink.keepTogether(tail.size());
    if (sink.disk() != end.thisDisk) {
        end.thisDisk = sink.disk();
        end.entriesHere = 0;
    }
    sink.write(endRecords(end, sink.position()));
}

} // namespace

QStringList SplitZipWriter::write(const QString &baseDir, const QString &subDir,
                                  const QString &finalPart, qint64 partSize,
                                  const PartHandler &onNumberedPart)
{
    if (partSize < MinimumPartSize)
        throw ZipError(QStringLiteral("Cannot write %1: parts of %2 bytes are smaller than the "
                                      "least allowed, %3")
                           .arg(finalPart)
                           .arg(partSize)
                           .arg(MinimumPartSize));
    const std::vector<Source> sources = collectSources(baseDir, subDir);

    PartSink sink(finalPart, partSize, onNumberedPart);
    std::vector<EntryRecord> entries;
    entries.reserve(sources.size());
    {
        Prefetcher prefetcher(sources);
        for (size_t i = 0; i < sources.size(); ++i) {
            entries.push_back(Prefetcher::isWhole(sources[i])
                                  ? writeWhole(sink, sources[i], prefetcher.take(i))
                                  : writeStreamed(sink, sources[i]));
        }
    }
    writeCentralDirectory(sink, entries);
    return sink.commit();
}
