#pragma once

#include "mailstore/core/Profile.h"
#include "mailstore/core/StoreMirror.h"
#include "mailstore/vdir/VdirLayout.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace mailstore::vdir {

// The store's setting that names its directory.
inline const QString RootKey = QStringLiteral("vdir_root");

// A folder directory that is missing (moved aside, replaced by a link, on a disk that is not
// there) is unavailable, not deleted: its items stay as they are, nothing is journaled, until it
// has been gone this long at a rescan. Then the folder and its items are removed.
inline constexpr std::chrono::seconds FolderGoneAfter = std::chrono::hours(1);

// A pass that finds more of a folder's files gone than this many, or more than one and more
// than MaxUnconfirmedDeletionPercent of the folder's items, holds those deletions for the person
// to confirm (VdirStore::heldDeletions()): a single file removed never asks.
inline constexpr int MaxUnconfirmedDeletions = 20;
inline constexpr int MaxUnconfirmedDeletionPercent = 10;

// Whether deleting `deletions` of a folder's `items` in one pass needs the person's yes.
[[nodiscard]] constexpr bool needsConfirmation(qint64 deletions, qint64 items)
{
    return deletions > MaxUnconfirmedDeletions ||
           (deletions > 1 && deletions * 100 > items * MaxUnconfirmedDeletionPercent);
}

// A store whose folders and items are files that other programs read and write: the vdir
// layout of khal, khard, todoman and vdirsyncer. Each directory below the root is a folder
// (vdirsyncer's `displayname` file names it, `color` is left to those programs); calendar, task,
// journal and note folders hold one .ics file per item, contact folders one .vcf file per
// contact, mail folders are Maildirs (cur/, new/, tmp/). VdirLayout.h names them all.
//
// The files are the truth. The store file beside the profile is an index of them: the items
// with their entry ids, the name and UID of each file and what the file looked like when it was
// last read (mtime, inode, size). Every write of the store goes to the file first, atomically
// (a temporary file renamed into place, flushed), inside the store's transaction; what other
// programs change is read by rescan(), which journals each change once, as the store's own
// writes are journaled. Entry ids stay while a file exists: a file renamed, or moved to another
// folder, keeps its item when it keeps its UID (mail: its Maildir name).
class VdirStore final : public StoreMirror {
public:
    // Makes a store file at `storePath` that mirrors the directory `root` (made when missing),
    // with the default folders as directories when `folders` says so (those that exist are
    // taken as they are), and reads what is there. Throws StoreError.
    [[nodiscard]] static std::unique_ptr<Store> create(const QString &storePath,
                                                       const QString &displayName,
                                                       const QString &root, Store::Folders folders);
    // Opens a store file. A store that mirrors a directory comes with its mirror attached and
    // brought up to date with the directory (rescan()); any other store is opened as it is.
    // Throws StoreError when the file cannot be opened or the store's directory is gone.
    [[nodiscard]] static std::unique_ptr<Store> open(const QString &storePath);
    // The mirror of `store`; null when it mirrors no directory.
    [[nodiscard]] static VdirStore *of(const Store &store);

    // Adds a vdir store rooted at `root` to the profile (after its other stores). Returns the
    // new store file's path. Throws StoreError.
    static QString addToProfile(Profile &profile, const QString &displayName, const QString &root,
                                Store::Folders folders);

    // What Profile::create needs to make a new profile's own store, "Personal Folders", a vdir
    // store rooted at `root` with the default folders as directories (`mailstore init --vdir`,
    // the program's first start).
    [[nodiscard]] static Profile::StoreMaker profileStoreMaker(const QString &root);

    [[nodiscard]] const QString &root() const { return m_root; }

    struct ScanReport {
        int created = 0;
        int modified = 0;
        int moved = 0;
        int deleted = 0;
        int foldersChanged = 0;
        // Folders whose directory is missing but not for long enough to be removed.
        int foldersUnavailable = 0;
        // Deletions this pass held for the person's answer instead of journaling them.
        int held = 0;
        // One line per file that could not be read (skipped, left as it is), per folder that
        // went missing and per deletion held.
        QStringList problems;
        [[nodiscard]] int changes() const { return created + modified + moved + deleted; }
    };
    // Brings the store in step with its directory: every item file added, changed, renamed,
    // moved between folders or removed since the last look is journaled once (Created,
    // Modified, Moved, Deleted), with no change origin; folder directories that came become
    // folders, and those that went are unavailable (not read, nothing journaled) until they
    // have been gone for FolderGoneAfter, then removed. A folder's deletions that
    // needsConfirmation() are held, not journaled (heldDeletions()). `directories` (absolute folder
    // directories): only these are read, along with the folder tree; empty: all. A file that cannot
    // be read is skipped and left untouched (its item, if it had one, stays as it was), and
    // reported once per version of the file. A file changed within the last two seconds that does
    // not read is taken to be still being written: it is neither reported nor taken. Runs in one
    // transaction, so a concurrent writer of the store waits. Throws StoreError when the store
    // cannot be written.
    ScanReport rescan(const QStringList &directories = {});
    // The same for the files named only, by folder directory (absolute) and name within it
    // ("x.ics", "cur/x:2,S"): what a watcher that was told which files changed reads, without
    // listing whole folders. The folder tree is not read.
    using FileNames = QHash<QString, QSet<QString>>;
    ScanReport rescanFiles(const FileNames &files);

    // The absolute directory of the folder `folderId` (the store's root for the root folder).
    // Throws StoreError for a folder the store does not know.
    [[nodiscard]] QString directoryOf(qint64 folderId);
    // The absolute directory of every folder, root first.
    [[nodiscard]] QStringList folderDirectories();

    // The deletions a rescan held, folder by folder: their files are gone, their items are still
    // in the store as they were, and nothing about them is journaled (so nothing is sent) until
    // resolveHeldDeletions() says what to do.
    struct HeldDeletions {
        qint64 folderId = 0;
        QString folderPath; // the store's name and the folder names, joined with "/"
        int count = 0;
        QDateTime since;
    };
    [[nodiscard]] QList<HeldDeletions> heldDeletions();
    // Apply: the held items are deleted (journaled as Deleted, so they go to the peers); an
    // item whose file came back meanwhile is kept. Restore: each held item's file is written
    // again from the store (same name, same entry id, nothing journaled). Returns how many items
    // it took. Throws StoreError (nothing changed) when the store or a file cannot be written.
    enum class HeldChoice { Apply, Restore };
    int resolveHeldDeletions(qint64 folderId, HeldChoice choice);

    // The clock that FolderGoneAfter and the held deletions' times are read from; tests set it.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock) { m_clock = std::move(clock); }

    void folderCreated(const FolderData &folder) override;
    void messageSaved(MessageData &message, bool isNew) override;
    void messageRemoved(const MessageData &message) override;
    void messageMoved(const MessageData &message, qint64 folderId) override;

    VdirStore(Store &store, const QString &root);

private:
    // While it lives, what the store writes is this mirror reading its own files: without a
    // change origin, and not written back to the files; the origin before is set again at its end.
    class OwnReading {
    public:
        explicit OwnReading(VdirStore &mirror);
        ~OwnReading();
        OwnReading(const OwnReading &) = delete;
        OwnReading &operator=(const OwnReading &) = delete;

    private:
        VdirStore &m_mirror;
        QString m_origin;
    };

    struct Row;         // an item's file as the index knows it
    struct ScanFolder;  // a folder directory that a scan reads
    struct ScanChanges; // what differs between a scan's folder directories and the index
    // Gives `store` its mirror of `root` and reads what changed there.
    static void attach(Store &store, const QString &root);
    // rescan() and rescanFiles(): the folder tree first when `only` is null, then, folder by
    // folder, the files compared with the index, the changed ones read, and the changes
    // journaled, all in one transaction.
    ScanReport scan(const QStringList &directories, const FileNames *only);
    // Folder directories that came become folders, folders whose directory went are removed.
    void scanFolders(ScanReport &report);
    // The folders whose directories are among `directories` (all when empty), by location.
    QList<ScanFolder> foldersToScan(const QStringList &directories);
    // Every item file of the folder against the index: files gone, files new or changed.
    void compareFolder(const ScanFolder &folder, ScanChanges &changes);
    // The same for the item files `names` of the folder only; other names are passed by.
    void compareNamedFiles(const ScanFolder &folder, const QSet<QString> &names,
                           ScanChanges &changes);
    // Reads each new or changed file; one that does not read is left out and reported once
    // per version (not at all while younger than the settling time).
    void readChangedFiles(ScanChanges &changes, ScanReport &report);
    // `fresh`, read from the file of `row`, with what the file does not carry kept from the
    // stored message: properties the mapping does not make, attachments of calendar items, the
    // Internet message id, the delete-after-submit mark, its id and folder.
    MessageData reread(const Row &row, MessageData fresh, int itemType);
    // Journals the changed files as Modified, their items where they are.
    void journalRewritten(ScanChanges &changes, ScanReport &report);
    // Journals the new files: one whose key a gone file had is that item renamed (Modified) or
    // moved to another folder (Moved, and Modified too when its content changed); any other is
    // Created. Marks the gone files so taken.
    void journalArrived(ScanChanges &changes, ScanReport &report);
    // Journals the gone files that no new file took as Deleted, or holds them (a folder's
    // deletions that needsConfirmation(), or any while the folder has held ones already).
    void journalRemoved(const ScanChanges &changes, ScanReport &report);
    // The folders whose directory is missing, by id.
    [[nodiscard]] QSet<qint64> missingFolders();
    // The held items of a folder, by message id.
    [[nodiscard]] QSet<qint64> heldItems(qint64 folderId);
    // The text of `message`'s file, as a write of the store makes it; `key` is its UID (a new
    // item's is made here, mail's new key too).
    QByteArray fileText(const MessageData &message, ItemFormat format, QString &key, bool isNew);
    QString folderLocation(qint64 folderId);
    // Notes where the message's file is and what it looked like (inside the write's transaction).
    void recordItem(qint64 messageId, qint64 folderId, const QString &name, const QString &key,
                    const QString &version);

    Store &m_store;
    QString m_root;
    Clock m_clock = [] { return QDateTime::currentDateTimeUtc(); };
    bool m_importing = false;
    // The files (path and version) reported as unreadable, so each is reported once.
    QSet<QString> m_reported;
};

} // namespace mailstore::vdir
