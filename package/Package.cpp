/*
 * Handles the on-disk side of outgoing packages. It removes the archive parts a failed run left
 * and folds a package directory that could not be mailed into its successor. It moves unreadable
 * info files out of a package before zipping and writes the part list. MergePackageDir moves files
 * one by one and merges the two info.xml files key by key, including the deleted-item lists and
 * their per-item deletion versions. SetAsideBroken always ends in a PackageError once it finds
 * anything, so its caller's export stops there.
 */
#include "package/Package.h"

#include "package/PackageError.h"
#include "package/PackageInfo.h"
#include "platform/AtomicFile.h"
#include "platform/NoFollow.h"
#include "settings/CommaText.h"
#include "settings/XmlStorage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

QString SendingDir(const QString &outboxDir)
{
    return outboxDir + QStringLiteral(".sending/");
}

// "name.*" catches the part list, the numbered parts and any final part; the dotted pattern
// catches hidden temporaries, which the Hidden and System flags let into the listing.
void RemovePackageParts(const QString &dir, const QString &name)
{
    // ".<name>.*": the temporary of a part that a killed run was writing.
    const QStringList leftovers =
        QDir(dir).entryList({name + QStringLiteral(".*"), u'.' + name + QStringLiteral(".*")},
                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &file : leftovers)
        QFile::remove(dir + u'/' + file);
}

namespace {

// `newerItems`: the names of the item files the newer package brings.
void mergeInfo(const QString &newer, const QString &older, const QStringList &newerItems)
{
    XmlStorage from(XmlStorage::packageInfoOptions());
    from.setFileName(newer);
    XmlStorage into(XmlStorage::packageInfoOptions());
    into.setFileName(older);
    // Each scalar key is copied only when the newer file has it, so a newer package that lacks one
    // keeps the older value.
    for (const QString &key : {InfoUser, InfoFolderName, InfoDefaultItemType})
        if (from.valueExists(key))
            into.writeString(key, from.readString(key));
    const QStringList newerDeleted = CommaText::split(from.readString(InfoDeletedItems));
    QStringList deleted = CommaText::split(into.readString(InfoDeletedItems)) + newerDeleted;
    // Drops any empty names the splits yield, so they neither survive into the joined list nor get
    // a DeletedVersions lookup.
    deleted.removeAll(QString());
    // An item the newer package carries again was restored after its deletion: it stays.
    deleted.removeIf([&](const QString &name) {
        if (!newerItems.contains(name + ItemFileExtension, Qt::CaseInsensitive))
            return false;
        into.deleteValue(DeletedVersionPath(name));
        return true;
    });
    // Deletion versions are copied only for names the newer package deleted, overwriting the older
    // file's value for the same name.
    for (const QString &name : newerDeleted)
        if (from.valueExists(DeletedVersionPath(name)))
            into.writeString(DeletedVersionPath(name), from.readString(DeletedVersionPath(name)));
    // Sorting and then removing adjacent equals, both case-insensitively, keeps one spelling per
    // name: "b,A,a" ends as two entries.
    std::sort(deleted.begin(), deleted.end(), [](const QString &a, const QString &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    deleted.erase(std::unique(deleted.begin(), deleted.end(),
                              [](const QString &a, const QString &b) {
                                  return a.compare(b, Qt::CaseInsensitive) == 0;
                              }),
                  deleted.end());
    // An empty merged list removes the key instead of writing an empty value.
    if (deleted.isEmpty())
        into.deleteValue(InfoDeletedItems);
    else
        into.writeString(InfoDeletedItems, CommaText::join(deleted));
    // Only `into` is written; `from` is just read and is removed by the caller afterwards.
    into.flush();
}

} // namespace

void MergePackageDir(const QString &source, const QString &target)
{
    if (entryKind(source) != EntryKind::Directory) {
        removeTree(source); // a link or file planted in its place is not a package
        return;
    }
    // When the target is missing or is not a directory, it is cleared and the whole source is
    // renamed in one step.
    if (entryKind(target) != EntryKind::Directory) {
        removeTree(target);
        if (!QDir().rename(source, target))
            throw Exception(QStringLiteral("Cannot move %1 to %2").arg(source, target));
        return;
    }
    // NoSymLinks leaves links inside `source` unmoved; they go with removeTree(source) at the end.
    QStringList files =
        QDir(source).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    // info.xml first, while every item file of `source` is still there to be seen.
    std::stable_partition(files.begin(), files.end(),
                          [](const QString &file) { return file == PackageInfoFile; });
    for (const QString &file : files) {
        const QString from = source + u'/' + file;
        const QString to = target + u'/' + file;
        // Merging is only needed when the target already has an info.xml; otherwise it moves like
        // any other file.
        if (file == PackageInfoFile && QFileInfo::exists(to)) {
            mergeInfo(from, to, files);
            QFile::remove(from);
            continue;
        }
        // The old file is removed first because QFile::rename does not overwrite an existing
        // target.
        QFile::remove(to);
        if (!QFile::rename(from, to))
            throw Exception(QStringLiteral("Cannot move %1 to %2").arg(from, to));
    }
    // An info.xml that could not be read while merging was set aside in `source`; it goes along,
    // so that the sender reports it rather than it vanishing with `source`.
    for (const QString &file :
         QDir(source).entryList({QStringLiteral("*.broken")}, QDir::Files | QDir::Hidden))
        (void)replaceEntry(source + u'/' + file, target + u'/' + file);
    removeTree(source);
}

void SetAsideBroken(const QString &packageDir, const QString &outboxDir)
{
    const QStringList broken =
        QDir(packageDir)
            .entryList({QStringLiteral("*.broken")}, QDir::Files | QDir::Hidden | QDir::System);
    if (broken.isEmpty())
        return;
    const QString aside = outboxDir + QStringLiteral(".broken/");
    // cleanPath drops the trailing slash so that fileName yields the package directory's name:
    // "out/ABC/" gives "ABC".
    const QString package = QFileInfo(QDir::cleanPath(packageDir)).fileName();
    // A UTC stamp down to milliseconds keeps repeated set-asides of one package apart, e.g.
    // "ABC.<stamp>.info.xml.broken".
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    QStringList kept;
    for (const QString &file : broken) {
        const QString target = aside + package + u'.' + stamp + u'.' + file;
        // When the aside directory cannot be made or the move fails, the file is deleted in place
        // instead.
        if (!makeRealDirectory(aside) || !replaceEntry(packageDir + u'/' + file, target))
            removeTree(packageDir + u'/' + file); // never zipped, whatever happens
        else
            kept << target;
    }
    // Thrown even when every file was moved, so the caller always stops the export here.
    throw PackageError(
        QStringLiteral("The package %1 held an unreadable info.xml; what it noted (deleted "
                       "items among it) does not travel. Kept as: %2")
            .arg(package, kept.isEmpty() ? QStringLiteral("(nothing, it could not be moved)")
                                         : kept.join(QStringLiteral(", "))));
}

void WritePartList(const QString &path, const QStringList &parts)
{
    QByteArray text;
    for (const QString &part : parts)
        text += part.toUtf8() + "\r\n";
    if (!writeFileAtomically(path, text, Durability::Unsynced))
        throw Exception(QStringLiteral("Cannot write the part list %1").arg(path));
}
