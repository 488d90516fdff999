// The IDLE watch against a real Dovecot on loopback (tests/support/MailServers.h): new mail in
// INBOX and in the own folder is reported within a second, IDLE renewed on its timer keeps
// watching, a server gone away is tried again with a growing back-off and a pass is asked for
// when it is back, a server without IDLE leaves no watch, a refused login never shows the
// password, an untrusted certificate is refused, and the proxy of the profile is used (through
// tests/servers/tunnel_proxy.py). A scripted server sends what no IMAP server may send, and the
// OAuth2 logins are read as they reach it.

#include "mailstore/transport/ImapWatch.h"
#include "support/MailServers.h"
#include "support/TunnelProxy.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using mailservers::MailServers;
using mailstore::ImapWatch;
using mailstore::TransportSettings;
using mailstore::WatchLogin;

namespace {

// Everything Qt's logging was told while a test ran.
QStringList &logged()
{
    static QStringList messages;
    return messages;
}

QtMessageHandler previousHandler = nullptr;

void keepMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    logged().append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

const QByteArray Mail = "From: ben@example.test\r\nTo: anna@example.test\r\n"
                        "Subject: Hello\r\nMessage-ID: <watch@example.test>\r\n\r\nHello\r\n";

const QString OwnFolder = QStringLiteral("Quorvel");

// Waits for the watch to be in IDLE, failing the test with its last problem.
#define WAIT_WATCHING(watch)                                                                       \
    QTRY_VERIFY2_WITH_TIMEOUT((watch).state() == ImapWatch::State::Watching,                       \
                              qPrintable((watch).lastProblem()), 15000)

// A server that says what the test gives it, line by line, and records what it is sent.
class ScriptedServer : public QObject {
public:
    ScriptedServer()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("no port for the scripted server");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client = m_server.nextPendingConnection();
            connect(m_client, &QTcpSocket::readyRead, this,
                    [this] { m_received += m_client->readAll(); });
            m_client->write(m_greeting);
        });
    }
    void setGreeting(const QByteArray &greeting) { m_greeting = greeting; }
    [[nodiscard]] QString url() const
    {
        return MailServers::url("imap", m_server.serverPort()) + "/?tls=none";
    }
    [[nodiscard]] const QByteArray &received() const { return m_received; }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    void say(const QByteArray &bytes) { m_client->write(bytes); }

private:
    QTcpServer m_server;
    QTcpSocket *m_client = nullptr;
    QByteArray m_greeting;
    QByteArray m_received;
};

} // namespace

class TestImapWatch : public QObject {
    Q_OBJECT

    MailServers m_servers;
    QTemporaryDir m_dir;

    // The profile's settings for anna on Dovecot's plain port, with this password.
    [[nodiscard]] TransportSettings settings(const QByteArray &password = mailservers::Password)
    {
        static int files = 0;
        const QString file = m_dir.filePath(QStringLiteral("password%1").arg(++files));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(password + '\n') != password.size() + 1)
            qFatal("cannot write %s", qPrintable(file));
        TransportSettings s;
        s.kind = TransportSettings::Kind::SmtpImap;
        s.imapUrl = m_servers.imapUrl();
        s.smtpUrl = m_servers.smtpUrl();
        s.user = QStringLiteral("anna");
        s.passwordCommand = QStringLiteral("cat '%1'").arg(file);
        return s;
    }

    [[nodiscard]] static std::unique_ptr<ImapWatch> watch(const TransportSettings &s,
                                                          const QString &mailbox)
    {
        return std::make_unique<ImapWatch>(s, mailbox, std::make_shared<WatchLogin>(s));
    }

    static void fire(QTimer &timer)
    {
        QVERIFY(timer.isActive());
        QVERIFY(QMetaObject::invokeMethod(&timer, "timeout"));
    }

private slots:
    void initTestCase()
    {
        const auto started = m_servers.start();
        if (started.outcome == MailServers::Outcome::Missing)
            QSKIP(qPrintable(started.why));
        QVERIFY2(started.outcome == MailServers::Outcome::Started, qPrintable(started.why));
        QVERIFY(m_dir.isValid());
        m_servers.createFolder(QStringLiteral("anna"), OwnFolder);
        previousHandler = qInstallMessageHandler(keepMessage);
    }

    void init() { logged().clear(); }

    void reportsNewMail_data()
    {
        QTest::addColumn<QString>("mailbox");
        QTest::addColumn<QString>("folder"); // where the mail is put, as Dovecot keeps it
        QTest::newRow("INBOX") << "INBOX"
                               << "";
        QTest::newRow("own folder, filed by the server") << OwnFolder << OwnFolder;
    }

    void reportsNewMail()
    {
        QFETCH(QString, mailbox);
        QFETCH(QString, folder);
        const auto w = watch(settings(), mailbox);
        QSignalSpy arrived(w.get(), &ImapWatch::mailArrived);
        w->start();
        WAIT_WATCHING(*w);
        // Watching begins with a report: mail may have come before.
        QCOMPARE(arrived.count(), 1);
        QVERIFY(w->reIdleTimer().isActive());
        QVERIFY(!w->reconnectTimer().isActive());

        arrived.clear();
        QElapsedTimer latency;
        latency.start();
        m_servers.deliver(QStringLiteral("anna"), Mail, folder);
        QTRY_VERIFY_WITH_TIMEOUT(arrived.count() >= 1, 1000);
        qInfo("reported %lld ms after the delivery", latency.elapsed());
        // Read-only: the message is still new on the server, in new/, not moved to cur/.
        arrived.clear();
        m_servers.deliver(QStringLiteral("anna"), Mail, folder);
        QTRY_VERIFY_WITH_TIMEOUT(arrived.count() >= 1, 1000);
    }

    void renewsIdleOnItsTimer()
    {
        const auto w = watch(settings(), QStringLiteral("INBOX"));
        w->start();
        WAIT_WATCHING(*w);
        QVERIFY(w->reIdleTimer().isSingleShot());
        QVERIFY(w->reIdleTimer().intervalAsDuration() <= std::chrono::minutes(25));
        QSignalSpy states(w.get(), &ImapWatch::stateChanged);
        QSignalSpy arrived(w.get(), &ImapWatch::mailArrived);
        for (int renewal = 0; renewal < 3; ++renewal) {
            fire(w->reIdleTimer());
            // DONE, the server's OK, IDLE again: the timer is running again.
            QTRY_VERIFY(w->reIdleTimer().isActive());
        }
        QCOMPARE(states.count(), 0); // the same connection throughout
        QCOMPARE(arrived.count(), 0);
        m_servers.deliver(QStringLiteral("anna"), Mail);
        QTRY_VERIFY_WITH_TIMEOUT(arrived.count() >= 1, 1000);
        QCOMPARE(w->state(), ImapWatch::State::Watching);
    }

    // A password command that takes its time never holds up the thread the watch lives on.
    void fetchesTheSecretOffItsThread()
    {
        TransportSettings s = settings();
        s.passwordCommand = QStringLiteral("sleep 2; ") + s.passwordCommand;
        const auto w = watch(s, QStringLiteral("INBOX"));
        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer ticker;
        ticker.setInterval(20);
        connect(&ticker, &QTimer::timeout, this,
                [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
        QElapsedTimer took;
        took.start();
        sinceTick.start();
        ticker.start();
        w->start();
        WAIT_WATCHING(*w);
        QVERIFY2(took.elapsed() >= 2000, "the password command did not run");
        QVERIFY2(longestGap < 1000, qPrintable(QStringLiteral("held up %1 ms").arg(longestGap)));
    }

    void missingFolderIsTriedAtReconnect()
    {
        const QString later = QStringLiteral("Later");
        const auto w = watch(settings(), later);
        QSignalSpy problems(w.get(), &ImapWatch::problem);
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(w->state(), ImapWatch::State::WaitingToReconnect, 15000);
        QCOMPARE(problems.count(), 1);
        QVERIFY2(w->lastProblem().contains(later), qPrintable(w->lastProblem()));
        // Tried again and again, said once.
        for (int attempt = 0; attempt < 3; ++attempt) {
            fire(w->reconnectTimer());
            QTRY_COMPARE_WITH_TIMEOUT(w->state(), ImapWatch::State::WaitingToReconnect, 15000);
        }
        QCOMPARE(problems.count(), 1);
        m_servers.createFolder(QStringLiteral("anna"), later);
        fire(w->reconnectTimer());
        WAIT_WATCHING(*w);
    }

    void refusedLoginNeverShowsThePassword()
    {
        const QByteArray wrong = "Wrong-Secret-0815";
        TransportSettings s = settings(wrong);
        const auto w = watch(s, QStringLiteral("INBOX"));
        QSignalSpy problems(w.get(), &ImapWatch::problem);
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(w->state(), ImapWatch::State::WaitingToReconnect, 15000);
        QCOMPARE(problems.count(), 1);
        const QString said = problems.at(0).at(0).toString();
        QVERIFY2(said.contains(QStringLiteral("login refused")), qPrintable(said));
        QVERIFY(w->reconnectTimer().isActive());
        for (const QString &text : logged() + QStringList{said, w->lastProblem()}) {
            QVERIFY2(!text.contains(QString::fromUtf8(wrong)), qPrintable(text));
            QVERIFY2(!text.contains(QString::fromUtf8(mailservers::Password)), qPrintable(text));
        }
        // The refused password was forgotten: the command is asked again, and now says the
        // right one.
        QFile file(s.passwordCommand.section(u'\'', 1, 1));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(mailservers::Password + '\n');
        file.close();
        fire(w->reconnectTimer());
        WAIT_WATCHING(*w);
    }

    void refusesAnUntrustedCertificate_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("imaps://, TLS from the first byte")
            << MailServers::url("imaps", m_servers.imapsPort());
        QTest::newRow("imap://, STARTTLS") << MailServers::url("imap", m_servers.imapPort());
    }

    void refusesAnUntrustedCertificate()
    {
        QFETCH(QString, url);
        TransportSettings s = settings();
        s.imapUrl = url;
        const auto w = watch(s, QStringLiteral("INBOX"));
        QSignalSpy problems(w.get(), &ImapWatch::problem);
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(w->state(), ImapWatch::State::WaitingToReconnect, 15000);
        QCOMPARE(problems.count(), 1);
        QVERIFY2(w->lastProblem().startsWith(QStringLiteral("no secure connection to ")),
                 qPrintable(w->lastProblem()));
        QVERIFY2(w->lastProblem().contains(QStringLiteral("untrusted")),
                 qPrintable(w->lastProblem()));
    }

    void goesThroughTheProfilesProxy_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("HTTP CONNECT") << "http";
        QTest::newRow("SOCKS5") << "socks5";
    }

    void goesThroughTheProfilesProxy()
    {
        QFETCH(QString, scheme);
        mailservers::TunnelProxy proxy;
        if (!proxy.started())
            QSKIP("python3 is not installed (scripts/install-deps installs it)");

        TransportSettings s = settings();
        s.proxy = proxy.url(scheme);
        const auto w = watch(s, QStringLiteral("INBOX"));
        QSignalSpy arrived(w.get(), &ImapWatch::mailArrived);
        w->start();
        WAIT_WATCHING(*w);
        QTRY_COMPARE(proxy.tunnels(),
                     QStringList{QStringLiteral("127.0.0.1:%1").arg(m_servers.imapPort())});
        arrived.clear();
        m_servers.deliver(QStringLiteral("anna"), Mail);
        QTRY_VERIFY_WITH_TIMEOUT(arrived.count() >= 1, 1000);
        w->stop();
    }

    // What a server that is no IMAP server (or a hostile one) sends ends the connection; the
    // watch tries again later.
    void dropsAServerThatSendsGarbage_data()
    {
        QTest::addColumn<QByteArray>("greeting");
        QTest::addColumn<QString>("said");
        QTest::newRow("a line without end") << QByteArray(100 * 1024, 'x') << "longer than";
        QTest::newRow("a NUL") << QByteArray("* OK hello\0there\r\n", 18) << "control character";
        QTest::newRow("a huge literal") << QByteArray("* OK {99999999}\r\n") << "literal larger";
        QTest::newRow("an HTTP server")
            << QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n") << "without a valid name";
        QTest::newRow("a count past 32 bits") << QByteArray("* 99999999999 EXISTS\r\n") << "32-bit";
        QTest::newRow("a BYE greeting")
            << QByteArray("* BYE go away\r\n") << "ended the connection";
    }

    void dropsAServerThatSendsGarbage()
    {
        QFETCH(QByteArray, greeting);
        QFETCH(QString, said);
        ScriptedServer server;
        server.setGreeting(greeting);
        TransportSettings s = settings();
        s.imapUrl = server.url();
        const auto w = watch(s, QStringLiteral("INBOX"));
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(w->state(), ImapWatch::State::WaitingToReconnect, 5000);
        QVERIFY2(w->lastProblem().contains(said), qPrintable(w->lastProblem()));
        QVERIFY(w->reconnectTimer().isActive());
    }

    // Password logins as they reach the server: AUTHENTICATE PLAIN when offered (with the
    // initial response when SASL-IR is), else LOGIN with quoted strings, or literals for what a
    // quoted string cannot carry. Each part after the first is sent at the server's "+".
    void logsInWithAPassword_data()
    {
        QTest::addColumn<QByteArray>("offered");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArrayList>("parts");
        const QByteArray umlauts = "Gr\xc3\xbc\xc3\x9f"
                                   "e-1";
        QTest::newRow("PLAIN with SASL-IR")
            << QByteArray("SASL-IR AUTH=PLAIN") << QByteArray("Tulip-1")
            << QByteArrayList{"W2 AUTHENTICATE PLAIN " +
                              QByteArray("\0anna\0Tulip-1", 13).toBase64() + "\r\n"};
        QTest::newRow("PLAIN after the server's +")
            << QByteArray("AUTH=PLAIN") << QByteArray("Tulip-1")
            << QByteArrayList{"W2 AUTHENTICATE PLAIN\r\n",
                              QByteArray("\0anna\0Tulip-1", 13).toBase64() + "\r\n"};
        QTest::newRow("LOGIN, quotes and backslashes escaped")
            << QByteArray("AUTH=LOGIN") << QByteArray("Tu\"l\\ip")
            << QByteArrayList{"W2 LOGIN \"anna\" \"Tu\\\"l\\\\ip\"\r\n"};
        QTest::newRow("LOGIN, 8-bit in a literal")
            << QByteArray("AUTH=LOGIN") << umlauts
            << QByteArrayList{"W2 LOGIN \"anna\" {9}\r\n", umlauts + "\r\n"};
        QTest::newRow("LOGIN, 8-bit in a LITERAL+ literal")
            << QByteArray("LITERAL+") << umlauts
            << QByteArrayList{"W2 LOGIN \"anna\" {9+}\r\n" + umlauts + "\r\n"};
    }

    void logsInWithAPassword()
    {
        QFETCH(QByteArray, offered);
        QFETCH(QByteArray, password);
        QFETCH(QByteArrayList, parts);
        ScriptedServer server;
        server.setGreeting("* OK ready\r\n");
        TransportSettings s = settings(password);
        s.imapUrl = server.url();
        const auto w = watch(s, QStringLiteral("INBOX"));
        w->start();
        QTRY_COMPARE(server.received(), QByteArray("W1 CAPABILITY\r\n"));
        server.say("* CAPABILITY IMAP4rev1 " + offered + "\r\nW1 OK done\r\n");
        QByteArray expected;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            if (i > 0)
                server.say("+ \r\n");
            expected += parts.at(i);
            QTRY_COMPARE(server.received().mid(15), expected);
        }
        server.say("W2 OK [CAPABILITY IMAP4rev1 IDLE] logged in\r\n");
        QTRY_COMPARE(server.received().mid(15 + expected.size()), QByteArray("W3 CAPABILITY\r\n"));
        server.say("* CAPABILITY IMAP4rev1 IDLE\r\nW3 OK done\r\n");
        QTRY_VERIFY(server.received().endsWith("W4 EXAMINE \"INBOX\"\r\n"));
        server.say("* 2 EXISTS\r\nW4 OK [READ-ONLY] done\r\n");
        QTRY_VERIFY(server.received().endsWith("W5 IDLE\r\n"));
        QSignalSpy arrived(w.get(), &ImapWatch::mailArrived);
        server.say("+ idling\r\n");
        QTRY_COMPARE(w->state(), ImapWatch::State::Watching);
        QCOMPARE(arrived.count(), 1);
        // More than the two there were is new mail; fewer after an expunge is not.
        server.say("* 1 EXPUNGE\r\n");
        server.say("* 2 EXISTS\r\n");
        QTRY_COMPARE(arrived.count(), 2);
        server.say("* 1 EXPUNGE\r\n* 1 EXISTS\r\n");
        // The renewal: DONE, and IDLE again after the server's OK.
        fire(w->reIdleTimer());
        QTRY_VERIFY(server.received().endsWith("DONE\r\n"));
        server.say("W5 OK idle done\r\n");
        QTRY_VERIFY(server.received().endsWith("W6 IDLE\r\n"));
        QCOMPARE(arrived.count(), 2);
    }

    // The OAuth2 logins as they reach the server: the mechanism the profile names, else
    // OAUTHBEARER when offered, else XOAUTH2; with the initial response when SASL-IR is offered.
    void logsInWithOAuth2_data()
    {
        QTest::addColumn<QString>("named");      // by the profile
        QTest::addColumn<QByteArray>("offered"); // by the server
        QTest::addColumn<QByteArray>("chosen");
        QTest::newRow("OAUTHBEARER offered and chosen")
            << "" << QByteArray("SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER")
            << QByteArray("OAUTHBEARER");
        QTest::newRow("only XOAUTH2 offered")
            << "" << QByteArray("SASL-IR AUTH=XOAUTH2") << QByteArray("XOAUTH2");
        QTest::newRow("XOAUTH2 named by the profile")
            << "xoauth2" << QByteArray("SASL-IR AUTH=OAUTHBEARER AUTH=XOAUTH2")
            << QByteArray("XOAUTH2");
        QTest::newRow("no SASL-IR: the response after the server's +")
            << "" << QByteArray("AUTH=OAUTHBEARER") << QByteArray("OAUTHBEARER");
    }

    void logsInWithOAuth2()
    {
        QFETCH(QString, named);
        QFETCH(QByteArray, offered);
        QFETCH(QByteArray, chosen);
        ScriptedServer server;
        server.setGreeting("* OK [CAPABILITY IMAP4rev1 " + offered + "] ready\r\n");
        TransportSettings s = settings();
        s.imapUrl = server.url();
        s.oauth2TokenCommand = QStringLiteral("echo token-123");
        s.oauth2Mechanism = named;
        const auto w = watch(s, QStringLiteral("INBOX"));
        QSignalSpy problems(w.get(), &ImapWatch::problem);
        w->start();
        QTRY_COMPARE(server.received(), QByteArray("W1 CAPABILITY\r\n"));
        server.say("* CAPABILITY IMAP4rev1 " + offered + "\r\nW1 OK done\r\n");

        const QByteArray response =
            chosen == "OAUTHBEARER"
                ? "n,a=anna,\x01host=127.0.0.1\x01port=" + QByteArray::number(server.port()) +
                      "\x01"
                      "auth=Bearer token-123\x01\x01"
                : QByteArray("user=anna\x01"
                             "auth=Bearer token-123\x01\x01");
        const QByteArray command = "W2 AUTHENTICATE " + chosen;
        if (offered.contains("SASL-IR")) {
            QTRY_COMPARE(server.received().mid(15), command + ' ' + response.toBase64() + "\r\n");
        } else {
            QTRY_COMPARE(server.received().mid(15), command + "\r\n");
            server.say("+ \r\n");
            QTRY_COMPARE(server.received().mid(15),
                         command + "\r\n" + response.toBase64() + "\r\n");
        }
        // A refusal: the token is forgotten and the problem says so, without the token.
        server.say("W2 NO [AUTHENTICATIONFAILED] invalid token-123\r\n");
        QTRY_COMPARE(w->state(), ImapWatch::State::WaitingToReconnect);
        QCOMPARE(problems.count(), 1);
        QVERIFY2(w->lastProblem().startsWith(QStringLiteral("login refused by ")),
                 qPrintable(w->lastProblem()));
        QVERIFY2(!w->lastProblem().contains(QStringLiteral("token-123")),
                 qPrintable(w->lastProblem()));
    }

    // Last but two: these restart Dovecot.
    void reconnectsWithBackoff()
    {
        const auto w = watch(settings(), QStringLiteral("INBOX"));
        QSignalSpy arrived(w.get(), &ImapWatch::mailArrived);
        QSignalSpy problems(w.get(), &ImapWatch::problem);
        w->start();
        WAIT_WATCHING(*w);

        // Dovecot's processes for open connections may linger a few seconds after its master.
        m_servers.stopImap();
        QTRY_COMPARE_WITH_TIMEOUT(w->state(), ImapWatch::State::WaitingToReconnect, 20000);
        QVERIFY(w->reconnectTimer().isActive());
        QCOMPARE(w->reconnectTimer().intervalAsDuration(), std::chrono::milliseconds(1000));
        QVERIFY(!w->reIdleTimer().isActive());
        // Each failed attempt doubles the wait.
        for (const int seconds : {2, 4, 8}) {
            fire(w->reconnectTimer());
            QTRY_COMPARE_WITH_TIMEOUT(w->state(), ImapWatch::State::WaitingToReconnect, 5000);
            QCOMPARE(w->reconnectTimer().intervalAsDuration(),
                     std::chrono::milliseconds(seconds * 1000));
        }
        // Lost, then cannot connect: each said once.
        QCOMPARE(problems.count(), 2);

        const QString why = m_servers.restartImap();
        QVERIFY2(why.isEmpty(), qPrintable(why));
        arrived.clear();
        fire(w->reconnectTimer());
        WAIT_WATCHING(*w);
        // A pass is asked for: mail may have come while the server was away.
        QCOMPARE(arrived.count(), 1);

        // A good connection starts the back-off afresh.
        m_servers.stopImap();
        QTRY_COMPARE_WITH_TIMEOUT(w->state(), ImapWatch::State::WaitingToReconnect, 20000);
        QCOMPARE(w->reconnectTimer().intervalAsDuration(), std::chrono::milliseconds(1000));
        QVERIFY2(m_servers.restartImap().isEmpty(), "Dovecot did not start again");
        fire(w->reconnectTimer());
        WAIT_WATCHING(*w);
    }

    void noWatchWithoutIdle()
    {
        const QString why = m_servers.restartImap(
            QStringLiteral("imap_capability = IMAP4rev1 SASL-IR LITERAL+ ENABLE"));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        const auto w = watch(settings(), QStringLiteral("INBOX"));
        QSignalSpy problems(w.get(), &ImapWatch::problem);
        QSignalSpy arrived(w.get(), &ImapWatch::mailArrived);
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(w->state(), ImapWatch::State::Unsupported, 15000);
        QCOMPARE(problems.count(), 1);
        QVERIFY2(w->lastProblem().contains(QStringLiteral("does not offer IDLE")),
                 qPrintable(w->lastProblem()));
        QVERIFY(!w->reconnectTimer().isActive());
        QVERIFY(!w->reIdleTimer().isActive());
        // Said once in the log, and nothing more comes of it.
        m_servers.deliver(QStringLiteral("anna"), Mail);
        QTest::qWait(0);
        QCOMPARE(logged().filter(QStringLiteral("does not offer IDLE")).size(), 1);
        QCOMPARE(arrived.count(), 0);
        QCOMPARE(w->state(), ImapWatch::State::Unsupported);
    }

    void cleanupTestCase()
    {
        qInstallMessageHandler(previousHandler);
        m_servers.stop();
    }
};

QTEST_GUILESS_MAIN(TestImapWatch)
#include "tst_imapwatch.moc"
