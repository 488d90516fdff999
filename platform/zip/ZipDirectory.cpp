#include "platform/zip/ZipDirectory.h"

#include <algorithm>
#include <limits>
#include <sys/stat.h>

using namespace zipformat;

namespace zipread {

namespace {

// Deflate cannot expand data by more than this factor (258 bytes from about two bits).
constexpr qint64 MostDeflateRatio = 1032;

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

} // namespace

ArchiveDirectory::ArchiveDirectory(const QString &finalPart) : m_parts(finalPart)
{
    readEnd();
    readCentralDirectory();
    readLocalHeaders();
    checkNames();
}

void ArchiveDirectory::refuse(const QString &why) const
{
    throw ZipError(QStringLiteral("%1: %2").arg(m_parts.finalPart(), why));
}

void ArchiveDirectory::refuse(const Entry &e, const QString &why) const
{
    throw ZipError(
        QStringLiteral("%1: entry \"%2\": %3").arg(m_parts.finalPart(), e.info.name, why));
}

void ArchiveDirectory::refuseHostile(const QString &why) const
{
    throw ZipError(QStringLiteral("%1: %2").arg(m_parts.finalPart(), why), ZipError::Hostile);
}

void ArchiveDirectory::refuseHostile(const Entry &e, const QString &why) const
{
    throw ZipError(
        QStringLiteral("%1: entry \"%2\": %3").arg(m_parts.finalPart(), e.info.name, why),
        ZipError::Hostile);
}

void ArchiveDirectory::readEnd()
{
    const qint64 finalSize = m_parts.finalSize();
    if (finalSize < EndSize)
        refuse(QStringLiteral("it is too short to be a zip archive"));
    const qint64 tailSize = std::min(finalSize, EndSize + MaxComment);
    const qint64 tailStart = finalSize - tailSize;
    QByteArray tail(tailSize, Qt::Uninitialized);
    m_parts.readIn(0, tailStart, tail.data(), tailSize);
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
    m_entryCount = get16(e + 10);
    m_centralSize = get32(e + 12);
    qint64 centralOffset = get32(e + 16);

    uchar locator[Zip64LocatorSize];
    const bool zip64 = endOffset >= Zip64LocatorSize &&
                       (m_parts.readIn(0, endOffset - Zip64LocatorSize,
                                       reinterpret_cast<char *>(locator), Zip64LocatorSize),
                        get32(locator) == Zip64LocatorSignature);
    if (!zip64) {
        m_parts.addNumbered(lastDisk);
        m_endStart = m_parts.logical(lastDisk, endOffset, QStringLiteral("the end record"));
    } else {
        const qint64 disks = get32(locator + 16);
        if (disks < 1 || (endDisk != Max16 && endDisk != disks - 1))
            refuse(QStringLiteral("its end records disagree on the number of parts"));
        lastDisk = disks - 1;
        m_parts.addNumbered(lastDisk);
        const qint64 locatorStart =
            m_parts.logical(lastDisk, endOffset - Zip64LocatorSize, QStringLiteral("the locator"));
        const quint64 recordOffset = get64(locator + 8);
        if (recordOffset > quint64(m_parts.totalSize()))
            refuse(QStringLiteral("its Zip64 end record lies outside the archive"));
        m_endStart = m_parts.logical(get32(locator + 4), qint64(recordOffset),
                                     QStringLiteral("the Zip64 end record"));
        if (m_endStart > locatorStart - Zip64EndSize)
            refuse(QStringLiteral("its Zip64 end record overlaps the end records"));
        uchar r[Zip64EndSize];
        m_parts.read(m_endStart, r, Zip64EndSize, QStringLiteral("the Zip64 end record"));
        if (get32(r) != Zip64EndSignature || get64(r + 4) < Zip64EndSize - 12)
            refuse(QStringLiteral("its Zip64 end record is damaged"));
        const quint64 wide[] = {get32(r + 16), get32(r + 20), get64(r + 24),
                                get64(r + 32), get64(r + 40), get64(r + 48)};
        const quint64 narrow[] = {quint64(endDisk),       quint64(centralDisk),
                                  quint64(entriesHere),   quint64(m_entryCount),
                                  quint64(m_centralSize), quint64(centralOffset)};
        const quint64 limits[] = {Max16, Max16, Max16, Max16, Max32, Max32};
        for (int i = 0; i < 6; ++i) {
            if (narrow[i] != limits[i] && narrow[i] != wide[i])
                refuse(QStringLiteral("its end records disagree"));
            if (wide[i] > quint64(m_parts.totalSize()))
                refuse(QStringLiteral("its Zip64 end record holds impossible values"));
        }
        if (qint64(wide[0]) != lastDisk)
            refuse(QStringLiteral("its end records disagree on the number of parts"));
        centralDisk = qint64(wide[1]);
        entriesHere = qint64(wide[2]);
        m_entryCount = qint64(wide[3]);
        m_centralSize = qint64(wide[4]);
        centralOffset = qint64(wide[5]);
    }

    if (entriesHere > m_entryCount)
        refuse(QStringLiteral("its end record counts more entries on its last part than in all"));
    m_centralStart =
        m_entryCount == 0 && m_centralSize == 0
            ? m_endStart
            : m_parts.logical(centralDisk, centralOffset, QStringLiteral("the central directory"));
    if (m_centralSize > m_endStart - m_centralStart)
        refuse(QStringLiteral("its central directory runs past the end records (truncated?)"));
    if (m_entryCount > m_centralSize / CentralHeaderSize)
        refuse(
            QStringLiteral("its central directory is too small for %1 entries").arg(m_entryCount));
}

void ArchiveDirectory::readCentralDirectory()
{
    SequentialReader in(m_parts, m_centralStart, m_centralStart + m_centralSize);
    m_entries.reserve(size_t(m_entryCount));
    for (qint64 i = 0; i < m_entryCount; ++i) {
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
            refuseHostile(e,
                          QStringLiteral("compression method %1 is not supported").arg(e.method));

        Zip64Values wide{size32, compressed32, offset32, disk16};
        const Zip64Wanted wanted{size32 == Max32, compressed32 == Max32, offset32 == Max32,
                                 disk16 == Max16};
        if (const QString problem = readZip64(extra, wanted, wide); !problem.isEmpty())
            refuse(e, problem);
        const quint64 archiveSize = quint64(m_parts.totalSize());
        if (wide.compressedSize > archiveSize || wide.offset > archiveSize ||
            wide.disk > quint64(m_parts.lastDisk()))
            refuse(e, QStringLiteral("its sizes or offset lie outside the archive"));
        if (wide.size > quint64(std::numeric_limits<qint64>::max() / 2))
            refuseHostile(e, QStringLiteral("its size is impossible"));
        e.info.size = qint64(wide.size);
        e.info.compressedSize = qint64(wide.compressedSize);
        if (e.method == MethodStored && e.info.size != e.info.compressedSize)
            refuse(e, QStringLiteral("it is stored, but its two sizes differ"));
        if (e.method == MethodDeflated &&
            e.info.size / MostDeflateRatio > e.info.compressedSize + 1)
            refuseHostile(e,
                          QStringLiteral("its size is beyond what its compressed size can hold"));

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
            refuseHostile(e,
                          QStringLiteral("its name and its attributes disagree on whether it is a "
                                         "directory"));
        if (e.info.isDirectory && e.info.size != 0)
            refuseHostile(e, QStringLiteral("it is a directory with content"));

        e.header = m_parts.logical(qint64(wide.disk), qint64(wide.offset),
                                   QStringLiteral("the local header of \"%1\"").arg(e.info.name));
        m_entries.push_back(std::move(e));
    }
    if (in.position() != m_centralStart + m_centralSize)
        refuse(QStringLiteral("its central directory holds more than its %1 entries")
                   .arg(m_entryCount));
}

void ArchiveDirectory::readLocalHeaders()
{
    for (Entry &e : m_entries) {
        const QString what = QStringLiteral("the local header of \"%1\"").arg(e.info.name);
        uchar h[LocalHeaderSize];
        m_parts.read(e.header, h, LocalHeaderSize, what);
        if (get32(h) != LocalHeaderSignature)
            refuse(e, QStringLiteral("its local header is missing or damaged"));
        const quint16 flags = get16(h + 6);
        const quint16 nameLength = get16(h + 26);
        const quint16 extraLength = get16(h + 28);
        QByteArray nameAndExtra(nameLength + extraLength, Qt::Uninitialized);
        m_parts.read(e.header + LocalHeaderSize, nameAndExtra.data(), nameAndExtra.size(), what);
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
        if (e.end > m_centralStart)
            refuse(e, QStringLiteral("its data runs into the central directory"));
        if (descriptor) {
            // Optional signature, CRC, then two sizes of 8 bytes after a local header with a
            // Zip64 extra field, else of 4.
            uchar d[4];
            m_parts.read(e.end, d, 4, what);
            e.end += (get32(d) == SplitSignature ? 4 : 0) + 4 + (hasZip64Extra(extra) ? 16 : 8);
            if (e.end > m_centralStart)
                refuse(e, QStringLiteral("its data descriptor runs into the central directory"));
        }
    }

    const std::vector<const Entry *> byOffset = entriesByOffset();
    for (size_t i = 1; i < byOffset.size(); ++i)
        if (byOffset[i]->header < byOffset[i - 1]->end)
            refuseHostile(QStringLiteral("entries \"%1\" and \"%2\" overlap")
                              .arg(byOffset[i - 1]->info.name, byOffset[i]->info.name));
}

std::vector<const Entry *> ArchiveDirectory::entriesByOffset() const
{
    std::vector<const Entry *> byOffset;
    byOffset.reserve(m_entries.size());
    for (const Entry &e : m_entries)
        byOffset.push_back(&e);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const Entry *a, const Entry *b) { return a->header < b->header; });
    return byOffset;
}

void ArchiveDirectory::checkNames()
{
    QSet<QByteArray> files;
    m_names.reserve(qsizetype(m_entries.size()));
    for (const Entry &e : m_entries) {
        const QByteArray key = e.info.isDirectory ? e.name.chopped(1) : e.name;
        if (m_names.contains(key))
            refuseHostile(e, QStringLiteral("the name occurs twice"));
        m_names.insert(key);
        if (!e.info.isDirectory)
            files.insert(key);
    }
    for (const Entry &e : m_entries)
        for (qsizetype slash = e.name.indexOf('/'); slash >= 0 && slash + 1 < e.name.size();
             slash = e.name.indexOf('/', slash + 1))
            if (files.contains(e.name.left(slash)))
                refuseHostile(e, QStringLiteral("it lies below \"%1\", which is a file")
                                     .arg(shownName(e.name.left(slash))));
}

} // namespace zipread
