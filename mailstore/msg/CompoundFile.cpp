/*
 * Converts between a CfbStorage tree of named storages and streams and the bytes of a compound
 * file, a sector-based container whose FAT links sectors into chains. The Writer flattens the tree
 * into directory entries with the root at index 0, builds a balanced sibling tree for each
 * storage, and lays out the regions in a fixed order: regular stream sectors, mini stream, mini
 * FAT, directory, FAT and DIFAT. It always writes version 3 with 512-byte sectors. The Reader
 * checks the header, then loads the FAT (through the header and the DIFAT), the mini FAT and the
 * directory, and walks each storage's sibling tree recursively. It records every sector, mini
 * sector and directory entry it uses, so cycles, sharing and out-of-range links all end in
 * MsgFormatError.
 */
#include "mailstore/msg/CompoundFile.h"

#include "mailstore/msg/LittleEndian.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace msg {

namespace {

// Highest ordinary sector number; chain() treats any link above it as a special marker (DifSect,
// FatSect, EndOfChain or FreeSect) rather than a sector.
constexpr quint32 MaxRegSect = 0xFFFFFFFA;
constexpr quint32 DifSect = 0xFFFFFFFC;
constexpr quint32 FatSect = 0xFFFFFFFD;
constexpr quint32 EndOfChain = 0xFFFFFFFE;
constexpr quint32 FreeSect = 0xFFFFFFFF;
// Marks an absent left, right or child link in a directory entry; it has the same bit pattern as
// FreeSect.
constexpr quint32 NoStream = 0xFFFFFFFF;

constexpr int HeaderSize = 512;
constexpr int HeaderDifatEntries = 109;
constexpr int DirEntrySize = 128;
constexpr int MiniSectorSize = 64;
// The writer uses only 512-byte sectors, matching the sector shift 9 it puts in the header, so
// each FAT or mini FAT sector holds 128 four-byte entries.
constexpr quint32 WriteSectorSize = 512;
constexpr quint32 WriteEntriesPerSector = WriteSectorSize / 4;
// Version 3 limit on a single stream and on the mini stream; the writer rejects content past it.
constexpr quint64 MaxV3StreamSize = 0x80000000ULL;
constexpr char Signature[8] = {'\xD0', '\xCF', '\x11', '\xE0', '\xA1', '\xB1', '\x1A', '\xE1'};

// Values as stored in byte 66 of a directory entry; the reader accepts only Storage and Stream
// inside sibling trees and only Root at entry 0.
enum class EntryType : quint8 { Unused = 0, Storage = 1, Stream = 2, Root = 5 };

using namespace msg::le;

// Fills 16 bytes at p: the three leading fields little-endian, then the 8 trailing bytes in their
// stored order.
void putClsid(char *p, const QUuid &id)
{
    put32(p, id.data1);
    put16(p + 4, id.data2);
    put16(p + 6, id.data3);
    std::memcpy(p + 8, id.data4, 8);
}

// Used both by checkName when writing and by entryName when reading, so NUL is rejected in either
// direction.
bool isForbiddenNameChar(QChar c)
{
    return c == u'/' || c == u'\\' || c == u':' || c == u'!' || c.unicode() == 0;
}

// For error messages, e.g. 0xFFFFFFFE gives "0xFFFFFFFE".
QString hex(quint64 v)
{
    return QStringLiteral("0x") + QString::number(v, 16).toUpper();
}

// Rounds up, e.g. divCeil(513, 512) = 2 and divCeil(0, 512) = 0.
quint64 divCeil(quint64 a, quint64 b)
{
    return (a + b - 1) / b;
}

// ---------------------------------------------------------------------------------------------
// Writer

struct WriteEntry {
    // Points into the caller's CfbStorage tree, or at the static root name, so the tree must
    // outlive write().
    const QString *name = nullptr;
    EntryType type = EntryType::Unused;
    QUuid clsid;
    quint32 left = NoStream;
    quint32 right = NoStream;
    quint32 child = NoStream;
    // For a regular stream this is its first absolute sector; for a mini stream it is the index of
    // its first 64-byte mini sector within the mini stream.
    quint32 start = EndOfChain;
    quint64 size = 0;
    const QByteArray *data = nullptr;
    bool mini = false;
};

// Each write() clears m_entries first, so the index of a WriteEntry is its directory entry number
// in the output.
class Writer {
public:
    QByteArray write(const CfbStorage &root);

private:
    void addChildren(const CfbStorage &storage, quint32 self, int depth);
    quint32 buildTree(const std::vector<quint32> &sorted, size_t lo, size_t hi);
    void writeEntry(char *p, const WriteEntry &e, const QString &name) const;

    std::vector<WriteEntry> m_entries;
};

// Rejects an empty name, one longer than CfbMaxNameLength, or one holding a character from
// isForbiddenNameChar.
void checkName(const QString &name)
{
    if (name.isEmpty())
        throw MsgFormatError(QStringLiteral("compound file: an entry has an empty name"));
    if (name.size() > CfbMaxNameLength)
        throw MsgFormatError(
            QStringLiteral("compound file: the name \"%1\" is longer than 31 characters")
                .arg(name));
    if (std::any_of(name.begin(), name.end(), isForbiddenNameChar))
        throw MsgFormatError(
            QStringLiteral("compound file: the name \"%1\" holds a forbidden character").arg(name));
}

// Appends the streams of `storage`, then its storages, as entries, links their sibling tree under
// entry `self`, and then recurses depth-first into each storage. Each storage's children therefore
// occupy a contiguous run of entries.
void Writer::addChildren(const CfbStorage &storage, quint32 self, int depth)
{
    std::vector<quint32> kids;
    kids.reserve(storage.streams.size() + storage.storages.size());
    for (const CfbStream &s : storage.streams) {
        checkName(s.name);
        // Checked before any layout so that no oversized stream ever reaches the size arithmetic
        // in write().
        if (quint64(s.data.size()) > MaxV3StreamSize)
            throw MsgFormatError(
                QStringLiteral("compound file: stream \"%1\" exceeds 2 GiB").arg(s.name));
        WriteEntry e;
        e.name = &s.name;
        e.type = EntryType::Stream;
        e.size = quint64(s.data.size());
        e.data = &s.data;
        kids.push_back(quint32(m_entries.size()));
        m_entries.push_back(e);
    }
    // Storages are pushed right after the streams and in the same order as storage.storages, so
    // storages[i] is entry firstStorage + i.
    const size_t firstStorage = m_entries.size();
    for (const CfbStorage &s : storage.storages) {
        checkName(s.name);
        WriteEntry e;
        e.name = &s.name;
        e.type = EntryType::Storage;
        e.clsid = s.clsid;
        e.start = 0;
        kids.push_back(quint32(m_entries.size()));
        m_entries.push_back(e);
    }
    // Sorts indices rather than entries, so entry numbers, and thus firstStorage, stay valid.
    std::sort(kids.begin(), kids.end(), [this](quint32 a, quint32 b) {
        return compareCfbNames(*m_entries[a].name, *m_entries[b].name) < 0;
    });
    // Equal names are adjacent after sorting; "Data" and "DATA" compare equal, so a storage
    // holding both fails here.
    for (size_t i = 1; i < kids.size(); ++i) {
        if (compareCfbNames(*m_entries[kids[i - 1]].name, *m_entries[kids[i]].name) == 0)
            throw MsgFormatError(QStringLiteral("compound file: the name \"%1\" is used twice in "
                                                "one storage")
                                     .arg(*m_entries[kids[i]].name));
    }
    // Becomes NoStream when the storage has no children.
    m_entries[self].child = buildTree(kids, 0, kids.size());

    // The root is depth 0; the limit is checked only when there are storages to descend into, so
    // streams may sit at the deepest level.
    if (!storage.storages.empty() && depth + 1 > CfbMaxDepth)
        throw MsgFormatError(
            QStringLiteral("compound file: storages nest deeper than %1 levels").arg(CfbMaxDepth));
    for (size_t i = 0; i < storage.storages.size(); ++i)
        addChildren(storage.storages[i], quint32(firstStorage + i), depth + 1);
}

// A balanced binary tree over the sorted siblings; with every node black it is a valid red-black
// tree for readers that only search it.
quint32 Writer::buildTree(const std::vector<quint32> &sorted, size_t lo, size_t hi)
{
    // An empty range gives NoStream, which ends a branch.
    if (lo >= hi)
        return NoStream;
    // With 5 sorted siblings, index 2 is the top, index 1 (left child 0) is its left and index 4
    // (left child 3) is its right.
    const size_t mid = lo + (hi - lo) / 2;
    const quint32 node = sorted[mid];
    m_entries[node].left = buildTree(sorted, lo, mid);
    m_entries[node].right = buildTree(sorted, mid + 1, hi);
    return node;
}

// Lays out one 128-byte entry: UTF-16LE name at 0, name length at 64, type at 66, colour at 67,
// left/right/child at 68–79, CLSID at 80, start sector at 116 and size at 120. Bytes left
// unwritten stay zero, because `out` starts zero-filled; this also supplies the name's terminator.
void Writer::writeEntry(char *p, const WriteEntry &e, const QString &name) const
{
    const qsizetype n = name.size();
    std::memcpy(p, name.utf16(), size_t(n) * 2); // host order is fixed to little-endian below
    // On big-endian hosts the memcpy above wrote each unit in the wrong byte order, so every unit
    // is written again with put16.
    if constexpr (Q_BYTE_ORDER == Q_BIG_ENDIAN) {
        for (qsizetype i = 0; i < n; ++i)
            put16(p + 2 * i, name.at(i).unicode());
    }
    // The length counts the terminator: "Root Entry" (10 characters) gives 22.
    put16(p + 64, quint16((n + 1) * 2));
    p[66] = char(e.type);
    p[67] = 1; // black
    put32(p + 68, e.left);
    put32(p + 72, e.right);
    put32(p + 76, e.child);
    putClsid(p + 80, e.clsid);
    put32(p + 116, e.start);
    put64(p + 120, e.size);
}

// Links `count` consecutive sectors from `first`, e.g. first 3 and count 2 give table[3] = 4 and
// table[4] = EndOfChain; a count of 0 leaves the table untouched.
void chainSectors(std::vector<quint32> &table, quint32 first, quint32 count)
{
    for (quint32 i = 0; i + 1 < count; ++i)
        table[first + i] = first + i + 1;
    if (count > 0)
        table[first + count - 1] = EndOfChain;
}

QByteArray Writer::write(const CfbStorage &root)
{
    // Static so the pointer stored in the root entry stays valid after write() returns.
    static const QString rootName = QStringLiteral("Root Entry");
    m_entries.clear();
    WriteEntry r;
    r.name = &rootName;
    r.type = EntryType::Root;
    r.clsid = root.clsid;
    m_entries.push_back(r);
    addChildren(root, 0, 0);

    // Sector numbers relative to each region first; regions follow one another in this order:
    // regular streams, mini stream, mini FAT, directory, FAT, DIFAT.
    quint64 bigSectors = 0;
    // Both counters give each stream its start within its own region; the regions are contiguous,
    // so each chain runs through consecutive sectors.
    quint64 miniSectors = 0;
    for (WriteEntry &e : m_entries) {
        if (e.type != EntryType::Stream)
            continue;
        // An empty stream takes no sectors in either region.
        if (e.size == 0) {
            e.start = EndOfChain;
        } else if (e.size < quint64(CfbMiniStreamCutoff)) {
            e.mini = true;
            e.start = quint32(miniSectors);
            miniSectors += divCeil(e.size, MiniSectorSize);
        } else {
            e.start = quint32(bigSectors);
            bigSectors += divCeil(e.size, WriteSectorSize);
        }
    }
    // The mini stream is itself kept in regular sectors; e.g. 10 mini sectors are 640 bytes, which
    // take 2 sectors, and their mini FAT takes 40 bytes, which is 1 sector.
    const quint64 miniStreamBytes = miniSectors * MiniSectorSize;
    const quint64 miniStreamSectors = divCeil(miniStreamBytes, WriteSectorSize);
    const quint64 miniFatSectors = divCeil(miniSectors * 4, WriteSectorSize);
    // Four entries per 512-byte sector, e.g. 5 entries need 2 sectors.
    const quint64 dirSectors = divCeil(m_entries.size() * DirEntrySize, WriteSectorSize);
    const quint64 dataSectors = bigSectors + miniStreamSectors + miniFatSectors + dirSectors;

    quint64 fatSectors = 0;
    quint64 difatSectors = 0;
    // The FAT must cover its own sectors and the DIFAT's, so their counts are raised until they
    // stop changing; they only grow, so the loop ends. E.g. 200 data sectors give 2 FAT sectors,
    // and 202 still need 2, so it stops with no DIFAT. The header holds 109 FAT sector numbers,
    // and each DIFAT sector holds 127 more plus a link.
    for (;;) {
        const quint64 needFat =
            divCeil(dataSectors + fatSectors + difatSectors, WriteEntriesPerSector);
        const quint64 needDifat =
            needFat > HeaderDifatEntries
                ? divCeil(needFat - HeaderDifatEntries, WriteEntriesPerSector - 1)
                : 0;
        if (needFat == fatSectors && needDifat == difatSectors)
            break;
        fatSectors = needFat;
        difatSectors = needDifat;
    }
    const quint64 total = dataSectors + fatSectors + difatSectors;
    // Every sector number must remain an ordinary one, and the mini stream must obey the same 2
    // GiB limit as any stream.
    if (total > MaxRegSect || miniStreamBytes > MaxV3StreamSize)
        throw MsgFormatError(QStringLiteral("compound file: the content is too large"));

    // Absolute sector numbers, with the regions placed back to back after the regular streams,
    // which start at sector 0.
    const quint32 miniStreamStart = quint32(bigSectors);
    const quint32 miniFatStart = quint32(miniStreamStart + miniStreamSectors);
    const quint32 dirStart = quint32(miniFatStart + miniFatSectors);
    const quint32 fatStart = quint32(dirStart + dirSectors);
    const quint32 difatStart = quint32(fatStart + fatSectors);

    // One extra 512-byte sector holds the header, so sector(n) skips it and sector n lies at (n +
    // 1) * 512.
    QByteArray out(qsizetype((total + 1) * WriteSectorSize), '\0');
    char *const base = out.data();
    auto sector = [base](quint64 n) { return base + (n + 1) * WriteSectorSize; };

    // Tables are sized to whole sectors; entries past the last used sector stay FreeSect.
    std::vector<quint32> fat(size_t(fatSectors * WriteEntriesPerSector), FreeSect);
    std::vector<quint32> miniFat(size_t(miniFatSectors * WriteEntriesPerSector), FreeSect);
    // Bytes after a stream's end in its last sector or mini sector stay zero.
    for (const WriteEntry &e : m_entries) {
        if (e.type != EntryType::Stream || e.size == 0)
            continue;
        if (e.mini) {
            // The mini stream occupies consecutive sectors, so mini sector k lies simply at offset
            // k * 64 from its first sector.
            std::memcpy(sector(miniStreamStart) + quint64(e.start) * MiniSectorSize,
                        e.data->constData(), size_t(e.size));
            chainSectors(miniFat, e.start, quint32(divCeil(e.size, MiniSectorSize)));
        } else {
            std::memcpy(sector(e.start), e.data->constData(), size_t(e.size));
            chainSectors(fat, e.start, quint32(divCeil(e.size, WriteSectorSize)));
        }
    }
    chainSectors(fat, miniStreamStart, quint32(miniStreamSectors));
    chainSectors(fat, miniFatStart, quint32(miniFatSectors));
    chainSectors(fat, dirStart, quint32(dirSectors));
    // Sectors holding the FAT and the DIFAT are marked in the FAT itself rather than chained.
    for (quint64 i = 0; i < fatSectors; ++i)
        fat[fatStart + i] = FatSect;
    for (quint64 i = 0; i < difatSectors; ++i)
        fat[difatStart + i] = DifSect;

    // The regions are contiguous, so entry i sits at byte i * 4 from the region's start, across
    // sector boundaries.
    for (size_t i = 0; i < miniFat.size(); ++i)
        put32(sector(miniFatStart) + i * 4, miniFat[i]);
    for (size_t i = 0; i < fat.size(); ++i)
        put32(sector(fatStart) + i * 4, fat[i]);

    // The root entry describes the mini stream: its first sector and its size in whole mini
    // sectors, e.g. 640 for 10 mini sectors.
    m_entries[0].start = miniSectors > 0 ? miniStreamStart : EndOfChain;
    m_entries[0].size = miniStreamBytes;
    for (size_t i = 0; i < m_entries.size(); ++i)
        writeEntry(sector(dirStart) + i * DirEntrySize, m_entries[i], *m_entries[i].name);
    // The rest of the last directory sector gets unused entries (type 0) whose links are NoStream.
    for (size_t i = m_entries.size(); i < dirSectors * (WriteSectorSize / DirEntrySize); ++i) {
        char *p = sector(dirStart) + i * DirEntrySize;
        put32(p + 68, NoStream);
        put32(p + 72, NoStream);
        put32(p + 76, NoStream);
    }

    // Header fields, all read back by Reader::read(): byte order 0xFFFE at 28, version 3 at 26,
    // sector shift 9 and mini sector shift 6, the FAT sector count at 44, the directory start at
    // 48, the cutoff at 56, the mini FAT start and count at 60 and 64, the DIFAT start and count
    // at 68 and 72, and the first 109 FAT sector numbers from 76.
    std::memcpy(base, Signature, 8);
    put16(base + 24, 0x003E);
    put16(base + 26, 0x0003);
    put16(base + 28, 0xFFFE);
    put16(base + 30, 9);
    put16(base + 32, 6);
    put32(base + 44, quint32(fatSectors));
    put32(base + 48, dirStart);
    put32(base + 56, quint32(CfbMiniStreamCutoff));
    put32(base + 60, miniFatSectors > 0 ? miniFatStart : EndOfChain);
    put32(base + 64, quint32(miniFatSectors));
    put32(base + 68, difatSectors > 0 ? difatStart : EndOfChain);
    put32(base + 72, quint32(difatSectors));
    for (int i = 0; i < HeaderDifatEntries; ++i)
        put32(base + 76 + 4 * i, quint64(i) < fatSectors ? fatStart + quint32(i) : FreeSect);

    // FAT sectors after the first 109 are listed in DIFAT sectors, 127 per sector; the last slot
    // links the next DIFAT sector or ends with EndOfChain.
    quint64 nextFat = HeaderDifatEntries;
    for (quint64 d = 0; d < difatSectors; ++d) {
        char *p = sector(difatStart + d);
        for (quint32 i = 0; i + 1 < WriteEntriesPerSector; ++i, ++nextFat)
            put32(p + i * 4, nextFat < fatSectors ? fatStart + quint32(nextFat) : FreeSect);
        put32(p + (WriteEntriesPerSector - 1) * 4,
              d + 1 < difatSectors ? difatStart + quint32(d + 1) : EndOfChain);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

class Reader {
public:
    // Keeps only a pointer into `file`, which must outlive the Reader; the tree it returns holds
    // its own copies.
    explicit Reader(const QByteArray &file) : m_data(file.constData()), m_size(quint64(file.size()))
    {
    }
    CfbStorage read();

private:
    [[noreturn]] static void fail(const QString &what)
    {
        throw MsgFormatError(QStringLiteral("compound file: ") + what);
    }
    const char *sectorBytes(quint32 sector, quint64 offset, quint64 length,
                            const QString &what) const;
    void claim(quint32 sector, const QString &what);
    std::vector<quint32> chain(quint32 start, quint64 needed, const QString &what);
    void readFat();
    void readMiniFat();
    void readDirectory();
    const char *entry(quint32 index) const;
    QString entryName(quint32 index) const;
    std::vector<quint32> siblings(quint32 parent, quint32 first);
    void fillStorage(CfbStorage &storage, quint32 index, int depth);
    QByteArray streamData(quint32 index, const QString &name);

    const char *m_data;
    quint64 m_size;
    int m_major = 3;
    quint32 m_sectorSize = 512;
    // Sectors after the header sector, capped at MaxRegSect + 1; claim() rejects any sector number
    // at or past it.
    quint32 m_sectorCount = 0;
    std::vector<char> m_owner;     // per sector: already part of a chain or table
    std::vector<char> m_miniOwner; // per mini sector
    std::vector<char> m_visited;   // per directory entry
    // One entry per regular sector, used by chain() to follow links; it is loaded first, so every
    // later chain depends on it.
    std::vector<quint32> m_fat;
    std::vector<quint32> m_miniFat;
    // Regular sectors of the directory in order; entry() maps an index through it.
    std::vector<quint32> m_dirChain;
    // Regular sectors of the mini stream in order, through which streamData() finds each mini
    // sector.
    std::vector<quint32> m_miniChain;
    // Counts every slot in the directory's sectors, unused ones included.
    quint64 m_dirCount = 0;
    quint64 m_miniStreamSize = 0;
};

// Sector n starts at (n + 1) * sector size because the header fills the first sector (512 bytes in
// version 3, 4096 in version 4). Fails unless the whole requested range lies inside the file.
const char *Reader::sectorBytes(quint32 sector, quint64 offset, quint64 length,
                                const QString &what) const
{
    const quint64 at = (quint64(sector) + 1) * m_sectorSize + offset;
    if (at + length > m_size)
        fail(QStringLiteral("%1 runs past the end of the file (sector %2)").arg(what).arg(sector));
    return m_data + at;
}

// A sector may belong to only one chain or table in the whole file: m_owner is shared by the FAT,
// DIFAT, mini FAT, directory, mini stream and every stream, so a loop or two owners both fail
// here.
void Reader::claim(quint32 sector, const QString &what)
{
    if (sector >= m_sectorCount)
        fail(QStringLiteral("%1 points to sector %2, past the end of the file")
                 .arg(what, hex(sector)));
    if (m_owner[sector])
        fail(QStringLiteral("%1 reaches sector %2 a second time (a cycle or a sector shared "
                            "between chains)")
                 .arg(what)
                 .arg(sector));
    m_owner[sector] = 1;
}

// The sectors of a chain, at most `needed` of them; fails when the chain ends earlier (unless
// `needed` is unbounded), holds a special value, leaves the file or meets an owned sector.
std::vector<quint32> Reader::chain(quint32 start, quint64 needed, const QString &what)
{
    std::vector<quint32> sectors;
    quint32 s = start;
    // `needed` caps the walk, so an unending chain cannot grow without bound even before claim()
    // catches the repeat.
    while (sectors.size() < needed) {
        // UINT64_MAX means "read to the end": the directory's length is known only from its chain.
        if (s == EndOfChain) {
            if (needed != UINT64_MAX)
                fail(QStringLiteral("%1 needs %2 sectors but its chain ends after %3")
                         .arg(what)
                         .arg(needed)
                         .arg(sectors.size()));
            break;
        }
        // FreeSect and the other markers are not ordinary sectors and cannot continue a chain.
        if (s > MaxRegSect)
            fail(QStringLiteral("%1 chain holds the special value %2").arg(what, hex(s)));
        claim(s, what);
        sectors.push_back(s);
        // claim() bounds the sector by the file's length, but the FAT may be shorter than that.
        if (s >= m_fat.size())
            fail(QStringLiteral("%1 reaches sector %2, which has no FAT entry").arg(what).arg(s));
        s = m_fat[s];
    }
    return sectors;
}

// Builds the list of FAT sectors from the header's 109 slots and then the DIFAT chain, claiming
// each one, then copies their entries into m_fat. Both counts are first bounded by the file's
// sector count, so a huge declared count cannot trigger a huge reservation.
void Reader::readFat()
{
    const quint32 fatCount = get32(m_data + 44);
    const quint32 difatCount = get32(m_data + 72);
    if (fatCount > m_sectorCount)
        fail(QStringLiteral("the header declares %1 FAT sectors but the file has only %2 sectors")
                 .arg(fatCount)
                 .arg(m_sectorCount));
    if (difatCount > m_sectorCount)
        fail(QStringLiteral("the header declares %1 DIFAT sectors but the file has only %2 sectors")
                 .arg(difatCount)
                 .arg(m_sectorCount));
    std::vector<quint32> fatSectors;
    fatSectors.reserve(fatCount);
    for (quint32 i = 0; i < fatCount && i < quint32(HeaderDifatEntries); ++i) {
        const quint32 s = get32(m_data + 76 + 4 * i);
        claim(s, QStringLiteral("the FAT"));
        fatSectors.push_back(s);
    }
    // One slot per DIFAT sector is the link to the next: 127 entries in version 3, 1023 in version
    // 4.
    const quint32 perDifat = m_sectorSize / 4 - 1;
    quint32 d = get32(m_data + 68);
    quint32 difatSeen = 0;
    while (fatSectors.size() < fatCount) {
        // Fails when the DIFAT runs out, or would go past its declared length, before listing
        // every FAT sector.
        if (d == EndOfChain || d == FreeSect || difatSeen >= difatCount)
            fail(QStringLiteral("the DIFAT lists %1 of the %2 FAT sectors")
                     .arg(fatSectors.size())
                     .arg(fatCount));
        claim(d, QStringLiteral("the DIFAT"));
        ++difatSeen;
        const char *p = sectorBytes(d, 0, m_sectorSize, QStringLiteral("the DIFAT"));
        for (quint32 i = 0; i < perDifat && fatSectors.size() < fatCount; ++i) {
            const quint32 s = get32(p + 4 * i);
            claim(s, QStringLiteral("the FAT"));
            fatSectors.push_back(s);
        }
        d = get32(p + 4 * perDifat);
    }
    const quint32 perSector = m_sectorSize / 4;
    // Sized for the whole FAT sectors; entries for sectors beyond the file stay usable only
    // through claim()'s bound.
    m_fat.resize(size_t(fatCount) * perSector);
    for (quint32 f = 0; f < fatCount; ++f) {
        const char *p = sectorBytes(fatSectors[f], 0, m_sectorSize, QStringLiteral("the FAT"));
        for (quint32 i = 0; i < perSector; ++i)
            m_fat[size_t(f) * perSector + i] = get32(p + 4 * i);
    }
}

// Reads the mini FAT as an ordinary chain of exactly `count` sectors from the header's start at
// offset 60.
void Reader::readMiniFat()
{
    const quint32 count = get32(m_data + 64);
    if (count > m_sectorCount)
        fail(QStringLiteral("the header declares %1 mini FAT sectors but the file has only %2 "
                            "sectors")
                 .arg(count)
                 .arg(m_sectorCount));
    // With no mini FAT, m_miniFat stays empty, and any stream kept in the mini stream fails at its
    // first link.
    if (count == 0)
        return;
    const std::vector<quint32> sectors =
        chain(get32(m_data + 60), count, QStringLiteral("the mini FAT"));
    const quint32 perSector = m_sectorSize / 4;
    m_miniFat.resize(sectors.size() * perSector);
    for (size_t f = 0; f < sectors.size(); ++f) {
        const char *p = sectorBytes(sectors[f], 0, m_sectorSize, QStringLiteral("the mini FAT"));
        for (quint32 i = 0; i < perSector; ++i)
            m_miniFat[f * perSector + i] = get32(p + 4 * i);
    }
}

// Reads the directory chain to its end, then checks each sector lies wholly inside the file,
// because entry() later reads it without checks. A version 3 directory of 3 sectors gives 12 entry
// slots.
void Reader::readDirectory()
{
    m_dirChain = chain(get32(m_data + 48), UINT64_MAX, QStringLiteral("the directory"));
    for (quint32 s : m_dirChain)
        sectorBytes(s, 0, m_sectorSize, QStringLiteral("the directory"));
    m_dirCount = quint64(m_dirChain.size()) * (m_sectorSize / DirEntrySize);
    if (m_dirCount == 0)
        fail(QStringLiteral("the directory is empty"));
    m_visited.assign(size_t(m_dirCount), 0);
}

// Does no bounds check; callers keep index below m_dirCount (siblings() checks it, and entry 0
// exists once the directory is non-empty).
const char *Reader::entry(quint32 index) const
{
    const quint32 perSector = m_sectorSize / DirEntrySize;
    return m_data + (quint64(m_dirChain[index / perSector]) + 1) * m_sectorSize +
           quint64(index % perSector) * DirEntrySize;
}

// The stored length counts the terminator, so 4 to 64 bytes give 1 to 31 characters; e.g. 22 bytes
// give 10.
QString Reader::entryName(quint32 index) const
{
    const char *p = entry(index);
    const quint16 bytes = get16(p + 64);
    if (bytes < 4 || bytes > 64 || bytes % 2 != 0)
        fail(QStringLiteral("directory entry %1 has a bad name length %2").arg(index).arg(bytes));
    const int n = bytes / 2 - 1;
    QString name(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i) {
        const QChar c(get16(p + 2 * i));
        if (isForbiddenNameChar(c))
            fail(QStringLiteral("directory entry %1 has a forbidden character in its name")
                     .arg(index));
        name[i] = c;
    }
    return name;
}

// All entries of the sibling tree below a storage, each reached once; the tree's order is not
// trusted (foreign writers get it wrong), only its shape.
std::vector<quint32> Reader::siblings(quint32 parent, quint32 first)
{
    // An explicit stack rather than recursion, so a long one-sided tree from a foreign writer
    // cannot exhaust the call stack.
    std::vector<quint32> found;
    std::vector<quint32> todo;
    if (first != NoStream)
        todo.push_back(first);
    while (!todo.empty()) {
        const quint32 id = todo.back();
        todo.pop_back();
        if (id >= m_dirCount)
            fail(QStringLiteral("the tree below directory entry %1 refers to entry %2, which does "
                                "not exist")
                     .arg(parent)
                     .arg(id));
        // m_visited is shared across the whole read, so an entry reachable from two storages fails
        // too, not only a loop.
        if (m_visited[id])
            fail(QStringLiteral("directory entry %1 is reached twice (a cycle in the directory "
                                "tree)")
                     .arg(id));
        m_visited[id] = 1;
        const char *p = entry(id);
        const auto type = EntryType(quint8(p[66]));
        // Root or unused entries inside a sibling tree are rejected.
        if (type != EntryType::Storage && type != EntryType::Stream)
            fail(QStringLiteral("directory entry %1 in the tree is of type %2")
                     .arg(id)
                     .arg(int(quint8(p[66]))));
        found.push_back(id);
        // Only the left and right links are followed; the child link belongs to that storage's own
        // fillStorage() call.
        for (quint32 next : {get32(p + 68), get32(p + 72)})
            if (next != NoStream)
                todo.push_back(next);
    }
    return found;
}

// Copies a stream's bytes into a new array. Sizes below the cutoff are read through the mini FAT
// and the mini stream, larger ones through the FAT, matching the writer's choice. A size larger
// than the file is rejected before allocating.
QByteArray Reader::streamData(quint32 index, const QString &name)
{
    const char *p = entry(index);
    // Old writers leave garbage in the high half of a version 3 size; readers ignore it.
    const quint64 size = m_major == 3 ? quint64(get32(p + 120)) : get64(p + 120);
    const QString what = QStringLiteral("stream \"%1\"").arg(name);
    if (size > m_size)
        fail(QStringLiteral("%1 declares %2 bytes, more than the whole file").arg(what).arg(size));
    if (size == 0)
        return {};
    QByteArray data(qsizetype(size), Qt::Uninitialized);
    char *out = data.data();
    const quint32 start = get32(p + 116);
    // A mini sector s lies at byte s * 64 of the mini stream, found in m_miniChain[at / sector
    // size] at offset at % sector size; e.g. in version 3 mini sector 10 gives at = 640, so sector
    // m_miniChain[1] at offset 128.
    if (size < quint64(CfbMiniStreamCutoff)) {
        const quint64 miniCount = m_miniStreamSize / MiniSectorSize;
        const quint64 needed = divCeil(size, MiniSectorSize);
        quint32 s = start;
        for (quint64 k = 0; k < needed; ++k) {
            if (s == EndOfChain)
                fail(QStringLiteral("%1 declares %2 bytes but its mini chain ends after %3 "
                                    "sectors")
                         .arg(what)
                         .arg(size)
                         .arg(k));
            // Since the mini stream chain covers at least miniCount * 64 bytes, this bound also
            // keeps the m_miniChain index in range.
            if (s >= miniCount)
                fail(QStringLiteral("%1 points to mini sector %2, past the end of the mini "
                                    "stream")
                         .arg(what, hex(s)));
            if (m_miniOwner[s])
                fail(QStringLiteral("%1 reaches mini sector %2 a second time (a cycle or a "
                                    "shared sector)")
                         .arg(what)
                         .arg(s));
            m_miniOwner[s] = 1;
            const quint64 at = quint64(s) * MiniSectorSize;
            // The last piece is the remainder: a 100-byte stream copies 64 then 36 bytes.
            const quint64 length = std::min<quint64>(MiniSectorSize, size - k * MiniSectorSize);
            const char *src =
                sectorBytes(m_miniChain[at / m_sectorSize], at % m_sectorSize, length, what);
            std::memcpy(out + k * MiniSectorSize, src, length);
            if (s >= m_miniFat.size())
                fail(QStringLiteral("%1 reaches mini sector %2, which has no mini FAT entry")
                         .arg(what)
                         .arg(s));
            s = m_miniFat[s];
        }
    } else {
        // chain() claims every sector, so a stream cannot share sectors with a table or another
        // stream.
        const quint64 needed = divCeil(size, m_sectorSize);
        const std::vector<quint32> sectors = chain(start, needed, what);
        for (size_t k = 0; k < sectors.size(); ++k) {
            // Only the last sector is read partially, e.g. 5000 bytes in version 3 takes 9 full
            // sectors and 392 bytes of the tenth.
            const quint64 length = std::min<quint64>(m_sectorSize, size - k * m_sectorSize);
            std::memcpy(out + k * m_sectorSize, sectorBytes(sectors[k], 0, length, what), length);
        }
    }
    return data;
}

// Collects the entries of the sibling tree under the storage's child link (offset 76), names them,
// sorts them, and rejects duplicate names. Storages are then filled recursively and streams read
// in name order, so the output lists follow compareCfbNames order whatever the file's tree order.
void Reader::fillStorage(CfbStorage &storage, quint32 index, int depth)
{
    std::vector<std::pair<QString, quint32>> kids;
    for (quint32 id : siblings(index, get32(entry(index) + 76)))
        kids.emplace_back(entryName(id), id);
    std::sort(kids.begin(), kids.end(),
              [](const auto &a, const auto &b) { return compareCfbNames(a.first, b.first) < 0; });
    for (size_t i = 1; i < kids.size(); ++i)
        if (compareCfbNames(kids[i - 1].first, kids[i].first) == 0)
            fail(QStringLiteral("two entries are named \"%1\" in storage \"%2\"")
                     .arg(kids[i].first, storage.name));
    size_t storages = 0;
    for (const auto &k : kids)
        storages += EntryType(quint8(entry(k.second)[66])) == EntryType::Storage;
    if (storages > 0 && depth + 1 > CfbMaxDepth)
        fail(QStringLiteral("storages nest deeper than %1 levels").arg(CfbMaxDepth));
    storage.storages.reserve(storages);
    storage.streams.reserve(kids.size() - storages);
    for (auto &k : kids) {
        const char *p = entry(k.second);
        if (EntryType(quint8(p[66])) == EntryType::Storage) {
            CfbStorage &child = storage.storages.emplace_back();
            child.name = std::move(k.first);
            child.clsid = getGuid(p + 80);
            fillStorage(child, k.second, depth + 1);
        } else {
            QByteArray data = streamData(k.second, k.first);
            storage.streams.push_back(CfbStream{std::move(k.first), std::move(data)});
        }
    }
}

// Checks the header fields in order, then loads the FAT, the mini FAT and the directory, then the
// root entry and the mini stream, and finally fills the tree from entry 0.
CfbStorage Reader::read()
{
    if (m_size == 0)
        fail(QStringLiteral("the file is empty"));
    if (m_size < 8 || std::memcmp(m_data, Signature, 8) != 0)
        fail(QStringLiteral("the file does not begin with the compound file signature"));
    if (m_size < quint64(HeaderSize))
        fail(QStringLiteral("the file ends inside the %1-byte header (%2 bytes)")
                 .arg(HeaderSize)
                 .arg(m_size));
    if (get16(m_data + 28) != 0xFFFE)
        fail(QStringLiteral("the byte order mark is not 0xFFFE"));
    // Only version 3 with 512-byte sectors and version 4 with 4096-byte sectors are accepted.
    m_major = get16(m_data + 26);
    const quint16 shift = get16(m_data + 30);
    if (!((m_major == 3 && shift == 9) || (m_major == 4 && shift == 12)))
        fail(QStringLiteral("version %1 with sector shift %2 is not supported")
                 .arg(m_major)
                 .arg(shift));
    if (get16(m_data + 32) != 6)
        fail(QStringLiteral("the mini sector shift is not 6"));
    if (get32(m_data + 56) != quint32(CfbMiniStreamCutoff))
        fail(QStringLiteral("the mini stream cutoff is not 4096"));
    m_sectorSize = 1U << shift;
    if (m_size < m_sectorSize)
        fail(QStringLiteral("the file ends inside its first sector"));
    // A partial last sector still counts; sectorBytes() rejects reads past the file's end. E.g. a
    // 1536-byte version 3 file has 2 sectors.
    m_sectorCount = quint32(
        std::min<quint64>(divCeil(m_size - m_sectorSize, m_sectorSize), quint64(MaxRegSect) + 1));
    m_owner.assign(m_sectorCount, 0);

    // The order is required: chain() follows m_fat, so the FAT must be read before the mini FAT
    // and the directory, which are chains.
    readFat();
    readMiniFat();
    readDirectory();

    const char *rootEntry = entry(0);
    if (EntryType(quint8(rootEntry[66])) != EntryType::Root)
        fail(QStringLiteral("directory entry 0 is not the root"));
    // Marked so that a sibling tree pointing back at the root fails as a repeat.
    m_visited[0] = 1;
    m_miniStreamSize = m_major == 3 ? quint64(get32(rootEntry + 120)) : get64(rootEntry + 120);
    if (m_miniStreamSize > m_size)
        fail(QStringLiteral("the mini stream declares %1 bytes, more than the whole file")
                 .arg(m_miniStreamSize));
    // The mini stream's regular sectors are claimed here before any stream, so a stream chain
    // through them fails.
    if (m_miniStreamSize > 0)
        m_miniChain = chain(get32(rootEntry + 116), divCeil(m_miniStreamSize, m_sectorSize),
                            QStringLiteral("the mini stream"));
    // Only whole mini sectors count, so trailing bytes beyond a multiple of 64 cannot be
    // addressed.
    m_miniOwner.assign(size_t(m_miniStreamSize / MiniSectorSize), 0);

    CfbStorage root;
    // The root's stored name is not read; it is always reported as "Root Entry".
    root.name = QStringLiteral("Root Entry");
    root.clsid = getGuid(rootEntry + 80);
    fillStorage(root, 0, 0);
    return root;
}

// Linear search returning the first child whose name compares equal ignoring case, or nullptr when
// none does.
template<typename List> auto findByName(List &list, QStringView name) -> decltype(&list[0])
{
    for (auto &item : list)
        if (compareCfbNames(item.name, name) == 0)
            return &item;
    return nullptr;
}

} // namespace

// Shorter names sort first, and names of equal length compare unit by unit in upper case: "Z"
// comes before "AA", and "abc" equals "ABC". The same order is used for sorting siblings and for
// lookups.
int compareCfbNames(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const char32_t x = QChar::toUpper(char32_t(a[i].unicode()));
        const char32_t y = QChar::toUpper(char32_t(b[i].unicode()));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

const CfbStream *CfbStorage::stream(QStringView childName) const
{
    return findByName(streams, childName);
}

const CfbStorage *CfbStorage::storage(QStringView childName) const
{
    return findByName(storages, childName);
}

CfbStorage *CfbStorage::storage(QStringView childName)
{
    return findByName(storages, childName);
}

// Does not check the name; checkName() rejects bad or duplicate names only when the tree is
// written.
CfbStream &CfbStorage::addStream(QString childName, QByteArray data)
{
    return streams.emplace_back(CfbStream{std::move(childName), std::move(data)});
}

CfbStorage &CfbStorage::addStorage(QString childName, QUuid childClsid)
{
    CfbStorage &s = storages.emplace_back();
    s.name = std::move(childName);
    s.clsid = childClsid;
    return s;
}

// Throws MsgFormatError for a bad or duplicate name, a nesting too deep, or content too large.
QByteArray writeCompoundFile(const CfbStorage &root)
{
    return Writer().write(root);
}

// Throws MsgFormatError on any malformed input, naming the part that failed.
CfbStorage readCompoundFile(const QByteArray &file)
{
    return Reader(file).read();
}

} // namespace msg
