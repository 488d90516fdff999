#pragma once

// Where the password of a mail account comes from. It is never written anywhere: not to
// profile.ini, not to a log, not into a message.

#include "mailstore/transport/Transport.h"

#include <array>
#include <chrono>
#include <functional>

namespace mailstore {

// Runs the user's own password command with /bin/sh -c (like msmtp's passwordeval) and returns
// the first line it prints, without its line end. Throws TransportError when the command fails
// (the message gives its exit status, never its output), prints nothing or runs longer than
// `timeout` (then it is killed with everything it started).
[[nodiscard]] QByteArray
runPasswordCommand(const QString &command,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs the user's OAuth2 token command (oama, mutt_oauth2.py, …) as runPasswordCommand runs a
// password command and returns the access token it prints; its messages say "OAuth2 token
// command". Throws TransportError as runPasswordCommand does.
[[nodiscard]] QByteArray
runTokenCommand(const QString &command,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether `token` has the form of an OAuth2 bearer token (RFC 6750 b64token: letters, digits and
// "-._~+/", then "=" signs), so that it cannot change the SASL message it is put into.
[[nodiscard]] bool isBearerToken(const QByteArray &token);

// The service name under which passwords are kept in the Secret Service.
inline const QString SecretServiceName = QStringLiteral("Quorvel mail");

// The Secret Service answered and holds no such password (as opposed to one that cannot be
// reached or refused access).
class SecretNotFound : public TransportError {
public:
    using TransportError::TransportError;
};

// Reads the password stored in the Secret Service (through QtKeychain) under `service` and `key`.
// Waits, so it needs a QCoreApplication: on the application's thread in an event loop; on any
// other thread while the application's thread runs the request in its own event loop (all
// Secret Service requests run there). Throws TransportError when no Secret
// Service is reachable, it holds no such password (SecretNotFound) or it does not answer within
// `timeout`.
[[nodiscard]] QByteArray
readSecretServicePassword(const QString &service, const QString &key,
                          std::chrono::milliseconds timeout = std::chrono::minutes(2));

// Stores `password` in the Secret Service under `service` and `key`, replacing what was there
// (QtKeychain, the desktop's default collection). Waits as readSecretServicePassword does. Throws
// TransportError when the password is empty, no Secret Service is reachable, it refuses, or it does
// not answer within `timeout`; the message names the service and key, never the password.
void writeSecretServicePassword(const QString &service, const QString &key,
                                const QByteArray &password,
                                std::chrono::milliseconds timeout = std::chrono::minutes(2));

// The same without waiting, for a window: starts storing `password` and calls `done` on
// `context`'s thread once the Secret Service answered, with "" or what failed (as the
// TransportError above would say it), unless `context` is gone by then. The Secret Service may
// wait for the person (a keyring to unlock), so there is no time-out: the caller offers a Cancel.
// Call it on the application's thread (where every Secret Service request runs), with a
// `context` that lives there.
void startSecretServiceWrite(const QString &service, const QString &key, const QByteArray &password,
                             QObject *context, std::function<void(const QString &failure)> done);

// Makes every thread that waits for the Secret Service give up now (its read fails as
// unanswered): for a program that is ending, whose application thread no longer answers them.
// Waits begun afterwards are not affected.
void abandonSecretServiceWaits();

// How the transport logs in to the account's servers.
enum class LoginMethod {
    Password, // the user's password (SASL PLAIN/LOGIN as the server offers)
    OAuth2,   // an access token (SASL XOAUTH2 or OAUTHBEARER)
};

// The server a login is for. Only an "IMAP and SMTP" account of GNOME Online Accounts keeps a
// password for each; every other source gives one secret for both.
enum class MailService { Imap, Smtp };

// What a caller does after a server refused the login (see AccountLogin::refused()).
enum class LoginRetry {
    Now,  // a new secret is at hand: log in again at once, once
    Later // report the refusal; the next connection asks for the secret again
};

// The secret of one mail account, a password or an OAuth2 access token:
// - with an online account (GNOME Online Accounts), its access token (OAuth2) or its IMAP
//   password, whichever the account has;
// - with an OAuth2 token command, the token it prints (OAuth2);
// - with a password command, the password it prints;
// - else the password in the Secret Service under SecretServiceName and `secretServiceKey`.
// Asked for once, then kept in memory until a server refuses it (and wiped when this object
// ends or forgets it). Every connection of the transport (SMTP, IMAP, the IDLE watch) logs in
// with it.
class AccountLogin {
public:
    AccountLogin(const TransportSettings &settings, QString secretServiceKey);
    ~AccountLogin();
    AccountLogin(const AccountLogin &) = delete;
    AccountLogin &operator=(const AccountLogin &) = delete;

    // For an online account, the account's kind is known only once secret() has asked for it
    // (until then Password): ask for the secret first.
    [[nodiscard]] LoginMethod method() const { return m_method; }
    // The SASL mechanism an OAuth2 login asks for: "XOAUTH2", "OAUTHBEARER", or empty for what
    // the server offers (OAUTHBEARER first).
    [[nodiscard]] QByteArray oauth2Mechanism() const { return m_oauth2Mechanism; }
    // The password or token for `service`. Throws TransportError when it cannot be had.
    [[nodiscard]] QByteArray secret(MailService service = MailService::Imap);
    // Forgets it, so that the next secret() asks again (after a server refused it, or a token
    // ran out).
    void forget();
    // Called when a server refused the secret. A password is forgotten (Later): asking again at
    // once would give the same one and count against the account at the server. A token may
    // just have run out, so the token command (or GNOME Online Accounts) is asked at once: a
    // token other than the refused one is kept and is worth one more login (Now); the same one,
    // or a failing command, leaves nothing kept (Later), and the error to report is the refusal.
    [[nodiscard]] LoginRetry refused(MailService service = MailService::Imap);

private:
    [[nodiscard]] QByteArray fetch(MailService service);
    // Where the secret for `service` is kept: apart for the SMTP password of an online account.
    [[nodiscard]] QByteArray &cached(MailService service);

    LoginMethod m_method = LoginMethod::Password;
    QByteArray m_oauth2Mechanism;
    QString m_onlineAccount;
    QString m_command;
    QString m_secretServiceKey;
    std::array<QByteArray, 2> m_cached;
};

// The key under which the Secret Service keeps the password of the account `settings` names:
// "user@imap-host".
[[nodiscard]] QString secretServiceKey(const TransportSettings &settings);

} // namespace mailstore
