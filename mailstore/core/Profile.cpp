/*
 * Reads, checks, creates and writes a mail profile: a directory holding profile.ini and the store
 * files it names. load() tightens the directory's permissions, reads profile.ini through
 * QSettings, fills defaults for missing keys and rejects an incomplete profile or store names that
 * leave the directory. create() runs validate() before touching the disk, then makes a private
 * directory and its first store. save() writes every key to a temporary ini whose bytes then
 * replace profile.ini, and addStore() calls save() after each new store. TextSettings gives load()
 * and save() the same key names for the transport's text fields.
 */
#include "mailstore/core/Profile.h"

#include "platform/AtomicFile.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

namespace mailstore {

namespace {
const QString IniName = QStringLiteral("profile.ini");

// The transport's texts as profile.ini names them; one missing there reads as its default.
const std::pair<const char *, QString TransportSettings::*> TextSettings[] = {
    {"transport/post_office", &TransportSettings::postOffice},
    {"transport/smtp", &TransportSettings::smtpUrl},
    {"transport/imap", &TransportSettings::imapUrl},
    {"transport/user", &TransportSettings::user},
    {"transport/password_command", &TransportSettings::passwordCommand},
    {"transport/imap_folder", &TransportSettings::imapFolder},
    {"transport/oauth2_token_command", &TransportSettings::oauth2TokenCommand},
    {"transport/oauth2_mechanism", &TransportSettings::oauth2Mechanism},
    {"transport/online_account", &TransportSettings::onlineAccount},
    {"transport/proxy", &TransportSettings::proxy},
};

} // namespace

// A loose shape check: exactly one '@' (first index equals last), not at either end, and no
// whitespace, angle brackets or commas anywhere. "a@b" passes; "@b", "a@", "a@b@c" and "Ann <a@b>"
// fail.
bool Profile::isAddress(const QString &address)
{
    const qsizetype at = address.indexOf(u'@');
    return at > 0 && at == address.lastIndexOf(u'@') && at < address.size() - 1 &&
           std::none_of(address.begin(), address.end(),
                        [](QChar c) { return c.isSpace() || c == u'<' || c == u'>' || c == u','; });
}

namespace {

// Fails when the strict parse is invalid, the scheme is not one of `schemes`, or the host is
// empty; the message shows the first scheme as the expected form, so "smtp.example:25" without a
// scheme is rejected under --smtp.
void checkUrl(const QString &url, const QStringList &schemes, const char *option)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || !schemes.contains(parsed.scheme()) || parsed.host().isEmpty())
        // The URL is shown without a user or password someone may have typed into it.
        throw StoreError(QStringLiteral("%1 needs a URL of the form %2://host[:port]: \"%3\"")
                             .arg(QLatin1String(option), schemes.first(),
                                  parsed.isValid() ? parsed.toString(QUrl::RemoveUserInfo)
                                                   : QStringLiteral("(not a URL)")));
}
} // namespace

// A non-empty MAILSTORE_PROFILE wins; otherwise the profile sits under the generic data location
// in Drumel/Mail/default.
QString Profile::defaultDirectory()
{
    const QString fromEnvironment = qEnvironmentVariable("MAILSTORE_PROFILE");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Drumel/Mail/default");
}

// Picks a directory under Drumel/Folders named after the profile directory's last component,
// trying name, name-2, name-3 and so on. It returns the first candidate that is absent or an empty
// real directory; for a profile "/x/work" whose Folders/work holds files and with no work-2
// present, the result is .../Folders/work-2. The loop has no upper bound.
QString Profile::newFilesDirectory(const QString &profileDirectory)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/Drumel/Folders/");
    // cleanPath drops a trailing slash, so "/x/work/" still yields "work"; "/" yields an empty
    // name, which becomes "default" like any name starting with a dot.
    QString name = QFileInfo(QDir::cleanPath(profileDirectory)).fileName();
    if (name.isEmpty() || name.startsWith(u'.'))
        name = QStringLiteral("default");
    for (int n = 1;; ++n) {
        const QString candidate = base + (n == 1 ? name : name + u'-' + QString::number(n));
        const QFileInfo info(candidate);
        // A dangling symlink does not exist for QFileInfo but is still a symlink, so it is skipped
        // here rather than reused.
        if (!info.exists() && !info.isSymLink())
            return candidate;
        if (info.isDir() && !info.isSymLink() &&
            QDir(candidate).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                    QDir::NoDotAndDotDot))
            return candidate;
    }
}

// Checks run in order and the first failing one throws, so only one problem is reported at a time.
void Profile::validate(const QString &address, const TransportSettings &transport,
                       int intervalSeconds)
{
    if (!isAddress(address))
        throw StoreError(QStringLiteral("\"%1\" is not an e-mail address").arg(address));
    if (intervalSeconds < 1)
        throw StoreError(QStringLiteral("The send/receive interval must be at least 1 second"));
    if (transport.maxMessageSize < 1)
        throw StoreError(QStringLiteral("--max-message-size needs a positive number of bytes"));
    if (transport.kind == TransportSettings::Kind::PostOffice) {
        if (transport.postOffice.isEmpty())
            throw StoreError(QStringLiteral("--post-office needs a directory"));
        // Post-office profiles skip every check below: URLs, user, login commands, folder name,
        // proxy and rate.
        return;
    }
    checkUrl(transport.smtpUrl, {QStringLiteral("smtp"), QStringLiteral("smtps")}, "--smtp");
    checkUrl(transport.imapUrl, {QStringLiteral("imap"), QStringLiteral("imaps")}, "--imap");
    if (transport.user.isEmpty())
        throw StoreError(QStringLiteral("--user needs a user name"));
    // Without a password command the password comes from the Secret Service.
    if (!transport.passwordCommand.trimmed().isEmpty() &&
        !transport.oauth2TokenCommand.trimmed().isEmpty())
        throw StoreError(
            QStringLiteral("--password-command and --oauth2-token-command exclude each other"));
    // An online account gives its own login; a command beside it would never be run.
    if (!transport.onlineAccount.isEmpty() && (!transport.passwordCommand.trimmed().isEmpty() ||
                                               !transport.oauth2TokenCommand.trimmed().isEmpty()))
        throw StoreError(QStringLiteral("--online-account excludes --password-command and "
                                        "--oauth2-token-command"));
    // An empty mechanism is accepted; any other value must be one of the two names exactly, in
    // lower case.
    if (!transport.oauth2Mechanism.isEmpty() && transport.oauth2Mechanism != u"xoauth2" &&
        transport.oauth2Mechanism != u"oauthbearer")
        throw StoreError(QStringLiteral("--oauth2-mechanism is \"xoauth2\" or \"oauthbearer\", "
                                        "not \"%1\"")
                             .arg(transport.oauth2Mechanism));
    // An empty folder name fails here, so an SMTP/IMAP profile always needs one.
    if (!isImapFolderName(transport.imapFolder))
        throw StoreError(QStringLiteral("--imap-folder needs a folder name of printable ASCII "
                                        "without quotes, backslashes, \"*\" or \"%\": \"%1\"")
                             .arg(transport.imapFolder));
    if (!transport.proxy.isEmpty())
        checkUrl(transport.proxy, {QStringLiteral("http"), QStringLiteral("socks5")}, "--proxy");
    if (transport.maxMessagesPerMinute < 1)
        throw StoreError(QStringLiteral("--max-per-minute needs at least 1 message a minute"));
}

bool Profile::isImapFolderName(const QString &name)
{
    // INBOX is the person's; a name of ours must not reach it or match other folders.
    return !name.isEmpty() && name.size() <= 200 &&
           name.compare(u"INBOX", Qt::CaseInsensitive) != 0 &&
           std::all_of(name.begin(), name.end(),
                       [](QChar c) {
                           // '&' is refused as well because in IMAP mailbox names it opens a
                           // modified UTF-7 sequence. Examples: "Drumel Sent" passes; "inbox", "
                           // Sent" and "a*b" fail.
                           return c.unicode() >= 0x20 && c.unicode() < 0x7f && c != u'"' &&
                                  c != u'\\' && c != u'*' && c != u'%' && c != u'&';
                       }) &&
           !name.startsWith(u' ') && !name.endsWith(u' ');
}

// Builds a Profile from profile.ini alone; no store file is opened or checked for existence here.
Profile Profile::load(const QString &directory)
{
    const QString ini = directory + u'/' + IniName;
    if (!QFileInfo(ini).isFile())
        throw StoreError(
            QStringLiteral("No mail profile in %1 (create one with \"mailstore init\")")
                .arg(directory));
    // A profile made by an older version, or under a looser umask, is tightened here, at its
    // next open: the stores, their -wal and -shm files, the key book and profile.ini (0600 in a
    // 0700 directory). One that is not this user's to change is read as it is.
    (void)makePrivateDirectory(directory);
    QSettings s(ini, QSettings::IniFormat);
    if (s.status() != QSettings::NoError)
        throw StoreError(QStringLiteral("The mail profile %1 cannot be read").arg(ini));
    Profile p;
    p.directory = directory;
    p.address = s.value("account/address").toString();
    p.displayName = s.value("account/name").toString();
    const QString kind = s.value("transport/kind").toString();
    // Any kind other than "smtp-imap", a missing key included, reads as a post office.
    p.transport.kind = kind == u"smtp-imap" ? TransportSettings::Kind::SmtpImap
                                            : TransportSettings::Kind::PostOffice;
    // A missing key takes the value a default-constructed TransportSettings holds for that member.
    for (const auto &[key, member] : TextSettings)
        p.transport.*member = s.value(key, TransportSettings{}.*member).toString();
    p.transport.maxMessagesPerMinute =
        s.value("transport/max_per_minute", TransportSettings::DefaultMaxMessagesPerMinute).toInt();
    // A missing, non-numeric (toInt gives 0) or non-positive rate falls back to the default
    // instead of failing.
    if (p.transport.maxMessagesPerMinute < 1)
        p.transport.maxMessagesPerMinute = TransportSettings::DefaultMaxMessagesPerMinute;
    // Unlike the rate, a present but unusable size throws; an absent key keeps the default from
    // TransportSettings.
    if (s.contains("transport/max_message_size")) {
        bool ok = false;
        p.transport.maxMessageSize = s.value("transport/max_message_size").toLongLong(&ok);
        if (!ok || p.transport.maxMessageSize < 1)
            throw StoreError(
                QStringLiteral("The mail profile %1 has an unusable transport/max_message_size: "
                               "\"%2\" (it needs a positive number of bytes)")
                    .arg(ini, s.value("transport/max_message_size").toString()));
    }
    // The interval is not range-checked on load; validate() checks it only when a profile is
    // created.
    p.intervalSeconds = s.value("transport/interval", 60).toInt();
    p.offline = s.value("transport/offline", false).toBool();
    p.storeFiles = s.value("stores/files").toStringList();
    p.dav.enabled = s.value("dav/enabled", true).toBool();
    p.dav.port = s.value("dav/port", 0).toInt();
    // An out-of-range port reads as 0, the same as a missing key.
    if (p.dav.port < 0 || p.dav.port > 65535)
        p.dav.port = 0;
    p.dav.user = s.value("dav/user", DavSettings::DefaultUser).toString();
    if (p.dav.user.isEmpty())
        p.dav.user = DavSettings::DefaultUser;
    // Only the exact text "network" opens the server beyond loopback; anything else keeps it
    // local.
    p.dav.reach = s.value("dav/reach").toString() == u"network" ? DavSettings::Reach::Network
                                                                : DavSettings::Reach::Loopback;
    p.dav.certificate = s.value("dav/certificate").toString();
    p.dav.key = s.value("dav/key").toString();
    // When both are missing, the message names the address.
    if (p.address.isEmpty() || p.storeFiles.isEmpty())
        throw StoreError(QStringLiteral("The mail profile %1 is incomplete (no %2)")
                             .arg(ini, p.address.isEmpty() ? QStringLiteral("address")
                                                           : QStringLiteral("store")));
    // Store entries must be plain names inside the profile directory: "../x", "a/b" and ".hidden"
    // all throw.
    for (const QString &file : p.storeFiles)
        if (file.contains(u'/') || file.startsWith(u'.'))
            throw StoreError(
                QStringLiteral("The mail profile %1 names a store outside it: %2").arg(ini, file));
    return p;
}

// Nothing is written before validate() passes and the existing-profile check clears. create()
// itself never calls save(): in the default branch profile.ini is written by addStore(), while
// with `makeStore` the profile reaches disk only if that callback saves it.
Profile Profile::create(const QString &directory, const QString &address,
                        const QString &displayName, const TransportSettings &transport,
                        int intervalSeconds, bool offline, const StoreMaker &makeStore)
{
    validate(address, transport, intervalSeconds);
    if (QFileInfo::exists(directory + u'/' + IniName))
        throw StoreError(QStringLiteral("A mail profile exists already in %1").arg(directory));
    if (!makePrivateDirectory(directory))
        throw StoreError(QStringLiteral("Cannot create the folder %1").arg(directory));
    Profile p;
    p.directory = directory;
    p.address = address;
    p.displayName = displayName.isEmpty() ? address : displayName;
    p.transport = transport;
    if (p.transport.kind == TransportSettings::Kind::PostOffice)
        p.transport.postOffice = QDir(transport.postOffice).absolutePath();
    p.intervalSeconds = intervalSeconds;
    p.offline = offline;
    if (makeStore)
        makeStore(p, QStringLiteral("Personal Folders"));
    else
        p.addStore(QStringLiteral("Personal Folders"), skPersonal, Store::Folders::Defaults);
    return p;
}

void Profile::save() const
{
    const QString ini = directory + u'/' + IniName;
    const QString temporary = ini + QStringLiteral(".new");
    // A leftover .new file from an interrupted save is removed first so QSettings does not merge
    // its stale keys into this write.
    QFile::remove(temporary);
    {
        QSettings s(temporary, QSettings::IniFormat);
        s.setValue("account/address", address);
        s.setValue("account/name", displayName);
        s.setValue("transport/kind", transport.kind == TransportSettings::Kind::SmtpImap
                                         ? QStringLiteral("smtp-imap")
                                         : QStringLiteral("post-office"));
        for (const auto &[key, member] : TextSettings)
            s.setValue(key, transport.*member);
        s.setValue("transport/max_message_size", transport.maxMessageSize);
        s.setValue("transport/max_per_minute", transport.maxMessagesPerMinute);
        s.setValue("transport/interval", intervalSeconds);
        s.setValue("transport/offline", offline);
        s.setValue("stores/files", storeFiles);
        s.setValue("dav/enabled", dav.enabled);
        s.setValue("dav/port", dav.port);
        s.setValue("dav/user", dav.user);
        s.setValue("dav/reach", dav.reach == DavSettings::Reach::Network
                                    ? QStringLiteral("network")
                                    : QStringLiteral("loopback"));
        s.setValue("dav/certificate", dav.certificate);
        s.setValue("dav/key", dav.key);
        s.sync();
        if (s.status() != QSettings::NoError)
            throw StoreError(QStringLiteral("Cannot write the mail profile %1").arg(ini));
    }
    QFile file(temporary);
    // profile.ini is replaced from the temporary file's bytes through writeFileAtomically rather
    // than rewritten by QSettings in place. On failure the .new file stays behind and the next
    // save() removes it.
    if (!file.open(QIODevice::ReadOnly) || !writeFileAtomically(ini, file.readAll()))
        throw StoreError(QStringLiteral("Cannot write the mail profile %1").arg(ini));
    file.remove();
}

// The store is created under a fresh UUID name before it is recorded, so a throwing Store::create
// leaves storeFiles unchanged. If save() then throws, the new name is already in storeFiles in
// memory. Returns the store's full path.
QString Profile::addStore(const QString &displayName, StoreKind kind, Store::Folders folders)
{
    const QString file =
        QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".store");
    const QString path = directory + u'/' + file;
    (void)Store::create(path, displayName, kind, folders);
    storeFiles.append(file);
    save();
    return path;
}

// Paths follow the order of storeFiles, joined to the profile directory.
QStringList Profile::storePaths() const
{
    QStringList paths;
    for (const QString &file : storeFiles)
        paths.append(directory + u'/' + file);
    return paths;
}

} // namespace mailstore
