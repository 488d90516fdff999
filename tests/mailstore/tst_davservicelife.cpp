// The service's life in the program's process: what stops it from starting, Radicale started again
// after it died, and a synchronisation after a write reported by Radicale's hook. Real Radicale and
// vdirsyncer; the password is handed over directly (the Secret Service has a test of its own).

#include "mailstore/dav/DavService.h"
#include "support/ToolRunner.h"

#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace mailstore;
using namespace mailstore::dav;

namespace {

constexpr int StartTimeout = 60000; // Radicale and a first vdirsyncer run on a busy machine

// Lets a timer that is due run now, after checking how it was set.
void fire(QTimer &timer, int interval)
{
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), interval);
    timer.setInterval(0);
    timer.start();
}

} // namespace

class TestDavServiceLife : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    [[nodiscard]] Profile profile() const
    {
        Profile p;
        p.directory = m_dir.filePath(QStringLiteral("profile"));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, 0))
            p.dav.port = probe.serverPort();
        return p;
    }

    [[nodiscard]] QList<DavFolder> calendar() const
    {
        const QString directory = m_dir.filePath(QStringLiteral("vdir/Calendar"));
        QDir().mkpath(directory);
        return {DavFolder{.path = QStringLiteral("Personal Folders/Calendar"),
                          .displayName = QStringLiteral("Calendar"),
                          .directory = directory,
                          .entryId = QStringLiteral("00AB"),
                          .kind = CollectionKind::Events,
                          .collection = QStringLiteral("/quorvel/00AB/")}};
    }

    static bool haveServerPrograms()
    {
        return QFile::exists(QStringLiteral("/usr/bin/vdirsyncer")) &&
               tools::run(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral("-c"), QStringLiteral("import radicale, bcrypt")})
                       .exitCode == 0;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // A service it cannot run says why, and starts nothing.
    void refusesToStart_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("network");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("reason");
        QTest::newRow("network without certificate") << "quorvel" << true << ""
                                                     << ""
                                                     << "needs TLS";
        QTest::newRow("network, key missing") << "quorvel" << true << "{dir}/cert.pem"
                                              << "{dir}/missing.pem"
                                              << "needs TLS";
        QTest::newRow("network, no certificate in the file") << "quorvel" << true << "{dir}/key.pem"
                                                             << "{dir}/key.pem"
                                                             << "No PEM certificate";
        QTest::newRow("user name with a slash") << "../other" << false << ""
                                                << ""
                                                << "user name may hold only";
        QTest::newRow("user name with a line break") << "a\nb" << false << ""
                                                     << ""
                                                     << "user name may hold only";
        QTest::newRow("empty user name") << "" << false << ""
                                         << ""
                                         << "user name may hold only";
    }
    void refusesToStart()
    {
        QFETCH(QString, user);
        QFETCH(bool, network);
        QFETCH(QString, certificate);
        QFETCH(QString, key);
        QFETCH(QString, reason);
        for (const char *name : {"cert.pem", "key.pem"}) {
            QFile file(m_dir.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name == std::string_view("cert.pem")
                           ? "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
                           : "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
        }
        Profile p = profile();
        p.dav.user = user;
        p.dav.reach = network ? DavSettings::Reach::Network : DavSettings::Reach::Loopback;
        p.dav.certificate = certificate.replace(QStringLiteral("{dir}"), m_dir.path());
        p.dav.key = key.replace(QStringLiteral("{dir}"), m_dir.path());
        DavService service(p, calendar(), "secret-password");
        QSignalSpy failed(&service, &DavService::failed);
        service.start();
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.at(0).at(0).toString().contains(reason),
                 qPrintable(failed.at(0).at(0).toString()));
        QCOMPARE(service.radicaleProcessId(), 0);
        QVERIFY(!service.isReady());
    }

    // One service per profile: the program and `mailstore dav --serve` never run two.
    void refusesASecondServiceOfTheProfile()
    {
        DavService first(profile(), calendar(), "secret-password");
        QSignalSpy firstFailed(&first, &DavService::failed);
        first.start();
        DavService second(profile(), calendar(), "secret-password");
        QSignalSpy failed(&second, &DavService::failed);
        second.start();
        QCOMPARE(failed.size(), 1);
        QVERIFY2(
            failed.at(0).at(0).toString().contains(QStringLiteral("already runs (process %1)")
                                                       .arg(QCoreApplication::applicationPid())),
            qPrintable(failed.at(0).at(0).toString()));
        first.stop();
        QVERIFY(firstFailed.isEmpty());
        // Once the first has stopped, another may run.
        DavService third(profile(), calendar(), "secret-password");
        QSignalSpy thirdFailed(&third, &DavService::failed);
        third.start();
        QVERIFY(thirdFailed.isEmpty());
        third.stop();
    }

    // Radicale that dies after it served is started again after the back-off; clients get it
    // back on the same port.
    void restartsRadicaleAfterItDied()
    {
        if (!haveServerPrograms())
            QSKIP("Radicale, bcrypt or vdirsyncer is missing (python3-radicale, python3-bcrypt, "
                  "vdirsyncer)");
        DavService service(profile(), calendar(), "secret-password");
        QSignalSpy ready(&service, &DavService::ready);
        QSignalSpy failed(&service, &DavService::failed);
        QSignalSpy synced(&service, &DavService::synced);
        service.start();
        QTRY_VERIFY_WITH_TIMEOUT(ready.size() == 1 || !failed.isEmpty(), StartTimeout);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));

        const qint64 first = service.radicaleProcessId();
        QVERIFY(first > 0);
        QCOMPARE(::kill(pid_t(first), SIGKILL), 0);
        QTRY_VERIFY(service.restartDelay().isActive());
        const qsizetype before = synced.size();
        fire(service.restartDelay(), 1000);
        // Started again, it answers and a synchronisation follows.
        QTRY_VERIFY_WITH_TIMEOUT(synced.size() > before, StartTimeout);
        QVERIFY(service.radicaleProcessId() > 0);
        QVERIFY(service.radicaleProcessId() != first);
        QVERIFY(failed.isEmpty());
        service.stop();
        QCOMPARE(service.radicaleProcessId(), 0);
    }

    // A write that Radicale's hook reports, like a change of a served folder, asks for one
    // synchronisation after the quiet spell.
    void syncsAfterTheHooksFileChanged_data()
    {
        QTest::addColumn<QString>("changed");
        QTest::newRow("hook's file touched") << "hook";
        QTest::newRow("file written in the folder") << "folder";
    }
    void syncsAfterTheHooksFileChanged()
    {
        QFETCH(QString, changed);
        if (!haveServerPrograms())
            QSKIP("Radicale, bcrypt or vdirsyncer is missing (python3-radicale, python3-bcrypt, "
                  "vdirsyncer)");
        const QList<DavFolder> folders = calendar();
        DavService service(profile(), folders, "secret-password");
        QSignalSpy ready(&service, &DavService::ready);
        QSignalSpy failed(&service, &DavService::failed);
        QSignalSpy synced(&service, &DavService::synced);
        service.start();
        QTRY_VERIFY_WITH_TIMEOUT(ready.size() == 1 || !failed.isEmpty(), StartTimeout);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
        QVERIFY(!service.syncDelay().isActive());

        const qsizetype before = synced.size();
        if (changed == u"hook") {
            // What the hook runs.
            QCOMPARE(tools::run(QStringLiteral("touch"), {service.files().changed}).exitCode, 0);
        } else {
            QFile file(folders.first().directory + QStringLiteral("/x.ics"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\n"
                       "UID:x\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:20270101T090000Z\r\n"
                       "SUMMARY:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
        }
        QTRY_VERIFY(service.syncDelay().isActive());
        fire(service.syncDelay(), 200);
        QTRY_VERIFY_WITH_TIMEOUT(synced.size() > before, StartTimeout);
    }

    // A folder made while the service runs (a share accepted into a new folder) gets its
    // collection and its items without a restart; one gone loses its collection.
    void servesAFolderMadeWhileItRuns()
    {
        if (!haveServerPrograms())
            QSKIP("Radicale, bcrypt or vdirsyncer is missing (python3-radicale, python3-bcrypt, "
                  "vdirsyncer)");
        const QList<DavFolder> before = calendar();
        DavService service(profile(), before, "secret-password");
        QSignalSpy ready(&service, &DavService::ready);
        QSignalSpy failed(&service, &DavService::failed);
        QSignalSpy synced(&service, &DavService::synced);
        service.start();
        QTRY_VERIFY_WITH_TIMEOUT(ready.size() == 1 || !failed.isEmpty(), StartTimeout);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
        const qint64 radicale = service.radicaleProcessId();

        const QString directory = m_dir.filePath(QStringLiteral("vdir/Tasks"));
        QDir().mkpath(directory);
        QFile file(directory + QStringLiteral("/t.ics"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VTODO\r\n"
                   "UID:t\r\nDTSTAMP:20270101T000000Z\r\nSUMMARY:t\r\nEND:VTODO\r\n"
                   "END:VCALENDAR\r\n");
        file.close();
        const DavFolder tasks{.path = QStringLiteral("Personal Folders/Tasks"),
                              .displayName = QStringLiteral("Tasks"),
                              .directory = directory,
                              .entryId = QStringLiteral("00CD"),
                              .kind = CollectionKind::Tasks,
                              .collection = QStringLiteral("/quorvel/00CD/")};
        const qsizetype syncs = synced.size();
        service.setFolders(before + QList<DavFolder>{tasks});
        fire(service.syncDelay(), 200);
        QTRY_VERIFY_WITH_TIMEOUT(synced.size() > syncs, StartTimeout);
        const QDir collection(service.files().storage +
                              QStringLiteral("/collection-root/quorvel/00CD"));
        QVERIFY(collection.exists(QStringLiteral(".Radicale.props")));
        QCOMPARE(collection.entryList(QDir::Files).size(), 1);
        QCOMPARE(service.radicaleProcessId(), radicale);

        service.setFolders(before);
        QVERIFY(!collection.exists());
        QVERIFY(QFile::exists(directory + QStringLiteral("/t.ics")));
        QVERIFY(failed.isEmpty());
    }

    // Reachable from the network, it serves TLS alone, and its own synchronisation trusts the
    // certificate by its fingerprint.
    void servesTlsWhenReachableFromTheNetwork()
    {
        if (!haveServerPrograms())
            QSKIP("Radicale, bcrypt or vdirsyncer is missing (python3-radicale, python3-bcrypt, "
                  "vdirsyncer)");
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty())
            QSKIP("openssl is not installed (Debian package openssl)");
        const QString certificate = m_dir.filePath(QStringLiteral("tls-cert.pem"));
        const QString key = m_dir.filePath(QStringLiteral("tls-key.pem"));
        const tools::Result made = tools::run(openssl, {"req", "-x509", "-newkey", "rsa:2048",
                                                        "-nodes", "-subj", "/CN=localhost", "-days",
                                                        "2", "-keyout", key, "-out", certificate});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        Profile p = profile();
        p.dav.reach = DavSettings::Reach::Network;
        p.dav.certificate = certificate;
        p.dav.key = key;
        DavService service(p, calendar(), "secret-password");
        QSignalSpy ready(&service, &DavService::ready);
        QSignalSpy failed(&service, &DavService::failed);
        service.start();
        QTRY_VERIFY_WITH_TIMEOUT(ready.size() == 1 || !failed.isEmpty(), StartTimeout);
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));

        // Plain HTTP gets no answer of the service's.
        QTcpSocket plain;
        plain.connectToHost(QHostAddress::LocalHost, quint16(p.dav.port));
        QVERIFY(plain.waitForConnected(5000));
        plain.write("PROPFIND /quorvel/00AB/ HTTP/1.0\r\n\r\n");
        plain.waitForReadyRead(5000);
        QVERIFY(!plain.readAll().startsWith("HTTP/1.0 401"));
    }
};

QTEST_GUILESS_MAIN(TestDavServiceLife)
#include "tst_davservicelife.moc"
