#pragma once

// Finding the IMAP and SMTP servers of a mail address: the domain's autoconfig file, the ISP
// database in the same format, and RFC 6186 SRV records. Everything here is outside input: the
// file is bounded in size, may declare no DTD or entities, and every host name is checked before
// it is used.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace mailstore::autoconfig {

// What protects a connection. Servers offering plain text only are never suggested.
enum class Security {
    Ssl,      // TLS from the first byte (imaps://, smtps://)
    StartTls, // STARTTLS, required (imap://, smtp://)
};

enum class Authentication {
    Password, // the user's password
    OAuth2,   // an OAuth2 access token (the provider's own sign-in)
};

struct Server {
    QString host; // a checked DNS name or IP address
    quint16 port = 0;
    Security security = Security::Ssl;
    QString user; // placeholders replaced: the address, its local part or its domain
    Authentication authentication = Authentication::Password;

    // "imaps://host:port", "smtp://host:port", …: the URL form the profile keeps.
    [[nodiscard]] QString url(const QString &secureScheme, const QString &startTlsScheme) const;
    friend bool operator==(const Server &, const Server &) = default;
};

// The servers of one mail account, and where they were found ("autoconfig.example.org",
// "the ISP database", "DNS SRV records") for the person to see.
struct FoundAccount {
    Server imap;
    Server smtp;
    QString source;
    [[nodiscard]] QString imapUrl() const;
    [[nodiscard]] QString smtpUrl() const;
};

// An autoconfig file larger than this is not read.
constexpr qsizetype MaxConfigSize = 64 * 1024;

// Whether `host` may name a mail server: an IPv4 or IPv6 address, or a DNS name of letters,
// digits and hyphens in labels of 1 to 63 characters (253 at most in all).
[[nodiscard]] bool isHostName(const QString &host);

// The local part and the domain of `address`, or nothing when it is not local@domain with a
// valid domain.
struct AddressParts {
    QString localPart;
    QString domain;
};
[[nodiscard]] std::optional<AddressParts> splitAddress(const QString &address);

// Reads a clientConfig file (config-v1.1.xml) for `address`: its first IMAP incoming server and
// its first SMTP outgoing server that use TLS or STARTTLS and a password or OAuth2. Returns the
// account, or the reason it gives none in `why` (too large, not XML, a DTD, no usable server,
// only plain-text servers, a host name that is not one). Never throws.
struct ParseResult {
    std::optional<FoundAccount> account;
    QString why;
};
[[nodiscard]] ParseResult parseClientConfig(const QByteArray &xml, const QString &address);

// One SRV record.
struct SrvRecord {
    QString target; // "." when the service is not offered
    quint16 port = 0;
    quint16 priority = 0;
    quint16 weight = 0;
};

// Looks up SRV records. The real one is QDnsLookup; a test gives answers of its own.
class Resolver {
public:
    virtual ~Resolver() = default;
    // Starts looking up the SRV records of `name` ("_imaps._tcp.example.org") and calls `done`
    // on the calling thread with what was found (empty when nothing was, or the lookup failed),
    // unless `context` is gone by then. Never blocks and never throws.
    virtual void lookupSrv(const QString &name, QObject *context,
                           std::function<void(const QList<SrvRecord> &)> done) = 0;
};

// The resolver of the system, through QDnsLookup.
[[nodiscard]] std::unique_ptr<Resolver> systemResolver();

// Where the autoconfig files are asked for. "%DOMAIN%" is replaced by the checked mail domain,
// "%ADDRESS%" by the address, percent-encoded. Tests point them at a server of their own.
struct Sources {
    QString domainConfig =
        QStringLiteral("https://autoconfig.%DOMAIN%/mail/config-v1.1.xml?emailaddress=%ADDRESS%");
    QString wellKnownConfig =
        QStringLiteral("https://%DOMAIN%/.well-known/autoconfig/mail/config-v1.1.xml");
    QString ispDatabase = QStringLiteral("https://autoconfig.thunderbird.net/v1.1/%DOMAIN%");
};

// One search for an address's servers. Every source is asked at once; the answer is the best
// one found, in this order: the domain's autoconfig file, its well-known file, the ISP
// database, SRV records. Runs in the event loop of its thread and never blocks it.
class Discovery : public QObject {
    Q_OBJECT
public:
    // `resolver` null: the system's.
    explicit Discovery(Sources sources = {}, std::unique_ptr<Resolver> resolver = {},
                       QObject *parent = nullptr);
    ~Discovery() override;

    // How long each HTTP request may take.
    static constexpr int RequestTimeoutMs = 15000;

    // Starts looking for `address`'s servers, cancelling a search still running. Ends with
    // exactly one of found() or notFound() (notFound at once when the address is not one).
    void start(const QString &address);
    // Stops the search; neither signal follows.
    void cancel();
    [[nodiscard]] bool running() const { return !m_pending.isEmpty(); }

signals:
    // What is being asked now, for the person to see ("Asking autoconfig.example.org …").
    void progress(const QString &text);
    void found(const mailstore::autoconfig::FoundAccount &account);
    // Nothing usable was found; `why` says what each source answered.
    void notFound(const QString &why);

private:
    struct Attempt;
    void askHttp(int rank, const QString &urlTemplate, const QString &name);
    void askSrv(int rank);
    void settle();

    Sources m_sources;
    std::unique_ptr<Resolver> m_resolver;
    QNetworkAccessManager *m_network = nullptr; // child
    QString m_address;
    AddressParts m_parts;
    QList<std::shared_ptr<Attempt>> m_attempts; // by rank
    QList<QPointer<QNetworkReply>> m_pending;
    QObject *m_generation = nullptr; // child; replaced by each start(), so late answers are dropped
};

} // namespace mailstore::autoconfig
