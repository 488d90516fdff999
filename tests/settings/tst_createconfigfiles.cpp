#include "diagnostics/LogFile.h"
#include "settings/DruUtils.h"
#include "settings/XmlStorage.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

class TestCreateConfigFiles : public QObject {
    Q_OBJECT
private slots:
    void firstStartCreatesTheTreeAndNamesTheFiles()
    {
        // Each test runs with a fresh XDG data home of its own.
        const QString dir = SettingsDirectory("Quorvel for Outlook");
        QCOMPARE(dir, qEnvironmentVariable("XDG_DATA_HOME") + "/Drumel/Quorvel for Outlook");
        QVERIFY(!QDir(dir).exists());

        LogFile log;
        XmlStorage settings(XmlStorage::configOptions());
        CreateConfigFiles(dir, log, settings);
        QVERIFY(QDir(dir).exists());
        QCOMPARE(log.fileName(), dir + "/error.log");
        QCOMPARE(settings.fileName(), dir + "/config.xml");
        QVERIFY(!QFile::exists(dir + "/config.xml")); // created by the first write

        log.add("first record");
        QVERIFY(QFile::exists(dir + "/error.log")); // the log saves itself after every record
        settings.writeString(u"MainForm\\Extension", ".zip");
        QVERIFY(QFile::exists(dir + "/config.xml"));
    }

    void aFolderThatCannotBeMadeIsAnError()
    {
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
        QVERIFY(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(ReadAppVersion()).hasMatch());
    }
};

QTEST_GUILESS_MAIN(TestCreateConfigFiles)
#include "tst_createconfigfiles.moc"
