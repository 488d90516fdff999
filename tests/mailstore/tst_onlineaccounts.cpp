// GNOME Online Accounts as the source of a mail account, over a private session bus that the test
// starts (dbus-daemon) with a stand-in GOA on it (fakegoa.cpp): the accounts with mail, their
// servers as transport settings (hosts and ports as GOA gives them, outside input refused), the
// token or password of one with clear errors (not running, no answer, sign in again), and a
// login to Dovecot and the SMTP server in their OAuth2 mode with a token from GOA.

#include "mailstore/core/Profile.h"
#include "mailstore/transport/OnlineAccounts.h"
#include "mailstore/transport/SmtpImap.h"
#include "support/LoginRequest.h"
#include "support/MailServers.h"
#include "support/PrivateBus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace mailstore;
using namespace std::chrono_literals;
using mailservers::loginRequest;
using mailservers::MailServers;
using mailservers::Over;
namespace goa = mailstore::onlineaccounts;

namespace {

// The user name the test servers log in. anna() makes it an account's IMAP user name, and
// setTokens maps each accepted token to it.
const QString Anna = QStringLiteral("anna");
// The account that goaTransport asks GOA for. The login tests give their JSON account this path,
// so the call log lines read "GetAccessToken account_5" and the like.
const QString GoaId = QStringLiteral("account_5");

// A Google account as GOA 3.46 shows it: OAuth2, IMAP with TLS, SMTP with STARTTLS.
QJsonObject googleAccount(const QString &path, const QString &token)
{
    // The "path" becomes the last part of the account's object path (account_1 gives
    // /org/gnome/OnlineAccounts/Accounts/account_1 in listsMailAccounts). "Account" and "Mail"
    // hold the properties GOA reports, and "OAuth2Based" holds the token that GetAccessToken
    // answers with.
    return QJsonObject{
        {"path", path},
        {"Account", QJsonObject{{"Id", path},
                                {"ProviderType", "google"},
                                {"ProviderName", "Google"},
                                {"PresentationIdentity", "anna@gmail.example"},
                                {"MailDisabled", false},
                                {"AttentionNeeded", false}}},
        {"Mail", QJsonObject{{"EmailAddress", "anna@gmail.example"},
                             {"Name", "Anna"},
                             {"ImapSupported", true},
                             {"ImapHost", "imap.gmail.com"},
                             {"ImapUserName", "anna@gmail.example"},
                             {"ImapUseSsl", true},
                             {"ImapUseTls", false},
                             {"SmtpSupported", true},
                             {"SmtpHost", "smtp.gmail.com"},
                             {"SmtpUserName", "anna@gmail.example"},
                             {"SmtpUseSsl", false},
                             {"SmtpUseTls", true},
                             {"SmtpUseAuth", true}}},
        {"OAuth2Based", QJsonObject{{"AccessToken", token}}},
    };
}

// An "IMAP and SMTP" account: passwords, hosts with their ports.
QJsonObject imapSmtpAccount(const QString &path, const QString &imapHost, const QString &smtpHost)
{
    // A host may carry its own port ("mail.example.org:1993"). Both passwords are the test
    // servers' password, so logins with this account pass. The "PasswordBased" keys are the names
    // GetPassword is asked for in the call log.
    return QJsonObject{
        {"path", path},
        {"Account", QJsonObject{{"Id", path},
                                {"ProviderType", "imap_smtp"},
                                {"ProviderName", "IMAP and SMTP"},
                                {"PresentationIdentity", "ben@quorvel.test"},
                                {"MailDisabled", false},
                                {"AttentionNeeded", false}}},
        {"Mail", QJsonObject{{"EmailAddress", "ben@quorvel.test"},
                             {"Name", "Ben"},
                             {"ImapSupported", true},
                             {"ImapHost", imapHost},
                             {"ImapUserName", "ben"},
                             {"ImapUseSsl", true},
                             {"ImapUseTls", false},
                             {"SmtpSupported", true},
                             {"SmtpHost", smtpHost},
                             {"SmtpUserName", "ben"},
                             {"SmtpUseSsl", false},
                             {"SmtpUseTls", true},
                             {"SmtpUseAuth", true}}},
        {"PasswordBased", QJsonObject{{"imap-password", QString::fromUtf8(mailservers::Password)},
                                      {"smtp-password", QString::fromUtf8(mailservers::Password)}}},
    };
}

// A calendar-only account: no Mail interface.
QJsonObject calendarAccount(const QString &path)
{
    // Without a "Mail" object, mailAccounts leaves this account out, and accountSecret and init
    // report it as "no mail account", the same as an unknown id.
    return QJsonObject{{"path", path},
                       {"Account", QJsonObject{{"Id", path},
                                               {"ProviderType", "caldav"},
                                               {"ProviderName", "CalDAV"},
                                               {"PresentationIdentity", "cal@example.org"}}},
                       {"PasswordBased", QJsonObject{{"password", "x"}}}};
}

// `account` logging in to the test servers as Anna.
QJsonObject anna(QJsonObject account)
{
    // QJsonObject::toObject gives a copy, so the nested "Mail" object has to be changed and put
    // back. `account` is taken by value, so the caller's object stays as it was.
    QJsonObject mail = account.value(QStringLiteral("Mail")).toObject();
    mail.insert(QStringLiteral("ImapUserName"), Anna);
    account.insert(QStringLiteral("Mail"), mail);
    return account;
}

// The MailAccount that GOA describes with these few fields, the rest of a good IMAP/SMTP one.
goa::MailAccount mailAccount(const QString &imapHost, bool imapSsl, bool imapTls,
                             const QString &smtpHost, bool smtpSsl, bool smtpTls)
{
    // Built in code rather than read over the bus. Its id account_7 is the one every refused row
    // names. emailAddress is the user when imapUserName is empty.
    goa::MailAccount a;
    a.id = QStringLiteral("account_7");
    a.emailAddress = QStringLiteral("ben@quorvel.test");
    a.imapSupported = a.smtpSupported = true;
    a.imapHost = imapHost;
    a.imapUseSsl = imapSsl;
    a.imapUseTls = imapTls;
    a.smtpHost = smtpHost;
    a.smtpUseSsl = smtpSsl;
    a.smtpUseTls = smtpTls;
    a.smtpUseAuth = true;
    a.imapUserName = QStringLiteral("ben");
    a.credentials = goa::Credentials::Password;
    return a;
}

} // namespace

// Lets QTest data columns and QFETCH carry these types.
Q_DECLARE_METATYPE(goa::MailAccount)
Q_DECLARE_METATYPE(LoginMethod)
Q_DECLARE_METATYPE(MailService)

class TestOnlineAccounts : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    // The private bus daemon. cleanupTestCase stops it last, after the GOA process that is
    // connected to it.
    std::unique_ptr<QProcess> m_bus;
    // The GOA process. init starts a new one for each test and cleanup stops it.
    std::unique_ptr<QProcess> m_goa;
    // Set by initTestCase when no private bus could start. init then skips every test with this
    // text.
    QString m_missing; // why the test cannot run here
    MailServers m_servers;
    // Outcome of starting the mail servers. Only the login tests check it, through
    // REQUIRE_MAIL_SERVERS, so the other tests run without servers.
    MailServers::Start m_start;

    // The accounts file given to the GOA process as its argument. The process writes its call log
    // beside it, under the same name with ".calls" added.
    [[nodiscard]] QString accountsPath() const
    {
        return m_tmp.filePath(QStringLiteral("goa.json"));
    }

    // Rewrites the whole file. loginWithGoa and secret change it while the GOA process runs, and
    // the next answers already follow it. With `silent` set, requests are still logged but none is
    // answered, which noAnswer relies on.
    void setAccounts(const QJsonArray &accounts, bool silent = false) const
    {
        QFile file(accountsPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray json =
            QJsonDocument(QJsonObject{{"silent", silent}, {"accounts", accounts}}).toJson();
        // A failed QVERIFY or QCOMPARE here returns only from this helper, so the calling test
        // goes on.
        QCOMPARE(file.write(json), json.size());
    }

    // How often the stand-in was asked `call` ("GetPassword account_2 smtp-password").
    [[nodiscard]] int calls(const QString &call) const
    {
        // No log yet, as right after init removed it, counts as zero calls.
        QFile file(accountsPath() + QStringLiteral(".calls"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        // Counts whole lines equal to `call`, so "GetPassword account_5 imap-password" is not
        // counted as the smtp-password call.
        return int(QString::fromUtf8(file.readAll()).split(u'\n').count(call));
    }

    static std::unique_ptr<QProcess> child()
    {
        auto process = std::make_unique<QProcess>();
        // Runs in the child before exec: on Linux the child gets SIGTERM when the test process
        // dies, so no bus or GOA process outlives a crashed test.
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        return process;
    }

    // Waits for the first line a child prints.
    static QByteArray firstLine(QProcess &process)
    {
        // Waits at most 30 s. The loop ends at the first full line, at the child's exit or at the
        // deadline. readLine then returns what there is, possibly empty, so startGoa fails instead
        // of hanging.
        const QDeadlineTimer deadline(30000);
        while (!process.canReadLine() && process.state() != QProcess::NotRunning &&
               !deadline.hasExpired())
            process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        return process.readLine().trimmed();
    }

    void startGoa()
    {
        // Tests ask GOA only after the process has printed "ready".
        m_goa = child();
        // Its stderr goes to the test's own stderr, so stdout carries nothing but the "ready" line
        // that firstLine reads.
        m_goa->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // FAKE_GOA is a path set at build time. The accounts file is the process's only argument.
        m_goa->start(QStringLiteral(FAKE_GOA), {accountsPath()});
        QCOMPARE(firstLine(*m_goa), QByteArray("ready"));
    }

    // Both children end through the mail servers' endChild helper.
    static void stop(std::unique_ptr<QProcess> &process) { mailservers::endChild(process); }

    // A transport with the settings GOA gives for the account GoaId, but the test servers'
    // plain-text URLs (TLS is proven elsewhere).
    [[nodiscard]] std::unique_ptr<Transport> goaTransport() const
    {
        // Asks the running GOA process over the bus, so setAccounts must have written GoaId's
        // account first. Only the two URLs are replaced: user and onlineAccount stay as GOA gave
        // them, so the secrets still come from GOA.
        TransportSettings settings = goa::transportSettings(goa::mailAccount(GoaId));
        settings.smtpUrl = m_servers.smtpUrl();
        settings.imapUrl = m_servers.imapUrl();
        return makeSmtpImapTransport(profile(settings));
    }

    [[nodiscard]] Profile profile(const TransportSettings &settings) const
    {
        // Every test shares m_tmp as the profile directory, the same directory that holds the
        // accounts file.
        Profile p;
        p.directory = m_tmp.path();
        p.address = QStringLiteral("anna@quorvel.test");
        p.transport = settings;
        // Throws StoreError for settings it refuses, so a bad combination fails here before a
        // transport is made.
        Profile::validate(p.address, p.transport, p.intervalSeconds);
        return p;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // A bus of this test's own, which activates nothing: the machine's GOA is never asked.
        testbus::PrivateBus bus = testbus::startPrivateBus(m_tmp.path());
        // Without a bus the reason is kept and nothing else starts. cleanupTestCase then stops
        // only what exists.
        if (!bus.missing.isEmpty()) {
            m_missing = bus.missing;
            return;
        }
        m_bus = std::move(bus.daemon);
        const QByteArray address = bus.address;
        // The address must be a unix socket address, and the failure message shows it.
        QVERIFY2(address.startsWith("unix:"), address.constData());
        // Before anything in this process connects to "the" session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        // Servers accept both a password and an OAuth2 token, so both account kinds in
        // loginWithGoa can log in.
        m_start = m_servers.start(MailServers::Logins::PasswordOrOAuth2);
    }

    void cleanupTestCase()
    {
        // GOA goes first because it is connected to the bus, which is stopped last.
        stop(m_goa);
        m_servers.stop();
        stop(m_bus);
    }

    void init()
    {
        if (!m_missing.isEmpty())
            QSKIP(qPrintable(m_missing));
        // Clearing the log makes calls() count only this test's requests. The account list is
        // emptied before the new GOA process starts.
        QFile::remove(accountsPath() + QStringLiteral(".calls"));
        setAccounts({});
        startGoa();
    }

    // A stand-in of its own for each test: what GOA learned (a refreshed token, an account that
    // needs its person) does not carry over.
    void cleanup() { stop(m_goa); }

    // Every account with mail, in the order of its object; one without mail is left out, one
    // with mail turned off is listed as such.
    void listsMailAccounts()
    {
        // The same password account under account_3 with MailDisabled set. The nested object is
        // copied, changed and put back.
        QJsonObject off =
            imapSmtpAccount(QStringLiteral("account_3"), QStringLiteral("mail.example.org:1993"),
                            QStringLiteral("mail.example.org"));
        QJsonObject account = off.value(QStringLiteral("Account")).toObject();
        account.insert(QStringLiteral("MailDisabled"), true);
        off.insert(QStringLiteral("Account"), account);
        // The file order is account_2, account_0, account_1, off. The expected list starts with
        // account_1, so accounts come back in object order, not file order, and the calendar
        // account account_0 is missing.
        setAccounts(
            {imapSmtpAccount(QStringLiteral("account_2"), QStringLiteral("mail.example.org:1993"),
                             QStringLiteral("mail.example.org")),
             calendarAccount(QStringLiteral("account_0")),
             googleAccount(QStringLiteral("account_1"), QStringLiteral("t")), off});

        const QList<goa::MailAccount> accounts = goa::mailAccounts();
        QStringList seen;
        for (const goa::MailAccount &a : accounts)
            seen << QStringLiteral("%1 %2 %3 %4 %5")
                        .arg(a.id, a.providerType, a.emailAddress,
                             a.credentials == goa::Credentials::OAuth2     ? "oauth2"
                             : a.credentials == goa::Credentials::Password ? "password"
                                                                           : "none",
                             a.mailDisabled ? "off" : "on");
        QCOMPARE(seen, (QStringList{"account_1 google anna@gmail.example oauth2 on",
                                    "account_2 imap_smtp ben@quorvel.test password on",
                                    "account_3 imap_smtp ben@quorvel.test password off"}));
        // account_1, the OAuth2 account, comes first in object order.
        const goa::MailAccount &google = accounts.constFirst();
        QCOMPARE(google.objectPath, QStringLiteral("/org/gnome/OnlineAccounts/Accounts/account_1"));
        QCOMPARE(google.providerName, QStringLiteral("Google"));
        QCOMPARE(google.presentationIdentity, QStringLiteral("anna@gmail.example"));
        QCOMPARE(google.name, QStringLiteral("Anna"));
        QCOMPARE(google.imapHost, QStringLiteral("imap.gmail.com"));
        QCOMPARE(google.imapUserName, QStringLiteral("anna@gmail.example"));
        QVERIFY(google.imapSupported && google.imapUseSsl && !google.imapUseTls);
        QCOMPARE(google.smtpHost, QStringLiteral("smtp.gmail.com"));
        QVERIFY(google.smtpSupported && !google.smtpUseSsl && google.smtpUseTls &&
                google.smtpUseAuth);
        // The host keeps the port GOA gave it. Splitting host from port is left to
        // transportSettings.
        QCOMPARE(goa::mailAccount(QStringLiteral("account_2")).imapHost,
                 QStringLiteral("mail.example.org:1993"));
    }

    // An account's servers as the transport's URLs; what GOA says is outside input, so a host
    // that is more than a host and a port is refused.
    void transportSettings_data()
    {
        QTest::addColumn<goa::MailAccount>("account");
        // In refused rows this column holds the expected error, so transportSettings compares one
        // string in either case.
        QTest::addColumn<QString>("imapUrl"); // or the error
        QTest::addColumn<QString>("smtpUrl");
        QTest::addColumn<QString>("user");

        const auto row = [](const char *name, const goa::MailAccount &a, const char *imap,
                            const char *smtp, const char *user) {
            QTest::newRow(name) << a << QString::fromUtf8(imap) << QString::fromUtf8(smtp)
                                << QString::fromUtf8(user);
        };
        const auto refused = [](const char *name, const goa::MailAccount &a, const char *error) {
            QTest::newRow(name) << a << QString::fromUtf8(error) << QString() << QString();
        };
        // SSL on gives imaps on the default 993. TLS on for SMTP gives the plain smtp scheme on
        // 587.
        row("TLS and STARTTLS, default ports",
            mailAccount("imap.gmail.com", true, false, "smtp.gmail.com", false, true),
            "imaps://imap.gmail.com:993", "smtp://smtp.gmail.com:587", "ben");
        // The reverse: IMAP TLS gives imap on 143, and SMTP SSL gives smtps on 465.
        row("STARTTLS and TLS, default ports",
            mailAccount("mail.example.org", false, true, "mail.example.org", true, false),
            "imap://mail.example.org:143", "smtps://mail.example.org:465", "ben");
        // A port in the host takes the place of the default one: 1993 and 2525.
        row("ports given",
            mailAccount("mail.example.org:1993", true, false, "mail.example.org:2525", false, true),
            "imaps://mail.example.org:1993", "smtp://mail.example.org:2525", "ben");
        // A bracketed IPv6 host keeps its brackets, and a missing port becomes the default (465).
        row("IPv6 addresses with ports",
            mailAccount("[::1]:1993", true, false, "[::1]", true, false), "imaps://[::1]:1993",
            "smtps://[::1]:465", "ben");
        // With neither flag set, the URLs are the same as with TLS on: imap on 143 and smtp on
        // 587.
        row("no encryption: STARTTLS all the same",
            mailAccount("mail.example.org", false, false, "mail.example.org", false, false),
            "imap://mail.example.org:143", "smtp://mail.example.org:587", "ben");
        // An empty IMAP user name falls back to the email address.
        goa::MailAccount noUser = mailAccount("a.example", true, false, "b.example", true, false);
        noUser.imapUserName.clear();
        row("no IMAP user name: the address", noUser, "imaps://a.example:993",
            "smtps://b.example:465", "ben@quorvel.test");

        // A host carrying a path and a query would add parts to the URL, so it is refused and
        // named as the IMAP server.
        refused("host with a path and a query",
                mailAccount("evil.example/x?tls=none", true, false, "b.example", true, false),
                "The IMAP server \"evil.example/x?tls=none\" of the account account_7 is no host "
                "name");
        // User information in the SMTP host is refused the same way, and the message names the
        // SMTP server.
        refused("host with user information",
                mailAccount("a.example", true, false, "user:pw@b.example", true, false),
                "The SMTP server \"user:pw@b.example\" of the account account_7 is no host name");
        refused("empty host", mailAccount("", true, false, "b.example", true, false),
                "The IMAP server \"\" of the account account_7 is no host name");
        // A port must be a number: "imaps" after the colon is refused.
        refused("port that is no number",
                mailAccount("a.example:imaps", true, false, "b.example", true, false),
                "The IMAP server \"a.example:imaps\" of the account account_7 is no host name");
        goa::MailAccount off = mailAccount("a.example", true, false, "b.example", true, false);
        off.mailDisabled = true;
        refused("mail turned off", off,
                "Mail is turned off for the account account_7 in GNOME Online Accounts");
        // smtpSupported false is enough to refuse, even though IMAP is fine.
        goa::MailAccount noSmtp = mailAccount("a.example", true, false, "", false, false);
        noSmtp.smtpSupported = false;
        refused("no SMTP", noSmtp,
                "The account account_7 of GNOME Online Accounts has no IMAP and SMTP servers");
        // An account whose credentials are Unknown is refused.
        goa::MailAccount noLogin = mailAccount("a.example", true, false, "b.example", true, false);
        noLogin.credentials = goa::Credentials::Unknown;
        refused("neither password nor token", noLogin,
                "The account account_7 of GNOME Online Accounts gives neither a password nor an "
                "access token");
    }

    void transportSettings()
    {
        QFETCH(goa::MailAccount, account);
        QFETCH(QString, imapUrl);
        QFETCH(QString, smtpUrl);
        QFETCH(QString, user);
        QString got;
        // One try covers both outcomes. A good row that throws gives a message where a URL was
        // expected, and a refused row that returns gives a URL where an error was expected. Either
        // way the final QCOMPARE fails.
        try {
            const TransportSettings settings = goa::transportSettings(account);
            QCOMPARE(settings.kind, TransportSettings::Kind::SmtpImap);
            QCOMPARE(settings.onlineAccount, account.id);
            // Neither command is set: the login comes through onlineAccount alone.
            QVERIFY(settings.passwordCommand.isEmpty() && settings.oauth2TokenCommand.isEmpty());
            QCOMPARE(settings.smtpUrl, smtpUrl);
            QCOMPARE(settings.user, user);
            // The profile takes them as they are.
            Profile::validate(QStringLiteral("ben@quorvel.test"), settings, 60);
            got = settings.imapUrl;
        } catch (const StoreError &e) {
            got = e.message();
        }
        QCOMPARE(got, imapUrl);
    }

    // A profile's online account gives the login: a command beside it is refused, since it
    // would never run.
    void profileWithOnlineAccount_data()
    {
        QTest::addColumn<QString>("passwordCommand");
        QTest::addColumn<QString>("tokenCommand");
        QTest::addColumn<QString>("error");
        const QString excludes = QStringLiteral(
            "--online-account excludes --password-command and --oauth2-token-command");
        QTest::newRow("account alone") << QString() << QString() << QString();
        QTest::newRow("with a password command") << "pass show mail" << QString() << excludes;
        QTest::newRow("with a token command") << QString() << "oama access a@b.example" << excludes;
    }

    void profileWithOnlineAccount()
    {
        QFETCH(QString, passwordCommand);
        QFETCH(QString, tokenCommand);
        QFETCH(QString, error);
        // The settings start clean from GOA, then each row adds its command.
        TransportSettings settings = goa::transportSettings(
            mailAccount("imap.example.org", true, false, "smtp.example.org", true, false));
        settings.passwordCommand = passwordCommand;
        settings.oauth2TokenCommand = tokenCommand;
        QString got;
        // An empty `got` means validate took the settings.
        try {
            Profile::validate(QStringLiteral("ben@quorvel.test"), settings, 60);
        } catch (const StoreError &e) {
            got = e.message();
        }
        QCOMPARE(got, error);
    }

    // The secret of an account, by its kind, and the errors a person can act on.
    void secret_data()
    {
        QTest::addColumn<QJsonArray>("accounts");
        QTest::addColumn<QString>("id");
        QTest::addColumn<MailService>("service");
        QTest::addColumn<LoginMethod>("method");
        QTest::addColumn<QString>("secret"); // or the error

        // The same OAuth2 account with AttentionNeeded set.
        QJsonObject attention = googleAccount(QStringLiteral("account_1"), QStringLiteral("t1"));
        QJsonObject account = attention.value(QStringLiteral("Account")).toObject();
        account.insert(QStringLiteral("AttentionNeeded"), true);
        attention.insert(QStringLiteral("Account"), account);
        // The same account, but asking for the token returns GOA's NotAuthorized error. Both this
        // row and the AttentionNeeded row expect the same sign-in message.
        QJsonObject refused = googleAccount(QStringLiteral("account_1"), QStringLiteral("t1"));
        refused.insert(QStringLiteral("OAuth2Based"),
                       QJsonObject{{"Error", "org.gnome.OnlineAccounts.Error.NotAuthorized"}});
        QJsonObject noPassword =
            imapSmtpAccount(QStringLiteral("account_2"), "a.example", "b.example");
        // An empty PasswordBased object: GOA's GetPassword error reaches the caller with its text
        // unchanged.
        noPassword.insert(QStringLiteral("PasswordBased"), QJsonObject{});
        const QString signIn = QStringLiteral("the account account_1 of GNOME Online Accounts "
                                              "needs you to sign in again (Settings, Online "
                                              "Accounts)");

        const auto Imap = MailService::Imap;
        const auto Smtp = MailService::Smtp;
        // Two different passwords show that the service picks which one is returned.
        QJsonObject twoPasswords =
            imapSmtpAccount(QStringLiteral("account_2"), "a.example", "b.example");
        twoPasswords.insert(
            QStringLiteral("PasswordBased"),
            QJsonObject{{"imap-password", "imap-Tulip"}, {"smtp-password", "smtp-Rose"}});
        const QJsonArray google{
            googleAccount(QStringLiteral("account_1"), QStringLiteral("ya29.t1"))};

        // One token serves both IMAP and SMTP.
        QTest::newRow("OAuth2: the access token for IMAP")
            << google << "account_1" << Imap << LoginMethod::OAuth2 << "ya29.t1";
        QTest::newRow("OAuth2: the same access token for SMTP")
            << google << "account_1" << Smtp << LoginMethod::OAuth2 << "ya29.t1";
        QTest::newRow("IMAP and SMTP: the IMAP password")
            << QJsonArray{twoPasswords} << "account_2" << Imap << LoginMethod::Password
            << "imap-Tulip";
        QTest::newRow("IMAP and SMTP: the SMTP password")
            << QJsonArray{twoPasswords} << "account_2" << Smtp << LoginMethod::Password
            << "smtp-Rose";
        QTest::newRow("attention needed")
            << QJsonArray{attention} << "account_1" << Imap << LoginMethod::OAuth2 << signIn;
        QTest::newRow("token refused by GOA")
            << QJsonArray{refused} << "account_1" << Smtp << LoginMethod::OAuth2 << signIn;
        QTest::newRow("no password kept")
            << QJsonArray{noPassword} << "account_2" << Smtp << LoginMethod::Password
            << "GNOME Online Accounts refused GetPassword for account_2: No such password: "
               "smtp-password";
        QTest::newRow("unknown account")
            << google << "account_9" << Imap << LoginMethod::OAuth2
            << "GNOME Online Accounts has no mail account account_9 (\"mailstore accounts\" "
               "lists them)";
        // An account without mail is reported the same way as an id that does not exist.
        QTest::newRow("no mail") << QJsonArray{calendarAccount(QStringLiteral("account_0"))}
                                 << "account_0" << Imap << LoginMethod::Password
                                 << "GNOME Online Accounts has no mail account account_0 "
                                    "(\"mailstore accounts\" lists them)";
    }

    void secret()
    {
        QFETCH(QJsonArray, accounts);
        QFETCH(QString, id);
        QFETCH(MailService, service);
        QFETCH(LoginMethod, method);
        QFETCH(QString, secret);
        // Changing the file is enough: the GOA process started by init answers from it.
        setAccounts(accounts);
        QString got;
        try {
            // Without a time-out argument, accountSecret waits for its default time.
            const goa::Secret s = goa::accountSecret(id, service);
            QCOMPARE(s.method, method);
            got = QString::fromUtf8(s.secret);
        } catch (const TransportError &e) {
            got = e.message();
        }
        QCOMPARE(got, secret);
    }

    // A GOA that does not answer is given up after the time-out the caller chose.
    void noAnswer()
    {
        // A silent GOA logs each request but never replies.
        setAccounts({googleAccount(QStringLiteral("account_1"), QStringLiteral("t1"))}, true);
        // mailAccounts given 300 ms has to throw, whatever the message says.
        QVERIFY_THROWS_EXCEPTION(TransportError, (void)goa::mailAccounts(300ms));
        QString error;
        try {
            (void)goa::accountSecret(QStringLiteral("account_1"), MailService::Imap, 300ms);
        } catch (const TransportError &e) {
            error = e.message();
        }
        // The 300 ms given show in the message as "0.3 seconds".
        QCOMPARE(error, QStringLiteral("GNOME Online Accounts did not answer within 0.3 seconds"));
        // Exactly two GetManagedObjects requests: one from each call. So neither call retries
        // after the time-out, and accountSecret also asks GetManagedObjects.
        QCOMPARE(calls(QStringLiteral("GetManagedObjects OnlineAccounts")), 2);
    }

    // Logins with what GOA gives, through the transport: a token (both mechanisms the server
    // offers are fine) and a password; a token that GOA replaced since is fetched again at once.
    void loginWithGoa_data()
    {
        QTest::addColumn<bool>("oauth2");
        QTest::newRow("OAuth2 account") << true;
        QTest::newRow("IMAP and SMTP account") << false;
    }

    void loginWithGoa()
    {
        // Skips when the mail servers did not start.
        REQUIRE_MAIL_SERVERS(m_start);
        QFETCH(bool, oauth2);
        const QString id = GoaId;
        // The same account with a given token. For the password kind the token is ignored.
        const auto goaAccount = [&](const QString &token) {
            return oauth2 ? anna(googleAccount(id, token))
                          : anna(imapSmtpAccount(id, "127.0.0.1", "127.0.0.1"));
        };
        setAccounts({goaAccount(QStringLiteral("ya29.goa-1"))});
        // The servers accept only this token, for Anna.
        m_servers.setTokens({{"ya29.goa-1", Anna}});
        const auto transport = goaTransport();
        // An empty string from loginRequest means the login passed. SMTP is tried first, then
        // IMAP.
        const auto pass = [&] {
            QCOMPARE(loginRequest(*transport, Over::Smtp), QString());
            QCOMPARE(loginRequest(*transport, Over::Imap), QString());
        };
        pass();
        // One token for both servers; each server's own password.
        const QString getToken = QStringLiteral("GetAccessToken ") + id;
        const QString getImapPassword = QStringLiteral("GetPassword %1 imap-password").arg(id);
        const QString getSmtpPassword = QStringLiteral("GetPassword %1 smtp-password").arg(id);
        // Worked numbers for the first round: OAuth2 asks for one token shared by both servers,
        // and a password account asks once for each password.
        QCOMPARE(calls(getToken), oauth2 ? 1 : 0);
        QCOMPARE(calls(getImapPassword), oauth2 ? 0 : 1);
        QCOMPARE(calls(getSmtpPassword), oauth2 ? 0 : 1);

        // GOA refreshed the token after the first ran out.
        setAccounts({goaAccount(QStringLiteral("ya29.goa-2"))});
        m_servers.setTokens({{"ya29.goa-2", Anna}});
        pass();
        // The token count rises from 1 to 2, so the transport asked again rather than reuse the
        // first token. The passwords stay at 2 in all, so they were not asked for again.
        QCOMPARE(calls(getToken), oauth2 ? 2 : 0);
        QCOMPARE(calls(getImapPassword) + calls(getSmtpPassword), oauth2 ? 0 : 2);
        // Two rounds each passed one SMTP login, which matches the two messages in ben's inbox.
        QCOMPARE(m_servers.inbox(QStringLiteral("ben")).size(), 2);
        // Resets the servers' state for the next test.
        m_servers.clear();
    }

    // A token the server refuses though GOA still hands it out: GOA is asked to check it
    // (EnsureCredentials), which gives a fresh token, tried at once, or marks the account for
    // its person, which the next request reports.
    void refusedGoaToken_data()
    {
        QTest::addColumn<Over>("over");
        QTest::addColumn<bool>("refreshes");
        // Four rows: SMTP and IMAP, each with GOA refreshing the token or asking the person to
        // sign in.
        for (const auto &[protocol, over] : {std::pair{"SMTP", Over::Smtp}, {"IMAP", Over::Imap}}) {
            QTest::addRow("GOA refreshes it, over %s", protocol) << over << true;
            QTest::addRow("sign in again, over %s", protocol) << over << false;
        }
    }

    void refusedGoaToken()
    {
        REQUIRE_MAIL_SERVERS(m_start);
        QFETCH(Over, over);
        QFETCH(bool, refreshes);
        // GOA hands out a stale token that the servers do not know. They accept only ya29.fresh,
        // so the first login is always refused.
        QJsonObject account = anna(googleAccount(GoaId, QStringLiteral("ya29.stale")));
        // The "EnsureCredentials" entry decides GOA's answer to that call: a fresh token, or
        // NotAuthorized.
        account.insert(
            QStringLiteral("EnsureCredentials"),
            refreshes ? QJsonObject{{"AccessToken", "ya29.fresh"}}
                      : QJsonObject{{"Error", "org.gnome.OnlineAccounts.Error.NotAuthorized"}});
        setAccounts({account});
        m_servers.setTokens({{"ya29.fresh", Anna}});
        const auto transport = goaTransport();
        const QString server = over == Over::Smtp ? MailServers::url("smtp", m_servers.smtpPort())
                                                  : MailServers::url("imap", m_servers.imapPort());
        // With a refresh, the first request is refused and EnsureCredentials gives the fresh
        // token, which is tried at once and passes. The second request passes without asking
        // again.
        if (refreshes) {
            QCOMPARE(loginRequest(*transport, over), QString());
            QCOMPARE(loginRequest(*transport, over), QString());
        } else {
            // Without a refresh, the first request reports the refusal. GOA has now marked the
            // account, so the second request stops with the sign-in message.
            QCOMPARE(loginRequest(*transport, over),
                     QStringLiteral("login refused by %1").arg(server));
            QCOMPARE(loginRequest(*transport, over),
                     QStringLiteral("cannot log in to %1: the account %2 of GNOME Online Accounts "
                                    "needs you to sign in again (Settings, Online Accounts)")
                         .arg(server, GoaId));
        }
        // EnsureCredentials runs exactly once in both branches.
        QCOMPARE(calls(QStringLiteral("EnsureCredentials ") + GoaId), 1);
        // Only passed SMTP logins leave messages: 2 with a refresh over SMTP, otherwise 0.
        QCOMPARE(m_servers.inbox(QStringLiteral("ben")).size(),
                 refreshes && over == Over::Smtp ? 2 : 0);
        m_servers.clear();
    }

    // "mailstore accounts" and "mailstore init --online-account": the rows, the profile made
    // from the account, and the errors with their exit status (2: the command line, 1: the
    // account). `profile` lists what the made profile holds ("address smtp imap user account").
    void mailstoreCommand_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        // A substring of stderr. An empty value means stderr must be empty.
        QTest::addColumn<QString>("err"); // contained in stderr
        QTest::addColumn<QString>("profile");

        // The output has one tab-separated line per account. account_3 (mail turned off) and
        // account_0 (no mail) are missing from it, while mailAccounts does list an account whose
        // mail is off.
        QTest::newRow("accounts")
            << QStringList{"accounts"} << 0
            << "account_1\tgoogle\tanna@gmail.example\naccount_2\timap_smtp\tben@quorvel.test\n"
            << QString() << QString();
        // "{profile}" in the expected output is replaced by the profile directory. The profile
        // string is compared with the fields joined at the end of mailstoreCommand.
        QTest::newRow("init from an OAuth2 account")
            << QStringList{"init", "--online-account", "account_1"} << 0 << "{profile}\n"
            << QString()
            << "anna@gmail.example Anna smtp://smtp.gmail.com:587 imaps://imap.gmail.com:993 "
               "anna@gmail.example account_1";
        // --address and --name take the place of the account's own. The IMAP port 1993 comes from
        // the account's host, and SMTP gets 587 because the account uses TLS for it.
        QTest::newRow("init from a password account, own address and name")
            << QStringList{"init",
                           "--online-account",
                           "account_2",
                           "--address",
                           "ben.sharing@quorvel.test",
                           "--name",
                           "Ben's Quorvel",
                           "--imap-folder",
                           "Shared"}
            << 0 << "{profile}\n"
            << QString()
            << "ben.sharing@quorvel.test Ben's Quorvel smtp://mail.example.org:587 "
               "imaps://mail.example.org:1993 ben account_2";
        // Exit status 1: the command line was good, but the account is unknown, has mail turned
        // off, or has no mail.
        QTest::newRow("init from an unknown account")
            << QStringList{"init", "--online-account", "account_9"} << 1 << QString()
            << "init: GNOME Online Accounts has no mail account account_9" << QString();
        QTest::newRow("init from an account with mail turned off")
            << QStringList{"init", "--online-account", "account_3"} << 1 << QString()
            << "init: Mail is turned off for the account account_3" << QString();
        QTest::newRow("init from an account without mail")
            << QStringList{"init", "--online-account", "account_0"} << 1 << QString()
            << "init: GNOME Online Accounts has no mail account account_0" << QString();
        // Exit status 2: the options do not go together or a value is missing.
        QTest::newRow("init with an online account and --smtp")
            << QStringList{"init", "--online-account", "account_1", "--smtp", "smtp://localhost"}
            << 2 << QString() << "init: --online-account excludes --post-office and --smtp"
            << QString();
        QTest::newRow("init with an online account and --user")
            << QStringList{"init", "--online-account", "account_1", "--user", "x"} << 2 << QString()
            << "init: --user goes with --smtp, not with --online-account" << QString();
        QTest::newRow("init with an online account without a value")
            << QStringList{"init", "--online-account"} << 2 << QString()
            << "init: --online-account needs a value" << QString();
    }

    void mailstoreCommand()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, profile);
        // The file every row works from: account_3 has mail turned off, account_0 has no mail.
        QJsonObject off =
            imapSmtpAccount(QStringLiteral("account_3"), QStringLiteral("mail.example.org"),
                            QStringLiteral("mail.example.org"));
        QJsonObject account = off.value(QStringLiteral("Account")).toObject();
        account.insert(QStringLiteral("MailDisabled"), true);
        off.insert(QStringLiteral("Account"), account);
        setAccounts(
            {googleAccount(QStringLiteral("account_1"), QStringLiteral("t1")),
             imapSmtpAccount(QStringLiteral("account_2"), QStringLiteral("mail.example.org:1993"),
                             QStringLiteral("mail.example.org")),
             off, calendarAccount(QStringLiteral("account_0"))});
        // A directory of its own for each row, so the profile directory starts absent and a failed
        // command can be checked to have made nothing.
        QTemporaryDir home;
        const QString directory = home.filePath(QStringLiteral("profile"));

        QProcess mailstore;
        // The program inherits DBUS_SESSION_BUS_ADDRESS, so it asks this test's GOA.
        mailstore.start(QStringLiteral(MAILSTORE_PROGRAM),
                        QStringList{QStringLiteral("--profile"), directory} + arguments);
        QVERIFY(mailstore.waitForFinished(60000));
        // stderr is read before the comparisons so that a failure can show it.
        const QString stderrText = QString::fromUtf8(mailstore.readAllStandardError());
        QCOMPARE(mailstore.exitCode(), exitCode);
        QCOMPARE(QString::fromUtf8(mailstore.readAllStandardOutput()),
                 QString(out).replace(QStringLiteral("{profile}"), directory));
        QVERIFY2(err.isEmpty() ? stderrText.isEmpty() : stderrText.contains(err),
                 qPrintable(stderrText));
        if (profile.isEmpty()) {
            // A row with no expected profile must leave no profile directory behind.
            QVERIFY(!QFileInfo::exists(directory));
            return;
        }
        const Profile made = Profile::load(directory);
        const TransportSettings &t = made.transport;
        // Address, display name, SMTP URL, IMAP URL, user and online account, joined with single
        // spaces.
        QCOMPARE(QStringList({made.address, made.displayName, t.smtpUrl, t.imapUrl, t.user,
                              t.onlineAccount})
                     .join(u' '),
                 profile);
        QCOMPARE(t.kind, TransportSettings::Kind::SmtpImap);
        // The profile keeps no command: its logins come from GOA.
        QVERIFY(t.passwordCommand.isEmpty() && t.oauth2TokenCommand.isEmpty());
    }

    // Without GOA on the bus, every question says so.
    void notRunning()
    {
        // With GOA stopped, nothing on the private bus answers for it. The next test's init starts
        // it again.
        stop(m_goa);
        // Both questions must fail with the same message, accountSecret with its default service.
        for (const auto &ask : std::initializer_list<std::function<void()>>{
                 [] { (void)goa::mailAccounts(); },
                 [] { (void)goa::accountSecret(QStringLiteral("account_1")); }}) {
            QString error;
            try {
                ask();
            } catch (const TransportError &e) {
                error = e.message();
            }
            QCOMPARE(error, QStringLiteral("GNOME Online Accounts is not running"));
        }
        QProcess mailstore;
        mailstore.start(QStringLiteral(MAILSTORE_PROGRAM), {QStringLiteral("accounts")});
        QVERIFY(mailstore.waitForFinished(60000));
        // The accounts command exits with 1 when GOA is not running.
        QCOMPARE(mailstore.exitCode(), 1);
        // Its first line is the command's own; Qt's D-Bus thread may add warnings of its own
        // while the process ends.
        QCOMPARE(mailstore.readAllStandardError().split('\n').constFirst(),
                 QByteArray("mailstore: accounts: GNOME Online Accounts is not running"));
    }
};

// Runs under QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestOnlineAccounts)
#include "tst_onlineaccounts.moc"
