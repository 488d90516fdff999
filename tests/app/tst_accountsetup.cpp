// The mail-account window (widgets by objectName): autoconfiguration from a local HTTP server,
// the login test against Dovecot and the aiosmtpd server on loopback, the password in a real
// Secret Service (this test runs in tests/support/with-secret-service: a session bus of its own
// with gnome-keyring), the local post office, and when a first start shows the window.

#include "app/AccountSetup.h"
#include "app/FirstStart.h"
#include "mailstore/core/Profile.h"
#include "mailstore/transport/Password.h"
#include "mailstore/vdir/VdirStore.h"
#include "support/ApplicationTestMain.h"
#include "support/LocalHttpServer.h"
#include "support/MailServers.h"
#include "support/SecretTool.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace mailstore;
using mailservers::MailServers;
namespace autoconfig = mailstore::autoconfig;

// Registers the watcher enum with QMetaType so that watcher_data and plan_data can use it as a
// QTest data column.
Q_DECLARE_METATYPE(FirstStart::Watcher)

namespace {

// Looks up a named descendant of the given type and ends the whole run with qFatal when there is
// none, so a renamed widget fails at once instead of being dereferenced as null; the reference
// lives only as long as the window.
template<class Widget> Widget &child(QWidget &window, const QString &name)
{
    auto *widget = window.findChild<Widget *>(name);
    if (!widget)
        qFatal("no widget %s", qPrintable(name));
    return *widget;
}

// Answers every SRV lookup with nothing, at once.
class NoRecords final : public autoconfig::Resolver {
public:
    void lookupSrv(const QString &, QObject *context,
                   std::function<void(const QList<autoconfig::SrvRecord> &)> done) override
    {
        // The empty answer is queued on the context's event loop instead of being given inside the
        // call, so the caller sees the same later answer as from a real lookup; Qt drops the
        // queued call if context is destroyed first.
        QMetaObject::invokeMethod(
            context, [done] { done({}); }, Qt::QueuedConnection);
    }
};

} // namespace

class TestAccountSetup : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The servers start once for all tests; the outcome is kept so that requireServers skips
        // or fails only the tests that need them.
        m_start = m_servers.start();
        // When set, the variable's text says why there is no secret service and becomes the QSKIP
        // reason.
        m_noSecretService = qEnvironmentVariable("QUORVEL_NO_SECRET_SERVICE");
    }
    void cleanupTestCase()
    {
        // A login test left running by a cancelled window ends within its time-outs.
        QTRY_COMPARE_WITH_TIMEOUT(AccountSetup::threadsRunning(), 0, 90000);
        // Stopped only after the wait above, so no login thread still uses a server as it goes
        // away.
        m_servers.stop();
    }

    void init()
    {
        // Each test gets a fresh temporary home; the profile path inside it is only named, not
        // created, and the environment variable points the program at it, so every test starts
        // without a profile.
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        m_profile = m_home->filePath(QStringLiteral("profile"));
        qputenv("MAILSTORE_PROFILE", QFile::encodeName(m_profile));
    }

    void findSettings_data()
    {
        QTest::addColumn<bool>("served"); // the domain's autoconfig file is there
        QTest::addColumn<QString>("imapHost");
        QTest::addColumn<QString>("status");
        QTest::newRow("found") << true << "mail.example.org"
                               << "Settings found";
        // With nothing served every source misses, so the host field stays empty and the status
        // names the domain.
        QTest::newRow("nothing found") << false << ""
                                       << "No settings were found for example.org";
    }

    // "Find Settings" asks the sources and fills the fields; nothing found leaves them to the
    // person with a clear message.
    void findSettings()
    {
        QFETCH(bool, served);
        QFETCH(QString, imapHost);
        QFETCH(QString, status);
        // Only the domain source's path is put; the well-known and ISP paths of the substitute
        // sources are never filled.
        LocalHttpServer http;
        if (served) {
            QFile file(QStringLiteral(QUORVEL_TEST_DATA "/autoconfig/starttls.xml"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            // The key is the domain template after substitution: %DOMAIN% becomes example.org and
            // %ADDRESS% the percent-encoded address, its @ written as %40.
            http.put(QStringLiteral("/mail/example.org?emailaddress=anna%40example.org"),
                     file.readAll());
        }
        // While standIn lives the window builds its discovery from the local server's three URLs
        // and a resolver that finds no SRV records.
        const ScopedSubstitute standIn(AccountSetup::discoveryMaker(), [&] {
            autoconfig::Sources sources;
            sources.domainConfig = http.base() + "/mail/%DOMAIN%?emailaddress=%ADDRESS%";
            sources.wellKnownConfig = http.base() + "/well-known/%DOMAIN%";
            sources.ispDatabase = http.base() + "/isp/%DOMAIN%";
            return std::make_unique<autoconfig::Discovery>(sources, std::make_unique<NoRecords>());
        });
        AccountSetup window(AccountSetup::Purpose::NewProfile);
        window.show();
        QSignalSpy ended(&window, &AccountSetup::workEnded);
        child<QLineEdit>(window, "address").setText(QStringLiteral("anna@example.org"));
        QTest::mouseClick(&child<QPushButton>(window, "findSettings"), Qt::LeftButton);
        // Checked right after the click, before any event is processed: the search runs
        // asynchronously, so the window must already be busy with saving disabled.
        QVERIFY(window.busy());
        QVERIFY(!child<QPushButton>(window, "saveAccount").isEnabled());
        // QTRY_COMPARE processes events until workEnded has fired once.
        QTRY_COMPARE(ended.size(), 1);
        QVERIFY(!window.busy());
        const QString said = child<QLabel>(window, "status").text();
        QVERIFY2(said.contains(status), qPrintable(said));
        QCOMPARE(child<QLineEdit>(window, "imapHost").text(), imapHost);
        // Both rows must have asked the domain source with the encoded address.
        QVERIFY(http.asked().contains(
            QStringLiteral("/mail/example.org?emailaddress=anna%40example.org")));
        if (!served) {
            // With nothing found the found-accounts list stays hidden, and the port and security
            // checks below do not apply.
            QVERIFY(!child<QComboBox>(window, "foundAccounts").isVisibleTo(&window));
            return;
        }
        // Port 143 with STARTTLS and submission on 587 must match the test data file starttls.xml.
        QCOMPARE(child<QSpinBox>(window, "imapPort").value(), 143);
        QCOMPARE(AccountSetup::Security(child<QComboBox>(window, "imapSecurity").currentIndex()),
                 AccountSetup::Security::StartTls);
        QCOMPARE(child<QLineEdit>(window, "smtpHost").text(), QStringLiteral("mail.example.org"));
        QCOMPARE(child<QSpinBox>(window, "smtpPort").value(), 587);
        QCOMPARE(child<QLineEdit>(window, "user").text(), QStringLiteral("anna@example.org"));
        QVERIFY(child<QComboBox>(window, "foundAccounts").isVisibleTo(&window));
        QCOMPARE(child<QComboBox>(window, "foundAccounts").count(), 1);
    }

    // "Cancel" while the sources are silent stops the search; nothing is filled in later.
    void cancelWhileSearching()
    {
        // Listens but never takes its connections, so every source request connects and then hangs
        // until cancelled.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());
        const ScopedSubstitute standIn(AccountSetup::discoveryMaker(), [&] {
            autoconfig::Sources sources{base + "/a/%DOMAIN%", base + "/b/%DOMAIN%",
                                        base + "/c/%DOMAIN%"};
            return std::make_unique<autoconfig::Discovery>(sources, std::make_unique<NoRecords>());
        });
        AccountSetup window(AccountSetup::Purpose::NewProfile);
        window.show();
        child<QLineEdit>(window, "address").setText(QStringLiteral("anna@example.org"));
        QTest::mouseClick(&child<QPushButton>(window, "findSettings"), Qt::LeftButton);
        // A pending connection shows that a request is really in flight before Cancel is pressed.
        QTRY_VERIFY(silent.hasPendingConnections());
        QVERIFY(window.busy());
        QTest::mouseClick(&child<QPushButton>(window, "cancel"), Qt::LeftButton);
        // Checked without processing events: Cancel must end the busy state at once and keep the
        // window open, not wait for the hanging requests.
        QVERIFY(!window.busy());
        QVERIFY(window.isVisible());
        QVERIFY(child<QLabel>(window, "status").text().contains(u"Cancelled"));
        QVERIFY(child<QPushButton>(window, "findSettings").isEnabled());
        // Anything the hung requests bring later must not fill the fields.
        QCOMPARE(child<QLineEdit>(window, "imapHost").text(), QString());
    }

    // What the person gets wrong or the servers refuse is said in the window, and nothing is
    // saved: no profile, no password in the Secret Service.
    void refused_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("imapHost");
        QTest::addColumn<QString>("imapPort"); // "{imap}", "{closed}" or a number
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("said");

        QTest::newRow("wrong password") << "anna@quorvel.test"
                                        << "127.0.0.1"
                                        << "{imap}" << QByteArray("Not-her-password-9")
                                        << "login refused by imap://127.0.0.1:{imap}";
        QTest::newRow("nothing listens")
            << "anna@quorvel.test"
            << "127.0.0.1"
            << "{closed}" << mailservers::Password << "cannot connect to imap://127.0.0.1:{closed}";
        // fillAccount sets security to None; a host that is not this computer is then refused with
        // this text.
        QTest::newRow("no tls to another computer")
            << "anna@quorvel.test"
            << "mail.example.org"
            << "{imap}" << mailservers::Password << "is not on this computer";
        QTest::newRow("host with a path")
            << "anna@quorvel.test"
            << "127.0.0.1/x"
            << "{imap}" << mailservers::Password << "is not a host name";
        QTest::newRow("not an address")
            << "anna"
            << "127.0.0.1"
            << "{imap}" << mailservers::Password << "is not an e-mail address";
        // An empty QByteArray leaves the password field empty.
        QTest::newRow("no password") << "anna@quorvel.test"
                                     << "127.0.0.1"
                                     << "{imap}" << QByteArray() << "Give the account's password";
    }

    void refused()
    {
        requireServers();
        QFETCH(QString, address);
        QFETCH(QString, imapHost);
        QFETCH(QString, imapPort);
        QFETCH(QByteArray, password);
        QFETCH(QString, said);
        // The {closed} row connects to this port, on which nothing is expected to listen.
        const quint16 closed = MailServers::freePort();
        const auto fill = [&](QString text) {
            return text.replace("{imap}", QString::number(m_servers.imapPort()))
                .replace("{closed}", QString::number(closed));
        };
        AccountSetup window(AccountSetup::Purpose::NewProfile);
        window.show();
        QSignalSpy ended(&window, &AccountSetup::workEnded);
        fillAccount(window, address, password);
        child<QLineEdit>(window, "imapHost").setText(imapHost);
        child<QSpinBox>(window, "imapPort").setValue(fill(imapPort).toInt());
        QTest::mouseClick(&child<QPushButton>(window, "saveAccount"), Qt::LeftButton);
        // Thirty seconds leave room for the refusal or failed login to come back over the network.
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 30000);
        const QString status = child<QLabel>(window, "status").text();
        QVERIFY2(status.contains(fill(said)), qPrintable(status));
        // The status must never echo the typed password, wrong or right.
        if (!password.isEmpty())
            QVERIFY(!status.contains(QString::fromUtf8(password)));
        QVERIFY(window.isVisible());
        QCOMPARE(window.outcome(), AccountSetup::Outcome::Cancelled);
        QVERIFY(!QFile::exists(m_profile + QStringLiteral("/profile.ini")));
        // The secret service can only be asked when there is one; the key is the typed user and
        // the IMAP host.
        if (m_noSecretService.isEmpty())
            QCOMPARE(secretToolLookup(SecretServiceName, QStringLiteral("anna@127.0.0.1")),
                     QString());
    }

    // The desktop's mail accounts are offered when GNOME Online Accounts has usable ones (not
    // those with mail turned off or without a server the program needs); one chosen is checked
    // with GNOME Online Accounts' own sign-in before anything is saved. Here the service that
    // listed them is gone by the login test: that is said, and nothing is saved.
    void desktopAccounts()
    {
        const auto account = [](const QString &address, bool mail, bool smtp) {
            onlineaccounts::MailAccount a;
            a.id = QStringLiteral("account_") + address.section(u'@', 0, 0);
            a.providerType = QStringLiteral("google");
            a.providerName = QStringLiteral("Google");
            a.emailAddress = address;
            a.mailDisabled = !mail;
            a.imapSupported = true;
            a.imapHost = QStringLiteral("imap.gmail.com");
            a.imapUserName = address;
            a.imapUseSsl = true;
            a.smtpSupported = smtp;
            a.smtpHost = QStringLiteral("smtp.gmail.com");
            a.smtpUserName = address;
            a.smtpUseSsl = true;
            a.smtpUseAuth = true;
            a.credentials = onlineaccounts::Credentials::OAuth2;
            return a;
        };
        // Of the three, one has mail turned off and one has no SMTP, so the list must offer only
        // the middle one.
        const ScopedSubstitute standIn(AccountSetup::onlineAccountsSource(), [&] {
            return AccountSetup::OnlineAccountList{
                account(QStringLiteral("off@gmail.com"), false, true),
                account(QStringLiteral("anna@gmail.com"), true, true),
                account(QStringLiteral("nosmtp@gmail.com"), true, false)};
        });
        AccountSetup window(AccountSetup::Purpose::NewProfile);
        // Made before show() so that a listing started when the window shows cannot be missed.
        QSignalSpy listed(&window, &AccountSetup::onlineAccountsListed);
        window.show();
        QTRY_COMPARE(listed.size(), 1);
        auto &accounts = child<QComboBox>(window, "onlineAccounts");
        QVERIFY(accounts.isVisible());
        QCOMPARE(accounts.count(), 1);
        // startsWith, because the provider's name is followed by more text in the item.
        QVERIFY2(accounts.itemText(0).startsWith(QStringLiteral("anna@gmail.com (Google")),
                 qPrintable(accounts.itemText(0)));

        QSignalSpy ended(&window, &AccountSetup::workEnded);
        QTest::mouseClick(&child<QPushButton>(window, "useOnlineAccount"), Qt::LeftButton);
        // Sixty seconds allow for the sign-in check's own time-outs to run out.
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 60000);
        const QString status = child<QLabel>(window, "status").text();
        QVERIFY2(status.contains(QStringLiteral("The login test failed: GNOME Online Accounts")),
                 qPrintable(status));
        QCOMPARE(window.outcome(), AccountSetup::Outcome::Cancelled);
        QVERIFY(!QFile::exists(m_profile + QStringLiteral("/profile.ini")));
    }

    // Without GNOME Online Accounts the window offers the fields alone.
    void noDesktopAccounts()
    {
        // The source throws as an absent service would; the window must still signal that listing
        // ended, hide both controls and keep the search usable.
        const ScopedSubstitute standIn(
            AccountSetup::onlineAccountsSource(), []() -> AccountSetup::OnlineAccountList {
                throw TransportError(QStringLiteral("GNOME Online Accounts is not running"));
            });
        AccountSetup window(AccountSetup::Purpose::NewProfile);
        QSignalSpy listed(&window, &AccountSetup::onlineAccountsListed);
        window.show();
        QTRY_COMPARE(listed.size(), 1);
        QVERIFY(!child<QComboBox>(window, "onlineAccounts").isVisible());
        QVERIFY(!child<QPushButton>(window, "useOnlineAccount").isVisible());
        QVERIFY(child<QPushButton>(window, "findSettings").isEnabled());
    }

    // A good login keeps the password in the Secret Service, writes the profile and closes the
    // window; the password is read back from outside and through the transport's own reader.
    void goodLoginSaves()
    {
        requireServers();
        // Without a secret service there is nowhere to keep the password, so the test is skipped
        // with the stored reason.
        if (!m_noSecretService.isEmpty())
            QSKIP(qPrintable(m_noSecretService));
        // Worked out before the window runs; the store's root key checked below must equal this
        // directory.
        const QString files = Profile::newFilesDirectory(m_profile);
        AccountSetup window(AccountSetup::Purpose::NewProfile);
        window.show();
        fillAccount(window, QStringLiteral("anna@quorvel.test"), mailservers::Password);
        QTest::mouseClick(&child<QPushButton>(window, "saveAccount"), Qt::LeftButton);
        // The window closes itself after a good login and save; waiting on its visibility covers
        // both.
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 30000);
        QCOMPARE(window.result(), int(QDialog::Accepted));
        QCOMPARE(window.outcome(), AccountSetup::Outcome::AccountSaved);
        // Its folders are files from the start, where a first start puts them.
        QCOMPARE(vdir::VdirStore::open(Profile::load(m_profile).storePaths().first())
                     ->metaValue(vdir::RootKey),
                 files);

        const Profile profile = Profile::load(m_profile);
        QCOMPARE(profile.address, QStringLiteral("anna@quorvel.test"));
        QCOMPARE(profile.transport.kind, TransportSettings::Kind::SmtpImap);
        QCOMPARE(profile.transport.imapUrl, m_servers.imapUrl());
        QCOMPARE(profile.transport.smtpUrl, m_servers.smtpUrl());
        // The user is what fillAccount typed, not the address.
        QCOMPARE(profile.transport.user, QStringLiteral("anna"));
        QCOMPARE(profile.transport.passwordCommand, QString());
        QCOMPARE(profile.storeFiles.size(), 1);
        QFile ini(m_profile + QStringLiteral("/profile.ini"));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        // The password must not be anywhere in profile.ini; the secret service holds it.
        QVERIFY(!ini.readAll().contains(mailservers::Password));

        const QString key = secretServiceKey(profile.transport);
        // The key is the user and the IMAP host joined by @.
        QCOMPARE(key, QStringLiteral("anna@127.0.0.1"));
        QCOMPARE(secretToolLookup(SecretServiceName, key),
                 QString::fromUtf8(mailservers::Password));
        // Read back twice: by the secret tool from outside the process, and by the program's own
        // reader.
        QCOMPARE(readSecretServicePassword(SecretServiceName, key), mailservers::Password);

        // The transport reads it on a thread of its own.
        QByteArray fromThread;
        // onAnotherThread must give an empty result; fromThread then holds what the reader
        // returned there.
        QCOMPARE(onAnotherThread(
                     [&] { fromThread = readSecretServicePassword(SecretServiceName, key); }),
                 QString());
        QCOMPARE(fromThread, mailservers::Password);
    }

    // On a profile that exists, the window changes its account only: the address, the stores
    // and the rest of the transport's settings stay.
    void changeAccountKeepsStores()
    {
        requireServers();
        if (!m_noSecretService.isEmpty())
            QSKIP(qPrintable(m_noSecretService));
        // A post-office transport makes the saved kind differ from the SmtpImap one the window
        // saves, so the change is visible.
        TransportSettings postOffice;
        postOffice.postOffice = m_home->filePath(QStringLiteral("po"));
        Profile::create(m_profile, QStringLiteral("anna@quorvel.test"), QStringLiteral("Anna"),
                        postOffice, 60, false);
        Profile before = Profile::load(m_profile);
        // A setting the window does not show; it must come through the save as 7.
        before.transport.maxMessagesPerMinute = 7;
        before.save();

        AccountSetup window(AccountSetup::Purpose::ChangeAccount);
        window.show();
        // For a change of account the address is read-only and the local-only button is never
        // created, unlike for a new profile.
        QVERIFY(child<QLineEdit>(window, "address").isReadOnly());
        QCOMPARE(child<QLineEdit>(window, "address").text(), QStringLiteral("anna@quorvel.test"));
        QVERIFY(!window.findChild<QPushButton *>(QStringLiteral("localOnly")));
        fillAccount(window, QStringLiteral("anna@quorvel.test"), mailservers::Password);
        QTest::mouseClick(&child<QPushButton>(window, "saveAccount"), Qt::LeftButton);
        // The status text is the failure message, so a failed login shows why.
        QTRY_VERIFY2_WITH_TIMEOUT(!window.isVisible(),
                                  qPrintable(child<QLabel>(window, "status").text()), 30000);
        QCOMPARE(window.outcome(), AccountSetup::Outcome::AccountSaved);

        const Profile after = Profile::load(m_profile);
        QCOMPARE(after.storeFiles, before.storeFiles);
        QCOMPARE(after.displayName, QStringLiteral("Anna"));
        QCOMPARE(after.transport.kind, TransportSettings::Kind::SmtpImap);
        QCOMPARE(after.transport.imapUrl, m_servers.imapUrl());
        QCOMPARE(after.transport.maxMessagesPerMinute, 7);

        // Opened again, it shows what is saved.
        AccountSetup again(AccountSetup::Purpose::ChangeAccount);
        // A second window, never shown, must load its fields from the saved profile: host, SMTP
        // port, no security and user.
        QCOMPARE(child<QLineEdit>(again, "imapHost").text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(child<QSpinBox>(again, "smtpPort").value(), int(m_servers.smtpPort()));
        QCOMPARE(AccountSetup::Security(child<QComboBox>(again, "smtpSecurity").currentIndex()),
                 AccountSetup::Security::None);
        QCOMPARE(child<QLineEdit>(again, "user").text(), QStringLiteral("anna"));
    }

    // "Cancel" while a login test waits on a silent server gives the window back at once, and
    // what the test says later is dropped; with nothing running it closes the window.
    void cancelWhileChecking()
    {
        // Listens without answering, so the login test's IMAP connection hangs after connecting.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        AccountSetup window(AccountSetup::Purpose::NewProfile);
        window.show();
        fillAccount(window, QStringLiteral("anna@quorvel.test"), "any-password");
        // Only the IMAP port leads to the silent server; everything else is the working setup from
        // fillAccount.
        child<QSpinBox>(window, "imapPort").setValue(silent.serverPort());
        QTest::mouseClick(&child<QPushButton>(window, "saveAccount"), Qt::LeftButton);
        QVERIFY(window.busy());
        QTRY_VERIFY(silent.hasPendingConnections());
        QTest::mouseClick(&child<QPushButton>(window, "cancel"), Qt::LeftButton);
        QVERIFY(!window.busy());
        QVERIFY(window.isVisible());
        QVERIFY(child<QPushButton>(window, "saveAccount").isEnabled());
        QVERIFY(child<QLabel>(window, "status").text().contains(u"Cancelled"));
        // The server hangs up: the abandoned test ends, and says nothing to the window.
        delete silent.nextPendingConnection();
        silent.close();
        // The abandoned thread must end by itself; processEvents then delivers anything it queued,
        // so the next check shows the result was dropped.
        QTRY_COMPARE_WITH_TIMEOUT(AccountSetup::threadsRunning(), 0, 30000);
        QCoreApplication::processEvents();
        QVERIFY(child<QLabel>(window, "status").text().contains(u"Cancelled"));
        QVERIFY(!QFile::exists(m_profile + QStringLiteral("/profile.ini")));
        // With nothing running, this second Cancel closes the window.
        QTest::mouseClick(&child<QPushButton>(window, "cancel"), Qt::LeftButton);
        QVERIFY(!window.isVisible());
        QCOMPARE(window.outcome(), AccountSetup::Outcome::Cancelled);
    }

    // "Try It on This Computer Only" makes the post-office profile of a first start.
    void localOnly()
    {
        // A given address makes a first start unattended; the guard unsets it also when a check
        // fails and the test returns early.
        qputenv("QUORVEL_ADDRESS", "tester@quorvel.test");
        const auto unset = qScopeGuard([] { qunsetenv("QUORVEL_ADDRESS"); });
        AccountSetup window(AccountSetup::Purpose::NewProfile);
        window.show();
        QVERIFY(child<QPushButton>(window, "localOnly").isVisibleTo(&window));
        QTest::mouseClick(&child<QPushButton>(window, "localOnly"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 60000);
        QCOMPARE(window.outcome(), AccountSetup::Outcome::PostOfficeProfile);
        const Profile profile = Profile::load(m_profile);
        QCOMPARE(profile.address, QStringLiteral("tester@quorvel.test"));
        QCOMPARE(profile.transport.kind, TransportSettings::Kind::PostOffice);
        // The post-office profile's store must have a files root.
        QVERIFY(!vdir::VdirStore::open(profile.storePaths().first())
                     ->metaValue(vdir::RootKey)
                     .isEmpty());
    }

    // A first start nobody watches makes the profile's own folders a vdir store in the data
    // directory, `Drumel/Folders/<the profile directory's name>`; files found there are left
    // alone and the next free name is taken. In `taken`, "NAME/" is an empty directory, "NAME" a
    // file and "NAME/FILE" a directory with a file.
    void firstStartFolders_data()
    {
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing there") << QStringList() << QStringLiteral("profile");
        QTest::newRow("an empty directory there")
            << QStringList{QStringLiteral("profile/")} << QStringLiteral("profile");
        // A directory holding a file is taken, so the name gets -2.
        QTest::newRow("someone's files there")
            << QStringList{QStringLiteral("profile/work.ics")} << QStringLiteral("profile-2");
        QTest::newRow("a file in its place")
            << QStringList{QStringLiteral("profile")} << QStringLiteral("profile-2");
        // profile and profile-2 both hold files, so counting goes on to -3.
        QTest::newRow("two names taken")
            << QStringList{QStringLiteral("profile/work.ics"), QStringLiteral("profile-2/ben.vcf")}
            << QStringLiteral("profile-3");
    }
    void firstStartFolders()
    {
        QFETCH(QStringList, taken);
        QFETCH(QString, expected);
        // XDG_DATA_HOME moves the data directory into the temporary home, so folders and the post
        // office land there.
        const QString data = m_home->filePath(QStringLiteral("data"));
        const QString folders = data + QStringLiteral("/Drumel/Folders/");
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        qputenv("QUORVEL_ADDRESS", "tester@quorvel.test");
        const auto unset = qScopeGuard([] {
            qunsetenv("QUORVEL_ADDRESS");
            qunsetenv("XDG_DATA_HOME");
        });
        for (const QString &entry : taken) {
            const QString path = folders + entry;
            // An entry with a slash makes its parent directory (profile/work.ics makes
            // Folders/profile; profile/ makes profile itself); one without makes only Folders,
            // where it then becomes a file.
            QVERIFY(QDir().mkpath(entry.contains(u'/') ? QFileInfo(path).path() : folders));
            if (entry.endsWith(u'/'))
                continue;
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Nine bytes, the length of the marker text, which the last loop reads back.
            QVERIFY(file.write("someone's") == 9);
        }

        const QString said = FirstStart::makeDefaultProfile();
        // The message must name the chosen directory followed by ')', so that profile cannot match
        // inside profile-2.
        QVERIFY2(said.contains(folders + expected + u')'), qPrintable(said));
        const Profile profile = Profile::load(m_profile);
        QCOMPARE(profile.transport.kind, TransportSettings::Kind::PostOffice);
        QCOMPARE(profile.transport.postOffice, data + QStringLiteral("/Drumel/PostOffice"));
        QCOMPARE(profile.storeFiles.size(), 1);
        const std::unique_ptr<Store> store = vdir::VdirStore::open(profile.storePaths().first());
        QCOMPARE(store->displayName(), QStringLiteral("Personal Folders"));
        QCOMPARE(store->metaValue(vdir::RootKey), folders + expected);
        vdir::VdirStore &files = *vdir::VdirStore::of(*store);
        // Every default folder must exist with its item type and sit in the subdirectory of the
        // chosen root named by its spec.
        for (const DefaultFolderSpec &spec : defaultFolderSpecs()) {
            const std::optional<FolderData> folder = store->defaultFolder(spec.code);
            QVERIFY(folder);
            QCOMPARE(folder->defaultItemType, spec.itemType);
            QCOMPARE(files.directoryOf(folder->id),
                     folders + expected + u'/' + QLatin1String(spec.name));
        }
        // Files already there must still hold their marker: the first start took another name
        // instead of writing over them.
        for (const QString &entry : taken) {
            if (entry.endsWith(u'/'))
                continue;
            QFile file(folders + entry);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("someone's"));
        }
    }

    // Who watches a first start decides between the window and the silent post office.
    void watcher_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("unattended");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<FirstStart::Watcher>("watcher");
        using W = FirstStart::Watcher;
        // An empty column means the variable is not set, as watcher() inserts only non-empty
        // values.
        QTest::newRow("a person at a desktop") << ""
                                               << ""
                                               << "xcb" << W::Person;
        QTest::newRow("wayland") << ""
                                 << ""
                                 << "wayland" << W::Person;
        QTest::newRow("address given") << "a@example.org"
                                       << ""
                                       << "xcb" << W::Nobody;
        QTest::newRow("scripted") << ""
                                  << "/tmp/script"
                                  << "xcb" << W::Nobody;
        // Offscreen and minimal platforms have no screen for a person, so they count as nobody
        // without any variable.
        QTest::newRow("offscreen") << ""
                                   << ""
                                   << "offscreen" << W::Nobody;
        QTest::newRow("minimal") << ""
                                 << ""
                                 << "minimal" << W::Nobody;
    }

    void watcher()
    {
        QFETCH(QString, address);
        QFETCH(QString, unattended);
        QFETCH(QString, platform);
        QFETCH(FirstStart::Watcher, watcher);
        // A new empty environment, not the process's, so only the row's variables count.
        QProcessEnvironment environment;
        if (!address.isEmpty())
            environment.insert(QStringLiteral("QUORVEL_ADDRESS"), address);
        if (!unattended.isEmpty())
            environment.insert(QStringLiteral("QUORVEL_UNATTENDED"), unattended);
        QCOMPARE(FirstStart::watcherFor(environment, platform), watcher);
    }

    void plan_data()
    {
        QTest::addColumn<bool>("profile");
        QTest::addColumn<FirstStart::Watcher>("watcher");
        QTest::addColumn<int>("plan");
        using W = FirstStart::Watcher;
        using P = FirstStart::Plan;
        QTest::newRow("watched, no profile") << false << W::Person << int(P::SetupWindow);
        QTest::newRow("unwatched, no profile") << false << W::Nobody << int(P::PostOfficeProfile);
        QTest::newRow("watched, profile") << true << W::Person << int(P::None);
        QTest::newRow("unwatched, profile") << true << W::Nobody << int(P::None);
    }

    void plan()
    {
        QFETCH(bool, profile);
        QFETCH(FirstStart::Watcher, watcher);
        QFETCH(int, plan);
        // This test runs offscreen: the real decision is nobody.
        QCOMPARE(FirstStart::watcher()(), FirstStart::Watcher::Nobody);
        if (profile) {
            TransportSettings postOffice;
            postOffice.postOffice = m_home->filePath(QStringLiteral("po"));
            // With a saved profile every row's plan is None, whoever watches.
            Profile::create(m_profile, QStringLiteral("a@example.org"), QString(), postOffice, 60,
                            false);
        }
        // Substituted only after the real watcher was checked; plan() then sees the row's watcher.
        const ScopedSubstitute standIn(FirstStart::watcher(), [watcher] { return watcher; });
        QCOMPARE(int(FirstStart::plan()), plan);
    }

private:
    void requireServers()
    {
        // A missing server program skips the test with its reason; any other failed start fails
        // it.
        if (m_start.outcome == MailServers::Outcome::Missing)
            QSKIP(qPrintable(m_start.why));
        QVERIFY2(m_start.outcome == MailServers::Outcome::Started, qPrintable(m_start.why));
    }

    // The test servers' account: plain text, as they run on loopback.
    void fillAccount(QWidget &window, const QString &address, const QByteArray &password)
    {
        child<QLineEdit>(window, "address").setText(address);
        child<QLineEdit>(window, "password").setText(QString::fromUtf8(password));
        // Both rows get the loopback host, the test server's port and no security through the
        // shared name prefix, so "imap" fills imapHost, imapPort and imapSecurity.
        for (const auto &[row, port] :
             {std::pair{"imap", m_servers.imapPort()}, std::pair{"smtp", m_servers.smtpPort()}}) {
            const QString name = QLatin1String(row);
            child<QLineEdit>(window, name + "Host").setText(QStringLiteral("127.0.0.1"));
            child<QSpinBox>(window, name + "Port").setValue(port);
            child<QComboBox>(window, name + "Security")
                .setCurrentIndex(int(AccountSetup::Security::None));
        }
        child<QLineEdit>(window, "user").setText(QStringLiteral("anna"));
    }

    MailServers m_servers;
    // The outcome of the one start in initTestCase, read by requireServers.
    MailServers::Start m_start;
    // Empty when a secret service is there; otherwise the reason used to skip.
    QString m_noSecretService;
    // Remade by init for each test; destroying it removes that test's profile, as QTemporaryDir
    // does by default.
    std::unique_ptr<QTemporaryDir> m_home;
    QString m_profile;
};

QUORVEL_APPLICATION_TEST_MAIN(TestAccountSetup)
#include "tst_accountsetup.moc"
