#pragma once

#include "mailstore/core/Profile.h"
#include "platform/com/ConnectionPoints.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <memory>

namespace mailstore::vdir {
class VdirWatcher;
}

namespace mailstore {

// One open store of a session: its database connection, the store events' connection point, and
// the watcher that turns the store's change journal into events.
//
// Every change made by any process (this session, the mailstore command, another session)
// reaches the sinks, in commit order, once, on the thread that opened the store, through the
// event loop: never inside the write call that caused it. Changes from other processes are
// noticed through the file system (inotify) and, as a backstop, a poll.
class StoreHandle : public QObject {
    Q_OBJECT
public:
    // Shares `store` with the profile's loader, which opened it.
    explicit StoreHandle(std::shared_ptr<Store> store);
    ~StoreHandle() override;

    [[nodiscard]] Store &store() const { return *m_store; }
    [[nodiscard]] ConnectionPoint &events() const { return *m_events; }
    [[nodiscard]] const ConnectionPoints &connectionPoints() const { return m_points; }
    // Changes whenever the store may have changed (a write of ours or of another process); a
    // collection compares it to know whether its cached positions still hold.
    [[nodiscard]] quint64 changeCount();

    // Writes through the store, then schedules the check that raises their events.
    void save(MessageData &message, Version version = Version::New);
    void remove(qint64 id, DeleteMode mode);
    qint64 move(qint64 id, qint64 folderId);
    qint64 copy(qint64 id, qint64 folderId);
    FolderData createFolder(qint64 parentId, const QString &name, int defaultItemType);

    // Raises again, through the event loop and in order, the events of every change after `seq`
    // that the journal still holds; later changes follow as usual. A sink that kept the number
    // of the last event it handled catches up with what it missed after a restart.
    void raiseEventsAfter(qint64 seq);

    // The deletions a vdir store holds for the person's answer (VdirStore::heldDeletions()),
    // one line each: the folder's entry id, the number of items and the folder's path, separated
    // by tabs. Empty for any other store.
    [[nodiscard]] QString heldDeletions();
    // Applies (`apply`) or restores a folder's held deletions; the events of applied ones follow.
    // Returns how many items it took. Throws StoreError for a folder of another store.
    int resolveHeldDeletions(const QString &folderEntryId, bool apply);

    // The poll that catches what the file system did not report.
    [[nodiscard]] QTimer &pollTimer() { return m_poll; }
    // A vdir store's watcher of its files (what other programs change there); null for others.
    [[nodiscard]] vdir::VdirWatcher *filesWatcher() const { return m_files.get(); }

public slots:
    // Raises the events of every journal entry committed since the last one raised.
    void deliverEvents();

private:
    void scheduleDelivery();

    std::shared_ptr<Store> m_store;
    ConnectionPoints m_points;
    ConnectionPoint *m_events;
    qint64 m_lastSeq = 0;
    quint64 m_changes = 0;
    bool m_delivering = false;
    bool m_scheduled = false;
    QTimer m_poll;
    QFileSystemWatcher *m_watcher = nullptr;
    std::unique_ptr<vdir::VdirWatcher> m_files;
};

} // namespace mailstore
