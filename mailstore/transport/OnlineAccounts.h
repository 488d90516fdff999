#pragma once

// GNOME Online Accounts (GOA) as a source of mail accounts: the accounts the desktop knows, the
// servers of one as the profile's transport settings, and its password or OAuth2 access token.
// Everything is asked over the session bus (service org.gnome.OnlineAccounts) at the time it is
// needed; nothing of an account's secret is kept here. Every call waits at most `timeout` and
// throws TransportError with a sentence for the user: "GNOME Online Accounts is not running",
// "… did not answer within N seconds", "the account … needs you to sign in again".

#include "mailstore/transport/Password.h"

#include <chrono>

namespace mailstore::onlineaccounts {

inline constexpr std::chrono::milliseconds DefaultTimeout = std::chrono::seconds(30);

// How the account logs in, by the interfaces its object offers.
enum class Credentials {
    OAuth2,   // org.gnome.OnlineAccounts.OAuth2Based: an access token (Google, Microsoft)
    Password, // org.gnome.OnlineAccounts.PasswordBased: "imap-password", "smtp-password"
    Unknown,  // neither: the program cannot log in with it
};

// One GOA account that offers mail (it has the org.gnome.OnlineAccounts.Mail interface), as
// GOA describes it. Hosts are as GOA gives them: a name or address, maybe with ":port".
struct MailAccount {
    QString objectPath;
    QString id;                   // Account.Id: what the profile keeps (online_account)
    QString providerType;         // "google", "imap_smtp", "ms_graph", …
    QString providerName;         // for people: "Google", "IMAP and SMTP"
    QString presentationIdentity; // for people: usually the address
    bool mailDisabled = false;    // the person turned mail off for this account
    bool attentionNeeded = false; // its credentials are no longer good: sign in again
    QString emailAddress;
    QString name;
    bool imapSupported = false;
    QString imapHost;
    QString imapUserName;
    bool imapUseSsl = false; // TLS from the first byte
    bool imapUseTls = false; // STARTTLS
    bool smtpSupported = false;
    QString smtpHost;
    QString smtpUserName;
    bool smtpUseSsl = false;
    bool smtpUseTls = false;
    bool smtpUseAuth = false;
    Credentials credentials = Credentials::Unknown;
};

// Every account of GOA with mail, mail turned off or not, in GOA's order of object paths.
// Throws TransportError when GOA is not running or does not answer in time.
[[nodiscard]] QList<MailAccount> mailAccounts(std::chrono::milliseconds timeout = DefaultTimeout);

// The account whose Id is `id`. Throws TransportError when GOA cannot be asked, it has no such
// account, or the account offers no mail.
[[nodiscard]] MailAccount mailAccount(const QString &id,
                                      std::chrono::milliseconds timeout = DefaultTimeout);

// The transport settings of `account` (SmtpImap, onlineAccount set to its id; no password
// command, no token command): imaps:// or imap:// (STARTTLS) and smtps:// or smtp://
// (STARTTLS) URLs with the port GOA gives, else 993, 143, 465 and 587; the user is its IMAP
// user name (else its address). An account without TLS on a server gets STARTTLS, which the
// transport then requires. Throws TransportError when the account cannot be used for the
// program's mail: mail turned off, no IMAP or SMTP, a host that is no host name, or a login
// the program cannot make.
[[nodiscard]] TransportSettings transportSettings(const MailAccount &account);

// What a login to the account needs: an OAuth2 access token (OAuth2Based.GetAccessToken, the
// same for both services) or the password of `service` (PasswordBased.GetPassword with
// "imap-password" or "smtp-password"). The caller owns the bytes and
// must not log or store them. Throws TransportError when GOA cannot be asked, the account is
// gone, or it needs its person to sign in again (AttentionNeeded, or GOA refusing the token).
struct Secret {
    LoginMethod method = LoginMethod::Password;
    QByteArray secret;
};
[[nodiscard]] Secret accountSecret(const QString &id, MailService service = MailService::Imap,
                                   std::chrono::milliseconds timeout = DefaultTimeout);

// Asks GOA to check the account's credentials with its provider (Account.EnsureCredentials), as
// after a server refused its token: GOA refreshes a token it still took for good, or marks the
// account as needing its person (AttentionNeeded). Throws TransportError as accountSecret does,
// "needs you to sign in again" when the credentials are no good.
void ensureCredentials(const QString &id, std::chrono::milliseconds timeout = DefaultTimeout);

} // namespace mailstore::onlineaccounts
