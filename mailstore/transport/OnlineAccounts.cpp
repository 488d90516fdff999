/*
 * Reads the mail accounts of GNOME Online Accounts over the session D-Bus and turns one into
 * transport settings and a login secret. Every request goes through call, which blocks for at most
 * the given timeout and turns each D-Bus failure into a TransportError in words the person can act
 * on. mailAccounts reads all managed objects and keeps those with both the Account and Mail
 * interfaces. mailAccount, accountSecret and ensureCredentials each list the accounts again and
 * pick one by id, so nothing is cached between calls. serverUrl checks GOA's host strings before
 * they become imap(s) or smtp(s) URLs.
 */
#include "mailstore/transport/OnlineAccounts.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QScopeGuard>
#include <QUrl>

#include <algorithm>

namespace mailstore::onlineaccounts {

namespace {

// Bus names, object paths and interface names of the GOA D-Bus service; the last is the error name
// GOA returns when an account must be signed in again.
const QString Service = QStringLiteral("org.gnome.OnlineAccounts");
const QString ManagerPath = QStringLiteral("/org/gnome/OnlineAccounts");
const QString ObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString AccountInterface = QStringLiteral("org.gnome.OnlineAccounts.Account");
const QString MailInterface = QStringLiteral("org.gnome.OnlineAccounts.Mail");
const QString OAuth2Interface = QStringLiteral("org.gnome.OnlineAccounts.OAuth2Based");
const QString PasswordInterface = QStringLiteral("org.gnome.OnlineAccounts.PasswordBased");
const QString NotAuthorized = QStringLiteral("org.gnome.OnlineAccounts.Error.NotAuthorized");

using Interfaces = QMap<QString, QVariantMap>;

QString seconds(std::chrono::milliseconds timeout)
{
    // At most three significant digits: 20000 ms gives "20", and 1500 ms gives "1.5".
    return QString::number(double(timeout.count()) / 1000.0, 'g', 3);
}

QString signInAgain(const QString &id)
{
    return QStringLiteral("the account %1 of GNOME Online Accounts needs you to sign in again "
                          "(Settings, Online Accounts)")
        .arg(id);
}

// Calls `method` of GOA and returns the reply's arguments; throws TransportError with what the
// person can do about a failure. `id` names the account in messages (empty: none).
QList<QVariant> call(const QString &path, const QString &interface, const QString &method,
                     const QList<QVariant> &arguments, const QString &id,
                     std::chrono::milliseconds timeout)
{
    // The session bus is looked up on every call, so a bus that appears later is found.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw TransportError(QStringLiteral("GNOME Online Accounts is not running (there is no "
                                            "session bus: %1)")
                                 .arg(bus.lastError().message()));
    QDBusMessage message = QDBusMessage::createMethodCall(Service, path, interface, method);
    message.setArguments(arguments);
    // No service activation: GOA that is not running is reported, not waited for.
    message.setAutoStartService(false);
    // Blocks the calling thread until a reply, an error, or the timeout in milliseconds.
    const QDBusMessage reply = bus.call(message, QDBus::Block, int(timeout.count()));
    if (reply.type() == QDBusMessage::ReplyMessage)
        return reply.arguments();
    const QString error = reply.errorName();
    if (error == u"org.freedesktop.DBus.Error.ServiceUnknown" ||
        error == u"org.freedesktop.DBus.Error.NameHasNoOwner" ||
        error == u"org.freedesktop.DBus.Error.Disconnected")
        throw TransportError(QStringLiteral("GNOME Online Accounts is not running"));
    if (error == u"org.freedesktop.DBus.Error.NoReply" ||
        error == u"org.freedesktop.DBus.Error.Timeout")
        throw TransportError(
            QStringLiteral("GNOME Online Accounts did not answer within %1 seconds")
                .arg(seconds(timeout)));
    // NotAuthorized is turned into the sign-in advice only when an account id can be named;
    // otherwise it reaches the general message at the end.
    if (error == NotAuthorized && !id.isEmpty())
        throw TransportError(signInAgain(id));
    // These errors mean the account's object path or interface no longer exists on the bus.
    if (error == u"org.freedesktop.DBus.Error.UnknownObject" ||
        error == u"org.freedesktop.DBus.Error.UnknownMethod")
        throw TransportError(
            QStringLiteral("GNOME Online Accounts no longer has the account %1").arg(id));
    // GOA's own words (never a secret: the call failed) help with anything else.
    throw TransportError(QStringLiteral("GNOME Online Accounts refused %1%2: %3")
                             .arg(method, id.isEmpty() ? QString() : QStringLiteral(" for ") + id,
                                  reply.errorMessage()));
}

// a{sa{sv}}: the interfaces of one object with their properties.
Interfaces readInterfaces(const QDBusArgument &argument)
{
    // Reads the inner map of one entry, leaving the argument positioned so the caller can close
    // its own map entry.
    Interfaces interfaces;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString name;
        QVariantMap properties;
        argument.beginMapEntry();
        argument >> name >> properties;
        argument.endMapEntry();
        interfaces.insert(name, properties);
    }
    argument.endMap();
    return interfaces;
}

QString text(const QVariantMap &properties, const char *name)
{
    // A missing property reads as an empty string here, and as false in flag.
    return properties.value(QLatin1String(name)).toString();
}

bool flag(const QVariantMap &properties, const char *name)
{
    return properties.value(QLatin1String(name)).toBool();
}

MailAccount makeAccount(const QString &path, const Interfaces &interfaces)
{
    const QVariantMap account = interfaces.value(AccountInterface);
    const QVariantMap mail = interfaces.value(MailInterface);
    MailAccount a;
    a.objectPath = path;
    a.id = text(account, "Id");
    a.providerType = text(account, "ProviderType");
    a.providerName = text(account, "ProviderName");
    a.presentationIdentity = text(account, "PresentationIdentity");
    a.mailDisabled = flag(account, "MailDisabled");
    a.attentionNeeded = flag(account, "AttentionNeeded");
    a.emailAddress = text(mail, "EmailAddress");
    a.name = text(mail, "Name");
    a.imapSupported = flag(mail, "ImapSupported");
    a.imapHost = text(mail, "ImapHost");
    a.imapUserName = text(mail, "ImapUserName");
    a.imapUseSsl = flag(mail, "ImapUseSsl");
    a.imapUseTls = flag(mail, "ImapUseTls");
    a.smtpSupported = flag(mail, "SmtpSupported");
    a.smtpHost = text(mail, "SmtpHost");
    a.smtpUserName = text(mail, "SmtpUserName");
    a.smtpUseSsl = flag(mail, "SmtpUseSsl");
    a.smtpUseTls = flag(mail, "SmtpUseTls");
    a.smtpUseAuth = flag(mail, "SmtpUseAuth");
    // When an account offers both, OAuth2 is chosen over a password.
    a.credentials = interfaces.contains(OAuth2Interface)     ? Credentials::OAuth2
                    : interfaces.contains(PasswordInterface) ? Credentials::Password
                                                             : Credentials::Unknown;
    return a;
}

// "scheme://host:port" from a GOA host that may carry its own port; GOA's words are outside
// input, so anything but a host and a port is refused rather than passed into the URL.
QString serverUrl(const QString &host, bool implicitTls, const char *scheme, int implicitPort,
                  int startTlsPort, const QString &what, const QString &id)
{
    // The "//" prefix makes QUrl read the text as an authority, host[:port].
    // "imap.example.org:1993" passes with port 1993, while "user@host" fails the userInfo check
    // and "host/x" fails the path check.
    const QUrl parsed(QStringLiteral("//") + host.trimmed(), QUrl::StrictMode);
    if (host.trimmed().isEmpty() || !parsed.isValid() || parsed.host().isEmpty() ||
        !parsed.userInfo().isEmpty() || !parsed.path().isEmpty() || parsed.hasQuery() ||
        parsed.hasFragment())
        throw TransportError(
            QStringLiteral("The %1 server \"%2\" of the account %3 is no host name")
                .arg(what, host, id));
    QUrl url;
    // Implicit TLS adds "s" to the scheme, giving imaps or smtps.
    url.setScheme(QLatin1String(scheme) + (implicitTls ? QStringLiteral("s") : QString()));
    url.setHost(parsed.host());
    url.setPort(parsed.port(implicitTls ? implicitPort : startTlsPort));
    return url.toString();
}

} // namespace

QList<MailAccount> mailAccounts(std::chrono::milliseconds timeout)
{
    const QList<QVariant> reply =
        call(ManagerPath, ObjectManager, QStringLiteral("GetManagedObjects"), {}, {}, timeout);
    QList<MailAccount> accounts;
    // GetManagedObjects answers with one a{oa{sa{sv}}} argument, which arrives as a QDBusArgument.
    if (reply.isEmpty() || !reply.constFirst().canConvert<QDBusArgument>())
        throw TransportError(QStringLiteral("GNOME Online Accounts gave no list of accounts"));
    const QDBusArgument objects = reply.constFirst().value<QDBusArgument>();
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        objects.beginMapEntry();
        objects >> path;
        const Interfaces interfaces = readInterfaces(objects);
        objects.endMapEntry();
        if (interfaces.contains(AccountInterface) && interfaces.contains(MailInterface))
            accounts.append(makeAccount(path.path(), interfaces));
    }
    objects.endMap();
    // Sorting by object path gives a stable order that does not depend on the order the bus sent.
    std::sort(accounts.begin(), accounts.end(), [](const MailAccount &a, const MailAccount &b) {
        return a.objectPath < b.objectPath;
    });
    return accounts;
}

MailAccount mailAccount(const QString &id, std::chrono::milliseconds timeout)
{
    const QList<MailAccount> accounts = mailAccounts(timeout);
    // The first account whose Id matches is returned.
    const auto found = std::find_if(accounts.begin(), accounts.end(),
                                    [&](const MailAccount &a) { return a.id == id; });
    if (found == accounts.end())
        throw TransportError(QStringLiteral("GNOME Online Accounts has no mail account %1 "
                                            "(\"mailstore accounts\" lists them)")
                                 .arg(id));
    return *found;
}

TransportSettings transportSettings(const MailAccount &account)
{
    // The checks run in this order, so the first failing one names the problem.
    if (account.mailDisabled)
        throw TransportError(QStringLiteral("Mail is turned off for the account %1 in GNOME "
                                            "Online Accounts")
                                 .arg(account.id));
    if (!account.imapSupported || !account.smtpSupported)
        throw TransportError(
            QStringLiteral("The account %1 of GNOME Online Accounts has no IMAP and SMTP servers")
                .arg(account.id));
    if (account.credentials == Credentials::Unknown)
        throw TransportError(QStringLiteral("The account %1 of GNOME Online Accounts gives "
                                            "neither a password nor an access token")
                                 .arg(account.id));
    TransportSettings settings;
    settings.kind = TransportSettings::Kind::SmtpImap;
    settings.imapUrl = serverUrl(account.imapHost, account.imapUseSsl, "imap", 993, 143,
                                 QStringLiteral("IMAP"), account.id);
    settings.smtpUrl = serverUrl(account.smtpHost, account.smtpUseSsl, "smtp", 465, 587,
                                 QStringLiteral("SMTP"), account.id);
    // The IMAP user name is used for both servers, falling back to the e-mail address; GOA's SMTP
    // user name is not read.
    settings.user = !account.imapUserName.isEmpty() ? account.imapUserName : account.emailAddress;
    settings.onlineAccount = account.id;
    return settings;
}

Secret accountSecret(const QString &id, MailService service, std::chrono::milliseconds timeout)
{
    const MailAccount account = mailAccount(id, timeout);
    // An account flagged for attention is refused before any secret is asked for.
    if (account.attentionNeeded)
        throw TransportError(signInAgain(id));
    Secret result;
    QList<QVariant> reply;
    switch (account.credentials) {
    case Credentials::OAuth2:
        result.method = LoginMethod::OAuth2;
        reply = call(account.objectPath, OAuth2Interface, QStringLiteral("GetAccessToken"), {}, id,
                     timeout);
        break;
    case Credentials::Password:
        result.method = LoginMethod::Password;
        // A password account keeps separate IMAP and SMTP passwords, and the argument selects
        // which one.
        reply = call(account.objectPath, PasswordInterface, QStringLiteral("GetPassword"),
                     {service == MailService::Smtp ? QStringLiteral("smtp-password")
                                                   : QStringLiteral("imap-password")},
                     id, timeout);
        break;
    case Credentials::Unknown:
        throw TransportError(QStringLiteral("The account %1 of GNOME Online Accounts gives "
                                            "neither a password nor an access token")
                                 .arg(id));
    }
    // QString's copies cannot all be wiped; the one this function makes is.
    QByteArray secret = reply.isEmpty() ? QByteArray() : reply.constFirst().toString().toUtf8();
    // The guard overwrites the local copy on every exit, including the throw just below.
    const auto wipe = qScopeGuard([&] { secret.fill('\0'); });
    if (secret.isEmpty())
        throw TransportError(QStringLiteral("GNOME Online Accounts gave no %1 for the account %2")
                                 .arg(result.method == LoginMethod::OAuth2
                                          ? QStringLiteral("access token")
                                          : QStringLiteral("password"),
                                      id));
    // Building the result from data and size gives it its own buffer. Otherwise both would share
    // one buffer, and fill would detach into a fresh copy, leaving the shared secret bytes
    // unwiped.
    result.secret = QByteArray(secret.constData(), secret.size());
    return result;
}

void ensureCredentials(const QString &id, std::chrono::milliseconds timeout)
{
    // The account's own object path is needed for the call. EnsureCredentials returns nothing used
    // here; a failure reaches the caller as call's TransportError.
    const MailAccount account = mailAccount(id, timeout);
    (void)call(account.objectPath, AccountInterface, QStringLiteral("EnsureCredentials"), {}, id,
               timeout);
}

} // namespace mailstore::onlineaccounts
