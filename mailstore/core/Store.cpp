/*
 * Keeps a mail store in one SQLite file: a folder tree under a single root row, messages with
 * their recipients, attachments and properties, and a journal of changes that sessions read by
 * sequence number. create and open bring the file to SchemaVersion by running Migrations in order,
 * then load the store's GUID, replica and display name from meta. Every message save goes through
 * insertOrUpdate, which stamps a version (change key and predecessor list) from change_counter,
 * upserts the row, tells the mirror, rewrites the parts and journals the event inside the caller's
 * transaction. The mirror hears of each change before the commit, so a throw from it undoes the
 * change.
 */
#include "mailstore/core/Store.h"

#include "mailstore/core/StoreMirror.h"
#include "messaging/ChangeKey.h"

#include <QFileInfo>

#include <limits>

namespace mailstore {

namespace {

// "QROV": marks a database file as one of our stores.
constexpr qint64 ApplicationId = 0x51524F56;
// This must equal the number of entries in Migrations: Migrations[v] takes a store from version v
// to v + 1. A new step means appending one entry and raising this number by one.
constexpr int SchemaVersion = 7;

// Each step brings a store from the version before it to its own; a store never skips one.
const char *const Migrations[SchemaVersion] = {
    R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE folders(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    item_type INTEGER NOT NULL DEFAULT 0,
    default_code INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX folders_by_name ON folders(parent_id, name COLLATE NOCASE);
CREATE TABLE messages(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    message_class TEXT NOT NULL,
    subject TEXT NOT NULL,
    body TEXT NOT NULL,
    created TEXT NOT NULL,
    modified TEXT NOT NULL,
    delete_after_submit INTEGER NOT NULL DEFAULT 0);
CREATE INDEX messages_by_folder ON messages(folder_id, id);
CREATE TABLE recipients(
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    address TEXT NOT NULL,
    type INTEGER NOT NULL,
    resolved INTEGER NOT NULL,
    PRIMARY KEY(message_id, position)) WITHOUT ROWID;
CREATE TABLE attachments(
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    display_name TEXT NOT NULL,
    file_name TEXT NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY(message_id, position));
CREATE TABLE properties(
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY(message_id, name)) WITHOUT ROWID;
CREATE TABLE journal(
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    event INTEGER NOT NULL,
    entry_id TEXT NOT NULL,
    folder_id TEXT NOT NULL,
    other_folder_id TEXT NOT NULL DEFAULT '',
    old_entry_id TEXT NOT NULL DEFAULT '',
    at TEXT NOT NULL);
)sql",
    // 2: the Message-ID a message travels under (fixed before its first sending, so a repeat
    // carries the same), and the Message-IDs of the mail that arrived, kept after the message
    // itself is gone, so that mail offered again is recognised.
    R"sql(
ALTER TABLE messages ADD COLUMN internet_message_id TEXT NOT NULL DEFAULT '';
CREATE TABLE arrivals(internet_message_id TEXT PRIMARY KEY, at TEXT NOT NULL) WITHOUT ROWID;
)sql",
    // 3: what the connection that journaled a change said it was doing.
    R"sql(
ALTER TABLE journal ADD COLUMN origin TEXT NOT NULL DEFAULT '';
)sql",
    // 4: where a mirror outside the file keeps each folder and message (a store of files: the
    // folder's directory, the item's file name, the key that finds it again after a rename, and
    // what the file looked like when it was last read or written).
    R"sql(
CREATE TABLE mirror_folders(
    folder_id INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
    location TEXT NOT NULL UNIQUE);
CREATE TABLE mirror_items(
    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    item_key TEXT NOT NULL,
    version TEXT NOT NULL);
CREATE UNIQUE INDEX mirror_items_by_name ON mirror_items(folder_id, name);
CREATE INDEX mirror_items_by_key ON mirror_items(item_key);
)sql",
    // 5: each message's version: the change key of its last change and its predecessor change
    // list (empty for messages from before), and the counter of the changes made here; the
    // version a deleted message had, in its journal entry; the conflicts found between versions.
    R"sql(
ALTER TABLE messages ADD COLUMN change_key BLOB NOT NULL DEFAULT x'';
ALTER TABLE messages ADD COLUMN predecessors BLOB NOT NULL DEFAULT x'';
CREATE TABLE change_counter(id INTEGER PRIMARY KEY CHECK (id = 1), last INTEGER NOT NULL);
INSERT INTO change_counter(id, last) VALUES(1, 0);
ALTER TABLE journal ADD COLUMN version BLOB NOT NULL DEFAULT x'';
CREATE TABLE conflicts(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at TEXT NOT NULL,
    folder TEXT NOT NULL,
    subject TEXT NOT NULL,
    kept TEXT NOT NULL,
    copied TEXT NOT NULL);
)sql",
    // 6: a mirror's folders whose directory is missing, since when (unavailable, not deleted,
    // until they have been gone for a settled time), and its items whose files went in a pass
    // that would have deleted too many at once (held, not journaled, until the person decides).
    R"sql(
CREATE TABLE mirror_missing(
    folder_id INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
    since TEXT NOT NULL);
CREATE TABLE mirror_held(
    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    since TEXT NOT NULL);
CREATE INDEX mirror_held_by_folder ON mirror_held(folder_id);
)sql",
    // 7: the highest counter seen from each other replica (this store's own is change_counter),
    // which bounds what a version may claim; the last version of each item file deleted in a
    // folder, so that an old copy of it never brings it back.
    R"sql(
CREATE TABLE replica_counters(replica BLOB PRIMARY KEY, highest INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE tombstones(
    folder TEXT NOT NULL,
    file TEXT NOT NULL,
    version BLOB NOT NULL,
    at TEXT NOT NULL,
    PRIMARY KEY(folder, file)) WITHOUT ROWID;
CREATE INDEX tombstones_by_age ON tombstones(at);
)sql",
};

// Journal rows older than this go; a session that was away longer starts from the present.
constexpr int JournalKeepDays = 7;
// A repeat of arrived mail comes within minutes (a crash before the drop was emptied); a month
// of Message-IDs is plenty and keeps the table small.
constexpr int ArrivalKeepDays = 31;

// The text is UTC in ISO form with milliseconds, so stored times compare in time order as text,
// which the age cleanups with "at < ?" depend on.
QString nowText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The XIDs a version names: its change key's and its list's.
QList<ChangeKeys::Xid> xidsOf(const QByteArray &changeKey, const QByteArray &predecessors)
{
    // The predecessor list comes first and the change key is appended last; a key that does not
    // parse adds nothing.
    QList<ChangeKeys::Xid> xids = ChangeKeys::parseList(predecessors);
    if (const auto key = ChangeKeys::parse(changeKey))
        xids.append(*key);
    return xids;
}

// A version's change key and list as one list.
QByteArray historyOf(const QByteArray &changeKey, const QByteArray &predecessors)
{
    // Serialises the combined XIDs in the same form as a predecessor list, which rememberCounters
    // can then parse.
    return ChangeKeys::list(xidsOf(changeKey, predecessors));
}

qint64 pragma(Database &db, const char *sql)
{
    Statement s = db.prepare(sql);
    return s.step() ? s.integer(0) : 0;
}

} // namespace

const QList<DefaultFolderSpec> &defaultFolderSpecs()
{
    // create inserts these under the root in this order, so their ids rise in this order.
    // defaultFolder's ORDER BY id therefore prefers them to any later folder given the same code.
    static const QList<DefaultFolderSpec> specs{
        {"Inbox", 0, olFolderInbox},         {"Outbox", 0, olFolderOutbox},
        {"Sent Items", 0, olFolderSentMail}, {"Deleted Items", 0, olFolderDeletedItems},
        {"Drafts", 0, olFolderDrafts},       {"Calendar", 1, olFolderCalendar},
        {"Contacts", 2, olFolderContacts},   {"Tasks", 3, olFolderTasks},
        {"Journal", 4, olFolderJournal},     {"Notes", 5, olFolderNotes}};
    return specs;
}

Store::Store(std::unique_ptr<Database> db) : m_db(std::move(db)) {}

Store::~Store() = default;

// A new mirror replaces the previous one. With none set, changes touch only the file.
void Store::setMirror(std::unique_ptr<StoreMirror> mirror)
{
    m_mirror = std::move(mirror);
}

QString Store::metaValue(const QString &key)
{
    // A missing key reads as a null QString.
    Statement s = m_db->prepare("SELECT value FROM meta WHERE key = ?");
    s.bind(1, key);
    return s.step() ? s.text(0) : QString();
}

void Store::setMetaValue(const QString &key, const QString &value)
{
    m_db->prepare("INSERT INTO meta(key, value) VALUES(?, ?) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind(1, key)
        .bind(2, value)
        .run();
}

std::unique_ptr<Store> Store::create(const QString &path, const QString &displayName,
                                     StoreKind kind, Folders folders)
{
    // An existing path is refused before Database opens it, so create never adds a schema to a
    // file that holds something else. Database's O_EXCL creation then makes the new file private.
    // A file left behind by a failed create makes a retry throw here.
    if (QFileInfo::exists(path))
        throw StoreError(QStringLiteral("The store %1 exists already").arg(path));
    auto db = std::make_unique<Database>(path, Database::OpenMode::CreateIfMissing);
    {
        Transaction t(*db);
        for (const char *step : Migrations)
            db->exec(step);
        // This must be the value of ApplicationId, which open checks before anything else.
        db->exec("PRAGMA application_id = 1364348758"); // ApplicationId
        db->exec(
            QByteArray("PRAGMA user_version = " + QByteArray::number(SchemaVersion)).constData());
        auto meta = [&](const char *key, const QString &value) {
            db->prepare("INSERT INTO meta(key, value) VALUES(?, ?)")
                .bind(1, QString::fromLatin1(key))
                .bind(2, value)
                .run();
        };
        // guid names the store in every entry id; replica names this copy of the file in the
        // change keys it makes. Each is fresh for every new file.
        meta("guid", QUuid::createUuid().toString(QUuid::WithoutBraces));
        meta("replica", QUuid::createUuid().toString(QUuid::WithoutBraces));
        meta("display_name", displayName);
        meta("kind", QString::number(int(kind)));
        // The root is the one folder with a NULL parent: rootFolder finds it that way and
        // folderPath stops there. Its empty name never shows, because the display name stands in
        // for it.
        db->prepare("INSERT INTO folders(parent_id, name) VALUES(NULL, '')").run();
        const qint64 root = db->lastInsertId();
        // With any other Folders value the root is the only folder.
        if (folders == Folders::Defaults)
            for (const DefaultFolderSpec &f : defaultFolderSpecs())
                db->prepare("INSERT INTO folders(parent_id, name, item_type, default_code) "
                            "VALUES(?, ?, ?, ?)")
                    .bind(1, root)
                    .bind(2, QString::fromLatin1(f.name))
                    .bind(3, f.itemType)
                    .bind(4, f.code)
                    .run();
        t.commit();
    }
    std::unique_ptr<Store> store(new Store(std::move(db)));
    store->loadMeta();
    return store;
}

std::unique_ptr<Store> Store::open(const QString &path)
{
    // A missing path is reported here in the store's own words rather than as an SQLite open
    // failure.
    if (!QFileInfo(path).isFile())
        throw StoreError(QStringLiteral("The store %1 does not exist").arg(path));
    auto db = std::make_unique<Database>(path, Database::OpenMode::Existing);
    // A database of another program fails here, before any migration can touch it.
    if (pragma(*db, "PRAGMA application_id") != ApplicationId)
        throw StoreError(QStringLiteral("%1 is not a message store").arg(path));
    const qint64 version = pragma(*db, "PRAGMA user_version");
    if (version > SchemaVersion)
        throw StoreError(QStringLiteral("The store %1 was written by a newer version (schema %2)")
                             .arg(path)
                             .arg(version));
    // A file with our application id but user_version 0 has no schema of ours, so it is refused
    // like a foreign file.
    if (version < 1)
        throw StoreError(QStringLiteral("%1 is not a message store").arg(path));
    // Each step runs in its own transaction and raises user_version with it. A crash between steps
    // leaves the store at a consistent earlier version, and the next open resumes from there.
    // Example: a version 4 store runs Migrations[4], [5] and [6] and ends at 7.
    for (qint64 v = version; v < SchemaVersion; ++v) {
        Transaction t(*db);
        db->exec(Migrations[v]);
        db->exec(QByteArray("PRAGMA user_version = " + QByteArray::number(v + 1)).constData());
        t.commit();
    }
    std::unique_ptr<Store> store(new Store(std::move(db)));
    store->loadMeta();
    // Only stores that started below version 7 need replica_counters filled from their existing
    // messages; a store made at 7 fills them from its first save on.
    if (version < 7) {
        // The replicas the store's items have seen so far, so that their next changes are not
        // taken for claims past anything seen.
        Transaction t(*store->m_db);
        Statement s = store->m_db->prepare("SELECT change_key, predecessors FROM messages");
        while (s.step())
            store->rememberCounters(historyOf(s.blob(0), s.blob(1)));
        t.commit();
    }
    return store;
}

void Store::loadMeta()
{
    // Unknown keys are ignored; kind is stored as its number.
    Statement s = m_db->prepare("SELECT key, value FROM meta");
    while (s.step()) {
        const QString key = s.text(0);
        if (key == u"guid")
            m_guid = QUuid::fromString(s.text(1));
        else if (key == u"display_name")
            m_displayName = s.text(1);
        else if (key == u"kind")
            m_kind = StoreKind(s.text(1).toInt());
        else if (key == u"replica")
            m_replica = QUuid::fromString(s.text(1));
    }
    // Without a GUID no entry id could name the store, so such a file is refused.
    if (m_guid.isNull())
        throw StoreError(QStringLiteral("The store %1 has no identity").arg(path()));
    if (m_replica.isNull()) {
        // A store from before versions were kept gets its replica GUID at its first opening.
        m_replica = QUuid::createUuid();
        // It is written back at once so that every later opening sees the same replica.
        setMetaValue(QStringLiteral("replica"), m_replica.toString(QUuid::WithoutBraces));
    }
}

// The store's own entry id uses number 0.
QString Store::entryId() const
{
    return EntryId{EntryKind::Store, m_guid, 0}.toString();
}

QString Store::folderEntryId(qint64 id) const
{
    return EntryId{EntryKind::Folder, m_guid, id}.toString();
}

QString Store::messageEntryId(qint64 id) const
{
    return EntryId{EntryKind::Message, m_guid, id}.toString();
}

// Returns 0 for an id that does not parse, is of another kind or names another store. 0 is never a
// row id, since AUTOINCREMENT starts at 1.
qint64 Store::folderNumber(QStringView entryId) const
{
    const auto id = EntryId::parse(entryId);
    return id && id->kind == EntryKind::Folder && id->store == m_guid ? id->number : 0;
}

qint64 Store::messageNumber(QStringView entryId) const
{
    const auto id = EntryId::parse(entryId);
    return id && id->kind == EntryKind::Message && id->store == m_guid ? id->number : 0;
}

FolderData Store::readFolder(Statement &s) const
{
    // The columns are read in FOLDER_COLUMNS order; a NULL parent (the root) reads as parentId 0.
    return {s.integer(0), s.isNull(1) ? 0 : s.integer(1), s.text(2), int(s.integer(3)),
            int(s.integer(4))};
}

// Every query whose rows go to readFolder must select exactly these columns in this order.
#define FOLDER_COLUMNS "id, parent_id, name, item_type, default_code"

FolderData Store::rootFolder()
{
    // This takes the first row with a NULL parent; create makes exactly one.
    Statement s = m_db->prepare("SELECT " FOLDER_COLUMNS " FROM folders WHERE parent_id IS NULL");
    if (!s.step())
        throw StoreError(QStringLiteral("The store %1 has no folders").arg(path()));
    return readFolder(s);
}

QList<FolderData> Store::subfolders(qint64 parentId)
{
    QList<FolderData> result;
    // Children come in creation order, since ids rise with each insert.
    Statement s =
        m_db->prepare("SELECT " FOLDER_COLUMNS " FROM folders WHERE parent_id = ? ORDER BY id");
    s.bind(1, parentId);
    while (s.step())
        result.append(readFolder(s));
    return result;
}

FolderData Store::folder(qint64 id)
{
    Statement s = m_db->prepare("SELECT " FOLDER_COLUMNS " FROM folders WHERE id = ?");
    s.bind(1, id);
    // A missing folder throws here; folderExists is the check that does not throw.
    if (!s.step())
        throw StoreError(QStringLiteral("No folder %1 in the store \"%2\"")
                             .arg(folderEntryId(id), m_displayName));
    return readFolder(s);
}

bool Store::folderExists(qint64 id)
{
    Statement s = m_db->prepare("SELECT 1 FROM folders WHERE id = ?");
    s.bind(1, id);
    return s.step();
}

std::optional<FolderData> Store::defaultFolder(DefaultFolder code)
{
    // Several folders may carry the same code, and the oldest one wins.
    Statement s = m_db->prepare("SELECT " FOLDER_COLUMNS " FROM folders WHERE default_code = ? "
                                "ORDER BY id LIMIT 1");
    s.bind(1, int(code));
    // Code 0 marks ordinary folders, so asking for it gives nothing even though rows match.
    if (!s.step() || int(code) == 0)
        return std::nullopt;
    return readFolder(s);
}

std::optional<FolderData> Store::folderByPath(const QStringList &names)
{
    // Each name is matched case-insensitively, as the unique index folders_by_name compares them,
    // and an empty list gives the root. Example: {"inbox", "Old"} finds Old under Inbox, or
    // nullopt when either step is missing.
    FolderData current = rootFolder();
    for (const QString &name : names) {
        Statement s = m_db->prepare("SELECT " FOLDER_COLUMNS " FROM folders "
                                    "WHERE parent_id = ? AND name = ? COLLATE NOCASE");
        s.bind(1, current.id).bind(2, name);
        if (!s.step())
            return std::nullopt;
        current = readFolder(s);
    }
    return current;
}

QString Store::folderPath(qint64 id)
{
    QStringList names;
    FolderData f = folder(id);
    // A parent chain is finite: rows only ever point at older rows.
    while (f.parentId != 0) {
        names.prepend(f.name);
        f = folder(f.parentId);
    }
    // The root's name is replaced by the store's display name. Example: folder Old under Inbox in
    // "Personal Folders" reads "Personal Folders/Inbox/Old".
    names.prepend(m_displayName);
    return names.join(u'/');
}

FolderData Store::createFolder(qint64 parentId, const QString &name, int defaultItemType,
                               int defaultFolder)
{
    // folderPath joins names with '/', so a name containing one would make a path ambiguous. A
    // name of nothing but white space is refused too.
    if (name.trimmed().isEmpty() || name.contains(u'/'))
        throw StoreError(QStringLiteral("\"%1\" is not a folder name").arg(name));
    (void)folder(parentId);
    // The duplicate check runs inside the write transaction (BEGIN IMMEDIATE), so no other
    // connection can add the same name between the check and the insert.
    Transaction t(*m_db);
    Statement check =
        m_db->prepare("SELECT 1 FROM folders WHERE parent_id = ? AND name = ? COLLATE NOCASE");
    check.bind(1, parentId).bind(2, name);
    if (check.step())
        throw StoreError(QStringLiteral("A folder \"%1\" exists already there").arg(name));
    m_db->prepare(
            "INSERT INTO folders(parent_id, name, item_type, default_code) VALUES(?, ?, ?, ?)")
        .bind(1, parentId)
        .bind(2, name)
        .bind(3, defaultItemType)
        .bind(4, defaultFolder)
        .run();
    const qint64 id = m_db->lastInsertId();
    // The mirror hears of the folder before the commit; if it throws, the new row is rolled back.
    if (m_mirror)
        m_mirror->folderCreated(folder(id));
    t.commit();
    // The folder is read back after the commit to return the row as it is stored.
    return folder(id);
}

void Store::removeFolder(qint64 id)
{
    const FolderData f = folder(id);
    // The root is recognised by its zero parent.
    if (f.parentId == 0)
        throw StoreError(
            QStringLiteral("The top of the store \"%1\" cannot be removed").arg(m_displayName));
    Transaction t(*m_db);
    // Subfolders go first, depth first, each in a savepoint of this transaction. Their messages
    // are journaled before the cascade removes them.
    for (const FolderData &sub : subfolders(id))
        removeFolder(sub.id);
    // Each message is journaled as Deleted, with its predecessor list as the version it had. The
    // ON DELETE CASCADE then removes the messages, their parts and their mirror rows along with
    // the folder.
    Statement messages = m_db->prepare("SELECT id, predecessors FROM messages WHERE folder_id = ?");
    messages.bind(1, id);
    while (messages.step())
        journal(JournalEvent::Deleted, messages.integer(0), id, 0, 0, messages.blob(1));
    m_db->prepare("DELETE FROM folders WHERE id = ?").bind(1, id).run();
    t.commit();
}

MessageData Store::message(qint64 id)
{
    Statement s =
        m_db->prepare("SELECT folder_id, message_class, subject, body, created, modified, "
                      "delete_after_submit, internet_message_id, change_key, predecessors "
                      "FROM messages WHERE id = ?");
    s.bind(1, id);
    if (!s.step())
        throw StoreError(QStringLiteral("No message %1 in the store \"%2\"")
                             .arg(messageEntryId(id), m_displayName));
    MessageData m;
    m.id = id;
    m.folderId = s.integer(0);
    m.messageClass = s.text(1);
    m.subject = s.text(2);
    m.body = s.text(3);
    // Times are stored as ISO text with milliseconds; an unreadable value gives an invalid
    // QDateTime.
    m.created = QDateTime::fromString(s.text(4), Qt::ISODateWithMs);
    m.modified = QDateTime::fromString(s.text(5), Qt::ISODateWithMs);
    m.deleteAfterSubmit = s.integer(6) != 0;
    m.internetMessageId = s.text(7);
    m.changeKey = s.blob(8);
    m.predecessors = s.blob(9);
    // Recipients and attachments come back in their saved positions; properties come back in no
    // particular order.
    Statement r = m_db->prepare("SELECT name, address, type, resolved FROM recipients "
                                "WHERE message_id = ? ORDER BY position");
    r.bind(1, id);
    while (r.step())
        m.recipients.append({r.text(0), r.text(1), int(r.integer(2)), r.integer(3) != 0});
    Statement a = m_db->prepare("SELECT display_name, file_name, data FROM attachments "
                                "WHERE message_id = ? ORDER BY position");
    a.bind(1, id);
    while (a.step())
        m.attachments.append({a.text(0), a.text(1), a.blob(2)});
    Statement p = m_db->prepare("SELECT name, value FROM properties WHERE message_id = ?");
    p.bind(1, id);
    while (p.step())
        m.properties.insert(p.text(0), p.text(1));
    return m;
}

void Store::setInternetMessageId(qint64 id, const QString &messageId)
{
    m_db->prepare("UPDATE messages SET internet_message_id = ? WHERE id = ?")
        .bind(1, messageId)
        .bind(2, id)
        .run();
    // changes() counts the rows the UPDATE touched, so 0 means there is no such message.
    if (m_db->changes() == 0)
        throw StoreError(QStringLiteral("No message %1 in the store \"%2\"")
                             .arg(messageEntryId(id), m_displayName));
}

void Store::keepProperty(qint64 id, const QString &name, const QString &value)
{
    // Unlike a save, this adds or replaces one property without touching the others. It makes no
    // new version, no journal entry and no mirror call.
    if (!messageExists(id))
        throw StoreError(QStringLiteral("No message %1 in the store \"%2\"")
                             .arg(messageEntryId(id), m_displayName));
    m_db->prepare("INSERT INTO properties(message_id, name, value) VALUES(?, ?, ?) "
                  "ON CONFLICT(message_id, name) DO UPDATE SET value = excluded.value")
        .bind(1, id)
        .bind(2, name)
        .bind(3, value)
        .run();
}

bool Store::hasArrived(const QString &messageId)
{
    Statement s = m_db->prepare("SELECT 1 FROM arrivals WHERE internet_message_id = ?");
    s.bind(1, messageId);
    // An empty Message-ID is never a known arrival; the statement runs only when there is an id.
    return !messageId.isEmpty() && s.step();
}

bool Store::saveArrived(MessageData &m)
{
    // The mark is set on the caller's data even when the message is then refused as a repeat.
    m.properties.insert(DeliveredProperty, QStringLiteral("True"));
    // Without a Message-ID there is nothing to recognise a repeat by, so the message is always
    // saved.
    if (m.internetMessageId.isEmpty()) {
        save(m);
        return true;
    }
    // The check and the insert share one transaction, so two connections offered the same mail
    // cannot both file it. Returning false rolls the transaction back, leaving nothing written.
    Transaction t(*m_db);
    if (hasArrived(m.internetMessageId))
        return false;
    m_db->prepare("INSERT INTO arrivals(internet_message_id, at) VALUES(?, ?)")
        .bind(1, m.internetMessageId)
        .bind(2, nowText())
        .run();
    // Arrivals older than ArrivalKeepDays are pruned each time a new one is recorded.
    m_db->prepare("DELETE FROM arrivals WHERE at < ?")
        .bind(1,
              QDateTime::currentDateTimeUtc().addDays(-ArrivalKeepDays).toString(Qt::ISODateWithMs))
        .run();
    insertOrUpdate(m);
    t.commit();
    return true;
}

bool Store::messageExists(qint64 id)
{
    Statement s = m_db->prepare("SELECT 1 FROM messages WHERE id = ?");
    s.bind(1, id);
    return s.step();
}

QList<MessageSummary> Store::list(qint64 folderId)
{
    QList<MessageSummary> result;
    Statement s = m_db->prepare("SELECT id, message_class, subject FROM messages "
                                "WHERE folder_id = ? ORDER BY id");
    s.bind(1, folderId);
    while (s.step())
        result.append({s.integer(0), s.text(1), s.text(2)});
    return result;
}

QList<qint64> Store::messageIds(qint64 folderId)
{
    QList<qint64> result;
    Statement s = m_db->prepare("SELECT id FROM messages WHERE folder_id = ? ORDER BY id");
    s.bind(1, folderId);
    while (s.step())
        result.append(s.integer(0));
    return result;
}

QList<qint64> Store::restrict(qint64 folderId, const Restriction &restriction)
{
    // Column names come from the parser's fixed set; values are bound.
    QByteArray sql = "SELECT id FROM messages WHERE folder_id = ?";
    for (const Restriction::Condition &c : restriction.conditions) {
        // Any other column is refused even though parse yields only these two, because the name
        // goes into the SQL text.
        if (c.column != u"subject" && c.column != u"message_class")
            throw StoreError(QStringLiteral("Cannot filter by %1").arg(c.column));
        // Matching is exact and case-sensitive, as the columns use the default collation. Example:
        // Subject = 'Hi' AND MessageClass <> 'IPM.Note' gives "... folder_id = ? AND subject = ?
        // AND message_class <> ? ORDER BY id". Its values are bound from index 2 on, in the same
        // order.
        sql += " AND " + c.column.toLatin1() + (c.equal ? " = ?" : " <> ?");
    }
    sql += " ORDER BY id";
    Statement s = m_db->prepare(sql.constData());
    s.bind(1, folderId);
    int index = 2;
    for (const Restriction::Condition &c : restriction.conditions)
        s.bind(index++, c.value);
    QList<qint64> result;
    while (s.step())
        result.append(s.integer(0));
    return result;
}

void Store::writeParts(const MessageData &m)
{
    // The parts are replaced wholesale: all three tables are emptied for the message and rewritten
    // from m. A part dropped from m disappears, and positions restart at 0.
    for (const char *sql : {"DELETE FROM recipients WHERE message_id = ?",
                            "DELETE FROM attachments WHERE message_id = ?",
                            "DELETE FROM properties WHERE message_id = ?"})
        m_db->prepare(sql).bind(1, m.id).run();
    Statement r = m_db->prepare("INSERT INTO recipients(message_id, position, name, address, type, "
                                "resolved) VALUES(?, ?, ?, ?, ?, ?)");
    for (qsizetype i = 0; i < m.recipients.size(); ++i) {
        const Recipient &x = m.recipients.at(i);
        r.bind(1, m.id).bind(2, qint64(i)).bind(3, x.name).bind(4, x.address).bind(5, x.type);
        r.bind(6, x.resolved ? 1 : 0);
        r.run();
        // One prepared statement is reused for every row; reset also clears its bindings before
        // the next one.
        r.reset();
    }
    Statement a = m_db->prepare("INSERT INTO attachments(message_id, position, display_name, "
                                "file_name, data) VALUES(?, ?, ?, ?, ?)");
    for (qsizetype i = 0; i < m.attachments.size(); ++i) {
        const Attachment &x = m.attachments.at(i);
        a.bind(1, m.id)
            .bind(2, qint64(i))
            .bind(3, x.displayName)
            .bind(4, x.fileName)
            .bind(5, x.data);
        a.run();
        a.reset();
    }
    Statement p = m_db->prepare("INSERT INTO properties(message_id, name, value) VALUES(?, ?, ?)");
    // A property map holds each name once, which matches the (message_id, name) key.
    for (auto it = m.properties.cbegin(); it != m.properties.cend(); ++it) {
        p.bind(1, m.id).bind(2, it.key()).bind(3, it.value());
        p.run();
        p.reset();
    }
}

// Runs in a transaction of its own, or in a savepoint inside the caller's. A new message is
// journaled as Created.
void Store::save(MessageData &m, Version version)
{
    Transaction t(*m_db);
    insertOrUpdate(m, JournalEvent::Created, version);
    t.commit();
}

quint64 Store::ownCounter()
{
    // The single change_counter row holds the last counter this store has given out.
    Statement last = m_db->prepare("SELECT last FROM change_counter WHERE id = 1");
    if (!last.step())
        throw StoreError(QStringLiteral("The store %1 has no change counter").arg(path()));
    return quint64(last.integer(0));
}

quint64 Store::highestCounter(const QUuid &replica)
{
    // This store's own counter lives in change_counter, not in replica_counters; a replica never
    // seen counts as 0.
    if (replica == m_replica)
        return ownCounter();
    Statement s = m_db->prepare("SELECT highest FROM replica_counters WHERE replica = ?");
    s.bind(1, replica.toRfc4122());
    return s.step() ? quint64(s.integer(0)) : 0;
}

std::optional<FarClaim> Store::farClaim(const ChangeKeys::Xid &xid, quint64 ownLast)
{
    const quint64 claimed = ChangeKeys::counterOf(xid);
    // ownLast is passed in, so a loop over many XIDs reads change_counter only once.
    const quint64 highest = xid.replica == m_replica ? ownLast : highestCounter(xid.replica);
    // Testing claimed <= highest first keeps the unsigned subtraction from wrapping. With highest
    // h, every claim up to h + MaxCounterStep passes, and anything above is far.
    if (claimed <= highest || claimed - highest <= ChangeKeys::MaxCounterStep)
        return std::nullopt;
    return FarClaim{xid.replica, claimed, highest};
}

std::optional<FarClaim> Store::farClaim(const QByteArray &changeKey, const QByteArray &predecessors)
{
    // Returns the first far XID, predecessors before the change key, in xidsOf's order.
    const quint64 ownLast = ownCounter();
    for (const ChangeKeys::Xid &xid : xidsOf(changeKey, predecessors))
        if (auto far = farClaim(xid, ownLast))
            return far;
    return std::nullopt;
}

void Store::rememberCounters(const QByteArray &pcl)
{
    // MAX keeps the highest counter seen, so a lower one never lowers it.
    Statement s = m_db->prepare(
        "INSERT INTO replica_counters(replica, highest) VALUES(?, ?) "
        "ON CONFLICT(replica) DO UPDATE SET highest = MAX(highest, excluded.highest)");
    for (const ChangeKeys::Xid &xid : ChangeKeys::parseList(pcl)) {
        if (xid.replica == m_replica)
            continue; // change_counter
        // Counters above qint64's range are clamped, because SQLite integers are signed 64-bit.
        const quint64 counter =
            std::min(ChangeKeys::counterOf(xid), quint64(std::numeric_limits<qint64>::max()));
        s.bind(1, xid.replica.toRfc4122()).bind(2, qint64(counter));
        s.run();
        s.reset();
    }
}

// Returns true when m keeps the change key it came with (a Given version) and false when this
// store made a new one. insertOrUpdate keeps m's own modified time only in the first case.
bool Store::stampVersion(MessageData &m, bool isNew, Version version)
{
    quint64 counter = ownCounter();
    // Claims further past what this store has seen of a replica than MaxCounterStep cannot be
    // honest (an import refuses such versions before they get here, farClaim): the list loses
    // them, and a key that is one makes the save a change of this store.
    QList<ChangeKeys::Xid> seen = ChangeKeys::parseList(m.predecessors);
    seen.removeIf([&](const ChangeKeys::Xid &xid) { return farClaim(xid, counter).has_value(); });
    m.predecessors = ChangeKeys::list(seen);
    auto key = ChangeKeys::parse(m.changeKey);
    if (key && farClaim(*key, counter))
        key.reset();
    // Only a Given version whose key parsed and was not far keeps its key. Every other save is a
    // new change of this store.
    const bool keepsKey = version == Version::Given && key;
    // A version that has seen changes of this store past its counter (the store came back from
    // a backup, or went on elsewhere as a copy): the counter goes past them, or every later
    // change here would look old to the computers that have them.
    const quint64 claimed =
        std::max(ChangeKeys::highestOf(m.predecessors, m_replica),
                 keepsKey && key->replica == m_replica ? ChangeKeys::counterOf(*key) : 0);
    // Example: change_counter is at 10 and a version names this replica at 14. The counter moves
    // to 14, so a new key made here becomes 15.
    if (claimed > counter) {
        counter = claimed;
        m_db->prepare("UPDATE change_counter SET last = ? WHERE id = 1")
            .bind(1, qint64(counter))
            .run();
    }
    // A kept key joins its own predecessor list, and the other replicas' counters in that list are
    // remembered.
    if (keepsKey) {
        m.predecessors = ChangeKeys::merge(m.predecessors, ChangeKeys::list({*key}));
        rememberCounters(m.predecessors);
        return true;
    }
    // A new change takes the next counter, which is written before the key is made from it.
    m_db->prepare("UPDATE change_counter SET last = ? WHERE id = 1")
        .bind(1, qint64(counter + 1))
        .run();
    m.changeKey = ChangeKeys::make(m_replica, counter + 1);
    // A change made here has seen what the message says it has seen, and what it had before.
    QByteArray before = isNew ? QByteArray() : m.predecessors;
    // For an update, the stored row's list is merged in too, so a save made from stale data still
    // includes what the stored version had seen.
    if (!isNew) {
        Statement s = m_db->prepare("SELECT predecessors FROM messages WHERE id = ?");
        s.bind(1, m.id);
        if (s.step())
            before = ChangeKeys::merge(before, s.blob(0));
    }
    // The key just made is parsed back into an XID and added to the list.
    m.predecessors = ChangeKeys::merge(before, ChangeKeys::list({*ChangeKeys::parse(m.changeKey)}));
    rememberCounters(m.predecessors);
    return false;
}

// The folder must exist: folder() throws before a counter is spent.
void Store::insertOrUpdate(MessageData &m, JournalEvent eventIfNew, Version version)
{
    (void)folder(m.folderId);
    const QString now = nowText();
    // An id of 0, or one that names no row, means the message is saved as new.
    const bool isNew = m.id == 0 || !messageExists(m.id);
    // A version made elsewhere keeps its time of change: every computer that compares two
    // versions must see the same times.
    const QString modified = stampVersion(m, isNew, version) && m.modified.isValid()
                                 ? m.modified.toUTC().toString(Qt::ISODateWithMs)
                                 : now;
    // A message that is gone (or never was) gets a new id: ids are never given out twice.
    Statement upsert = m_db->prepare(
        "INSERT INTO messages(id, folder_id, message_class, subject, body, created, modified, "
        "delete_after_submit, internet_message_id, change_key, predecessors) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET folder_id = excluded.folder_id, "
        "message_class = excluded.message_class, subject = excluded.subject, "
        "body = excluded.body, modified = excluded.modified, "
        "delete_after_submit = excluded.delete_after_submit, "
        "internet_message_id = excluded.internet_message_id, "
        "change_key = excluded.change_key, predecessors = excluded.predecessors");
    // NULL lets AUTOINCREMENT pick an id above any ever used.
    if (isNew)
        upsert.bindNull(1);
    else
        upsert.bind(1, m.id);
    // created is bound on every save, but the conflict branch leaves it out, so an update keeps
    // the original creation time.
    upsert.bind(2, m.folderId)
        .bind(3, m.messageClass)
        .bind(4, m.subject)
        .bind(5, m.body)
        .bind(6, now)
        .bind(7, modified)
        .bind(8, m.deleteAfterSubmit ? 1 : 0)
        .bind(9, m.internetMessageId)
        .bind(10, m.changeKey)
        .bind(11, m.predecessors)
        .run();
    if (isNew) {
        m.id = m_db->lastInsertId();
        // created and modified are read back from the stored text, so m matches what a later
        // message() returns, milliseconds included.
        m.created = QDateTime::fromString(now, Qt::ISODateWithMs);
    }
    m.modified = QDateTime::fromString(modified, Qt::ISODateWithMs);
    // The mirror sees m with its final id, version and times, before the parts are rewritten and
    // before the commit.
    if (m_mirror)
        m_mirror->messageSaved(m, isNew);
    writeParts(m);
    // An update is journaled as Modified whatever eventIfNew says; no version is stored with it.
    journal(isNew ? eventIfNew : JournalEvent::Modified, m.id, m.folderId);
}

void Store::remove(qint64 id, DeleteMode mode)
{
    const MessageData m = message(id);
    // With dfMoveToDeletedItems, a message outside Deleted Items is moved there. A message already
    // in it, or one in a store without that folder, falls through to a real delete.
    if (mode == dfMoveToDeletedItems) {
        const auto deleted = defaultFolder(olFolderDeletedItems);
        if (deleted && deleted->id != m.folderId) {
            move(id, deleted->id);
            return;
        }
    } else if (mode != dfSoftDelete && mode != dfHardDelete) {
        // An unknown mode throws before anything changes.
        throw StoreError(QStringLiteral("Unknown delete mode %1").arg(int(mode)));
    }
    Transaction t(*m_db);
    if (m_mirror)
        m_mirror->messageRemoved(m);
    m_db->prepare("DELETE FROM messages WHERE id = ?").bind(1, id).run();
    // The predecessor list is kept as the deleted version, which deletedVersion reads back by
    // entry id.
    journal(JournalEvent::Deleted, id, m.folderId, 0, 0, m.predecessors);
    t.commit();
}

qint64 Store::move(qint64 id, qint64 folderId)
{
    // The message and the target folder are both looked up before the transaction; each lookup
    // throws when it finds nothing.
    const MessageData m = message(id);
    (void)folder(folderId);
    Transaction t(*m_db);
    if (m_mirror)
        m_mirror->messageMoved(m, folderId);
    // Only the folder and the modified time change; the change key stays, so a move is not a new
    // version.
    m_db->prepare("UPDATE messages SET folder_id = ?, modified = ? WHERE id = ?")
        .bind(1, folderId)
        .bind(2, nowText())
        .bind(3, id)
        .run();
    // The id does not change, so the Moved entry names the message as its own old entry. folder_id
    // is the source and other_folder_id the target.
    journal(JournalEvent::Moved, id, m.folderId, folderId, id);
    t.commit();
    return id;
}

qint64 Store::copy(qint64 id, qint64 folderId)
{
    MessageData m = message(id);
    // id 0 makes insertOrUpdate insert a new row, which gets an id of its own.
    m.id = 0;
    m.folderId = folderId;
    // A copy is a message of its own; it never arrived.
    m.internetMessageId.clear();
    m.properties.removeIf([](const auto &p) { return isTransportProperty(p.key()); });
    Transaction t(*m_db);
    // insertOrUpdate checks the target folder; a missing one throws and rolls the transaction
    // back.
    insertOrUpdate(m, JournalEvent::Copied);
    t.commit();
    return m.id;
}

void Store::journal(JournalEvent event, qint64 messageId, qint64 folderId, qint64 otherFolderId,
                    qint64 oldMessageId, const QByteArray &version)
{
    // Ids are stored as entry ids, so a reader needs no store context. A 0 for the other folder or
    // the old id gives an empty string.
    m_db->prepare(
            "INSERT INTO journal(event, entry_id, folder_id, other_folder_id, old_entry_id, at, "
            "origin, version) VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, int(event))
        .bind(2, messageEntryId(messageId))
        .bind(3, folderEntryId(folderId))
        .bind(4, otherFolderId ? folderEntryId(otherFolderId) : QString())
        .bind(5, oldMessageId ? messageEntryId(oldMessageId) : QString())
        .bind(6, nowText())
        .bind(7, m_changeOrigin)
        .bind(8, version)
        .run();
    const qint64 seq = m_db->lastInsertId();
    // Old rows are pruned only when seq is a multiple of 512, so the delete runs on one write in
    // 512. Between prunes, rows may outlive JournalKeepDays.
    if (seq % 512 == 0)
        m_db->prepare("DELETE FROM journal WHERE at < ?")
            .bind(1, QDateTime::currentDateTimeUtc()
                         .addDays(-JournalKeepDays)
                         .toString(Qt::ISODateWithMs))
            .run();
}

qint64 Store::lastJournalSeq()
{
    // 0 for an empty journal. Since rows are pruned, firstJournalSeq shows how far back a reader
    // can still go.
    Statement s = m_db->prepare("SELECT COALESCE(MAX(seq), 0) FROM journal");
    return s.step() ? s.integer(0) : 0;
}

qint64 Store::firstJournalSeq()
{
    Statement s = m_db->prepare("SELECT COALESCE(MIN(seq), 0) FROM journal");
    return s.step() ? s.integer(0) : 0;
}

QByteArray Store::deletedVersion(const QString &entryId)
{
    // The newest Deleted entry wins. No entry, including one lost to pruning, gives an empty
    // version.
    Statement s = m_db->prepare("SELECT version FROM journal WHERE entry_id = ? AND event = ? "
                                "ORDER BY seq DESC LIMIT 1");
    s.bind(1, entryId).bind(2, int(JournalEvent::Deleted));
    return s.step() ? s.blob(0) : QByteArray();
}

void Store::keepTombstone(const QString &folder, const QString &file, const QByteArray &version,
                          int keepDays)
{
    Transaction t(*m_db);
    // The new version is merged with any tombstone already there, so a file deleted twice keeps
    // both histories; at is refreshed.
    m_db->prepare("INSERT INTO tombstones(folder, file, version, at) VALUES(?, ?, ?, ?) "
                  "ON CONFLICT(folder, file) DO UPDATE SET version = excluded.version, "
                  "at = excluded.at")
        .bind(1, folder)
        .bind(2, file)
        .bind(3, ChangeKeys::merge(tombstone(folder, file), version))
        .bind(4, nowText())
        .run();
    // Tombstones older than keepDays are pruned on every call.
    m_db->prepare("DELETE FROM tombstones WHERE at < ?")
        .bind(1, QDateTime::currentDateTimeUtc().addDays(-keepDays).toString(Qt::ISODateWithMs))
        .run();
    t.commit();
}

QByteArray Store::tombstone(const QString &folder, const QString &file)
{
    Statement s = m_db->prepare("SELECT version FROM tombstones WHERE folder = ? AND file = ?");
    s.bind(1, folder).bind(2, file);
    return s.step() ? s.blob(0) : QByteArray();
}

void Store::recordConflict(const Conflict &c)
{
    Transaction t(*m_db);
    // An invalid time stands for now.
    m_db->prepare("INSERT INTO conflicts(at, folder, subject, kept, copied) VALUES(?, ?, ?, ?, ?)")
        .bind(1, (c.at.isValid() ? c.at : QDateTime::currentDateTimeUtc())
                     .toUTC()
                     .toString(Qt::ISODateWithMs))
        .bind(2, c.folder)
        .bind(3, c.subject)
        .bind(4, c.kept)
        .bind(5, c.copied)
        .run();
    // Keeps the newest ConflictsKept rows by id. Example: with ConflictsKept at 100 and MAX(id) at
    // 250, ids up to 150 go, leaving 151 to 250.
    m_db->prepare("DELETE FROM conflicts WHERE id <= (SELECT MAX(id) FROM conflicts) - ?")
        .bind(1, qint64(ConflictsKept))
        .run();
    t.commit();
}

QList<Conflict> Store::conflicts()
{
    QList<Conflict> result;
    Statement s =
        m_db->prepare("SELECT at, folder, subject, kept, copied FROM conflicts ORDER BY id");
    while (s.step())
        result.append({QDateTime::fromString(s.text(0), Qt::ISODateWithMs), s.text(1), s.text(2),
                       s.text(3), s.text(4)});
    return result;
}

QList<JournalEntry> Store::journalAfter(qint64 seq, int limit)
{
    QList<JournalEntry> result;
    // Entries after seq come in order, at most limit of them; a reader passes the last seq it saw
    // to read the next page.
    Statement s =
        m_db->prepare("SELECT seq, event, entry_id, folder_id, other_folder_id, old_entry_id, "
                      "origin FROM journal WHERE seq > ? ORDER BY seq LIMIT ?");
    s.bind(1, seq).bind(2, limit);
    while (s.step())
        result.append({s.integer(0), JournalEvent(s.integer(1)), s.text(2), s.text(3), s.text(4),
                       s.text(5), s.text(6)});
    return result;
}

// Reads a Subject or MessageClass name, bare or in brackets, then = or <>, then a value in single
// or double quotes, with conditions joined by AND. Example: [Subject] = 'It''s' AND messageclass
// <> "IPM.Note" gives two conditions, the first with the value It's.
Restriction Restriction::parse(QStringView filter)
{
    Restriction r;
    qsizetype i = 0;
    const qsizetype n = filter.size();
    auto fail = [&](const QString &what) -> StoreError {
        return StoreError(
            QStringLiteral("Cannot read the filter \"%1\": %2").arg(filter.toString(), what));
    };
    auto skip = [&] {
        while (i < n && filter.at(i).isSpace())
            ++i;
    };
    for (;;) {
        skip();
        QString name;
        // A bracketed name runs to the first ']', spaces included; a bare name is letters, digits
        // and '_'.
        if (i < n && filter.at(i) == u'[') {
            const qsizetype close = filter.indexOf(u']', i);
            if (close < 0)
                throw fail(QStringLiteral("an unclosed ["));
            name = filter.mid(i + 1, close - i - 1).toString();
            i = close + 1;
        } else {
            const qsizetype start = i;
            while (i < n && (filter.at(i).isLetterOrNumber() || filter.at(i) == u'_'))
                ++i;
            name = filter.mid(start, i - start).toString();
        }
        Condition c;
        // Property names match case-insensitively.
        if (name.compare(u"Subject", Qt::CaseInsensitive) == 0)
            c.column = QStringLiteral("subject");
        else if (name.compare(u"MessageClass", Qt::CaseInsensitive) == 0)
            c.column = QStringLiteral("message_class");
        else
            throw fail(QStringLiteral("unknown property \"%1\"").arg(name));
        skip();
        // "<>" is tested before "=".
        if (filter.mid(i).startsWith(u"<>")) {
            c.equal = false;
            i += 2;
        } else if (i < n && filter.at(i) == u'=') {
            ++i;
        } else {
            throw fail(QStringLiteral("= or <> expected"));
        }
        skip();
        if (i >= n || (filter.at(i) != u'\'' && filter.at(i) != u'"'))
            throw fail(QStringLiteral("a quoted value expected"));
        const QChar quote = filter.at(i++);
        for (;;) {
            if (i >= n)
                throw fail(QStringLiteral("an unclosed quote"));
            if (filter.at(i) == quote) {
                // A doubled quote inside the value stands for one literal quote; the other kind of
                // quote is plain text.
                if (i + 1 < n && filter.at(i + 1) == quote) {
                    c.value += quote;
                    i += 2;
                    continue;
                }
                ++i;
                break;
            }
            c.value += filter.at(i++);
        }
        r.conditions.append(c);
        skip();
        // The filter may end after any condition, trailing white space included.
        if (i >= n)
            return r;
        // AND must be a whole word, so "ANDX" fails. A trailing "AND" passes this check but then
        // fails at the missing property name.
        if (filter.mid(i, 3).compare(u"AND", Qt::CaseInsensitive) != 0 ||
            (i + 3 < n && !filter.at(i + 3).isSpace()))
            throw fail(QStringLiteral("AND expected"));
        i += 3;
    }
}

} // namespace mailstore
