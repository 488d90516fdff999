#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <memory>

class QSocketNotifier;

namespace mailstore {
class Store;
}

namespace mailstore::vdir {

class VdirStore;

// Notices what other programs do to a vdir store's files while the program runs and brings the
// store in step (VdirStore::rescan), so that each change reaches the store's journal, and from
// there its events, once and in order. Lives on the thread that uses the store.
//
// inotify reports a folder's files once they are complete: a file closed after writing, or
// renamed into place (the way khal, vdirsyncer and most editors save). The files reported
// within a short settling time are read together (only they, not their whole folders), so a
// file moved between two folders is one move. A file created and still open is not read. When
// inotify cannot be had, or drops events, or a folder comes or goes, the whole store is read again;
// a slow poll does that too.
class VdirWatcher : public QObject {
    Q_OBJECT
public:
    // Watches the store's directory; `store` must have a VdirStore mirror and outlive the watcher.
    explicit VdirWatcher(Store &store, QObject *parent = nullptr);
    ~VdirWatcher() override;

    // Whether inotify is in use; without it the poll does all the work, more often.
    [[nodiscard]] bool usesInotify() const { return m_fd >= 0; }
    // The wait after an event before the folders are read, and the poll.
    [[nodiscard]] QTimer &settleTimer() { return m_settle; }
    [[nodiscard]] QTimer &pollTimer() { return m_poll; }

public slots:
    // Reads the folders reported so far (all of them after a lost event).
    void rescanNow();
    // Reads every folder: what the poll does.
    void rescanEverything();

signals:
    // The store's journal has new entries.
    void changed();

private:
    void readEvents();
    void watchFolders();

    Store &m_store;
    VdirStore &m_mirror;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct Watch {
        QString folder; // the folder directory
        QString prefix; // "" for the folder itself, one of MailFilePrefixes for a Maildir's
    };
    QHash<int, Watch> m_watches;           // by watch descriptor
    QHash<QString, QSet<QString>> m_dirty; // folder directory → names reported
    bool m_everything = false;
    QTimer m_settle;
    QTimer m_poll;
};

} // namespace mailstore::vdir
