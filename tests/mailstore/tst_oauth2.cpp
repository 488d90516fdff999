// OAuth2 logins of the SMTP/IMAP transport against real servers on loopback (MailServers.h in
// its OAuth2 mode: Dovecot's oauth2 passdb asking tests/servers/token_introspection.py, and the
// aiosmtpd server, which insists on the exact initial response a client owes): both SASL
// mechanisms on both protocols, refused tokens reported without the token, token commands that
// fail, and a token that runs out between passes fetched again at once.

#include "mailstore/core/Profile.h"
#include "mailstore/transport/Password.h"
#include "mailstore/transport/SmtpImap.h"
#include "support/LoginRequest.h"
#include "support/MailServers.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace mailstore;
using mailservers::loginRequest;
using mailservers::MailServers;
using mailservers::Over;
using mailservers::serverOf;

namespace {

const QString Anna = QStringLiteral("anna");
const QString Ben = QStringLiteral("ben");

// A token as a provider hands it out: long, opaque, distinctive in any text.
QByteArray newToken()
{
    return "ya29.quorvel-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36) +
           QByteArray::number(QRandomGenerator::global()->generate64(), 36);
}

} // namespace

class TestOAuth2 : public QObject {
    Q_OBJECT

    MailServers m_servers;
    MailServers::Start m_start;
    std::unique_ptr<QTemporaryDir> m_tmp;

    // Commands that count their runs in the file "runs": one prints what the file "token" holds
    // (the test changes it between runs), the other "<prefix>-N" on its Nth run.
    [[nodiscard]] QString tokenFromFile() const
    {
        return QStringLiteral("echo run >> '%1'; cat '%2'")
            .arg(m_tmp->filePath(QStringLiteral("runs")), m_tmp->filePath(QStringLiteral("token")));
    }
    [[nodiscard]] QString countingTokenCommand(const QByteArray &prefix) const
    {
        return QStringLiteral("echo run >> '%1'; echo \"%2-$(wc -l < '%1')\"")
            .arg(m_tmp->filePath(QStringLiteral("runs")), QString::fromLatin1(prefix));
    }
    void setCommandToken(const QByteArray &output) const
    {
        QFile file(m_tmp->filePath(QStringLiteral("token")));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(output), output.size());
    }
    [[nodiscard]] int commandRuns() const
    {
        QFile file(m_tmp->filePath(QStringLiteral("runs")));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }

    [[nodiscard]] Profile profile(const QString &command, const QString &mechanism) const
    {
        Profile p;
        p.directory = m_tmp->path();
        p.address = Anna + QStringLiteral("@quorvel.test");
        p.transport.kind = TransportSettings::Kind::SmtpImap;
        p.transport.smtpUrl = m_servers.smtpUrl();
        p.transport.imapUrl = m_servers.imapUrl();
        p.transport.user = Anna;
        p.transport.oauth2TokenCommand = command;
        p.transport.oauth2Mechanism = mechanism;
        Profile::validate(p.address, p.transport, p.intervalSeconds);
        return p;
    }

    // What a request leaves on the server: the message in Ben's INBOX, or nothing.
    [[nodiscard]] int delivered(Over over) const
    {
        return over == Over::Smtp ? int(m_servers.inbox(Ben).size()) : 0;
    }

    [[nodiscard]] QString server(Over over) const { return serverOf(m_servers, over); }

    static void addProtocolRows(const std::function<void(const QByteArray &, Over)> &row)
    {
        row("SMTP", Over::Smtp);
        row("IMAP", Over::Imap);
    }

private slots:
    void initTestCase()
    {
        // No Secret Service and no GNOME Online Accounts of the machine is ever asked.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus");
        m_start = m_servers.start(MailServers::Logins::PasswordOrOAuth2);
    }

    void cleanupTestCase() { m_servers.stop(); }

    void init()
    {
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
        if (m_servers.running()) {
            m_servers.clear();
            m_servers.setTokens({});
        }
    }

    // Each mechanism on each protocol, with a token the servers know: the login works (and the
    // IMAP one asked the introspection endpoint, so it was an OAuth2 login). The SMTP server
    // takes nothing but the exact initial response of each mechanism, so this also proves what
    // libcurl sends.
    void goodLogin_data()
    {
        QTest::addColumn<QString>("mechanism");
        QTest::addColumn<Over>("over");
        for (const char *mechanism : {"xoauth2", "oauthbearer", ""})
            addProtocolRows([&](const QByteArray &protocol, Over over) {
                const QByteArray name = *mechanism ? QByteArray(mechanism) : "offered";
                QTest::newRow(name + " over " + protocol) << QString::fromLatin1(mechanism) << over;
            });
    }

    void goodLogin()
    {
        REQUIRE_MAIL_SERVERS(m_start);
        QFETCH(QString, mechanism);
        QFETCH(Over, over);
        const QByteArray token = newToken();
        m_servers.setTokens({{token, Anna}});
        setCommandToken(token + '\n');
        const int introspections = m_servers.introspections();
        const auto transport = makeSmtpImapTransport(profile(tokenFromFile(), mechanism));

        QCOMPARE(loginRequest(*transport, over), QString());
        QCOMPARE(delivered(over), over == Over::Smtp ? 1 : 0);
        if (over == Over::Imap)
            QCOMPARE(m_servers.introspections(), introspections + 1);
        // The token is kept for the next request.
        QCOMPARE(loginRequest(*transport, over), QString());
        QCOMPARE(commandRuns(), 1);
    }

    // Tokens the servers do not take (unknown, run out, another user's, the password in its
    // place): the request fails with "login refused by" the server and no text
    // holds the token. The refusal forgot the token: the command was asked at once whether it
    // has a new one (it has not: no second login) and is asked again by the next request.
    void refusedToken_data()
    {
        QTest::addColumn<QString>("mechanism");
        QTest::addColumn<Over>("over");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QList<QByteArray>>("known"); // tokens the servers take for Anna
        QTest::addColumn<QByteArray>("bensToken");    // a token the servers take for Ben

        const QByteArray good = newToken();
        for (const char *mechanism : {"xoauth2", "oauthbearer"})
            addProtocolRows([&](const QByteArray &protocol, Over over) {
                const QByteArray suffix = QByteArray(" (") + mechanism + " over " + protocol + ')';
                const QString m = QString::fromLatin1(mechanism);
                const QByteArray t = newToken();
                QTest::newRow("unknown token" + suffix)
                    << m << over << t << QList<QByteArray>{good} << QByteArray();
                QTest::newRow("token of another user" + suffix)
                    << m << over << t << QList<QByteArray>{good} << t;
                QTest::newRow("password instead of a token" + suffix)
                    << m << over << QByteArray(mailservers::Password) << QList<QByteArray>{good}
                    << QByteArray();
                QTest::newRow("no token is known at all" + suffix)
                    << m << over << t << QList<QByteArray>{} << QByteArray();
            });
    }

    void refusedToken()
    {
        REQUIRE_MAIL_SERVERS(m_start);
        QFETCH(QString, mechanism);
        QFETCH(Over, over);
        QFETCH(QByteArray, token);
        QFETCH(QList<QByteArray>, known);
        QFETCH(QByteArray, bensToken);
        QList<std::pair<QByteArray, QString>> tokens;
        for (const QByteArray &k : known)
            tokens.append({k, Anna});
        if (!bensToken.isEmpty())
            tokens.append({bensToken, Ben});
        m_servers.setTokens(tokens);
        setCommandToken(token + '\n');
        const auto transport = makeSmtpImapTransport(profile(tokenFromFile(), mechanism));

        const QString error = loginRequest(*transport, over);
        QCOMPARE(error, QStringLiteral("login refused by %1").arg(server(over)));
        QVERIFY2(!error.contains(QString::fromLatin1(token)), qPrintable(error));
        QCOMPARE(delivered(over), 0);
        QCOMPARE(commandRuns(), 2);
        QCOMPARE(loginRequest(*transport, over), error);
        QCOMPARE(commandRuns(), 4);
    }

    // A refused password, unlike a token, is not asked for again within the request: the same
    // password would only count against the account at the server. The next request asks.
    void refusedPassword_data()
    {
        QTest::addColumn<Over>("over");
        addProtocolRows(
            [](const QByteArray &protocol, Over over) { QTest::newRow(protocol) << over; });
    }

    void refusedPassword()
    {
        REQUIRE_MAIL_SERVERS(m_start);
        QFETCH(Over, over);
        setCommandToken("Wrong-Tulip-0815\n");
        Profile p = profile({}, {});
        p.transport.passwordCommand = tokenFromFile();
        const auto transport = makeSmtpImapTransport(p);
        const QString refused = QStringLiteral("login refused by %1").arg(server(over));
        QCOMPARE(loginRequest(*transport, over), refused);
        QCOMPARE(commandRuns(), 1);
        QCOMPARE(loginRequest(*transport, over), refused);
        QCOMPARE(commandRuns(), 2);
        setCommandToken(mailservers::Password + '\n');
        QCOMPARE(loginRequest(*transport, over), QString());
        QCOMPARE(commandRuns(), 3);
    }

    // The command's first line is the token, whatever else it prints; a command that fails or
    // prints no token fails the request before anything reaches the server, and the message
    // names the OAuth2 token command, never what it printed.
    void tokenCommand_data()
    {
        QTest::addColumn<QString>("script"); // @TOKEN@: the token the servers take
        QTest::addColumn<QString>("error");  // @SERVER@: the server; empty: it works

        const QString cannot = QStringLiteral("cannot log in to @SERVER@: ");
        QTest::newRow("one line") << "echo '@TOKEN@'" << QString();
        QTest::newRow("first of several lines")
            << "printf '@TOKEN@\\nrefresh-1//04abc\\n'" << QString();
        QTest::newRow("CRLF line end") << "printf '@TOKEN@\\r\\n'" << QString();
        QTest::newRow("no line end") << "printf '@TOKEN@'" << QString();
        QTest::newRow("messages on stderr") << "echo 'refreshing' >&2; echo '@TOKEN@'" << QString();
        QTest::newRow("exit status 3 after printing the token")
            << "echo '@TOKEN@'; exit 3"
            << cannot + "The OAuth2 token command failed (exit status 3)";
        QTest::newRow("prints nothing")
            << "true" << cannot + "The OAuth2 token command printed no access token";
        QTest::newRow("empty first line")
            << "printf '\\n@TOKEN@\\n'"
            << cannot + "The OAuth2 token command printed no access token";
        QTest::newRow("not found") << "/nonexistent/oama access anna@quorvel.test"
                                   << cannot + "The OAuth2 token command failed (exit status 127)";
        QTest::newRow("killed") << "echo '@TOKEN@'; kill -9 $$"
                                << cannot + "The OAuth2 token command was killed";
        // Bytes that would change the SASL message around the token never reach the server.
        const QString noToken =
            cannot + "The OAuth2 token command printed no access token of the form RFC 6750 "
                     "allows (letters, digits and -._~+/, then = signs)";
        QTest::newRow("a second auth field") << "printf 'x\001auth=Bearer @TOKEN@\n'" << noToken;
        QTest::newRow("a space") << "echo 'Bearer @TOKEN@'" << noToken;
        QTest::newRow("a tab") << "printf '@TOKEN@\tx\n'" << noToken;
        QTest::newRow("an equals sign inside") << "echo 'a=@TOKEN@'" << noToken;
    }

    void tokenCommand()
    {
        REQUIRE_MAIL_SERVERS(m_start);
        QFETCH(QString, script);
        QFETCH(QString, error);
        const QByteArray token = newToken() + "=="; // padding belongs to a token
        m_servers.setTokens({{token, Anna}});
        script.replace(QStringLiteral("@TOKEN@"), QString::fromLatin1(token));
        error.replace(QStringLiteral("@SERVER@"), server(Over::Smtp));
        const auto transport = makeSmtpImapTransport(profile(script, QStringLiteral("xoauth2")));
        QCOMPARE(loginRequest(*transport, Over::Smtp), error);
        QCOMPARE(delivered(Over::Smtp), error.isEmpty() ? 1 : 0);
    }

    // A token that ran out between two passes: the server refuses the kept one, the command is
    // run again at once, and its new token goes through in the same request; one that runs out
    // again is fetched again at the next.
    void expiresBetweenPasses_data()
    {
        QTest::addColumn<QString>("mechanism");
        QTest::addColumn<Over>("over");
        for (const char *mechanism : {"xoauth2", "oauthbearer"})
            addProtocolRows([&](const QByteArray &protocol, Over over) {
                QTest::newRow(QByteArray(mechanism) + " over " + protocol)
                    << QString::fromLatin1(mechanism) << over;
            });
    }

    void expiresBetweenPasses()
    {
        REQUIRE_MAIL_SERVERS(m_start);
        QFETCH(QString, mechanism);
        QFETCH(Over, over);
        const QByteArray prefix = newToken();
        const auto nth = [&](int n) { return prefix + '-' + QByteArray::number(n); };
        const auto transport =
            makeSmtpImapTransport(profile(countingTokenCommand(prefix), mechanism));

        m_servers.setTokens({{nth(1), Anna}});
        QCOMPARE(loginRequest(*transport, over), QString());
        QCOMPARE(commandRuns(), 1);

        m_servers.setTokens({{nth(2), Anna}}); // the first ran out
        QCOMPARE(loginRequest(*transport, over), QString());
        QCOMPARE(commandRuns(), 2);
        QCOMPARE(loginRequest(*transport, over), QString());
        QCOMPARE(commandRuns(), 2);

        m_servers.setTokens({{nth(4), Anna}}); // the next one the command gives is not good yet
        QCOMPARE(loginRequest(*transport, over),
                 QStringLiteral("login refused by %1").arg(server(over)));
        QCOMPARE(commandRuns(), 3);
        QCOMPARE(loginRequest(*transport, over), QString());
        QCOMPARE(commandRuns(), 4);
        QCOMPARE(delivered(over), over == Over::Smtp ? 4 : 0);
    }
};

QTEST_GUILESS_MAIN(TestOAuth2)
#include "tst_oauth2.moc"
