#include "mailstore/vdir/MoveToVdir.h"

#include "mailstore/core/Profile.h"
#include "mailstore/vdir/VdirStore.h"
#include "platform/AtomicFile.h"
#include "platform/NoFollow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace mailstore::vdir {

namespace {

// Marks a directory as an unfinished move's own; holds the moved store's GUID.
const QString MoveMarkFile = QStringLiteral(".quorvel-move");
const QString PartialSuffix = QStringLiteral(".partial");
const QString BackupSuffix = QStringLiteral(".before-vdir");
const QString NewFilePrefix = QStringLiteral("vdir-");
// SQLite's files beside a store file.
const QStringList SideFileSuffixes{QStringLiteral("-wal"), QStringLiteral("-shm"),
                                   QStringLiteral("-journal")};

// Everything a move names, worked out once from the profile, the store and DIR.
struct MovePaths {
    QString oldFile;     // relative to the profile
    QString newFile;     // relative to the profile
    QString newPath;     // the new store file
    QString partialPath; // the new store file while it is built
    QString root;        // DIR, absolute
    QString staging;     // DIR while it is built
};

bool isMoveOf(const QString &directory, const QString &guid)
{
    const auto mark = readRegularFile(directory + u'/' + MoveMarkFile, 1024);
    return mark && QString::fromUtf8(*mark).trimmed() == guid;
}

bool isEmptyDirectory(const QString &path)
{
    return entryKind(path) == ::EntryKind::Directory &&
           QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                              QDir::NoDotAndDotDot);
}

// The root a store file names; empty when it is not a vdir store or cannot be opened.
QString rootOfStore(const QString &path)
{
    if (!isRegularFile(path))
        return {};
    try {
        return Store::open(path)->metaValue(RootKey);
    } catch (const StoreError &) {
        return {};
    }
}

void removeStoreFile(const QString &path)
{
    for (const QString &suffix : SideFileSuffixes)
        (void)removeTree(path + suffix);
    if (!removeTree(path))
        throw StoreError(QStringLiteral("Cannot remove %1").arg(path));
}

// Renames a closed store file with its SQLite files.
void renameStoreFile(const QString &from, const QString &to)
{
    for (const QString &suffix : SideFileSuffixes)
        if (entryKind(from + suffix) == ::EntryKind::File &&
            std::rename(QFile::encodeName(from + suffix).constData(),
                        QFile::encodeName(to + suffix).constData()) != 0)
            throw StoreError(QStringLiteral("Cannot rename %1").arg(from + suffix));
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw StoreError(QStringLiteral("Cannot rename %1 to %2").arg(from, to));
}

// The folders below `parentId`, each before its subfolders.
void collectFolders(Store &store, qint64 parentId, QList<FolderData> &into)
{
    for (const FolderData &folder : store.subfolders(parentId)) {
        into.append(folder);
        collectFolders(store, folder.id, into);
    }
}

// Builds the new store under its temporary names: a copy of the old store file (rows, numbers,
// GUID, versions and journal as they are) whose folders and items are then written as files.
// Returns how many folders and items it wrote.
std::pair<qint64, qint64> buildStore(Store &old, const MovePaths &paths,
                                     const MoveListener &listener)
{
    if (!makeRealDirectory(paths.staging) ||
        !writeFileAtomically(paths.staging + u'/' + MoveMarkFile,
                             old.guid().toString(QUuid::WithoutBraces).toUtf8()))
        throw StoreError(QStringLiteral("Cannot make the folder %1").arg(paths.staging));
    // One consistent copy of the store, its write-ahead log included; the rows keep their ids.
    old.database().prepare("VACUUM INTO ?").bind(1, paths.partialPath).run();
    QFile::setPermissions(paths.partialPath, QFile::ReadOwner | QFile::WriteOwner);

    std::unique_ptr<Store> store = Store::open(paths.partialPath);
    {
        Transaction t(store->database());
        store->setMetaValue(RootKey, paths.staging);
        store->database()
            .prepare("INSERT INTO mirror_folders(folder_id, location) VALUES(?, '')")
            .bind(1, store->rootFolder().id)
            .run();
        t.commit();
    }
    VdirStore files(*store, paths.staging);
    QList<FolderData> folders;
    collectFolders(*store, store->rootFolder().id, folders);
    QList<QList<qint64>> items;
    qint64 total = 0;
    for (const FolderData &folder : folders) {
        items.append(store->messageIds(folder.id));
        total += items.last().size();
    }
    qint64 done = 0;
    for (qsizetype i = 0; i < folders.size(); ++i) {
        Transaction t(store->database());
        files.folderCreated(folders.at(i));
        for (const qint64 id : items.at(i)) {
            MessageData message = store->message(id);
            const QMap<QString, QString> before = message.properties;
            files.messageSaved(message, true);
            for (auto p = message.properties.cbegin(); p != message.properties.cend(); ++p)
                if (before.value(p.key()) != p.value())
                    store->keepProperty(id, p.key(), p.value());
            ++done;
            if (listener)
                listener(MoveStep::ItemWritten, done, total);
        }
        t.commit();
    }
    {
        Transaction t(store->database());
        store->setMetaValue(RootKey, paths.root);
        t.commit();
    }
    store->database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return {folders.size(), total};
}

} // namespace

MoveOutcome moveToVdir(const QString &profileDirectory, const QString &storeName,
                       const QString &root, const MoveListener &listener)
{
    Profile profile = Profile::load(profileDirectory);
    qsizetype index = storeName.isEmpty() ? 0 : -1;
    for (qsizetype i = 0; index < 0 && i < profile.storeFiles.size(); ++i)
        if (Store::open(profile.storePaths().at(i))
                ->displayName()
                .compare(storeName, Qt::CaseInsensitive) == 0)
            index = i;
    if (index < 0)
        throw StoreError(QStringLiteral("The profile has no store \"%1\"").arg(storeName));

    MovePaths paths;
    paths.oldFile = profile.storeFiles.at(index);
    paths.newFile = NewFilePrefix + QFileInfo(paths.oldFile).fileName();
    paths.newPath = profile.directory + u'/' + paths.newFile;
    paths.partialPath = paths.newPath + PartialSuffix;
    paths.root = QDir::cleanPath(QDir(root).absolutePath());
    const QFileInfo rootInfo(paths.root);
    paths.staging = rootInfo.path() + QStringLiteral("/.") + rootInfo.fileName() + PartialSuffix;
    const QString oldPath = profile.directory + u'/' + paths.oldFile;

    // The program, or another command, would go on writing to the old store.
    if (isOpenElsewhere(oldPath))
        throw StoreError(QStringLiteral("The store \"%1\" is open in another program; quit "
                                        "Quorvel (and any mailstore command) first")
                             .arg(QFileInfo(oldPath).fileName()));
    std::unique_ptr<Store> old = Store::open(oldPath);
    if (!old->metaValue(RootKey).isEmpty())
        throw StoreError(QStringLiteral("The store \"%1\" is a folder of files already (%2)")
                             .arg(old->displayName(), old->metaValue(RootKey)));
    if (profile.storeFiles.contains(paths.newFile))
        throw StoreError(QStringLiteral("The profile lists %1 already").arg(paths.newFile));
    const QString guid = old->guid().toString(QUuid::WithoutBraces);
    MoveOutcome outcome;

    // A move stopped after its files were complete is finished, not started over.
    const bool complete =
        isMoveOf(paths.root, guid) &&
        (rootOfStore(paths.newPath) == paths.root || rootOfStore(paths.partialPath) == paths.root);
    if (!complete) {
        const ::EntryKind kind = entryKind(paths.root);
        if (kind != ::EntryKind::Missing && kind != ::EntryKind::Directory)
            throw StoreError(QStringLiteral("%1 is not a folder").arg(paths.root));
        if (kind == ::EntryKind::Directory && !isEmptyDirectory(paths.root))
            throw StoreError(QStringLiteral("%1 is not empty").arg(paths.root));
        if (entryKind(paths.staging) != ::EntryKind::Missing && !isMoveOf(paths.staging, guid))
            throw StoreError(
                QStringLiteral("%1 is in the way; move it elsewhere first").arg(paths.staging));
        if (!removeTree(paths.staging))
            throw StoreError(QStringLiteral("Cannot remove %1").arg(paths.staging));
        removeStoreFile(paths.partialPath);
        removeStoreFile(paths.newPath);
        try {
            const auto [folders, items] = buildStore(*old, paths, listener);
            outcome.folders = folders;
            outcome.items = items;
        } catch (...) {
            (void)removeTree(paths.staging);
            for (const QString &suffix : SideFileSuffixes)
                (void)removeTree(paths.partialPath + suffix);
            (void)removeTree(paths.partialPath);
            throw;
        }
        // Over an empty DIR, or where it was missing, in one rename.
        if (std::rename(QFile::encodeName(paths.staging).constData(),
                        QFile::encodeName(paths.root).constData()) != 0)
            throw StoreError(
                QStringLiteral("Cannot rename %1 to %2").arg(paths.staging, paths.root));
    }
    if (isRegularFile(paths.partialPath))
        renameStoreFile(paths.partialPath, paths.newPath);
    // Both renames on the disk before profile.ini names what they made.
    if (!syncDirectory(rootInfo.path()) || !syncDirectory(profile.directory))
        throw StoreError(QStringLiteral("Cannot flush %1").arg(rootInfo.path()));
    if (complete) {
        // Counted again from the store the stopped run finished.
        const std::unique_ptr<Store> moved = Store::open(paths.newPath);
        QList<FolderData> folders;
        collectFolders(*moved, moved->rootFolder().id, folders);
        outcome.folders = folders.size();
        for (const FolderData &folder : folders)
            outcome.items += moved->messageIds(folder.id).size();
    }
    if (listener)
        listener(MoveStep::FilesInPlace, outcome.items, outcome.items);

    profile.storeFiles[index] = paths.newFile;
    profile.save();
    if (listener)
        listener(MoveStep::ProfileSwitched, outcome.items, outcome.items);

    old.reset();
    outcome.storeFile = paths.newFile;
    outcome.backupFile = paths.oldFile + BackupSuffix;
    renameStoreFile(oldPath, profile.directory + u'/' + outcome.backupFile);
    (void)QFile::remove(paths.root + u'/' + MoveMarkFile);
    return outcome;
}

} // namespace mailstore::vdir
