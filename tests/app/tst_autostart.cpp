#include "app/Autostart.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The autostart entry: where it lives, what it starts, and that the file alone says whether the
// program starts at login.
class TestAutostart : public QObject {
    Q_OBJECT
private:
    static QByteArray entry()
    {
        QFile file(Autostart::entryPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void init() { QFile::remove(Autostart::entryPath()); }

    void livesInTheConfigHome()
    {
        QCOMPARE(Autostart::entryPath(),
                 qEnvironmentVariable("XDG_CONFIG_HOME") +
                     QStringLiteral("/autostart/org.drumel.Quorvel.desktop"));
    }

    // What the Exec line says for a program path (the desktop file's quoting and escapes).
    void execLine_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("exec");
        QTest::newRow("plain") << QStringLiteral("/usr/bin/Quorvel")
                               << QByteArray("Exec=/usr/bin/Quorvel");
        QTest::newRow("a space") << QStringLiteral("/opt/my apps/Quorvel")
                                 << QByteArray("Exec=\"/opt/my apps/Quorvel\"");
        QTest::newRow("quote, dollar and backslash")
            << QStringLiteral("/opt/a\"b$c\\d/Quorvel")
            << QByteArray("Exec=\"/opt/a\\\\\"b\\\\$c\\\\\\\\d/Quorvel\"");
        QTest::newRow("a percent sign is not a field code")
            << QStringLiteral("/opt/100%/Quorvel") << QByteArray("Exec=/opt/100%%/Quorvel");
        QTest::newRow("a line break stays on the line")
            << QStringLiteral("/opt/a\nb\tc/Quorvel")
            << QByteArray("Exec=\"/opt/a\\nb\\tc/Quorvel\"");
    }
    void execLine()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, exec);
        const QList<QByteArray> lines = Autostart::entryText(program).split('\n');
        QVERIFY2(lines.contains(exec), Autostart::entryText(program).constData());
        // Started to the tray: never with "gui".
        QVERIFY(!Autostart::entryText(program).contains(" gui"));

        // What the desktop's own checker says of the whole entry.
        const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
        if (validator.isEmpty())
            QSKIP("desktop-file-validate is not installed");
        QTemporaryDir dir;
        QFile file(dir.filePath("org.drumel.Quorvel.desktop"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(Autostart::entryText(program));
        file.close();
        QProcess validate;
        validate.start(validator, {file.fileName()});
        QVERIFY(validate.waitForFinished(30000));
        const QByteArray said = validate.readAllStandardOutput() + validate.readAllStandardError();
        QVERIFY2(validate.exitCode() == 0 && said.isEmpty(), said.constData());
    }

    void onAndOff()
    {
        QVERIFY(!Autostart::enabled());
        Autostart::set(Autostart::StartAtLogin::Yes, QStringLiteral("/usr/bin/Quorvel"));
        QVERIFY(Autostart::enabled());
        QVERIFY(entry().startsWith("[Desktop Entry]\nType=Application\n"));
        Autostart::set(Autostart::StartAtLogin::Yes, QStringLiteral("/usr/bin/Quorvel"));
        QVERIFY(Autostart::enabled());
        Autostart::set(Autostart::StartAtLogin::No, QStringLiteral("/usr/bin/Quorvel"));
        QVERIFY(!Autostart::enabled());
        QVERIFY(!QFileInfo::exists(Autostart::entryPath()));
        // Off twice is no error.
        Autostart::set(Autostart::StartAtLogin::No, QStringLiteral("/usr/bin/Quorvel"));
    }

    // An entry as the desktop's settings or a person left it: turned off in place, or not.
    void entryWrittenElsewhere_data()
    {
        QTest::addColumn<QByteArray>("added");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("as written") << QByteArray() << true;
        QTest::newRow("hidden") << QByteArray("Hidden=true\n") << false;
        QTest::newRow("hidden, spaced") << QByteArray("Hidden = true\n") << false;
        QTest::newRow("not hidden") << QByteArray("Hidden=false\n") << true;
        QTest::newRow("switched off by GNOME")
            << QByteArray("X-GNOME-Autostart-enabled=false\n") << false;
        QTest::newRow("hidden in an action, not the entry")
            << QByteArray("[Desktop Action Quit]\nName=Quit\nExec=true\nHidden=true\n") << true;
    }
    void entryWrittenElsewhere()
    {
        QFETCH(QByteArray, added);
        QFETCH(bool, enabled);
        Autostart::set(Autostart::StartAtLogin::Yes, QStringLiteral("/usr/bin/Quorvel"));
        QByteArray text = Autostart::entryText(QStringLiteral("/usr/bin/Quorvel"));
        // The row's own GNOME switch is the only one.
        text.replace("X-GNOME-Autostart-enabled=true\n", "");
        QFile file(Autostart::entryPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text + added);
        file.close();
        QCOMPARE(Autostart::enabled(), enabled);
        // Turned on from the menu, a hidden entry is written anew.
        Autostart::set(Autostart::StartAtLogin::Yes, QStringLiteral("/usr/bin/Quorvel"));
        QVERIFY(Autostart::enabled());
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
