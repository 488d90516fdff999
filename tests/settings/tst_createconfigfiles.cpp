/*
 * Tests the start-up path for settings. SettingsDirectory names the folder under XDG_DATA_HOME.
 * CreateConfigFiles creates that folder and points the LogFile and XmlStorage at their files
 * inside it. Each file appears on its first write, not at setup. Other tests check that the folder
 * and files end up owner-only even under a loose umask or after an earlier loose start, that a
 * folder which cannot be made throws Exception, and that ReadAppVersion returns a three-part
 * number.
 */
#include "diagnostics/LogFile.h"
#include "settings/DruUtils.h"
#include "settings/XmlStorage.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <sys/stat.h>

class TestCreateConfigFiles : public QObject {
    Q_OBJECT
private slots:
    void firstStartCreatesTheTreeAndNamesTheFiles()
    {
        // Each test runs with a fresh XDG data home of its own.
        const QString dir = SettingsDirectory("Quorvel for Outlook");
        // The program name goes under a fixed vendor folder below XDG_DATA_HOME.
        QCOMPARE(dir, qEnvironmentVariable("XDG_DATA_HOME") + "/Drumel/Quorvel for Outlook");
        QVERIFY(!QDir(dir).exists());

        LogFile log;
        XmlStorage settings(XmlStorage::configOptions());
        CreateConfigFiles(dir, log, settings);
        QVERIFY(QDir(dir).exists());
        QCOMPARE(log.fileName(), dir + "/error.log");
        QCOMPARE(settings.fileName(), dir + "/config.xml");
        // XmlStorage only creates config.xml when the first value is written.
        QVERIFY(!QFile::exists(dir + "/config.xml")); // created by the first write

        log.add("first record");
        QVERIFY(QFile::exists(dir + "/error.log")); // the log saves itself after every record
        settings.writeString(u"MainForm\\Extension", ".zip");
        QVERIFY(QFile::exists(dir + "/config.xml"));
    }

    // The settings directory names the people each folder is shared with: 0700, its files 0600
    // under any umask, also when an earlier start left them readable by others.
    void theDirectoryIsPrivate_data()
    {
        QTest::addColumn<bool>("loosenedBefore");
        QTest::newRow("first start") << false;
        QTest::newRow("a directory left readable by others") << true;
    }
    void theDirectoryIsPrivate()
    {
        QFETCH(bool, loosenedBefore);
        // A 022 umask would leave new files readable by group and others, so the 0700/0600 checks
        // prove that modes are set explicitly. The scope guard restores the caller's umask even
        // when a check returns early.
        const mode_t savedMask = ::umask(022);
        const auto restore = qScopeGuard([savedMask] { ::umask(savedMask); });
        // The data tag goes into the directory name, so each row gets a separate folder.
        const QString dir = SettingsDirectory(QStringLiteral("Modes ") + QTest::currentDataTag());
        const QStringList files{"config.xml", "user.uxm", "error.log"};
        const auto modeOf = [](const QString &path) {
            struct stat st {};
            // A failed stat returns 07777, which matches no expected mode, so a missing file fails
            // the check.
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777
                                                                         : 07777;
        };
        if (loosenedBefore) {
            QVERIFY(QDir().mkpath(dir));
            // In Qt permission flags, 0x7755 gives group and others read and execute on the
            // folder, and 0x6644 below gives them read on each file.
            QVERIFY(QFile::setPermissions(dir, QFileDevice::Permissions(0x7755)));
            for (const QString &name : files) {
                QFile f(dir + u'/' + name);
                QVERIFY(f.open(QIODevice::WriteOnly));
                QVERIFY(f.setPermissions(QFileDevice::Permissions(0x6644)));
            }
        }
        LogFile log;
        XmlStorage settings(XmlStorage::configOptions());
        CreateConfigFiles(dir, log, settings);
        log.add("a record");
        settings.writeString(u"MainForm\\Extension", ".zip");
        QCOMPARE(modeOf(dir), mode_t(0700));
        for (const char *name : {"config.xml", "error.log"})
            QVERIFY2(modeOf(dir + u'/' + QLatin1String(name)) == 0600, name);
        // user.uxm exists only in the loosened row and nothing in this test writes it, so its mode
        // is checked only there, after CreateConfigFiles has tightened it.
        if (loosenedBefore)
            QCOMPARE(modeOf(dir + "/user.uxm"), mode_t(0600));
    }

    void aFolderThatCannotBeMadeIsAnError()
    {
        // A plain file in the path keeps the "/sub" folder from being made beneath it.
        QFile blocker(QDir::temp().filePath("quorvel-blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        LogFile log;
        XmlStorage settings(XmlStorage::configOptions());
        QVERIFY_THROWS_EXCEPTION(Exception,
                                 CreateConfigFiles(blocker.fileName() + "/sub", log, settings));
        blocker.remove();
    }

    void versionIsMajorMinorRelease()
    {
        // The whole string must be digits in three dot-separated groups, such as 1.2.3, with
        // nothing before or after.
        QVERIFY(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(ReadAppVersion()).hasMatch());
    }
};

QTEST_GUILESS_MAIN(TestCreateConfigFiles)
#include "tst_createconfigfiles.moc"
