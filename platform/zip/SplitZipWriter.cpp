/*
 * Writes a directory tree as a zip archive split into parts of at most partSize bytes through a
 * PartSink. Each source becomes an entry and yields an EntryRecord. It is either written from a
 * prefetched, already packed whole, or streamed in chunks under a local header that is patched
 * once its CRC and compressed size are known. writeCentralDirectory then builds the central and
 * end records from those records, using Zip64 fields only where a figure outgrows its classic
 * width, and turns an archive that fits one part into a plain zip; the sink's commit publishes the
 * parts.
 */
#include "platform/zip/SplitZip.h"
#include "platform/zip/ZipCompression.h"
#include "platform/zip/ZipFormat.h"
#include "platform/zip/ZipPartSink.h"
#include "platform/zip/ZipSources.h"

#include <algorithm>
#include <libdeflate.h>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

using namespace zipformat;
using namespace zipwrite;

namespace {

// Streamed files are read, checksummed and passed on in chunks of this size; the first chunk alone
// chooses between stored and deflated.
constexpr qint64 StreamChunk = 256 * 1024;
// Streamed files from this size on get Zip64 sizes in their local header: their compressed
// size, unknown when the header is written, might not fit 32 bits.
constexpr qint64 Zip64LocalFrom = 0xff000000LL;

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

// The Zip64 version is needed whenever any Zip64 field is used; otherwise the method decides.
quint16 neededVersion(const EntryRecord &e, bool zip64)
{
    if (zip64)
        return NeedsZip64;
    return e.method == MethodDeflated ? NeedsDeflate : NeedsStore;
}

QByteArray localHeader(const EntryRecord &e)
{
    // The extra 20 bytes make room for the Zip64 extra field: a 2-byte id, a 2-byte length and two
    // 8-byte sizes.
    RecordBuilder r(LocalHeaderSize + e.name.size() + 20);
    // With zip64Local both 32-bit sizes hold Max32 and the real ones go in the extra field, so the
    // header's length never depends on the sizes and the patched header fits exactly where the
    // placeholder was.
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
        // Each 64-bit field takes 8 bytes and the disk number 4: with size and offset set this
        // gives 16, and the record's extra field is 20 bytes with its id and length.
        return quint16(8 * (int(size) + int(compressedSize) + int(offset)) + 4 * int(disk));
    }
};

Zip64Fields zip64Fields(const EntryRecord &e, qint64 offset)
{
    // Sizes go to the extra field when the local header already used Zip64 or they reach Max32;
    // the offset and disk go there only at their 32- and 16-bit limits.
    return Zip64Fields{e.zip64Local || e.size >= Max32, e.zip64Local || e.compressedSize >= Max32,
                       offset >= Max32, e.disk >= Max16};
}

qint64 centralRecordSize(const EntryRecord &e, qint64 offset)
{
    const Zip64Fields z = zip64Fields(e, offset);
    // Also used before any record is built, to sum the central directory's size.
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
    // The extra values follow the order size, compressed size, offset, disk, each present only
    // where its classic slot holds the Max sentinel.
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
        // Any figure too large for the classic end record puts a Zip64 end record and its locator
        // in front of it.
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
    // A figure at or beyond the limit is written as the limit itself, the sign that the real value
    // is in the Zip64 end record.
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
        // The Zip64 end record's size field counts the bytes after itself, hence Zip64EndSize less
        // the 4-byte signature and the 8-byte field.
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
        // The locator points at the Zip64 end record, which starts at `position` on the final
        // disk, and gives the disk count as the final disk's number plus one.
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

// ---------------------------------------------------------------------------------------------
// Entries.

EntryRecord recordFor(const Source &source, time_t mtime, mode_t mode)
{
    EntryRecord e;
    e.name = source.name;
    // The UTF-8 flag is set only when the name has a byte outside ASCII.
    const bool ascii =
        std::all_of(e.name.begin(), e.name.end(), [](char c) { return uchar(c) < 0x80; });
    e.flags = ascii ? 0 : FlagUtf8;
    e.time = dosTime(mtime);
    // The Unix type and permission bits go in the high 16 bits, always marked as a regular file
    // whatever the source's type bits.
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
    // keepTogether may move on to a new part, so the disk and offset are read after it and name
    // where the header really lands; a patched header is pinned only after that move.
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
    // Only the header has to stay within one part; the entry's data may run across parts.
    sink.writeSpanning(reinterpret_cast<const char *>(packed.content.data.get()),
                       packed.content.size);
    return e;
}

// Streams a file of any size: stored when its first chunk looks incompressible, else deflated;
// its header is completed once the data is written.
EntryRecord writeStreamed(PartSink &sink, const Source &source)
{
    const QString shown = displayPath(source.path);
    struct stat st {};
    const UniqueFd fd = openSource(source, st);
    EntryRecord e = recordFor(source, st.st_mtim.tv_sec, st.st_mode);
    e.size = st.st_size;
    // Zip64 is chosen from the stat size before any data is written, because the header's length
    // must not change before the patch.
    e.zip64Local = e.size >= Zip64LocalFrom;

    const auto chunk = std::make_unique_for_overwrite<uint8_t[]>(size_t(StreamChunk));
    // For an empty file got is 0: the loop is skipped, and only a deflater's finish, if one was
    // chosen, adds bytes.
    qint64 got = readUpTo(fd.get(), chunk.get(), std::min(StreamChunk, e.size), source.path);
    e.method = looksIncompressible(chunk.get(), got) ? MethodStored : MethodDeflated;

    // The CRC and compressed size are still zero here; the patch at the end fills them in.
    writeLocalHeader(sink, e, HeaderFields::Patched);
    std::unique_ptr<Deflater> deflater;
    if (e.method == MethodDeflated)
        deflater = std::make_unique<Deflater>();
    // Every stored or compressed byte passes through here, so compressedSize counts exactly what
    // goes into the parts.
    const auto out = [&](const char *data, qint64 length) {
        e.compressedSize += length;
        sink.writeSpanning(data, length);
    };
    quint32 crc = 0;
    qint64 total = 0;
    while (got > 0) {
        // The CRC covers the uncompressed bytes as read.
        crc = quint32(libdeflate_crc32(crc, chunk.get(), size_t(got)));
        total += got;
        if (deflater)
            deflater->feed(chunk.get(), got, Z_NO_FLUSH, out);
        else
            out(reinterpret_cast<const char *>(chunk.get()), got);
        // No read asks for more than the stat size still outstanding, so total never exceeds
        // e.size; a smaller total means the file shrank.
        got = readUpTo(fd.get(), chunk.get(), std::min(StreamChunk, e.size - total), source.path);
    }
    if (total != e.size)
        throw ZipError(QStringLiteral("Cannot pack %1: it changed while being packed").arg(shown));
    // Z_FINISH flushes what the deflater still holds, which also counts towards compressedSize.
    if (deflater)
        deflater->feed(nullptr, 0, Z_FINISH, out);
    // A header without Zip64 has only 32 bits for the compressed size, so a file below
    // Zip64LocalFrom that deflates to Max32 bytes or more is refused.
    if (!e.zip64Local && e.compressedSize >= Max32)
        throw ZipError(
            QStringLiteral("Cannot pack %1: its compressed size outgrew its header").arg(shown));
    e.crc = crc;
    // Rebuilt from the finished record; its unchanged name and zip64Local give it the
    // placeholder's length.
    sink.patch(e.offset, localHeader(e));
    return e;
}

// Writes the central directory and the end records. The archive ends in its first part when it
// can; otherwise the last central record shares the final part with the end records.
void writeCentralDirectory(PartSink &sink, std::vector<EntryRecord> &entries)
{
    const qint64 count = qint64(entries.size());
    qint64 plainSize = 0;
    // Sizes are summed as if the split signature were dropped, with offsets moved back by its
    // size, as they would stand in a single-part archive.
    for (const EntryRecord &e : entries)
        plainSize += centralRecordSize(e, e.offset - SplitSignatureSize);
    const EndInfo plainEnd{0, 0, count, count, plainSize, sink.position() - SplitSignatureSize};
    // When everything fits the first part the archive becomes a plain zip: the leading signature
    // goes and every recorded offset moves back by its size.
    if (sink.endsInFirstPart(plainSize + plainEnd.size())) {
        sink.dropSplitSignature();
        for (EntryRecord &e : entries)
            e.offset -= SplitSignatureSize;
    }

    // From here the figures describe the archive as written; entriesHere and centralSize grow
    // record by record.
    EndInfo end{sink.disk(), sink.disk(), 0, count, 0, sink.position()};
    for (qsizetype i = 0; i < count; ++i) {
        const EntryRecord &e = entries[size_t(i)];
        const QByteArray record = centralRecord(e, e.offset);
        // The last record must be followed by the end records, sized with that record counted, so
        // that the final part holds both.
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
        // The directory's disk and offset are taken after keepTogether, where the first record
        // will actually land.
        if (i == 0) {
            end.centralDisk = sink.disk();
            end.centralOffset = sink.position();
        }
        // Moving to a new part starts the count of records on this disk afresh.
        if (sink.disk() != diskBefore)
            end.entriesHere = 0;
        // A new final part changes the end records' figures; they still fit an empty part.
        sink.keepTogether(staysTogether());
        sink.write(record);
        end.entriesHere += 1;
        end.centralSize += record.size();
    }
    end.thisDisk = sink.disk();
    // Built once to learn their size; when keepTogether then moves to a new part, the end records
    // are rebuilt with that part's number and no central records counted on it.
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
    // The part size is checked before any file is collected or written.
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
        // The prefetcher's scope ends before the central directory is written, so it is destroyed
        // by then.
        Prefetcher prefetcher(sources);
        for (size_t i = 0; i < sources.size(); ++i) {
            // Sources the prefetcher holds whole are written from their packed result and the rest
            // are streamed; entries keep the order of sources.
            entries.push_back(Prefetcher::isWhole(sources[i])
                                  ? writeWhole(sink, sources[i], prefetcher.take(i))
                                  : writeStreamed(sink, sources[i]));
        }
    }
    writeCentralDirectory(sink, entries);
    // commit returns every part's path, the numbered parts first.
    return sink.commit();
}
