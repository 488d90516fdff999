/*
 * Keeps one IMAP connection for a mailbox in IDLE and emits mailArrived when the server reports
 * more messages. Control runs from connectToServer through the greeting, optional STARTTLS,
 * CAPABILITY, a login whose secret comes from a worker thread via secretFetched, then EXAMINE and
 * IDLE. onReadyRead feeds socket bytes to the response reader, handle dispatches each response by
 * kind, and handleDone advances m_step on each tagged reply. Every command goes through send,
 * which sets the tag, the step and the answer timer. Every error goes through fail, which closes
 * the socket once per connection and arms a doubling reconnect; WatchLogin puts the shared account
 * login behind a mutex.
 */
#include "mailstore/transport/ImapWatch.h"

#include "mailstore/transport/Proxy.h"

#include <QLoggingCategory>
#include <QUrl>

#include <algorithm>

namespace mailstore {

namespace {

// Info lines when watching begins and warnings for each newly reported problem go under this
// category name.
Q_LOGGING_CATEGORY(lcImapWatch, "quorvel.imap.watch")

// Bytes taken from the socket at a time, so the reader sees garbage before much piles up.
constexpr qint64 ReadChunk = 16 * 1024;

// An IMAP "astring" for LOGIN: a quoted string when it is printable ASCII, else a literal
// ("{n}" and the bytes after the server's "+", or "{n+}" with LITERAL+). Appends to `parts`:
// each part after the first is sent at a continuation.
void appendAstring(QList<QByteArray> &parts, const QByteArray &value, bool literalPlus)
{
    // Only bytes 0x20 to 0x7e count as plain; CR, LF, NUL or any UTF-8 byte forces a literal,
    // since a quoted string cannot carry them.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    if (plain) {
        QByteArray text = "\"";
        for (const char c : value) {
            // Inside quotes only the double quote and the backslash need escaping, e.g. ab"c is
            // sent as "ab\"c".
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        // Appended to the current part, so a quoted user and password go out in the same write as
        // the LOGIN.
        parts.last() += text + '"';
        return;
    }
    const QByteArray size = QByteArray::number(value.size());
    if (literalPlus) {
        // With LITERAL+ the server sends no continuation, so the size, CRLF and the bytes all stay
        // in the current part.
        parts.last() += '{' + size + "+}\r\n" + value;
        return;
    }
    // Without LITERAL+ the command stops after {n} and CRLF, and the value becomes a new part that
    // is written only when handle sees the server's continuation; later text (the space, the next
    // astring, CRLF) is appended to that new part.
    parts.last() += '{' + size + "}\r\n";
    parts.append(value);
}

// Zeroes every part before dropping it, since parts may hold the password; used wherever pending
// continuations are discarded.
void wipe(QList<QByteArray> &parts)
{
    for (QByteArray &part : parts)
        part.fill('\0');
    parts.clear();
}

// The text of a server's words for a message: printable, and short.
QString serverWords(const QByteArray &text)
{
    // At most 200 bytes are decoded, then non-printable characters are dropped, so server text
    // cannot break the one-line message.
    QString words = QString::fromUtf8(text.left(200)).trimmed();
    words.removeIf([](QChar c) { return !c.isPrint(); });
    return words;
}

} // namespace

// Method and mechanism are read once into const fields, so their getters need no lock; only
// secret() and forget() touch the AccountLogin under the mutex.
WatchLogin::WatchLogin(const TransportSettings &settings)
    : m_login(settings, secretServiceKey(settings)), m_method(m_login.method()),
      m_mechanism(m_login.oauth2Mechanism())
{
}

QByteArray WatchLogin::secret()
{
    // Fetch threads of several watches may ask at the same time; the lock lets only one use the
    // AccountLogin at once.
    const std::lock_guard lock(m_mutex);
    return m_login.secret();
}

void WatchLogin::forget()
{
    const std::lock_guard lock(m_mutex);
    m_login.forget();
}

ImapWatch::ImapWatch(const TransportSettings &settings, QString mailbox,
                     std::shared_ptr<WatchLogin> login, QObject *parent)
    : QObject(parent), m_server(curl::ServerUrl::parse(settings.imapUrl, curl::Protocol::Imap)),
      m_proxy(ProxySetting::parse(settings.proxy).qtProxy()), m_user(settings.user),
      m_mailbox(std::move(mailbox)), m_quotedMailbox(imap::quotedMailbox(m_mailbox)),
      m_login(std::move(login))
{
    // An empty result from imap::quotedMailbox means the name could not be quoted; it is refused
    // here, before any connection.
    if (m_quotedMailbox.isEmpty())
        throw TransportError(
            QStringLiteral("The IMAP folder \"%1\" cannot be watched: only printable ASCII "
                           "names can")
                .arg(m_mailbox));
    const QUrl url(QString::fromUtf8(m_server.curl));
    m_host = url.host();
    const bool implicitTls = m_server.security == curl::Security::ImplicitTls;
    // Without a port in the URL: 993 for implicit TLS, 143 for STARTTLS or plain text.
    m_port = quint16(url.port(implicitTls ? 993 : 143));

    // Caps what Qt buffers unread at the reader's limit for one response.
    m_socket.setReadBufferSize(imap::MaxResponseBytes);
    // Certificate and host name must verify; the sslErrors handler below only records the errors
    // and never ignores them.
    m_socket.setPeerVerifyMode(QSslSocket::VerifyPeer);
    connect(&m_socket, &QSslSocket::readyRead, this, &ImapWatch::onReadyRead);
    connect(&m_socket, &QSslSocket::encrypted, this, &ImapWatch::onEncrypted);
    connect(&m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        // Never ignored: the handshake fails with them, and the message names them.
        QStringList texts;
        for (const QSslError &error : errors)
            texts.append(error.errorString());
        // Kept only for the message built in errorOccurred; cleared at each new connection.
        m_sslErrors = texts.join(QStringLiteral("; "));
    });
    connect(&m_socket, &QSslSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                // The error kind chooses the wording: a TLS failure, a failure before the
                // connected signal (m_reachedServer still false), or a loss after it. The
                // disconnected signal that may follow finds m_step None and adds no second report.
                if (error == QAbstractSocket::SslHandshakeFailedError ||
                    error == QAbstractSocket::SslInternalError ||
                    error == QAbstractSocket::SslInvalidUserDataError)
                    fail(Failure::Dropped,
                         QStringLiteral("no secure connection to %1 (%2)")
                             .arg(where(),
                                  m_sslErrors.isEmpty() ? m_socket.errorString() : m_sslErrors));
                else if (!m_reachedServer)
                    fail(Failure::Dropped, QStringLiteral("cannot connect to %1 (%2)")
                                               .arg(where(), m_socket.errorString()));
                else
                    fail(Failure::Dropped, QStringLiteral("the connection to %1 was lost (%2)")
                                               .arg(where(), m_socket.errorString()));
            });
    // Set on reaching the TCP peer, which behind a proxy is the proxy, so "cannot connect" covers
    // only failures before that.
    connect(&m_socket, &QSslSocket::connected, this, [this] { m_reachedServer = true; });
    // After fail or stop, m_step is already None and this call returns at once.
    connect(&m_socket, &QSslSocket::disconnected, this, [this] {
        fail(Failure::Dropped, QStringLiteral("the connection to %1 was lost").arg(where()));
    });

    m_reIdle.setSingleShot(true);
    m_reIdle.setInterval(ReIdleInterval);
    // Only ends IDLE; the server's tagged OK to DONE then starts a new IDLE in handleDone.
    connect(&m_reIdle, &QTimer::timeout, this, [this] {
        if (m_step == Step::Idling)
            endIdle();
    });
    m_reconnect.setSingleShot(true);
    // Each retry starts over from the greeting.
    connect(&m_reconnect, &QTimer::timeout, this, &ImapWatch::connectToServer);
    m_answer.setSingleShot(true);
    m_answer.setInterval(AnswerTimeout);
    // One timer covers every command and the TLS handshake: send, endIdle and the STARTTLS step
    // restart it; a tagged reply or the IDLE continuation stops it. With AnswerTimeout 60 s the
    // message says 60 seconds.
    connect(&m_answer, &QTimer::timeout, this, [this] {
        fail(Failure::Dropped, QStringLiteral("%1 did not answer within %2 seconds")
                                   .arg(where())
                                   .arg(std::chrono::seconds(AnswerTimeout).count()));
    });
}

ImapWatch::~ImapWatch()
{
    // The socket's own signals must not reach a watch that is going.
    m_state = State::Stopped;
    // Disconnecting first keeps abort from emitting errorOccurred or disconnected into fail on an
    // object being destroyed.
    m_socket.disconnect(this);
    m_socket.abort();
}

QString ImapWatch::where() const
{
    return QStringLiteral("%1 (%2)").arg(m_server.shown, m_mailbox);
}

// Only from Stopped: a running cycle is left alone, and an Unsupported watch stays Unsupported.
void ImapWatch::start()
{
    if (m_state != State::Stopped)
        return;
    m_backoff = FirstBackoff;
    connectToServer();
}

void ImapWatch::stop()
{
    // Read before the state is reset, since the logout sent depends on both.
    const bool connected = m_socket.state() == QAbstractSocket::ConnectedState;
    const bool idling = m_step == Step::Idling;
    setState(State::Stopped);
    // Step None makes fail and onReadyRead ignore whatever the closing socket still reports.
    m_step = Step::None;
    m_reconnect.stop();
    m_reIdle.stop();
    m_answer.stop();
    wipe(m_continuations);
    if (connected) {
        // Polite, but nothing waits for the answer.
        if (idling)
            m_socket.write("DONE\r\n");
        // The fixed tag W0 never matches a tag from send, which starts at W1.
        m_socket.write("W0 LOGOUT\r\n");
        m_socket.disconnectFromHost();
    } else {
        // Not connected: abort drops a pending connect or handshake at once.
        m_socket.abort();
    }
}

void ImapWatch::setState(State state)
{
    // stateChanged is emitted only on a real change.
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void ImapWatch::connectToServer()
{
    // Unsupported is final: neither the reconnect timer nor a caller reopens the connection.
    if (m_state == State::Unsupported)
        return;
    // Whatever started this (the timer, or someone calling it early), no second attempt is due,
    // and the end of a connection still open is no failure.
    m_reconnect.stop();
    // Step None before abort, so the signals from aborting the old socket fall into fail's early
    // return.
    m_step = Step::None;
    m_socket.abort();
    m_reader.clear();
    m_capabilities.clear();
    m_sslErrors.clear();
    m_reachedServer = false;
    wipe(m_continuations);
    // The EXAMINE step sets these again as a baseline, without signalling.
    m_exists = 0;
    m_recent = 0;
    m_step = Step::Greeting;
    setState(State::Connecting);
    m_socket.setProxy(m_proxy);
    // The certificate is checked against the URL's host, whatever the proxy connects to.
    m_socket.setPeerVerifyName(m_host);
    // Implicit TLS encrypts from the first byte; otherwise the greeting comes in plain text and
    // STARTTLS may follow.
    if (m_server.security == curl::Security::ImplicitTls)
        m_socket.connectToHostEncrypted(m_host, m_port, m_host);
    else
        m_socket.connectToHost(m_host, m_port);
    // The greeting must also come within AnswerTimeout.
    m_answer.start();
}

// Only the STARTTLS upgrade continues here; with implicit TLS the greeting, read in onReadyRead,
// drives the next step.
void ImapWatch::onEncrypted()
{
    // STARTTLS done: what the server said before counts no more (RFC 3501 6.2.1).
    if (m_step == Step::TlsHandshake)
        askCapability(Step::Capability);
}

void ImapWatch::onReadyRead()
{
    // Nothing is read while the STARTTLS handshake runs or after a failure.
    while (m_socket.bytesAvailable() > 0 && m_step != Step::None && m_step != Step::TlsHandshake) {
        // 16 KiB at a time, so the reader can reject garbage before the whole buffer is fed.
        m_reader.feed(m_socket.read(ReadChunk));
        imap::Response response;
        // One chunk may hold several responses or part of one; next is asked until it needs more
        // bytes.
        for (;;) {
            const auto step = m_reader.next(response);
            if (step == imap::ResponseReader::Step::NeedMore)
                break;
            if (step == imap::ResponseReader::Step::Garbage) {
                fail(Failure::Dropped,
                     QStringLiteral("%1 sent what is no IMAP (%2)").arg(where(), m_reader.why()));
                return;
            }
            handle(response);
            // handle may have failed the connection or begun STARTTLS; the bytes after that are
            // not parsed here.
            if (m_step == Step::None || m_step == Step::TlsHandshake)
                return;
        }
    }
}

void ImapWatch::handle(const imap::Response &response)
{
    using Kind = imap::Response::Kind;
    // Whichever response carries capabilities replaces the list, so the latest one wins.
    if (!response.capabilities.isEmpty())
        m_capabilities = response.capabilities;
    switch (response.kind) {
    case Kind::Continuation:
        // Pending command parts come first: each continuation sends the next part, which is zeroed
        // after writing since it may be the secret.
        if (!m_continuations.isEmpty()) {
            QByteArray part = m_continuations.takeFirst();
            m_socket.write(part);
            part.fill('\0');
        } else if (m_step == Step::StartIdle) {
            m_step = Step::Idling;
            m_answer.stop();
            m_reIdle.start();
            // A renewed IDLE changes nothing; only the first IDLE after connecting resets the
            // back-off, clears the once-only problem text and signals mail.
            if (m_state != State::Watching) {
                m_backoff = FirstBackoff;
                m_reported.clear();
                setState(State::Watching);
                qCInfo(lcImapWatch).noquote() << QStringLiteral("Watching %1").arg(where());
                // Mail may have come while nothing watched.
                emit mailArrived();
            }
        } else if (m_step == Step::Login) {
            // A SASL challenge after the initial response is the server's error report
            // (OAUTHBEARER, XOAUTH2): answering it lets the server end the command with NO.
            m_socket.write(m_saslAbort + "\r\n");
        } else {
            fail(Failure::Dropped,
                 QStringLiteral("%1 asked for more where no command was sent").arg(where()));
        }
        return;
    case Kind::Untagged:
        handleUntagged(response);
        return;
    case Kind::Tagged:
        // Only one command is ever outstanding, so a different tag, or any tagged reply while none
        // is pending, ends the connection.
        if (response.tag != m_tag || m_tag.isEmpty()) {
            fail(Failure::Dropped,
                 QStringLiteral("%1 answered a command that was not sent").arg(where()));
            return;
        }
        // Cleared before handleDone, which may send the next command and set a new tag.
        m_tag.clear();
        m_answer.stop();
        handleDone(response);
        return;
    }
}

void ImapWatch::handleUntagged(const imap::Response &response)
{
    // BYE is accepted quietly only while logging out; at any other time it ends the connection.
    if (response.name == "BYE") {
        if (m_step != Step::Logout)
            fail(Failure::Dropped, QStringLiteral("%1 ended the connection (%2)")
                                       .arg(where(), serverWords(response.text)));
        return;
    }
    // The first untagged response is the greeting: OK, PREAUTH, or anything else, which fails.
    if (m_step == Step::Greeting) {
        if (response.name == "PREAUTH") {
            // Logged in already, on a connection that can no longer turn to TLS.
            if (m_server.security == curl::Security::StartTls) {
                fail(Failure::Dropped, QStringLiteral("%1 offers no STARTTLS").arg(where()));
                return;
            }
            // PREAUTH skips the login and goes straight to the capability check before EXAMINE.
            askCapability(Step::CapabilityAfterLogin);
        } else if (response.name != "OK") {
            fail(Failure::Dropped, QStringLiteral("%1 greeted with \"%2\"")
                                       .arg(where(), QString::fromLatin1(response.name)));
        } else if (m_server.security == curl::Security::StartTls) {
            askCapability(Step::CapabilityBeforeTls);
        } else {
            askCapability(Step::Capability);
        }
        return;
    }
    // Only numbered responses such as EXISTS, RECENT and EXPUNGE matter here.
    if (!response.number)
        return;
    const quint32 n = *response.number;
    // During EXAMINE the counts are the mailbox's current state, not new mail, so they are stored
    // without signalling.
    const bool baseline = m_step == Step::Examine;
    if (response.name == "EXISTS") {
        // Only growth signals: e.g. with 10 stored, an EXPUNGE lowers it to 9, and a later EXISTS
        // 10 emits, since a message came.
        if (!baseline && n > m_exists)
            emit mailArrived();
        m_exists = n;
    } else if (response.name == "RECENT") {
        if (!baseline && n > m_recent)
            emit mailArrived();
        m_recent = n;
    } else if (response.name == "EXPUNGE") {
        // Floored at zero so a stray EXPUNGE cannot wrap the unsigned count.
        m_exists = m_exists > 0 ? m_exists - 1 : 0;
    }
}

void ImapWatch::handleDone(const imap::Response &response)
{
    // Only OK counts as success; NO and BAD both take the failure branches below, and only EXAMINE
    // tells NO apart.
    const bool ok = response.name == "OK";
    const QString said = serverWords(response.text);
    switch (m_step) {
    case Step::CapabilityBeforeTls:
        // Lacking STARTTLS, the connection ends rather than logging in unencrypted.
        if (ok && m_capabilities.contains("STARTTLS"))
            send(Step::StartTls, {"STARTTLS\r\n"});
        else
            fail(Failure::Dropped,
                 QStringLiteral("%1 does not offer STARTTLS, and nothing is sent to it without "
                                "TLS (a URL ending in \"?tls=none\" turns TLS off, for a server "
                                "on this computer)")
                     .arg(where()));
        return;
    case Step::StartTls:
        if (!ok) {
            fail(Failure::Dropped, QStringLiteral("%1 refused STARTTLS (%2)").arg(where(), said));
            return;
        }
        // Bytes sent before the handshake would be taken as protected: a server (or someone
        // between) that sends them is not trusted.
        if (m_reader.buffered() > 0 || m_socket.bytesAvailable() > 0) {
            fail(Failure::Dropped,
                 QStringLiteral("%1 sent more after agreeing to STARTTLS").arg(where()));
            return;
        }
        // The step is set first so onReadyRead stops reading and onEncrypted knows to continue;
        // capabilities from the plain phase are cleared.
        m_step = Step::TlsHandshake;
        m_capabilities.clear();
        m_socket.startClientEncryption();
        // The answer timer also bounds the handshake.
        m_answer.start();
        return;
    case Step::Capability:
        if (!ok) {
            fail(Failure::Dropped, QStringLiteral("%1 refused CAPABILITY (%2)").arg(where(), said));
            return;
        }
        // The capability list now decides the login mechanism in sendLogin.
        logIn();
        return;
    case Step::Login:
        if (!ok) {
            // Clears the shared secret, so the next fetch by any watch of the account asks again;
            // LoginRefused still reconnects after the back-off.
            m_login->forget();
            fail(Failure::LoginRefused, QStringLiteral("login refused by %1").arg(where()));
            return;
        }
        // Servers may offer more once logged in; the OK often says so.
        askCapability(Step::CapabilityAfterLogin);
        return;
    case Step::CapabilityAfterLogin:
        if (!ok) {
            fail(Failure::Dropped, QStringLiteral("%1 refused CAPABILITY (%2)").arg(where(), said));
            return;
        }
        // Unsupported is the only failure that stops reconnecting.
        if (!m_capabilities.contains("IDLE")) {
            fail(Failure::Unsupported,
                 QStringLiteral("%1 does not offer IDLE: new mail is looked for at the "
                                "send/receive interval only")
                     .arg(where()));
            return;
        }
        // EXAMINE opens read-only; its untagged EXISTS and RECENT set the baseline counts.
        send(Step::Examine, {"EXAMINE " + m_quotedMailbox + "\r\n"});
        return;
    case Step::Examine:
        // MailboxMissing still reconnects after the back-off, like a drop.
        if (response.name == "NO") {
            // Without the server's words, which may change from try to try (Dovecot adds its
            // timings): the folder that is not there yet is said once.
            fail(Failure::MailboxMissing,
                 QStringLiteral("%1: the folder does not exist or cannot be opened; it is tried "
                                "again at the next connection")
                     .arg(where()));
            return;
        }
        if (!ok) {
            fail(Failure::Dropped, QStringLiteral("%1 refused EXAMINE (%2)").arg(where(), said));
            return;
        }
        startIdle();
        return;
    case Step::StartIdle:
    case Step::EndIdle:
        // IDLE ended (by DONE, or by the server): begin it again.
        if (!ok) {
            fail(Failure::Dropped, QStringLiteral("%1 refused IDLE (%2)").arg(where(), said));
            return;
        }
        // Each finished IDLE, ended by DONE or by the server, is followed at once by a new one.
        startIdle();
        return;
    // No command is pending in these steps, so a tagged reply here is unexpected.
    case Step::Idling:
    case Step::None:
    case Step::Greeting:
    case Step::TlsHandshake:
    case Step::WaitingForSecret:
    case Step::Logout:
        fail(Failure::Dropped,
             QStringLiteral("%1 answered a command that was not sent").arg(where()));
        return;
    }
}

void ImapWatch::askCapability(Step step)
{
    send(step, {"CAPABILITY\r\n"});
}

void ImapWatch::logIn()
{
    // An empty user name skips the login and goes to the post-login capability check; EXAMINE then
    // shows whether the server lets the connection in.
    if (m_user.isEmpty()) {
        askCapability(Step::CapabilityAfterLogin);
        return;
    }
    if (m_capabilities.contains("LOGINDISABLED")) {
        fail(Failure::Dropped,
             QStringLiteral("%1 does not allow a login on this connection").arg(where()));
        return;
    }
    // Nothing is owed by the server while the secret is fetched, however long that takes, so the
    // answer timer stops.
    m_step = Step::WaitingForSecret;
    m_answer.stop();
    // A fetch still running from an earlier connection is reused: its secretFetched finds this
    // connection waiting and logs in with its result.
    if (m_fetch) {
        const std::lock_guard lock(m_fetch->mutex);
        if (!m_fetch->done)
            return; // the fetch under way answers this connection too
    }
    // Fetch is shared with the thread so the result outlives either side.
    auto fetch = std::make_shared<Fetch>();
    m_fetch = fetch;
    // A password command or the Secret Service may take seconds: never on this thread.
    m_fetchThread = std::jthread([this, fetch, login = m_login] {
        QByteArray secret;
        QString error;
        try {
            // The error text goes into fail's message; the secret itself only ever passes through
            // fetch.
            secret = login->secret();
        } catch (const TransportError &e) {
            error = e.message();
        }
        {
            const std::lock_guard lock(fetch->mutex);
            fetch->secret = secret;
            fetch->error = error;
            fetch->done = true;
        }
        // The thread's own copy is zeroed; the copy in fetch is taken by secretFetched.
        secret.fill('\0');
        // By name: the destructor joins this thread before the watch goes.
        QMetaObject::invokeMethod(this, "secretFetched", Qt::QueuedConnection);
    });
}

// Runs on the watch's thread, queued from the fetch thread; takes the result out under the lock
// and zeroes every local copy.
void ImapWatch::secretFetched()
{
    QByteArray secret;
    QString error;
    if (!m_fetch)
        return;
    {
        const std::lock_guard lock(m_fetch->mutex);
        if (!m_fetch->done)
            return;
        // std::exchange leaves fetch's buffer empty, so no copy lingers there.
        secret = std::exchange(m_fetch->secret, {});
        error = m_fetch->error;
    }
    // Lets the next logIn start a fresh fetch.
    m_fetch.reset();
    // The connection may have failed, stopped or moved on while the secret was fetched; the secret
    // is then dropped.
    if (m_step != Step::WaitingForSecret) {
        secret.fill('\0');
        return;
    }
    if (!error.isEmpty())
        fail(Failure::Dropped, QStringLiteral("cannot log in to %1: %2").arg(where(), error));
    else
        sendLogin(secret);
    secret.fill('\0');
}

void ImapWatch::sendLogin(const QByteArray &secret)
{
    // SASL-IR lets the base64 response go on the AUTHENTICATE line; otherwise it is a second part
    // sent at the server's continuation.
    const bool initialResponse = m_capabilities.contains("SASL-IR");
    const auto authenticate = [&](const QByteArray &mechanism, QByteArray response) {
        // Every intermediate buffer holding the secret is zeroed after use.
        QByteArray encoded = response.toBase64();
        response.fill('\0');
        if (initialResponse)
            send(Step::Login, {"AUTHENTICATE " + mechanism + ' ' + encoded + "\r\n"});
        else
            send(Step::Login, {"AUTHENTICATE " + mechanism + "\r\n", encoded + "\r\n"});
        encoded.fill('\0');
    };
    const QByteArray user = m_user.toUtf8();
    // OAuth2 uses the configured mechanism, or OAUTHBEARER when the server lists it and XOAUTH2
    // otherwise.
    if (m_login->method() == LoginMethod::OAuth2) {
        QByteArray mechanism = m_login->oauth2Mechanism();
        if (mechanism.isEmpty())
            mechanism = m_capabilities.contains("AUTH=OAUTHBEARER") ? "OAUTHBEARER" : "XOAUTH2";
        if (mechanism == "OAUTHBEARER") {
            // RFC 7628: the GS2 header names the user ("," and "=" escaped).
            QByteArray authzid = user;
            // "=" goes first so the "=" that "=2C" brings is not escaped again: a=b,c becomes
            // a=3Db,c and then a=3Db=2Cc.
            authzid.replace("=", "=3D").replace(",", "=2C");
            m_saslAbort = "AQ=="; // the "\x01" that lets the server end the exchange
            // The GS2 header, then key=value pairs each ended by byte 0x01, with a second 0x01
            // closing the message.
            authenticate(mechanism, "n,a=" + authzid + ",\x01host=" + m_host.toUtf8() +
                                        "\x01port=" + QByteArray::number(m_port) +
                                        "\x01"
                                        "auth=Bearer " +
                                        secret + "\x01\x01");
        } else {
            // Answering an XOAUTH2 error challenge is an empty line.
            m_saslAbort = "";
            authenticate(mechanism, "user=" + user +
                                        "\x01"
                                        "auth=Bearer " +
                                        secret + "\x01\x01");
        }
        return;
    }
    // For PLAIN a "*" line cancels an unexpected challenge.
    m_saslAbort = "*";
    if (m_capabilities.contains("AUTH=PLAIN")) {
        // PLAIN's message is NUL, user, NUL, secret, with an empty authorisation identity.
        authenticate("PLAIN", '\0' + user + '\0' + secret);
        return;
    }
    // LOGIN is used only without AUTH=PLAIN: user and secret as astrings, split into parts where
    // literals need a continuation.
    QList<QByteArray> parts{"LOGIN "};
    const bool literalPlus = m_capabilities.contains("LITERAL+");
    appendAstring(parts, user, literalPlus);
    parts.last() += ' ';
    appendAstring(parts, secret, literalPlus);
    parts.last() += "\r\n";
    // E.g. user me and a 6-byte non-ASCII secret without LITERAL+ give two parts: LOGIN "me" {6}
    // with CRLF, then the 6 bytes and CRLF.
    send(Step::Login, std::move(parts));
}

void ImapWatch::startIdle()
{
    send(Step::StartIdle, {"IDLE\r\n"});
}

// DONE has no tag: the server answers with the IDLE command's tag, still in m_tag, which handle
// then accepts.
void ImapWatch::endIdle()
{
    m_reIdle.stop();
    m_step = Step::EndIdle;
    m_socket.write("DONE\r\n");
    m_answer.start();
}

void ImapWatch::send(Step step, QList<QByteArray> parts)
{
    // Tags W1, W2 and so on count up over the watch's whole life and are never reset.
    m_tag = 'W' + QByteArray::number(++m_tagCounter);
    m_step = step;
    // Only the first part goes now; the rest wait in m_continuations for the server's "+" replies.
    QByteArray first = m_tag + ' ' + parts.takeFirst();
    m_socket.write(first);
    first.fill('\0');
    // Zeroes any leftover parts of an earlier command before they are replaced.
    wipe(m_continuations);
    m_continuations = std::move(parts);
    m_answer.start();
}

void ImapWatch::fail(Failure failure, const QString &text)
{
    // Once per connection: closing the socket below reports its end again.
    if (m_step == Step::None)
        return;
    // Step None also stops onReadyRead and makes the socket signals from abort below return early.
    m_step = Step::None;
    m_tag.clear();
    m_answer.stop();
    m_reIdle.stop();
    wipe(m_continuations);
    m_socket.abort();
    report(text);
    // Unsupported stops without a reconnect timer; every other failure reconnects.
    if (failure == Failure::Unsupported) {
        setState(State::Unsupported);
        return;
    }
    // Waits the current back-off, then doubles it: 1, 2, 4 and on to 256 seconds, then min(512,
    // 300) caps it at 300 seconds.
    m_reconnect.start(m_backoff);
    m_backoff = std::min<std::chrono::milliseconds>(m_backoff * 2, MaxBackoff);
    setState(State::WaitingToReconnect);
}

void ImapWatch::report(const QString &text)
{
    // lastProblem always holds the newest text, even when it is not emitted again.
    m_lastProblem = text;
    // The same problem again and again (a server down for an hour) is said once.
    if (text == m_reported)
        return;
    // m_reported is cleared when a connection reaches IDLE, so the same problem after that is
    // reported again.
    m_reported = text;
    qCWarning(lcImapWatch).noquote() << text;
    emit problem(text);
}

} // namespace mailstore
