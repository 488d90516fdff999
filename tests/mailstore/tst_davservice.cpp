// The calendar and address-book service as clients meet it: `mailstore dav --serve` on a vdir
// profile, a CalDAV client library (tests/mailstore/davclient.py, python3-caldav) and plain
// WebDAV requests for contacts, the store's own command on the other side.

#include "support/ToolRunner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The interpreter with the caldav, radicale, bcrypt and requests modules, which initTestCase
// checks before any test runs.
const QString Python = QStringLiteral("/usr/bin/python3");
constexpr int ArrivalTimeout = 60000; // a vdirsyncer run and the store's scan, on a busy machine

// What davclient.py reports for one collection: the collection's CTag and each item's ETag.
struct Listing {
    QString ctag;
    QMap<QString, QString> etags; // summary (contacts: FN) -> ETag
};

} // namespace

class TestDavService : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Profile directory created by initTestCase; every mailstore call passes it with --profile.
    QString m_profile;
    // The vdir tree the profile keeps its folders in; each folder is a subdirectory named after
    // the folder.
    QString m_vdir;
    // Read from `dav --password` and passed to the client through the environment.
    QByteArray m_password;
    // Taken from the "user" line of `dav`; it also appears as a path segment in every collection
    // address.
    QString m_user;
    // Taken from the Calendar address; used to check the listening sockets before and after the
    // service stops.
    int m_port = 0;
    QMap<QString, QString> m_urls; // folder name -> collection address
    // The long-running `dav --serve` process. It lives from initTestCase to cleanupTestCase and is
    // shared by every test in between.
    std::unique_ptr<QProcess> m_service;

    // Runs the store's command against this test's profile and waits for it to finish, so its
    // output is complete on return.
    tools::Result mailstore(const QStringList &args) const
    {
        return tools::run(QStringLiteral(MAILSTORE_PROGRAM),
                          QStringList{QStringLiteral("--profile"), m_profile} + args);
    }

    // Passes the credentials through DAV_USER and DAV_PASSWORD instead of arguments, so the script
    // gets them without them appearing on its command line.
    tools::Result client(const QStringList &args) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DAV_USER"), m_user);
        environment.insert(QStringLiteral("DAV_PASSWORD"), QString::fromUtf8(m_password));
        return tools::run(Python,
                          QStringList{tools::scriptDir() + QStringLiteral("/davclient.py")} + args,
                          {}, environment);
    }

    // The subjects of a folder's items, as the store lists them.
    QStringList subjects(const QString &folder) const
    {
        // Each output line is taken to be tab-separated, with the subject from the third field on;
        // section keeps any tabs inside a subject.
        const tools::Result r = mailstore({QStringLiteral("list"), QStringLiteral("--folder"),
                                           QStringLiteral("Personal Folders/") + folder});
        QStringList list;
        for (const QByteArray &line : r.out.split('\n'))
            if (!line.isEmpty())
                list.append(QString::fromUtf8(line).section(u'\t', 2));
        return list;
    }

    // The entry id of the item of a folder with that subject, or empty.
    QString entryId(const QString &folder, const QString &subject) const
    {
        // Returns the first field of the first line whose subject matches exactly, so of two items
        // with one subject only the first is found.
        const tools::Result r = mailstore({QStringLiteral("list"), QStringLiteral("--folder"),
                                           QStringLiteral("Personal Folders/") + folder});
        for (const QByteArray &line : r.out.split('\n'))
            if (QString::fromUtf8(line).section(u'\t', 2) == subject)
                return QString::fromUtf8(line).section(u'\t', 0, 0);
        return {};
    }

    Listing listing(const QString &kind, const QString &folder) const
    {
        // Lines with two fields are either "ctag<TAB>value" or "etag<TAB>summary". The ETag map is
        // keyed by summary, so a later item with the same summary replaces an earlier one.
        const tools::Result r = client({QStringLiteral("list"), kind, m_urls.value(folder)});
        Listing l;
        for (const QByteArray &line : r.out.split('\n')) {
            const QStringList fields = QString::fromUtf8(line).split(u'\t');
            if (fields.size() != 2)
                continue;
            if (fields.at(0) == u"ctag")
                l.ctag = fields.at(1);
            else
                l.etags.insert(fields.at(1), fields.at(0));
        }
        return l;
    }

    // The local addresses of the sockets that listen on a TCP port ("0100007F:1F90"-style
    // entries of /proc/net/tcp and tcp6, state 0A), as hexadecimal text.
    static QStringList listeningAddresses(int port)
    {
        QStringList found;
        // Four upper-case hexadecimal digits, as the kernel tables print them; for example port
        // 8080 becomes "1F90".
        const QString portHex = QStringLiteral("%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
        for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            QFile file(QString::fromLatin1(table));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &line : file.readAll().split('\n')) {
                // After simplified(), field 1 is the local "address:port" and field 3 the socket
                // state; lines with fewer fields, such as an empty last line, are skipped.
                const QList<QByteArray> fields = line.simplified().split(' ');
                if (fields.size() > 3 && fields.at(3) == "0A" &&
                    fields.at(1).endsWith(':' + portHex.toLatin1()))
                    found.append(QString::fromLatin1(fields.at(1)).section(u':', 0, 0));
            }
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        // The variable's value doubles as the reason for the skip.
        if (qEnvironmentVariableIsSet("QUORVEL_NO_SECRET_SERVICE"))
            QSKIP(qPrintable(qEnvironmentVariable("QUORVEL_NO_SECRET_SERVICE")));
        if (!QFile::exists(QStringLiteral("/usr/bin/vdirsyncer")))
            QSKIP("vdirsyncer is not installed (Debian package vdirsyncer)");
        if (tools::run(Python, {QStringLiteral("-c"),
                                QStringLiteral("import radicale, caldav, bcrypt, requests")})
                .exitCode != 0)
            QSKIP("Radicale, caldav or bcrypt is missing (python3-radicale, python3-caldav, "
                  "python3-bcrypt)");
        QVERIFY(m_dir.isValid());
        m_profile = m_dir.filePath(QStringLiteral("profile"));
        m_vdir = m_dir.filePath(QStringLiteral("vdir"));
        // --offline keeps the new profile from contacting the post office while the test sets up.
        const tools::Result init = mailstore(
            {QStringLiteral("init"), QStringLiteral("--address"), QStringLiteral("a@example.org"),
             QStringLiteral("--post-office"), m_dir.filePath(QStringLiteral("po")),
             QStringLiteral("--vdir"), m_vdir, QStringLiteral("--offline")});
        QVERIFY2(init.exitCode == 0, init.err.constData());

        const tools::Result password =
            mailstore({QStringLiteral("dav"), QStringLiteral("--password")});
        QVERIFY2(password.exitCode == 0, password.err.constData());
        m_password = password.out.trimmed();

        const tools::Result dav = mailstore({QStringLiteral("dav")});
        QVERIFY2(dav.exitCode == 0, dav.err.constData());
        // Besides the "user" line, every "path<TAB>address" line is a folder, keyed by the last
        // segment of its path, for example "Calendar".
        for (const QByteArray &line : dav.out.split('\n')) {
            const QStringList fields = QString::fromUtf8(line).split(u'\t');
            if (fields.size() != 2)
                continue;
            if (fields.at(0) == u"user")
                m_user = fields.at(1);
            else
                m_urls.insert(fields.at(0).section(u'/', -1), fields.at(1));
        }
        QVERIFY(!m_user.isEmpty());
        QVERIFY(m_urls.contains(QStringLiteral("Calendar")));
        m_port = QUrl(m_urls.value(QStringLiteral("Calendar"))).port();

        // Started directly rather than through tools::run, since it keeps running while the tests
        // talk to it.
        m_service = std::make_unique<QProcess>();
        m_service->start(QStringLiteral(MAILSTORE_PROGRAM),
                         {QStringLiteral("--profile"), m_profile, QStringLiteral("dav"),
                          QStringLiteral("--serve")});
        QVERIFY(m_service->waitForStarted());
        // It says so once Radicale answers and the folders were synchronised once.
        QByteArray said;
        // Reads output as it arrives. It also returns true once the process has exited, so a crash
        // ends the wait at once instead of after the full timeout.
        const auto serving = [&] {
            said += m_service->readAllStandardOutput();
            return said.startsWith("serving ") || m_service->state() == QProcess::NotRunning;
        };
        QTRY_VERIFY_WITH_TIMEOUT(serving(), ArrivalTimeout);
        // Tells a service that is serving apart from one that exited, and shows its error output
        // if it exited.
        QVERIFY2(m_service->state() == QProcess::Running,
                 m_service->readAllStandardError().constData());
    }

    void cleanupTestCase()
    {
        // Nothing to stop if initTestCase skipped or failed before the service started.
        if (!m_service)
            return;
        // SIGTERM ends it cleanly, Radicale with it.
        m_service->terminate();
        QVERIFY(m_service->waitForFinished(30000));
        QCOMPARE(m_service->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_service->exitCode(), 0);
        // Once the service is gone, nothing may be left listening on its port.
        QVERIFY(listeningAddresses(m_port).isEmpty());
    }

    // `mailstore dav` names every calendar, task and contact folder of the vdir store with its
    // address, then the user; the password stays the same between calls.
    void printsFoldersAndUser()
    {
        // QMap keys come out sorted, so the folders are compared in alphabetical order.
        QCOMPARE(m_urls.keys(), (QStringList{QStringLiteral("Calendar"), QStringLiteral("Contacts"),
                                             QStringLiteral("Tasks")}));
        for (const QString &url : std::as_const(m_urls)) {
            QVERIFY2(
                url.startsWith(QStringLiteral("http://127.0.0.1:%1/%2/").arg(m_port).arg(m_user)),
                qPrintable(url));
            QVERIFY(url.endsWith(u'/'));
        }
        QCOMPARE(m_user, QStringLiteral("quorvel"));
        // Asking again must return the same password that the running service was given.
        QCOMPARE(m_password.size(), 24);
        const tools::Result again =
            mailstore({QStringLiteral("dav"), QStringLiteral("--password")});
        QCOMPARE(again.out.trimmed(), m_password);
    }

    // For scripts, the desktop's sources come and go as the window's switch makes them.
    void desktopSourcesOnAndOff_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("sources");
        // The rows run in this order and share the home directory's sources. "maybe" fails with
        // exit code 2 and leaves the three sources that "on" made, and "off" then removes them.
        QTest::newRow("on") << "on" << 0 << 3;
        QTest::newRow("neither on nor off") << "maybe" << 2 << 3;
        QTest::newRow("off") << "off" << 0 << 0;
    }
    void desktopSourcesOnAndOff()
    {
        QFETCH(QString, choice);
        QFETCH(int, exitCode);
        QFETCH(int, sources);
        const tools::Result r =
            mailstore({QStringLiteral("dav"), QStringLiteral("--desktop"), choice});
        QCOMPARE(r.exitCode, exitCode);
        // The real home directory is used, so this test touches the user's own desktop
        // configuration.
        const QDir directory(QDir::homePath() + QStringLiteral("/.config/evolution/sources"));
        QCOMPARE(directory.entryList({QStringLiteral("quorvel-*.source")}, QDir::Files).size(),
                 sources);
    }

    // What a client creates, changes and deletes arrives in the vdir folder and in the store.
    void clientChangesReachTheStore_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("extension");
        QTest::newRow("event") << "event"
                               << "Calendar"
                               << ".ics";
        QTest::newRow("task") << "task"
                              << "Tasks"
                              << ".ics";
        QTest::newRow("contact") << "contact"
                                 << "Contacts"
                                 << ".vcf";
    }
    void clientChangesReachTheStore()
    {
        QFETCH(QString, kind);
        QFETCH(QString, folder);
        QFETCH(QString, extension);
        // The same UID is used for create, change and delete, so the second put replaces the first
        // item instead of adding one.
        const QString uid = QStringLiteral("client-") + kind;
        const QString first = QStringLiteral("Client made %1").arg(kind);
        const QString second = QStringLiteral("Client changed %1").arg(kind);
        // The vdir file is named after the UID, which lets the test see the change arrive before
        // the store has scanned it.
        const QString file = m_vdir + u'/' + folder + u'/' + uid + extension;
        const QString url = m_urls.value(folder);

        tools::Result r = client({QStringLiteral("put"), kind, url, uid, first});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(file), ArrivalTimeout);
        // The item appears in the vdir first and in the store only after the store's own scan, so
        // both are awaited.
        QTRY_VERIFY_WITH_TIMEOUT(subjects(folder).contains(first), ArrivalTimeout);

        r = client({QStringLiteral("put"), kind, url, uid, second});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QTRY_VERIFY_WITH_TIMEOUT(subjects(folder).contains(second), ArrivalTimeout);
        // Checked once after the new subject has arrived, so the old subject must already be gone.
        QVERIFY(!subjects(folder).contains(first));

        r = client({QStringLiteral("delete"), kind, url, uid});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(file), ArrivalTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(!subjects(folder).contains(second), ArrivalTimeout);
    }

    // What the store adds, changes and deletes is what a client lists at its next request, with
    // a new ETag for a changed item and a new CTag for the collection.
    void storeChangesReachTheClient_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("messageClass");
        QTest::addColumn<QStringList>("properties");
        QTest::newRow("appointment") << "event"
                                     << "Calendar"
                                     << "IPM.Appointment"
                                     << QStringList{"--set", "Start=2027-02-01T09:00:00Z", "--set",
                                                    "End=2027-02-01T10:00:00Z"};
        QTest::newRow("task") << "task"
                              << "Tasks"
                              << "IPM.Task" << QStringList{};
        QTest::newRow("contact") << "contact"
                                 << "Contacts"
                                 << "IPM.Contact" << QStringList{};
    }
    void storeChangesReachTheClient()
    {
        QFETCH(QString, kind);
        QFETCH(QString, folder);
        QFETCH(QString, messageClass);
        QFETCH(QStringList, properties);
        const QString first = QStringLiteral("Store made %1").arg(kind);
        const QString second = QStringLiteral("Store changed %1").arg(kind);

        tools::Result r = mailstore(QStringList{QStringLiteral("add"), QStringLiteral("--folder"),
                                                QStringLiteral("Personal Folders/") + folder,
                                                QStringLiteral("--class"), messageClass,
                                                QStringLiteral("--subject"), first} +
                                    properties);
        QVERIFY2(r.exitCode == 0, r.err.constData());
        // The service picks up store changes on its own schedule, so the listing is polled until
        // the item appears.
        QTRY_VERIFY_WITH_TIMEOUT(listing(kind, folder).etags.contains(first), ArrivalTimeout);
        const Listing before = listing(kind, folder);
        QVERIFY(!before.ctag.isEmpty());

        const QString id = entryId(folder, first);
        QVERIFY(!id.isEmpty());
        r = mailstore({QStringLiteral("modify"), id, QStringLiteral("--subject"), second});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QTRY_VERIFY_WITH_TIMEOUT(listing(kind, folder).etags.contains(second), ArrivalTimeout);
        const Listing after = listing(kind, folder);
        QVERIFY(!after.etags.contains(first));
        // A changed item must get a new ETag and the collection a new CTag; otherwise a client
        // that caches by tag would miss the change.
        QVERIFY(after.etags.value(second) != before.etags.value(first));
        QVERIFY(after.ctag != before.ctag);

        // Deleted permanently, so the item leaves the folder and the client no longer lists it.
        r = mailstore({QStringLiteral("delete"), id, QStringLiteral("--permanent")});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QTRY_VERIFY_WITH_TIMEOUT(!listing(kind, folder).etags.contains(second), ArrivalTimeout);
    }

    // Only the user with the password gets in.
    void refusesWrongCredentials_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("status");
        // 401 is HTTP's refusal for missing or wrong credentials, and 207 is the WebDAV
        // multi-status answer to a successful request.
        QTest::newRow("wrong password") << "quorvel"
                                        << "not-the-password" << QByteArray("401");
        QTest::newRow("no credentials") << ""
                                        << "" << QByteArray("401");
        QTest::newRow("another user") << "someone"
                                      << "{password}" << QByteArray("401");
        QTest::newRow("empty password") << "quorvel"
                                        << "" << QByteArray("401");
        QTest::newRow("user and password") << "quorvel"
                                           << "{password}" << QByteArray("207");
    }
    void refusesWrongCredentials()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QByteArray, status);
        // The "{password}" placeholder is replaced with the service's password here, after
        // initTestCase has read it.
        password.replace(QStringLiteral("{password}"), QString::fromUtf8(m_password));
        const tools::Result r = client(
            {QStringLiteral("status"), m_urls.value(QStringLiteral("Calendar")), user, password});
        // The script reports the HTTP status and exits with 0 even when it is refused, so the
        // status is what gets compared.
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QCOMPARE(r.out.trimmed(), status);
    }

    // By default the service listens on the loopback address alone, so no other address of this
    // computer answers on its port. Read from the kernel's socket tables rather than by
    // connecting to the computer's other addresses, which this test does not send traffic to.
    void listensOnLoopbackOnly()
    {
        const QStringList addresses = listeningAddresses(m_port);
        // The service must still be listening; an empty list would make the loop below pass
        // vacuously.
        QVERIFY(!addresses.isEmpty());
        for (const QString &address : addresses)
            QCOMPARE(address, QStringLiteral("0100007F")); // 127.0.0.1, as /proc/net/tcp writes it
    }

    // The person's own vdirsyncer still reads the vdir folder beside the service: a client's
    // event reaches a copy it makes of the calendar.
    void userVdirsyncerBesideTheService()
    {
        const QString copy = m_dir.filePath(QStringLiteral("copy"));
        QVERIFY(QDir().mkpath(copy));
        const QString config = m_dir.filePath(QStringLiteral("user-vdirsyncer.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A filesystem-to-filesystem pair between the store's Calendar directory and an empty
        // copy. The status directory is kept separate from the service's own status.
        file.write(QStringLiteral("[general]\nstatus_path = \"%1\"\n"
                                  "[pair mine]\na = \"mine_store\"\nb = \"mine_copy\"\n"
                                  "collections = null\n"
                                  "[storage mine_store]\ntype = \"filesystem\"\npath = \"%2\"\n"
                                  "fileext = \".ics\"\n"
                                  "[storage mine_copy]\ntype = \"filesystem\"\npath = \"%3\"\n"
                                  "fileext = \".ics\"\n")
                       .arg(m_dir.filePath(QStringLiteral("user-status")),
                            m_vdir + QStringLiteral("/Calendar"), copy)
                       .toUtf8());
        file.close();

        tools::Result r = client({QStringLiteral("put"), QStringLiteral("event"),
                                  m_urls.value(QStringLiteral("Calendar")),
                                  QStringLiteral("beside"), QStringLiteral("Seen beside")});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        const QString stored = m_vdir + QStringLiteral("/Calendar/beside.ics");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stored), ArrivalTimeout);

        const QString vdirsyncer = QStringLiteral("/usr/bin/vdirsyncer");
        // discover must run before sync so that vdirsyncer knows the pair's collections.
        for (const char *step : {"discover", "sync"}) {
            r = tools::run(vdirsyncer, {QStringLiteral("-c"), config, QString::fromLatin1(step)});
            QVERIFY2(r.exitCode == 0, r.err.constData());
        }
        QFile copied(copy + QStringLiteral("/beside.ics"));
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QVERIFY(copied.readAll().contains("SUMMARY:Seen beside"));
    }

    // The person's khal reads the event a client made through the service.
    void userKhalBesideTheService()
    {
        const QString khal = QStandardPaths::findExecutable(QStringLiteral("khal"));
        if (khal.isEmpty())
            QSKIP("khal is not installed (Debian package khal)");
        const QString config = m_dir.filePath(QStringLiteral("khal.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // UTC is set as both the local and default time zone, so the printed time does not depend
        // on the machine's zone.
        file.write(QStringLiteral("[calendars]\n[[store]]\npath = %1\ntype = calendar\n\n"
                                  "[locale]\nlocal_timezone = UTC\ndefault_timezone = UTC\n"
                                  "timeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                                  "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                                  "longdatetimeformat = %Y-%m-%d %H:%M\n\n[sqlite]\npath = %2\n")
                       .arg(m_vdir + QStringLiteral("/Calendar"),
                            m_dir.filePath(QStringLiteral("khal.db")))
                       .toUtf8());
        file.close();

        const tools::Result r =
            client({QStringLiteral("put"), QStringLiteral("event"),
                    m_urls.value(QStringLiteral("Calendar")), QStringLiteral("khal-beside"),
                    QStringLiteral("Seen by khal")});
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(m_vdir + QStringLiteral("/Calendar/khal-beside.ics")), ArrivalTimeout);
        // The empty day format drops the day headers, leaving one "start|title" line per event in
        // January 2027.
        const tools::Result listed =
            tools::run(khal, {"-c", config, "list", "--once", "-df", "", "-f", "{start}|{title}",
                              "2027-01-01", "2027-01-31"});
        QVERIFY2(listed.exitCode == 0, listed.err.constData());
        // The client's event is expected to start at 09:00 on 2027-01-05.
        QVERIFY2(listed.out.contains("2027-01-05 09:00|Seen by khal"), listed.out.constData());
    }
};

QTEST_GUILESS_MAIN(TestDavService)
#include "tst_davservice.moc"
