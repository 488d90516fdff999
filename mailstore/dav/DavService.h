#pragma once

#include "mailstore/core/Profile.h"
#include "mailstore/dav/DavFolders.h"

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QLockFile>
#include <QObject>
#include <QProcess>
#include <QTimer>

#include <memory>

namespace mailstore::dav {

// The files the service keeps in the profile's dav directory (<profile>/dav, private).
struct DavFiles {
    explicit DavFiles(const Profile &profile);
    QString directory;      // <profile>/dav
    QString storage;        // Radicale's storage; its collections under collection-root/
    QString radicaleConfig; // Radicale's configuration
    QString users;          // the htpasswd file: the user and the bcrypt hash of the password
    QString syncConfig;     // vdirsyncer's configuration, one pair per served folder
    QString syncStatus;     // vdirsyncer's status directory
    QString changed;        // touched by Radicale's hook after each write
    QString log;            // Radicale's log (warnings and errors)
    QString lock;           // held by the one service of the profile that runs
};

// The calendar and address-book service of one profile: Radicale on a storage of its own, kept in
// step with the served vdir folders by vdirsyncer. Both run as child processes; nothing here
// blocks the event loop for longer than writing a few small files.
//
// A write by a client reaches Radicale's storage, whose hook touches `DavFiles::changed`; a change
// of a served vdir directory or of that file asks for one vdirsyncer run after a short quiet
// spell (syncDelay()). One run goes at a time; a change during a run asks for one more.
class DavService : public QObject {
    Q_OBJECT
public:
    // `password` is kept in memory only: it reaches vdirsyncer through its environment and
    // Radicale as a bcrypt hash. Neither process gets it on a command line.
    DavService(Profile profile, QList<DavFolder> folders, QByteArray password,
               QObject *parent = nullptr);
    // Stops the service (stop()).
    ~DavService() override;

    // Writes the storage and the configurations and starts Radicale; returns at once. ready()
    // follows once Radicale answers and the first synchronisation ran, failed() when it cannot
    // start (a bad certificate, a user name Radicale cannot take, Radicale missing, the profile's
    // service already run by another process: the program or `mailstore dav --serve`).
    void start();
    // Ends vdirsyncer and Radicale (SIGTERM, then SIGKILL after a few seconds) and waits for them.
    // Idempotent.
    void stop();

    [[nodiscard]] bool isReady() const { return m_ready; }
    [[nodiscard]] const DavFiles &files() const { return m_files; }
    // Radicale's process id while it runs, else 0.
    [[nodiscard]] qint64 radicaleProcessId() const
    {
        return m_radicale ? m_radicale->processId() : 0;
    }

    // The quiet spell before a synchronisation (single shot, 200 ms); fire it to sync at once.
    [[nodiscard]] QTimer &syncDelay() { return m_syncDelay; }
    // The wait before Radicale is started again after it died: 1 s, doubled after each death in
    // a row up to a minute. Fire it to restart at once.
    [[nodiscard]] QTimer &restartDelay() { return m_restartDelay; }
    // Asks for a synchronisation as a change of a served folder does.
    void requestSync();
    // Serves `folders` from now on: a new folder gets its collection and is synchronised, a
    // folder gone loses its collection (its files stay). Radicale goes on running. A failure to
    // write the configuration is logged and the folders served so far stay.
    void setFolders(QList<DavFolder> folders);
    [[nodiscard]] const QList<DavFolder> &folders() const { return m_folders; }

signals:
    // Radicale answers and the folders were synchronised once.
    void ready();
    // The service cannot run; `reason` says why, for a person.
    void failed(const QString &reason);
    // A vdirsyncer run ended (successfully or not: its errors go to the log).
    void synced();

private:
    enum class Phase { Stopped, Hashing, Starting, Running };

    void prepare();
    // The collections, Radicale's and vdirsyncer's configuration for m_folders. Throws StoreError.
    void writeConfiguration();
    // Watches the hook's file and the served folders.
    void watch();
    void startRadicale();
    void probe();
    void runSync();
    void onRadicaleEnded();
    void fail(const QString &reason);
    [[nodiscard]] QProcessEnvironment syncEnvironment() const;

    Profile m_profile;
    QList<DavFolder> m_folders;
    QByteArray m_password;
    DavFiles m_files;
    Phase m_phase = Phase::Stopped;
    bool m_ready = false;
    bool m_discovered = false;
    bool m_syncAgain = false;
    int m_deaths = 0;
    int m_failedRuns = 0;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QProcess> m_hasher;
    std::unique_ptr<QProcess> m_radicale;
    std::unique_ptr<QProcess> m_sync;
    QFileSystemWatcher m_watcher;
    QTimer m_syncDelay;
    QTimer m_restartDelay;
    QTimer m_probeTimer;
    int m_probes = 0;
};

} // namespace mailstore::dav
