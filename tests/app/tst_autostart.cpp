#include "app/Autostart.h"

#include <QFile>
#include <QFileInfo>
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
    }
    void execLine()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, exec);
        const QList<QByteArray> lines = Autostart::entryText(program).split('\n');
        QVERIFY2(lines.contains(exec), Autostart::entryText(program).constData());
        // Started to the tray: never with "gui".
        QVERIFY(!Autostart::entryText(program).contains(" gui"));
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

    // An entry the desktop's settings turned off stays in place, hidden.
    void aHiddenEntryIsOff()
    {
        Autostart::set(Autostart::StartAtLogin::Yes, QStringLiteral("/usr/bin/Quorvel"));
        QFile file(Autostart::entryPath());
        QVERIFY(file.open(QIODevice::Append));
        file.write("Hidden=true\n");
        file.close();
        QVERIFY(!Autostart::enabled());
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
