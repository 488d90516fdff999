#pragma once

// libcurl for the mail transport: server URLs and their TLS rules, and one connection to a mail
// server with the errors said plainly.

#include "mailstore/transport/Transport.h"

#include <memory>

namespace mailstore::curl {

enum class Protocol { Smtp, Imap };

// What protects the connection.
enum class Security {
    ImplicitTls, // smtps:// or imaps://: TLS from the first byte
    StartTls,    // smtp:// or imap://: STARTTLS, required; without it nothing is sent
    None,        // "?tls=none": plain text, because the URL plainly asks for it
};

// A mail server as the profile names it: "smtps://host[:port]", "smtp://host[:port]" and the same
// with imaps/imap. TLS is the rule: the only way to go without it is the query item "tls=none"
// ("smtp://127.0.0.1:2525/?tls=none"), which is meant for a server on this computer; it is
// removed before libcurl sees the URL. Certificates are always verified. A user name or password,
// a path or any other query item in the URL is refused.
struct ServerUrl {
    QByteArray curl; // "scheme://host:port" for libcurl
    QString shown;   // the same for messages (never holds a password)
    Security security = Security::StartTls;

    // Throws TransportError saying what is wrong; the message does not repeat a password that the
    // URL may hold.
    [[nodiscard]] static ServerUrl parse(const QString &url, Protocol protocol);
};

// A series of requests to one server over one libcurl easy handle: the connection (and for IMAP
// the selected mailbox) is kept from one request to the next. Time-outs: 20 s to connect, 60 s
// without an answer or without data. Every failure throws TransportError naming the server and
// what failed ("login refused by imap://127.0.0.1:1143"); the password is never part of it. An
// SMTP server's temporary refusal (a 4xx reply) throws TransportDeferred (retryAfter 0: the
// caller decides how long to wait).
class Session {
public:
    // Connects through `proxy` when it names one ("http://…" or "socks5h://…", see ProxySetting),
    // else straight to the server, whatever the environment says.
    Session(ServerUrl server, Protocol protocol, const QByteArray &proxy = {});
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Logs in as `user` with `password` from the next request on (the bytes are copied into
    // libcurl and never logged).
    void setLogin(const QString &user, const QByteArray &password);
    // Logs in as `user` with the OAuth2 access token `token` (SASL, the initial response sent
    // with the AUTHENTICATE command): `mechanism` "XOAUTH2" or "OAUTHBEARER", or empty for the
    // one the server offers (OAUTHBEARER first). Never logged.
    void setOAuth2Login(const QString &user, const QByteArray &token, const QByteArray &mechanism);

    // SMTP: one message from `from` to every recipient (all must be accepted, else nothing is
    // sent); `mime` goes out as given, with dot-stuffing done by libcurl.
    void sendMail(const QString &from, const QStringList &recipients, const QByteArray &mime);

    // IMAP: runs `command` ("UID SEARCH ALL") in `mailbox`, selecting it first when needed;
    // returns the untagged response lines. `what` names the step for an error message.
    [[nodiscard]] QByteArray imapCommand(const QString &mailbox, const QByteArray &command,
                                         const QString &what);
    // IMAP: the whole message with this UID in `mailbox` (marks it \Seen).
    [[nodiscard]] QByteArray imapFetch(const QString &mailbox, quint32 uid);

    [[nodiscard]] const ServerUrl &server() const { return m_server; }

    // Whether the last request failed because the server refused the login (a caller then
    // forgets the password).
    [[nodiscard]] bool loginRefused() const { return m_loginRefused; }

    // SMTP: greets the server, logs in when a login is set and the server offers one, and sends
    // `command` ("NOOP"). Returns the server's reply; throws TransportError like every request.
    [[nodiscard]] QByteArray smtpCommand(const QByteArray &command, const QString &what);

private:
    struct Handle;
    [[nodiscard]] QByteArray perform(const QString &what);

    ServerUrl m_server;
    Protocol m_protocol;
    std::unique_ptr<Handle> m_handle;
    bool m_loginRefused = false;
};

} // namespace mailstore::curl
