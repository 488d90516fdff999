/*
 * Publishes a profile's served folders to the desktop's source registry, the Evolution data
 * server's sources directory, as one key file per folder, with a password in the Secret Service
 * stored under the same uid. Each uid joins a hash of the profile directory and a hash of the
 * folder's entry id, so a profile's files are found again by their file-name prefix. showInDesktop
 * stores each password before writing its file, then removes the profile's sources that are no
 * longer listed. removeSource does the reverse: it deletes the file before the password. Secret
 * Service failures throw TransportError and file failures throw StoreError.
 */
#include "mailstore/dav/DesktopSources.h"

#include "mailstore/core/Sqlite.h"
#include "mailstore/transport/Transport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <memory>

// GLib's headers name struct members "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace mailstore::dav {

namespace {

// Every uid starts with this, and profilePrefix adds a per-profile hash to it.
const QString UidPrefix = QStringLiteral("quorvel-");
const QString SourceSuffix = QStringLiteral(".source");

// The schema the registry looks passwords up with: only the uid is matched, so the origin
// attribute (which the registry sets on its own entries) names this program.
const SecretSchema &registrySchema()
{
    // With SECRET_SCHEMA_DONT_MATCH_NAME, lookups match only the attributes and ignore the schema
    // name, so the registry's own schema finds these entries. The attribute list ends with a null
    // name.
    static const SecretSchema schema = {"org.gnome.Evolution.Data.Source",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"e-source-uid", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"eds-origin", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return schema;
}

// Lets a GError be freed on every path, including when throwSecretError throws.
struct ErrorFree {
    void operator()(GError *error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of `raw`. A null error, as when a call fails without setting one, reads as "no
// answer".
[[noreturn]] void throwSecretError(const char *doing, const QString &uid, GError *raw)
{
    const ErrorPtr error(raw);
    throw TransportError(
        QStringLiteral("The Secret Service could not %1 the password of the "
                       "desktop source %2: %3")
            .arg(QLatin1String(doing), uid,
                 error ? QString::fromUtf8(error->message) : QStringLiteral("no answer")));
}

void storePassword(const QString &uid, const QString &label, const QByteArray &password)
{
    GError *error = nullptr;
    const QByteArray uid8 = uid.toUtf8();
    const QByteArray label8 = label.toUtf8();
    // A false result means failure, and `error` may or may not be set. The attribute pairs are
    // variadic and end with nullptr.
    if (!secret_password_store_sync(
            &registrySchema(), SECRET_COLLECTION_DEFAULT, label8.constData(), password.constData(),
            nullptr, &error, "e-source-uid", uid8.constData(), "eds-origin", "quorvel", nullptr))
        throwSecretError("store", uid, error);
}

void clearPassword(const QString &uid)
{
    GError *error = nullptr;
    const QByteArray uid8 = uid.toUtf8();
    // Returns whether an entry was removed; only the error tells a failure.
    secret_password_clear_sync(&registrySchema(), nullptr, &error, "e-source-uid", uid8.constData(),
                               nullptr);
    if (error)
        throwSecretError("remove", uid, error);
}

// Returns the first `hexDigits` hex characters of the SHA-256 of the UTF-8 text. For example, 12
// digits carry 48 bits.
QString shortHash(const QString &text, int hexDigits)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256)
                                   .toHex()
                                   .left(hexDigits));
}

// The start every uid of the profile's sources shares.
QString profilePrefix(const Profile &profile)
{
    // absolutePath lets a relative and an absolute path to one profile give the same prefix:
    // "quorvel-", 12 hex digits, then "-".
    return UidPrefix + shortHash(QDir(profile.directory).absolutePath(), 12) + u'-';
}

// A value as a GKeyFile reads it back unchanged: a folder's name is outside input, and a line
// break in it must not start a key or group of its own.
QByteArray keyFileValue(const QString &value)
{
    QByteArray out;
    const QByteArray utf8 = value.toUtf8();
    // Works byte by byte. Bytes of multibyte UTF-8 characters are 0x80 or above as unsigned, so
    // the default branch keeps them.
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case ' ':
            // Only a leading space is escaped, because a key file reader drops whitespace at the
            // start of a value.
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            // All other control bytes are dropped, not escaped. For example, a bell character
            // (0x07) vanishes from the name.
            if (static_cast<unsigned char>(c) >= 0x20)
                out += c;
        }
    }
    return out;
}

// The key-file group, backend name and parent stub that differ by collection kind, and whether an
// [Alarms] group is written.
struct KindKeys {
    const char *group;
    const char *backend;
    const char *parent;
    bool alarms;
};

KindKeys keysOf(CollectionKind kind)
{
    switch (kind) {
    case CollectionKind::Events:
        return {"Calendar", "caldav", "caldav-stub", true};
    case CollectionKind::Tasks:
        return {"Task List", "caldav", "caldav-stub", true};
    case CollectionKind::Contacts:
        return {"Address Book", "carddav", "carddav-stub", false};
    }
    // Reached only for a value outside the enum, which is then written as a calendar.
    return {"Calendar", "caldav", "caldav-stub", true};
}

QString labelOf(const DavFolder &folder)
{
    return folder.displayName + QStringLiteral(" (Quorvel)");
}

QStringList profileSourceFiles(const Profile &profile)
{
    // Lists only plain files named by the profile prefix and ending in ".source", sorted by name.
    const QDir dir(desktopSourcesDirectory());
    return dir.entryList({profilePrefix(profile) + u'*' + SourceSuffix}, QDir::Files, QDir::Name);
}

void removeSource(const QString &uid)
{
    // The file first: a registry that still saw it would ask for the password.
    const QString path = QDir(desktopSourcesDirectory()).filePath(uid + SourceSuffix);
    // A file that is already gone is not an error, so removal can be repeated.
    if (QFileInfo::exists(path) && !QFile::remove(path))
        throw StoreError(QStringLiteral("Cannot remove the desktop source %1").arg(path));
    // The password is cleared even when no file existed.
    clearPassword(uid);
}

} // namespace

QString desktopSourcesDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/evolution/sources");
}

QString desktopSourceUid(const Profile &profile, const DavFolder &folder)
{
    // Gives 8 + 12 + 1 + 16 = 37 characters, for example "quorvel-<12 hex>-<16 hex>".
    return profilePrefix(profile) + shortHash(folder.entryId, 16);
}

QByteArray desktopSourceText(const Profile &profile, const DavFolder &folder)
{
    const KindKeys keys = keysOf(folder.kind);
    const QUrl url = collectionUrl(profile, folder);
    // Security's Method is "tls" only for an https collection URL, and "none" otherwise.
    const bool tls = url.scheme() == u"https";
    QByteArray text;
    text += "[Data Source]\nDisplayName=" + keyFileValue(labelOf(folder)) +
            "\nEnabled=true\nParent=" + keys.parent + "\n\n";
    text += QByteArray("[") + keys.group + "]\nBackendName=" + keys.backend + "\n";
    // Calendars and task lists are marked selected. Address books get no Selected key.
    if (folder.kind != CollectionKind::Contacts)
        text += "Selected=true\n";
    text += "\n[Authentication]\nHost=" + keyFileValue(url.host()) +
            "\nMethod=plain/password\nPort=" + QByteArray::number(url.port()) +
            "\nRememberPassword=true\nUser=" + keyFileValue(profile.dav.user) + "\n\n";
    text += QByteArray("[Security]\nMethod=") + (tls ? "tls" : "none") + "\n\n";
    text += "[WebDAV Backend]\nResourcePath=" + keyFileValue(url.path()) + "\n\n";
    text += "[Offline]\nStaySynchronized=true\n\n";
    // The service is on this computer: asking it each minute costs next to nothing, and a change
    // that arrived by mail shows without the person refreshing.
    text += "[Refresh]\nEnabled=true\nIntervalMinutes=1\n";
    // Only events and task lists get an alarms group, because keysOf sets `alarms` only for them.
    if (keys.alarms)
        text += "\n[Alarms]\nIncludeMe=false\n";
    return text;
}

void showInDesktop(const Profile &profile, const QList<DavFolder> &folders,
                   const QByteArray &password)
{
    const QDir dir(desktopSourcesDirectory());
    // mkpath also makes any missing parent directories.
    if (!dir.mkpath(QStringLiteral(".")))
        throw StoreError(QStringLiteral("Cannot make the directory %1").arg(dir.path()));
    // The uids written in this call. Any other source of the profile is removed afterwards.
    QStringList written;
    for (const DavFolder &folder : folders) {
        const QString uid = desktopSourceUid(profile, folder);
        // The password first: the registry reads the file within seconds and then asks for it.
        storePassword(uid, labelOf(folder), password);
        // QSaveFile writes to a temporary file and renames it on commit, so the registry never
        // reads a half-written source.
        QSaveFile file(dir.filePath(uid + SourceSuffix));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(desktopSourceText(profile, folder)) < 0 || !file.commit())
            throw StoreError(QStringLiteral("Cannot write the desktop source %1: %2")
                                 .arg(file.fileName(), file.errorString()));
        written.append(uid);
    }
    // Stale sources are removed only after every folder was written without a throw.
    for (const QString &uid : desktopSourceUids(profile))
        if (!written.contains(uid))
            removeSource(uid);
}

void hideFromDesktop(const Profile &profile)
{
    // Removes every source file of the profile and its password. A throw stops the loop, leaving
    // the remaining sources in place.
    for (const QString &uid : desktopSourceUids(profile))
        removeSource(uid);
}

QStringList desktopSourceUids(const Profile &profile)
{
    QStringList uids;
    // chopped drops the ".source" suffix, seven characters, which leaves the uid.
    for (const QString &file : profileSourceFiles(profile))
        uids.append(file.chopped(SourceSuffix.size()));
    return uids;
}

} // namespace mailstore::dav
