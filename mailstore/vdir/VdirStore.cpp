#include "mailstore/vdir/VdirStore.h"

#include "mailstore/transport/Mime.h"
#include "mailstore/vdir/ItemText.h"
#include "platform/AtomicFile.h"
#include "platform/NoFollow.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <functional>
#include <sys/stat.h>

namespace mailstore::vdir {

namespace {

Q_LOGGING_CATEGORY(lcVdir, "quorvel.vdir")

// Item files larger than this are not read: a calendar item or a card is a few KiB, a photo a
// few hundred; mail may carry attachments.
constexpr qint64 MaxItemFileSize = 16 * 1024 * 1024;
constexpr qint64 MaxMailFileSize = 64 * 1024 * 1024;
// A file this young that does not read may still be being written.
constexpr qint64 SettleMilliseconds = 2000;
// Folder trees deeper than this are not followed (a loop of bind mounts, a hostile tree).
constexpr int MaxFolderDepth = 32;

constexpr int MailItemType = 0;
constexpr int AppointmentItemType = 1;
constexpr int ContactItemType = 2;
constexpr int TaskItemType = 3;
constexpr int JournalItemType = 4;
constexpr int NoteItemType = 5;

enum class Format { ICalendar, VCard, Mail };

struct FileInfo {
    QString version; // empty when nothing usable lies there
    QDateTime modified;
};

// What vdirsyncer compares too: the modification time to the nanosecond and the inode, with
// the size. A rename keeps it; any rewrite (ours are renames of new files) changes it.
FileInfo fileInfo(const QString &path)
{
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

bool isHidden(const QString &name)
{
    return name.startsWith(u'.');
}

bool isMaildir(const QString &directory)
{
    return entryKind(directory + QStringLiteral("/cur")) == ::EntryKind::Directory ||
           entryKind(directory + QStringLiteral("/new")) == ::EntryKind::Directory;
}

Format formatOfName(const QString &name)
{
    if (name.startsWith(QLatin1String("cur/")) || name.startsWith(QLatin1String("new/")))
        return Format::Mail;
    return name.endsWith(QLatin1String(".vcf"), Qt::CaseInsensitive) ? Format::VCard
                                                                     : Format::ICalendar;
}

// The Maildir name of a mail file without its directory and flags: what stays when another
// program marks it read.
QString mailKey(const QString &name)
{
    const QString base = name.mid(4);
    const qsizetype colon = base.indexOf(u':');
    return colon < 0 ? base : base.left(colon);
}

// Whether `name` (relative to its folder: "x.ics", "cur/x:2,S") is one an item may live in.
bool isItemName(const QString &name)
{
    const qsizetype slash = name.indexOf(u'/');
    if (slash >= 0)
        return (name.startsWith(QLatin1String("cur/")) || name.startsWith(QLatin1String("new/"))) &&
               name.size() > 4 && !isHidden(name.mid(4)) && name.indexOf(u'/', 4) < 0;
    return !isHidden(name) && (name.endsWith(QLatin1String(".ics"), Qt::CaseInsensitive) ||
                               name.endsWith(QLatin1String(".vcf"), Qt::CaseInsensitive));
}

// The item files of a folder directory: name (relative: "x.ics", "cur/x:2,S") → version.
QHash<QString, FileInfo> listItems(const QString &directory)
{
    QHash<QString, FileInfo> files;
    auto take = [&](const QString &sub, const QStringList &patterns) {
        QDir dir(sub.isEmpty() ? directory : directory + u'/' + sub);
        const auto entries = dir.entryList(patterns, QDir::Files | QDir::System | QDir::NoSymLinks);
        for (const QString &name : entries) {
            if (isHidden(name))
                continue;
            const QString relative = sub.isEmpty() ? name : sub + u'/' + name;
            FileInfo info = fileInfo(directory + u'/' + relative);
            if (!info.version.isEmpty())
                files.insert(relative, info);
        }
    };
    take(QString(), {QStringLiteral("*.ics"), QStringLiteral("*.vcf"), QStringLiteral("*.ICS"),
                     QStringLiteral("*.VCF")});
    if (isMaildir(directory)) {
        take(QStringLiteral("cur"), {});
        take(QStringLiteral("new"), {});
    }
    return files;
}

struct FolderSettings {
    std::optional<int> itemType;
    int defaultFolder = 0;
};

FolderSettings readSettings(const QString &directory)
{
    FolderSettings s;
    const auto text = readRegularFile(directory + u'/' + FolderSettingsFile, 4096);
    if (!text)
        return s;
    for (const QByteArray &line : text->split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const QByteArray key = line.left(eq).trimmed();
        bool ok = false;
        const int value = line.mid(eq + 1).trimmed().toInt(&ok);
        if (!ok)
            continue;
        if (key == "item-type" && value >= 0 && value <= 6)
            s.itemType = value;
        else if (key == "default-folder" && value > 0)
            s.defaultFolder = value;
    }
    return s;
}

bool writeSettings(const QString &directory, int itemType, int defaultFolder)
{
    QByteArray text = "item-type=" + QByteArray::number(itemType) + '\n';
    if (defaultFolder)
        text += "default-folder=" + QByteArray::number(defaultFolder) + '\n';
    return writeFileAtomically(directory + u'/' + FolderSettingsFile, text);
}

// The type of a folder without our settings file, from what it holds.
int sniffItemType(const QString &directory)
{
    if (isMaildir(directory))
        return MailItemType;
    QDir dir(directory);
    if (!dir.entryList({QStringLiteral("*.vcf")}, QDir::Files).isEmpty())
        return ContactItemType;
    const QStringList ics = dir.entryList({QStringLiteral("*.ics")}, QDir::Files);
    for (const QString &name : ics) {
        if (isHidden(name))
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

// vdirsyncer's `displayname`, else the directory's own name.
QString displayNameOf(const QString &directory)
{
    const auto text = readRegularFile(directory + QStringLiteral("/displayname"), 4096);
    if (text) {
        const QString name = QString::fromUtf8(*text).section(u'\n', 0, 0).trimmed();
        if (!name.isEmpty() && !name.contains(u'/'))
            return name;
    }
    return QFileInfo(directory).fileName();
}

// A directory or file name for `name`: no "/", no leading ".", no control characters.
QString safeName(const QString &name)
{
    QString out;
    for (const QChar c : name)
        out += (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control) ? u'_' : c;
    while (out.startsWith(u'.'))
        out.replace(0, 1, u'_');
    return out.trimmed().isEmpty() ? QStringLiteral("folder") : out;
}

// A file name for an item of that UID: the UID itself where it is a plain name, else its hash.
QString fileStemFor(const QString &uid)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._@+=-]{0,99}$"));
    if (plain.match(uid).hasMatch())
        return uid;
    return QString::fromLatin1(
        QCryptographicHash::hash(uid.toUtf8(), QCryptographicHash::Sha1).toHex());
}

Format formatOfClass(const QString &messageClass)
{
    if (isVCardClass(messageClass))
        return Format::VCard;
    if (isICalendarClass(messageClass))
        return Format::ICalendar;
    return Format::Mail;
}

QString textPropertyOf(Format f)
{
    return f == Format::VCard ? VCardTextProperty : ICalendarTextProperty;
}

// The property names the mapping makes of `text`: the fields the file owns.
QSet<QString> mappedNames(Format format, const QString &text, int itemType)
{
    QSet<QString> names;
    if (text.isEmpty() || format == Format::Mail)
        return names;
    try {
        const ParsedItem item = format == Format::VCard ? readVCard(text.toUtf8())
                                                        : readICalendar(text.toUtf8(), itemType);
        for (auto it = item.message.properties.cbegin(); it != item.message.properties.cend(); ++it)
            names.insert(it.key());
    } catch (const StoreError &) {
        // The kept text no longer reads (an older mapping): nothing counts as the file's.
    }
    return names;
}

struct Parsed {
    MessageData message;
    QString key;
};

void requireDirectory(const QString &path)
{
    if (!QDir().mkpath(path))
        throw StoreError(QStringLiteral("Cannot make the folder %1").arg(path));
}

} // namespace

struct VdirStore::Row {
    qint64 messageId = 0;
    qint64 folderId = 0;
    QString name;
    QString key;
    QString version;
};

VdirStore::VdirStore(Store &store, const QString &root) : m_store(store), m_root(root) {}

void VdirStore::attach(Store &store, const QString &root)
{
    auto mirror = std::make_unique<VdirStore>(store, root);
    VdirStore &self = *mirror;
    store.setMirror(std::move(mirror));
    const ScanReport report = self.rescan();
    for (const QString &problem : report.problems)
        qCWarning(lcVdir).noquote() << problem;
}

VdirStore *VdirStore::of(const Store &store)
{
    return dynamic_cast<VdirStore *>(store.mirror());
}

std::unique_ptr<Store> VdirStore::create(const QString &storePath, const QString &displayName,
                                         const QString &root, Store::Folders folders)
{
    const QString absolute = QDir(root).absolutePath();
    if (entryKind(absolute) != ::EntryKind::Directory &&
        entryKind(absolute) != ::EntryKind::Missing)
        throw StoreError(QStringLiteral("%1 is not a folder").arg(absolute));
    requireDirectory(absolute);
    if (folders == Store::Folders::Defaults) {
        for (const DefaultFolderSpec &spec : defaultFolderSpecs()) {
            const QString directory = absolute + u'/' + QLatin1String(spec.name);
            requireDirectory(directory);
            if (spec.itemType == MailItemType)
                for (const char *sub : {"cur", "new", "tmp"})
                    requireDirectory(directory + u'/' + QLatin1String(sub));
            if (!QFileInfo::exists(directory + u'/' + FolderSettingsFile) &&
                !writeSettings(directory, spec.itemType, spec.code))
                throw StoreError(QStringLiteral("Cannot write the settings of %1").arg(directory));
        }
    }
    std::unique_ptr<Store> store =
        Store::create(storePath, displayName, skPersonal, Store::Folders::None);
    {
        Transaction t(store->database());
        store->setMetaValue(RootKey, absolute);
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

QString VdirStore::folderLocation(qint64 folderId)
{
    Statement s =
        m_store.database().prepare("SELECT location FROM mirror_folders WHERE folder_id = ?");
    s.bind(1, folderId);
    if (!s.step())
        throw StoreError(QStringLiteral("The folder %1 of the store \"%2\" has no directory")
                             .arg(m_store.folderEntryId(folderId), m_store.displayName()));
    return s.text(0);
}

QString VdirStore::directoryOf(qint64 folderId)
{
    const QString location = folderLocation(folderId);
    return location.isEmpty() ? m_root : m_root + u'/' + location;
}

QStringList VdirStore::folderDirectories()
{
    QStringList result;
    Statement s =
        m_store.database().prepare("SELECT location FROM mirror_folders ORDER BY location");
    while (s.step())
        result.append(s.text(0).isEmpty() ? m_root : m_root + u'/' + s.text(0));
    return result;
}

QString VdirStore::uniqueName(const QString &directory, const QString &wanted) const
{
    if (!QFileInfo::exists(directory + u'/' + wanted))
        return wanted;
    const qsizetype dot = wanted.lastIndexOf(u'.');
    const QString stem = dot > 0 ? wanted.left(dot) : wanted;
    const QString suffix = dot > 0 ? wanted.mid(dot) : QString();
    for (int n = 2;; ++n) {
        const QString candidate = QStringLiteral("%1-%2%3").arg(stem).arg(n).arg(suffix);
        if (!QFileInfo::exists(directory + u'/' + candidate))
            return candidate;
    }
}

void VdirStore::scanFolders(ScanReport &report)
{
    Database &db = m_store.database();
    QStringList onDisk; // parents before children
    std::function<void(const QString &, int)> walk = [&](const QString &relative, int depth) {
        const QString directory = relative.isEmpty() ? m_root : m_root + u'/' + relative;
        if (depth > MaxFolderDepth)
            return;
        const bool maildir = isMaildir(directory);
        const auto entries = QDir(directory).entryList(
            QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
        for (const QString &name : entries) {
            if (isHidden(name) || (maildir && (name == u"cur" || name == u"new" || name == u"tmp")))
                continue;
            const QString child = relative.isEmpty() ? name : relative + u'/' + name;
            onDisk.append(child);
            walk(child, depth + 1);
        }
    };
    walk(QString(), 0);

    QHash<QString, qint64> known;
    Statement s = db.prepare("SELECT folder_id, location FROM mirror_folders");
    while (s.step())
        known.insert(s.text(1), s.integer(0));

    for (const QString &location : std::as_const(onDisk)) {
        if (known.contains(location))
            continue;
        const qsizetype slash = location.lastIndexOf(u'/');
        const QString parentLocation = slash < 0 ? QString() : location.left(slash);
        const qint64 parentId = known.value(parentLocation);
        if (!parentId)
            continue;
        const QString directory = m_root + u'/' + location;
        const FolderSettings settings = readSettings(directory);
        const int itemType = settings.itemType.value_or(sniffItemType(directory));
        QString name = displayNameOf(directory);
        // Two directories may carry one display name; the second gets its directory's name too.
        auto taken = [&](const QString &candidate) {
            for (const FolderData &f : m_store.subfolders(parentId))
                if (f.name.compare(candidate, Qt::CaseInsensitive) == 0)
                    return true;
            return false;
        };
        if (taken(name))
            name = QStringLiteral("%1 (%2)").arg(name, location.mid(slash + 1));
        for (int n = 2; taken(name); ++n)
            name = QStringLiteral("%1 (%2 %3)").arg(displayNameOf(directory)).arg(n);
        const FolderData f = m_store.createFolder(parentId, name, itemType, settings.defaultFolder);
        db.prepare("INSERT INTO mirror_folders(folder_id, location) VALUES(?, ?)")
            .bind(1, f.id)
            .bind(2, location)
            .run();
        known.insert(location, f.id);
        ++report.foldersChanged;
    }

    const QSet<QString> present(onDisk.cbegin(), onDisk.cend());
    QStringList gone;
    for (auto it = known.cbegin(); it != known.cend(); ++it)
        if (!it.key().isEmpty() && !present.contains(it.key()))
            gone.append(it.key());
    std::sort(gone.begin(), gone.end());
    for (const QString &location : std::as_const(gone)) {
        const qint64 id = known.value(location);
        if (!m_store.folderExists(id))
            continue; // went with its parent
        m_store.removeFolder(id);
        ++report.foldersChanged;
    }
}

VdirStore::ScanReport VdirStore::rescan(const QStringList &directories)
{
    return scan(directories, nullptr);
}

VdirStore::ScanReport VdirStore::rescanFiles(const FileNames &files)
{
    return scan(files.keys(), &files);
}

VdirStore::ScanReport VdirStore::scan(const QStringList &directories, const FileNames *only)
{
    ScanReport report;
    if (entryKind(m_root) != ::EntryKind::Directory)
        throw StoreError(QStringLiteral("The folder %1 of the store \"%2\" is gone")
                             .arg(m_root, m_store.displayName()));
    Database &db = m_store.database();
    const QString origin = m_store.changeOrigin();
    m_importing = true;
    m_store.setChangeOrigin(QString());
    struct Restore {
        VdirStore &self;
        QString origin;
        ~Restore()
        {
            self.m_importing = false;
            self.m_store.setChangeOrigin(origin);
        }
    } restore{*this, origin};

    Transaction t(db);
    if (!only)
        scanFolders(report);

    struct Folder {
        qint64 id;
        QString directory;
        int itemType;
    };
    QList<Folder> scope;
    {
        Statement s =
            db.prepare("SELECT m.folder_id, m.location, f.item_type FROM mirror_folders m "
                       "JOIN folders f ON f.id = m.folder_id ORDER BY m.location");
        const QSet<QString> wanted(directories.cbegin(), directories.cend());
        while (s.step()) {
            const QString directory = s.text(1).isEmpty() ? m_root : m_root + u'/' + s.text(1);
            if (wanted.isEmpty() || wanted.contains(directory))
                scope.append({s.integer(0), directory, int(s.integer(2))});
        }
    }

    struct Candidate {
        const Folder *folder;
        QString name;
        FileInfo info;
        std::optional<Row> row; // a changed file: the item it held
        std::optional<Parsed> parsed;
    };
    QList<Candidate> candidates;
    QList<Row> gone;
    for (const Folder &folder : std::as_const(scope)) {
        if (only) {
            // Only the files named: each is new, changed, gone or as it was.
            Statement s = db.prepare("SELECT message_id, item_key, version FROM mirror_items "
                                     "WHERE folder_id = ? AND name = ?");
            for (const QString &name : only->value(folder.directory)) {
                if (!isItemName(name))
                    continue;
                const FileInfo info = fileInfo(folder.directory + u'/' + name);
                s.bind(1, folder.id).bind(2, name);
                std::optional<Row> row;
                if (s.step())
                    row = Row{s.integer(0), folder.id, name, s.text(1), s.text(2)};
                s.reset();
                if (info.version.isEmpty() && row)
                    gone.append(*row);
                else if (!info.version.isEmpty() && (!row || row->version != info.version))
                    candidates.append({&folder, name, info, row, std::nullopt});
            }
            continue;
        }
        QHash<QString, FileInfo> files = listItems(folder.directory);
        Statement s = db.prepare("SELECT message_id, name, item_key, version FROM mirror_items "
                                 "WHERE folder_id = ?");
        s.bind(1, folder.id);
        while (s.step()) {
            Row row{s.integer(0), folder.id, s.text(1), s.text(2), s.text(3)};
            const auto file = files.constFind(row.name);
            if (file == files.cend()) {
                gone.append(row);
                continue;
            }
            if (file->version != row.version)
                candidates.append({&folder, row.name, *file, row, std::nullopt});
            files.erase(file);
        }
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            candidates.append({&folder, it.key(), it.value(), std::nullopt, std::nullopt});
    }

    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (Candidate &c : candidates) {
        const QString path = c.folder->directory + u'/' + c.name;
        const Format format = formatOfName(c.name);
        try {
            const auto bytes =
                readRegularFile(path, format == Format::Mail ? MaxMailFileSize : MaxItemFileSize);
            if (!bytes)
                throw StoreError(QStringLiteral("it is not a regular file or too large"));
            Parsed parsed;
            if (format == Format::Mail) {
                Mime::Received r = Mime::parse(*bytes, c.info.modified);
                parsed.message = std::move(r.message);
                parsed.message.internetMessageId = r.messageId;
                parsed.key = mailKey(c.name);
            } else {
                ParsedItem item = format == Format::VCard
                                      ? readVCard(*bytes)
                                      : readICalendar(*bytes, c.folder->itemType);
                parsed.message = std::move(item.message);
                parsed.key = item.uid.isEmpty() ? c.name : item.uid;
            }
            c.parsed = std::move(parsed);
        } catch (const StoreError &e) {
            if (c.info.modified.msecsTo(now) < SettleMilliseconds)
                continue; // still being written, most likely; its closing brings it again
            const QString once = path + u'\n' + c.info.version;
            if (!m_reported.contains(once)) {
                m_reported.insert(once);
                report.problems.append(
                    QStringLiteral("Skipped %1, which cannot be read: %2").arg(path, e.message()));
            }
        }
    }

    auto merge = [&](const Row &row, MessageData fresh, int itemType) {
        const MessageData old = m_store.message(row.messageId);
        const Format format = formatOfName(row.name);
        const QString textProperty = textPropertyOf(format);
        const QSet<QString> owned =
            mappedNames(format, old.properties.value(textProperty), itemType);
        for (auto it = old.properties.cbegin(); it != old.properties.cend(); ++it)
            if (!fresh.properties.contains(it.key()) && !owned.contains(it.key()) &&
                it.key() != textProperty)
                fresh.properties.insert(it.key(), it.value());
        if (format != Format::VCard && fresh.attachments.isEmpty())
            fresh.attachments = old.attachments; // iCalendar files do not carry them here
        if (format == Format::Mail || fresh.internetMessageId.isEmpty())
            fresh.internetMessageId = old.internetMessageId;
        fresh.deleteAfterSubmit = old.deleteAfterSubmit;
        fresh.id = row.messageId;
        fresh.folderId = row.folderId;
        return fresh;
    };

    // Changed files first: their items stay where they are.
    for (Candidate &c : candidates) {
        if (!c.row || !c.parsed)
            continue;
        MessageData m = merge(*c.row, std::move(c.parsed->message), c.folder->itemType);
        m_store.save(m);
        recordItem(m.id, c.folder->id, c.name, c.parsed->key, c.info.version);
        ++report.modified;
    }
    // New files: a renamed or moved item (its key among the files gone), else a new item.
    QMultiHash<QString, qsizetype> goneByKey;
    for (qsizetype i = 0; i < gone.size(); ++i)
        goneByKey.insert(gone.at(i).key, i);
    QList<bool> matched(gone.size(), false);
    for (Candidate &c : candidates) {
        if (c.row || !c.parsed)
            continue;
        qsizetype match = -1;
        for (auto it = goneByKey.constFind(c.parsed->key);
             it != goneByKey.cend() && it.key() == c.parsed->key; ++it) {
            if (matched.at(*it))
                continue;
            if (match < 0 || gone.at(*it).folderId == c.folder->id)
                match = *it;
        }
        if (match < 0) {
            MessageData m = std::move(c.parsed->message);
            m.id = 0;
            m.folderId = c.folder->id;
            m_store.save(m);
            recordItem(m.id, c.folder->id, c.name, c.parsed->key, c.info.version);
            ++report.created;
            continue;
        }
        matched[match] = true;
        Row row = gone.at(match);
        if (row.folderId != c.folder->id) {
            m_store.move(row.messageId, c.folder->id);
            row.folderId = c.folder->id;
            recordItem(row.messageId, c.folder->id, c.name, c.parsed->key, c.info.version);
            ++report.moved;
            if (row.version == c.info.version)
                continue; // only moved: one event
        }
        MessageData m = merge(row, std::move(c.parsed->message), c.folder->itemType);
        m_store.save(m);
        recordItem(m.id, c.folder->id, c.name, c.parsed->key, c.info.version);
        ++report.modified;
    }
    for (qsizetype i = 0; i < gone.size(); ++i) {
        if (matched.at(i) || !m_store.messageExists(gone.at(i).messageId))
            continue;
        m_store.remove(gone.at(i).messageId, dfHardDelete);
        ++report.deleted;
    }
    t.commit();
    return report;
}

void VdirStore::folderCreated(const FolderData &folder)
{
    if (m_importing)
        return;
    const QString parent = directoryOf(folder.parentId);
    const QString name = uniqueName(parent, safeName(folder.name));
    const QString directory = parent + u'/' + name;
    // Below the parent's directory only: a parent whose directory went away is not made again.
    if (entryKind(parent) != ::EntryKind::Directory || !QDir(parent).mkdir(name))
        throw StoreError(QStringLiteral("Cannot make the folder %1").arg(directory));
    if (folder.defaultItemType == MailItemType || folder.defaultItemType == 6)
        for (const char *sub : {"cur", "new", "tmp"})
            requireDirectory(directory + u'/' + QLatin1String(sub));
    if (!writeFileAtomically(directory + QStringLiteral("/displayname"), folder.name.toUtf8()) ||
        !writeSettings(directory, folder.defaultItemType, folder.defaultFolder))
        throw StoreError(QStringLiteral("Cannot write the settings of %1").arg(directory));
    const QString location = folderLocation(folder.parentId);
    m_store.database()
        .prepare("INSERT INTO mirror_folders(folder_id, location) VALUES(?, ?)")
        .bind(1, folder.id)
        .bind(2, location.isEmpty() ? name : location + u'/' + name)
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
        if (s.step())
            row = Row{message.id, s.integer(0), s.text(1), s.text(2), s.text(3)};
    }
    const QString directory = directoryOf(message.folderId);
    const Format format = formatOfClass(message.messageClass);
    if (format == Format::Mail && row)
        return; // a Maildir message is written once; later changes live in the store only
    QString key = row ? row->key : QString();
    QByteArray text;
    QString name;
    if (format == Format::Mail) {
        for (const char *sub : {"cur", "new", "tmp"})
            requireDirectory(directory + u'/' + QLatin1String(sub));
        const QString messageId = message.internetMessageId.isEmpty()
                                      ? Mime::newMessageId(QStringLiteral("vdir@localhost"))
                                      : message.internetMessageId;
        text = Mime::compose(message,
                             {message.properties.value(QStringLiteral("SenderName")),
                              message.properties.value(QStringLiteral("SenderEmailAddress"))},
                             messageId, message.created);
        key = QStringLiteral("%1.Q%2.quorvel")
                  .arg(QDateTime::currentSecsSinceEpoch())
                  .arg(QUuid::createUuid().toString(QUuid::Id128));
        name = QStringLiteral("cur/") + key + QStringLiteral(":2,S");
    } else {
        const QString textProperty = textPropertyOf(format);
        if (key.isEmpty()) {
            // A new item keeps the UID its text came with, unless this folder has it already.
            const QString kept = message.properties.value(textProperty);
            if (!kept.isEmpty()) {
                try {
                    key = format == Format::VCard
                              ? readVCard(kept.toUtf8()).uid
                              : readICalendar(kept.toUtf8(), AppointmentItemType).uid;
                } catch (const StoreError &) {
                    key.clear();
                }
            }
            Statement s =
                db.prepare("SELECT 1 FROM mirror_items WHERE folder_id = ? AND item_key = ?");
            s.bind(1, message.folderId).bind(2, key);
            if (key.isEmpty() || s.step())
                key = QUuid::createUuid().toString(QUuid::WithoutBraces);
        }
        text = format == Format::VCard ? writeVCard(message, key) : writeICalendar(message, key);
        message.properties.insert(textProperty, QString::fromUtf8(text));
        name = row ? row->name
                   : uniqueName(directory, fileStemFor(key) + (format == Format::VCard
                                                                   ? QStringLiteral(".vcf")
                                                                   : QStringLiteral(".ics")));
    }
    const QString path = directory + u'/' + name;
    if (!writeFileAtomically(path, text))
        throw StoreError(QStringLiteral("Cannot write %1").arg(path));
    recordItem(message.id, message.folderId, name, key, fileInfo(path).version);
}

void VdirStore::recordItem(qint64 messageId, qint64 folderId, const QString &name,
                           const QString &key, const QString &version)
{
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
    if (!s.step())
        return;
    const QString path = directoryOf(s.integer(0)) + u'/' + s.text(1);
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
    if (!sub.isEmpty())
        requireDirectory(target + u'/' + sub);
    const QString base = slash < 0 ? name : name.mid(slash + 1);
    name = (sub.isEmpty() ? QString() : sub + u'/') +
           uniqueName(sub.isEmpty() ? target : target + u'/' + sub, base);
    const QString to = target + u'/' + name;
    if (entryKind(from) == ::EntryKind::File && !QFile::rename(from, to))
        throw StoreError(QStringLiteral("Cannot move %1 to %2").arg(from, target));
    db.prepare("UPDATE mirror_items SET folder_id = ?, name = ? WHERE message_id = ?")
        .bind(1, folderId)
        .bind(2, name)
        .bind(3, message.id)
        .run();
}

} // namespace mailstore::vdir
