/*
 * Tests the log file format and how a log is kept on disk. `formatLine` and `parseLine` turn a
 * record into one text line and back; the `LogFile` object holds records in memory, loads an
 * existing file when one is named, and with auto-save on writes after each add. Adds are checked
 * to append or rewrite depending on whether the file still matches what the log last left there.
 * Trimming to a size limit is checked with records of exact line lengths built by
 * `recordOfLength`, and the expected file content always comes from `fileContentOf`, so every
 * comparison is against the same format the log writes.
 */
#include "diagnostics/LogFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <sys/stat.h>

// Registered so that `LogRecord` can be a data column; the `toString` below makes QCOMPARE print
// both records when they differ.
Q_DECLARE_METATYPE(LogRecord)

char *toString(const LogRecord &record)
{
    return QTest::toString(
        QStringLiteral("{time \"%1\", severity %2, title \"%3\", description \"%4\"}")
            .arg(record.time)
            .arg(int(record.severity))
            .arg(record.title, record.description));
}

namespace {

// Defaults give the short time "t" and Error, so the expected lines in the tables stay short, as
// in "[t]Error>title>".
LogRecord record(const QString &title, const QString &description = {},
                 LogSeverity severity = LogSeverity::Error,
                 const QString &time = QStringLiteral("t"))
{
    return LogRecord{time, severity, title, description};
}

// A record whose file line, CR LF included, is `characters` long: "[t]Error>" + title + ">".
LogRecord recordOfLength(int characters, int number)
{
    // The 12 characters are "[t]Error>" (9), the closing ">" (1) and CR LF (2). For example, 20
    // gives an 8-character title "0xxxxxxx" for record number 0. The assertion keeps room for the
    // record number.
    const int titleLength = characters - 12;
    Q_ASSERT(titleLength >= 8);
    return record(QString::number(number).leftJustified(titleLength, u'x'));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Builds the exact bytes expected on disk for `records`: each line in the log's own format, ended
// by CR LF.
QByteArray fileContentOf(const QList<LogRecord> &records)
{
    QByteArray content;
    for (const LogRecord &r : records)
        content += LogFile::formatLine(r).toUtf8() + "\r\n";
    return content;
}

// The file's inode, or 0 when it is missing: a file that is replaced gets another one.
ino_t inodeOf(const QString &path)
{
    // 0 also when `stat` fails for any reason other than a missing file.
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// What happens to the file or the log between naming the file and the next add().
enum class Meanwhile { Nothing, FileDeleted, FileEmptied, LineAddedOutside, Cleared, AddedUnsaved };

} // namespace

// Registered so that the case of each data row can be a column.
Q_DECLARE_METATYPE(Meanwhile)

class TestLogFile : public QObject {
    Q_OBJECT
private slots:
    // The line written for a record, and the record read back from that line.
    void formatLine_data()
    {
        QTest::addColumn<LogRecord>("record");
        QTest::addColumn<QString>("line");
        QTest::addColumn<LogRecord>("readBack");

        // In most rows the record read back equals the one written; only line breaks are changed,
        // so that row passes its own read-back record.
        const auto row = [](const char *name, const LogRecord &r, const QString &line) {
            QTest::newRow(name) << r << line << r;
        };
        row("error with title", record("Exception Foo"), "[t]Error>Exception Foo>");
        row("empty record", record({}), "[t]Error>>");
        row("warning with description", record("a", "b", LogSeverity::Warning), "[t]Warning>a>b");
        row("information", record("a", "b", LogSeverity::Information), "[t]Information>a>b");
        // A ">" separates the title from the description, so inside the title it is doubled; the
        // description is last on the line and keeps single ">".
        row("> in title doubled", record("a > b"), "[t]Error>a >> b>");
        // "a>" becomes "a>>", then the separator ">", then "d": three in a row, read back as the
        // pair followed by the separator.
        row("title ending in >", record("a>", "d"), "[t]Error>a>>>d");
        row("> in description kept single", record("t", "x>y"), "[t]Error>t>x>y");
        row("non-ASCII text", record(QString::fromUtf8("K\xC3\xB6ln \xE2\x82\xAC")),
            QString::fromUtf8("[t]Error>K\xC3\xB6ln \xE2\x82\xAC>"));
        row("time with spaces", record("a", {}, LogSeverity::Error, "27.05.24 14:03:09 UTC"),
            "[27.05.24 14:03:09 UTC]Error>a>");
        QTest::newRow("line breaks become spaces")
            << record("a\r\nb\nc\rd", "e\nf") << "[t]Error>a b c d>e f" << record("a b c d", "e f");
    }
    void formatLine()
    {
        QFETCH(LogRecord, record);
        QFETCH(QString, line);
        QFETCH(LogRecord, readBack);
        QCOMPARE(LogFile::formatLine(record), line);
        const auto parsed = LogFile::parseLine(line);
        QVERIFY(parsed);
        QCOMPARE(*parsed, readBack);
    }

    // Lines that the log does not write itself: damaged or edited files.
    void parseLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<LogRecord>("expected");
        // Empty expected records are never compared, since the invalid rows stop at the
        // `has_value` check.
        QTest::newRow("empty line") << "" << false << LogRecord{};
        QTest::newRow("no opening bracket") << "t]Error>a>" << false << LogRecord{};
        QTest::newRow("no closing bracket") << "[t Error>a>" << false << LogRecord{};
        QTest::newRow("text before the bracket is skipped")
            << "xx[t]Error>a>b" << true << record("a", "b");
        QTest::newRow("unknown severity is information")
            << "[t]Fatal>a>" << true << record("a", {}, LogSeverity::Information);
        QTest::newRow("severity names are case-sensitive")
            << "[t]error>a>" << true << record("a", {}, LogSeverity::Information);
        // With no separator after the severity the title is empty, and the line still counts as a
        // record.
        QTest::newRow("no > after the severity") << "[t]Error" << true << record({});
        QTest::newRow("title without its closing >") << "[t]Error>abc" << true << record("abc");
        QTest::newRow("] inside the title") << "[t]Error>a]b>" << true << record("a]b");
        QTest::newRow("[ inside the time")
            << "[a[b]Error>x>" << true << record("x", {}, LogSeverity::Error, "a[b");
        // After "Error>" five ">" remain: two pairs give the title ">>", the fifth is the
        // separator, and "d" is the description.
        QTest::newRow("pairs before the end") << "[t]Error>>>>>>d" << true << record(">>", "d");
        // Only the title undoes doubling; the description is taken as it stands, ">>" and trailing
        // ">" included.
        QTest::newRow("description keeps everything")
            << "[t]Error>a>b>>c>" << true << record("a", "b>>c>");
    }
    void parseLine()
    {
        QFETCH(QString, line);
        QFETCH(bool, valid);
        QFETCH(LogRecord, expected);
        const auto parsed = LogFile::parseLine(line);
        QCOMPARE(parsed.has_value(), valid);
        if (valid)
            QCOMPARE(*parsed, expected);
    }

    // The file is UTF-8 with CR LF, and a restarted program reads the same records back, a ">"
    // in a message included.
    void survivesRestart()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("error.log");
        const QString message =
            QString::fromUtf8("Exception Exception: size > 10 in \xC3\xA9t\xC3\xA9");

        QList<LogRecord> written;
        {
            LogFile log;
            log.setFileName(path);
            log.setAutoSave(AutoSave::On);
            // An empty title still writes a line, which shows up as "]Error>>" in the file.
            log.add(QString());
            log.add(message);
            log.add(LogSeverity::Warning, "w", "details > here");
            // Copied inside the block so that the records can still be compared after the log has
            // been destroyed.
            written = log.records();
        }
        QCOMPARE(written.size(), 3);
        QCOMPARE(written.at(1).title, message);

        const QByteArray content = readFile(path);
        QVERIFY(content.contains("]Error>>\r\n"));
        QVERIFY(content.contains("size >> 10 in \xC3\xA9t\xC3\xA9>\r\n"));
        QVERIFY(content.endsWith("]Warning>w>details > here\r\n"));
        // Three line breaks in total, all CR LF: the two counts are equal only if no bare LF was
        // written.
        QCOMPARE(content.count("\r\n"), 3);
        QCOMPARE(content.count('\n'), 3);

        LogFile restarted;
        restarted.setFileName(path);
        QCOMPARE(restarted.records(), written);
    }

    // Naming an existing file replaces what was logged in memory; naming a missing one keeps it
    // and creates nothing.
    void setFileNameLoadsExistingFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        LogFile log;
        log.add("before the file was named");
        const QList<LogRecord> early = log.records();

        const QString missing = dir.filePath("missing.log");
        log.setFileName(missing);
        QCOMPARE(log.fileName(), missing);
        QCOMPARE(log.records(), early);
        QVERIFY(!QFile::exists(missing));

        const QString existing = dir.filePath("error.log");
        // The byte-order mark is skipped, the line without brackets is dropped, an LF ending and a
        // last line without any ending are both accepted, and the empty line gives no record:
        // three records in all.
        QVERIFY(writeFile(existing, "\xEF\xBB\xBF[a]Error>first>\r\n"
                                    "a continuation line without brackets\r\n"
                                    "[b]Warning>second>d\n"
                                    "\r\n"
                                    "[c]Error>>"));
        log.setFileName(existing);
        QCOMPARE(log.records(), (QList<LogRecord>{record("first", {}, LogSeverity::Error, "a"),
                                                  record("second", "d", LogSeverity::Warning, "b"),
                                                  record({}, {}, LogSeverity::Error, "c")}));
    }

    void autoSave()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("error.log");
        LogFile log;
        log.setFileName(path);
        // Auto-save is off until turned on, so the first add does not create the file.
        QCOMPARE(log.autoSave(), AutoSave::Off);

        log.add("kept in memory");
        QVERIFY(!QFile::exists(path));

        log.setAutoSave(AutoSave::On);
        log.add("written");
        // Turning auto-save on writes every record in memory, including the one added while it was
        // off.
        QCOMPARE(readFile(path), fileContentOf(log.records()));
        log.addRecords(QList<LogRecord>{record("one"), record("two")});
        QCOMPARE(log.records().size(), 4);
        QCOMPARE(readFile(path), fileContentOf(log.records()));
        // Hidden files are listed too, to show that no temporary file is left next to the log.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"error.log"});
    }

    // A file that cannot be written costs nothing but the file: the records stay in memory.
    void unwritableFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        LogFile log;
        // With no file name set, `save` fails.
        QVERIFY(!log.save());

        log.setFileName(dir.filePath("no such folder/error.log"));
        log.setAutoSave(AutoSave::On);
        log.add("still logged");
        QCOMPARE(log.records().size(), 1);
        QVERIFY(!log.save());

        // A folder in place of the file makes every write fail without removing the folder.
        QVERIFY(QDir(dir.path()).mkdir("error.log"));
        log.setFileName(dir.filePath("error.log"));
        QCOMPARE(log.records().size(), 1);
        log.add("again");
        QCOMPARE(log.records().size(), 2);
        QVERIFY(!log.save());
        QVERIFY(QFileInfo(dir.filePath("error.log")).isDir());
    }

    // Records added one after another to a log that holds `existing`; which of all of them
    // remain, given as the number of oldest ones that were dropped from memory and from the file
    // (which keeps dropped lines until they pass an eighth of the limit).
    void trimming_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QList<int>>("existing");
        QTest::addColumn<QList<int>>("added");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<int>("droppedFromFile");

        QTest::newRow("below the limit")
            << qint64(100) << QList<int>{20, 20} << QList<int>{20} << 0 << 0;
        // 20 + 20 + 20 reaches 60 exactly only when the oldest is counted, so all three stay.
        QTest::newRow("limit reached exactly by the oldest")
            << qint64(60) << QList<int>{20, 20} << QList<int>{20} << 0 << 0;
        // Newest first: 20 + 20 + 20 = 60 is the first sum to reach 50, so the third-newest stays
        // and the single older record goes.
        QTest::newRow("the line that reaches the limit stays")
            << qint64(50) << QList<int>{20, 20, 20} << QList<int>{20} << 1 << 1;
        // 20 + 20 = 40 reaches the limit exactly, so both older records go.
        QTest::newRow("limit reached exactly drops the older")
            << qint64(40) << QList<int>{20, 20, 20} << QList<int>{20} << 2 << 2;
        // The 80-character line alone exceeds 50 and is kept, while the two older lines are
        // dropped.
        QTest::newRow("one line longer than the limit is all that remains")
            << qint64(50) << QList<int>{20, 20} << QList<int>{80} << 2 << 2;
        QTest::newRow("no limit") << qint64(0) << QList<int>{20, 20, 20} << QList<int>{20} << 0
                                  << 0;
        // The margin is 160 / 8 = 20: one dropped line of 20 does not pass it, so the file keeps
        // that line.
        QTest::newRow("a dropped line within the margin stays in the file")
            << qint64(160) << QList<int>{20, 20, 20, 20, 20, 20, 20, 20} << QList<int>{20} << 1
            << 0;
        // Two dropped lines are 40, past the margin of 20, so the file is rewritten without them.
        QTest::newRow("dropped lines past the margin are rewritten away")
            << qint64(160) << QList<int>{20, 20, 20, 20, 20, 20, 20, 20} << QList<int>{20, 20} << 2
            << 2;

        // At the real limit: 1048 lines of 1000 characters and one of 576 are exactly 1048576.
        QList<int> full(1048, 1000);
        // 1048 × 1000 + 576 = 1048576, exactly the default limit.
        full.append(576);
        QTest::newRow("1 MiB reached by the oldest line")
            << qint64(1048576) << QList<int>(full.begin(), full.end() - 1) << QList<int>{576} << 0
            << 0;
        QTest::newRow("1 MiB: a short line still needs the oldest")
            << qint64(1048576) << full << QList<int>{100} << 0 << 0;
        // 1000 + 100 + 1047 × 1000 = 1048100 is still short of the limit, so the oldest
        // 576-character line is needed; the next 1000 reaches it, so the oldest goes.
        QTest::newRow("1 MiB: the oldest goes once the newest reach the limit")
            << qint64(1048576) << full << QList<int>{100, 1000} << 1 << 0;
        QTest::newRow("1 MiB: a long line drops several")
            << qint64(1048576) << full << QList<int>{100, 3500} << 3 << 0;
        // Each line of 1000 drops one of 1000; the margin is 131072 characters.
        QTest::newRow("1 MiB: 131 dropped lines stay in the file")
            << qint64(1048576) << full << QList<int>(131, 1000) << 131 << 0;
        // 132 × 1000 = 132000 passes 131072, while 131 × 1000 = 131000 did not.
        QTest::newRow("1 MiB: the 132nd dropped line makes the file rewritten")
            << qint64(1048576) << full << QList<int>(132, 1000) << 132 << 132;
        // After the rewrite at the 132nd drop, the 133rd dropped line again stays in the file.
        QTest::newRow("1 MiB: after the rewrite dropped lines gather again")
            << qint64(1048576) << full << QList<int>(133, 1000) << 133 << 132;
    }
    void trimming()
    {
        QFETCH(qint64, limit);
        QFETCH(QList<int>, existing);
        QFETCH(QList<int>, added);
        QFETCH(int, dropped);
        QFETCH(int, droppedFromFile);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        LogFile log;
        // A new log starts with a limit of 1048576; a limit of 0 turns trimming off.
        QCOMPARE(log.sizeLimit(), qint64(1048576));
        // Set before the file is named and before auto-save is on, so the first write already
        // trims.
        log.setSizeLimit(limit);
        log.setFileName(dir.filePath("error.log"));
        log.setAutoSave(AutoSave::On);

        QList<LogRecord> all;
        for (int length : existing)
            all.append(recordOfLength(length, all.size()));
        // The existing records are added in one call, then each new record is added by itself, so
        // every added record trims on its own.
        log.addRecords(all);
        for (int length : added) {
            const LogRecord r = recordOfLength(length, all.size());
            all.append(r);
            log.addRecords(QList<LogRecord>{r});
        }
        const QList<LogRecord> kept = all.mid(dropped);
        QCOMPARE(log.records().size(), kept.size());
        QCOMPARE(log.records(), kept);
        const QList<LogRecord> inFile = all.mid(droppedFromFile);
        QCOMPARE(readFile(log.fileName()), fileContentOf(inFile));

        // A restarted program reads every line of the file; its next record trims as above.
        LogFile restarted;
        restarted.setSizeLimit(limit);
        restarted.setFileName(log.fileName());
        // Lines still inside the margin are read back too: loading does not trim.
        QCOMPARE(restarted.records(), inFile);
    }

    // With auto-save on, add() appends to a file that is as the log left it, and rewrites any
    // other from memory; either way the file then holds exactly the records.
    void fileIsBroughtUpToDate_data()
    {
        QTest::addColumn<QByteArray>("fileBefore");
        QTest::addColumn<Meanwhile>("meanwhile");
        QTest::addColumn<bool>("appended");

        const QByteArray own = "[a]Error>first>\r\n[b]Warning>second>d\r\n";
        QTest::newRow("in the log's own form") << own << Meanwhile::Nothing << true;
        // A file with a byte-order mark, a cut-off line, a line without brackets, a line that
        // reads back in another form, or LF endings differs from the log's own output, so it is
        // rewritten, not appended.
        QTest::newRow("with a byte-order mark")
            << "\xEF\xBB\xBF" + own << Meanwhile::Nothing << false;
        QTest::newRow("last line cut off by a crash")
            << own + "[c]Error>thi" << Meanwhile::Nothing << false;
        QTest::newRow("line without brackets") << own + "continued\r\n"
                                               << Meanwhile::Nothing << false;
        QTest::newRow("line that reads back in another form")
            << "xx" + own << Meanwhile::Nothing << false;
        QTest::newRow("LF line ends")
            << QByteArray("[a]Error>first>\n") << Meanwhile::Nothing << false;
        // An empty file already matches an empty log, so the add appends.
        QTest::newRow("empty") << QByteArray("") << Meanwhile::Nothing << true;
        QTest::newRow("deleted since") << own << Meanwhile::FileDeleted << false;
        QTest::newRow("emptied since") << own << Meanwhile::FileEmptied << false;
        QTest::newRow("a line added by someone else")
            << own << Meanwhile::LineAddedOutside << false;
        QTest::newRow("log cleared in memory") << own << Meanwhile::Cleared << false;
        QTest::newRow("a record added with auto-save off")
            << own << Meanwhile::AddedUnsaved << false;
    }
    void fileIsBroughtUpToDate()
    {
        QFETCH(QByteArray, fileBefore);
        QFETCH(Meanwhile, meanwhile);
        QFETCH(bool, appended);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("error.log");
        QVERIFY(writeFile(path, fileBefore));
        LogFile log;
        log.setFileName(path);
        log.setAutoSave(AutoSave::On);
        switch (meanwhile) {
        case Meanwhile::Nothing:
            break;
        case Meanwhile::FileDeleted:
            QVERIFY(QFile::remove(path));
            break;
        case Meanwhile::FileEmptied:
            QVERIFY(writeFile(path, {}));
            break;
        case Meanwhile::LineAddedOutside: {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            QVERIFY(file.write("[x]Error>outside>\r\n") > 0);
            break;
        }
        case Meanwhile::Cleared:
            log.clear();
            break;
        case Meanwhile::AddedUnsaved:
            log.setAutoSave(AutoSave::Off);
            log.add("unsaved");
            log.setAutoSave(AutoSave::On);
            break;
        }
        // Taken after the change, so an unchanged inode afterwards means the add appended to the
        // same file and did not replace it.
        const ino_t before = inodeOf(path);

        log.add("new");
        QCOMPARE(log.records().last().title, "new");
        QCOMPARE(readFile(path), fileContentOf(log.records()));
        // A deleted file gives an inode of 0 here, which never counts as appended.
        QCOMPARE(before != 0 && inodeOf(path) == before, appended);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"error.log"});
    }

    // A file the log makes is private to its owner, as it names people and addresses, also
    // when it is made again after someone deleted it; one the owner opened up stays so.
    void filePermissions()
    {
        const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        const auto permissionsOf = [](const QString &path) {
            // Only the permission bits named by the mask are compared.
            return QFile::permissions(path) & QFileDevice::Permissions(0x7077);
        };
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("error.log");
        LogFile log;
        log.setFileName(path);
        log.setAutoSave(AutoSave::On);
        log.add("first");
        QCOMPARE(permissionsOf(path), ownerOnly);

        QVERIFY(QFile::remove(path));
        log.add("second");
        QCOMPARE(permissionsOf(path), ownerOnly);
        QCOMPARE(readFile(path), fileContentOf(log.records()));

        // The owner has opened the file up for group reads; the next add must keep that and must
        // not set it back to owner-only.
        QVERIFY(QFile::setPermissions(path, ownerOnly | QFileDevice::ReadGroup));
        log.add("third");
        QCOMPARE(permissionsOf(path), ownerOnly | QFileDevice::ReadGroup);
        QCOMPARE(readFile(path), fileContentOf(log.records()));
    }

    // Loading a file longer than the limit keeps every line; the next record trims.
    void loadingDoesNotTrim()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QList<LogRecord> old{recordOfLength(30, 0), recordOfLength(30, 1),
                                   recordOfLength(30, 2)};
        QVERIFY(writeFile(dir.filePath("error.log"), fileContentOf(old)));

        LogFile log;
        // Three 30-character lines are 90, more than 40, and all of them load anyway.
        log.setSizeLimit(40);
        log.setFileName(dir.filePath("error.log"));
        QCOMPARE(log.records(), old);

        const LogRecord next = recordOfLength(20, 3);
        // Newest first: 20 + 30 = 50 reaches 40, so only the newest loaded line stays next to the
        // new record.
        log.addRecords(QList<LogRecord>{next});
        QCOMPARE(log.records(), (QList<LogRecord>{old.at(2), next}));
    }

    void timeText()
    {
        const QDateTime when(QDate(2024, 5, 27), QTime(14, 3, 9), QTimeZone::utc());
        // Short date and time of the given locale, then "UTC".
        QCOMPARE(LogFile::timeText(when, QLocale(QLocale::German, QLocale::Germany)),
                 "27.05.24 14:03:09 UTC");
        QCOMPARE(LogFile::timeText(when, QLocale(QLocale::English, QLocale::UnitedStates)),
                 "5/27/24 2:03:09 PM UTC");
    }

    // add() fills in the current time and the default severity.
    void addStampsRecord()
    {
        LogFile log;
        // The time is taken before and after the add, so a second that ticks over during the add
        // still matches one of the two.
        const QString before = LogFile::timeText(QDateTime::currentDateTime());
        log.add("title", "description");
        const QString after = LogFile::timeText(QDateTime::currentDateTime());
        QCOMPARE(log.records().size(), 1);
        const LogRecord &r = log.records().first();
        QVERIFY2(r.time == before || r.time == after, qPrintable(r.time));
        QCOMPARE(r.severity, LogSeverity::Error);
        QCOMPARE(r.title, "title");
        QCOMPARE(r.description, "description");
    }
};

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
