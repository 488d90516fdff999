/*
 * Tests the compound-file writer and reader. Trees of storages and streams are written with
 * msg::writeCompoundFile, and their raw bytes are checked, read back, compared with an external
 * reader, and damaged to exercise the reader's errors. Raw follows the written bytes through the
 * header, FAT, DIFAT, mini FAT and directory chains, so a test can find an entry by name and patch
 * one field. flatten and clsids turn a tree into maps keyed by path, so two trees compare with one
 * QCOMPARE. sample and eightMegabytes build the files that the read rows damage.
 */
#include "Pattern.h"
#include "mailstore/msg/CompoundFile.h"
#include "support/ToolRunner.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using msg::CfbStorage;
using Streams = QMap<QString, QByteArray>; // path ("A/b") → content

// Registers CfbStorage with the meta-type system, which QTest needs before CfbStorage can be used
// as a data column type.
Q_DECLARE_METATYPE(msg::CfbStorage)

namespace {

// Chain terminator in FAT and mini FAT entries; Raw's walks over the directory chain stop when
// they reach it.
constexpr quint32 EndOfChain = 0xFFFFFFFE;
// Marks an empty sibling link in a directory entry; directoryProblem skips links that hold it.
constexpr quint32 FreeSect = 0xFFFFFFFF;

// Depth-first walk that stores every stream under its slash-joined path, for example "A/B/deep". A
// storage with no streams adds nothing, so empty storages are invisible here, and clsids has to
// cover them.
void flatten(const CfbStorage &s, const QString &prefix, Streams &out)
{
    for (const auto &stream : s.streams)
        out.insert(prefix + stream.name, stream.data);
    for (const auto &storage : s.storages)
        flatten(storage, prefix + storage.name + u'/', out);
}

// Wrapper that starts the recursion at the root with an empty prefix, so root streams keep their
// bare names.
Streams flatten(const CfbStorage &s)
{
    Streams out;
    flatten(s, QString(), out);
    return out;
}

// Records the class id of every storage, empty ones included. The root is keyed "" and a child is
// keyed "/A/B", so a storage that is lost or renamed on the way back also shows up as a
// difference.
void clsids(const CfbStorage &s, const QString &path, QMap<QString, QUuid> &out)
{
    out.insert(path, s.clsid);
    for (const auto &storage : s.storages)
        clsids(storage, path + u'/' + storage.name, out);
}

// The raw structures of a file our writer produced, to check them and to damage them.
struct Raw {
    // The whole file. Every accessor reads it little-endian at absolute byte offsets and does no
    // bounds check, so it is only meant for files that were written correctly before any damage.
    QByteArray bytes;

    quint32 u32(qsizetype at) const { return qFromLittleEndian<quint32>(bytes.constData() + at); }
    quint16 u16(qsizetype at) const { return qFromLittleEndian<quint16>(bytes.constData() + at); }
    void set32(qsizetype at, quint32 v) { qToLittleEndian(v, bytes.data() + at); }
    void set16(qsizetype at, quint16 v) { qToLittleEndian(v, bytes.data() + at); }
    // The header fills the first 512 bytes, so sector s starts at (s + 1) * 512. For example,
    // sector 0 is at byte 512 and sector 3 at byte 2048.
    static qsizetype sector(quint32 s) { return (qsizetype(s) + 1) * 512; }

    // Returns the sector number of the k-th FAT sector. The first 109 are listed in the header
    // starting at byte 76. The rest are in DIFAT sectors of 127 entries each, and the last word of
    // each DIFAT sector links to the next one. For example, k = 300 gives 191 after the header's
    // share, one hop to the second DIFAT sector leaves 64, and the result is read at byte 256 of
    // that sector.
    quint32 fatSector(quint32 k) const
    {
        if (k < 109)
            return u32(76 + 4 * k);
        quint32 d = u32(68);
        for (k -= 109; k >= 127; k -= 127)
            d = u32(sector(d) + 127 * 4);
        return u32(sector(d) + 4 * k);
    }
    // A 512-byte FAT sector holds 128 entries. For example, sector 300 has its entry in FAT sector
    // 2 at byte offset 44 * 4 = 176.
    qsizetype fatEntry(quint32 s) const { return sector(fatSector(s / 128)) + (s % 128) * 4; }
    quint32 next(quint32 s) const { return u32(fatEntry(s)); }
    // The mini FAT is an ordinary sector chain that starts at the sector named at header offset
    // 60, with 128 entries per sector. The walk takes m / 128 hops along the FAT before it indexes
    // within the sector.
    qsizetype miniFatEntry(quint32 m) const
    {
        quint32 s = u32(60);
        for (quint32 k = 0; k < m / 128; ++k)
            s = next(s);
        return sector(s) + (m % 128) * 4;
    }
    // Counts directory slots, not used entries: four 128-byte entries per sector on the directory
    // chain that starts at header offset 48, unused slots included.
    quint32 entryCount() const
    {
        quint32 n = 0;
        for (quint32 s = u32(48); s != EndOfChain; s = next(s))
            n += 4;
        return n;
    }
    // Finds entry i on the directory chain. For example, i = 9 is in the third directory sector at
    // byte 128.
    qsizetype entry(quint32 i) const
    {
        quint32 s = u32(48);
        for (quint32 k = 0; k < i / 4; ++k)
            s = next(s);
        return sector(s) + (i % 4) * 128;
    }
    // The 16-bit field at +64 gives the name's size in bytes including the terminating null, so a
    // field of 8 yields 3 UTF-16 units. qMax keeps a field of 0 from producing a negative count.
    QString name(quint32 i) const
    {
        const qsizetype at = entry(i);
        const int n = qMax(0, u16(at + 64) / 2 - 1);
        QString s;
        for (int k = 0; k < n; ++k)
            s += QChar(u16(at + 2 * k));
        return s;
    }
    // Linear search that skips slots whose type byte at +66 is 0, since those are unused and may
    // hold stale names. It aborts the whole test run if the name is absent, so a row can never
    // patch the wrong entry without notice.
    quint32 index(const QString &entryName) const
    {
        for (quint32 i = 0; i < entryCount(); ++i)
            if (bytes.at(entry(i) + 66) != 0 && name(i) == entryName)
                return i;
        qFatal("no entry %s", qPrintable(entryName));
    }
    qsizetype entry(const QString &entryName) const { return entry(index(entryName)); }
    // Clears the whole 64-byte name field first, so that a shorter new name leaves no old units
    // behind. The length is then written as units plus terminator times two, for example "BIG"
    // gives 8.
    void setName(const QString &entryName, const QString &to)
    {
        const qsizetype at = entry(entryName);
        std::memset(bytes.data() + at, 0, 64);
        for (int k = 0; k < to.size(); ++k)
            set16(at + 2 * k, to.at(k).unicode());
        set16(at + 64, quint16((to.size() + 1) * 2));
    }
};

// Written independently of the library: shorter names first, then by upper-cased code units.
bool cfbLess(const QString &a, const QString &b)
{
    // Length decides first, so "Z" sorts before "aa". Only names of equal length are compared
    // after upper-casing.
    if (a.size() != b.size())
        return a.size() < b.size();
    return a.toUpper() < b.toUpper();
}

// Every sibling tree is a binary search tree in the directory's order, every node black.
QString directoryProblem(const Raw &raw)
{
    // entryCount includes unused slots, which the type check below skips.
    const quint32 count = raw.entryCount();
    for (quint32 i = 0; i < count; ++i) {
        const qsizetype at = raw.entry(i);
        if (raw.bytes.at(at + 66) == 0)
            continue;
        // The colour byte must be 1 for every used entry; this is the "black" in the comment
        // above.
        if (raw.bytes.at(at + 67) != 1)
            return QStringLiteral("entry %1 is not black").arg(i);
        // Only the left and right sibling links are checked here. The child link at +76 starts a
        // separate tree, and the outer loop visits that tree through its own entries.
        for (int side : {68, 72}) {
            const quint32 kid = raw.u32(at + side);
            if (kid == FreeSect)
                continue;
            // Every node below the left link is smaller, below the right link larger.
            QList<quint32> todo{kid};
            while (!todo.isEmpty()) {
                const quint32 k = todo.takeLast();
                const bool ok = side == 68 ? cfbLess(raw.name(k), raw.name(i))
                                           : cfbLess(raw.name(i), raw.name(k));
                if (!ok)
                    return QStringLiteral("\"%1\" is on the wrong side of \"%2\"")
                        .arg(raw.name(k), raw.name(i));
                // The whole subtree is pushed, not only the direct child. This way a node two
                // levels down on the wrong side of an ancestor is also caught, not just a
                // misplaced child.
                for (int s : {68, 72})
                    if (raw.u32(raw.entry(k) + s) != FreeSect)
                        todo << raw.u32(raw.entry(k) + s);
            }
        }
    }
    return {};
}

// Builds a chain of storages L0 … L(depth-1) under the root, with one stream "x" at the bottom.
// addStorage returns a reference into the parent, and the next storage is added under that
// reference.
CfbStorage nested(int depth)
{
    CfbStorage root;
    CfbStorage *s = &root;
    for (int i = 0; i < depth; ++i)
        s = &s->addStorage(QStringLiteral("L%1").arg(i));
    s->addStream(QStringLiteral("x"), "bottom");
    return root;
}

// The file that the malformed rows damage: regular, mini and nested streams.
CfbStorage sample()
{
    CfbStorage root;
    // The two 5000-byte streams are above the 4096-byte mini stream cutoff, so they use regular
    // FAT sectors. That gives the FAT rows two chains to corrupt and lets them share sectors.
    root.addStream(QStringLiteral("big"), pattern(5000, 1));
    root.addStream(QStringLiteral("big2"), pattern(5000, 2));
    // At 100 bytes this stream lives in the mini stream, which the mini FAT rows damage.
    root.addStream(QStringLiteral("small"), pattern(100, 3));
    CfbStorage &s = root.addStorage(QStringLiteral("S"),
                                    QUuid::fromString(u"{11111111-2222-3333-4455-66778899aabb}"));
    s.addStream(QStringLiteral("tiny"), pattern(10, 4));
    // An empty storage, which only clsids sees after a round trip.
    s.addStorage(QStringLiteral("T"));
    return root;
}

CfbStorage eightMegabytes()
{
    CfbStorage root;
    // 8 MiB is 16384 sectors of 512 bytes. At 128 entries per FAT sector that needs 128 FAT
    // sectors, which is more than the header's 109 slots, so the writer has to add one DIFAT
    // sector.
    root.addStream(QStringLiteral("huge"), pattern(8 * 1024 * 1024, 9));
    return root;
}

} // namespace

class TestCompoundFile : public QObject {
    Q_OBJECT
private slots:
    void compareNames_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("shorter first, whatever the letters") << "Z"
                                                             << "aa" << -1;
        QTest::newRow("same length by letter") << "abc"
                                               << "abd" << -1;
        QTest::newRow("case does not count") << "__Substg1.0_0037001f"
                                             << "__substg1.0_0037001F" << 0;
        // Upper-casing matters here: raw code units would put "b" after "C", but "B" sorts before
        // "C".
        QTest::newRow("upper-cased before comparing") << "b"
                                                      << "C" << -1;
        QTest::newRow("non-ascii letters fold too")
            << QString::fromUtf8("ä") << QString::fromUtf8("Ä") << 0;
        // '_' has a larger code unit than every upper-case ASCII letter, so it follows "A" even
        // after upper-casing.
        QTest::newRow("underscore sorts after upper-case letters") << "A"
                                                                   << "_" << -1;
    }
    void compareNames()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        // qBound reduces any negative or positive result to -1 or 1, since only the sign counts.
        // The reversed call checks that the comparison is antisymmetric.
        QCOMPARE(qBound(-1, msg::compareCfbNames(a, b), 1), order);
        QCOMPARE(qBound(-1, msg::compareCfbNames(b, a), 1), -order);
    }

    void roundTrip_data()
    {
        QTest::addColumn<CfbStorage>("tree");
        // The DIFAT sector count the header must report for that tree.
        QTest::addColumn<int>("difatSectors");

        QTest::newRow("empty root") << CfbStorage() << 0;
        {
            CfbStorage t;
            t.addStream(QStringLiteral("empty"), {});
            t.addStream(QStringLiteral("one"), "1");
            QTest::newRow("empty and one-byte streams") << t << 0;
        }
        {
            CfbStorage t;
            // These three straddle the 4096 cutoff, so "below" goes to the mini stream while "at"
            // and "above" get regular sectors.
            t.addStream(QStringLiteral("below"), pattern(4095, 1));
            t.addStream(QStringLiteral("at"), pattern(4096, 2));
            t.addStream(QStringLiteral("above"), pattern(4097, 3));
            QTest::newRow("sizes around the mini stream cutoff") << t << 0;
        }
        {
            CfbStorage t;
            t.clsid = QUuid::fromString(u"{00020D0B-0000-0000-C000-000000000046}");
            // 300 entries need 75 directory sectors and 300 mini FAT entries, which span three
            // mini FAT sectors, so both chains cross sector boundaries.
            for (int i = 0; i < 300; ++i)
                t.addStream(QStringLiteral("s%1").arg(i), pattern(100 + i, i));
            QTest::newRow("300 mini streams: mini FAT and directory over many sectors") << t << 0;
        }
        {
            CfbStorage t;
            CfbStorage &a = t.addStorage(QStringLiteral("A"), QUuid::createUuid());
            a.addStream(QStringLiteral("in A"), pattern(10, 1));
            CfbStorage &b = a.addStorage(QStringLiteral("B"));
            b.addStream(QStringLiteral("deep"), pattern(5000, 2));
            b.addStorage(QStringLiteral("empty storage"));
            t.addStream(QStringLiteral("A-stream beside A"), pattern(3, 3));
            QTest::newRow("nested storages with class ids") << t << 0;
        }
        {
            CfbStorage t;
            // Lengths 1 to 31 cover every allowed name length; a 32-character name is refused when
            // writing. Alternating the case of letters exercises the directory ordering.
            for (int len = 1; len <= 31; ++len)
                t.addStream(QString(len, QChar(len % 2 ? u'k' : u'K')), QByteArray::number(len));
            t.addStream(QString::fromUtf8("Grüße ✓ 日本"), "unicode name");
            t.addStream(QStringLiteral("mIxEd"), "m");
            QTest::newRow("names of every length, case and script") << t << 0;
        }
        QTest::newRow("storages at the depth limit") << nested(msg::CfbMaxDepth) << 0;
        {
            CfbStorage t;
            // 3 MiB is 6144 sectors, which need 48 FAT sectors: many FAT sectors, but still within
            // the header's 109 slots, so the DIFAT count stays 0.
            t.addStream(QStringLiteral("three megabytes"), pattern(3 * 1024 * 1024, 5));
            t.addStream(QStringLiteral("small"), pattern(10, 6));
            QTest::newRow("3 MB stream: FAT over many sectors, no DIFAT") << t << 0;
        }
        QTest::newRow("8 MB stream: more than 109 FAT sectors need a DIFAT")
            << eightMegabytes() << 1;
    }
    void roundTrip()
    {
        QFETCH(CfbStorage, tree);
        QFETCH(int, difatSectors);
        const Raw raw{msg::writeCompoundFile(tree)};

        QCOMPARE(raw.bytes.size() % 512, 0);
        QCOMPARE(raw.u16(26), quint16(3));    // version 3
        QCOMPARE(raw.u16(30), quint16(9));    // 512-byte sectors
        QCOMPARE(raw.u32(56), quint32(4096)); // mini stream cutoff
        // The count at header offset 72 must match the row, which is 0 except for the 8 MiB
        // stream.
        QCOMPARE(raw.u32(72), quint32(difatSectors));
        // An empty string means that every sibling tree passed the ordering and colour checks.
        QCOMPARE(directoryProblem(raw), QString());

        const CfbStorage back = msg::readCompoundFile(raw.bytes);
        QCOMPARE(back.name, QStringLiteral("Root Entry"));
        // Compares stream contents by path. Empty storages are checked by the clsids comparison
        // that follows.
        QCOMPARE(flatten(back), flatten(tree));
        QMap<QString, QUuid> expected, actual;
        clsids(tree, QString(), expected);
        clsids(back, QString(), actual);
        QCOMPARE(actual, expected);
    }

    // Python's olefile, an independent reader, sees the same streams with the same content.
    void olefileReadsWhatWeWrite_data() { roundTrip_data(); }
    void olefileReadsWhatWeWrite()
    {
        QFETCH(CfbStorage, tree);
        // Finding a Python that has the olefile module is left to the helper; an empty result
        // means none was found.
        const QString python = tools::pythonWithOlefile();
        if (python.isEmpty())
            QSKIP("python3 with olefile is missing: run scripts/install-deps (python3-olefile)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("t.cfb"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(msg::writeCompoundFile(tree));
        f.close();

        // The script's output is one clsid line followed by one "path<TAB>size<TAB>sha1" line per
        // stream; the expected lines below are built in the same form.
        const auto r = tools::run(python, {tools::scriptDir() + "/olefile_dump.py", file});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QStringList lines = QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        // A null root class id is expected to print as an empty value; otherwise it is printed
        // upper-case without braces.
        QCOMPARE(lines.takeFirst(),
                 "clsid\t" + (tree.clsid.isNull()
                                  ? QString()
                                  : tree.clsid.toString(QUuid::WithoutBraces).toUpper()));
        QStringList expected;
        const Streams streams = flatten(tree);
        for (auto it = streams.cbegin(); it != streams.cend(); ++it)
            expected
                << QStringLiteral("%1\t%2\t%3")
                       .arg(it.key())
                       .arg(it.value().size())
                       .arg(QString::fromLatin1(
                           QCryptographicHash::hash(it.value(), QCryptographicHash::Sha1).toHex()));
        // Both lists are sorted because the script's stream order need not match the map's order.
        lines.sort();
        expected.sort();
        QCOMPARE(lines, expected);
    }

    void refusedToWrite_data()
    {
        QTest::addColumn<CfbStorage>("tree");
        // Builds a tree whose only content is one stream with the given name, so each row fails
        // for that name alone.
        auto with = [](const QString &name) {
            CfbStorage t;
            t.addStream(name, "x");
            return t;
        };
        QTest::newRow("empty name") << with(QString());
        QTest::newRow("32 characters") << with(QString(32, u'n'));
        QTest::newRow("slash") << with(QStringLiteral("a/b"));
        QTest::newRow("backslash") << with(QStringLiteral("a\\b"));
        QTest::newRow("colon") << with(QStringLiteral("a:b"));
        QTest::newRow("exclamation mark") << with(QStringLiteral("a!"));
        QTest::newRow("null character") << with(QStringLiteral("a") + QChar(0));
        {
            CfbStorage t = with(QStringLiteral("Name"));
            // Differs from the stream "Name" only in case. The writer must refuse it even though
            // one entry is a storage and the other a stream.
            t.addStorage(QStringLiteral("nAME"));
            QTest::newRow("same name in another case") << t;
        }
        QTest::newRow("storages one level too deep") << nested(msg::CfbMaxDepth + 1);
    }
    void refusedToWrite()
    {
        QFETCH(CfbStorage, tree);
        // Every row must be refused with MsgFormatError; any other exception, or none at all,
        // fails the row.
        QVERIFY_THROWS_EXCEPTION(msg::MsgFormatError, (void)msg::writeCompoundFile(tree));
    }

    // What a reader meets: our own output, tolerable quirks of other writers, and damaged or
    // hostile files, which must be refused with an error naming the fault.
    void read_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("error"); // a fragment of the message; empty: the file loads
        QTest::addColumn<Streams>("streams");

        // All damaged rows start from this one well-formed file and differ from it only by the
        // patch their lambda applies.
        const Raw base{msg::writeCompoundFile(sample())};
        const Streams all = flatten(sample());
        // The word at +116 of a directory entry is the stream's first sector; for a mini stream
        // such as "small" it is a mini sector number.
        const quint32 bigStart = base.u32(base.entry(u"big"_qs) + 116);
        const quint32 smallStart = base.u32(base.entry(u"small"_qs) + 116);
        // Copies base, so that each row's patch stays independent of the others.
        auto damaged = [&](auto change) {
            Raw r = base;
            change(r);
            return r.bytes;
        };

        QTest::newRow("as written") << base.bytes << QString() << all;
        // Swaps the left and right links of the node under the root's child link at +76. The
        // reader still finds every stream, so out-of-order siblings are tolerated.
        QTest::newRow("siblings out of order") << damaged([](Raw &r) {
            const qsizetype top = r.entry(r.u32(r.entry(0u) + 76));
            const quint32 left = r.u32(top + 68);
            r.set32(top + 68, r.u32(top + 72));
            r.set32(top + 72, left);
        }) << QString() << all;
        // Only the low 32 bits of the size at +120 count in a version 3 file, so garbage in the
        // high word at +124 must not change the result.
        QTest::newRow("garbage in the high half of a version 3 size")
            << damaged([](Raw &r) { r.set32(r.entry(u"big"_qs) + 124, 0xDEADBEEF); }) << QString()
            << all;
        {
            Streams shorter = all;
            shorter[u"big"_qs].truncate(4200);
            // Shrinking the declared size to 4200 leaves extra sectors on the chain. The reader
            // reads just 4200 bytes, so the expected content is truncated the same way.
            QTest::newRow("chain longer than the size needs")
                << damaged([](Raw &r) { r.set32(r.entry(u"big"_qs) + 120, 4200); }) << QString()
                << shorter;
        }

        QTest::newRow("empty file") << QByteArray() << "empty" << Streams();
        QTest::newRow("not a compound file")
            << QByteArray("PK\x03\x04 zip, not cfb") << "signature" << Streams();
        // 300 bytes is shorter than the 512-byte header.
        QTest::newRow("truncated header") << base.bytes.left(300) << "header" << Streams();
        QTest::newRow("cut off in the middle")
            << base.bytes.left(base.bytes.size() - 1024) << "past the end" << Streams();
        QTest::newRow("wrong byte order mark")
            << damaged([](Raw &r) { r.set16(28, 0xFEFF); }) << "byte order" << Streams();
        QTest::newRow("version 3 with 4096-byte sectors")
            << damaged([](Raw &r) { r.set16(30, 12); }) << "not supported" << Streams();
        QTest::newRow("mini stream cutoff not 4096")
            << damaged([](Raw &r) { r.set32(56, 512); }) << "cutoff" << Streams();
        // Points the FAT entry of the fourth sector after big's start back at that start. A chain
        // that runs through this entry then meets a sector it has already read.
        QTest::newRow("FAT chain cycle")
            << damaged([&](Raw &r) { r.set32(r.fatEntry(bigStart + 4), bigStart); })
            << "second time" << Streams();
        QTest::newRow("FAT chain points past the end")
            << damaged([&](Raw &r) { r.set32(r.fatEntry(bigStart), 0x00FFFFF0); }) << "past the end"
            << Streams();
        // Ending the chain after its first sector leaves 512 bytes for a declared size of 5000.
        QTest::newRow("declared size larger than the chain")
            << damaged([&](Raw &r) { r.set32(r.fatEntry(bigStart), EndOfChain); }) << "ends after"
            << Streams();
        QTest::newRow("chain holds a free-sector mark")
            << damaged([&](Raw &r) { r.set32(r.fatEntry(bigStart), FreeSect); }) << "special value"
            << Streams();
        // big2's start is pointed at big's chain, so the reader meets the same sectors a second
        // time.
        QTest::newRow("two streams share sectors")
            << damaged([&](Raw &r) { r.set32(r.entry(u"big2"_qs) + 116, bigStart); })
            << "second time" << Streams();
        QTest::newRow("stream size past the end of the file")
            << damaged([](Raw &r) { r.set32(r.entry(u"big"_qs) + 120, 0x7FFFFFFF); })
            << "more than the whole file" << Streams();
        // 5000 is far beyond the number of directory slots in this small file.
        QTest::newRow("child index out of range")
            << damaged([](Raw &r) { r.set32(r.entry(u"S"_qs) + 76, 5000); }) << "does not exist"
            << Streams();
        // Points a sibling link of "tiny", which sits inside S, back at S, so the tree walk
        // reaches S again.
        QTest::newRow("cycle in the directory tree")
            << damaged([](Raw &r) { r.set32(r.entry(u"tiny"_qs) + 68, r.index(u"S"_qs)); })
            << "reached twice" << Streams();
        // The last slot of the directory is unused here, so its type is 0.
        QTest::newRow("sibling link to an unused entry")
            << damaged([](Raw &r) { r.set32(r.entry(u"tiny"_qs) + 68, r.entryCount() - 1); })
            << "of type 0" << Streams();
        // Changes the type byte of entry 0 from root to storage.
        QTest::newRow("first entry is not the root")
            << damaged([](Raw &r) { r.bytes[r.entry(0u) + 66] = 1; }) << "not the root"
            << Streams();
        QTest::newRow("no directory") << damaged([](Raw &r) { r.set32(48, EndOfChain); })
                                      << "directory is empty" << Streams();
        // 66 bytes is more than the 64-byte name field can hold.
        QTest::newRow("name length beyond the name field")
            << damaged([](Raw &r) { r.set16(r.entry(u"big"_qs) + 64, 66); }) << "name length"
            << Streams();
        // "BIG" equals "big" when case is ignored, so the directory has a duplicate.
        QTest::newRow("two entries with one name")
            << damaged([](Raw &r) { r.setName(u"big2"_qs, u"BIG"_qs); }) << "two entries"
            << Streams();
        QTest::newRow("forbidden character in a name")
            << damaged([](Raw &r) { r.setName(u"small"_qs, u"sm/ll"_qs); }) << "forbidden"
            << Streams();
        // The mini FAT entry of small's first mini sector is pointed at itself.
        QTest::newRow("mini chain cycle")
            << damaged([&](Raw &r) { r.set32(r.miniFatEntry(smallStart), smallStart); })
            << "second time" << Streams();
        QTest::newRow("mini sector past the mini stream")
            << damaged([](Raw &r) { r.set32(r.entry(u"small"_qs) + 116, 1000); })
            << "past the end of the mini stream" << Streams();
        // The root entry's size at +120 is the size of the mini stream.
        QTest::newRow("mini stream larger than the file")
            << damaged([](Raw &r) { r.set32(r.entry(0u) + 120, 0x7FFFFFFF); })
            << "more than the whole file" << Streams();
        // Header offsets 44, 64 and 72 hold the FAT, mini FAT and DIFAT sector counts. Each is
        // made far larger than the file could hold.
        QTest::newRow("huge FAT sector count")
            << damaged([](Raw &r) { r.set32(44, 0x7FFFFFFF); }) << "FAT sectors" << Streams();
        QTest::newRow("huge mini FAT sector count")
            << damaged([](Raw &r) { r.set32(64, 0x7FFFFFFF); }) << "mini FAT sectors" << Streams();
        QTest::newRow("huge DIFAT sector count")
            << damaged([](Raw &r) { r.set32(72, 0x7FFFFFFF); }) << "DIFAT sectors" << Streams();
        // A depth the writer itself accepts becomes one level too deep when the bottom stream's
        // type is turned into a storage.
        QTest::newRow("storages nested too deep") << [] {
            Raw r{msg::writeCompoundFile(nested(msg::CfbMaxDepth))};
            r.bytes[r.entry(u"x"_qs) + 66] = 1; // the stream at the bottom becomes a storage
            return r.bytes;
        }() << "deeper than 128" << Streams();

        // Written once and copied by the next two rows, which need a DIFAT.
        const Raw large{msg::writeCompoundFile(eightMegabytes())};
        QTest::newRow("DIFAT missing for FAT sectors beyond the header") << [&] {
            Raw r = large;
            // Header offset 68 holds the first DIFAT sector. Ending the chain there leaves only
            // the header's 109 FAT sectors for a file that needs 128.
            r.set32(68, EndOfChain);
            return r.bytes;
        }() << "DIFAT lists 109" << Streams();
        QTest::newRow("DIFAT entry past the end") << [&] {
            Raw r = large;
            // Overwrites the first entry of the first DIFAT sector with a FAT sector number beyond
            // the end of the file.
            r.set32(Raw::sector(r.u32(68)), 0x00FFFFFF);
            return r.bytes;
        }() << "past the end" << Streams();
    }
    void read()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, error);
        QFETCH(Streams, streams);
        // An empty error fragment means the row expects the file to load with exactly those
        // streams.
        if (error.isEmpty()) {
            QCOMPARE(flatten(msg::readCompoundFile(file)), streams);
            return;
        }
        try {
            (void)msg::readCompoundFile(file);
            // Reached only when the reader returns normally, which counts as a failure for a row
            // that expects an error.
            QFAIL("the file was accepted");
        } catch (const msg::MsgFormatError &e) {
            // Matches a fragment rather than the whole message, so rewording around the key phrase
            // does not break the test.
            QVERIFY2(e.message().contains(error), qPrintable(e.message()));
        }
    }

    void lookupIgnoresCase()
    {
        CfbStorage t;
        t.addStream(QStringLiteral("__substg1.0_0037001F"), "s");
        t.addStorage(QStringLiteral("__recip_version1.0_#0000000A"));
        // Lookups on an in-memory tree ignore case, both for streams and for storages.
        QVERIFY(t.stream(u"__SUBSTG1.0_0037001f"));
        QCOMPARE(t.stream(u"__SUBSTG1.0_0037001f")->data, QByteArray("s"));
        QVERIFY(t.storage(u"__RECIP_VERSION1.0_#0000000a"));
        // Differs from the stored name by one character beyond case, so the lookup must miss.
        QVERIFY(!t.stream(u"__substg1.0_0037001E"));
    }
};

QTEST_GUILESS_MAIN(TestCompoundFile)
#include "tst_compoundfile.moc"
