// SMTP and IMAP against real servers on loopback (MailServers.h: Dovecot and an aiosmtpd server
// that delivers into Dovecot's Maildirs): two profiles exchange mail through them, every kind of
// failure leaves each message where it was with an error that names the server and never the
// password, and mail is taken off the server only once it is in the store. Signed mail teaches
// each side the other's key, and from then on what lies on the server shows nothing of the mail.

#include "mailstore/core/Profile.h"
#include "mailstore/transport/CurlSession.h"
#include "mailstore/transport/MailKeys.h"
#include "mailstore/transport/Mime.h"
#include "mailstore/transport/Password.h"
#include "mailstore/transport/SendReceive.h"
#include "support/MailServers.h"
#include "support/TunnelProxy.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

using namespace mailstore;
using mailservers::MailServers;

Q_DECLARE_METATYPE(curl::Protocol)
Q_DECLARE_METATYPE(curl::Security)
Q_DECLARE_METATYPE(Direction)

#define REQUIRE_SERVERS() REQUIRE_MAIL_SERVERS(m_start)

namespace {

const QString Domain = QStringLiteral("@quorvel.test");

// One account of the test: its profile, its store and its transport.
struct Account {
    Profile profile;
    std::unique_ptr<Store> store;
    std::unique_ptr<Transport> transport;

    [[nodiscard]] qint64 folder(DefaultFolder code) const { return store->defaultFolder(code)->id; }
    [[nodiscard]] QList<qint64> messages(DefaultFolder code) const
    {
        return store->messageIds(folder(code));
    }
    [[nodiscard]] PassReport pass(Direction direction = Direction::Both)
    {
        return runSendReceive(profile, *store, *transport, nullptr, direction);
    }
};

MessageData outgoing(const Account &from, const QString &subject, const QStringList &to)
{
    MessageData m;
    m.folderId = from.folder(olFolderOutbox);
    m.subject = subject;
    m.body = QStringLiteral("Hello,\nsee %1.\n").arg(subject);
    for (const QString &address : to)
        m.recipients.append({address, address, 1, true});
    return m;
}

const QString OwnFolder = TransportSettings::DefaultImapFolder;

// Puts a message for `to` into the Outbox of `from`.
void saveOutgoing(Account &from, const QString &subject, const QStringList &to)
{
    MessageData m = outgoing(from, subject, to);
    from.store->save(m);
}

// The person's own mail, as it arrives from elsewhere, with its own Message-ID.
QByteArray personal(const QString &subject)
{
    MessageData m;
    m.subject = subject;
    m.body = QStringLiteral("Arrived from elsewhere.\n");
    m.recipients.append({QStringLiteral("Ben"), "ben" + Domain, 1, true});
    return Mime::compose(m, {QStringLiteral("Carla"), QStringLiteral("carla@elsewhere.test")},
                         Mime::newMessageId(QStringLiteral("carla@elsewhere.test")),
                         QDateTime::currentDateTimeUtc());
}

// The program's mail as another computer sends it: marked by the header that tells it apart
// from the person's.
QByteArray incoming(const QString &subject)
{
    return "Quorvel-Mail: 1\r\n" + personal(subject);
}

// The media type of a message file's top-level Content-Type, in lower case.
QByteArray mediaType(const QByteArray &raw)
{
    static const QRegularExpression contentType(QStringLiteral(R"(^content-type:\s*([^;\s]+))"),
                                                QRegularExpression::CaseInsensitiveOption |
                                                    QRegularExpression::MultilineOption);
    const QString headers = QString::fromLatin1(raw.left(raw.indexOf("\r\n\r\n")));
    return contentType.match(headers).captured(1).toLower().toLatin1();
}

// IMAP pickup ends the pass at a message it cannot take: it never reports one on the side.
void nothingOnTheSide(const QString &problem)
{
    QFAIL(qPrintable(QStringLiteral("reported on the side: ") + problem));
}

// Subjects of the mail that `transport` offers now, in the order offered (then an error, if
// any); nothing is taken.
QStringList offered(Transport &transport)
{
    QStringList subjects;
    try {
        const int taken = transport.receive(
            [&](const QByteArray &raw) {
                subjects.append(Mime::parse(raw, QDateTime::currentDateTimeUtc()).message.subject);
                return false;
            },
            nothingOnTheSide);
        if (taken != 0)
            subjects.append(QStringLiteral("(%1 taken)").arg(taken));
    } catch (const TransportError &e) {
        subjects.append(e.message());
    }
    return subjects;
}

// A transport that ends the pass like a dying process: right after the store has committed the
// first message (accept returned), before the server hears of it.
class EndsAfterCommit final : public Transport {
public:
    struct ProcessEnds {};

    explicit EndsAfterCommit(Transport &inner) : m_inner(inner) {}
    void send(const QByteArray &mime, const QString &from, const QStringList &to) override
    {
        m_inner.send(mime, from, to);
    }
    int receive(const std::function<bool(const QByteArray &raw)> &accept,
                const ProblemSink &problem, const Lookahead &ahead = {}) override
    {
        return m_inner.receive(
            [&](const QByteArray &raw) -> bool {
                if (accept(raw))
                    throw ProcessEnds();
                return false;
            },
            problem, ahead);
    }

private:
    Transport &m_inner;
};

} // namespace

class TestSmtpImap : public QObject {
    Q_OBJECT

    MailServers m_servers;
    MailServers::Start m_start;
    std::unique_ptr<QTemporaryDir> m_tmp;

    // A password command that prints `password` from a file, so the password is not in the
    // command (nor in profile.ini).
    [[nodiscard]] QString passwordCommand(const QByteArray &password, const QString &name) const
    {
        const QString path = m_tmp->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(password + '\n') != password.size() + 1)
            qFatal("cannot write %s", qPrintable(path));
        return QStringLiteral("cat '%1'").arg(path);
    }

    [[nodiscard]] Account account(const QString &user, TransportSettings settings)
    {
        settings.kind = TransportSettings::Kind::SmtpImap;
        settings.user = user;
        const QString command = settings.passwordCommand;
        if (command.isEmpty()) // the Secret Service then; profile.ini wants a command
            settings.passwordCommand = QStringLiteral("false");
        Account a;
        a.profile = Profile::create(m_tmp->filePath(user), user + Domain, user.toUpper(), settings,
                                    60, false);
        a.profile.transport.passwordCommand = command;
        a.store = Store::open(a.profile.storePaths().constFirst());
        a.transport = makeTransport(a.profile);
        return a;
    }

    [[nodiscard]] Account account(const QString &user)
    {
        return account(
            user, {.smtpUrl = m_servers.smtpUrl(),
                   .imapUrl = m_servers.imapUrl(),
                   .passwordCommand = passwordCommand(mailservers::Password, user + ".password")});
    }

private slots:
    void initTestCase()
    {
        // No Secret Service of the machine is ever asked: the session bus is one that is not.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus");
        m_start = m_servers.start();
    }

    void cleanupTestCase() { m_servers.stop(); }

    void init()
    {
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
        if (m_servers.running())
            m_servers.clear();
    }

    void cleanup() { m_tmp.reset(); }

    // The URL rules: TLS unless "?tls=none" plainly asks for none; nothing else in the URL.
    void serverUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<curl::Protocol>("protocol");
        QTest::addColumn<QString>("curlUrl");
        QTest::addColumn<curl::Security>("security");
        QTest::addColumn<QString>("error");

        const auto Smtp = curl::Protocol::Smtp;
        const auto Imap = curl::Protocol::Imap;
        const auto Implicit = curl::Security::ImplicitTls;
        const auto StartTls = curl::Security::StartTls;
        const auto None = curl::Security::None;
        const auto good = [](const char *row, const char *url, curl::Protocol protocol,
                             const char *curlUrl, curl::Security security) {
            QTest::newRow(row) << url << protocol << curlUrl << security << QString();
        };
        const auto bad = [](const char *row, const char *url, curl::Protocol protocol,
                            const char *error) {
            QTest::newRow(row) << url << protocol << QString() << curl::Security::None << error;
        };
        good("smtps: TLS at once", "smtps://mail.example.org:465", Smtp,
             "smtps://mail.example.org:465", Implicit);
        good("smtp: STARTTLS required", "smtp://mail.example.org:587", Smtp,
             "smtp://mail.example.org:587", StartTls);
        good("smtp with tls=none", "smtp://127.0.0.1:2525/?tls=none", Smtp, "smtp://127.0.0.1:2525",
             None);
        good("imaps without port", "imaps://imap.example.org", Imap, "imaps://imap.example.org",
             Implicit);
        good("imap: STARTTLS required", "imap://imap.example.org:143/", Imap,
             "imap://imap.example.org:143", StartTls);
        good("imap over IPv6 with tls=NONE", "imap://[::1]:1143?tls=NONE", Imap,
             "imap://[::1]:1143", None);
        good("scheme and host in capitals", "IMAPS://Imap.Example.ORG", Imap,
             "imaps://imap.example.org", Implicit);

        bad("tls=none with imaps", "imaps://imap.example.org/?tls=none", Imap,
            "unknown setting \"tls=none\"");
        bad("tls=off is not none", "smtp://mail.example.org/?tls=off", Smtp,
            "unknown setting \"tls=off\"");
        bad("other query item", "imap://imap.example.org/?auth=plain", Imap,
            "unknown setting \"auth=plain\"");
        bad("password in the URL", "imap://anna:Hidden-pw-1@imap.example.org", Imap,
            "must not hold a user name or password");
        bad("IMAP URL for SMTP", "imap://imap.example.org", Smtp,
            "is not a URL of the form smtps://host[:port] or smtp://host[:port]");
        bad("http", "http://imap.example.org", Imap, "is not a URL of the form");
        bad("mailbox path", "imap://imap.example.org/INBOX", Imap,
            "must name only the host and the port");
        bad("no host", "smtp:///relay", Smtp, "is not a URL of the form");
        bad("empty", "", Imap, "is not a URL of the form");
    }

    void serverUrl()
    {
        QFETCH(QString, url);
        QFETCH(curl::Protocol, protocol);
        QFETCH(QString, curlUrl);
        QFETCH(curl::Security, security);
        QFETCH(QString, error);
        try {
            const curl::ServerUrl parsed = curl::ServerUrl::parse(url, protocol);
            QVERIFY2(error.isEmpty(), "accepted a URL it should refuse");
            QCOMPARE(QString::fromUtf8(parsed.curl), curlUrl);
            QCOMPARE(parsed.shown, curlUrl);
            QCOMPARE(parsed.security, security);
        } catch (const TransportError &e) {
            QVERIFY2(!error.isEmpty(), qPrintable(e.message()));
            QVERIFY2(e.message().contains(error), qPrintable(e.message()));
            QVERIFY2(!e.message().contains(u"Hidden-pw-1"), qPrintable(e.message()));
        }
    }

    void passwordCommand_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("error");

        const int normal = 30000;
        QTest::newRow("first line only")
            << "printf 'Pw-one\\nsecond line\\n'" << normal << QByteArray("Pw-one") << QString();
        QTest::newRow("no line end, spaces kept")
            << "printf ' pw two '" << normal << QByteArray(" pw two ") << QString();
        QTest::newRow("CR LF line end")
            << "printf 'pw3\\r\\n'" << normal << QByteArray("pw3") << QString();
        QTest::newRow("fails after printing")
            << "echo Leaked-pw-9; exit 3" << normal << QByteArray()
            << "The password command failed (exit status 3)";
        QTest::newRow("not found") << "/nonexistent/quorvel-password" << normal << QByteArray()
                                   << "The password command failed (exit status 127)";
        QTest::newRow("prints nothing")
            << "true" << normal << QByteArray() << "The password command printed no password";
        QTest::newRow("prints an empty line")
            << "echo" << normal << QByteArray() << "The password command printed no password";
        QTest::newRow("killed") << "echo Leaked-pw-9; kill -9 $$" << normal << QByteArray()
                                << "The password command was killed";
        QTest::newRow("runs too long")
            << "echo Leaked-pw-9; sleep 60; echo done" << 300 << QByteArray()
            << "The password command did not finish within 0.3 seconds";
        QTest::newRow("empty command")
            << "  " << normal << QByteArray() << "The password command is empty";
    }

    void passwordCommand()
    {
        QFETCH(QString, command);
        QFETCH(int, timeoutMs);
        QFETCH(QByteArray, password);
        QFETCH(QString, error);
        QElapsedTimer clock;
        clock.start();
        try {
            QCOMPARE(runPasswordCommand(command, std::chrono::milliseconds(timeoutMs)), password);
            QVERIFY(error.isEmpty());
        } catch (const TransportError &e) {
            QCOMPARE(e.message(), error);
        }
        QVERIFY2(clock.elapsed() < 20000, "the time-out did not end the command");
    }

    void secretServiceUnreachable()
    {
        try {
            (void)readSecretServicePassword(SecretServiceName, "anna@127.0.0.1",
                                            std::chrono::seconds(20));
            QFAIL("a password came from a Secret Service that is not there");
        } catch (const TransportError &e) {
            QVERIFY2(e.message().startsWith(u"No Secret Service is reachable (service "
                                            u"\"Quorvel mail\", key \"anna@127.0.0.1\": "),
                     qPrintable(e.message()));
        }
    }

    // Anna sends Ben a message with attachments; Ben receives it through IMAP.
    void sendAndReceive()
    {
        REQUIRE_SERVERS();
        Account anna = account("anna");
        Account ben = account("ben");

        QByteArray binary(300 * 1024, Qt::Uninitialized);
        QRandomGenerator random(4711);
        random.fillRange(reinterpret_cast<quint32 *>(binary.data()), binary.size() / 4);
        MessageData m = outgoing(anna, QStringLiteral("Zahlen für Ben – Q3"),
                                 {"ben" + Domain, "anna" + Domain});
        m.recipients[1].type = 2; // Cc: Anna gets a copy through the server too
        m.body = QStringLiteral("Hello Ben,\n.a line that starts with a dot\n.\nthe end\n");
        m.attachments = {{QStringLiteral("figures"), QStringLiteral("figures.bin"), binary},
                         {QStringLiteral("notes"), QStringLiteral("notes.txt"), "Grüße\r\n"}};
        m.properties.insert(QStringLiteral("Drumel"), QStringLiteral("mark-0042"));
        anna.store->save(m);

        const PassReport sent = anna.pass(Direction::Send);
        QVERIFY2(sent.ok(), qPrintable(sent.summary()));
        QCOMPARE(sent.sent, 1);
        QVERIFY(anna.messages(olFolderOutbox).isEmpty());
        QCOMPARE(anna.messages(olFolderSentMail).size(), 1);
        const MessageData sentCopy =
            anna.store->message(anna.messages(olFolderSentMail).constFirst());
        QCOMPARE(sentCopy.properties.value(QStringLiteral("Drumel")), QStringLiteral("mark-0042"));
        QCOMPARE(m_servers.inbox("ben").size(), 1);
        QCOMPARE(m_servers.inbox("anna").size(), 1);

        const PassReport received = ben.pass();
        QVERIFY2(received.ok(), qPrintable(received.summary()));
        QCOMPARE(received.received, 1);
        QCOMPARE(ben.messages(olFolderInbox).size(), 1);
        const MessageData got = ben.store->message(ben.messages(olFolderInbox).constFirst());
        QCOMPARE(got.subject, m.subject);
        QCOMPARE(got.body, m.body);
        QCOMPARE(got.attachments.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(got.attachments.at(i).fileName, m.attachments.at(i).fileName);
            QVERIFY(got.attachments.at(i).data == m.attachments.at(i).data);
        }
        QVERIFY(!got.properties.contains(QStringLiteral("Drumel")));
        QCOMPARE(got.internetMessageId, sentCopy.internetMessageId);
        QVERIFY(m_servers.inbox("ben").isEmpty());

        // Nothing new: nothing more.
        const PassReport again = ben.pass();
        QVERIFY2(again.ok(), qPrintable(again.summary()));
        QCOMPARE(again.received + again.duplicates, 0);

        // The same mail once more (a repeat after a partly failed delivery): known, not stored.
        anna.transport->send(Mime::compose(sentCopy, {QStringLiteral("ANNA"), "anna" + Domain},
                                           sentCopy.internetMessageId,
                                           QDateTime::currentDateTimeUtc()),
                             "anna" + Domain, {"ben" + Domain});
        const PassReport repeat = ben.pass();
        QVERIFY2(repeat.ok(), qPrintable(repeat.summary()));
        QCOMPARE(repeat.received, 0);
        QCOMPARE(repeat.duplicates, 1);
        QCOMPARE(ben.messages(olFolderInbox).size(), 1);
        QVERIFY(m_servers.inbox("ben").isEmpty());
    }

    // An account the person also reads elsewhere: their read, unread and flagged mail, and a
    // message their other program marked deleted, stay as they were, flags and all, through
    // rounds of the program's mail; that mail waits in the program's own folder, never in INBOX,
    // and is gone from there once read. Ben's store gets the program's mail only.
    void personsMailLeftAlone()
    {
        REQUIRE_SERVERS();
        Account anna = account("anna");
        Account ben = account("ben");
        m_servers.place("ben", personal(QStringLiteral("Read")), "S");
        m_servers.deliver("ben", personal(QStringLiteral("Unread")));
        m_servers.place("ben", personal(QStringLiteral("Flagged")), "FS");
        m_servers.place("ben", personal(QStringLiteral("Deleted elsewhere")), "ST");
        QMap<QString, QString> before = m_servers.inboxFlags("ben");
        QCOMPARE(before.size(), 4);

        for (int round = 1; round <= 3; ++round) {
            for (int i = 1; i <= 2; ++i) {
                MessageData m =
                    outgoing(anna, QStringLiteral("Quorvel Update Email"), {"ben" + Domain});
                m.body = QStringLiteral("round %1, part %2").arg(round).arg(i);
                anna.store->save(m);
            }
            const PassReport sent = anna.pass(Direction::Send);
            QVERIFY2(sent.ok() && sent.sent == 2, qPrintable(sent.summary()));
            m_servers.deliver("ben", personal(QStringLiteral("Between, round %1").arg(round)));
            before = m_servers.inboxFlags("ben");
            QCOMPARE(before.size(), 4 + round + 2);

            // Looked at, not taken: they wait in the program's folder.
            QCOMPARE(offered(*ben.transport).size(), 2);
            QCOMPARE(m_servers.folder("ben", OwnFolder).size(), 2);
            QCOMPARE(m_servers.inboxFlags("ben").size(), 4 + round);

            const PassReport got = ben.pass(Direction::Receive);
            QVERIFY2(got.ok() && got.received == 2, qPrintable(got.summary()));
            QVERIFY(m_servers.folder("ben", OwnFolder).isEmpty());
            QMap<QString, QString> after = m_servers.inboxFlags("ben");
            QCOMPARE(after.size(), 4 + round);
            for (auto it = after.cbegin(); it != after.cend(); ++it) {
                QVERIFY2(before.contains(it.key()), qPrintable(it.key()));
                QCOMPARE(it.value(), before.value(it.key()));
            }
        }
        const QMap<QString, QString> flags = m_servers.inboxFlags("ben");
        QCOMPARE(QStringList(flags.values()).join(u'|').count(u'T'), 1);
        QCOMPARE(QStringList(flags.values()).join(u'|').count(u'F'), 1);
        QCOMPARE(ben.messages(olFolderInbox).size(), 6);
        for (const qint64 id : ben.messages(olFolderInbox))
            QCOMPARE(ben.store->message(id).subject, QStringLiteral("Quorvel Update Email"));
    }

    // A server without MOVE: the program's mail is copied into its folder, and exactly those
    // UIDs are marked deleted in INBOX and, with UIDPLUS, expunged; without UIDPLUS they stay
    // marked for the person's own program, and the next pass does not take them again.
    void serverWithoutMove_data()
    {
        QTest::addColumn<QString>("capabilities");
        QTest::addColumn<bool>("uidPlus");
        QTest::newRow("UIDPLUS") << "IMAP4rev1 IDLE UIDPLUS" << true;
        QTest::newRow("neither MOVE nor UIDPLUS") << "IMAP4rev1 IDLE" << false;
    }

    void serverWithoutMove()
    {
        QFETCH(QString, capabilities);
        QFETCH(bool, uidPlus);
        REQUIRE_SERVERS();
        QCOMPARE(m_servers.restartImap(QStringLiteral("imap_capability = %1").arg(capabilities)),
                 QString());
        const auto restore = qScopeGuard([&] { QCOMPARE(m_servers.restartImap(), QString()); });
        Account ben = account("ben");
        m_servers.place("ben", personal(QStringLiteral("Deleted elsewhere")), "ST");
        m_servers.place("ben", personal(QStringLiteral("Unread")), "");
        const QMap<QString, QString> persons = m_servers.inboxFlags("ben");
        m_servers.deliver("ben", incoming(QStringLiteral("Ours")));

        for (int pass = 1; pass <= 2; ++pass) {
            const PassReport report = ben.pass(Direction::Receive);
            QVERIFY2(report.ok() && report.received == (pass == 1 ? 1 : 0),
                     qPrintable(report.summary()));
        }
        QMap<QString, QString> inbox = m_servers.inboxFlags("ben");
        if (!uidPlus) {
            QCOMPARE(inbox.size(), 3);
            const QStringList ours = QStringList(inbox.keys()).filter(QStringLiteral(".test"));
            QCOMPARE(ours.size(), 1);
            QVERIFY(inbox.take(ours.constFirst()).contains(u'T'));
        }
        QCOMPARE(inbox, persons);
        QVERIFY(m_servers.folder("ben", OwnFolder).isEmpty());
        QCOMPARE(ben.messages(olFolderInbox).size(), 1);
    }

    // A server that numbers INBOX anew (another UIDVALIDITY): the UIDs remembered from before
    // mean nothing, and the program's new mail is found although its UID is one seen before.
    void uidValidityChange()
    {
        REQUIRE_SERVERS();
        Account ben = account("ben");
        for (int i = 1; i <= 5; ++i)
            m_servers.deliver("ben", personal(QStringLiteral("Person's %1").arg(i)));
        m_servers.deliver("ben", incoming(QStringLiteral("Before")));
        PassReport report = ben.pass(Direction::Receive);
        QVERIFY2(report.ok() && report.received == 1, qPrintable(report.summary()));

        m_servers.renumberInbox("ben");
        m_servers.deliver("ben", incoming(QStringLiteral("After")));
        ben.transport = makeTransport(ben.profile); // what it remembers comes from the profile
        report = ben.pass(Direction::Receive);
        QVERIFY2(report.ok() && report.received == 1, qPrintable(report.summary()));
        QStringList subjects;
        for (const qint64 id : ben.messages(olFolderInbox))
            subjects.append(ben.store->message(id).subject);
        subjects.sort();
        QCOMPARE(subjects, (QStringList{"After", "Before"}));
        QCOMPARE(m_servers.inboxFlags("ben").size(), 5);
    }

    // A message of the program's that cannot be taken (the store refuses it, or the process
    // ends while it is handed over) is tried twice, then set aside: flagged in the program's
    // folder and reported; the mail after it goes on arriving meanwhile.
    void badMessageSetAside_data()
    {
        QTest::addColumn<bool>("processEnds");
        QTest::newRow("the store refuses it") << false;
        QTest::newRow("the process ends with it") << true;
    }

    void badMessageSetAside()
    {
        QFETCH(bool, processEnds);
        REQUIRE_SERVERS();
        Account ben = account("ben");
        m_servers.deliver("ben", incoming(QStringLiteral("Poison")));
        m_servers.deliver("ben", incoming(QStringLiteral("Fine")));
        QStringList taken;
        QStringList problems;
        const auto pass = [&] {
            ben.transport = makeTransport(ben.profile); // a process of its own each time
            try {
                (void)ben.transport->receive(
                    [&](const QByteArray &raw) {
                        const QString subject =
                            Mime::parse(raw, QDateTime::currentDateTimeUtc()).message.subject;
                        if (subject == u"Poison") {
                            if (processEnds)
                                throw EndsAfterCommit::ProcessEnds();
                            throw StoreError(QStringLiteral("the store cannot take it"));
                        }
                        taken.append(subject);
                        return true;
                    },
                    [&](const QString &problem) { problems.append(problem); });
            } catch (const EndsAfterCommit::ProcessEnds &) {
                QVERIFY(processEnds);
            }
        };
        pass();
        QVERIFY(!m_servers.folder("ben", OwnFolder).constFirst().section(u':', -1).contains(u'F'));
        pass();
        pass();
        pass();
        QCOMPARE(taken, QStringList{"Fine"});
        const QStringList left = m_servers.folder("ben", OwnFolder);
        QCOMPARE(left.size(), 1);
        QVERIFY2(left.constFirst().section(u':', -1).contains(u'F'), qPrintable(left.constFirst()));
        QVERIFY(problems.constLast().contains(QStringLiteral("set aside")));
        QCOMPARE(problems.size(), processEnds ? 1 : 3);
        if (!processEnds)
            QVERIFY(problems.constFirst().contains(QStringLiteral("the store cannot take it")));
    }

    // The profile's limit of messages a minute: what is over it waits in the Outbox, and the
    // pass says when to try again; nothing is an error.
    void sendLimit()
    {
        REQUIRE_SERVERS();
        Account ben = account("ben");
        ben.profile.transport.maxMessagesPerMinute = 2;
        ben.transport = makeTransport(ben.profile);
        for (int i = 1; i <= 3; ++i)
            saveOutgoing(ben, QStringLiteral("Part %1").arg(i), {"anna" + Domain});
        PassReport report = ben.pass(Direction::Send);
        QVERIFY2(report.ok(), qPrintable(report.summary()));
        QCOMPARE(report.sent, 2);
        QCOMPARE(ben.messages(olFolderOutbox).size(), 1);
        QVERIFY2(report.retryAfterSeconds >= 1 && report.retryAfterSeconds <= 60,
                 qPrintable(QString::number(report.retryAfterSeconds)));
        QVERIFY2(report.summary().contains(QStringLiteral("2 messages a minute")),
                 qPrintable(report.summary()));
        report = ben.pass(Direction::Send);
        QVERIFY2(report.ok() && report.sent == 0 && report.retryAfterSeconds >= 1,
                 qPrintable(report.summary()));
        QCOMPARE(m_servers.inbox("anna").size(), 2);
    }

    // A server's "not now" (451): nothing is lost or reported as an error; sending waits a
    // minute, then longer while it lasts, and goes on once the server takes mail again.
    void temporaryRefusal()
    {
        REQUIRE_SERVERS();
        Account ben = account("ben");
        const auto cleanup = qScopeGuard([&] { m_servers.setSmtpDeferring(false); });
        m_servers.setSmtpDeferring(true);
        for (int i = 1; i <= 2; ++i)
            saveOutgoing(ben, QStringLiteral("Part %1").arg(i), {"anna" + Domain});
        for (const int wait : {60, 120, 240}) {
            const PassReport report = ben.pass(Direction::Send);
            QVERIFY2(report.ok() && report.sent == 0, qPrintable(report.summary()));
            QCOMPARE(report.retryAfterSeconds, wait);
            QVERIFY2(report.summary().contains(QStringLiteral("451")),
                     qPrintable(report.summary()));
            QCOMPARE(ben.messages(olFolderOutbox).size(), 2);
        }
        m_servers.setSmtpDeferring(false);
        PassReport report = ben.pass(Direction::Send);
        QVERIFY2(report.ok() && report.sent == 2 && report.retryAfterSeconds == 0,
                 qPrintable(report.summary()));
        QCOMPARE(m_servers.inbox("anna").size(), 2);
        // Back to normal: the next refusal waits a minute again.
        m_servers.setSmtpDeferring(true);
        saveOutgoing(ben, QStringLiteral("Part 3"), {"anna" + Domain});
        report = ben.pass(Direction::Send);
        QCOMPARE(report.retryAfterSeconds, 60);
    }

    // A proxy in the profile carries every connection, SMTP and IMAP alike, also to a server
    // on this computer; without one, connections go straight to the servers whatever the
    // environment says.
    void proxy_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("HTTP CONNECT") << "http";
        QTest::newRow("SOCKS5") << "socks5";
        QTest::newRow("none, though the environment names one") << "";
    }

    void proxy()
    {
        QFETCH(QString, scheme);
        REQUIRE_SERVERS();
        mailservers::TunnelProxy tunnel;
        if (!tunnel.started())
            QSKIP("python3 is not installed (scripts/install-deps installs it)");
        // libcurl would take these from the environment if the profile let it.
        const QString environmentProxy = tunnel.url(QStringLiteral("http"));
        qputenv("all_proxy", environmentProxy.toUtf8());
        qputenv("ALL_PROXY", environmentProxy.toUtf8());
        const auto unset = qScopeGuard([] {
            qunsetenv("all_proxy");
            qunsetenv("ALL_PROXY");
        });
        Account ben = account("ben");
        if (!scheme.isEmpty()) {
            ben.profile.transport.proxy = tunnel.url(scheme);
            ben.transport = makeTransport(ben.profile);
        }
        saveOutgoing(ben, QStringLiteral("Through"), {"anna" + Domain});
        m_servers.deliver("ben", incoming(QStringLiteral("Back")));
        const PassReport report = ben.pass();
        QVERIFY2(report.ok() && report.sent == 1 && report.received == 1,
                 qPrintable(report.summary()));
        const QStringList expected =
            scheme.isEmpty()
                ? QStringList{}
                : QStringList{QStringLiteral("127.0.0.1:%1").arg(m_servers.smtpPort()),
                              QStringLiteral("127.0.0.1:%1").arg(m_servers.imapPort())};
        QTRY_COMPARE(tunnel.tunnels(), expected);
    }

    // What leaves is delivered byte for byte: lines of dots, 8-bit text, CR LF line ends.
    void mimeTravelsByteForByte()
    {
        REQUIRE_SERVERS();
        Account anna = account("anna");
        Account ben = account("ben");
        const QByteArray mime = "From: anna@quorvel.test\r\nTo: ben@quorvel.test\r\n"
                                "Subject: dots\r\nMessage-ID: <dots.1@quorvel.test>\r\n"
                                "MIME-Version: 1.0\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n\r\n"
                                ".\r\n..\r\n.leading dot\r\nFrom here\r\nGr\xc3\xbc\xc3\x9f"
                                "e\r\n\r\n";
        anna.transport->send(mime, "anna" + Domain, {"ben" + Domain});
        QByteArrayList arrived;
        QCOMPARE(ben.transport->receive(
                     [&](const QByteArray &raw) {
                         arrived.append(raw);
                         return true;
                     },
                     nothingOnTheSide),
                 1);
        // The header that tells the program's mail apart comes first; nothing else changes.
        QCOMPARE(arrived, QByteArrayList{"Quorvel-Mail: 1\r\n" + mime});
    }

    // The password command runs once for the life of a transport, and again after a server
    // refused what it gave.
    void passwordAskedOnceUntilRefused()
    {
        REQUIRE_SERVERS();
        const QString password = m_tmp->filePath("password");
        const QString runs = m_tmp->filePath("runs");
        const auto setPassword = [&](const QByteArray &text) {
            QFile file(password);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(text + '\n'), text.size() + 1);
        };
        const auto runCount = [&] {
            QFile file(runs);
            return file.open(QIODevice::ReadOnly) ? file.readAll().count('x') : 0;
        };
        setPassword("Not-the-password");
        Account ben =
            account("ben", {.smtpUrl = m_servers.smtpUrl(),
                            .imapUrl = m_servers.imapUrl(),
                            .passwordCommand =
                                QStringLiteral("printf x >> '%1'; cat '%2'").arg(runs, password)});
        MessageData m = outgoing(ben, QStringLiteral("Later"), {"anna" + Domain});
        ben.store->save(m);

        PassReport report = ben.pass();
        QCOMPARE(report.errors.size(), 2); // both logins refused
        QCOMPARE(runCount(), 2);           // asked again after the first refusal

        setPassword(mailservers::Password);
        report = ben.pass();
        QVERIFY2(report.ok(), qPrintable(report.summary()));
        QCOMPARE(report.sent, 1);
        QCOMPARE(runCount(), 3); // once for sending and receiving

        report = ben.pass();
        QVERIFY2(report.ok(), qPrintable(report.summary()));
        QCOMPARE(runCount(), 3);
    }

    // A pass that fails keeps every message where it was and says what failed where, without the
    // password. Ben has one message in his Outbox and one on the IMAP server.
    void failedPass_data()
    {
        QTest::addColumn<QString>("smtp");
        QTest::addColumn<QString>("imap");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<Direction>("direction");
        QTest::addColumn<QStringList>("errors");

        // In the settings, "{name}" is a URL from urls(); in the errors, the URL as shown.
        const QString ok = QStringLiteral("{good}");
        const QString wrong = QStringLiteral("{wrong}");
        const QString ben = "ben" + Domain;
        QTest::newRow("wrong password, SMTP")
            << "{smtp}"
            << "{imap}" << wrong << ben << Direction::Send
            << QStringList{"Not sent: \"Report\": login refused by {smtp}"};
        QTest::newRow("wrong password, IMAP")
            << "{smtp}"
            << "{imap}" << wrong << ben << Direction::Receive
            << QStringList{"Receiving failed: login refused by {imap}"};
        QTest::newRow("SMTP server down")
            << "{closed-smtp}"
            << "{imap}" << ok << ben << Direction::Send
            << QStringList{"Not sent: \"Report\": cannot connect to {closed-smtp} ("};
        QTest::newRow("IMAP server down")
            << "{smtp}"
            << "{closed-imap}" << ok << ben << Direction::Receive
            << QStringList{"Receiving failed: cannot connect to {closed-imap} ("};
        QTest::newRow("password command fails")
            << "{smtp}"
            << "{imap}"
            << "{failing}" << ben << Direction::Both
            << QStringList{"Not sent: \"Report\": cannot log in to {smtp}: The password command "
                           "failed (exit status 3)",
                           "Receiving failed: cannot log in to {imap}: The password command "
                           "failed (exit status 3)"};
        QTest::newRow("no password command, no Secret Service")
            << "{smtp}"
            << "{imap}"
            << "{none}" << ben << Direction::Both
            << QStringList{"Not sent: \"Report\": cannot log in to {smtp}: No Secret Service is "
                           "reachable",
                           "Receiving failed: cannot log in to {imap}: No Secret Service is "
                           "reachable"};
        QTest::newRow("not an address")
            << "{smtp}"
            << "{imap}" << ok << "ben at quorvel.test" << Direction::Send
            << QStringList{"Not sent: \"Report\": Nothing sent through {smtp}: \"ben at "
                           "quorvel.test\" is not an e-mail address"};
        QTest::newRow("recipient unknown to the server")
            << "{smtp}"
            << "{imap}" << ok << "nobody" + Domain << Direction::Send
            << QStringList{"Not sent: \"Report\": {smtp} refused sending the message (RCPT "
                           "failed: 550)"};
        QTest::newRow("SMTP offers no STARTTLS")
            << "{smtp-starttls}"
            << "{imap}" << ok << ben << Direction::Send
            << QStringList{"Not sent: \"Report\": {smtp-starttls} does not offer STARTTLS"};
        QTest::newRow("smtps to a plain-text server")
            << "{smtps}"
            << "{imap}" << ok << ben << Direction::Send
            << QStringList{"Not sent: \"Report\": no secure connection to {smtps} ("};
        QTest::newRow("IMAP STARTTLS, untrusted certificate")
            << "{smtp}"
            << "{imap-starttls}" << ok << ben << Direction::Receive
            << QStringList{"Receiving failed: no secure connection to {imap-starttls} (SSL "
                           "certificate problem"};
        QTest::newRow("imaps, untrusted certificate")
            << "{smtp}"
            << "{imaps}" << ok << ben << Direction::Receive
            << QStringList{"Receiving failed: no secure connection to {imaps} (SSL certificate "
                           "problem"};
    }

    void failedPass()
    {
        QFETCH(QString, smtp);
        QFETCH(QString, imap);
        QFETCH(QString, password);
        QFETCH(QString, recipient);
        QFETCH(Direction, direction);
        QFETCH(QStringList, errors);
        REQUIRE_SERVERS();

        const QByteArray wrongPassword = "Wrong-Tulip-0815";
        // name, URL in the settings, URL as errors show it
        const quint16 closed = MailServers::freePort();
        const QList<std::tuple<QString, QString, QString>> urls{
            {"{smtp}", m_servers.smtpUrl(), MailServers::url("smtp", m_servers.smtpPort())},
            {"{imap}", m_servers.imapUrl(), MailServers::url("imap", m_servers.imapPort())},
            {"{closed-smtp}", MailServers::url("smtp", closed) + "/?tls=none",
             MailServers::url("smtp", closed)},
            {"{closed-imap}", MailServers::url("imap", closed) + "/?tls=none",
             MailServers::url("imap", closed)},
            {"{smtp-starttls}", MailServers::url("smtp", m_servers.smtpPort()),
             MailServers::url("smtp", m_servers.smtpPort())},
            {"{smtps}", MailServers::url("smtps", m_servers.smtpPort()),
             MailServers::url("smtps", m_servers.smtpPort())},
            {"{imap-starttls}", MailServers::url("imap", m_servers.imapPort()),
             MailServers::url("imap", m_servers.imapPort())},
            {"{imaps}", MailServers::url("imaps", m_servers.imapsPort()),
             MailServers::url("imaps", m_servers.imapsPort())},
        };
        for (const auto &[name, setting, shown] : urls) {
            smtp.replace(name, setting);
            imap.replace(name, setting);
            errors.replaceInStrings(name, shown);
        }
        const QString goodCommand = passwordCommand(mailservers::Password, "good");
        const QMap<QString, QString> commands{
            {"{good}", goodCommand},
            {"{wrong}", passwordCommand(wrongPassword, "wrong")},
            {"{failing}", goodCommand + "; exit 3"},
            {"{none}", ""},
        };

        Account ben = account(
            "ben", {.smtpUrl = smtp, .imapUrl = imap, .passwordCommand = commands.value(password)});
        MessageData m = outgoing(ben, QStringLiteral("Report"), {recipient});
        ben.store->save(m);
        m_servers.deliver("ben", incoming(QStringLiteral("Waiting on the server")));

        const PassReport report = ben.pass(direction);
        QCOMPARE(report.errors.size(), errors.size());
        for (qsizetype i = 0; i < errors.size(); ++i) {
            QVERIFY2(report.errors.at(i).startsWith(errors.at(i)), qPrintable(report.summary()));
            for (const QByteArray &secret : {mailservers::Password, wrongPassword})
                QVERIFY2(!report.errors.at(i).contains(QString::fromUtf8(secret)),
                         qPrintable(report.errors.at(i)));
        }
        // Nothing moved: the message is still to be sent, the server's mail still to be taken.
        QCOMPARE(report.sent, 0);
        QCOMPARE(ben.messages(olFolderOutbox), QList<qint64>{m.id});
        QVERIFY(ben.messages(olFolderSentMail).isEmpty());
        if (int(direction) & int(Direction::Receive)) {
            QCOMPARE(report.received, 0);
            QVERIFY(ben.messages(olFolderInbox).isEmpty());
        }
        QCOMPARE(m_servers.inbox("ben").size(), 1);

        QFile ini(ben.profile.directory + "/profile.ini");
        QVERIFY(ini.open(QIODevice::ReadOnly));
        const QByteArray settings = ini.readAll();
        QVERIFY(!settings.contains(mailservers::Password));
        QVERIFY(!settings.contains(wrongPassword));
    }

    // Mail is offered oldest first, and only what `accept` took leaves the server.
    void onlyAcceptedMailLeavesTheServer()
    {
        REQUIRE_SERVERS();
        Account ben = account("ben");
        const QStringList subjects{"first", "second", "third"};
        for (qsizetype i = 0; i < subjects.size(); ++i) {
            m_servers.deliver("ben", incoming(subjects.at(i)));
            QCOMPARE(offered(*ben.transport), subjects.first(i + 1));
        }
        QStringList seen;
        const int taken = ben.transport->receive(
            [&](const QByteArray &raw) {
                seen.append(Mime::parse(raw, QDateTime::currentDateTimeUtc()).message.subject);
                return seen.constLast() != u"second";
            },
            nothingOnTheSide);
        QCOMPARE(taken, 2);
        QCOMPARE(seen, subjects);
        QVERIFY(m_servers.inbox("ben").isEmpty());
        QCOMPARE(m_servers.folder("ben", OwnFolder).size(), 1);
        QCOMPARE(offered(*ben.transport), QStringList{"second"});
    }

    // Anna and Ben learn each other's keys from one signed message each way; then an update
    // e-mail goes from Anna to Ben encrypted: the file on the server names neither its subject nor
    // its body nor its attachments, and Ben's store has it whole, marked signed and encrypted.
    void keysLearntThenUpdateEmailEncrypted()
    {
        REQUIRE_SERVERS();
        Account anna = account("anna");
        Account ben = account("ben");
        MailKeys annaKeys(anna.profile);
        MailKeys benKeys(ben.profile);
        const QString annaAddress = "anna" + Domain;
        const QString benAddress = "ben" + Domain;
        const auto pass = [](Account &account, MailKeys &keys,
                             Direction direction = Direction::Both) {
            return runSendReceive(account.profile, *account.store, *account.transport, &keys,
                                  direction);
        };

        // Anna's first message is only signed (Ben's key is unknown yet); Ben's answer is
        // encrypted already, as Anna's message taught Ben her key and Ben pinned it.
        MessageData hello = outgoing(anna, QStringLiteral("Hello Ben"), {benAddress});
        anna.store->save(hello);
        PassReport report = pass(anna, annaKeys);
        QVERIFY2(report.ok() && report.sent == 1 && report.encrypted == 0,
                 qPrintable(report.summary()));
        MessageData answer = outgoing(ben, QStringLiteral("Hello Anna"), {annaAddress});
        ben.store->save(answer);
        report = pass(ben, benKeys, Direction::Receive);
        QVERIFY2(report.ok() && report.received == 1, qPrintable(report.summary()));
        // The message taught Ben her key; Ben's person trusts it (mail alone never would).
        QCOMPARE(benKeys.book().encryptionKey(annaAddress), QString());
        benKeys.book().pin(annaAddress, annaKeys.ownFingerprint(),
                           mailstore::crypto::PinSource::Person);
        report = pass(ben, benKeys, Direction::Send);
        QVERIFY2(report.ok() && report.sent == 1 && report.encrypted == 1,
                 qPrintable(report.summary()));
        report = pass(anna, annaKeys);
        QVERIFY2(report.ok() && report.received == 1, qPrintable(report.summary()));
        for (const auto &[who, signer, address, encrypted] :
             {std::tuple{&ben, &annaKeys, annaAddress, QString()},
              std::tuple{&anna, &benKeys, benAddress, QStringLiteral("True")}}) {
            const QList<qint64> inbox = who->messages(olFolderInbox);
            QCOMPARE(inbox.size(), 1);
            const MessageData got = who->store->message(inbox.constFirst());
            QCOMPARE(got.properties.value(SignerFingerprintProperty), signer->ownFingerprint());
            QCOMPARE(got.properties.value(SignerAddressProperty), address);
            QCOMPARE(got.properties.value(EncryptedProperty), encrypted);
            who->store->remove(inbox.constFirst(), dfHardDelete);
        }

        const QString package = QStringLiteral("6A636B0815D94E2C8F3B7A1D0E5C4B29");
        QByteArray zip(64 * 1024, Qt::Uninitialized);
        QRandomGenerator(4711).fillRange(reinterpret_cast<quint32 *>(zip.data()), zip.size() / 4);
        MessageData update = outgoing(anna, QStringLiteral("Quorvel Update Email"), {benAddress});
        update.body = QStringLiteral("This is an automatically generated message by Quorvel "
                                     "software.\r\nIt carries Outlook data.\r\n");
        update.attachments = {{package + ".txt", package + ".txt", (package + ".zip\r\n").toUtf8()},
                              {package + ".zip", package + ".zip", zip}};
        anna.store->save(update);
        // Ben's answer taught Anna his key; Anna's person trusts it, as his key receipt would.
        annaKeys.book().pin(benAddress, benKeys.ownFingerprint(),
                            mailstore::crypto::PinSource::Receipt);
        report = pass(anna, annaKeys);
        QVERIFY2(report.ok() && report.sent == 1 && report.encrypted == 1,
                 qPrintable(report.summary()));

        const QStringList onServer = m_servers.inbox("ben");
        QCOMPARE(onServer.size(), 1);
        QFile file(onServer.constFirst());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        QCOMPARE(mediaType(stored), QByteArray("multipart/encrypted"));
        for (const QByteArray &secret :
             {QByteArray("Quorvel Update Email"), QByteArray("automatically generated"),
              QByteArray("Outlook data"), package.toLatin1(), QByteArray(".txt"),
              QByteArray(".zip"), zip.left(15).toBase64()})
            QVERIFY2(!stored.contains(secret), secret.constData());

        report = pass(ben, benKeys);
        QVERIFY2(report.ok() && report.received == 1, qPrintable(report.summary()));
        const QList<qint64> inbox = ben.messages(olFolderInbox);
        QCOMPARE(inbox.size(), 1);
        const MessageData got = ben.store->message(inbox.constFirst());
        QCOMPARE(got.subject, update.subject);
        QCOMPARE(got.body, update.body);
        QCOMPARE(got.attachments.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(got.attachments.at(i).fileName, update.attachments.at(i).fileName);
            QVERIFY(got.attachments.at(i).data == update.attachments.at(i).data);
        }
        QCOMPARE(got.properties.value(SignerFingerprintProperty), annaKeys.ownFingerprint());
        QCOMPARE(got.properties.value(SignerAddressProperty), annaAddress);
        QCOMPARE(got.properties.value(EncryptedProperty), QStringLiteral("True"));
        QVERIFY(m_servers.inbox("ben").isEmpty());
    }

    // The process ends after the message is in the store and before the server is told: the
    // next pass offers it again, and it is stored once.
    void endBetweenCommitAndExpunge()
    {
        REQUIRE_SERVERS();
        Account ben = account("ben");
        m_servers.deliver("ben", incoming(QStringLiteral("Committed, then the end")));

        {
            EndsAfterCommit ending(*ben.transport);
            QVERIFY_THROWS_EXCEPTION(
                EndsAfterCommit::ProcessEnds,
                (void)runSendReceive(ben.profile, *ben.store, ending, nullptr, Direction::Receive));
        }
        QCOMPARE(ben.messages(olFolderInbox).size(), 1);
        QVERIFY(m_servers.inbox("ben").isEmpty());
        QCOMPARE(m_servers.folder("ben", OwnFolder).size(), 1);

        ben.transport = makeTransport(ben.profile); // as the restarted process makes it
        const PassReport report = ben.pass(Direction::Receive);
        QVERIFY2(report.ok(), qPrintable(report.summary()));
        QCOMPARE(report.received, 0);
        QCOMPARE(report.duplicates, 1);
        QCOMPARE(ben.messages(olFolderInbox).size(), 1);
        QVERIFY(m_servers.folder("ben", OwnFolder).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSmtpImap)
#include "tst_smtpimap.moc"
