/*
 * Turns mail-server URLs into the form libcurl takes, then runs SMTP and IMAP requests over one
 * libcurl easy handle per Session. ServerUrl::parse matches the scheme against the scheme table
 * and keeps TLS unless "tls=none" comes with a STARTTLS scheme. It then strips everything but
 * scheme, host and port. The Session constructor sets the options that every request shares.
 * sendMail, imapCommand, imapFetch and smtpCommand each set their own URL and options and then
 * call perform, which runs the request and turns any libcurl failure into a TransportError or
 * TransportDeferred, masking a password of four or more bytes.
 */
#include "mailstore/transport/CurlSession.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cstring>
#include <curl/curl.h>

namespace mailstore::curl {

namespace {

constexpr long ConnectTimeoutSeconds = 20;
constexpr long SilenceTimeoutSeconds = 60; // no answer, or less than a byte a second

// One accepted URL scheme: the protocol it serves and the protection it implies.
struct Scheme {
    Protocol protocol;
    const char *name;
    Security security;
};
// Entries are looked up by protocol and name together, so "imaps" given for an SMTP server matches
// nothing and is refused.
constexpr Scheme Schemes[] = {
    {Protocol::Smtp, "smtps", Security::ImplicitTls},
    {Protocol::Smtp, "smtp", Security::StartTls},
    {Protocol::Imap, "imaps", Security::ImplicitTls},
    {Protocol::Imap, "imap", Security::StartTls},
};

QString protocolName(Protocol protocol)
{
    return protocol == Protocol::Smtp ? QStringLiteral("SMTP") : QStringLiteral("IMAP");
}

// The static local runs curl_global_init only on the first Session. A failed result is kept, so
// every later construction throws the same error without trying again.
void globalInit()
{
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK)
        throw TransportError(QStringLiteral("libcurl cannot start: %1")
                                 .arg(QString::fromUtf8(curl_easy_strerror(result))));
}

// Groups the certificate, cipher and handshake failures that perform reports as "no secure
// connection".
bool isTlsFailure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
        return true;
    default:
        return false;
    }
}

// libcurl write callback: appends each chunk to the QByteArray given as WRITEDATA. Returning the
// full size*count tells libcurl that every byte was taken; any other value would abort the
// transfer.
size_t appendToBuffer(char *data, size_t size, size_t count, void *buffer)
{
    static_cast<QByteArray *>(buffer)->append(data, qsizetype(size * count));
    return size * count;
}

} // namespace

ServerUrl ServerUrl::parse(const QString &url, Protocol protocol)
{
    const QString kind = protocolName(protocol);
    // Shown without user information, so a password typed into the URL is never repeated.
    const QUrl tolerant(url.trimmed(), QUrl::TolerantMode);
    const QString shownAsGiven = tolerant.toDisplayString(QUrl::RemoveUserInfo);
    // Every check below uses this strict parse. The tolerant parse above serves only the messages,
    // so that a URL rejected here can still be shown.
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    const auto known = std::find_if(std::begin(Schemes), std::end(Schemes), [&](const Scheme &s) {
        return s.protocol == protocol && scheme == QLatin1String(s.name);
    });
    if (!parsed.isValid() || parsed.host().isEmpty() || known == std::end(Schemes))
        throw TransportError(QStringLiteral("The %1 server \"%2\" is not a URL of the form "
                                            "%3://host[:port] or %4://host[:port]")
                                 .arg(kind, shownAsGiven, kind.toLower() + u's', kind.toLower()));
    if (!parsed.userInfo().isEmpty())
        throw TransportError(QStringLiteral("The %1 server URL %2 must not hold a user name or "
                                            "password (they are set apart)")
                                 .arg(kind, shownAsGiven));
    if (!(parsed.path().isEmpty() || parsed.path() == u"/") || parsed.hasFragment())
        throw TransportError(
            QStringLiteral("The %1 server URL %2 must name only the host and the port")
                .arg(kind, shownAsGiven));

    ServerUrl result;
    result.security = known->security;
    const QUrlQuery query(parsed);
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        // "tls=none" is the one way to go without TLS, and only with smtp:// or imap://.
        if (key == u"tls" && value.compare(u"none", Qt::CaseInsensitive) == 0 &&
            known->security == Security::StartTls) {
            result.security = Security::None;
            continue;
        }
        throw TransportError(QStringLiteral("The %1 server URL %2 has the unknown setting "
                                            "\"%3=%4\" (only \"tls=none\" with %5:// is known)")
                                 .arg(kind, shownAsGiven, key, value, kind.toLower()));
    }
    const QUrl bare = parsed.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    result.curl = bare.toEncoded();
    result.shown = bare.toDisplayString();
    return result;
}

// Lives on the heap behind m_handle, so the addresses handed to libcurl (errorText, &response, and
// the Handle itself for uploads) stay fixed as long as the easy handle exists.
struct Session::Handle {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, &curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients{nullptr,
                                                                           &curl_slist_free_all};
    // Filled by libcurl with a readable error text when a request fails; perform empties it before
    // each request.
    char errorText[CURL_ERROR_SIZE] = {};
    QByteArray response;
    QByteArray upload;
    qsizetype uploaded = 0;
    QByteArray password; // only to keep it out of messages

    // Overwrites the stored password or token before its memory is released.
    ~Handle() { password.fill('\0'); }

    // Every option goes through here, so any option libcurl refuses throws instead of being
    // silently ignored.
    template<typename Value> void set(CURLoption option, Value value)
    {
        const CURLcode result = curl_easy_setopt(easy.get(), option, value);
        if (result != CURLE_OK)
            throw TransportError(QStringLiteral("libcurl refuses a setting: %1")
                                     .arg(QString::fromUtf8(curl_easy_strerror(result))));
    }
};

Session::Session(ServerUrl server, Protocol protocol, const QByteArray &proxy)
    : m_server(std::move(server)), m_protocol(protocol), m_handle(std::make_unique<Handle>())
{
    globalInit();
    m_handle->easy.reset(curl_easy_init());
    if (!m_handle->easy)
        throw TransportError(QStringLiteral("libcurl cannot make a connection handle"));
    Handle &h = *m_handle;
    h.set(CURLOPT_VERBOSE, 0L);
    // Keeps libcurl from using signals for its time-outs.
    h.set(CURLOPT_NOSIGNAL, 1L);
    h.set(CURLOPT_ERRORBUFFER, h.errorText);
    // Only the two schemes of this session's protocol may run, so a URL of the other protocol
    // fails on this handle.
    h.set(CURLOPT_PROTOCOLS_STR, protocol == Protocol::Smtp ? "smtp,smtps" : "imap,imaps");
    if (proxy.isEmpty()) {
        h.set(CURLOPT_NOPROXY, "*"); // straight to the server, whatever the environment says
    } else {
        h.set(CURLOPT_PROXY, proxy.constData());
        h.set(CURLOPT_NOPROXY, ""); // a loopback server too goes through the proxy asked for
        // Through an HTTP proxy, mail protocols need a CONNECT tunnel.
        h.set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    h.set(CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSeconds);
    h.set(CURLOPT_SERVER_RESPONSE_TIMEOUT, SilenceTimeoutSeconds);
    // Together with LOW_SPEED_TIME: a transfer that averages below 1 byte per second for 60
    // seconds is aborted with CURLE_OPERATION_TIMEDOUT, which perform reports as no answer in
    // time.
    h.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    h.set(CURLOPT_LOW_SPEED_TIME, SilenceTimeoutSeconds);
    // Both the certificate chain and the host name are checked; a value of 2 requires the
    // certificate to match the host.
    h.set(CURLOPT_SSL_VERIFYPEER, 1L);
    h.set(CURLOPT_SSL_VERIFYHOST, 2L);
    h.set(CURLOPT_USE_SSL,
          m_server.security == Security::None ? long(CURLUSESSL_NONE) : long(CURLUSESSL_ALL));
    h.set(CURLOPT_WRITEFUNCTION, &appendToBuffer);
    h.set(CURLOPT_WRITEDATA, &h.response);
}

Session::~Session() = default;

void Session::setLogin(const QString &user, const QByteArray &password)
{
    // libcurl keeps its own copy of string options, so the temporary UTF-8 bytes may go away after
    // the call.
    m_handle->set(CURLOPT_USERNAME, user.toUtf8().constData());
    m_handle->set(CURLOPT_PASSWORD, password.constData());
    // Kept only so that perform can mask these bytes in error messages.
    m_handle->password = password;
}

void Session::setOAuth2Login(const QString &user, const QByteArray &token,
                             const QByteArray &mechanism)
{
    m_handle->set(CURLOPT_USERNAME, user.toUtf8().constData());
    m_handle->set(CURLOPT_XOAUTH2_BEARER, token.constData());
    m_handle->set(CURLOPT_SASL_IR, 1L);
    // "XOAUTH2" gives "AUTH=XOAUTH2". An empty mechanism passes nullptr below, which clears
    // options set by an earlier call.
    const QByteArray options = mechanism.isEmpty() ? QByteArray() : "AUTH=" + mechanism;
    m_handle->set(CURLOPT_LOGIN_OPTIONS,
                  options.isEmpty() ? static_cast<const char *>(nullptr) : options.constData());
    // Stored like a password so that perform masks the token too.
    m_handle->password = token;
}

void Session::sendMail(const QString &from, const QStringList &recipients, const QByteArray &mime)
{
    Handle &h = *m_handle;
    // Frees the list from an earlier send before building the new one.
    h.recipients.reset();
    for (const QString &to : recipients) {
        curl_slist *list =
            curl_slist_append(h.recipients.get(), ('<' + to.toUtf8() + '>').constData());
        if (!list)
            throw TransportError(QStringLiteral("Out of memory while sending"));
        (void)h.recipients.release(); // the same list, one longer
        h.recipients.reset(list);
    }
    // The Handle keeps its own copy and a read offset, which the callback below advances.
    h.upload = mime;
    h.uploaded = 0;
    h.set(CURLOPT_URL, m_server.curl.constData());
    h.set(CURLOPT_MAIL_FROM, ('<' + from.toUtf8() + '>').constData());
    h.set(CURLOPT_MAIL_RCPT, h.recipients.get());
    h.set(CURLOPT_UPLOAD, 1L);
    h.set(CURLOPT_INFILESIZE_LARGE, curl_off_t(mime.size()));
    h.set(CURLOPT_READDATA, &h);
    using ReadFunction = size_t (*)(char *, size_t, size_t, void *);
    // The lambda captures nothing, so it converts to the plain function pointer that libcurl's
    // variadic setopt needs. Each call copies as much of the remaining message as the buffer
    // holds. For 100 bytes and a 64-byte buffer it returns 64, then 36, then 0, and the 0 ends the
    // upload.
    h.set(CURLOPT_READFUNCTION,
          ReadFunction([](char *buffer, size_t size, size_t count, void *handle) -> size_t {
              auto &self = *static_cast<Handle *>(handle);
              const size_t n = std::min(size * count, size_t(self.upload.size() - self.uploaded));
              std::memcpy(buffer, self.upload.constData() + self.uploaded, n);
              self.uploaded += qsizetype(n);
              return n;
          }));
    (void)perform(QStringLiteral("sending the message"));
    h.upload.clear();
}

QByteArray Session::imapCommand(const QString &mailbox, const QByteArray &command,
                                const QString &what)
{
    // The mailbox becomes a percent-encoded path segment, so "Sent Items" is sent as
    // "Sent%20Items".
    const QByteArray url = m_server.curl + '/' + QUrl::toPercentEncoding(mailbox);
    m_handle->set(CURLOPT_URL, url.constData());
    m_handle->set(CURLOPT_CUSTOMREQUEST, command.constData());
    return perform(what);
}

QByteArray Session::imapFetch(const QString &mailbox, quint32 uid)
{
    // libcurl fetches ";UID=n" with "UID FETCH n BODY[]" and reads the literal by its size.
    const QByteArray url =
        m_server.curl + '/' + QUrl::toPercentEncoding(mailbox) + "/;UID=" + QByteArray::number(uid);
    m_handle->set(CURLOPT_URL, url.constData());
    // Clears any custom request an earlier imapCommand left, so the ";UID=" part of the URL
    // decides what is fetched.
    m_handle->set(CURLOPT_CUSTOMREQUEST, static_cast<const char *>(nullptr));
    return perform(QStringLiteral("fetching message %1 of %2").arg(uid).arg(mailbox));
}

QByteArray Session::perform(const QString &what)
{
    Handle &h = *m_handle;
    // Resets the previous request's bytes, error text and login flag, so none of them leaks into
    // this request's outcome.
    h.response.clear();
    h.errorText[0] = '\0';
    m_loginRefused = false;
    const CURLcode code = curl_easy_perform(h.easy.get());
    // std::exchange hands out the bytes and leaves the buffer empty for the next request.
    if (code == CURLE_OK)
        return std::exchange(h.response, {});

    long reply = 0;
    // reply stays 0 when no server reply is known, which matches none of the reply ranges below.
    curl_easy_getinfo(h.easy.get(), CURLINFO_RESPONSE_CODE, &reply);
    const QString detail =
        QString::fromUtf8(h.errorText[0] ? h.errorText : curl_easy_strerror(code));
    const QString &server = m_server.shown;
    QString message;
    // Branches are tried in order. From an SMTP server, a reply of 450 reaches the deferral before
    // the TLS, time-out and refusal checks, while 550 falls through to "refused".
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT) {
        message = QStringLiteral("cannot connect to %1 (%2)").arg(server, detail);
    } else if (code == CURLE_LOGIN_DENIED) {
        m_loginRefused = true;
        message = QStringLiteral("login refused by %1").arg(server);
    } else if (code == CURLE_USE_SSL_FAILED) {
        message = QStringLiteral("%1 does not offer STARTTLS, and nothing is sent to it without "
                                 "TLS (a URL ending in \"?tls=none\" turns TLS off, for a server "
                                 "on this computer)")
                      .arg(server);
    } else if (m_protocol == Protocol::Smtp && reply >= 400 && reply < 500) {
        // A temporary refusal: the server asks to be tried again later (too many messages, a
        // full mailbox on its side); nothing was delivered.
        message = QStringLiteral("%1 asks to try again later while %2 (%3 %4)")
                      .arg(server, what)
                      .arg(reply)
                      .arg(detail);
        // This branch throws by itself, so it masks the password here; a password shorter than
        // four bytes is left unmasked in both places.
        if (h.password.size() >= 4)
            message.replace(QString::fromUtf8(h.password), QStringLiteral("(password)"));
        // A retry delay of 0 leaves the wait to the caller.
        throw TransportDeferred(message, std::chrono::seconds(0));
    } else if (isTlsFailure(code)) {
        message = QStringLiteral("no secure connection to %1 (%2)").arg(server, detail);
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        message =
            QStringLiteral("%1 did not answer in time while %2 (%3)").arg(server, what, detail);
    } else if (code == CURLE_QUOTE_ERROR || code == CURLE_REMOTE_ACCESS_DENIED ||
               code == CURLE_REMOTE_FILE_NOT_FOUND || (reply >= 400 && reply < 600)) {
        message = QStringLiteral("%1 refused %2 (%3)").arg(server, what, detail);
    } else {
        // The catch-all for every code not sorted above, such as a broken connection mid-transfer.
        message = QStringLiteral("%1 failed at %2 (%3)").arg(what, server, detail);
    }
    // libcurl writes its own texts, but a server's words may be among them: never a password.
    if (h.password.size() >= 4)
        message.replace(QString::fromUtf8(h.password), QStringLiteral("(password)"));
    throw TransportError(message);
}

QByteArray Session::smtpCommand(const QByteArray &command, const QString &what)
{
    // Without recipients and without an upload, libcurl sends the custom command after the
    // greeting and the login.
    m_handle->set(CURLOPT_URL, m_server.curl.constData());
    // Undoes the upload flag and recipients that an earlier sendMail set on this handle, so this
    // request does not send a message again.
    m_handle->set(CURLOPT_UPLOAD, 0L);
    m_handle->set(CURLOPT_MAIL_RCPT, static_cast<curl_slist *>(nullptr));
    m_handle->set(CURLOPT_CUSTOMREQUEST, command.constData());
    return perform(what);
}

} // namespace mailstore::curl
