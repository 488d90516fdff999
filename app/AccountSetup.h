#pragma once

#include "mailstore/transport/Autoconfig.h"
#include "mailstore/transport/OnlineAccounts.h"
#include "platform/Seams.h"

#include <QDialog>

#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

// The mail-account window: the address and password, the IMAP and SMTP servers (found by
// autoconfiguration or typed by hand), a login test before anything is saved, and then the
// password into the Secret Service and the account into the program's mail profile
// (FirstStart::profileDirectory()). On a first start it also offers the local post office
// ("Try It on This Computer Only"). Nothing it does blocks the window: the search runs in the
// event loop, the login test, the Secret Service and the post office's making on a thread of
// their own; "Cancel" stops what runs and, when nothing runs, closes the window.
//
// The mail accounts of the desktop (GNOME Online Accounts) are offered above the fields: one
// chosen there is checked with the login the transport will make (GNOME Online Accounts gives
// the token or password at each login) and saved without a password of the program's own.
//
// Widgets by objectName: onlineAccounts, useOnlineAccount, address, password, findSettings,
// foundAccounts, imapHost, imapPort, imapSecurity, smtpHost, smtpPort, smtpSecurity, user,
// progress, status, saveAccount, localOnly, cancel.
class AccountSetup : public QDialog {
    Q_OBJECT
public:
    enum class Purpose {
        NewProfile,    // no profile yet: create one (or the local post office)
        ChangeAccount, // the profile exists: change its account; its stores stay
    };
    // What the window did once it closed.
    enum class Outcome {
        Cancelled,         // nothing was saved
        AccountSaved,      // the profile has the account, the Secret Service its password
        PostOfficeProfile, // the local post office profile was made
    };
    // The security choices of the server rows, in the order of their combo boxes.
    enum class Security { Ssl, StartTls, None };

    explicit AccountSetup(Purpose purpose, QWidget *parent = nullptr);
    ~AccountSetup() override;

    [[nodiscard]] Outcome outcome() const { return m_outcome; }
    // Whether a search, a login test or a save is running.
    [[nodiscard]] bool busy() const;

    // Offers `account` in the list of found accounts (autoconfiguration adds its answer here;
    // other sources, an online-accounts service say, may add theirs) and fills the server fields
    // with it.
    void addFoundAccount(const mailstore::autoconfig::FoundAccount &account);

    // Makes the search for an address's servers. Tests point it at their own HTTP server and
    // resolver; the real one asks the internet.
    [[nodiscard]] static Seam<std::unique_ptr<mailstore::autoconfig::Discovery>()> &
    discoveryMaker();

    // Lists the desktop's mail accounts; run off the window's thread. Throws TransportError when
    // there is no GNOME Online Accounts (the window then offers none). Tests stand in for it.
    using OnlineAccountList = QList<mailstore::onlineaccounts::MailAccount>;
    [[nodiscard]] static Seam<OnlineAccountList()> &onlineAccountsSource();

    // How many of the window's threads (login tests, post offices being made) are still running,
    // also those of windows closed or cancelled meanwhile: the login test ends within its
    // time-outs on its own.
    [[nodiscard]] static int threadsRunning();

signals:
    // A search, login test or save ended (with success or not); the status line says how.
    void workEnded();
    // The desktop's mail accounts were asked for (whether there were any or not).
    void onlineAccountsListed();

private:
    void findSettings();
    void listOnlineAccounts();
    void useOnlineAccount();
    void saveAccount();
    void makeLocalProfile();
    void cancelOrClose();
    void fillServers(int index);
    enum class Working { Yes, No };
    // The status line, the progress bar, and the buttons that start work enabled only when idle.
    void showWorking(Working working, const QString &text);
    void setBusy(const QString &text);
    void setIdle(const QString &text);
    // Runs `work` on a thread of its own, then `then` on the window's thread, unless the window
    // was cancelled or closed meanwhile.
    void runOffThread(std::function<void()> work, std::function<void()> then);
    // The account as the fields say, or why it cannot be used.
    struct Account;
    [[nodiscard]] Account accountFromFields() const;
    void writeProfile(const Account &account);

    Purpose m_purpose;
    Outcome m_outcome = Outcome::Cancelled;
    std::unique_ptr<mailstore::autoconfig::Discovery> m_discovery;
    QList<mailstore::autoconfig::FoundAccount> m_found;
    OnlineAccountList m_online; // usable ones, in the order of m_onlineAccounts
    QComboBox *m_onlineAccounts = nullptr;
    QPushButton *m_useOnlineAccount = nullptr;
    int m_work = 0;         // counts each piece of work started, so a stale answer is dropped
    bool m_running = false; // a thread's work is running
    QLineEdit *m_address = nullptr;
    QLineEdit *m_password = nullptr;
    QPushButton *m_findSettings = nullptr;
    QComboBox *m_foundAccounts = nullptr;
    QLineEdit *m_imapHost = nullptr;
    QSpinBox *m_imapPort = nullptr;
    QComboBox *m_imapSecurity = nullptr;
    QLineEdit *m_smtpHost = nullptr;
    QSpinBox *m_smtpPort = nullptr;
    QComboBox *m_smtpSecurity = nullptr;
    QLineEdit *m_user = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_localOnly = nullptr; // NewProfile only
    QPushButton *m_cancel = nullptr;
};
