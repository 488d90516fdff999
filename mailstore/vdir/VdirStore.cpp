/*
 * Mirrors a Store into a vdir tree and back. A scan reads the directory tree and the item files
 * and compares each file's version (mtime, inode, size) with the index tables mirror_folders,
 * mirror_items, mirror_missing and mirror_held. It journals the differences into the store as
 * folders made or removed and items created, rewritten, moved or deleted. During a scan OwnReading
 * sets m_importing, so the hooks folderCreated, messageSaved, messageRemoved and messageMoved do
 * not write those changes back. Outside a scan the same hooks write store changes to files and
 * record the new versions, so the next scan finds nothing changed; large losses of files are held
 * for a yes instead of deleted.
 */
#include "mailstore/vdir/VdirStore.h"

#include "mailstore/transport/Mime.h"
#include "mailstore/vdir/ItemText.h"
#include "mailstore/vdir/VdirLayout.h"
#include "platform/AtomicFile.h"
#include "platform/NoFollow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMap>

#include <functional>
#include <sys/stat.h>

namespace mailstore::vdir {

// Saves the store's change origin and clears it, and sets m_importing so the mirror's hooks return
// early. The destructor restores the origin and sets m_importing to false.
VdirStore::OwnReading::OwnReading(VdirStore &mirror)
    : m_mirror(mirror), m_origin(mirror.m_store.changeOrigin())
{
    m_mirror.m_importing = true;
    m_mirror.m_store.setChangeOrigin(QString());
}

VdirStore::OwnReading::~OwnReading()
{
    m_mirror.m_importing = false;
    m_mirror.m_store.setChangeOrigin(m_origin);
}

namespace {

Q_LOGGING_CATEGORY(lcVdir, "quorvel.vdir")

// Item files larger than this are not read: a calendar item or a card is a few KiB, a photo a
// few hundred; mail may carry attachments.
constexpr qint64 MaxItemFileSize = 16 * 1024 * 1024;
// The size cap passed to readRegularFile for cur/ and new/ files; every other item file gets
// MaxItemFileSize.
constexpr qint64 MaxMailFileSize = 64 * 1024 * 1024;
// A file this young that does not read may still be being written.
constexpr qint64 SettleMilliseconds = 2000;
// Folder trees deeper than this are not followed (a loop of bind mounts, a hostile tree).
constexpr int MaxFolderDepth = 32;

// The folder item-type codes, as the settings file writes them.
constexpr int MailItemType = 0;
constexpr int AppointmentItemType = 1;
constexpr int ContactItemType = 2;
constexpr int TaskItemType = 3;
constexpr int JournalItemType = 4;
constexpr int NoteItemType = 5;

// version is the comparison key the index stores. modified is the same mtime to the millisecond,
// used for the settle test in readChangedFiles.
struct FileInfo {
    QString version; // empty when nothing usable lies there
    QDateTime modified;
};

// What vdirsyncer compares too: the modification time to the nanosecond and the inode, with
// the size. A rename keeps it; any rewrite (ours are renames of new files) changes it.
FileInfo fileInfo(const QString &path)
{
    // lstat does not follow a symlink, and anything but a regular file yields an empty version,
    // which callers treat as no file. Example: mtime 12 s and 5 ns, inode 42 and size 310 give
    // 12.000000005;42;310.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return {QStringLiteral("%1.%2;%3;%4")
                .arg(qint64(st.st_mtim.tv_sec))
                .arg(qint64(st.st_mtim.tv_nsec), 9, 10, QLatin1Char('0'))
                .arg(quint64(st.st_ino))
                .arg(qint64(st.st_size)),
            QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 +
                                           st.st_mtim.tv_nsec / 1000000)};
}

// The item files of a folder directory: name (relative: "x.ics", "cur/x:2,S") → version.
QHash<QString, FileInfo> listItems(const QString &directory)
{
    QHash<QString, FileInfo> files;
    // Lists the plain files of one directory without symlinks; QDir::System also lists special
    // files, which fileInfo then drops. Files are keyed by their name relative to the folder.
    auto take = [&](const QString &sub, const QStringList &patterns) {
        QDir dir(sub.isEmpty() ? directory : directory + u'/' + sub);
        const auto entries = dir.entryList(patterns, QDir::Files | QDir::System | QDir::NoSymLinks);
        for (const QString &name : entries) {
            if (isHiddenName(name))
                continue;
            const QString relative = sub.isEmpty() ? name : sub + name;
            FileInfo info = fileInfo(directory + u'/' + relative);
            if (!info.version.isEmpty())
                files.insert(relative, info);
        }
    };
    take(QString(), ItemFileNameFilters);
    // Inside a Maildir every visible file of cur/ and new/ counts, with no suffix filter. The
    // prefix already ends in a slash, so names come out as cur/x.
    if (isMaildir(directory))
        for (const QString &prefix : MailFilePrefixes)
            take(prefix, {});
    return files;
}

// The type of a folder without our settings file, from what it holds.
int sniffItemType(const QString &directory)
{
    // A Maildir holds mail; otherwise any .vcf means contacts. Failing both, the first readable,
    // visible .ics decides: a VTODO anywhere in it means tasks, else a VJOURNAL means journals,
    // else appointments. A folder with neither kind of file counts as appointments.
    if (isMaildir(directory))
        return MailItemType;
    QDir dir(directory);
    if (!dir.entryList({u'*' + VCardSuffix}, QDir::Files).isEmpty())
        return ContactItemType;
    const QStringList ics = dir.entryList({u'*' + ICalendarSuffix}, QDir::Files);
    for (const QString &name : ics) {
        if (isHiddenName(name))
            continue;
        const auto text = readRegularFile(dir.filePath(name), MaxItemFileSize);
        if (!text)
            continue;
        if (text->contains("BEGIN:VTODO"))
            return TaskItemType;
        if (text->contains("BEGIN:VJOURNAL"))
            return JournalItemType;
        return AppointmentItemType;
    }
    return AppointmentItemType;
}

ItemFormat formatOfClass(const QString &messageClass)
{
    if (isVCardClass(messageClass))
        return ItemFormat::VCard;
    if (isICalendarClass(messageClass))
        return ItemFormat::ICalendar;
    return ItemFormat::Mail;
}

QString textPropertyOf(ItemFormat f)
{
    return f == ItemFormat::VCard ? VCardTextProperty : ICalendarTextProperty;
}

// The property names the mapping makes of `text`: the fields the file owns.
QSet<QString> mappedNames(ItemFormat format, const QString &text, int itemType)
{
    QSet<QString> names;
    if (text.isEmpty() || format == ItemFormat::Mail)
        return names;
    try {
        // Parsing the kept file text with the current mapping names the properties that text
        // yields. Those are the ones a rewrite of the file may take away.
        const ParsedItem item = format == ItemFormat::VCard
                                    ? readVCard(text.toUtf8())
                                    : readICalendar(text.toUtf8(), itemType);
        for (auto it = item.message.properties.cbegin(); it != item.message.properties.cend(); ++it)
            names.insert(it.key());
    } catch (const StoreError &) {
        // The kept text no longer reads (an older mapping): nothing counts as the file's.
    }
    return names;
}

// key is the item's identity across renames: the Maildir key for mail, and for other items the
// UID, or the file name when there is none.
struct Parsed {
    MessageData message;
    QString key;
};

// Stored times are UTC ISO text with milliseconds, so timeOf reads back what timeText wrote.
QString timeText(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

QDateTime timeOf(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

void requireDirectory(const QString &path)
{
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(path))
        throw StoreError(QStringLiteral("Cannot make the folder %1").arg(path));
}

// Makes the Maildir subdirectories of `directory` that are missing.
void requireMaildir(const QString &directory)
{
    for (const QString &sub : MaildirSubdirectories)
        requireDirectory(directory + u'/' + sub);
}

} // namespace

// An item's file as the index knows it.
struct VdirStore::Row {
    // messageId is the store's id, and name is relative to the folder. key is as in Parsed, and
    // version is as fileInfo gives it.
    qint64 messageId = 0;
    qint64 folderId = 0;
    QString name;
    QString key;
    QString version;
    bool held = false; // its deletion is held (see heldDeletions())
};

// A folder directory a scan reads.
struct VdirStore::ScanFolder {
    qint64 id;
    QString directory;
    int itemType;
};

// What differs between a scan's folder directories and the index.
struct VdirStore::ScanChanges {
    // A file that is new or not as the index last saw it, and what it reads as.
    struct Candidate {
        // Points into the scope list that scan() holds, so a candidate is valid only during that
        // scan.
        const ScanFolder *folder;
        QString name;
        FileInfo info;
        std::optional<Row> row;       // a changed file: the item it held; none for a new file
        std::optional<Parsed> parsed; // set by readChangedFiles() when the file reads
    };
    QList<Candidate> candidates;
    // Files the index knows that are gone; `matched`: taken by a new file as a rename or move.
    QList<Row> gone;
    // Index-aligned with gone. journalArrived fills it and journalRemoved reads it; value(i) is
    // false before it is filled.
    QList<bool> matched;
};

VdirStore::VdirStore(Store &store, const QString &root) : m_store(store), m_root(root) {}

void VdirStore::attach(Store &store, const QString &root)
{
    // The store takes ownership of the mirror, so self stays valid as long as the store keeps it.
    // A full rescan then brings the index up to date, and its problems are only logged.
    auto mirror = std::make_unique<VdirStore>(store, root);
    VdirStore &self = *mirror;
    store.setMirror(std::move(mirror));
    const ScanReport report = self.rescan();
    for (const QString &problem : report.problems)
        qCWarning(lcVdir).noquote() << problem;
}

VdirStore *VdirStore::of(const Store &store)
{
    // Null when the store has no mirror or one of another kind.
    return dynamic_cast<VdirStore *>(store.mirror());
}

std::unique_ptr<Store> VdirStore::create(const QString &storePath, const QString &displayName,
                                         const QString &root, Store::Folders folders)
{
    const QString absolute = QDir(root).absolutePath();
    // A missing root is made, and an existing entry that is not a directory is refused.
    if (entryKind(absolute) != ::EntryKind::Directory &&
        entryKind(absolute) != ::EntryKind::Missing)
        throw StoreError(QStringLiteral("%1 is not a folder").arg(absolute));
    requireDirectory(absolute);
    if (folders == Store::Folders::Defaults) {
        for (const DefaultFolderSpec &spec : defaultFolderSpecs()) {
            const QString directory = folderDirectory(absolute, QLatin1String(spec.name));
            requireDirectory(directory);
            if (spec.itemType == MailItemType)
                requireMaildir(directory);
            // An existing settings file is kept, so creating over a tree that already has these
            // folders does not change their types.
            if (!QFileInfo::exists(directory + u'/' + FolderSettingsFile) &&
                !writeFolderSettings(directory, spec.itemType, spec.code))
                throw StoreError(QStringLiteral("Cannot write the settings of %1").arg(directory));
        }
    }
    // The store starts with no folders. The default directories become folders when attach()
    // rescans, as any other directory would.
    std::unique_ptr<Store> store =
        Store::create(storePath, displayName, skPersonal, Store::Folders::None);
    {
        Transaction t(store->database());
        store->setMetaValue(RootKey, absolute);
        // The root folder maps to the empty location, which every other location is built from.
        store->database()
            .prepare("INSERT INTO mirror_folders(folder_id, location) VALUES(?, '')")
            .bind(1, store->rootFolder().id)
            .run();
        t.commit();
    }
    attach(*store, absolute);
    return store;
}

std::unique_ptr<Store> VdirStore::open(const QString &storePath)
{
    std::unique_ptr<Store> store = Store::open(storePath);
    const QString root = store->metaValue(RootKey);
    // A store with no root recorded is not a vdir store, and it opens without a mirror.
    if (root.isEmpty())
        return store;
    if (entryKind(root) != ::EntryKind::Directory)
        throw StoreError(QStringLiteral("The folder %1 of the store \"%2\" is gone")
                             .arg(root, store->displayName()));
    attach(*store, root);
    return store;
}

QString VdirStore::addToProfile(Profile &profile, const QString &displayName, const QString &root,
                                Store::Folders folders)
{
    // The name may not be blank or contain a slash. The store file gets a random UUID name in the
    // profile directory, and the profile lists it only after create() succeeds.
    if (displayName.trimmed().isEmpty() || displayName.contains(u'/'))
        throw StoreError(QStringLiteral("\"%1\" is not a store name").arg(displayName));
    const QString file =
        QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".store");
    const QString path = profile.directory + u'/' + file;
    (void)create(path, displayName, root, folders);
    profile.storeFiles.append(file);
    profile.save();
    return path;
}

Profile::StoreMaker VdirStore::profileStoreMaker(const QString &root)
{
    // The root is captured by value, and each store made through this maker gets the default
    // folders.
    return [root](Profile &profile, const QString &displayName) {
        (void)addToProfile(profile, displayName, root, Store::Folders::Defaults);
    };
}

QString VdirStore::folderLocation(qint64 folderId)
{
    Statement s =
        m_store.database().prepare("SELECT location FROM mirror_folders WHERE folder_id = ?");
    s.bind(1, folderId);
    // Every mirrored folder has a row. A folder without one throws, which also stops any hook
    // called for a folder the index does not know.
    if (!s.step())
        throw StoreError(QStringLiteral("The folder %1 of the store \"%2\" has no directory")
                             .arg(m_store.folderEntryId(folderId), m_store.displayName()));
    return s.text(0);
}

QString VdirStore::directoryOf(qint64 folderId)
{
    return folderDirectory(m_root, folderLocation(folderId));
}

QStringList VdirStore::folderDirectories()
{
    QStringList result;
    Statement s =
        m_store.database().prepare("SELECT location FROM mirror_folders ORDER BY location");
    while (s.step())
        result.append(folderDirectory(m_root, s.text(0)));
    return result;
}

void VdirStore::scanFolders(ScanReport &report)
{
    Database &db = m_store.database();
    QStringList onDisk; // parents before children
    // A depth-first walk that appends each location before its children, so onDisk lists parents
    // first. Hidden directories, symlinks and, inside a Maildir, cur, new and tmp are passed by.
    // Directories deeper than MaxFolderDepth are listed but not entered.
    std::function<void(const QString &, int)> walk = [&](const QString &relative, int depth) {
        const QString directory = folderDirectory(m_root, relative);
        if (depth > MaxFolderDepth)
            return;
        const bool maildir = isMaildir(directory);
        const auto entries = QDir(directory).entryList(
            QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
        for (const QString &name : entries) {
            if (isHiddenName(name) || (maildir && MaildirSubdirectories.contains(name)))
                continue;
            const QString child = childLocation(relative, name);
            onDisk.append(child);
            walk(child, depth + 1);
        }
    };
    walk(QString(), 0);

    QHash<QString, qint64> known;
    Statement s = db.prepare("SELECT folder_id, location FROM mirror_folders");
    while (s.step())
        known.insert(s.text(1), s.integer(0));

    // A directory the index lacks becomes a folder under its parent's folder. Parents come first,
    // so a parent made earlier in this loop is already in known; a location with no known parent
    // is skipped.
    for (const QString &location : std::as_const(onDisk)) {
        if (known.contains(location))
            continue;
        const qint64 parentId = known.value(parentLocation(location));
        if (!parentId)
            continue;
        const QString directory = folderDirectory(m_root, location);
        const FolderSettings settings = readFolderSettings(directory);
        // The settings file decides first; without one, the type is guessed from the contents.
        const int itemType = settings.itemType.value_or(sniffItemType(directory));
        QString name = readDisplayName(directory);
        // Two directories may carry one display name; the second gets its directory's name too.
        auto taken = [&](const QString &candidate) {
            for (const FolderData &f : m_store.subfolders(parentId))
                if (f.name.compare(candidate, Qt::CaseInsensitive) == 0)
                    return true;
            return false;
        };
        // Example: directories A and B both carry the display name Work, and the second one read
        // becomes Work (B). The test ignores letter case among the parent's subfolders.
        if (taken(name))
            name =
                QStringLiteral("%1 (%2)").arg(name, location.mid(location.lastIndexOf(u'/') + 1));
        for (int n = 2; taken(name); ++n)
            name = QStringLiteral("%1 (%2 %3)").arg(readDisplayName(directory)).arg(n);
        // createFolder runs under OwnReading, so folderCreated returns early and no directory is
        // made; the mapping is recorded here instead.
        const FolderData f = m_store.createFolder(parentId, name, itemType, settings.defaultFolder);
        db.prepare("INSERT INTO mirror_folders(folder_id, location) VALUES(?, ?)")
            .bind(1, f.id)
            .bind(2, location)
            .run();
        known.insert(location, f.id);
        ++report.foldersChanged;
    }

    // A folder whose directory is missing is unavailable until it has been gone for
    // FolderGoneAfter; one that came back is as it was.
    const QDateTime now = m_clock();
    QHash<qint64, QDateTime> missingSince;
    {
        Statement m = db.prepare("SELECT folder_id, since FROM mirror_missing");
        while (m.step())
            missingSince.insert(m.integer(0), timeOf(m.text(1)));
    }
    const QSet<QString> present(onDisk.cbegin(), onDisk.cend());
    QStringList gone;
    for (auto it = known.cbegin(); it != known.cend(); ++it) {
        // The root, with its empty location, is never counted as gone.
        if (it.key().isEmpty())
            continue;
        if (!present.contains(it.key())) {
            gone.append(it.key());
        } else if (missingSince.contains(it.value())) {
            db.prepare("DELETE FROM mirror_missing WHERE folder_id = ?").bind(1, it.value()).run();
            ++report.foldersChanged; // back: watched again
        }
    }
    // Sorted so a parent comes before its children. Removing the parent takes the children with
    // it, and folderExists then skips them.
    std::sort(gone.begin(), gone.end());
    for (const QString &location : std::as_const(gone)) {
        const qint64 id = known.value(location);
        if (!m_store.folderExists(id))
            continue; // went with its parent
        const auto since = missingSince.constFind(id);
        if (since == missingSince.cend()) {
            db.prepare("INSERT INTO mirror_missing(folder_id, since) VALUES(?, ?)")
                .bind(1, id)
                .bind(2, timeText(now))
                .run();
            ++report.foldersChanged; // gone: no longer watched
            ++report.foldersUnavailable;
            report.problems.append(
                QStringLiteral("The folder %1 is missing; its items stay as they are unless it is "
                               "still gone in %2 minutes")
                    .arg(folderDirectory(m_root, location))
                    .arg(
                        std::chrono::duration_cast<std::chrono::minutes>(FolderGoneAfter).count()));
            continue;
        }
        if (since->secsTo(now) < FolderGoneAfter.count()) {
            ++report.foldersUnavailable;
            continue;
        }
        // Runs under OwnReading, so the store's removal of the folder and its items does not touch
        // the files.
        m_store.removeFolder(id);
        ++report.foldersChanged;
    }
}

QSet<qint64> VdirStore::missingFolders()
{
    QSet<qint64> ids;
    Statement s = m_store.database().prepare("SELECT folder_id FROM mirror_missing");
    while (s.step())
        ids.insert(s.integer(0));
    return ids;
}

QSet<qint64> VdirStore::heldItems(qint64 folderId)
{
    QSet<qint64> ids;
    Statement s =
        m_store.database().prepare("SELECT message_id FROM mirror_held WHERE folder_id = ?");
    s.bind(1, folderId);
    while (s.step())
        ids.insert(s.integer(0));
    return ids;
}

VdirStore::ScanReport VdirStore::rescan(const QStringList &directories)
{
    // An empty list scans every available folder, because foldersToScan reads an empty wanted set
    // as all. With no file list, the scan also walks the tree for new and gone folders.
    return scan(directories, nullptr);
}

VdirStore::ScanReport VdirStore::rescanFiles(const FileNames &files)
{
    // Only the named files of each keyed directory are compared. The folder tree is not walked, so
    // new or gone directories wait for a full rescan.
    return scan(files.keys(), &files);
}

VdirStore::ScanReport VdirStore::scan(const QStringList &directories, const FileNames *only)
{
    ScanReport report;
    if (entryKind(m_root) != ::EntryKind::Directory)
        throw StoreError(QStringLiteral("The folder %1 of the store \"%2\" is gone")
                             .arg(m_root, m_store.displayName()));
    // What the scan saves is no write of ours to mirror back to the files, and has no origin.
    const OwnReading reading(*this);

    // All index and store changes of the scan go into this one transaction.
    Transaction t(m_store.database());
    if (!only)
        scanFolders(report);
    const QList<ScanFolder> scope = foldersToScan(directories);
    ScanChanges changes;
    for (const ScanFolder &folder : scope) {
        if (only)
            compareNamedFiles(folder, only->value(folder.directory), changes);
        else
            compareFolder(folder, changes);
    }
    // Order matters: every file is read before any journal step. journalArrived fills matched,
    // which journalRemoved needs to tell renames and moves from deletions.
    readChangedFiles(changes, report);
    journalRewritten(changes, report);
    journalArrived(changes, report);
    journalRemoved(changes, report);
    t.commit();
    return report;
}

QList<VdirStore::ScanFolder> VdirStore::foldersToScan(const QStringList &directories)
{
    QList<ScanFolder> scope;
    Statement s = m_store.database().prepare(
        "SELECT m.folder_id, m.location, f.item_type FROM mirror_folders m "
        "JOIN folders f ON f.id = m.folder_id ORDER BY m.location");
    const QSet<QString> wanted(directories.cbegin(), directories.cend());
    const QSet<qint64> missing = missingFolders();
    while (s.step()) {
        const QString directory = folderDirectory(m_root, s.text(1));
        // A folder whose directory is not there is not read: it is unavailable, not emptied (the
        // next look at the whole tree notes it as missing).
        if (missing.contains(s.integer(0)) || entryKind(directory) != ::EntryKind::Directory)
            continue;
        // A wanted directory matches only when it equals the string folderDirectory builds from
        // the root and the location.
        if (wanted.isEmpty() || wanted.contains(directory))
            scope.append({s.integer(0), directory, int(s.integer(2))});
    }
    return scope;
}

void VdirStore::compareFolder(const ScanFolder &folder, ScanChanges &changes)
{
    QHash<QString, FileInfo> files = listItems(folder.directory);
    const QSet<qint64> held = heldItems(folder.id);
    Statement s = m_store.database().prepare(
        "SELECT message_id, name, item_key, version FROM mirror_items WHERE folder_id = ?");
    s.bind(1, folder.id);
    while (s.step()) {
        // held is filled from mirror_held, since the item query does not carry it.
        Row row{s.integer(0), folder.id, s.text(1), s.text(2), s.text(3), false};
        row.held = held.contains(row.messageId);
        const auto file = files.constFind(row.name);
        if (file == files.cend()) {
            changes.gone.append(row);
            continue;
        }
        if (row.held) // its file is back: nothing to hold
            m_store.database()
                .prepare("DELETE FROM mirror_held WHERE message_id = ?")
                .bind(1, row.messageId)
                .run();
        // A present file with an unchanged version is left alone. Erasing each known name from
        // files leaves only new files for the loop below.
        if (file->version != row.version)
            changes.candidates.append({&folder, row.name, *file, row, std::nullopt});
        files.erase(file);
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        changes.candidates.append({&folder, it.key(), it.value(), std::nullopt, std::nullopt});
}

void VdirStore::compareNamedFiles(const ScanFolder &folder, const QSet<QString> &names,
                                  ScanChanges &changes)
{
    Statement s = m_store.database().prepare("SELECT message_id, item_key, version FROM "
                                             "mirror_items WHERE folder_id = ? AND name = ?");
    const QSet<qint64> held = heldItems(folder.id);
    // The one statement is rebound for each name and reset after each step.
    for (const QString &name : names) {
        // Names that cannot hold an item, such as hidden temporaries, are ignored.
        if (!isItemFileName(name))
            continue;
        const FileInfo info = fileInfo(folder.directory + u'/' + name);
        s.bind(1, folder.id).bind(2, name);
        std::optional<Row> row;
        if (s.step())
            row = Row{s.integer(0), folder.id, name, s.text(1), s.text(2), false};
        s.reset();
        if (row && held.contains(row->messageId)) {
            row->held = true;
            if (!info.version.isEmpty()) // its file is back: nothing to hold
                m_store.database()
                    .prepare("DELETE FROM mirror_held WHERE message_id = ?")
                    .bind(1, row->messageId)
                    .run();
        }
        // A name that is neither on disk nor in the index yields nothing. A held item whose file
        // is missing again goes to gone still marked held, so journalRemoved leaves it held.
        if (info.version.isEmpty() && row)
            changes.gone.append(*row);
        else if (!info.version.isEmpty() && (!row || row->version != info.version))
            changes.candidates.append({&folder, name, info, row, std::nullopt});
    }
}

void VdirStore::readChangedFiles(ScanChanges &changes, ScanReport &report)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (ScanChanges::Candidate &c : changes.candidates) {
        const QString path = c.folder->directory + u'/' + c.name;
        const ItemFormat format = formatOfFileName(c.name);
        try {
            const auto bytes = readRegularFile(path, format == ItemFormat::Mail ? MaxMailFileSize
                                                                                : MaxItemFileSize);
            if (!bytes)
                throw StoreError(QStringLiteral("it is not a regular file or too large"));
            Parsed parsed;
            if (format == ItemFormat::Mail) {
                // Mail is keyed by its Maildir name, so a flag change by another program keeps the
                // key. Other items are keyed by UID, or by file name when the UID is empty.
                Mime::Received r = Mime::parse(*bytes, c.info.modified);
                parsed.message = std::move(r.message);
                parsed.message.internetMessageId = r.messageId;
                parsed.key = mailKeyOf(c.name);
            } else {
                ParsedItem item = format == ItemFormat::VCard
                                      ? readVCard(*bytes)
                                      : readICalendar(*bytes, c.folder->itemType);
                parsed.message = std::move(item.message);
                parsed.key = item.uid.isEmpty() ? c.name : item.uid;
            }
            c.parsed = std::move(parsed);
        } catch (const StoreError &e) {
            // A failing file modified under 2000 ms ago is skipped silently. Either way the
            // candidate gets no parsed value, so no journal step touches its item, and its index
            // row keeps the old version, which brings it back on the next scan.
            if (c.info.modified.msecsTo(now) < SettleMilliseconds)
                continue; // still being written, most likely; its closing brings it again
            // Path and version together make the report key, so a broken file is reported once per
            // version and again after it changes.
            const QString once = path + u'\n' + c.info.version;
            if (!m_reported.contains(once)) {
                m_reported.insert(once);
                report.problems.append(
                    QStringLiteral("Skipped %1, which cannot be read: %2").arg(path, e.message()));
            }
        }
    }
}

MessageData VdirStore::reread(const Row &row, MessageData fresh, int itemType)
{
    // Starts from the file's fresh reading and adds back the old properties only the store holds:
    // those missing from the fresh reading, not yielded by the old file text, and not the kept
    // text itself. Example: a flag set only in the store survives, while a property the old text
    // yielded but the new file lacks is dropped.
    const MessageData old = m_store.message(row.messageId);
    const ItemFormat format = formatOfFileName(row.name);
    const QString textProperty = textPropertyOf(format);
    const QSet<QString> owned = mappedNames(format, old.properties.value(textProperty), itemType);
    for (auto it = old.properties.cbegin(); it != old.properties.cend(); ++it)
        if (!fresh.properties.contains(it.key()) && !owned.contains(it.key()) &&
            it.key() != textProperty)
            fresh.properties.insert(it.key(), it.value());
    // Non-vCard items keep their stored attachments when the fresh reading has none.
    if (format != ItemFormat::VCard && fresh.attachments.isEmpty())
        fresh.attachments = old.attachments; // iCalendar files do not carry them here
    // Mail always keeps its stored Message-ID; other items keep it only when the file gives none.
    if (format == ItemFormat::Mail || fresh.internetMessageId.isEmpty())
        fresh.internetMessageId = old.internetMessageId;
    fresh.deleteAfterSubmit = old.deleteAfterSubmit;
    // The id, the folder and the delete-after-submit flag come from the store, never from the
    // file.
    fresh.id = row.messageId;
    fresh.folderId = row.folderId;
    return fresh;
}

void VdirStore::journalRewritten(ScanChanges &changes, ScanReport &report)
{
    for (ScanChanges::Candidate &c : changes.candidates) {
        // Only changed files of known items that read are handled here; new files are left to
        // journalArrived.
        if (!c.row || !c.parsed)
            continue;
        MessageData m = reread(*c.row, std::move(c.parsed->message), c.folder->itemType);
        m_store.save(m);
        // The row gets the new name, key and version; the key changes when the file's UID did.
        recordItem(m.id, c.folder->id, c.name, c.parsed->key, c.info.version);
        ++report.modified;
    }
}

void VdirStore::journalArrived(ScanChanges &changes, ScanReport &report)
{
    const QList<Row> &gone = changes.gone;
    // Gone rows indexed by key, so that a new file with the same key is taken as a rename or move
    // rather than a delete and a create.
    QMultiHash<QString, qsizetype> goneByKey;
    for (qsizetype i = 0; i < gone.size(); ++i)
        goneByKey.insert(gone.at(i).key, i);
    changes.matched = QList<bool>(gone.size(), false);
    for (ScanChanges::Candidate &c : changes.candidates) {
        if (c.row || !c.parsed)
            continue;
        qsizetype match = -1;
        for (auto it = goneByKey.constFind(c.parsed->key);
             it != goneByKey.cend() && it.key() == c.parsed->key; ++it) {
            if (changes.matched.at(*it))
                continue;
            // Prefers an unmatched gone row in the candidate's own folder, else takes the first
            // one found. Example: gone rows of key K in folders 3 and 7 and a new file in folder 7
            // give the folder-7 row.
            if (match < 0 || gone.at(*it).folderId == c.folder->id)
                match = *it;
        }
        if (match < 0) {
            MessageData m = std::move(c.parsed->message);
            // id 0 makes save create the item, and recordItem gets m.id as save leaves it.
            m.id = 0;
            m.folderId = c.folder->id;
            m_store.save(m);
            recordItem(m.id, c.folder->id, c.name, c.parsed->key, c.info.version);
            ++report.created;
            continue;
        }
        changes.matched[match] = true;
        Row row = gone.at(match);
        if (row.held) // renamed or moved, not gone
            m_store.database()
                .prepare("DELETE FROM mirror_held WHERE message_id = ?")
                .bind(1, row.messageId)
                .run();
        if (row.folderId != c.folder->id) {
            // move runs under OwnReading, so messageMoved renames no file; the index row is
            // rewritten to the new folder and name here.
            m_store.move(row.messageId, c.folder->id);
            row.folderId = c.folder->id;
            recordItem(row.messageId, c.folder->id, c.name, c.parsed->key, c.info.version);
            ++report.moved;
            // A cross-folder rename keeps mtime and inode, so an equal version means unchanged
            // content, and one moved event is enough.
            if (row.version == c.info.version)
                continue; // only moved: one event
        }
        // Otherwise (a rename in place, or a move with new content) the file is reread and saved
        // as a modification.
        MessageData m = reread(row, std::move(c.parsed->message), c.folder->itemType);
        m_store.save(m);
        recordItem(m.id, c.folder->id, c.name, c.parsed->key, c.info.version);
        ++report.modified;
    }
}

void VdirStore::journalRemoved(const ScanChanges &changes, ScanReport &report)
{
    Database &db = m_store.database();
    // The deletions of this pass, folder by folder; held ones stay held.
    QMap<qint64, QList<qint64>> byFolder;
    for (qsizetype i = 0; i < changes.gone.size(); ++i) {
        const Row &row = changes.gone.at(i);
        // Skips rows taken by journalArrived, deletions already held, and items the store no
        // longer has.
        if (changes.matched.value(i) || row.held || !m_store.messageExists(row.messageId))
            continue;
        byFolder[row.folderId].append(row.messageId);
    }
    const QString now = timeText(m_clock());
    for (auto it = byFolder.cbegin(); it != byFolder.cend(); ++it) {
        Statement count = db.prepare("SELECT COUNT(*) FROM mirror_items WHERE folder_id = ?");
        count.bind(1, it.key());
        // The count includes this pass's gone items, which are still in mirror_items.
        const qint64 items = count.step() ? count.integer(0) : 0;
        // A folder that already has held deletions, or whose loss needsConfirmation judges too
        // large against its item count, has every deletion of this pass held with the current
        // time. INSERT OR IGNORE leaves any existing row as it is.
        if (needsConfirmation(it->size(), items) || !heldItems(it.key()).isEmpty()) {
            for (const qint64 id : *it)
                db.prepare("INSERT OR IGNORE INTO mirror_held(message_id, folder_id, since) "
                           "VALUES(?, ?, ?)")
                    .bind(1, id)
                    .bind(2, it.key())
                    .bind(3, now)
                    .run();
            report.held += int(it->size());
            report.problems.append(QStringLiteral("%1 of the %2 items of %3 are gone from its "
                                                  "folder; their deletion waits for a yes")
                                       .arg(it->size())
                                       .arg(items)
                                       .arg(directoryOf(it.key())));
            continue;
        }
        for (const qint64 id : *it) {
            // Hard deletes run under OwnReading, so messageRemoved does not touch the files, which
            // are already missing.
            m_store.remove(id, dfHardDelete);
            ++report.deleted;
        }
    }
}

QList<VdirStore::HeldDeletions> VdirStore::heldDeletions()
{
    QList<HeldDeletions> result;
    Statement s = m_store.database().prepare(
        "SELECT folder_id, COUNT(*), MIN(since) FROM mirror_held GROUP BY folder_id "
        "ORDER BY folder_id");
    while (s.step()) {
        HeldDeletions h;
        h.folderId = s.integer(0);
        h.count = int(s.integer(1));
        h.since = timeOf(s.text(2));
        QStringList names;
        // Walks up from the folder, prepending names, until it reaches a folder with no parent.
        // That root's own name is left out and the store's display name stands first, e.g.
        // Store/Contacts/Work.
        for (FolderData f = m_store.folder(h.folderId); f.parentId; f = m_store.folder(f.parentId))
            names.prepend(f.name);
        names.prepend(m_store.displayName());
        h.folderPath = names.join(u'/');
        result.append(h);
    }
    return result;
}

int VdirStore::resolveHeldDeletions(qint64 folderId, HeldChoice choice)
{
    // Like a scan, what this does is no write of ours to mirror back to the files.
    const OwnReading reading(*this);

    Database &db = m_store.database();
    Transaction t(db);
    const QString directory = directoryOf(folderId);
    int taken = 0;
    // The held rows are read into a list first, so the store and the index change only after the
    // query is done.
    Statement s = db.prepare("SELECT h.message_id, i.name, i.item_key FROM mirror_held h "
                             "JOIN mirror_items i ON i.message_id = h.message_id "
                             "WHERE h.folder_id = ?");
    s.bind(1, folderId);
    QList<Row> rows;
    while (s.step())
        rows.append({s.integer(0), folderId, s.text(1), s.text(2), {}, true});
    for (const Row &row : std::as_const(rows)) {
        const QString path = directory + u'/' + row.name;
        // A file that is back only loses its hold; the next scan reads it as a present file.
        const bool back = !fileInfo(path).version.isEmpty();
        // Apply hard-deletes the item. Restore writes the file again from the stored item, making
        // cur/ or new/ when the name needs it, and records the new version so the next scan finds
        // it unchanged.
        if (choice == HeldChoice::Apply && !back) {
            m_store.remove(row.messageId, dfHardDelete);
            ++taken;
        } else if (choice == HeldChoice::Restore && !back) {
            const MessageData message = m_store.message(row.messageId);
            QString key = row.key;
            const QByteArray text =
                fileText(message, formatOfFileName(row.name), key, /*isNew=*/false);
            if (const qsizetype slash = row.name.indexOf(u'/'); slash >= 0)
                requireDirectory(directory + u'/' + row.name.left(slash));
            if (entryKind(directory) != ::EntryKind::Directory || !writeFileAtomically(path, text))
                throw StoreError(QStringLiteral("Cannot write %1").arg(path));
            recordItem(row.messageId, folderId, row.name, row.key, fileInfo(path).version);
            ++taken;
        }
        // Every held row of the folder is released, whatever was done with it.
        db.prepare("DELETE FROM mirror_held WHERE message_id = ?").bind(1, row.messageId).run();
    }
    t.commit();
    return taken;
}

void VdirStore::folderCreated(const FolderData &folder)
{
    // Hooks do nothing during a scan, whose folder changes come from the files themselves.
    if (m_importing)
        return;
    const QString parent = directoryOf(folder.parentId);
    // The directory name is the folder name made into one visible path component, numbered when
    // taken: a second Work becomes Work-2.
    const QString name = freeName(parent, directoryNameFor(folder.name));
    const QString directory = parent + u'/' + name;
    // Below the parent's directory only: a parent whose directory went away is not made again.
    if (entryKind(parent) != ::EntryKind::Directory || !QDir(parent).mkdir(name))
        throw StoreError(QStringLiteral("Cannot make the folder %1").arg(directory));
    // Type 6 gets a Maildir too, like mail.
    if (folder.defaultItemType == MailItemType || folder.defaultItemType == 6)
        requireMaildir(directory);
    if (!writeDisplayName(directory, folder.name) ||
        !writeFolderSettings(directory, folder.defaultItemType, folder.defaultFolder))
        throw StoreError(QStringLiteral("Cannot write the settings of %1").arg(directory));
    const QString location = childLocation(folderLocation(folder.parentId), name);
    m_store.database()
        .prepare("INSERT INTO mirror_folders(folder_id, location) VALUES(?, ?)")
        .bind(1, folder.id)
        .bind(2, location)
        .run();
}

void VdirStore::messageSaved(MessageData &message, bool /*isNew: the index tells*/)
{
    if (m_importing)
        return;
    Database &db = m_store.database();
    std::optional<Row> row;
    {
        Statement s = db.prepare(
            "SELECT folder_id, name, item_key, version FROM mirror_items WHERE message_id = ?");
        s.bind(1, message.id);
        // An index row, when there is one, means the item is already on disk, and gives its name
        // and key.
        if (s.step())
            row = Row{message.id, s.integer(0), s.text(1), s.text(2), s.text(3)};
    }
    const QString directory = directoryOf(message.folderId);
    const ItemFormat format = formatOfClass(message.messageClass);
    if (format == ItemFormat::Mail && row)
        return; // a Maildir message is written once; later changes live in the store only
    QString key = row ? row->key : QString();
    if (format == ItemFormat::Mail)
        requireMaildir(directory);
    // fileText may set key: a new Maildir key for new mail, or a UID for a new card or calendar
    // item.
    const QByteArray text = fileText(message, format, key, !row);
    QString name;
    if (format == ItemFormat::Mail) {
        name = mailFileName(key);
    } else {
        // Stores the written text in the item's text property, so a later reread knows which
        // properties came from the file.
        message.properties.insert(textPropertyOf(format), QString::fromUtf8(text));
        // An existing item is written over its own file, while a new one gets a name from its key,
        // numbered when taken.
        name = row ? row->name : freeName(directory, itemFileName(key, format));
    }
    const QString path = directory + u'/' + name;
    if (!writeFileAtomically(path, text))
        throw StoreError(QStringLiteral("Cannot write %1").arg(path));
    // Recording the version of this write lets the next scan find the file unchanged instead of
    // reading it back.
    recordItem(message.id, message.folderId, name, key, fileInfo(path).version);
}

QByteArray VdirStore::fileText(const MessageData &message, ItemFormat format, QString &key,
                               bool isNew)
{
    if (format == ItemFormat::Mail) {
        // A mail without a Message-ID gets a new one for the composed text.
        const QString messageId = message.internetMessageId.isEmpty()
                                      ? Mime::newMessageId(QStringLiteral("vdir@localhost"))
                                      : message.internetMessageId;
        if (isNew)
            key = newMailKey();
        return Mime::compose(message,
                             {message.properties.value(SenderNameProperty),
                              message.properties.value(SenderEmailAddressProperty)},
                             messageId, message.created);
    }
    // An existing item keeps its key; only a new item gets one here.
    if (key.isEmpty()) {
        // A new item keeps the UID its text came with, unless this folder has it already.
        const QString kept = message.properties.value(textPropertyOf(format));
        if (!kept.isEmpty()) {
            try {
                key = format == ItemFormat::VCard
                          ? readVCard(kept.toUtf8()).uid
                          : readICalendar(kept.toUtf8(), AppointmentItemType).uid;
            } catch (const ItemLimitError &e) {
                // Never written without what it carries: the write fails, the item stays.
                qCWarning(lcVdir).noquote() << QStringLiteral("Not saved in %1: %2")
                                                   .arg(directoryOf(message.folderId), e.message());
                throw;
            } catch (const StoreError &) {
                key.clear();
            }
        }
        Statement s = m_store.database().prepare(
            "SELECT 1 FROM mirror_items WHERE folder_id = ? AND item_key = ?");
        s.bind(1, message.folderId).bind(2, key);
        // An empty or unreadable UID, or one this folder already uses, is replaced with a fresh
        // UUID. Example: a card copied into the folder it came from gets a new UID, and so a new
        // file name.
        if (key.isEmpty() || s.step())
            key = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    try {
        return format == ItemFormat::VCard ? writeVCard(message, key)
                                           : writeICalendar(message, key);
    } catch (const ItemLimitError &e) {
        qCWarning(lcVdir).noquote() << QStringLiteral("Not saved in %1: %2")
                                           .arg(directoryOf(message.folderId), e.message());
        throw;
    }
}

void VdirStore::recordItem(qint64 messageId, qint64 folderId, const QString &name,
                           const QString &key, const QString &version)
{
    // An upsert by message_id: one row per item, updated in place after a rewrite, rename or move.
    m_store.database()
        .prepare("INSERT INTO mirror_items(message_id, folder_id, name, item_key, version) "
                 "VALUES(?, ?, ?, ?, ?) ON CONFLICT(message_id) DO UPDATE SET "
                 "folder_id = excluded.folder_id, name = excluded.name, "
                 "item_key = excluded.item_key, version = excluded.version")
        .bind(1, messageId)
        .bind(2, folderId)
        .bind(3, name)
        .bind(4, key)
        .bind(5, version)
        .run();
}

void VdirStore::messageRemoved(const MessageData &message)
{
    if (m_importing)
        return;
    Statement s =
        m_store.database().prepare("SELECT folder_id, name FROM mirror_items WHERE message_id = ?");
    s.bind(1, message.id);
    // An item the index does not list has no file, so nothing is done.
    if (!s.step())
        return;
    const QString path = directoryOf(s.integer(0)) + u'/' + s.text(1);
    // A file that is already missing is no error, but any other failed removal throws. The index
    // row is not touched here.
    if (entryKind(path) != ::EntryKind::Missing && !QFile::remove(path))
        throw StoreError(QStringLiteral("Cannot remove %1").arg(path));
}

void VdirStore::messageMoved(const MessageData &message, qint64 folderId)
{
    if (m_importing)
        return;
    Database &db = m_store.database();
    Statement s = db.prepare("SELECT folder_id, name FROM mirror_items WHERE message_id = ?");
    s.bind(1, message.id);
    if (!s.step())
        return;
    const QString from = directoryOf(s.integer(0)) + u'/' + s.text(1);
    const QString target = directoryOf(folderId);
    QString name = s.text(1);
    const qsizetype slash = name.indexOf(u'/');
    const QString sub = slash < 0 ? QString() : name.left(slash);
    // The Maildir subdirectory is kept and made in the target folder, and the base name is
    // numbered when it is taken there.
    if (!sub.isEmpty())
        requireDirectory(target + u'/' + sub);
    const QString base = slash < 0 ? name : name.mid(slash + 1);
    name = (sub.isEmpty() ? QString() : sub + u'/') +
           freeName(sub.isEmpty() ? target : target + u'/' + sub, base);
    const QString to = target + u'/' + name;
    // Only a regular file is renamed; with no file there, the index still moves to the target
    // name. A rename keeps mtime and inode, so the stored version stays valid.
    if (entryKind(from) == ::EntryKind::File && !QFile::rename(from, to))
        throw StoreError(QStringLiteral("Cannot move %1 to %2").arg(from, target));
    db.prepare("UPDATE mirror_items SET folder_id = ?, name = ? WHERE message_id = ?")
        .bind(1, folderId)
        .bind(2, name)
        .bind(3, message.id)
        .run();
}

} // namespace mailstore::vdir
