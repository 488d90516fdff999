/*
 * A mail-account dialog that fills IMAP and SMTP server rows from autoconfiguration, from the
 * desktop's online accounts or by hand, tests the login on a worker thread, and only then writes
 * the profile. findSettings feeds Discovery's found signal into addFoundAccount and fillServers.
 * saveAccount builds an Account with accountFromFields, runs checkLogin through runOffThread,
 * stores the password in the Secret Service, then calls writeProfile. useOnlineAccount and
 * makeLocalProfile take shorter paths to the same end. Every starter first checks busy(), and
 * every answer carries a ticket from m_work, so a cancel or a newer start makes later answers be
 * dropped; runningThreads counts worker threads across all dialogs.
 */
#include "app/AccountSetup.h"

#include "app/FirstStart.h"
#include "mailstore/core/Profile.h"
#include "mailstore/transport/LoginCheck.h"
#include "mailstore/transport/OnlineAccounts.h"
#include "mailstore/transport/Password.h"
#include "mailstore/vdir/VdirStore.h"
#include "platform/Exception.h"
#include "platform/ShownText.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>

using mailstore::TransportSettings;
namespace autoconfig = mailstore::autoconfig;

namespace {

// A server's host, port and security, as one row of the window shows them.
struct ServerFields {
    // Pointers to widgets the dialog owns; a ServerFields is built on the spot for each call and
    // owns nothing.
    QLineEdit *host;
    QSpinBox *port;
    QComboBox *security;
};

// The box is parented to `parent`, so Qt deletes it with that widget. Its item index is cast
// straight to AccountSetup::Security elsewhere, so reordering the items changes what a stored
// choice means.
QComboBox *securityBox(QWidget *parent)
{
    auto *box = new QComboBox(parent);
    // In the order of AccountSetup::Security.
    box->addItem(QStringLiteral("SSL/TLS"));
    box->addItem(QStringLiteral("STARTTLS"));
    box->addItem(QStringLiteral("None (a server on this computer only)"));
    return box;
}

bool isThisComputer(const QString &host)
{
    return host == u"localhost" || QHostAddress(host).isLoopback();
}

// The URL the profile keeps for a server row: "imaps://host:port", "imap://host:port", or with
// "/?tls=none" for a server on this computer. Empty with why it cannot be one.
QString serverUrl(const ServerFields &row, const QString &secure, const QString &startTls,
                  const QString &what, QString *why)
{
    // Trimmed so stray spaces around a pasted host do not fail the host-name check.
    const QString host = row.host->text().trimmed();
    if (!autoconfig::isHostName(host)) {
        *why = QStringLiteral("The %1 server \"%2\" is not a host name.").arg(what, host);
        return {};
    }
    // The combo index is cast to the enum, which relies on securityBox adding its items in enum
    // order: 0 Ssl, 1 StartTls, 2 None.
    const auto security = AccountSetup::Security(row.security->currentIndex());
    // An unencrypted server is accepted only for this computer. For example, "mail.example.org"
    // with None yields this message and an empty URL, so accountFromFields stops there.
    if (security == AccountSetup::Security::None && !isThisComputer(host)) {
        *why = QStringLiteral("The %1 server %2 is not on this computer: it needs SSL/TLS or "
                              "STARTTLS.")
                   .arg(what, host);
        return {};
    }
    QUrl url;
    url.setScheme(security == AccountSetup::Security::Ssl ? secure : startTls);
    url.setHost(host);
    url.setPort(row.port->value());
    return url.toString() +
           (security == AccountSetup::Security::None ? QStringLiteral("/?tls=none") : QString());
}

void showServer(const ServerFields &row, const autoconfig::Server &server)
{
    row.host->setText(server.host);
    row.port->setValue(server.port);
    // Autoconfiguration is mapped to two choices only: anything but Ssl becomes StartTls, so a
    // found account never selects None.
    row.security->setCurrentIndex(int(server.security == autoconfig::Security::Ssl
                                          ? AccountSetup::Security::Ssl
                                          : AccountSetup::Security::StartTls));
}

} // namespace

namespace {
// Shared by every dialog in the process. It is raised on the window's thread before a worker
// starts and lowered by a scope guard when the worker's body returns, hence atomic.
std::atomic<int> runningThreads{0};
} // namespace

// An empty `why` means `address` and `transport` are usable; otherwise the other fields may be
// half filled and must not be used.
struct AccountSetup::Account {
    QString address;
    TransportSettings transport;
    QString why; // not empty: the fields do not make an account
};

Seam<std::unique_ptr<autoconfig::Discovery>()> &AccountSetup::discoveryMaker()
{
    // A function-local static, so one seam serves all dialogs. Each dialog calls it only once, for
    // its first search, and then reuses that Discovery.
    static Seam<std::unique_ptr<autoconfig::Discovery>()> seam{
        [] { return std::make_unique<autoconfig::Discovery>(); }};
    return seam;
}

AccountSetup::AccountSetup(Purpose purpose, QWidget *parent) : QDialog(parent), m_purpose(purpose)
{
    setObjectName(QStringLiteral("AccountSetup"));
    setWindowTitle(QStringLiteral("Mail Account"));
    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(
        purpose == Purpose::NewProfile
            ? QStringLiteral("Quorvel shares your folders through your own mail account. Give "
                             "its address and password; the servers are found for you.")
            : QStringLiteral("Change the mail account through which Quorvel shares your "
                             "folders. Your folders and sharing stay as they are."),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    // Filled off the window's thread once it shows, when the desktop has mail accounts.
    auto *online = new QHBoxLayout;
    m_onlineAccounts = new QComboBox(this);
    m_onlineAccounts->setObjectName(QStringLiteral("onlineAccounts"));
    m_useOnlineAccount = new QPushButton(QStringLiteral("Use This Account"), this);
    m_useOnlineAccount->setObjectName(QStringLiteral("useOnlineAccount"));
    m_useOnlineAccount->setToolTip(QStringLiteral("An account of GNOME Online Accounts: its "
                                                  "servers, and its sign-in at each login."));
    online->addWidget(m_onlineAccounts, 1);
    online->addWidget(m_useOnlineAccount);
    // Both stay hidden until listOnlineAccounts finds at least one usable desktop account.
    m_onlineAccounts->setVisible(false);
    m_useOnlineAccount->setVisible(false);
    connect(m_useOnlineAccount, &QPushButton::clicked, this, &AccountSetup::useOnlineAccount);
    layout->addLayout(online);

    m_foundAccounts = new QComboBox(this);
    m_foundAccounts->setObjectName(QStringLiteral("foundAccounts"));
    m_foundAccounts->setVisible(false);
    // activated fires only on the user's choice, not on setCurrentIndex, which is why
    // addFoundAccount also calls fillServers itself.
    connect(m_foundAccounts, &QComboBox::activated, this, &AccountSetup::fillServers);
    layout->addWidget(m_foundAccounts);

    auto *account = new QFormLayout;
    m_address = new QLineEdit(this);
    m_address->setObjectName(QStringLiteral("address"));
    m_address->setPlaceholderText(QStringLiteral("you@example.org"));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_findSettings = new QPushButton(QStringLiteral("Find Settings"), this);
    m_findSettings->setObjectName(QStringLiteral("findSettings"));
    auto *addressRow = new QHBoxLayout;
    addressRow->addWidget(m_address);
    addressRow->addWidget(m_findSettings);
    account->addRow(QStringLiteral("E-mail address:"), addressRow);
    account->addRow(QStringLiteral("Password:"), m_password);
    layout->addLayout(account);

    auto *servers = new QGroupBox(QStringLiteral("Servers"), this);
    auto *serverForm = new QFormLayout(servers);
    // The lambda assigns the member pointers through the reference parameters, so the member
    // widgets exist once both calls below have run.
    const auto serverRow = [&](const QString &label, const QString &name, QLineEdit *&host,
                               QSpinBox *&port, QComboBox *&security) {
        host = new QLineEdit(servers);
        host->setObjectName(name + QStringLiteral("Host"));
        port = new QSpinBox(servers);
        port->setObjectName(name + QStringLiteral("Port"));
        // A port of 0 cannot be entered, so serverUrl always gets a real port.
        port->setRange(1, 65535);
        security = securityBox(servers);
        security->setObjectName(name + QStringLiteral("Security"));
        auto *row = new QHBoxLayout;
        row->addWidget(host, 1);
        row->addWidget(port);
        row->addWidget(security);
        serverForm->addRow(label, row);
    };
    serverRow(QStringLiteral("IMAP (incoming):"), QStringLiteral("imap"), m_imapHost, m_imapPort,
              m_imapSecurity);
    serverRow(QStringLiteral("SMTP (outgoing):"), QStringLiteral("smtp"), m_smtpHost, m_smtpPort,
              m_smtpSecurity);
    // The defaults match the first security item, SSL/TLS: 993 for IMAPS and 465 for SMTPS. They
    // are also the fallbacks used below when a saved URL has no port.
    m_imapPort->setValue(993);
    m_smtpPort->setValue(465);
    m_user = new QLineEdit(servers);
    m_user->setObjectName(QStringLiteral("user"));
    serverForm->addRow(QStringLiteral("User name:"), m_user);
    layout->addWidget(servers);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setRange(0, 0); // busy, of no known length
    m_progress->setVisible(false);
    layout->addWidget(m_progress);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_status);

    auto *buttons = new QDialogButtonBox(this);
    // A post office is a way to begin, not a change of a profile that has its account.
    if (purpose == Purpose::NewProfile) {
        m_localOnly = buttons->addButton(QStringLiteral("Try It on This Computer Only"),
                                         QDialogButtonBox::ActionRole);
        m_localOnly->setObjectName(QStringLiteral("localOnly"));
        m_localOnly->setToolTip(QStringLiteral("A post office on this computer instead of a mail "
                                               "account: sharing between this computer's users, "
                                               "to try Quorvel out."));
        connect(m_localOnly, &QPushButton::clicked, this, &AccountSetup::makeLocalProfile);
    }
    m_save = buttons->addButton(QStringLiteral("Check and Save"), QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("saveAccount"));
    m_save->setDefault(true);
    m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    layout->addWidget(buttons);
    // The buttons act by themselves: the box's accept and reject would close the window early.
    connect(m_save, &QPushButton::clicked, this, &AccountSetup::saveAccount);
    connect(m_cancel, &QPushButton::clicked, this, &AccountSetup::cancelOrClose);
    connect(m_findSettings, &QPushButton::clicked, this, &AccountSetup::findSettings);
    connect(m_address, &QLineEdit::returnPressed, this, &AccountSetup::findSettings);

    // When the profile cannot be loaded, its message goes to the status line and the window still
    // opens with empty server fields.
    if (purpose == Purpose::ChangeAccount) {
        try {
            const mailstore::Profile profile =
                mailstore::Profile::load(FirstStart::profileDirectory());
            // The address is the profile's own: its key and its peers' pins are bound to it.
            m_address->setText(profile.address);
            m_address->setReadOnly(true);
            const TransportSettings &t = profile.transport;
            if (t.kind == TransportSettings::Kind::SmtpImap) {
                for (const auto &[url, row] :
                     {std::pair{t.imapUrl, ServerFields{m_imapHost, m_imapPort, m_imapSecurity}},
                      std::pair{t.smtpUrl, ServerFields{m_smtpHost, m_smtpPort, m_smtpSecurity}}}) {
                    const QUrl parsed(url);
                    row.host->setText(parsed.host());
                    // QUrl::port returns the given default when the URL names no port, so the row
                    // keeps 993 or 465.
                    row.port->setValue(parsed.port(row.port->value()));
                    // "…?tls=none" gives None; otherwise a scheme ending in 's' ("imaps", "smtps")
                    // gives Ssl, and "imap" or "smtp" gives StartTls.
                    row.security->setCurrentIndex(int(url.contains(u"tls=none") ? Security::None
                                                      : parsed.scheme().endsWith(u's')
                                                          ? Security::Ssl
                                                          : Security::StartTls));
                }
                // Only SMTP/IMAP transports are shown. Other kinds leave the rows at their
                // defaults, and saving replaces them with SmtpImap.
                m_user->setText(t.user);
            }
        } catch (const Exception &e) {
            m_status->setText(e.message());
        }
    }
    // A zero-length timer runs the listing from the event loop after the constructor has returned,
    // not inside it.
    QTimer::singleShot(0, this, &AccountSetup::listOnlineAccounts);
}

int AccountSetup::threadsRunning()
{
    return runningThreads;
}

AccountSetup::~AccountSetup()
{
    // Raising the counter makes every ticket captured before it stale, so any answer compared
    // against it is ignored.
    ++m_work; // a thread still running finds nobody to tell
}

bool AccountSetup::busy() const
{
    // m_running covers worker threads and the Secret Service write. Discovery runs in the event
    // loop and reports its own state, and the online-account listing is counted by neither.
    return m_running || (m_discovery && m_discovery->running());
}

void AccountSetup::showWorking(Working working, const QString &text)
{
    const bool idle = working == Working::No;
    m_status->setText(text);
    m_progress->setVisible(!idle);
    // m_localOnly is null for ChangeAccount. Cancel is never disabled, so running work can always
    // be stopped.
    for (QPushButton *button : {m_findSettings, m_save, m_localOnly})
        if (button)
            button->setEnabled(idle);
}

void AccountSetup::setBusy(const QString &text)
{
    showWorking(Working::Yes, text);
}

void AccountSetup::setIdle(const QString &text)
{
    showWorking(Working::No, text);
    // Emitted on every end, including a check that failed before any work started, such as a bad
    // address in saveAccount.
    emit workEnded();
}

void AccountSetup::findSettings()
{
    if (busy())
        return;
    // The Discovery and its three connections are made once per dialog, so later searches reuse
    // them without connecting the signals twice.
    if (!m_discovery) {
        m_discovery = discoveryMaker()();
        connect(m_discovery.get(), &autoconfig::Discovery::progress, m_status, &QLabel::setText);
        connect(m_discovery.get(), &autoconfig::Discovery::found, this,
                [this](const autoconfig::FoundAccount &account) {
                    addFoundAccount(account);
                    // Only the IMAP side's authentication decides whether the OAuth2 hint is
                    // added.
                    setIdle(
                        QStringLiteral("Settings found (%1). Check them, then click \"Check "
                                       "and Save\".%2")
                            .arg(account.source,
                                 account.imap.authentication == autoconfig::Authentication::OAuth2
                                     ? QStringLiteral(" This provider prefers its own "
                                                      "sign-in (OAuth2); an app password "
                                                      "may be needed here.")
                                     : QString()));
                });
        connect(m_discovery.get(), &autoconfig::Discovery::notFound, this,
                [this](const QString &why) {
                    setIdle(why + QStringLiteral(" Fill in the servers your provider names."));
                });
    }
    // Busy is set before start, so a found or notFound emitted during start still ends with
    // setIdle and does not leave the window busy.
    setBusy(QStringLiteral("Looking for the servers …"));
    m_discovery->start(m_address->text().trimmed());
}

void AccountSetup::addFoundAccount(const autoconfig::FoundAccount &account)
{
    // Accounts are appended to m_found and the combo together and never removed, so combo index i
    // always matches m_found[i].
    m_found.append(account);
    m_foundAccounts->addItem(
        QStringLiteral("%1: %2, %3").arg(account.source, account.imap.host, account.smtp.host));
    m_foundAccounts->setVisible(true);
    m_foundAccounts->setCurrentIndex(m_foundAccounts->count() - 1);
    fillServers(m_foundAccounts->count() - 1);
}

void AccountSetup::fillServers(int index)
{
    // Rejects -1, which the combo reports when it is empty, and any index past m_found.
    if (index < 0 || index >= m_found.size())
        return;
    const autoconfig::FoundAccount &account = m_found.at(index);
    showServer({m_imapHost, m_imapPort, m_imapSecurity}, account.imap);
    showServer({m_smtpHost, m_smtpPort, m_smtpSecurity}, account.smtp);
    // The user field takes the IMAP server's user name; the SMTP user name is not shown.
    m_user->setText(account.imap.user);
}

AccountSetup::Account AccountSetup::accountFromFields() const
{
    Account account;
    account.address = m_address->text().trimmed();
    if (!mailstore::Profile::isAddress(account.address)) {
        account.why = QStringLiteral("\"%1\" is not an e-mail address.").arg(account.address);
        return account;
    }
    // A changed account starts from the saved transport, so any settings the window does not show
    // are kept, and only those set below are replaced.
    if (m_purpose == Purpose::ChangeAccount) {
        try {
            account.transport = mailstore::Profile::load(FirstStart::profileDirectory()).transport;
        } catch (const Exception &e) {
            account.why = e.message();
            return account;
        }
    }
    TransportSettings &t = account.transport;
    t.kind = TransportSettings::Kind::SmtpImap;
    // IMAP is checked first and stops the method on failure, so at most one reason is reported.
    t.imapUrl = serverUrl({m_imapHost, m_imapPort, m_imapSecurity}, QStringLiteral("imaps"),
                          QStringLiteral("imap"), QStringLiteral("IMAP"), &account.why);
    if (!account.why.isEmpty())
        return account;
    t.smtpUrl = serverUrl({m_smtpHost, m_smtpPort, m_smtpSecurity}, QStringLiteral("smtps"),
                          QStringLiteral("smtp"), QStringLiteral("SMTP"), &account.why);
    if (!account.why.isEmpty())
        return account;
    t.user = m_user->text().trimmed();
    if (t.user.isEmpty())
        t.user = account.address;
    // The password typed here goes into the Secret Service, which then gives it to the transport.
    t.passwordCommand.clear();
    t.oauth2TokenCommand.clear();
    try {
        // Any rule the profile puts on the address and transport becomes the reason here too, so
        // the fields are refused before any login.
        mailstore::Profile::validate(account.address, t, 60);
    } catch (const Exception &e) {
        account.why = e.message();
    }
    return account;
}

Seam<AccountSetup::OnlineAccountList()> &AccountSetup::onlineAccountsSource()
{
    static Seam<OnlineAccountList()> seam{[] {
        // Quickly: a desktop without the service answers at once, one that hangs is passed by.
        return mailstore::onlineaccounts::mailAccounts(std::chrono::seconds(3));
    }};
    return seam;
}

void AccountSetup::listOnlineAccounts()
{
    // Beside whatever else the window does: a search or a login test may start meanwhile.
    auto accounts = std::make_shared<OnlineAccountList>();
    // Counted before the thread exists, so threadsRunning never misses a thread that is starting.
    ++runningThreads;
    QThread *thread = QThread::create([accounts] {
        const auto count = qScopeGuard([] { --runningThreads; });
        try {
            *accounts = onlineAccountsSource()();
        } catch (const Exception &) {
            LoggedWhenRaised(); // no desktop accounts: the fields are all there is
        }
    });
    // The QThread object deletes itself once it ends, whether or not the dialog still exists.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // With `this` as context, Qt drops this connection if the dialog is destroyed first, so the
    // handler never touches a deleted window.
    connect(thread, &QThread::finished, this, [this, accounts] {
        m_online.clear();
        m_onlineAccounts->clear();
        // Accounts with mail turned off, or whose transport settings cannot be built, are skipped.
        // This keeps m_online to usable accounts in exactly the combo's order.
        for (const mailstore::onlineaccounts::MailAccount &a : std::as_const(*accounts)) {
            bool usable = !a.mailDisabled;
            try {
                (void)mailstore::onlineaccounts::transportSettings(a);
            } catch (const Exception &) {
                usable = false; // nothing the program could log in with
            }
            if (!usable)
                continue;
            m_online.append(a);
            m_onlineAccounts->addItem(
                QStringLiteral("%1 (%2, from this desktop's online accounts)")
                    .arg(ShownText(a.emailAddress), ShownText(a.providerName)));
        }
        m_onlineAccounts->setVisible(!m_online.isEmpty());
        m_useOnlineAccount->setVisible(!m_online.isEmpty());
        // Emitted even when the list is empty or the listing threw.
        emit onlineAccountsListed();
    });
    thread->start();
}

void AccountSetup::useOnlineAccount()
{
    const int index = m_onlineAccounts->currentIndex();
    // The index may be -1 when the combo is empty, or busy() may be true; either way nothing
    // starts.
    if (busy() || index < 0 || index >= m_online.size())
        return;
    const mailstore::onlineaccounts::MailAccount chosen = m_online.at(index);
    Account account;
    try {
        account.transport = mailstore::onlineaccounts::transportSettings(chosen);
    } catch (const Exception &e) {
        setIdle(e.message());
        return;
    }
    account.address = chosen.emailAddress;
    if (m_purpose == Purpose::ChangeAccount &&
        account.address.compare(m_address->text().trimmed(), Qt::CaseInsensitive) != 0) {
        setIdle(QStringLiteral("That account is %1, and this profile's address is %2: the "
                               "address of a profile stays what it is.")
                    .arg(ShownText(account.address), m_address->text()));
        return;
    }
    setBusy(
        QStringLiteral("Logging in to %1 and %2 with the desktop's account …")
            .arg(QUrl(account.transport.imapUrl).host(), QUrl(account.transport.smtpUrl).host()));
    // Written only by the worker thread and read only after the thread has finished, so no lock is
    // needed.
    auto failure = std::make_shared<QString>();
    runOffThread(
        [account, failure] {
            // No password is passed: the desktop's account provides the sign-in, so nothing goes
            // to the Secret Service.
            if (const QString why = mailstore::checkAccountLogin(account.transport); !why.isEmpty())
                *failure = QStringLiteral("The login test failed: %1. Nothing was saved.").arg(why);
        },
        [this, account, failure] {
            if (!failure->isEmpty()) {
                setIdle(*failure);
                return;
            }
            // Goes straight to writing the profile, skipping the password storage that saveAccount
            // does.
            writeProfile(account);
        });
}

void AccountSetup::saveAccount()
{
    if (busy())
        return;
    const Account account = accountFromFields();
    if (!account.why.isEmpty()) {
        setIdle(account.why);
        return;
    }
    // Field errors are reported before a missing password.
    if (m_password->text().isEmpty()) {
        setIdle(QStringLiteral("Give the account's password."));
        return;
    }
    const QUrl imap(account.transport.imapUrl);
    setBusy(QStringLiteral("Logging in to %1 and %2 …")
                .arg(imap.host(), QUrl(account.transport.smtpUrl).host()));
    // A copy for the thread and the Secret Service, wiped when the last of them lets go of it.
    const std::shared_ptr<QByteArray> password(new QByteArray(m_password->text().toUtf8()),
                                               [](QByteArray *bytes) {
                                                   bytes->fill('\0');
                                                   delete bytes;
                                               });
    auto failure = std::make_shared<QString>();
    runOffThread(
        [account, password, failure] {
            if (const QString why = mailstore::checkLogin(account.transport, *password);
                !why.isEmpty())
                *failure = QStringLiteral("The login test failed: %1. Nothing was saved.").arg(why);
        },
        [this, account, password, failure] {
            if (!failure->isEmpty()) {
                setIdle(*failure);
                return;
            }
            // On this thread: the Secret Service's answers come through its event loop.
            m_status->setText(QStringLiteral("Keeping the password in the Secret Service …"));
            // runOffThread's handler has just cleared m_running, so it is set again to keep busy()
            // true while the write is pending. That keeps the buttons disabled and lets Cancel
            // drop the answer.
            m_running = true;
            // A Cancel or the destructor raises m_work, so the callback sees a different value and
            // returns without touching the window.
            const int ticket = m_work;
            mailstore::startSecretServiceWrite(
                mailstore::SecretServiceName, mailstore::secretServiceKey(account.transport),
                *password, this, [this, ticket, account](const QString &why) {
                    if (ticket != m_work)
                        return;
                    m_running = false;
                    if (!why.isEmpty()) {
                        setIdle(QStringLiteral("The login worked, but the password could not be "
                                               "kept: %1. Nothing was saved.")
                                    .arg(why));
                        return;
                    }
                    writeProfile(account);
                });
        });
}

void AccountSetup::writeProfile(const Account &account)
{
    const QString directory = FirstStart::profileDirectory();
    try {
        // A new profile whose profile.ini already exists is updated in place, keeping everything
        // but its transport, rather than created anew.
        if (m_purpose == Purpose::ChangeAccount ||
            QFileInfo::exists(directory + QStringLiteral("/profile.ini"))) {
            mailstore::Profile profile = mailstore::Profile::load(directory);
            profile.transport = account.transport;
            profile.save();
        } else {
            (void)mailstore::Profile::create(directory, account.address, account.address,
                                             account.transport, 60, false,
                                             mailstore::vdir::VdirStore::profileStoreMaker(
                                                 mailstore::Profile::newFilesDirectory(directory)));
        }
    } catch (const Exception &e) {
        setIdle(QStringLiteral("The login worked, but the profile could not be written: %1")
                    .arg(e.message()));
        return;
    }
    // The outcome is set before accept(), so a caller reading outcome() after exec() sees
    // AccountSaved.
    m_outcome = Outcome::AccountSaved;
    setIdle(
        QStringLiteral("Saved: %1 through %2.").arg(account.address, account.transport.imapUrl));
    accept();
}

void AccountSetup::makeLocalProfile()
{
    if (busy())
        return;
    setBusy(QStringLiteral("Making a post office on this computer …"));
    auto result = std::make_shared<QString>();
    auto failure = std::make_shared<QString>();
    runOffThread(
        [result, failure] {
            try {
                *result = FirstStart::makeDefaultProfile();
            } catch (const Exception &e) {
                *failure = e.message();
            }
        },
        [this, result, failure] {
            if (!failure->isEmpty()) {
                setIdle(*failure);
                return;
            }
            // PostOfficeProfile is set in both cases, whether a profile was made or one already
            // existed.
            m_outcome = Outcome::PostOfficeProfile;
            setIdle(result->isEmpty() ? QStringLiteral("A mail profile exists already.") : *result);
            accept();
        });
}

void AccountSetup::cancelOrClose()
{
    if (!busy()) {
        // Idle means nothing to stop, so Cancel closes the window and outcome stays as it was.
        reject();
        return;
    }
    // The worker thread itself keeps running; its finished handler finds a stale ticket and does
    // nothing.
    ++m_work; // what the running thread says later is dropped
    m_running = false;
    if (m_discovery)
        m_discovery->cancel();
    setIdle(QStringLiteral("Cancelled. Nothing was saved."));
}

void AccountSetup::runOffThread(std::function<void()> work, std::function<void()> then)
{
    // Each start takes a fresh ticket, so a newer start also makes an older worker's answer stale.
    const int ticket = ++m_work;
    m_running = true;
    ++runningThreads;
    // The work is moved into the thread and `then` into the handler, so each exists exactly once.
    QThread *thread = QThread::create([work = std::move(work)] {
        const auto count = qScopeGuard([] { --runningThreads; });
        work();
    });
    // The thread ends by itself (the login test within its time-outs) and is deleted then, also
    // when nobody waits for it any more.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // `then` runs on the window's thread, after the worker has ended, and only if the ticket is
    // still current. The `this` context also drops the connection when the dialog is destroyed.
    connect(thread, &QThread::finished, this, [this, ticket, then = std::move(then)] {
        if (ticket != m_work)
            return;
        m_running = false;
        then();
    });
    thread->start();
}
