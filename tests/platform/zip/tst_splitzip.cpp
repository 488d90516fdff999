/*
 * Tests splitPartName, SplitZipWriter and SplitZipReader on trees written to scratch directories.
 * Helpers fill trees from seeded random bytes or seeded word text, so each row's content is the
 * same on every run. RawZip assembles zip bytes field by field, so a row can plant one wrong value
 * in an otherwise valid archive. The slots cover part naming, round trips at several part sizes,
 * the split boundary, writer refusals and injected write errors. They also cover exchange with the
 * 7z, zip and unzip tools and hostile or damaged archives, whose ZipError must carry the expected
 * reason and the right fault kind.
 */
#include "platform/Seams.h"
#include "platform/zip/SplitZip.h"
#include "support/DirListing.h"
#include "support/ToolRunner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <zlib.h>

// Registers WriteSite with the meta-type system so it can be a QTest data column in
// refusedWrites_data.
Q_DECLARE_METATYPE(WriteSite)

namespace {

// Relative path ("ABC/info.xml") to content.
using Tree = QMap<QString, QByteArray>;

QByteArray randomBytes(qsizetype size, std::uint64_t seed)
{
    // A fixed seed makes the output repeatable: randomBytes(n, s) gives the same bytes on every
    // call, which existingPartsReplaced relies on to rebuild its expected content.
    std::mt19937_64 random(seed);
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char(random());
    return b;
}

// Compressible text of `size` bytes.
QByteArray text(qsizetype size, std::uint64_t seed)
{
    // Ten entries, the newline included, so random() % 10 can pick each of them; the repetition is
    // what makes the result compress well.
    static const char *const words[] = {"meeting ", "agenda ", "budget ", "project ", "review ",
                                        "please ",  "thanks ", "report ", "invoice ", "\n"};
    std::mt19937_64 random(seed);
    QByteArray b;
    // The extra 16 bytes leave room for the last word, which can overshoot size before the
    // truncate; the longest word is 8 bytes.
    b.reserve(size + 16);
    while (b.size() < size)
        b += words[random() % 10];
    // Cuts the last word's overshoot so the result is exactly size bytes long.
    b.truncate(size);
    return b;
}

void writeFile(const QString &path, const QByteArray &content)
{
    // Parents are made first, so a key such as items/deeper/still/0003.msg needs no separate
    // mkpath; if this fails, the open below fails the test instead.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    // A short write fails here, where the path is known, rather than later as a mismatched tree.
    QCOMPARE(f.write(content), content.size());
}

void makeTree(const QString &dir, const Tree &tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it)
        writeFile(dir + u'/' + it.key(), it.value());
}

// Every file below `dir`, hidden ones included.
Tree readTree(const QString &dir)
{
    Tree tree;
    // Hidden and System are added so dot files and entries QDir would otherwise skip are still
    // compared against the expected tree.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // Keys are made relative to dir, the same form as Tree keys, and QMap orders them, so the
        // iteration order does not matter.
        tree.insert(QDir(dir).relativeFilePath(path),
                    f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>"));
    }
    return tree;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // Returns an empty array on failure, which checkParts then reads as a part without the split
    // signature.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray rawDeflate(const QByteArray &data)
{
    z_stream z{};
    // A negative window size asks zlib for raw deflate, with no zlib header or trailer, which is
    // the form zip method 8 stores.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest output this input can need, so the single deflate call with
    // Z_FINISH can complete without a second pass.
    QByteArray out(qsizetype(deflateBound(&z, uLong(data.size()))), Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    // total_out is what deflate actually wrote; the unused rest of the bound is cut away.
    out.truncate(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

// The names of numbered parts 1..count and then the final part.
QStringList expectedParts(const QString &finalPart, int count)
{
    QStringList names;
    for (int n = 1; n <= count; ++n)
        names << splitPartName(finalPart, n);
    // For /out/pkg.zip and a count of 2 this gives /out/pkg.z01, /out/pkg.z02 and /out/pkg.zip, in
    // the order the writer returns them.
    return names << finalPart;
}

// Checks what every archive of SplitZipWriter must be: no part larger than partSize, the split
// signature opening the first part exactly when there are several.
void checkParts(const QStringList &parts, qint64 partSize)
{
    // Compared with <=, so a part of exactly partSize bytes passes.
    for (const QString &p : parts)
        QVERIFY2(QFileInfo(p).size() <= partSize,
                 qPrintable(QStringLiteral("%1 has %2 bytes").arg(p).arg(QFileInfo(p).size())));
    const QByteArray start = readFile(parts.first()).left(4);
    // True on both sides when a split archive opens with the signature, or when a single part does
    // not; a one-part archive must start like an ordinary zip.
    QCOMPARE(start == QByteArray("PK\x07\x08", 4), parts.size() > 1);
}

// Writes zip records byte by byte, including the wrong ones.
struct RawEntry {
    // Name and content are moved in; the default method 0 stores the data as it is.
    RawEntry(QByteArray entryName, QByteArray content = {}, quint16 entryMethod = 0)
        : name(std::move(entryName)), data(std::move(content)), method(entryMethod)
    {
    }

    QByteArray name;
    QByteArray data; // uncompressed
    // 8 deflates `data`; any other value stores it as it is.
    quint16 method = 0;
    quint16 flags = 0;
    // Unix file type and permission bits, which finish shifts into the high half of the central
    // record's external attributes.
    quint32 mode = S_IFREG | 0644;
    // Where the central record says the local header is, instead of where it is.
    quint16 disk = 0;
    // Left empty, finish uses the real offset that add or addCentralOnly recorded.
    std::optional<quint32> offset;
    // Instead of what `method` makes of `data`.
    std::optional<QByteArray> compressed;
    // Instead of the real CRC and uncompressed size, in both headers.
    std::optional<quint32> crc;
    // Left empty, fields uses crc32 of data and data's length.
    std::optional<quint32> size;
    // What the local header says instead of what the central record says.
    std::optional<QByteArray> localName;
    // Applied only by local, so the central record keeps the entry's own name and method.
    std::optional<quint16> localMethod;
};

// Deviations of the end record.
struct RawEnd {
    // Zero-based part numbers of the end record and of the central directory's start; both 0 make
    // a single-part archive.
    quint16 thisDisk = 0;
    quint16 centralDisk = 0;
    // Left empty, the central directory is said to begin right after the entries' bytes, where
    // finish puts it.
    std::optional<quint32> centralOffset = std::nullopt;
    // Overrides both counts in the end record, the entries on this part and the entries in all.
    std::optional<quint16> entries = std::nullopt;
    // Chopped after the central size is measured, so the end record still claims the full size
    // while the directory stops short of it.
    qsizetype cutCentral = 0; // bytes dropped from the central directory's end
};

class RawZip {
public:
    // Appends the entry's local header and data; returns its offset.
    qint64 add(const RawEntry &e)
    {
        // Taken before appending, so the offset is that of the local header's signature.
        const qint64 offset = m_bytes.size();
        m_bytes += local(e);
        // Central records are only laid out in finish, after all the data, where a zip's central
        // directory belongs.
        m_central.append({e, offset});
        return offset;
    }
    // A central record for an entry whose local header is at `offset`.
    void addCentralOnly(const RawEntry &e, qint64 offset) { m_central.append({e, offset}); }
    // Bytes that belong to no entry.
    void append(const QByteArray &bytes) { m_bytes += bytes; }
    [[nodiscard]] qint64 size() const { return m_bytes.size(); }

    [[nodiscard]] QByteArray finish(const RawEnd &end = RawEnd{}) const
    {
        // Works on a copy, so finish leaves the object unchanged and size() still gives the offset
        // at which the central directory starts.
        QByteArray out = m_bytes;
        QByteArray central;
        for (const auto &[e, offset] : m_central) {
            // Signature, two version fields, the 24 bytes of fields, a zero comment length, the
            // disk number, zero internal attributes, the mode in the high half of the external
            // attributes, the offset and the name: 46 bytes plus the name.
            central += u32(0x02014b50) + u16(0x031e) + u16(20) + fields(e) + u16(0) + u16(e.disk) +
                       u16(0) + u32(e.mode << 16) + u32(e.offset.value_or(quint32(offset))) +
                       e.name;
        }
        // Measured before the cut, so cutCentral makes the end record overstate the directory's
        // size.
        const qint64 centralSize = central.size();
        central.chop(end.cutCentral);
        out += central;
        // Signature, this part's number, the central directory's part, entries here and in all,
        // the central size, the central offset and a zero comment length: 22 bytes in all.
        out += u32(0x06054b50) + u16(end.thisDisk) + u16(end.centralDisk) +
               u16(end.entries.value_or(quint16(m_central.size()))) +
               u16(end.entries.value_or(quint16(m_central.size()))) + u32(quint32(centralSize)) +
               u32(end.centralOffset.value_or(quint32(m_bytes.size()))) + u16(0);
        return out;
    }

    static QByteArray local(const RawEntry &e)
    {
        // The overrides go to a copy, so the central record is built from the unchanged entry; the
        // bytes still come from e, so they follow the central method.
        RawEntry l = e;
        if (e.localName)
            l.name = *e.localName;
        if (e.localMethod)
            l.method = *e.localMethod;
        // The header is 30 bytes before the name: the 4-byte signature, the 2-byte version and the
        // 24 bytes of fields; overlappingZip counts on this size.
        return u32(0x04034b50) + u16(20) + fields(l) + l.name + content(e);
    }

private:
    static QByteArray u16(quint16 v)
    {
        // Little-endian, as all zip integers are: the low byte first.
        const char bytes[2] = {char(v), char(v >> 8)};
        return QByteArray(bytes, 2);
    }
    // The low 16 bits first, then the high ones.
    static QByteArray u32(quint32 v) { return u16(quint16(v)) + u16(quint16(v >> 16)); }

    static QByteArray content(const RawEntry &e)
    {
        // An override is returned as it is, whatever the method says, so damaged deflate data can
        // be planted.
        if (e.compressed)
            return *e.compressed;
        return e.method == 8 ? rawDeflate(e.data) : e.data;
    }

    // From the flags to the extra field length, the same in both headers.
    static QByteArray fields(const RawEntry &e)
    {
        // The CRC covers the uncompressed data unless crc overrides it, so a planted value
        // disagrees with what the reader computes.
        const quint32 crc = e.crc.value_or(quint32(
            crc32(0, reinterpret_cast<const Bytef *>(e.data.constData()), uInt(e.data.size()))));
        // Flags, method, two 16-bit values, CRC, compressed size, uncompressed size, name length
        // and a zero extra length. The compressed size is measured on content, so it follows a
        // compressed override.
        return u16(e.flags) + u16(e.method) + u16(0) + u16(0x5a21) + u32(crc) +
               u32(quint32(content(e).size())) + u32(e.size.value_or(quint32(e.data.size()))) +
               u16(quint16(e.name.size())) + u16(0);
    }

    QByteArray m_bytes;
    // Each entry paired with the offset of its local header, in the order the central directory
    // lists them.
    QList<std::pair<RawEntry, qint64>> m_central;
};

QByteArray rawZip(const QList<RawEntry> &entries, const RawEnd &end = RawEnd{})
{
    // Entries are laid out in list order, and the central directory lists them in that same order.
    RawZip zip;
    for (const RawEntry &e : entries)
        zip.add(e);
    return zip.finish(end);
}

// Entry A's data holds entry B whole: both central records point into the same bytes.
QByteArray overlappingZip()
{
    // The inner entry's whole local header and data become the outer entry's stored content.
    const RawEntry inner{"ABC/b", "inner content"};
    const QByteArray innerBytes = RawZip::local(inner);
    RawEntry outer{"ABC/a", innerBytes};
    RawZip zip;
    const qint64 outerOffset = zip.add(outer);
    // The outer header is 30 bytes plus 5 for "ABC/a", so the inner record points 35 bytes past
    // the outer offset, at the start of the outer data, where the inner header sits.
    zip.addCentralOnly(inner, outerOffset + 30 + outer.name.size());
    return zip.finish();
}

// Two central records for one local header.
QByteArray sharedLocalHeaderZip()
{
    const RawEntry e{"ABC/a", "content"};
    RawZip zip;
    const qint64 offset = zip.add(e);
    // The second record repeats the first's name and offset, and no second header is written, so
    // both records claim the same bytes.
    zip.addCentralOnly(e, offset);
    return zip.finish();
}

} // namespace

class TestSplitZip : public QObject {
    Q_OBJECT
private slots:
    void partNames_data()
    {
        QTest::addColumn<QString>("finalPart");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first") << "/out/pkg.zip" << 1 << "/out/pkg.z01";
        QTest::newRow("ninth") << "/out/pkg.zip" << 9 << "/out/pkg.z09";
        QTest::newRow("tenth") << "/out/pkg.zip" << 10 << "/out/pkg.z10";
        // Past 99, the number simply grows to three digits.
        QTest::newRow("hundredth") << "/out/pkg.zip" << 100 << "/out/pkg.z100";
        // The final part's extension is replaced, whatever it is.
        QTest::newRow("other extension") << "/out/pkg.dat" << 1 << "/out/pkg.z01";
        // With no extension in the file name, one is added, and the dot in the directory name is
        // not taken for one.
        QTest::newRow("dot in a directory") << "/out/v1.2/pkg" << 2 << "/out/v1.2/pkg.z02";
        QTest::newRow("relative") << "pkg.zip" << 3 << "pkg.z03";
        // Only the last extension is replaced.
        QTest::newRow("two dots") << "pkg.tar.zip" << 1 << "pkg.tar.z01";
    }
    void partNames()
    {
        QFETCH(QString, finalPart);
        QFETCH(int, n);
        QFETCH(QString, expected);
        QCOMPARE(splitPartName(finalPart, n), expected);
    }

    void roundTrip_data()
    {
        QTest::addColumn<Tree>("tree"); // below ABC/
        QTest::addColumn<qint64>("partSize");
        QTest::addColumn<QString>("finalName");
        QTest::addColumn<int>("numberedParts"); // -1: depends on the compression

        const qint64 mib = 1024 * 1024;
        // The least part size the writer accepts, so rows that use it make the most parts from the
        // least data.
        const qint64 small = SplitZipWriter::MinimumPartSize;
        // An empty tree still makes a final part, with no numbered parts.
        QTest::newRow("no files") << Tree{} << mib << "pkg.zip" << 0;
        QTest::newRow("empty file") << Tree{{"empty", ""}} << mib << "pkg.zip" << 0;
        QTest::newRow("small text")
            << Tree{{"info.xml", "<info version=\"1\"/>\n"}} << mib << "pkg.zip" << 0;
        QTest::newRow("several files, nested and hidden")
            << Tree{{"info.xml", text(3000, 1)},
                    {"items/0001.msg", text(40000, 2)},
                    {"items/0002.msg", randomBytes(30000, 3)},
                    {"items/deeper/still/0003.msg", text(100, 4)},
                    {".hidden", "dot file"},
                    {"items/.also hidden", ""},
                    {"Grüße/ünïcödé.txt", "non-ASCII name"}}
            << mib << "pkg.zip" << 0;
        // Two 1.25 MiB random files cannot shrink, so the 2.5 MiB plus headers fill two 1 MiB
        // numbered parts and spill into the final part.
        QTest::newRow("2.5 MiB incompressible, three parts")
            << Tree{{"a.bin", randomBytes(mib + mib / 4, 5)},
                    {"b.bin", randomBytes(mib + mib / 4, 6)}}
            << mib << "pkg.zip" << 2;
        // Six random files, each a sixth of 11 minimum parts plus 20 KiB, come to just over 11
        // parts, which makes 11 numbered parts and then the final one.
        Tree eleven;
        for (int i = 0; i < 6; ++i)
            eleven.insert(QStringLiteral("items/%1.bin").arg(i),
                          randomBytes((11 * small + 20 * 1024) / 6, 10 + i));
        QTest::newRow("eleven numbered parts") << eleven << small << "pkg.zip" << 11;
        QTest::newRow("final part .dat")
            << Tree{{"x.bin", randomBytes(200 * 1024, 7)}} << small << "pkg.dat" << 3;
        QTest::newRow("streamed incompressible file over six parts")
            << Tree{{"big.bin", randomBytes(5 * mib, 8)}, {"after.txt", text(5000, 9)}} << mib
            << "pkg.zip" << 5;
        // How many parts this makes depends on how well zlib compresses the text, so the names are
        // not compared, only the rules checked below.
        QTest::newRow("streamed compressible file")
            << Tree{{"big.txt", text(6 * mib, 10)}, {"after.bin", randomBytes(100000, 11)}} << small
            << "pkg.zip" << -1;
    }
    void roundTrip()
    {
        QFETCH(Tree, tree);
        QFETCH(qint64, partSize);
        QFETCH(QString, finalName);
        QFETCH(int, numberedParts);

        QTemporaryDir dir;
        const QString base = dir.filePath("base");
        QVERIFY(QDir().mkpath(base + "/ABC"));
        Tree packed;
        // Each key is placed under ABC/, the folder handed to write, so packed holds the names the
        // archive must list.
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            packed.insert("ABC/" + it.key(), it.value());
        makeTree(base, packed);
        QVERIFY(QDir().mkpath(dir.filePath("out")));
        const QString finalPart = dir.filePath("out/" + finalName);

        QStringList announced;
        // The handler hears of each numbered part before it is written: n counts from 1, and the
        // path must not exist yet.
        const QStringList parts = SplitZipWriter::write(base, "ABC", finalPart, partSize,
                                                        [&](int n, const QString &path) {
                                                            announced << path;
                                                            QCOMPARE(n, announced.size());
                                                            QVERIFY(!QFileInfo::exists(path));
                                                        });
        if (numberedParts >= 0)
            QCOMPARE(parts, expectedParts(finalPart, numberedParts));
        // The final part always comes last, whether the archive is split or not.
        QCOMPARE(parts.last(), finalPart);
        // The final part is never announced; the announced paths are all the other parts, in
        // order.
        QCOMPARE(announced, parts.first(parts.size() - 1));
        checkParts(parts, partSize);
        QStringList onDisk;
        for (const QString &p : parts)
            onDisk << QFileInfo(p).fileName();
        onDisk.sort();
        // Compared with the sorted part names, so a leftover temporary file or an extra part fails
        // the row.
        QCOMPARE(listAll(dir.filePath("out")), onDisk); // nothing else, no temporary files

        SplitZipReader reader(finalPart);
        QStringList names;
        // names must equal packed.keys(), so entries come in sorted name order, and none may be a
        // directory entry.
        for (const ZipEntryInfo &e : reader.entries()) {
            names << e.name;
            QCOMPARE(e.size, packed.value(e.name).size());
            QVERIFY(!e.isDirectory);
        }
        QCOMPARE(names, packed.keys());
        // Each name starts with the required ABC/, so the whole tree unpacks.
        reader.extractAll(dir.filePath("dest"), "ABC/");
        QCOMPARE(readTree(dir.filePath("dest")), packed);
    }

    // The archive written with a part size of exactly its own size is one part; one byte less
    // and it is split.
    void partSizeBoundary_data()
    {
        QTest::addColumn<qint64>("delta");
        QTest::addColumn<int>("parts");
        QTest::newRow("one byte to spare") << qint64(1) << 1;
        QTest::newRow("exactly the archive's size") << qint64(0) << 1;
        QTest::newRow("one byte short") << qint64(-1) << 2;
        QTest::newRow("four bytes short") << qint64(-4) << 2;
    }
    void partSizeBoundary()
    {
        QFETCH(qint64, delta);
        QFETCH(int, parts);
        QTemporaryDir dir;
        const Tree tree{{"ABC/a.bin", randomBytes(70000, 20)}, {"ABC/b.txt", text(9000, 21)}};
        makeTree(dir.filePath("base"), tree);
        const QString single = dir.filePath("single.zip");
        (void)SplitZipWriter::write(dir.filePath("base"), "ABC", single, 1 << 30);
        const qint64 size = QFileInfo(single).size();

        const QString finalPart = dir.filePath("out/pkg.zip");
        QVERIFY(QDir().mkpath(dir.filePath("out")));
        const QStringList written =
            SplitZipWriter::write(dir.filePath("base"), "ABC", finalPart, size + delta);
        QCOMPARE(written.size(), parts);
        checkParts(written, size + delta);
        // When the second write also makes one part, it must match the first byte for byte.
        if (parts == 1)
            QCOMPARE(readFile(finalPart), readFile(single));
        // No required prefix is given, so the tree unpacks with its ABC/ paths, as tree holds
        // them.
        SplitZipReader(finalPart).extractAll(dir.filePath("dest"));
        QCOMPARE(readTree(dir.filePath("dest")), tree);
    }

    void writerFailures_data()
    {
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<QString>("link"); // a symbolic link of this name below ABC/
        QTest::addColumn<qint64>("partSize");
        QTest::addColumn<bool>("handlerThrows");
        QTest::addColumn<QString>("reason");
        const Tree some{{"a.bin", randomBytes(300000, 30)}, {"b.txt", text(1000, 31)}};
        const qint64 small = SplitZipWriter::MinimumPartSize;
        // The link points to a.bin, which the test made, so a refusal cannot come from a dangling
        // target.
        QTest::newRow("symbolic link") << some << "link" << small << false << "symbolic link";
        QTest::newRow("backslash in a file name")
            << Tree{{"a\\b", "x"}} << "" << small << false << "backslash";
        QTest::newRow("control character in a file name")
            << Tree{{"a\tb", "x"}} << "" << small << false << "control character";
        // One byte below the least size is already refused.
        QTest::newRow("part size below the least")
            << some << "" << small - 1 << false << "smaller than the least";
        // A ZipError thrown by the handler leaves write through the same catch as the writer's own
        // refusals, with the handler's message.
        QTest::newRow("handler stops the writing") << some << "" << small << true << "enough";
    }
    void writerFailures()
    {
        QFETCH(Tree, tree);
        QFETCH(QString, link);
        QFETCH(qint64, partSize);
        QFETCH(bool, handlerThrows);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString base = dir.filePath("base");
        QVERIFY(QDir().mkpath(base + "/ABC"));
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            writeFile(base + "/ABC/" + it.key(), it.value());
        if (!link.isEmpty())
            QVERIFY(QFile::link(base + "/ABC/a.bin", base + "/ABC/" + link));
        QVERIFY(QDir().mkpath(dir.filePath("out")));
        const auto handler = [&](int, const QString &) {
            if (handlerThrows)
                throw ZipError("enough");
        };
        try {
            (void)SplitZipWriter::write(base, "ABC", dir.filePath("out/pkg.zip"), partSize,
                                        handler);
            QFAIL("not refused");
        } catch (const ZipError &e) {
            QVERIFY2(e.message().contains(reason), qPrintable(e.message()));
        }
        // out must be empty after any refusal, so parts written before the refusal must have been
        // removed.
        QCOMPARE(listAll(dir.filePath("out")), QStringList());
    }

    // A full or read-only disk (WriteFailures, platform/Seams.h) met by the writer's parts or
    // by the unpacked entries: the call fails with the cause, leaves nothing behind, and the
    // same call succeeds once the disk takes writes again.
    void refusedWrites_data()
    {
        QTest::addColumn<WriteSite>("site");
        QTest::addColumn<int>("error");
        QTest::addColumn<qint64>("partSize");
        const qint64 small = SplitZipWriter::MinimumPartSize;
        // Four default part sizes keep this small tree in one part, so the refused write is that
        // of the final part alone.
        const qint64 whole = SplitZipWriter::DefaultPartSize * 4;
        QTest::newRow("packing, disk full") << WriteSite::ZipPart << ENOSPC << small;
        QTest::newRow("packing, disk full, one part") << WriteSite::ZipPart << ENOSPC << whole;
        QTest::newRow("packing, read-only") << WriteSite::ZipPart << EROFS << small;
        QTest::newRow("packing, permission denied") << WriteSite::ZipPart << EACCES << small;
        QTest::newRow("unpacking, disk full") << WriteSite::UnpackedEntry << ENOSPC << small;
        QTest::newRow("unpacking, read-only") << WriteSite::UnpackedEntry << EROFS << small;
        QTest::newRow("unpacking, permission denied")
            << WriteSite::UnpackedEntry << EACCES << small;
    }
    void refusedWrites()
    {
        QFETCH(WriteSite, site);
        QFETCH(int, error);
        QFETCH(qint64, partSize);
        QTemporaryDir dir;
        const QString base = dir.filePath("base");
        const Tree tree{{"a.bin", randomBytes(300000, 40)}, {"b.txt", text(5000, 41)}};
        QVERIFY(QDir().mkpath(base + "/ABC"));
        makeTree(base + "/ABC", tree);
        QVERIFY(QDir().mkpath(dir.filePath("out")));
        const QString finalPart = dir.filePath("out/pkg.zip");
        const QString dest = dir.filePath("dest");
        // The cause is strerror's text for the code, so the message must carry the system's own
        // wording.
        const QString cause = QString::fromLocal8Bit(strerror(error));
        // Refuses only writes at the chosen site under this test's directory; every other write
        // gets 0 and goes through.
        const auto refuse = [&](WriteSite at, const QString &path) {
            return at == site && path.startsWith(dir.path()) ? error : 0;
        };
        // The inner braces end the substitute before the listing and the second write, so the
        // write that must succeed runs without the injector.
        if (site == WriteSite::ZipPart) {
            {
                const ScopedSubstitute<WriteFailures::Injector> full(WriteFailures::injector(),
                                                                     refuse);
                try {
                    (void)SplitZipWriter::write(base, "ABC", finalPart, partSize);
                    QFAIL("not refused");
                } catch (const ZipError &e) {
                    QVERIFY2(e.message().contains(cause), qPrintable(e.message()));
                }
            }
            QCOMPARE(listAll(dir.filePath("out")), QStringList());
        }
        // The same call with writes accepted must now succeed; in the unpacking rows it makes the
        // archive that is then refused.
        const QStringList parts = SplitZipWriter::write(base, "ABC", finalPart, partSize);
        checkParts(parts, partSize);
        if (site == WriteSite::UnpackedEntry) {
            {
                const ScopedSubstitute<WriteFailures::Injector> full(WriteFailures::injector(),
                                                                     refuse);
                try {
                    SplitZipReader(finalPart).extractAll(dest, "ABC/");
                    QFAIL("not refused");
                } catch (const ZipError &e) {
                    QVERIFY2(e.message().contains(cause), qPrintable(e.message()));
                    // Not taken for parts that do not fit together: the same archive unpacks
                    // once there is room.
                    QCOMPARE(e.fault(), ZipError::Unwritable);
                }
            }
            // A refused unpacking leaves no destination directory at all.
            QVERIFY(!QFileInfo::exists(dest));
        }
        SplitZipReader(finalPart).extractAll(dest, "ABC/");
        QCOMPARE(readTree(dest + "/ABC"), tree);
    }

    void missingPackageFolder()
    {
        QTemporaryDir dir;
        // The base has no ABC folder, so write must throw and create no final part.
        QVERIFY_THROWS_EXCEPTION(
            ZipError, (void)SplitZipWriter::write(dir.path(), "ABC", dir.filePath("pkg.zip")));
        QVERIFY(!QFileInfo::exists(dir.filePath("pkg.zip")));
    }

    void existingPartsReplaced()
    {
        QTemporaryDir dir;
        makeTree(dir.filePath("base"), {{"ABC/a.bin", randomBytes(150000, 40)}});
        const QString finalPart = dir.filePath("pkg.zip");
        // Old parts from an earlier package are placed first; the new write must replace both and
        // not be put off by them.
        writeFile(finalPart, "old final part");
        writeFile(splitPartName(finalPart, 1), "old first part");
        const QStringList parts = SplitZipWriter::write(dir.filePath("base"), "ABC", finalPart,
                                                        SplitZipWriter::MinimumPartSize);
        // 150000 random bytes at the least part size make two numbered parts and then the final
        // one.
        QCOMPARE(parts, expectedParts(finalPart, 2));
        SplitZipReader(finalPart).extractAll(dir.filePath("dest"));
        QCOMPARE(readTree(dir.filePath("dest")), Tree({{"ABC/a.bin", randomBytes(150000, 40)}}));
    }

    // Archives that 7-Zip unpacks from the parts and that Info-ZIP joins and tests clean.
    void independentReaders_data()
    {
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<qint64>("partSize");
        // Info-ZIP 3.0 joins (zip -s 0) an entry that spans more than two parts wrongly, its
        // own archives included, so such packages are left to 7-Zip.
        QTest::addColumn<bool>("infoZipJoins");
        QTest::addColumn<bool>("split");
        const qint64 mib = 1024 * 1024;
        QTest::newRow("single part")
            << Tree{{"ABC/info.xml", text(2000, 50)}, {"ABC/i/1.msg", randomBytes(20000, 51)}}
            << mib << true << false;
        Tree mixed;
        for (int i = 0; i < 12; ++i)
            mixed.insert(QStringLiteral("ABC/items/%1.msg").arg(i),
                         i % 3 == 0 ? randomBytes(40000 + i, 60 + i) : text(200000 + i, 60 + i));
        mixed.insert("ABC/.hidden", "");
        QTest::newRow("split, entries across part boundaries")
            << mixed << SplitZipWriter::MinimumPartSize << true << true;
        QTest::newRow("entries spanning many parts")
            << Tree{{"ABC/big.bin", randomBytes(5 * mib / 2, 70)},
                    {"ABC/big.txt", text(5 * mib, 71)}}
            << mib << false << true;
    }
    void independentReaders()
    {
        QFETCH(Tree, tree);
        QFETCH(qint64, partSize);
        QFETCH(bool, infoZipJoins);
        QFETCH(bool, split);
        // Skips the row when any of the three tools is absent; every row runs 7z, and the rows
        // that join also run zip and unzip.
        if (QStandardPaths::findExecutable("7z").isEmpty() ||
            QStandardPaths::findExecutable("zip").isEmpty() ||
            QStandardPaths::findExecutable("unzip").isEmpty())
            QSKIP("7z, zip or unzip is missing: run scripts/install-deps (p7zip-full zip unzip)");
        QTemporaryDir dir;
        makeTree(dir.filePath("base"), tree);
        QVERIFY(QDir().mkpath(dir.filePath("out")));
        const QString finalPart = dir.filePath("out/pkg.zip");
        const QStringList parts =
            SplitZipWriter::write(dir.filePath("base"), "ABC", finalPart, partSize);
        QCOMPARE(parts.size() > 1, split);

        // 7z is handed the final part and reads the numbered parts beside it.
        const auto sevenZip = tools::run("7z", {"x", "-y", "-o" + dir.filePath("7z"), finalPart});
        QVERIFY2(sevenZip.exitCode == 0, sevenZip.out + sevenZip.err);
        QCOMPARE(readTree(dir.filePath("7z")), tree);

        if (infoZipJoins) {
            const QString joined = dir.filePath("joined.zip");
            // zip -s 0 joins the parts into one ordinary archive, which unzip -t then tests.
            const auto join = tools::run("zip", {"-s", "0", finalPart, "--out", joined});
            QVERIFY2(join.exitCode == 0, join.out + join.err);
            const auto test = tools::run("unzip", {"-t", joined});
            QVERIFY2(test.exitCode == 0, test.out + test.err);
            // The exit code alone is not taken: unzip's report must also say that no errors were
            // found.
            QVERIFY2(test.out.contains("No errors detected"), test.out);
        }
    }

    void readsInfoZip_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("plain") << QStringList{"-q", "-r"};
        QTest::newRow("split at 64k") << QStringList{"-q", "-s", "64k", "-r"};
        // -fz makes zip write Zip64 fields even where the sizes would not need them.
        QTest::newRow("Zip64 fields") << QStringList{"-q", "-fz", "-r"};
        QTest::newRow("split with Zip64 fields") << QStringList{"-q", "-fz", "-s", "64k", "-r"};
        // -fd makes zip stream the entries, with data descriptors after their data.
        QTest::newRow("streamed with data descriptors") << QStringList{"-q", "-fd", "-r"};
    }
    void readsInfoZip()
    {
        QFETCH(QStringList, options);
        if (QStandardPaths::findExecutable("zip").isEmpty())
            QSKIP("zip is missing: run scripts/install-deps (zip)");
        QTemporaryDir dir;
        const Tree tree{{"ABC/info.xml", text(5000, 80)},
                        {"ABC/items/1.msg", randomBytes(300000, 81)},
                        {"ABC/items/2.msg", text(150000, 82)},
                        {"ABC/items/empty", ""},
                        {"ABC/.hidden", "x"}};
        makeTree(dir.filePath("base"), tree);
        const QString archive = dir.filePath("info.zip");
        // zip runs in base, so the names in the archive start with ABC/.
        const auto zip =
            tools::run("zip", options + QStringList{archive, "ABC"}, dir.filePath("base"));
        QVERIFY2(zip.exitCode == 0, zip.out + zip.err);

        SplitZipReader reader(archive);
        // Info-ZIP writes directory entries, so at least one entry must be a directory; extractAll
        // still yields exactly the files compared below.
        QVERIFY(std::any_of(reader.entries().cbegin(), reader.entries().cend(),
                            [](const ZipEntryInfo &e) { return e.isDirectory; }));
        reader.extractAll(dir.filePath("dest"), "ABC/");
        QCOMPARE(readTree(dir.filePath("dest")), tree);
    }

    // Hostile archives: each is refused with its reason, and nothing is left in or beside the
    // unpacking directory.
    void refusesHostileArchives_data()
    {
        QTest::addColumn<QList<QByteArray>>("parts"); // numbered parts, then the final part
        QTest::addColumn<QString>("requiredPrefix");
        QTest::addColumn<QString>("reason");

        // Wraps one archive as the only part, which is then the final part.
        const auto one = [](const QByteArray &zip) { return QList<QByteArray>{zip}; };
        const auto entry = [](const QByteArray &name) { return RawEntry{name, "content"}; };
        // A valid deflated entry; many rows put it before the bad entry, so the refusal is not
        // only about the first entry.
        const RawEntry good{"ABC/good", text(3000, 90), 8};
        // 9 MiB of one letter, deflated to very little; the streamed rows build on it.
        const RawEntry big{"ABC/big", QByteArray(9 * 1024 * 1024, 'z'), 8};

        QTest::newRow("parent segment") << one(rawZip({good, entry("../x")})) << ""
                                        << "\"..\"";
        QTest::newRow("parent segment inside") << one(rawZip({entry("ABC/../../x")})) << ""
                                               << "\"..\"";
        QTest::newRow("absolute") << one(rawZip({entry("/tmp/x")})) << ""
                                  << "absolute";
        QTest::newRow("drive letter") << one(rawZip({entry("C:x")})) << ""
                                      << "drive letter";
        QTest::newRow("backslash") << one(rawZip({entry("ABC\\..\\..\\x")})) << ""
                                   << "backslash";
        QTest::newRow("control character") << one(rawZip({entry("ABC/a\x01")})) << ""
                                           << "control character";
        QTest::newRow("invalid UTF-8") << one(rawZip({entry("ABC/\xc0\xae")})) << ""
                                       << "UTF-8";
        QTest::newRow("empty name") << one(rawZip({entry("")})) << ""
                                    << "empty";
        QTest::newRow("empty segment") << one(rawZip({entry("ABC//x")})) << ""
                                       << "empty segment";
        QTest::newRow("dot segment") << one(rawZip({entry("./x")})) << ""
                                     << "\".\"";
        QTest::newRow("outside the required prefix")
            << one(rawZip({good, entry("XYZ/a")})) << "ABC/"
            << "outside";
        // "ABCD/a" begins with "ABC" but not with "ABC/", so the prefix must be matched with its
        // slash.
        QTest::newRow("prefix without its slash") << one(rawZip({entry("ABCD/a")})) << "ABC/"
                                                  << "outside";
        RawEntry link = entry("ABC/link");
        // The mode in the central record makes a symbolic link whose content is a path outside the
        // tree.
        link.mode = S_IFLNK | 0777;
        link.data = "/etc/passwd";
        QTest::newRow("symbolic link") << one(rawZip({good, link})) << ""
                                       << "symbolic link";
        RawEntry device = entry("ABC/dev");
        device.mode = S_IFCHR | 0666;
        QTest::newRow("device") << one(rawZip({device})) << ""
                                << "neither";
        RawEntry fakeDirectory = entry("ABC/dir");
        fakeDirectory.mode = S_IFDIR | 0755;
        // Directory mode on a name that has no trailing slash.
        QTest::newRow("directory without slash") << one(rawZip({fakeDirectory})) << ""
                                                 << "directory";
        QTest::newRow("overlapping entries") << one(overlappingZip()) << ""
                                             << "overlap";
        QTest::newRow("two records, one header") << one(sharedLocalHeaderZip()) << ""
                                                 << "overlap";
        QTest::newRow("duplicate names") << one(rawZip({entry("ABC/a"), entry("ABC/a")})) << ""
                                         << "occurs twice";
        RawEntry directory{"ABC/a/", ""};
        directory.mode = S_IFDIR | 0755;
        QTest::newRow("file and directory of one name")
            << one(rawZip({entry("ABC/a"), directory})) << ""
            << "occurs twice";
        // ABC/a is a file, so ABC/a/b would need it to be a directory.
        QTest::newRow("entry below a file") << one(rawZip({entry("ABC/a"), entry("ABC/a/b")})) << ""
                                            << "which is a file";
        RawEntry longer = good;
        // 1000 bytes are claimed for 3000 bytes of text, so the inflated data runs past the stated
        // size.
        longer.size = 1000;
        QTest::newRow("longer than its header says") << one(rawZip({longer})) << ""
                                                     << "longer";
        RawEntry shorter = good;
        // 5000 bytes are claimed, but only 3000 inflate.
        shorter.size = 5000;
        QTest::newRow("shorter than its header says") << one(rawZip({shorter})) << ""
                                                      << "shorter";
        RawEntry bigLonger = big;
        // One byte less than the 9 MiB that inflate, so the streamed path must catch an overrun
        // too.
        bigLonger.size = quint32(big.data.size() - 1);
        QTest::newRow("streamed entry longer than its header says")
            << one(rawZip({bigLonger})) << ""
            << "longer";
        RawEntry bigShorter = big;
        bigShorter.size = quint32(big.data.size() + 1);
        QTest::newRow("streamed entry shorter than its header says")
            << one(rawZip({bigShorter})) << ""
            << "shorter";
        RawEntry storedLonger = entry("ABC/a");
        // A stored entry of 7 bytes claims 3 uncompressed while its compressed size stays 7, and a
        // stored entry's two sizes must agree.
        storedLonger.size = 3;
        QTest::newRow("stored sizes differ") << one(rawZip({storedLonger})) << ""
                                             << "two sizes";
        RawEntry badCrc = good;
        badCrc.crc = 0x12345678;
        QTest::newRow("CRC mismatch") << one(rawZip({entry("ABC/first"), badCrc})) << ""
                                      << "CRC";
        RawEntry bigBadCrc = big;
        bigBadCrc.crc = 0x12345678;
        QTest::newRow("streamed entry CRC mismatch") << one(rawZip({bigBadCrc})) << ""
                                                     << "CRC";
        RawEntry storedBadCrc = entry("ABC/a");
        storedBadCrc.crc = 1;
        QTest::newRow("stored entry CRC mismatch") << one(rawZip({storedBadCrc})) << ""
                                                   << "CRC";
        RawEntry damaged = good;
        // 500 random bytes replace the deflated data, so inflating them fails.
        damaged.compressed = randomBytes(500, 91);
        QTest::newRow("damaged deflate data") << one(rawZip({damaged})) << ""
                                              << "damaged";
        RawEntry bomb = good;
        // Claims almost 2 GiB for the deflated form of 3000 bytes of text.
        bomb.size = 0x7fffffff;
        QTest::newRow("size beyond deflate's reach") << one(rawZip({bomb})) << ""
                                                     << "beyond what";
        // Ten bytes are cut off the last central record, while the end record keeps the full size.
        QTest::newRow("truncated central directory")
            << one(rawZip({good, entry("ABC/b")}, {.cutCentral = 10})) << ""
            << "past the end";
        // A central offset far past the end of the archive.
        QTest::newRow("central directory outside the archive")
            << one(rawZip({good}, {.centralOffset = 0x7fff0000})) << ""
            << "outside";
        // Five entries are claimed, but the directory holds a single record.
        QTest::newRow("more entries than records") << one(rawZip({good}, {.entries = 5})) << ""
                                                   << "too small";
        // The end record counts one entry, while the directory holds two.
        QTest::newRow("fewer entries than records")
            << one(rawZip({good, entry("ABC/b")}, {.entries = 1})) << ""
            << "more than";
        // thisDisk 2 makes the final part the third, so .z01 and .z02 would be needed, but only
        // the final part is written.
        QTest::newRow("missing numbered part") << one(rawZip({good}, {.thisDisk = 2})) << ""
                                               << "missing";
        RawEntry encrypted = entry("ABC/a");
        // Bit 0 of the flags marks an encrypted entry.
        encrypted.flags = 1;
        QTest::newRow("encrypted") << one(rawZip({encrypted})) << ""
                                   << "encrypted";
        RawEntry bzip2 = entry("ABC/a");
        // Neither stored (0) nor deflated (8).
        bzip2.method = 12;
        QTest::newRow("unknown method") << one(rawZip({bzip2})) << ""
                                        << "method 12";
        RawEntry otherLocalName = entry("ABC/a");
        otherLocalName.localName = QByteArray("ABC/b");
        QTest::newRow("local header names another file") << one(rawZip({otherLocalName})) << ""
                                                         << "names another";
        RawEntry otherLocalMethod = good;
        otherLocalMethod.localMethod = 0;
        QTest::newRow("local header gives another method") << one(rawZip({otherLocalMethod})) << ""
                                                           << "another compression method";
        // 1000 random bytes contain no end record to find.
        QTest::newRow("random bytes") << one(randomBytes(1000, 92)) << ""
                                      << "end of central";
        // An empty file cannot hold even the 22-byte end record.
        QTest::newRow("empty file") << one(QByteArray()) << ""
                                    << "too short";
        // Two parts cut after 100 bytes, the central directory in the second.
        const auto twoParts = [](const RawEntry &e) {
            RawZip zip;
            zip.add(e);
            // Parts 1 and 1 make the final part the second; the central offset counts from that
            // part's start, 100 bytes into the whole stream, which is where the split below falls.
            const QByteArray bytes = zip.finish(
                {.thisDisk = 1, .centralDisk = 1, .centralOffset = quint32(zip.size() - 100)});
            // The first 100 bytes become .z01 and the rest the final part, so good's data runs
            // across the cut.
            return QList<QByteArray>{bytes.left(100), bytes.mid(100)};
        };
        QTest::newRow("two parts, outside the required prefix") << twoParts(good) << "XYZ/"
                                                                << "outside \"XYZ/\"";
        RawEntry beyondItsPart = good;
        // Offset 150 on part 0, which is only 100 bytes long.
        beyondItsPart.offset = 150;
        QTest::newRow("local header beyond its part") << twoParts(beyondItsPart) << ""
                                                      << "outside the archive (disk 0, offset 150)";
        RawEntry beyondTheLast = good;
        // Disk 5 for the local header, while only parts 0 and 1 exist.
        beyondTheLast.disk = 5;
        QTest::newRow("local header on a part beyond the last") << twoParts(beyondTheLast) << ""
                                                                << "outside";
    }
    void refusesHostileArchives()
    {
        QFETCH(QList<QByteArray>, parts);
        QFETCH(QString, requiredPrefix);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("archive")));
        QVERIFY(QDir().mkpath(dir.filePath("out")));
        const QString finalPart = dir.filePath("archive/in.zip");
        // The last element is written as the final part, the ones before it as .z01 onwards.
        for (int i = 0; i < parts.size(); ++i)
            writeFile(i + 1 == parts.size() ? finalPart : splitPartName(finalPart, i + 1),
                      parts[i]);
        try {
            SplitZipReader reader(finalPart);
            reader.extractAll(dir.filePath("out/dest"), requiredPrefix);
            QFAIL("not refused");
        } catch (const ZipError &e) {
            QVERIFY2(e.message().contains(reason), qPrintable(e.message()));
            // What no honest writer makes, against parts that merely do not fit together (the
            // receiver keeps those for the next e-mail of their package).
            static const QSet<QByteArray> hostile{"parent segment",
                                                  "parent segment inside",
                                                  "absolute",
                                                  "drive letter",
                                                  "backslash",
                                                  "control character",
                                                  "invalid UTF-8",
                                                  "empty name",
                                                  "empty segment",
                                                  "dot segment",
                                                  "outside the required prefix",
                                                  "prefix without its slash",
                                                  "two parts, outside the required prefix",
                                                  "symbolic link",
                                                  "device",
                                                  "directory without slash",
                                                  "overlapping entries",
                                                  "two records, one header",
                                                  "duplicate names",
                                                  "file and directory of one name",
                                                  "entry below a file",
                                                  "size beyond deflate's reach",
                                                  "encrypted",
                                                  "unknown method"};
            // The row's data tag picks the expected fault, so a renamed row must also be renamed
            // in the set above.
            QCOMPARE(e.fault(), hostile.contains(QTest::currentDataTag()) ? ZipError::Hostile
                                                                          : ZipError::Damaged);
        }
        QCOMPARE(listAll(dir.filePath("out")), QStringList());
        // The scratch directory must hold only the two folders made here, so nothing was left
        // beside out either.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({"archive", "out"}));
    }

    // A symbolic link below the unpacking directory is never written through.
    void existingLinks_data()
    {
        QTest::addColumn<QString>("linkName");   // below dest, pointing to the outside folder
        QTest::addColumn<QString>("linkTarget"); // relative to the outside folder
        QTest::addColumn<bool>("refused");
        // dest/ABC is a link to the outside folder, and unpacking ABC/a would write through it, so
        // the whole call is refused.
        QTest::newRow("link in place of a directory") << "ABC"
                                                      << "" << true;
        // dest/ABC/a is a link to victim; the entry must replace the link with a real file instead
        // of writing into victim.
        QTest::newRow("link in place of a file") << "ABC/a"
                                                 << "victim" << false;
    }
    void existingLinks()
    {
        QFETCH(QString, linkName);
        QFETCH(QString, linkTarget);
        QFETCH(bool, refused);
        QTemporaryDir dir;
        const QString outside = dir.filePath("outside");
        writeFile(outside + "/victim", "untouched");
        const QString dest = dir.filePath("dest");
        // Makes the link's parent: dest for "ABC", dest/ABC for "ABC/a".
        QVERIFY(QDir().mkpath(QFileInfo(dest + u'/' + linkName).path()));
        QVERIFY(QFile::link(outside + u'/' + linkTarget, dest + u'/' + linkName));
        const QString archive = dir.filePath("in.zip");
        writeFile(archive, rawZip({RawEntry{"ABC/a", "new content"}}));

        SplitZipReader reader(archive);
        if (refused) {
            QVERIFY_THROWS_EXCEPTION(ZipError, reader.extractAll(dest));
        } else {
            reader.extractAll(dest);
            QVERIFY(!QFileInfo(dest + "/ABC/a").isSymLink());
            QCOMPARE(readFile(dest + "/ABC/a"), QByteArray("new content"));
        }
        // Either way the outside folder is untouched.
        QCOMPARE(readTree(outside), Tree({{"victim", "untouched"}}));
    }

    // Existing files are replaced only when the whole archive unpacks.
    void existingFiles_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QByteArray>("afterwards"); // the content of dest/ABC/a
        RawEntry damaged{"ABC/b", text(3000, 100), 8};
        // ABC/b fails its CRC, so the archive is refused even though its ABC/a entry is valid.
        damaged.crc = 7;
        QTest::newRow("good archive") << rawZip({RawEntry{"ABC/a", "new"}}) << QByteArray("new");
        QTest::newRow("damaged archive")
            << rawZip({RawEntry{"ABC/a", "new"}, damaged}) << QByteArray("old");
    }
    void existingFiles()
    {
        QFETCH(QByteArray, archive);
        QFETCH(QByteArray, afterwards);
        QTemporaryDir dir;
        writeFile(dir.filePath("dest/ABC/a"), "old");
        writeFile(dir.filePath("in.zip"), archive);
        try {
            SplitZipReader(dir.filePath("in.zip")).extractAll(dir.filePath("dest"));
        } catch (const ZipError &) {
            // the damaged row: what counts is what is left
        }
        QCOMPARE(readFile(dir.filePath("dest/ABC/a")), afterwards);
        // Only ABC and ABC/a remain, so the refused run left no temporary file in dest.
        QCOMPARE(listAll(dir.filePath("dest")), QStringList({"ABC", "ABC/a"}));
    }

    // More entries than the end record's 16-bit count holds: Zip64 end records, which both our
    // reader and the independent ones follow.
    void manyEntries()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("base/ABC");
        QVERIFY(QDir().mkpath(folder));
        // 65546 entries, 11 more than the 65535 that a 16-bit count holds.
        const int count = 0x10000 + 10;
        for (int i = 0; i < count; ++i) {
            // Empty files named by number; opening for writing creates each one, and QFile closes
            // it at the end of the loop body.
            QFile f(QStringLiteral("%1/%2").arg(folder).arg(i));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        const QString finalPart = dir.filePath("pkg.zip");
        const QStringList parts = SplitZipWriter::write(dir.filePath("base"), "ABC", finalPart);
        // No part size is given, so DefaultPartSize is the limit each part is held to.
        checkParts(parts, SplitZipWriter::DefaultPartSize);
        SplitZipReader reader(finalPart);
        QCOMPARE(reader.entries().size(), count);
        if (QStandardPaths::findExecutable("7z").isEmpty())
            QSKIP("7z is missing: run scripts/install-deps (p7zip-full)");
        const auto test = tools::run("7z", {"t", finalPart});
        QVERIFY2(test.exitCode == 0, test.out + test.err);
        // 7z must also count every file, not only exit cleanly.
        QVERIFY2(test.out.contains(QByteArray("Files: ") + QByteArray::number(count)), test.out);
    }
};

QTEST_GUILESS_MAIN(TestSplitZip)
#include "tst_splitzip.moc"
