#pragma once

// Push for the IMAP account: one connection per watched mailbox kept in IDLE (RFC 2177), so
// that new mail is known within a second instead of at the next poll.

#include "mailstore/transport/CurlSession.h"
#include "mailstore/transport/ImapResponse.h"
#include "mailstore/transport/Password.h"

#include <QNetworkProxy>
#include <QObject>
#include <QSslSocket>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace mailstore {

// The account's login as the watches of one account share it: the secret is asked for once
// for all of them and forgotten for all of them. Safe to use from any thread.
class WatchLogin {
public:
    explicit WatchLogin(const TransportSettings &settings);

    [[nodiscard]] LoginMethod method() const { return m_method; }
    [[nodiscard]] QByteArray oauth2Mechanism() const { return m_mechanism; }
    // The password or token; may take seconds (a password command, the Secret Service), so
    // never on the window's thread. Throws TransportError when it cannot be had (the message
    // never holds the secret).
    [[nodiscard]] QByteArray secret();
    // After a refused login: the next secret() asks again.
    void forget();

private:
    std::mutex m_mutex;
    AccountLogin m_login;
    const LoginMethod m_method;
    const QByteArray m_mechanism;
};

// Watches one mailbox of the profile's IMAP server: logs in, EXAMINEs the mailbox (read-only:
// nothing in it is ever changed) and waits in IDLE, emitting mailArrived() when the server
// reports more messages than before. Event-driven on the thread that owns it (it never blocks
// there; the secret is fetched on a thread of its own). TLS and the proxy follow the rest of the
// transport (curl::ServerUrl, ProxySetting): implicit TLS, STARTTLS required, plain text only
// with "?tls=none"; certificates are always verified; never the system's or environment's
// proxy. A dropped or failed connection is tried again after a back-off (reconnectTimer), and
// IDLE is renewed before servers give up on it (reIdleTimer). A server without IDLE leaves the
// watch Unsupported: the transport's poll is all there is then.
class ImapWatch : public QObject {
    Q_OBJECT
public:
    enum class State {
        Stopped,            // not started, or stopped
        Connecting,         // connecting, logging in, opening the mailbox
        Watching,           // in IDLE
        WaitingToReconnect, // after a failure, until reconnectTimer fires
        Unsupported,        // the server has no IDLE; for good
    };
    Q_ENUM(State)

    // IDLE is ended and begun again at least this often: servers may end an IDLE after 30
    // minutes (RFC 2177).
    static constexpr std::chrono::minutes ReIdleInterval{25};
    // The back-off after a failure: from FirstBackoff, doubling up to MaxBackoff; back to the
    // first after a connection that reached IDLE.
    static constexpr std::chrono::seconds FirstBackoff{1};
    static constexpr std::chrono::minutes MaxBackoff{5};
    // A command unanswered this long counts as a dropped connection.
    static constexpr std::chrono::seconds AnswerTimeout{60};

    // Watches `mailbox` ("INBOX" or the profile's own folder) on the server of `settings`,
    // logging in through `login`. Does nothing before start(). Throws TransportError when the
    // IMAP URL, the proxy or the mailbox name is unusable.
    ImapWatch(const TransportSettings &settings, QString mailbox, std::shared_ptr<WatchLogin> login,
              QObject *parent = nullptr);
    // Waits for a secret being fetched (at most the password command's time-out).
    ~ImapWatch() override;

    // Connects and keeps watching until stop(). Returns at once.
    void start();
    // Logs out and stays stopped; a pending reconnect is dropped.
    void stop();

    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] const QString &mailbox() const { return m_mailbox; }
    // Single-shot, running while Watching: its timeout ends IDLE and begins it again.
    [[nodiscard]] QTimer &reIdleTimer() { return m_reIdle; }
    // Single-shot, running while WaitingToReconnect: its timeout connects again.
    [[nodiscard]] QTimer &reconnectTimer() { return m_reconnect; }
    // The last problem reported, or empty.
    [[nodiscard]] const QString &lastProblem() const { return m_lastProblem; }

signals:
    // The server reported new mail in the mailbox, or the watch has (re)started watching (mail
    // may have come while it was not).
    void mailArrived();
    // A problem in a sentence for the user, naming the server and the mailbox; the same problem
    // is reported once until a connection reaches IDLE again. Never holds the secret.
    void problem(const QString &text);
    void stateChanged(mailstore::ImapWatch::State state);

private:
    enum class Step {
        None,
        Greeting,
        CapabilityBeforeTls,
        StartTls,
        TlsHandshake,
        Capability,
        WaitingForSecret,
        Login,
        CapabilityAfterLogin,
        Examine,
        StartIdle,
        Idling,
        EndIdle,
        Logout,
    };
    enum class Failure { Dropped, LoginRefused, MailboxMissing, Unsupported };

    void connectToServer();
    void onEncrypted();
    void onReadyRead();
    void handle(const imap::Response &response);
    void handleUntagged(const imap::Response &response);
    void handleDone(const imap::Response &response);
    void askCapability(Step step);
    void logIn();
    void sendLogin(const QByteArray &secret);
    void examine();
    void startIdle();
    void endIdle();
    void send(Step step, QList<QByteArray> parts);
    void fail(Failure failure, const QString &text);
    void report(const QString &text);
    void setState(State state);
    Q_INVOKABLE void secretFetched();
    [[nodiscard]] QString where() const;

    curl::ServerUrl m_server;
    QString m_host;
    quint16 m_port = 0;
    QNetworkProxy m_proxy;
    QString m_user;
    QString m_mailbox;
    QByteArray m_quotedMailbox;
    std::shared_ptr<WatchLogin> m_login;

    QSslSocket m_socket;
    imap::ResponseReader m_reader;
    QTimer m_reIdle;
    QTimer m_reconnect;
    QTimer m_answer;
    std::chrono::milliseconds m_backoff = FirstBackoff;
    State m_state = State::Stopped;
    Step m_step = Step::None;
    QByteArray m_tag;
    int m_tagCounter = 0;
    QList<QByteArray> m_continuations; // parts of the command sent at each "+"
    QByteArrayList m_capabilities;
    QString m_sslErrors;
    bool m_reachedServer = false; // this connection got through to the server (or its proxy)
    QByteArray m_saslAbort;       // the answer to a SASL challenge after the login was sent
    quint32 m_exists = 0;
    quint32 m_recent = 0;
    QString m_lastProblem;
    QString m_reported; // said already since the last connection that reached IDLE

    // The secret fetched on a thread of its own, handed over under the lock.
    struct Fetch {
        std::mutex mutex;
        bool done = false;
        QByteArray secret;
        QString error;
    };
    std::shared_ptr<Fetch> m_fetch;
    std::jthread m_fetchThread; // last: joined before anything above goes
};

} // namespace mailstore
