/*
 * Tests CheckPackage, which judges a complete package before it is unpacked. It takes the archive,
 * the part names, the PackageLimits and the parsed sender record, and returns a PackageVerdict
 * with a kind, a reason, the signer key and the files from others. verdict builds each row's
 * archive in a temporary directory, either crafted in one piece by craftZip or written into
 * numbered parts by SplitZipWriter, and opens it with SplitZipReader. It then compares all four
 * verdict fields and checks that the directory listing did not change. infoOverItsBudget shows
 * that an oversized info.xml is stopped by a ZipError from the reader instead of a verdict, and
 * senderRecord tests Senders::parse on its own.
 */
#include "incoming/PackageCheck.h"
#include "platform/zip/SplitZip.h"
#include "settings/XmlDocument.h"
#include "support/CraftedZip.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(CraftedEntry)
Q_DECLARE_METATYPE(PackageLimits)
Q_DECLARE_METATYPE(PackageVerdict::Kind)

namespace {
using namespace crafted;
// A sender address other than info.xml's User, used for files that come from someone else.
const QString Mallory = QStringLiteral("mallory@example.test");
// Fingerprints as the transport records them, and as the reasons show them.
const QString KeyA = QStringLiteral("AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555");
// The same 40 characters as KeyA, in ten groups of four.
const QString ShownA = QStringLiteral("AAAA 1111 BBBB 2222 CCCC 3333 DDDD 4444 EEEE 5555");
const QString KeyB = QStringLiteral("0000999988887777666655554444333322221111");
const QString ShownB = QStringLiteral("0000 9999 8888 7777 6666 5555 4444 3333 2222 1111");
// Appears only in the waits reason, as the place whose room ran short.
const QString RoomIn = QStringLiteral("/home/ben/inbox/");

// The smallest info.xml the rows need; only User varies between calls.
QByteArray info(const QString &user)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Info><User>" + user.toUtf8() +
           "</User><FolderName>Calendar</FolderName><DefaultItemType>1</DefaultItemType></Info>\n";
}
// Item files are 100 bytes by default, which makes the budget rows at 100 and 101 bytes exact.
QByteArray itemFile(qsizetype size = 100)
{
    return QByteArray(size, 'i');
}
// Bytes that do not shrink, so that a written archive needs several parts.
QByteArray incompressible(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // A fixed seed gives the same bytes on every run, so the split rows get the same parts each
    // time.
    QRandomGenerator random(7);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}
// A valid package: info.xml naming anna, and one item file named from Item, both under DB.
QList<CraftedEntry> goodEntries(const QByteArray &item = itemFile())
{
    return {{DB + "/info.xml", info(Anna)}, {DB + '/' + Item + ".msg", item}};
}
// Sums the uncompressed entry sizes, the figure the size-limit and room reasons report.
qint64 totalOf(const QList<CraftedEntry> &entries)
{
    qint64 total = 0;
    for (const CraftedEntry &e : entries)
        total += e.data.size();
    return total;
}
// A sender record line: "<name> TAB <address> TAB <fingerprint>".
QByteArray from(const QString &name, const QString &address, const QString &key = KeyA)
{
    // An empty key still leaves the trailing TAB, giving an unsigned line with an empty third
    // column.
    return (name + u'\t' + address + u'\t' + key + u'\n').toUtf8();
}
// Records the .txt file, which the rows call the part list, and the .zip archive as coming from
// the same address and key.
QByteArray allFrom(const QString &address, const QString &key = KeyA)
{
    return from(D + QStringLiteral(".txt"), address, key) +
           from(D + QStringLiteral(".zip"), address, key);
}
PackageLimits roomy()
{
    PackageLimits limits;
    // Room of 2^40 bytes, so no row waits unless it lowers room itself. The other limits keep
    // PackageLimits' defaults.
    limits.room = qint64(1) << 40;
    limits.roomIn = RoomIn;
    return limits;
}
QString claims(const QString &user, const QString &listKey, const QString &sender,
               const QString &key)
{
    // listKey is the key shown for the part list, key the one for the mismatching file, and "none"
    // stands where a file has no key or no line. For example, claims(Anna, "none", Anna, ShownB)
    // describes an unsigned list beside an archive signed with KeyB.
    return QStringLiteral("The package %1 says it is from \"%2\" (key %3) but came from \"%4\" "
                          "(key %5)")
        .arg(D, user, listKey, sender, key);
}
QString xmlErrorOf(const QByteArray &bytes)
{
    // Lets XmlDocument give its own message for the bytes, so the expected reason follows the
    // parser's wording. An empty result means the bytes parsed.
    try {
        (void)XmlDocument::parse(bytes);
    } catch (const XmlError &e) {
        return e.message();
    }
    return {};
}
// `zip` (from craftZip) with the attributes of every entry whose name ends with "/" saying
// "directory", as a writer of directory entries sets them.
QByteArray withDirectoryEntries(QByteArray zip)
{
    // Finds each central directory header by its signature; at + 4 resumes the search after the
    // one found. In the ZIP format, the name length sits at offset 28, the external attributes at
    // 38, and the name starts at 46, so its last byte is at 46 + nameSize - 1.
    for (qsizetype at = zip.indexOf("PK\x01\x02"); at >= 0;
         at = zip.indexOf("PK\x01\x02", at + 4)) {
        const quint16 nameSize = qFromLittleEndian<quint16>(zip.constData() + at + 28);
        if (zip.at(at + 46 + nameSize - 1) == '/')
            qToLittleEndian<quint32>(quint32(040755) << 16 | 0x10, zip.data() + at + 38);
    }
    return zip;
}
// Every entry below `path` with its size and modification time.
QStringList listing(const QString &path)
{
    QStringList all;
    // Hidden and system entries are included and the list is sorted, so any file the check adds,
    // removes or rewrites changes the result.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo f = it.nextFileInfo();
        all << f.filePath() + u' ' + QString::number(f.size()) + u' ' +
                   QString::number(f.lastModified().toMSecsSinceEpoch());
    }
    all.sort();
    return all;
}
} // namespace

// The check of a complete package before it is unpacked: which archives, budgets and senders
// pass, which wait, which are refused as hostile, and the reason the error log gets. No session
// and no store: the archive is made here and the sender record given as its text.
class TestPackageCheck : public QObject {
    Q_OBJECT
private slots:
    void verdict_data()
    {
        QTest::addColumn<QList<CraftedEntry>>("entries");
        // Written by SplitZipWriter into numbered parts instead of crafted into one.
        QTest::addColumn<bool>("split");
        QTest::addColumn<QStringList>("parts");
        QTest::addColumn<QByteArray>("senders");
        QTest::addColumn<PackageLimits>("limits");
        QTest::addColumn<PackageVerdict::Kind>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("signer");
        QTest::addColumn<QStringList>("foreign");

        // One-part rows pass only the .zip as parts. The "part list from another sender" row still
        // reports the .txt, so the check also reads the list's line from the record.
        const QStringList zip{D + QStringLiteral(".zip")};
        const QString list = D + QStringLiteral(".txt");
        // The size of anna's info.xml plus 100 item bytes, the base for every size and room row
        // below.
        const qint64 total = totalOf(goodEntries());

        // signer is the fingerprint in its raw form, without the spaces the reasons use.
        QTest::newRow("good package")
            << goodEntries() << false << zip << allFrom(Anna) << roomy() << PackageVerdict::Accepted
            << QString() << KeyA << QStringList();
        // With no key on either line, the package passes and signer stays empty.
        QTest::newRow("good package, unsigned")
            << goodEntries() << false << zip << allFrom(Anna, {}) << roomy()
            << PackageVerdict::Accepted << QString() << QString() << QStringList();
        // The record's address and User are compared without regard to letter case.
        QTest::newRow("good package, address in other letter case")
            << goodEntries() << false << zip << allFrom(QStringLiteral("Anna@Example.TEST"))
            << roomy() << PackageVerdict::Accepted << QString() << KeyA << QStringList();
        // A line with the address alone covers both files but carries no key, so the package
        // passes unsigned.
        QTest::newRow("good package, record of an earlier version: the address alone")
            << goodEntries() << false << zip << (Anna + u'\n').toUtf8() << roomy()
            << PackageVerdict::Accepted << QString() << QString() << QStringList();
        // A package with no item file at all still passes.
        QTest::newRow("good package, info.xml only")
            << QList<CraftedEntry>{{DB + "/info.xml", info(Anna)}} << false << zip << allFrom(Anna)
            << roomy() << PackageVerdict::Accepted << QString() << KeyA << QStringList();
        {
            // 150000 random bytes split at the writer's minimum part size. The record names .z01
            // to .z03 and .zip, the parts this row expects the writer to produce, all from anna.
            const QList<CraftedEntry> entries{{DB + "/info.xml", info(Anna)},
                                              {DB + '/' + Item + ".msg", incompressible(150000)}};
            QByteArray senders = from(list, Anna);
            for (const char *part : {".z01", ".z02", ".z03", ".zip"})
                senders += from(D + QLatin1String(part), Anna);
            // parts is left empty because verdict fills it from the names the writer returns.
            QTest::newRow("good package written in numbered parts")
                << entries << true << QStringList() << senders << roomy()
                << PackageVerdict::Accepted << QString() << KeyA << QStringList();
            // The later line for .z02 replaces the earlier one, since the newest line per name
            // counts, so only that part is from others. Both keys show ShownA because Mallory's
            // line also carries KeyA.
            QTest::newRow("numbered part from another sender")
                << entries << true << QStringList()
                << senders + from(D + QStringLiteral(".z02"), Mallory) << roomy()
                << PackageVerdict::Waits
                << claims(Anna, ShownA, Mallory, ShownA) +
                       QStringLiteral("; its files from others are removed")
                << QString() << QStringList{D + QStringLiteral(".z02")};
        }

        // Entries by allow-list.
        QTest::newRow("info.xml missing")
            << QList<CraftedEntry>{{DB + '/' + Item + ".msg", itemFile()}} << false << zip
            << allFrom(Anna) << roomy() << PackageVerdict::Hostile
            << QStringLiteral("The package %1 has no info.xml").arg(D) << QString()
            << QStringList();
        // info.xml must sit directly under DB. One under Item counts as missing, and that is the
        // reason given, not the entry being outside the allow-list.
        QTest::newRow("info.xml of another package")
            << QList<CraftedEntry>{{Item + "/info.xml", info(Anna)},
                                   {DB + '/' + Item + ".msg", itemFile()}}
            << false << zip << allFrom(Anna) << roomy() << PackageVerdict::Hostile
            << QStringLiteral("The package %1 has no info.xml").arg(D) << QString()
            << QStringList();
        // Reason for an entry that is neither DB's info.xml nor an item file; the name is quoted
        // exactly as stored.
        const auto neither = [](const QByteArray &name) {
            return QStringLiteral("The package %1 holds the entry \"%2\", which is neither its "
                                  "info.xml nor an item file")
                .arg(D, QString::fromLatin1(name));
        };
        // Each name is added to a good package and must be refused. An item file sits directly
        // under DB, matches Item in case and length, and ends in .msg, and info.xml belongs under
        // DB.
        for (const auto &[row, name] : {
                 std::pair{"entry that is neither info.xml nor an item file", DB + "/readme.txt"},
                 std::pair{"item file of another package", Item + '/' + Item + ".msg"},
                 std::pair{"item file in a subdirectory", DB + "/sub/" + Item + ".msg"},
                 std::pair{"item name in lower case", DB + '/' + Item.toLower() + ".msg"},
                 std::pair{"item name too short", DB + '/' + Item.chopped(1) + ".msg"},
                 std::pair{"item name with another extension", DB + '/' + Item + ".eml"},
                 std::pair{"entry beside the package directory", QByteArray("info.xml")},
             })
            QTest::newRow(row) << goodEntries() + QList<CraftedEntry>{{name, itemFile()}} << false
                               << zip << allFrom(Anna) << roomy() << PackageVerdict::Hostile
                               << neither(name) << QString() << QStringList();
        // A trailing slash with directory attributes, set by withDirectoryEntries, is still an
        // entry outside the allow-list.
        QTest::newRow("directory entry")
            << goodEntries() + QList<CraftedEntry>{{DB + "/sub/", {}}} << false << zip
            << allFrom(Anna) << roomy() << PackageVerdict::Hostile << neither(DB + "/sub/")
            << QString() << QStringList();
        // Ending in .msg/ makes it a directory, refused even though its stem is a valid item name.
        QTest::newRow("directory entry named like an item file")
            << goodEntries() + QList<CraftedEntry>{{DB + '/' + OtherItem + ".msg/", {}}} << false
            << zip << allFrom(Anna) << roomy() << PackageVerdict::Hostile
            << neither(DB + '/' + OtherItem + ".msg/") << QString() << QStringList();

        // Budgets, with small limits.
        {
            // With maxEntries at 2, three entries are refused while a good package's two pass, so
            // the limit is inclusive.
            PackageLimits two = roomy();
            two.maxEntries = 2;
            QTest::newRow("too many entries")
                << goodEntries() + QList<CraftedEntry>{{DB + '/' + OtherItem + ".msg", itemFile()}}
                << false << zip << allFrom(Anna) << two << PackageVerdict::Hostile
                << QStringLiteral("The package %1 holds 3 entries, more than 2").arg(D) << QString()
                << QStringList();
            QTest::newRow("as many entries as allowed")
                << goodEntries() << false << zip << allFrom(Anna) << two << PackageVerdict::Accepted
                << QString() << KeyA << QStringList();
        }
        {
            PackageLimits small = roomy();
            // maxItemFile applies to item files only. A 100-byte item passes, while info.xml,
            // which is longer than 100 bytes, is not held to this budget.
            small.maxItemFile = 100;
            QTest::newRow("item file over the budget")
                << goodEntries(itemFile(101)) << false << zip << allFrom(Anna) << small
                << PackageVerdict::Hostile
                << QStringLiteral("The package %1 holds an item file of 101 bytes, more than 100")
                       .arg(D)
                << QString() << QStringList();
            QTest::newRow("item file at the budget, info.xml over it")
                << goodEntries(itemFile(100)) << false << zip << allFrom(Anna) << small
                << PackageVerdict::Accepted << QString() << KeyA << QStringList();
        }
        {
            // The size the headers declare counts, not the bytes the archive holds (the deflated
            // zeros are far fewer).
            CraftedEntry claimed = zerosEntry(DB + '/' + Item + ".msg", 5000);
            // One byte below the 5000 bytes the header declares, so only the declared size can
            // cause the refusal.
            PackageLimits small = roomy();
            small.maxItemFile = 4999;
            QTest::newRow("item file over the budget by its declared size")
                << QList<CraftedEntry>{{DB + "/info.xml", info(Anna)}, claimed} << false << zip
                << allFrom(Anna) << small << PackageVerdict::Hostile
                << QStringLiteral("The package %1 holds an item file of 5000 bytes, more than 4999")
                       .arg(D)
                << QString() << QStringList();
        }
        {
            // A limit one byte below the total is refused as hostile, not left to wait.
            PackageLimits limit = roomy();
            limit.sizeLimit = total - 1;
            QTest::newRow("total size over the limit")
                << goodEntries() << false << zip << allFrom(Anna) << limit
                << PackageVerdict::Hostile
                << QStringLiteral("The package %1 unpacks to %2 bytes, more than the limit of %3")
                       .arg(D)
                       .arg(total)
                       .arg(total - 1)
                << QString() << QStringList();
            // When both the size limit and the room fall short, the limit decides the verdict:
            // hostile, not waits.
            limit.room = total - 2;
            QTest::newRow("total size over the limit and no room: hostile")
                << goodEntries() << false << zip << allFrom(Anna) << limit
                << PackageVerdict::Hostile
                << QStringLiteral("The package %1 unpacks to %2 bytes, more than the limit of %3")
                       .arg(D)
                       .arg(total)
                       .arg(total - 1)
                << QString() << QStringList();
            // Reset to roomy so only the two equalities apply. A total equal to both sizeLimit and
            // room is accepted.
            limit = roomy();
            limit.sizeLimit = total;
            limit.room = total;
            QTest::newRow("total size at the limit and the room")
                << goodEntries() << false << zip << allFrom(Anna) << limit
                << PackageVerdict::Accepted << QString() << KeyA << QStringList();
        }
        // Reason for a package that keeps within its limits but finds too little room.
        const auto waits = [](qint64 total, qint64 room) {
            return QStringLiteral("The package %1 unpacks to %2 bytes, but only %3 may be used in "
                                  "%4; it waits for the next e-mail of its package")
                .arg(D)
                .arg(total)
                .arg(room)
                .arg(RoomIn);
        };
        {
            PackageLimits full = roomy();
            full.room = total - 1;
            QTest::newRow("not enough room")
                << goodEntries() << false << zip << allFrom(Anna) << full << PackageVerdict::Waits
                << waits(total, total - 1) << QString() << QStringList();
            // A negative room, with the disk below its reserve, is reported as 0 bytes.
            full.room = -(qint64(1) << 20);
            QTest::newRow("no room at all, the disk under the reserve")
                << goodEntries() << false << zip << allFrom(Anna) << full << PackageVerdict::Waits
                << waits(total, 0) << QString() << QStringList();
            // Room is looked at before info.xml is read and the senders are.
            full.room = total - 1;
            QTest::newRow("not enough room, from another sender")
                << goodEntries() << false << zip << allFrom(Mallory) << full
                << PackageVerdict::Waits << waits(total, total - 1) << QString() << QStringList();
        }

        // info.xml.
        {
            // A DOCTYPE with an internal entity gets its own reason instead of the one for
            // unreadable XML.
            const QByteArray doctype = "<?xml version=\"1.0\"?>\n<!DOCTYPE Info [<!ENTITY a "
                                       "\"aaaa\">]>\n<Info><User>" +
                                       Anna.toUtf8() + "</User></Info>\n";
            QTest::newRow("DOCTYPE in info.xml")
                << QList<CraftedEntry>{{DB + "/info.xml", doctype},
                                       {DB + '/' + Item + ".msg", itemFile()}}
                << false << zip << allFrom(Anna) << roomy() << PackageVerdict::Hostile
                << QStringLiteral("The info.xml of package %1 holds a DOCTYPE").arg(D) << QString()
                << QStringList();
        }
        for (const auto &[row, bytes] : {
                 std::pair{"unreadable info.xml: cut short", QByteArray("<Info><User>anna@exa")},
                 std::pair{"unreadable info.xml: not XML", QByteArray("User=anna@example.test")},
                 std::pair{"unreadable info.xml: empty", QByteArray()},
             }) {
            const QString error = xmlErrorOf(bytes);
            // Guards the row: if the parser accepted these bytes, the expected reason could not
            // come out.
            QVERIFY2(!error.isEmpty(), row);
            QTest::newRow(row)
                << QList<CraftedEntry>{{DB + "/info.xml", bytes},
                                       {DB + '/' + Item + ".msg", itemFile()}}
                << false << zip << allFrom(Anna) << roomy() << PackageVerdict::Hostile
                << QStringLiteral("The info.xml of package %1 cannot be read: %2").arg(D, error)
                << QString() << QStringList();
        }

        // Senders against info.xml's User.
        QTest::newRow("all files from another sender than User")
            << goodEntries() << false << zip << allFrom(Mallory) << roomy()
            << PackageVerdict::Hostile << claims(Anna, ShownA, Mallory, ShownA) << QString()
            << QStringList();
        // Without User, the claimed user is empty, and the reason names anna, the files' sender,
        // with her key.
        QTest::newRow("info.xml without User")
            << QList<CraftedEntry>{{DB + "/info.xml", "<Info><FolderName>C</FolderName></Info>"},
                                   {DB + '/' + Item + ".msg", itemFile()}}
            << false << zip << allFrom(Anna) << roomy() << PackageVerdict::Hostile
            << claims({}, ShownA, Anna, ShownA) << QString() << QStringList();
        // An empty record: sender empty, both keys shown as none, and the package refused as
        // hostile.
        QTest::newRow("no sender record")
            << goodEntries() << false << zip << QByteArray() << roomy() << PackageVerdict::Hostile
            << claims(Anna, QStringLiteral("none"), {}, QStringLiteral("none")) << QString()
            << QStringList();
        // Only the archive is from Mallory. The package waits, and the .zip is named among the
        // files from others.
        QTest::newRow("part from another sender than User")
            << goodEntries() << false << zip
            << from(list, Anna) + from(D + QStringLiteral(".zip"), Mallory) << roomy()
            << PackageVerdict::Waits
            << claims(Anna, ShownA, Mallory, ShownA) +
                   QStringLiteral("; its files from others are removed")
            << QString() << zip;
        // The reverse case: the list is from Mallory, so only the .txt is named.
        QTest::newRow("part list from another sender than User")
            << goodEntries() << false << zip
            << from(list, Mallory) + from(D + QStringLiteral(".zip"), Anna) << roomy()
            << PackageVerdict::Waits
            << claims(Anna, ShownA, Mallory, ShownA) +
                   QStringLiteral("; its files from others are removed")
            << QString() << QStringList{list};
        // A file with no line in the record is treated as one from someone else: an empty sender
        // and the key none.
        QTest::newRow("part without a sender")
            << goodEntries() << false << zip << from(list, Anna) << roomy() << PackageVerdict::Waits
            << claims(Anna, ShownA, {}, QStringLiteral("none")) +
                   QStringLiteral("; its files from others are removed")
            << QString() << zip;
        // The same address with a different key on the archive still makes the archive a file from
        // others; the reason shows both keys.
        QTest::newRow("signer mismatch between files")
            << goodEntries() << false << zip
            << from(list, Anna, KeyA) + from(D + QStringLiteral(".zip"), Anna, KeyB) << roomy()
            << PackageVerdict::Waits
            << claims(Anna, ShownA, Anna, ShownB) +
                   QStringLiteral("; its files from others are removed")
            << QString() << zip;
        // An unsigned list beside a signed archive is also a mismatch, with none shown for the
        // list's key.
        QTest::newRow("part signed, part list unsigned")
            << goodEntries() << false << zip
            << from(list, Anna, {}) + from(D + QStringLiteral(".zip"), Anna, KeyB) << roomy()
            << PackageVerdict::Waits
            << claims(Anna, QStringLiteral("none"), Anna, ShownB) +
                   QStringLiteral("; its files from others are removed")
            << QString() << zip;
        // The list has the wrong sender and the archive the wrong key, so no file matches both.
        // The package is hostile and no files from others are named.
        QTest::newRow("part list from another sender, part signed by another key")
            << goodEntries() << false << zip
            << from(list, Mallory, KeyA) + from(D + QStringLiteral(".zip"), Anna, KeyB) << roomy()
            << PackageVerdict::Hostile << claims(Anna, ShownA, Mallory, ShownA) << QString()
            << QStringList();
    }

    // Builds the row's archive in a fresh temporary directory, runs the check on it, then compares
    // the verdict and the directory listing.
    void verdict()
    {
        QFETCH(QList<CraftedEntry>, entries);
        QFETCH(bool, split);
        QFETCH(QStringList, parts);
        QFETCH(QByteArray, senders);
        QFETCH(PackageLimits, limits);
        QFETCH(PackageVerdict::Kind, kind);
        QFETCH(QString, reason);
        QFETCH(QString, signer);
        QFETCH(QStringList, foreign);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString finalPart = dir.filePath(D + QStringLiteral(".zip"));
        // Writes the entries as real files under base and lets SplitZipWriter pack them at its
        // minimum part size. The parts column is replaced by the file names the writer returns.
        if (split) {
            const QString base = dir.filePath(QStringLiteral("base"));
            for (const CraftedEntry &e : entries) {
                const QString path = base + u'/' + QString::fromLatin1(e.name);
                QVERIFY(QDir().mkpath(QFileInfo(path).path()));
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                QCOMPARE(file.write(e.data), e.data.size());
            }
            parts.clear();
            for (const QString &path :
                 SplitZipWriter::write(base, D, finalPart, SplitZipWriter::MinimumPartSize))
                parts << QFileInfo(path).fileName();
            // More than two parts make sure the row really runs through the numbered parts.
            QVERIFY2(parts.size() > 2, qPrintable(parts.join(u' ')));
        } else {
            QFile file(finalPart);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // One piece: the crafted bytes, with directory attributes set on names ending in a
            // slash.
            const QByteArray zip = withDirectoryEntries(craftZip(entries));
            QCOMPARE(file.write(zip), zip.size());
        }
        const SplitZipReader archive(finalPart);
        // Taken once the archive is written, so the comparison at the end sees only what the check
        // itself changed.
        const QStringList before = listing(dir.path());

        const PackageVerdict verdict =
            CheckPackage(D, parts, archive, limits, Senders::parse(senders));

        QCOMPARE(verdict.kind, kind);
        QCOMPARE(verdict.reason, reason);
        QCOMPARE(verdict.signer, signer);
        QCOMPARE(verdict.foreignFiles, foreign);
        // The check decides; it removes and writes nothing.
        QCOMPARE(listing(dir.path()), before);
    }

    // An info.xml larger than its budget is refused by the archive before it is read.
    void infoOverItsBudget()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString finalPart = dir.filePath(D + QStringLiteral(".zip"));
        QFile file(finalPart);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray zip = craftZip(goodEntries());
        QCOMPARE(file.write(zip), zip.size());
        file.close();
        const SplitZipReader archive(finalPart);
        PackageLimits limits = roomy();
        // One byte below info.xml's size makes the reader throw ZipError with Hostile, so
        // CheckPackage returns no verdict.
        limits.maxInfoFile = info(Anna).size() - 1;
        try {
            (void)CheckPackage(D, {D + QStringLiteral(".zip")}, archive, limits,
                               Senders::parse(allFrom(Anna)));
            QFAIL("an info.xml over its budget was read");
        } catch (const ZipError &e) {
            QCOMPARE(e.fault(), ZipError::Hostile);
        }
        // At exactly its size, the same archive is accepted, so the budget is inclusive.
        limits.maxInfoFile = info(Anna).size();
        QCOMPARE(CheckPackage(D, {D + QStringLiteral(".zip")}, archive, limits,
                              Senders::parse(allFrom(Anna)))
                     .kind,
                 PackageVerdict::Accepted);
    }

    // The sender record as the reception writes it: one line a file, the newest per name; a line
    // with the address alone stands for every file.
    void senderRecord_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("key");

        const QString list = D + QStringLiteral(".txt");
        QTest::newRow("signed") << from(list, Anna) << list << Anna << KeyA;
        QTest::newRow("unsigned") << from(list, Anna, {}) << list << Anna << QString();
        QTest::newRow("without the fingerprint column")
            << (list + u'\t' + Anna + u'\n').toUtf8() << list << Anna << QString();
        // With no line for the name and no address-alone line, both address and key are empty.
        QTest::newRow("another file's line")
            << from(list, Anna) << D + QStringLiteral(".zip") << QString() << QString();
        // An address-alone line answers for any name, without a key.
        QTest::newRow("the address alone, for every file")
            << (Mallory + u'\n').toUtf8() << D + QStringLiteral(".zip") << Mallory << QString();
        // With the named line first, that name still gets anna and KeyA, not the later
        // address-alone line.
        QTest::newRow("a named line before the address alone")
            << from(list, Anna) + (Mallory + u'\n').toUtf8() << list << Anna << KeyA;
        // A line starting with TAB has an empty name and is skipped, not read as an address-alone
        // line.
        QTest::newRow("line beginning with a TAB is skipped")
            << ('\t' + Mallory + u'\n').toUtf8() << list << QString() << QString();
        // Empty text gives empty answers for any name.
        QTest::newRow("empty") << QByteArray() << list << QString() << QString();
    }
    void senderRecord()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QString, key);
        const Senders senders = Senders::parse(text);
        QCOMPARE(senders.of(name), address);
        QCOMPARE(senders.keyOf(name), key);
    }
};

// Creates only a QCoreApplication, since nothing here needs a window.
QTEST_GUILESS_MAIN(TestPackageCheck)
#include "tst_packagecheck.moc"
