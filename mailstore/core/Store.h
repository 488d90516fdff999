#pragma once

#include "mailstore/core/EntryId.h"
#include "mailstore/core/Sqlite.h"
#include "messaging/ChangeKey.h"
#include "messaging/Codes.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QStringList>

#include <memory>

namespace mailstore {

class StoreMirror;

struct Recipient {
    QString name;
    QString address;
    int type = 1; // 1 To, 2 Cc, 3 Bcc
    bool resolved = false;
    friend bool operator==(const Recipient &, const Recipient &) = default;
};

struct Attachment {
    QString displayName;
    QString fileName;
    QByteArray data;
    friend bool operator==(const Attachment &, const Attachment &) = default;
};

// The properties that name the sender of a message that came in: the transport sets them from
// its From header, and the key book learns the sender's key under the address.
inline const QString SenderNameProperty = QStringLiteral("SenderName");
inline const QString SenderEmailAddressProperty = QStringLiteral("SenderEmailAddress");

// One message as the store keeps it. `properties` holds the named string properties (the
// "Drumel" mark) and the common properties of the item's kind ("Start", "Location", …) by
// name, as text (dates in ISO 8601, UTC).
struct MessageData {
    qint64 id = 0; // 0 until saved
    qint64 folderId = 0;
    QString messageClass = NoteMessageClass;
    QString subject;
    QString body;
    QDateTime created; // set by the store
    QDateTime modified;
    bool deleteAfterSubmit = false;
    QString internetMessageId; // the Message-ID it travels or travelled under; may be empty
    QList<Recipient> recipients;
    QList<Attachment> attachments;
    QMap<QString, QString> properties;
    // The version (see ChangeKey.h): the change key of the last change and the predecessor
    // change list. Set by the store on every change; kept as given (with `modified`) only by
    // save(…, Version::Given).
    QByteArray changeKey;
    QByteArray predecessors;
};

// Whose version a saved message is.
enum class Version {
    New,   // a change made here: the store gives it a new change key and adds it to the list
    Given, // a version made elsewhere (an import): its change key and list are kept as they are;
           // without a change key it counts as a change made here
};

struct MessageSummary {
    qint64 id;
    QString messageClass;
    QString subject;
};

struct FolderData {
    qint64 id = 0;
    qint64 parentId = 0; // 0 for the root
    QString name;
    int defaultItemType = 0;
    int defaultFolder = 0; // default-folder code, 0 for an ordinary folder
};

enum class JournalEvent { Created = 1, Copied = 2, Deleted = 3, Modified = 4, Moved = 5 };

// One change as every process sees it, in commit order.
struct JournalEntry {
    qint64 seq = 0;
    JournalEvent event = JournalEvent::Created;
    QString entryId;
    QString folderId;      // the folder that holds it (Moved: the folder left)
    QString otherFolderId; // Moved: the folder entered
    QString oldEntryId;    // Moved: the entry id before the move
    QString origin;        // what the writing connection said it was doing; empty when nothing
};

// Two versions of one item that were made without either seeing the other.
struct Conflict {
    QDateTime at;   // when it was found here (UTC)
    QString folder; // the folder's name
    QString subject;
    QString kept;   // who made the version the item kept
    QString copied; // who made the version kept as a conflict copy
};

// A version's claim of a replica's counter further past the highest this store has seen from
// that replica than ChangeKeys::MaxCounterStep.
struct FarClaim {
    QUuid replica;
    quint64 claimed = 0;
    quint64 highest = 0;
};

// The items a filter selects: "Subject = '…'", "MessageClass = '…'" (also "[Subject]", "<>"),
// joined with AND; a quote inside the text is doubled.
struct Restriction {
    struct Condition {
        QString column; // "subject" or "message_class"
        bool equal = true;
        QString value;
    };
    QList<Condition> conditions;
    // Throws StoreError naming what it could not read.
    [[nodiscard]] static Restriction parse(QStringView filter);
};

// One store: one SQLite file. Every write is one transaction that also appends to the change
// journal, so every process with the store open can turn it into events. Several processes may
// use one store at once; they take turns at writing.
class Store {
public:
    // Creates a new store file with `displayName` and `kind` and, when `folders` says so, the
    // default folders. Throws StoreError when the file exists or cannot be made.
    enum class Folders { None, Defaults };
    [[nodiscard]] static std::unique_ptr<Store>
    create(const QString &path, const QString &displayName, StoreKind kind, Folders folders);
    // Opens an existing store file. Throws StoreError for a missing file, a file that is not a
    // store (another database, another program's file, damage) or a newer schema.
    [[nodiscard]] static std::unique_ptr<Store> open(const QString &path);

    [[nodiscard]] const QUuid &guid() const { return m_guid; }
    [[nodiscard]] const QString &displayName() const { return m_displayName; }
    [[nodiscard]] StoreKind kind() const { return m_kind; }
    [[nodiscard]] const QString &path() const { return m_db->path(); }
    [[nodiscard]] QString entryId() const;
    [[nodiscard]] QString folderEntryId(qint64 id) const;
    [[nodiscard]] QString messageEntryId(qint64 id) const;
    // The row number of a folder or message id of this store; 0 when it is not one.
    [[nodiscard]] qint64 folderNumber(QStringView entryId) const;
    [[nodiscard]] qint64 messageNumber(QStringView entryId) const;

    // Folders. The root is the top of the hierarchy; its subfolders are the top-level folders.
    [[nodiscard]] FolderData rootFolder();
    [[nodiscard]] QList<FolderData> subfolders(qint64 parentId);
    // Throws StoreError for an unknown folder.
    [[nodiscard]] FolderData folder(qint64 id);
    [[nodiscard]] bool folderExists(qint64 id);
    // The folder of that default-folder code; none for a code the store has no folder of.
    [[nodiscard]] std::optional<FolderData> defaultFolder(DefaultFolder code);
    // The folder at the names below the root, compared without regard to case.
    [[nodiscard]] std::optional<FolderData> folderByPath(const QStringList &names);
    // The display name and the folder names from the root down, joined with "/".
    [[nodiscard]] QString folderPath(qint64 id);
    // Throws StoreError when the parent has a folder of that name. `defaultFolder`: the folder's
    // default-folder code, 0 for an ordinary folder.
    FolderData createFolder(qint64 parentId, const QString &name, int defaultItemType,
                            int defaultFolder = 0);
    // Removes the folder with its subfolders and their messages, each message journaled as
    // Deleted. Throws StoreError for an unknown folder or the root.
    void removeFolder(qint64 id);

    // Messages. Throws StoreError for an unknown message.
    [[nodiscard]] MessageData message(qint64 id);
    [[nodiscard]] bool messageExists(qint64 id);
    // Sets the Message-ID a message travels under, touching nothing else (no event).
    void setInternetMessageId(qint64 id, const QString &messageId);
    // Sets one named property of a message, touching nothing else (no event, no new version):
    // what a mirror that takes over a store's items as they are adds to them. Throws StoreError
    // for an unknown message.
    void keepProperty(qint64 id, const QString &name, const QString &value);
    // Whether mail with this Message-ID has arrived before (also when its message is gone).
    [[nodiscard]] bool hasArrived(const QString &messageId);
    // Saves mail that arrived and notes its Message-ID, in one transaction; false (and nothing
    // saved) when mail with that Message-ID arrived before. Mail without one is always saved.
    bool saveArrived(MessageData &message);
    [[nodiscard]] QList<MessageSummary> list(qint64 folderId);
    [[nodiscard]] QList<qint64> messageIds(qint64 folderId);
    [[nodiscard]] QList<qint64> restrict(qint64 folderId, const Restriction &restriction);
    // Inserts (id 0: sets id and created) or replaces the message; journals Created or Modified.
    // Sets the message's change key and list as `version` says.
    void save(MessageData &message, Version version = Version::New);
    // The GUID of this store as a replica: the first part of every change key it gives out.
    [[nodiscard]] const QUuid &replica() const { return m_replica; }
    // Soft and hard: the message is gone (Deleted); to Deleted Items: moved there (Moved), or
    // gone when it was there already. Throws StoreError for a mode outside DeleteMode.
    void remove(qint64 id, DeleteMode mode);
    // Moves the message and keeps its id; journals Moved. Returns the id.
    qint64 move(qint64 id, qint64 folderId);
    // Copies the message into the folder; journals Copied with the new id, which it returns.
    qint64 copy(qint64 id, qint64 folderId);

    // The change journal.
    // Every change this connection journals from now on carries `origin` (empty: none), so that
    // whoever reads the journal, now or after a restart, can tell its own writes from others'.
    void setChangeOrigin(const QString &origin) { m_changeOrigin = origin; }
    [[nodiscard]] const QString &changeOrigin() const { return m_changeOrigin; }
    [[nodiscard]] qint64 lastJournalSeq();
    // The oldest change the journal still holds (older ones are trimmed); 0 when it is empty.
    [[nodiscard]] qint64 firstJournalSeq();
    [[nodiscard]] QList<JournalEntry> journalAfter(qint64 seq, int limit = 1000);
    // The predecessor change list the message `entryId` had when it was deleted (its journal
    // entry's); empty when the journal has no deletion of it (trimmed, or never deleted).
    [[nodiscard]] QByteArray deletedVersion(const QString &entryId);

    // The highest counter of `replica` this store has seen in a version it stored (its own
    // replica: its change counter); 0 for a replica never seen.
    [[nodiscard]] quint64 highestCounter(const QUuid &replica);
    // The first counter of the version (`changeKey` and `predecessors`) that is further past
    // highestCounter() of its replica than ChangeKeys::MaxCounterStep: a version no honest
    // replica made, which must not be stored (save() drops such claims); none when all fit.
    [[nodiscard]] std::optional<FarClaim> farClaim(const QByteArray &changeKey,
                                                   const QByteArray &predecessors);

    // Tombstones: the last version (a PCL, which holds its change key) of the item file `file`
    // deleted in folder `folder` (entry ids and names as the caller keeps them), so that an old
    // copy of the item is known for one. Keeping one adds `version` to the tombstone the file
    // has, dates it now, and removes those older than `keepDays` days.
    void keepTombstone(const QString &folder, const QString &file, const QByteArray &version,
                       int keepDays);
    // The tombstone's version; empty when the file has none (never deleted, or long ago).
    [[nodiscard]] QByteArray tombstone(const QString &folder, const QString &file);

    // The conflicts found between versions of items, the newest ConflictsKept, oldest first.
    static constexpr int ConflictsKept = 100;
    void recordConflict(const Conflict &conflict);
    [[nodiscard]] QList<Conflict> conflicts();

    // A mirror outside the file (see StoreMirror), owned by the store from now on; null: none.
    void setMirror(std::unique_ptr<StoreMirror> mirror);
    [[nodiscard]] StoreMirror *mirror() const { return m_mirror.get(); }
    // The store's own settings beside its identity; empty when unset.
    [[nodiscard]] QString metaValue(const QString &key);
    void setMetaValue(const QString &key, const QString &value);
    // The connection, for a mirror's own tables (mirror_folders, mirror_items) and for grouping
    // several writes in one Transaction. Not for the store's own tables.
    [[nodiscard]] Database &database() { return *m_db; }

    ~Store();

private:
    explicit Store(std::unique_ptr<Database> db);
    void loadMeta();
    void journal(JournalEvent event, qint64 messageId, qint64 folderId, qint64 otherFolderId = 0,
                 qint64 oldMessageId = 0, const QByteArray &version = {});
    void writeParts(const MessageData &message);
    // Inside an open transaction; journals `eventIfNew` for a new message, else Modified.
    void insertOrUpdate(MessageData &message, JournalEvent eventIfNew = JournalEvent::Created,
                        Version version = Version::New);
    // Gives the message its version, inside the write's transaction; true when it kept the
    // version it was given.
    bool stampVersion(MessageData &message, bool isNew, Version version);
    [[nodiscard]] quint64 ownCounter();
    // farClaim() for one XID, with this store's counter at `ownLast`.
    [[nodiscard]] std::optional<FarClaim> farClaim(const ChangeKeys::Xid &xid, quint64 ownLast);
    // Raises each replica's highest counter (replica_counters) to what `pcl` names.
    void rememberCounters(const QByteArray &pcl);
    [[nodiscard]] FolderData readFolder(Statement &s) const;

    std::unique_ptr<Database> m_db;
    std::unique_ptr<StoreMirror> m_mirror;
    QString m_changeOrigin;
    QUuid m_guid;
    QUuid m_replica;
    QString m_displayName;
    StoreKind m_kind = skPersonal;
};

// The default folders of a new personal store: name, default item type, default-folder code.
struct DefaultFolderSpec {
    const char *name;
    int itemType;
    DefaultFolder code;
};
[[nodiscard]] const QList<DefaultFolderSpec> &defaultFolderSpecs();

} // namespace mailstore
