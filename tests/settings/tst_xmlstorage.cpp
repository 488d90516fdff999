/*
 * Tests XmlStorage, which maps backslash-separated keys onto nested XML elements in a file. There
 * are three option sets. With configOptions every write is saved at once and a file changed by
 * another program is reread. With exportMapOptions saving waits for a one-second single-shot timer
 * and the tree in memory is kept. With packageInfoOptions nothing reaches the file until the store
 * is detached. The tests cover name cleaning, defaults, integer parsing, batches, a crash before
 * the rename in a forked child, setting aside unreadable files and reporting failed saves.
 */
#include "platform/AtomicFile.h"
#include "settings/XmlStorage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns an empty array when the file cannot be opened, so a missing file compares equal to empty
// content.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes bytes directly, bypassing XmlStorage, to act as another program or a damaged file.
void writeRaw(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

} // namespace

class TestXmlStorage : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void cleanSegment_data()
    {
        QTest::addColumn<QString>("segment");
        QTest::addColumn<QString>("name");
        // Letters, digits and the characters '-', '.', ':' and '_' pass through unchanged.
        QTest::newRow("kept as it is") << "a-b.c:d_E9"
                                       << "a-b.c:d_E9";
        QTest::newRow("leading digit kept") << "0001ABCD"
                                            << "0001ABCD";
        // Each other character becomes one '_', as with the space here, the percent signs, the tab
        // and the non-ASCII letter.
        QTest::newRow("space") << "Monitored Folders"
                               << "Monitored_Folders";
        QTest::newRow("percent") << "%FORM_NAME%"
                                 << "_FORM_NAME_";
        QTest::newRow("tab inside") << "a\tb"
                                    << "a_b";
        // White space and control characters at both ends are trimmed before any replacing, so
        // only "x" is left.
        QTest::newRow("ends trimmed, control characters too") << QString(" \t\x01x\n ") << "x";
        QTest::newRow("non-ascii letter") << QString::fromUtf8("K\xC3\xB6ln") << "K_ln";
        // A no-break space counts as white space, so it is replaced inside the name just as a
        // space is.
        QTest::newRow("no-break space is white space") << QString("a") + QChar(0xA0) + "b"
                                                       << "a_b";
    }
    void cleanSegment()
    {
        QFETCH(QString, segment);
        QFETCH(QString, name);
        QCOMPARE(XmlStorage::cleanSegment(segment), name);
    }

    void keysDifferingOnlyInCleanedCharactersShareOneElement()
    {
        const QString file = path("shared.xml");
        {
            XmlStorage store(XmlStorage::configOptions());
            store.setFileName(file);
            store.writeString(u"Shared Folders\\x", "1");
            // Both keys clean to Shared_Folders, so this write replaces the first one.
            store.writeString(u"Shared%Folders\\x", "2");
            QCOMPARE(store.readString(u"Shared_Folders\\x"), QString("2"));
        }
        // The file holds exactly one element for the two keys.
        QCOMPARE(readAll(file).count("<Shared_Folders>"), 1);
    }

    void readsOfMissingKeysReturnTheDefaultAndCreateNothing()
    {
        const QString file = path("untouched.xml");
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(file);
        QCOMPARE(store.readString(u"MainForm\\Extension", ".zip"), QString(".zip"));
        QCOMPARE(store.readInteger(u"MainForm\\ItemsVST\\Column0Width", 184), 184);
        QVERIFY(!store.valueExists(u"MainForm\\Extension"));
        QVERIFY(!store.valueExists(u"MainForm"));
        // Reads alone never create the file.
        QVERIFY(!QFile::exists(file));

        store.writeString(u"MainForm\\MonitoredFolders", "A,B");
        const QByteArray written = readAll(file);
        QVERIFY(written.contains("<MonitoredFolders>A,B</MonitoredFolders>"));
        // Only the written key appears; the defaults given to earlier reads were never stored.
        QVERIFY(!written.contains("Extension"));
    }

    void readInteger_data()
    {
        // A null string marks the row where the key is missing, which differs from the empty-text
        // row.
        QTest::addColumn<QString>("stored"); // null: key missing
        QTest::addColumn<int>("expected");
        QTest::newRow("missing gives the default") << QString() << 42;
        QTest::newRow("number") << "240" << 240;
        QTest::newRow("negative") << "-3" << -3;
        // Any text that is not wholly a decimal int reads as -1, not as the default: empty text,
        // words, trailing text, leading space and hexadecimal.
        QTest::newRow("empty text") << "" << -1;
        QTest::newRow("word") << "abc" << -1;
        QTest::newRow("number then text") << "12px" << -1;
        QTest::newRow("surrounding space") << " 5" << -1;
        QTest::newRow("hexadecimal") << "0x10" << -1;
        // 99999999999 exceeds the int maximum of 2147483647, so it reads as -1.
        QTest::newRow("too large") << "99999999999" << -1;
    }
    void readInteger()
    {
        QFETCH(QString, stored);
        QFETCH(int, expected);
        // No file name is set, so the values live only in memory.
        XmlStorage store(XmlStorage::packageInfoOptions());
        if (!stored.isNull())
            store.writeString(u"Key", stored);
        QCOMPARE(store.readInteger(u"Key", 42), expected);
    }

    void configChangedByAnotherProgramIsSeenAndKept()
    {
        const QString file = path("config.xml");
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(file);
        store.writeString(u"MainForm\\Extension", ".zip");

        writeRaw(file, "<Configuration><MainForm><Extension>.zip</Extension>"
                       "<MonitoredFolders>EDITED</MonitoredFolders></MainForm></Configuration>");
        // The file was replaced behind the store's back, and the next read sees the edit.
        QCOMPARE(store.readString(u"MainForm\\MonitoredFolders"), QString("EDITED"));

        writeRaw(file, "<Configuration><MainForm><MonitoredFolders>AGAIN</MonitoredFolders>"
                       "</MainForm></Configuration>");
        // The file now lacks Extension; this write is merged into the file's current content
        // rather than the store's stale tree, so Extension stays gone and AGAIN is kept.
        store.writeString(u"MainForm\\FormVersion", "0");
        XmlStorage other(XmlStorage::configOptions());
        other.setFileName(file);
        QCOMPARE(other.readString(u"MainForm\\MonitoredFolders"), QString("AGAIN"));
        QCOMPARE(other.readString(u"MainForm\\FormVersion"), QString("0"));
        QVERIFY(!other.valueExists(u"MainForm\\Extension"));
    }

    // A group of writes reaches the file whole or not at all: a reader in between sees none of it.
    void aBatchReachesTheFileInOneWrite()
    {
        const QString file = path("batch.xml");
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(file);
        store.writeString(u"Shared\\UserCount", "1");
        // Each call builds a fresh reader, so it sees only what is on disk.
        auto onDisk = [&file](QStringView key) {
            XmlStorage reader(XmlStorage::configOptions());
            reader.setFileName(file);
            return reader.readString(key);
        };
        {
            // While the batch lives, the writes below stay in memory, as the two on-disk checks
            // show.
            XmlStorage::Batch batch(store);
            store.writeString(u"Shared\\UserCount", "2");
            store.writeString(u"Shared\\User1\\Email", "cleo@example.test");
            QCOMPARE(onDisk(u"Shared\\UserCount"), QString("1"));
            QCOMPARE(onDisk(u"Shared\\User1\\Email"), QString());
            // After the commit and the end of the batch, both writes are on disk together.
            batch.commit();
        }
        QCOMPARE(onDisk(u"Shared\\UserCount"), QString("2"));
        QCOMPARE(onDisk(u"Shared\\User1\\Email"), QString("cleo@example.test"));
        // Without a batch every write is saved at once again.
        store.writeString(u"Shared\\UserCount", "3");
        QCOMPARE(onDisk(u"Shared\\UserCount"), QString("3"));
    }

    void crashBeforeTheRenameLeavesTheOldFile()
    {
        const QString file = path("crash.xml");
        {
            XmlStorage store(XmlStorage::configOptions());
            store.setFileName(file);
            store.writeString(u"MainForm\\Value", "old");
        }
        const QByteArray before = readAll(file);

        // The crash ends only the child, so the parent can still inspect the file afterwards.
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // For the child's lifetime the beforeRename hook is replaced by one that exits with
            // status 7 before the new file is renamed over the old.
            const ScopedSubstitute<void(const QString &)> crash(AtomicFileTesting::beforeRename(),
                                                                [](const QString &) { _exit(7); });
            XmlStorage store(XmlStorage::configOptions());
            store.setFileName(file);
            // The long value makes the new content clearly differ from the old.
            store.writeString(u"MainForm\\Value", QString(100000, u'n'));
            _exit(0); // not reached: the hook ends the process first
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        // Exit status 7 proves that the hook ran and the child did not exit normally.
        QCOMPARE(WEXITSTATUS(status), 7);

        // The file is byte for byte what it was before the crash.
        QCOMPARE(readAll(file), before);
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(file);
        QCOMPARE(store.readString(u"MainForm\\Value"), QString("old"));
    }

    void exportMapIsSavedByItsTimer()
    {
        const QString file = path("user.uxm");
        XmlStorage store(XmlStorage::exportMapOptions());
        store.setFileName(file);
        QTimer &timer = store.autoSaveTimer();
        QVERIFY(!timer.isActive());

        store.writeString(u"F1\\I1", "FILE1");
        // The first write starts a single-shot 1000 ms timer, and nothing reaches the disk yet.
        QVERIFY(timer.isActive());
        QVERIFY(timer.isSingleShot());
        QCOMPARE(timer.interval(), 1000);
        QVERIFY(!QFile::exists(file));

        // Later changes ride on the running timer rather than pushing the save further away.
        const int id = timer.timerId();
        store.writeString(u"F1\\FILE1", "I1");
        // An unchanged timer id shows the timer was not restarted.
        QCOMPARE(timer.timerId(), id);

        // Emitting timeout directly runs the save without waiting for the interval.
        QVERIFY(QMetaObject::invokeMethod(&timer, "timeout"));
        QVERIFY(!store.hasUnsavedChanges());
        XmlStorage reread(XmlStorage::exportMapOptions());
        reread.setFileName(file);
        QCOMPARE(reread.readString(u"F1\\I1"), QString("FILE1"));
        QCOMPARE(reread.readString(u"F1\\FILE1"), QString("I1"));
    }

    void exportMapIsNotReloadedBehindItsBack()
    {
        const QString file = path("user2.uxm");
        XmlStorage store(XmlStorage::exportMapOptions());
        store.setFileName(file);
        store.writeString(u"END\\Folders\\F", "DIR");
        store.flush();
        writeRaw(file, "<Info/>");
        // The store keeps its own tree and does not reread the file that was overwritten after the
        // flush.
        QCOMPARE(store.readString(u"END\\Folders\\F"), QString("DIR"));
    }

    void detachingWritesAndKeepsOtherKeys()
    {
        const QString file = path("pkg/info.xml");
        QVERIFY(QDir().mkpath(path("pkg")));
        writeRaw(file, "<Info><DeletedItems>A,B</DeletedItems><Old>x</Old></Info>");
        XmlStorage info(XmlStorage::packageInfoOptions());
        info.setFileName(file);
        info.writeString(u"User", "me@example.org");
        info.deleteValue(u"Old");
        // Deleting a key that does not exist must not throw.
        info.deleteValue(u"Missing\\Key");
        // While attached, the package info store has written nothing.
        QVERIFY(!readAll(file).contains("me@"));
        // Detaching with an empty name saves the pending changes and leaves the store without
        // values, so reads give defaults.
        info.setFileName(QString());
        QCOMPARE(info.readString(u"User", "none"), QString("none"));

        XmlStorage reread(XmlStorage::packageInfoOptions());
        reread.setFileName(file);
        QCOMPARE(reread.readString(u"User"), QString("me@example.org"));
        QCOMPARE(reread.readString(u"DeletedItems"), QString("A,B"));
        // The saved file merges the new User with the untouched DeletedItems, and Old is gone.
        QVERIFY(!reread.valueExists(u"Old"));
    }

    void unreadableFileIsSetAsideNotOverwritten_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("truncated") << QByteArray("<Configuration><MainForm><Exten");
        QTest::newRow("doctype") << QByteArray("<!DOCTYPE x><Configuration/>");
        // The config store expects a Configuration root, so an Info root counts as unreadable.
        QTest::newRow("another root") << QByteArray("<Info/>");
    }
    void unreadableFileIsSetAsideNotOverwritten()
    {
        QFETCH(QByteArray, content);
        const QString file = path("broken.xml");
        // All rows share one file name, so a .broken copy left by an earlier row is removed first.
        QFile::remove(file + ".broken");
        writeRaw(file, content);
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(file);
        // An unreadable file reads as empty, so the default comes back.
        QCOMPARE(store.readString(u"MainForm\\Extension", ".zip"), QString(".zip"));
        store.writeString(u"MainForm\\Extension", ".zip");
        // The first save moves the unreadable bytes aside to a .broken file before writing the new
        // content.
        QCOMPARE(readAll(file + ".broken"), content);
        QVERIFY(readAll(file).contains("<Extension>.zip</Extension>"));
    }

    void failedSaveIsReported()
    {
        XmlStorage store(XmlStorage::configOptions());
        writeRaw(path("blocker"), "x");
        // A plain file named blocker stops the directory from being made, so the save fails.
        store.setFileName(path("blocker/config.xml"));
        QVERIFY_THROWS_EXCEPTION(Exception, store.writeString(u"MainForm\\A", "1"));
        // The value stays in memory after the failed save.
        QCOMPARE(store.readString(u"MainForm\\A"), QString("1"));
    }

    void detachingFromAFileThatCannotBeWrittenStillMovesOn()
    {
        writeRaw(path("blocker2"), "x");
        XmlStorage info(XmlStorage::packageInfoOptions());
        info.setFileName(path("blocker2/info.xml"));
        info.writeString(u"User", "lost@example.org");
        const QString next = path("next-info.xml");
        // Switching files first saves to the old file; that save throws, yet the switch still
        // happens and the unsaved value is dropped.
        QVERIFY_THROWS_EXCEPTION(Exception, info.setFileName(next));
        QCOMPARE(info.fileName(), next);
        QVERIFY(!info.valueExists(u"User"));
        info.writeString(u"User", "kept@example.org");
        info.setFileName(QString());
        // Detaching saves to the new file.
        QVERIFY(readAll(next).contains("kept@example.org"));
    }

    void largeFolderRoundTrips()
    {
        const QString file = path("big.uxm");
        {
            XmlStorage store(XmlStorage::exportMapOptions());
            store.setFileName(file);
            for (int i = 0; i < 5000; ++i) {
                store.writeString(QStringLiteral("F\\I%1").arg(i), QStringLiteral("D%1").arg(i));
                store.writeString(QStringLiteral("F\\D%1").arg(i), QStringLiteral("I%1").arg(i));
            }
            for (int i = 0; i < 5000; i += 2)
                store.deleteValue(QStringLiteral("F\\I%1").arg(i));
        } // the destructor saves
        XmlStorage store(XmlStorage::exportMapOptions());
        store.setFileName(file);
        for (int i = 0; i < 5000; ++i) {
            QCOMPARE(store.valueExists(QStringLiteral("F\\I%1").arg(i)), i % 2 == 1);
            QCOMPARE(store.readString(QStringLiteral("F\\D%1").arg(i)),
                     QStringLiteral("I%1").arg(i));
        }
    }
};

QTEST_GUILESS_MAIN(TestXmlStorage)
#include "tst_xmlstorage.moc"
