/*
 * Maps store folders to directories below a root and decides what each entry of a folder directory
 * is. Locations are slash-joined paths relative to the root, with the empty string for the root
 * itself; folderDirectory, childLocation and parentLocation convert between them. The small
 * settings and display-name files are read with a size cap and written atomically. Item file names
 * are classified and made here: iCalendar and vCard files by suffix at the top level, mail as cur/
 * or new/ paths. New names come from UIDs, from fresh Maildir keys, or from numbering that avoids
 * taken names.
 */
#include "mailstore/vdir/VdirLayout.h"

#include "platform/AtomicFile.h"
#include "platform/NoFollow.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

namespace mailstore::vdir {

QString folderDirectory(const QString &root, const QString &location)
{
    return location.isEmpty() ? root : root + u'/' + location;
}

QString childLocation(const QString &parentLocation, const QString &name)
{
    return parentLocation.isEmpty() ? name : parentLocation + u'/' + name;
}

QString parentLocation(const QString &location)
{
    // Example: Calendar/Work gives Calendar, and Calendar gives the empty root location.
    const qsizetype slash = location.lastIndexOf(u'/');
    return slash < 0 ? QString() : location.left(slash);
}

QString directoryNameFor(const QString &folderName)
{
    QString out;
    // Replaces separators and control characters so the name stays one path component, then
    // replaces every leading dot: ..x becomes __x.
    for (const QChar c : folderName)
        out += (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control) ? u'_' : c;
    while (out.startsWith(u'.'))
        out.replace(0, 1, u'_');
    return out.trimmed().isEmpty() ? QStringLiteral("folder") : out;
}

FolderSettings readFolderSettings(const QString &directory)
{
    FolderSettings s;
    // At most 4096 bytes are read, and a missing or unreadable file leaves both fields at their
    // defaults.
    const auto text = readRegularFile(directory + u'/' + FolderSettingsFile, 4096);
    if (!text)
        return s;
    // Each key=value line is trimmed. Lines without = or with a non-integer value are skipped, and
    // a later valid line for a key overrides an earlier one.
    for (const QByteArray &line : text->split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq).trimmed();
        bool ok = false;
        const int value = line.mid(eq + 1).trimmed().toInt(&ok);
        if (!ok)
            continue;
        // Out-of-range values are ignored: item-type must be 0 to 6, and default-folder must be
        // above 0.
        if (key == "item-type" && value >= 0 && value <= 6)
            s.itemType = value;
        else if (key == "default-folder" && value > 0)
            s.defaultFolder = value;
    }
    return s;
}

bool writeFolderSettings(const QString &directory, int itemType, int defaultFolder)
{
    QByteArray text = "item-type=" + QByteArray::number(itemType) + '\n';
    // A zero default folder writes no line, which reads back as 0.
    if (defaultFolder)
        text += "default-folder=" + QByteArray::number(defaultFolder) + '\n';
    return writeFileAtomically(directory + u'/' + FolderSettingsFile, text);
}

QString readDisplayName(const QString &directory)
{
    const auto text = readRegularFile(directory + u'/' + DisplayNameFile, 4096);
    if (text) {
        // Only the first line counts. An empty name or one with a slash falls back to the
        // directory's own name.
        const QString name = QString::fromUtf8(*text).section(u'\n', 0, 0).trimmed();
        if (!name.isEmpty() && !name.contains(u'/'))
            return name;
    }
    return QFileInfo(directory).fileName();
}

bool writeDisplayName(const QString &directory, const QString &name)
{
    return writeFileAtomically(directory + u'/' + DisplayNameFile, name.toUtf8());
}

bool isMaildir(const QString &directory)
{
    // Either message subdirectory is enough; tmp/ alone does not make a Maildir.
    return entryKind(directory + QStringLiteral("/cur")) == ::EntryKind::Directory ||
           entryKind(directory + QStringLiteral("/new")) == ::EntryKind::Directory;
}

bool isHiddenName(const QString &name)
{
    return name.startsWith(u'.');
}

bool isICalendarFileName(const QString &name)
{
    return name.endsWith(ICalendarSuffix, Qt::CaseInsensitive);
}

bool isVCardFileName(const QString &name)
{
    return name.endsWith(VCardSuffix, Qt::CaseInsensitive);
}

namespace {

bool isMailFileName(const QString &name)
{
    // Both prefixes are four characters long, which is why isItemFileName and mailKeyOf skip the
    // first four characters with mid(4).
    return name.startsWith(MailFilePrefixes.at(0)) || name.startsWith(MailFilePrefixes.at(1));
}

} // namespace

bool isItemFileName(const QString &name)
{
    const qsizetype slash = name.indexOf(u'/');
    // A name with a slash is an item only as a mail file: cur/ or new/, then a non-empty,
    // non-hidden name with no further slash. A name without a slash must be a visible .ics or .vcf
    // file.
    if (slash >= 0)
        return isMailFileName(name) && name.size() > 4 && !isHiddenName(name.mid(4)) &&
               name.indexOf(u'/', 4) < 0;
    return !isHiddenName(name) && (isICalendarFileName(name) || isVCardFileName(name));
}

ItemFormat formatOfFileName(const QString &name)
{
    if (isMailFileName(name))
        return ItemFormat::Mail;
    // Any other name, valid or not, yields ICalendar.
    return isVCardFileName(name) ? ItemFormat::VCard : ItemFormat::ICalendar;
}

QString mailKeyOf(const QString &name)
{
    // Example: cur/x:2,S gives x, and new/x without flags gives x.
    const QString base = name.mid(4);
    const qsizetype colon = base.indexOf(u':');
    return colon < 0 ? base : base.left(colon);
}

QString itemFileName(const QString &uid, ItemFormat format)
{
    // A UID matching the pattern is its own stem. Any other UID, including one over 100 characters
    // or one with a slash, becomes the 40 hex digits of its SHA-1, so the stem never holds a slash
    // or a leading dot.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._@+=-]{0,99}$"));
    const QString stem =
        plain.match(uid).hasMatch()
            ? uid
            : QString::fromLatin1(
                  QCryptographicHash::hash(uid.toUtf8(), QCryptographicHash::Sha1).toHex());
    return stem + (format == ItemFormat::VCard ? VCardSuffix : ICalendarSuffix);
}

QString newMailKey()
{
    // Seconds since the epoch plus a random UUID of 32 hex digits keep two keys made in the same
    // second from repeating.
    return QStringLiteral("%1.Q%2.quorvel")
        .arg(QDateTime::currentSecsSinceEpoch())
        .arg(QUuid::createUuid().toString(QUuid::Id128));
}

QString mailFileName(const QString &key)
{
    // Always in cur/, with the Maildir info 2,S marking it seen.
    return MailFilePrefixes.at(0) + key + QStringLiteral(":2,S");
}

QString freeName(const QString &directory, const QString &wanted)
{
    if (!QFileInfo::exists(directory + u'/' + wanted))
        return wanted;
    // The suffix starts at the last dot after the first character. So a.ics tries a-2.ics, a-3.ics
    // and so on, while .ics (dot at 0) tries .ics-2. The number rises until a name is free.
    const qsizetype dot = wanted.lastIndexOf(u'.');
    const QString stem = dot > 0 ? wanted.left(dot) : wanted;
    const QString suffix = dot > 0 ? wanted.mid(dot) : QString();
    for (int n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1-%2%3").arg(stem).arg(n).arg(suffix);
        if (!QFileInfo::exists(directory + u'/' + candidate))
            return candidate;
    }
}

} // namespace mailstore::vdir
