// A stand-in for GNOME Online Accounts on the session bus that tst_onlineaccounts starts:
//
//     fakegoa ACCOUNTS.json
//
// Owns org.gnome.OnlineAccounts, answers ObjectManager.GetManagedObjects at
// /org/gnome/OnlineAccounts and OAuth2Based.GetAccessToken / PasswordBased.GetPassword at each
// account's object, as GOA 3.46 does, from ACCOUNTS.json, read at every call:
//
//     {"silent": false,
//      "accounts": [{"path": "account_1", "Account": {"Id": …, …}, "Mail": {…},
//                    "OAuth2Based": {"AccessToken": "…"} or {"Error": "…NotAuthorized"},
//                    "EnsureCredentials": {"AccessToken": "…"} or {"Error": "…"},
//                    "PasswordBased": {"imap-password": "…"}}]}
//
// An account's interfaces are the keys it has ("Account", "Mail", "OAuth2Based",
// "PasswordBased"). Account.EnsureCredentials answers as its entry says: a new AccessToken that
// GetAccessToken gives from then on, or an Error, after which the account's AttentionNeeded is
// true (both kept until fakegoa ends). With "silent" it never answers. Each method call is appended
// to ACCOUNTS.json.calls with its arguments ("GetPassword account_2 smtp-password"). Prints "ready"
// once the name is owned.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cstdio>

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;
// With qDBusRegisterMetaType in main, these let the managed-objects map go into a QVariant and
// marshal as a{oa{sa{sv}}}.
Q_DECLARE_METATYPE(InterfaceMap)
Q_DECLARE_METATYPE(ManagedObjects)

namespace {

// The object is registered here with SubPath, so calls to account objects below Root/Accounts/
// reach the same handler.
const QString Root = QStringLiteral("/org/gnome/OnlineAccounts");
// JSON keys are appended to this to form interface names, so "Mail" becomes
// org.gnome.OnlineAccounts.Mail.
const QString Prefix = QStringLiteral("org.gnome.OnlineAccounts.");

// One virtual object answers for Root and every path under it. Configuration is re-read on every
// call, so a test may rewrite the JSON between calls. Only the EnsureCredentials outcomes persist
// in memory.
class FakeGoa final : public QDBusVirtualObject {
public:
    explicit FakeGoa(QString configPath) : m_configPath(std::move(configPath)) {}

    // No introspection data is offered, so callers must already know the interfaces and methods.
    QString introspect(const QString &) const override { return {}; }

    // The call is recorded before the silent check, so calls left unanswered still show in .calls.
    // The record is the member, the last path segment, then each argument's text: GetPassword on
    // …/Accounts/account_2 with "smtp-password" is "GetPassword account_2 smtp-password". Calls on
    // Root record "OnlineAccounts". Returning true in every case keeps Qt from sending a reply of
    // its own.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QJsonObject config = read();
        QStringList call{message.member(), message.path().section(u'/', -1)};
        for (const QVariant &argument : message.arguments())
            call << argument.toString();
        record(call.join(u' '));
        if (config.value(QStringLiteral("silent")).toBool()) {
            // A delayed reply stops Qt answering automatically, so the caller waits until its own
            // timeout.
            message.setDelayedReply(true); // and never answered
            return true;
        }
        QDBusMessage reply = answer(message, config);
        connection.send(reply);
        return true;
    }

private:
    // A missing file ends fakegoa. Text that is not a JSON object gives an empty object, which
    // means no accounts and not silent.
    [[nodiscard]] QJsonObject read() const
    {
        QFile file(m_configPath);
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(m_configPath));
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // Appends one line per call to the config path plus ".calls". A failed open or write is fatal.
    void record(const QString &call) const
    {
        QFile file(m_configPath + QStringLiteral(".calls"));
        if (!file.open(QIODevice::Append) || file.write(call.toUtf8() + '\n') < 0)
            qFatal("cannot record a call");
    }

    // GetManagedObjects is checked by member and path only, not interface. Other calls go to the
    // first account whose path matches. A known path with an unmatched method gives UnknownMethod,
    // and an unknown path gives UnknownObject.
    [[nodiscard]] QDBusMessage answer(const QDBusMessage &message, const QJsonObject &config)
    {
        const QJsonArray accounts = config.value(QStringLiteral("accounts")).toArray();
        if (message.path() == Root && message.member() == u"GetManagedObjects") {
            ManagedObjects objects;
            for (const QJsonValue &value : accounts) {
                const QJsonObject account = value.toObject();
                const QString path = account.value(QStringLiteral("path")).toString();
                InterfaceMap interfaces;
                // Every key except path and EnsureCredentials becomes an interface, but only
                // Account and Mail carry properties; the others get empty maps. So {path, Account,
                // OAuth2Based, EnsureCredentials} yields two interfaces.
                for (auto it = account.begin(); it != account.end(); ++it)
                    if (it.key() != u"path" && it.key() != u"EnsureCredentials")
                        interfaces.insert(Prefix + it.key(),
                                          it.key() == u"Account" || it.key() == u"Mail"
                                              ? it.value().toObject().toVariantMap()
                                              : QVariantMap());
                // operator[] adds an Account interface if the JSON had none, so a failed
                // EnsureCredentials always shows AttentionNeeded.
                if (m_attentionNeeded.contains(path))
                    interfaces[Prefix + QStringLiteral("Account")].insert(
                        QStringLiteral("AttentionNeeded"), true);
                objects.insert(QDBusObjectPath(Root + QStringLiteral("/Accounts/") + path),
                               interfaces);
            }
            return message.createReply(QVariant::fromValue(objects));
        }
        for (const QJsonValue &value : accounts) {
            const QJsonObject account = value.toObject();
            const QString path = account.value(QStringLiteral("path")).toString();
            if (message.path() != Root + QStringLiteral("/Accounts/") + path)
                continue;
            if (message.interface() == Prefix + QStringLiteral("Account") &&
                message.member() == u"EnsureCredentials") {
                const QJsonObject ensure =
                    account.value(QStringLiteral("EnsureCredentials")).toObject();
                // Error is checked before AccessToken, and a failure leaves any earlier refreshed
                // token in place.
                if (ensure.contains(QStringLiteral("Error"))) {
                    m_attentionNeeded.insert(path);
                    return message.createErrorReply(
                        ensure.value(QStringLiteral("Error")).toString(),
                        QStringLiteral("Credentials not valid"));
                }
                if (ensure.contains(QStringLiteral("AccessToken")))
                    m_refreshed.insert(path,
                                       ensure.value(QStringLiteral("AccessToken")).toString());
                // Success replies with the single integer 3600, whether or not a new token was
                // given.
                return message.createReply(3600);
            }
            // An account without an OAuth2Based key falls through to UnknownMethod.
            if (message.interface() == Prefix + QStringLiteral("OAuth2Based") &&
                message.member() == u"GetAccessToken" &&
                account.contains(QStringLiteral("OAuth2Based"))) {
                const QJsonObject oauth2 = account.value(QStringLiteral("OAuth2Based")).toObject();
                // A configured Error wins even over a token refreshed by EnsureCredentials.
                if (oauth2.contains(QStringLiteral("Error")))
                    return message.createErrorReply(
                        oauth2.value(QStringLiteral("Error")).toString(),
                        QStringLiteral("Failed to refresh the token"));
                // A refreshed token replaces the JSON one. With neither, the token is an empty
                // string.
                const QString token =
                    m_refreshed.value(path, oauth2.value(QStringLiteral("AccessToken")).toString());
                // A list makes two reply arguments, the token and 3600, rather than one.
                return message.createReply(QList<QVariant>{token, 3600});
            }
            // A GetPassword with no argument falls through to UnknownMethod.
            if (message.interface() == Prefix + QStringLiteral("PasswordBased") &&
                message.member() == u"GetPassword" &&
                account.contains(QStringLiteral("PasswordBased")) &&
                !message.arguments().isEmpty()) {
                const QJsonObject passwords =
                    account.value(QStringLiteral("PasswordBased")).toObject();
                const QString id = message.arguments().constFirst().toString();
                // Each key under PasswordBased is a password id, so "imap-password" answers only
                // that id.
                if (!passwords.contains(id))
                    return message.createErrorReply(Prefix + QStringLiteral("Error.Failed"),
                                                    QStringLiteral("No such password: ") + id);
                return message.createReply(passwords.value(id).toString());
            }
            return message.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                QStringLiteral("No such method"));
        }
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                        QStringLiteral("No such object"));
    }

    QString m_configPath;
    QSet<QString> m_attentionNeeded;    // accounts whose EnsureCredentials failed
    QMap<QString, QString> m_refreshed; // accounts whose EnsureCredentials gave a new token
};

} // namespace

// Exits 2 on bad usage and 1 when it cannot serve. Otherwise it runs until killed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().size() != 2) {
        std::fputs("usage: fakegoa ACCOUNTS.json\n", stderr);
        return 2;
    }
    // These must be registered before any reply is built, or the managed-objects map cannot be
    // marshalled.
    qDBusRegisterMetaType<InterfaceMap>();
    qDBusRegisterMetaType<ManagedObjects>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // goa lives on main's stack, so it outlives app.exec and the bus registration that points to
    // it.
    FakeGoa goa(app.arguments().at(1));
    // The object is registered before the name is claimed, so a client that sees the name already
    // finds the object.
    if (!bus.isConnected() || !bus.registerVirtualObject(Root, &goa, QDBusConnection::SubPath) ||
        !bus.registerService(QStringLiteral("org.gnome.OnlineAccounts"))) {
        std::fprintf(stderr, "fakegoa: cannot serve on the session bus: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    // "ready" is printed only after both registrations and flushed at once, so a parent reading a
    // pipe sees it without waiting for buffers.
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}
