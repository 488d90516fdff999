// The login test of the account window against Dovecot and the aiosmtpd server on loopback: what
// it says for a good login, a refused one and servers that cannot be reached or named.

#include "mailstore/transport/LoginCheck.h"
#include "support/MailServers.h"

#include <QTest>

using namespace mailstore;
using mailservers::MailServers;

class TestLoginCheck : public QObject {
    Q_OBJECT
private slots:
    // Starts both servers once for the whole run. The result is only kept here and judged in
    // check(), so missing servers skip each row instead of failing the setup.
    void initTestCase() { m_start = m_servers.start(); }
    // Stops the servers started in initTestCase after the last row.
    void cleanupTestCase() { m_servers.stop(); }

    void check_data()
    {
        QTest::addColumn<QString>("imapUrl"); // "{imap}", "{smtp}", "{closed}" are replaced
        QTest::addColumn<QString>("smtpUrl");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("password");
        // A part of checkLogin's message, filled in like the URLs before the comparison, so
        // "{imapPort}" and "{closed}" become this run's real port numbers.
        QTest::addColumn<QString>("said"); // empty: both logins accepted

        // The password the "good" row expects both servers to accept. Apart from the
        // wrong-password and no-password rows, every row reuses it, so each row breaks one
        // setting.
        const QByteArray good = mailservers::Password;
        QTest::newRow("good") << "{imap}"
                              << "{smtp}"
                              << "anna" << good << "";
        QTest::newRow("wrong password") << "{imap}"
                                        << "{smtp}"
                                        << "anna" << QByteArray("Wrong-password-123")
                                        << "login refused by imap://127.0.0.1:{imapPort}";
        // An unknown user is expected to get the same refusal text as a wrong password, naming the
        // IMAP server.
        QTest::newRow("unknown user")
            << "{imap}"
            << "{smtp}"
            << "nobody-here" << good << "login refused by imap://127.0.0.1:{imapPort}";
        // "{closed-imap}" and "{closed-smtp}" point at a port from MailServers::freePort with no
        // TLS asked for. The expected text names that same port through "{closed}".
        QTest::newRow("imap closed")
            << "{closed-imap}"
            << "{smtp}"
            << "anna" << good << "cannot connect to imap://127.0.0.1:{closed}";
        QTest::newRow("smtp closed")
            << "{imap}"
            << "{closed-smtp}"
            << "anna" << good << "cannot connect to smtp://127.0.0.1:{closed}";
        // A bare host and port with no scheme. The message only needs to contain "is not a URL".
        QTest::newRow("not a url") << "imap.example.org:993"
                                   << "{smtp}"
                                   << "anna" << good << "is not a URL";
        // An empty QByteArray gives no password. The leak check at the end of check() is skipped
        // for it because password.isEmpty().
        QTest::newRow("no password") << "{imap}"
                                     << "{smtp}"
                                     << "anna" << QByteArray() << "no password is given";
        QTest::newRow("no user") << "{imap}"
                                 << "{smtp}"
                                 << "" << good << "no user name";
    }

    void check()
    {
        // Missing servers skip the row with the reason from start(). Any outcome other than
        // Started fails it with that reason.
        if (m_start.outcome == MailServers::Outcome::Missing)
            QSKIP(qPrintable(m_start.why));
        QVERIFY2(m_start.outcome == MailServers::Outcome::Started, qPrintable(m_start.why));
        QFETCH(QString, imapUrl);
        QFETCH(QString, smtpUrl);
        QFETCH(QString, user);
        QFETCH(QByteArray, password);
        QFETCH(QString, said);

        // A new port per row, shared by both closed-server URLs and the "{closed}" text, so the
        // settings and the expected message agree.
        const quint16 closed = MailServers::freePort();
        // Applied alike to the row's URLs and to its expected text. Each placeholder is matched
        // with its braces, so "{imap}" leaves "{imapPort}" untouched whatever the order.
        const auto fill = [&](QString text) {
            text.replace("{imap}", m_servers.imapUrl());
            text.replace("{smtp}", m_servers.smtpUrl());
            text.replace("{closed-imap}", MailServers::url("imap", closed) + "/?tls=none");
            text.replace("{closed-smtp}", MailServers::url("smtp", closed) + "/?tls=none");
            text.replace("{imapPort}", QString::number(m_servers.imapPort()));
            text.replace("{closed}", QString::number(closed));
            return text;
        };
        TransportSettings settings;
        settings.kind = TransportSettings::Kind::SmtpImap;
        settings.imapUrl = fill(imapUrl);
        settings.smtpUrl = fill(smtpUrl);
        settings.user = user;
        // An empty result means both logins were accepted; otherwise it carries the reason.
        const QString result = checkLogin(settings, password);
        if (said.isEmpty()) {
            QCOMPARE(result, QString());
            return;
        }
        // Only a part is compared, so wording around it can change. On a mismatch, the result
        // itself is printed.
        QVERIFY2(result.contains(fill(said)), qPrintable(result));
        // The message must not echo the password back.
        if (!password.isEmpty())
            QVERIFY(!result.contains(QString::fromUtf8(password)));
    }

private:
    // Owns the servers for the whole run; m_start holds how start() went and its reason text.
    MailServers m_servers;
    MailServers::Start m_start;
};

QTEST_GUILESS_MAIN(TestLoginCheck)
#include "tst_logincheck.moc"
