/*
 * Finds the IMAP and SMTP servers of a mail address. parseClientConfig() checks the address, caps
 * the size, reads the server elements with a streaming reader that stops at a DTD or entity
 * reference, and judges each one, keeping the first usable IMAP and the first usable SMTP server.
 * Discovery::start() asks three HTTP autoconfig sources and four SRV names at once, each source
 * filling the Attempt at its rank; settle() walks the attempts in rank order and reports the first
 * account once every better-ranked attempt has ended without one. Each search has a generation
 * object as the context of its connections, so cancel() or a new start() drops late answers.
 */
#include "mailstore/transport/Autoconfig.h"

#include <QDnsLookup>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>

#include <algorithm>
#include <utility>

namespace mailstore::autoconfig {

namespace {

// Ssl picks the implicit-TLS scheme; StartTls picks the other.
QString scheme(const Server &server, const QString &secure, const QString &startTls)
{
    return server.security == Security::Ssl ? secure : startTls;
}

QString substitute(QString text, const QString &address, const AddressParts &parts)
{
    text.replace(QStringLiteral("%EMAILADDRESS%"), address);
    text.replace(QStringLiteral("%EMAILLOCALPART%"), parts.localPart);
    text.replace(QStringLiteral("%EMAILDOMAIN%"), parts.domain);
    return text;
}

// One <incomingServer> or <outgoingServer> as the file gives it, before it is judged.
struct RawServer {
    // "in:" or "out:" followed by the element's type attribute, for example "in:imap".
    QString type;
    QString hostname;
    // Kept as text; judge() parses and range-checks it.
    QString port;
    QString socketType;
    QString username;
    // One entry for each piece of text inside an <authentication> element.
    QStringList authentication;
};

// Plain text is kept apart from Unusable so the caller can say that only unencrypted servers were
// offered.
enum class Verdict { Usable, PlainText, Unusable };

// The checks run in a fixed order, so a PLAIN server is reported as plain text before its host or
// port is looked at; `why` is written only for Unusable, and `server` only for Usable.
Verdict judge(const RawServer &raw, const QString &address, const AddressParts &parts,
              Server *server, QString *why)
{
    // Upper-casing makes the comparison case-insensitive, so "starttls" is accepted.
    const QString socket = raw.socketType.trimmed().toUpper();
    if (socket == u"PLAIN")
        return Verdict::PlainText;
    if (socket != u"SSL" && socket != u"STARTTLS") {
        *why = QStringLiteral("a server with the unknown security \"%1\"").arg(raw.socketType);
        return Verdict::Unusable;
    }
    // Placeholders are replaced before the check, so "imap.%EMAILDOMAIN%" is checked as
    // "imap.example.org".
    const QString host = substitute(raw.hostname.trimmed(), address, parts);
    if (!isHostName(host)) {
        *why = QStringLiteral("a server whose host name is not one");
        return Verdict::Unusable;
    }
    bool ok = false;
    const uint port = raw.port.trimmed().toUInt(&ok);
    // toUInt fails on empty or non-numeric text; rejecting 0 and anything above 65535 keeps the
    // quint16 cast below exact.
    if (!ok || port == 0 || port > 65535) {
        *why = QStringLiteral("a server without a valid port");
        return Verdict::Unusable;
    }
    std::optional<Authentication> authentication;
    // password-cleartext wins wherever it appears, and OAuth2 is used only without it: ["OAuth2",
    // "password-cleartext"] gives Password. Other methods are ignored.
    for (const QString &method : raw.authentication) {
        const QString m = method.trimmed();
        if (m == u"password-cleartext") {
            authentication = Authentication::Password;
            break;
        }
        if (m == u"OAuth2" && !authentication)
            authentication = Authentication::OAuth2;
    }
    if (!authentication) {
        *why = QStringLiteral("a server that accepts neither a password nor OAuth2");
        return Verdict::Unusable;
    }
    server->host = host.toLower();
    server->port = quint16(port);
    server->security = socket == u"SSL" ? Security::Ssl : Security::StartTls;
    // An empty username falls back to the whole address.
    server->user = raw.username.trimmed().isEmpty()
                       ? address
                       : substitute(raw.username.trimmed(), address, parts);
    server->authentication = *authentication;
    return Verdict::Usable;
}

// Reads the servers of the file. Returns "" or why the file cannot be read.
QString readServers(QXmlStreamReader &xml, QList<RawServer> *servers)
{
    // Bounds beyond the size cap, so a file of many tiny elements cannot cost much either.
    constexpr int MaxDepth = 8;
    constexpr int MaxServers = 32;
    int depth = 0;
    // Points into `servers`; it is set right after each append and cleared at the server's end
    // tag.
    RawServer *current = nullptr;
    // The innermost element name inside a server; cleared at every end tag, so whitespace between
    // elements is not added to any field.
    QString field;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        // Stops at the first DTD or entity reference, so no declared entity is ever expanded.
        case QXmlStreamReader::DTD:
            return QStringLiteral("it declares a DTD, which autoconfig files never need");
        case QXmlStreamReader::EntityReference:
            return QStringLiteral("it refers to an entity");
        case QXmlStreamReader::StartElement: {
            // Depth counts open elements, with the root at 1.
            if (++depth > MaxDepth)
                return QStringLiteral("it nests too deep");
            const auto name = xml.name();
            // Only the root's name is fixed; server elements are found by name at any depth up to
            // MaxDepth.
            if (depth == 1 && name != u"clientConfig")
                return QStringLiteral("it is not a clientConfig file");
            if (name == u"incomingServer" || name == u"outgoingServer") {
                if (servers->size() >= MaxServers)
                    return QStringLiteral("it names too many servers");
                servers->append(RawServer{});
                current = &servers->last();
                current->type =
                    (name == u"incomingServer" ? QStringLiteral("in:") : QStringLiteral("out:")) +
                    xml.attributes().value(QStringLiteral("type")).toString();
            } else if (current) {
                field = name.toString();
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            --depth;
            if (xml.name() == u"incomingServer" || xml.name() == u"outgoingServer")
                current = nullptr;
            field.clear();
            break;
        // One element's text can come in several Characters tokens, hence the appending.
        case QXmlStreamReader::Characters:
            if (!current || field.isEmpty())
                break;
            if (field == u"hostname")
                current->hostname += xml.text();
            else if (field == u"port")
                current->port += xml.text();
            else if (field == u"socketType")
                current->socketType += xml.text();
            else if (field == u"username")
                current->username += xml.text();
            else if (field == u"authentication")
                current->authentication.append(xml.text().toString());
            break;
        default:
            break;
        }
    }
    // atEnd() is also true after an error, so hasError() tells a truncated or malformed file from
    // a complete one.
    if (xml.hasError())
        return QStringLiteral("it is not well-formed XML (%1)").arg(xml.errorString());
    return {};
}

} // namespace

QString Server::url(const QString &secureScheme, const QString &startTlsScheme) const
{
    QUrl url;
    url.setScheme(scheme(*this, secureScheme, startTlsScheme));
    url.setHost(host);
    url.setPort(port);
    return url.toString();
}

QString FoundAccount::imapUrl() const
{
    return imap.url(QStringLiteral("imaps"), QStringLiteral("imap"));
}

QString FoundAccount::smtpUrl() const
{
    return smtp.url(QStringLiteral("smtps"), QStringLiteral("smtp"));
}

bool isHostName(const QString &host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    // IP literals are accepted before the label check, which IPv6 colons would fail.
    if (QHostAddress address; address.setAddress(host))
        return true;
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    // One trailing dot is allowed; "a..b" yields an empty label and fails, as does a lone ".".
    const QStringList labels = host.endsWith(u'.') ? host.chopped(1).split(u'.') : host.split(u'.');
    return std::all_of(labels.begin(), labels.end(),
                       [](const QString &l) { return label.match(l).hasMatch(); });
}

std::optional<AddressParts> splitAddress(const QString &address)
{
    // Exactly one '@', not at the start: "@x" and "a@b@c" fail, and "a@" fails later on its empty
    // domain.
    const qsizetype at = address.lastIndexOf(u'@');
    if (at <= 0 || address.indexOf(u'@') != at)
        return std::nullopt;
    // The local part keeps its case; only the domain is lowercased.
    AddressParts parts{address.left(at), address.mid(at + 1).toLower()};
    static const QRegularExpression localPart(QStringLiteral("^[^\\s<>,;:\"()\\[\\]\\\\]{1,64}$"));
    if (!localPart.match(parts.localPart).hasMatch() || !isHostName(parts.domain) ||
        QHostAddress(parts.domain).protocol() != QAbstractSocket::UnknownNetworkLayerProtocol)
        return std::nullopt;
    return parts;
}

ParseResult parseClientConfig(const QByteArray &xml, const QString &address)
{
    const std::optional<AddressParts> parts = splitAddress(address);
    if (!parts)
        return {std::nullopt, QStringLiteral("\"%1\" is not a mail address").arg(address)};
    // The size is checked before any XML is read.
    if (xml.size() > MaxConfigSize)
        return {std::nullopt,
                QStringLiteral("the file is larger than %1 KiB").arg(MaxConfigSize / 1024)};
    QXmlStreamReader reader(xml);
    QList<RawServer> servers;
    if (const QString why = readServers(reader, &servers); !why.isEmpty())
        return {std::nullopt, QStringLiteral("the file cannot be used: %1").arg(why)};

    FoundAccount account;
    bool haveImap = false;
    bool haveSmtp = false;
    bool plainOnly = false;
    QString lastWhy;
    for (const RawServer &raw : servers) {
        // Type names compare case-sensitively.
        const bool imap = raw.type == u"in:imap";
        const bool smtp = raw.type == u"out:smtp";
        // Servers of neither kind, or of a kind already found, are skipped, so the first usable
        // server of each kind wins.
        if ((!imap || haveImap) && (!smtp || haveSmtp))
            continue;
        Server server;
        // Each Unusable server overwrites lastWhy, so the reported reason is that of the last
        // rejected one.
        switch (judge(raw, address, *parts, &server, &lastWhy)) {
        case Verdict::Usable:
            (imap ? account.imap : account.smtp) = server;
            (imap ? haveImap : haveSmtp) = true;
            break;
        case Verdict::PlainText:
            plainOnly = true;
            break;
        case Verdict::Unusable:
            break;
        }
    }
    if (haveImap && haveSmtp)
        return {account, {}};
    const QString missing = !haveImap && !haveSmtp ? QStringLiteral("an IMAP or an SMTP server")
                            : !haveImap            ? QStringLiteral("an IMAP server")
                                                   : QStringLiteral("an SMTP server");
    // A plain-text server seen anywhere takes precedence over lastWhy in the message.
    if (plainOnly)
        return {std::nullopt,
                QStringLiteral("the file offers %1 only without encryption, which is never used")
                    .arg(missing)};
    if (!lastWhy.isEmpty())
        return {std::nullopt, QStringLiteral("the file names %1 only as %2").arg(missing, lastWhy)};
    return {std::nullopt, QStringLiteral("the file names no %1").arg(missing)};
}

// ---- the system's resolver

namespace {

class DnsResolver final : public Resolver {
public:
    void lookupSrv(const QString &name, QObject *context,
                   std::function<void(const QList<SrvRecord> &)> done) override
    {
        // The lookup is the context's child, so it ends with it and never calls back after.
        auto *lookup = new QDnsLookup(QDnsLookup::SRV, name, context);
        // The connection's context is `context`, so `done` is not called once it is destroyed.
        QObject::connect(lookup, &QDnsLookup::finished, context, [lookup, done = std::move(done)] {
            QList<SrvRecord> records;
            // A failed lookup yields an empty list, which callers treat as no records.
            if (lookup->error() == QDnsLookup::NoError)
                for (const QDnsServiceRecord &r : lookup->serviceRecords())
                    records.append({r.target(), r.port(), r.priority(), r.weight()});
            // Deleted later, because this runs inside the lookup's own signal.
            lookup->deleteLater();
            done(records);
        });
        lookup->lookup();
    }
};

} // namespace

std::unique_ptr<Resolver> systemResolver()
{
    return std::make_unique<DnsResolver>();
}

// ---- the search

struct Discovery::Attempt {
    QString name;
    // Set once the source has answered, whether or not it gave an account; `why` holds the reason
    // when it gave none.
    bool done = false;
    std::optional<FoundAccount> account;
    QString why;
};

namespace {

// Also the index into m_attempts and the order of preference in settle().
enum Rank { DomainConfig, WellKnownConfig, IspDatabase, SrvRecords, RankCount };

// The best usable record of one SRV service: the lowest priority, then the highest weight.
std::optional<Server> bestRecord(const QList<SrvRecord> &records, Security security,
                                 const QString &user)
{
    std::optional<SrvRecord> best;
    for (const SrvRecord &r : records) {
        // The trailing dot is dropped; a "." target becomes empty and is skipped, since the
        // service is not offered.
        const QString target = r.target.endsWith(u'.') ? r.target.chopped(1) : r.target;
        if (target.isEmpty() || !isHostName(target) || r.port == 0)
            continue;
        // Records with (priority, weight) (10, 5), (10, 20) and (5, 0) give the (5, 0) one;
        // without it, (10, 20) wins.
        if (!best || r.priority < best->priority ||
            (r.priority == best->priority && r.weight > best->weight))
            best = SrvRecord{target, r.port, r.priority, r.weight};
    }
    if (!best)
        return std::nullopt;
    // SRV records name no sign-in method or user, so password sign-in with the whole address is
    // assumed.
    return Server{best->target.toLower(), best->port, security, user, Authentication::Password};
}

} // namespace

Discovery::Discovery(Sources sources, std::unique_ptr<Resolver> resolver, QObject *parent)
    : QObject(parent), m_sources(std::move(sources)),
      m_resolver(resolver ? std::move(resolver) : systemResolver()),
      m_network(new QNetworkAccessManager(this))
{
}

Discovery::~Discovery()
{
    // Deletes pending replies and the generation, so no signal follows destruction.
    cancel();
}

void Discovery::cancel()
{
    // Later, not now: cancel() may run inside one of the generation's own handlers. Until then
    // its handlers see that they are out of date and do nothing.
    if (m_generation)
        m_generation->deleteLater();
    m_generation = nullptr;
    // m_pending is emptied before the replies go, so running() is already false afterwards.
    const auto pending = std::exchange(m_pending, {});
    for (const QPointer<QNetworkReply> &reply : pending)
        if (reply)
            reply->deleteLater(); // a reply still running ends with its connection
    // With no attempts, settle() does nothing, which makes a stale call harmless.
    m_attempts.clear();
}

void Discovery::start(const QString &address)
{
    cancel();
    // The generation is made before the address is checked, so each start() has its own.
    m_generation = new QObject(this);
    m_address = address.trimmed();
    const std::optional<AddressParts> parts = splitAddress(m_address);
    if (!parts) {
        // Emitted before start() returns; no attempt is made.
        emit notFound(QStringLiteral("\"%1\" is not a mail address").arg(m_address));
        return;
    }
    m_parts = *parts;
    // Every attempt exists before any request is made, so settle() waits for all of them;
    // askHttp() may finish an attempt on the spot without calling settle().
    for (int rank = 0; rank < RankCount; ++rank)
        m_attempts.append(std::make_shared<Attempt>());
    askHttp(DomainConfig, m_sources.domainConfig,
            QStringLiteral("autoconfig.%1").arg(m_parts.domain));
    askHttp(WellKnownConfig, m_sources.wellKnownConfig,
            QStringLiteral("%1 (well-known)").arg(m_parts.domain));
    askHttp(IspDatabase, m_sources.ispDatabase, QStringLiteral("the ISP database"));
    askSrv(SrvRecords);
    emit progress(QStringLiteral("Looking for the servers of %1 …").arg(m_parts.domain));
}

void Discovery::askHttp(int rank, const QString &urlTemplate, const QString &name)
{
    auto attempt = m_attempts.at(rank);
    attempt->name = name;
    // The domain is a checked host name; the address goes in percent-encoded.
    QString text = urlTemplate;
    text.replace(QStringLiteral("%DOMAIN%"), m_parts.domain);
    text.replace(QStringLiteral("%ADDRESS%"),
                 QString::fromLatin1(QUrl::toPercentEncoding(m_address)));
    // StrictMode rejects malformed URLs; a source that is not HTTP or HTTPS is marked done without
    // a request.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http")) {
        attempt->done = true;
        attempt->why = QStringLiteral("no valid address to ask");
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(RequestTimeoutMs);
    // Redirects from HTTPS to HTTP are not followed, and three at most are followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(3);
    QNetworkReply *reply = m_network->get(request);
    m_pending.append(reply);
    // Every connection below uses the generation as its context, so they are dropped with it.
    QObject *generation = m_generation;
    // More than the cap is never read: the download stops there.
    connect(reply, &QNetworkReply::downloadProgress, generation, [reply](qint64 received, qint64) {
        if (received > MaxConfigSize)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, generation, [this, reply, attempt, generation] {
        // Scheduled first so the reply is freed even when its answer is stale.
        reply->deleteLater();
        if (generation != m_generation)
            return;
        m_pending.removeAll(reply);
        attempt->done = true;
        if (reply->error() != QNetworkReply::NoError) {
            // An aborted download reports OperationCanceledError, so it is reported as too large.
            attempt->why = reply->bytesAvailable() > MaxConfigSize ||
                                   reply->error() == QNetworkReply::OperationCanceledError
                               ? QStringLiteral("no answer, or one too large")
                               : QStringLiteral("no file (%1)").arg(reply->errorString());
        } else {
            // Reading one byte past the cap makes an oversized body fail the size check in
            // parseClientConfig() instead of being parsed truncated.
            const ParseResult result = parseClientConfig(reply->read(MaxConfigSize + 1), m_address);
            attempt->account = result.account;
            attempt->why = result.why;
            if (attempt->account)
                attempt->account->source = attempt->name;
        }
        settle();
    });
    // The reply may belong to a search that was cancelled meanwhile: it ends with the manager.
    connect(generation, &QObject::destroyed, reply, [reply] { reply->deleteLater(); });
}

void Discovery::askSrv(int rank)
{
    auto attempt = m_attempts.at(rank);
    attempt->name = QStringLiteral("DNS SRV records");
    struct Answers {
        // The four lookups below; the account is put together when the last one answers.
        int outstanding = 4;
        std::optional<Server> imap;
        std::optional<Server> smtp;
        std::optional<Server> imapStartTls;
        std::optional<Server> smtpStartTls;
    };
    auto answers = std::make_shared<Answers>();
    QObject *generation = m_generation;
    // Captures by reference only for these four synchronous calls; the callback copies what it
    // needs.
    const auto ask = [&](const char *service, Security security,
                         std::optional<Server> Answers::*slot) {
        m_resolver->lookupSrv(
            QStringLiteral("%1.%2").arg(QLatin1String(service), m_parts.domain), generation,
            [this, attempt, answers, security, slot, generation](const QList<SrvRecord> &records) {
                if (generation != m_generation)
                    return;
                (*answers).*slot = bestRecord(records, security, m_address);
                if (--answers->outstanding > 0)
                    return;
                // For each protocol, implicit TLS is preferred over STARTTLS.
                const std::optional<Server> imap =
                    answers->imap ? answers->imap : answers->imapStartTls;
                const std::optional<Server> smtp =
                    answers->smtp ? answers->smtp : answers->smtpStartTls;
                attempt->done = true;
                if (imap && smtp)
                    attempt->account = FoundAccount{*imap, *smtp, attempt->name};
                else
                    attempt->why = QStringLiteral("no records for both IMAP and SMTP");
                settle();
            });
    };
    ask("_imaps._tcp", Security::Ssl, &Answers::imap);
    ask("_imap._tcp", Security::StartTls, &Answers::imapStartTls);
    ask("_submissions._tcp", Security::Ssl, &Answers::smtp);
    ask("_submission._tcp", Security::StartTls, &Answers::smtpStartTls);
}

// For example: the domain file has failed, the well-known file is pending and the ISP database has
// an account; the loop stops at the pending one, and the ISP answer wins once that one fails.
void Discovery::settle()
{
    // The best source that has answered wins once every better one has failed.
    for (const auto &attempt : std::as_const(m_attempts)) {
        if (!attempt->done)
            return;
        if (attempt->account) {
            // Copied first, because cancel() clears m_attempts and the Attempt with it.
            const FoundAccount account = *attempt->account;
            cancel();
            emit found(account);
            return;
        }
    }
    // No attempts means the search was cancelled or never started.
    if (m_attempts.isEmpty())
        return;
    QStringList reasons;
    for (const auto &attempt : std::as_const(m_attempts))
        reasons.append(QStringLiteral("%1: %2").arg(attempt->name, attempt->why));
    // The reasons are gathered before cancel(), and cancel() runs before the signal, so a slot
    // that calls start() begins a fresh search.
    cancel();
    emit notFound(QStringLiteral("No settings were found for %1 (%2).")
                      .arg(m_parts.domain, reasons.join(QStringLiteral("; "))));
}

} // namespace mailstore::autoconfig
