#pragma once

#include "mailstore/dav/DavService.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

namespace mailstore {
class ProfileStores;
}

namespace mailstore::dav {

// The service as the program runs it while a session is logged on. Never blocks its thread: the
// password is read from the Secret Service on a thread of its own, Radicale starts as a child
// process. Failures are logged as warnings (the program's log), never thrown.
class DavRunner : public QObject {
    Q_OBJECT
public:
    // Null when the profile does not run the service (turned off in profile.ini's [dav], or no
    // folder to serve), or when its folders cannot be read (logged). `stores` must outlive the
    // runner: the folders served are read from it again at each folderCheck().
    [[nodiscard]] static std::unique_ptr<DavRunner> forProfile(const ProfileStores &stores);

    // Lists the folders to serve; throws StoreError when they cannot be read.
    using FolderLister = std::function<QList<DavFolder>()>;
    DavRunner(Profile profile, QList<DavFolder> folders, FolderLister lister = {},
              QObject *parent = nullptr);
    // Stops the service; waits for a Secret Service read still under way.
    ~DavRunner() override;

    // The service once the password is there; null before, and when it could not be read.
    [[nodiscard]] DavService *service() const { return m_service.get(); }

    // Folders made or removed while the program runs (a share accepted into a new folder) are
    // served, or no longer, from the next check: every FolderCheckInterval, repeating. Fire it to
    // check at once.
    static constexpr int FolderCheckInterval = 2000;
    [[nodiscard]] QTimer &folderCheck() { return m_folderCheck; }

signals:
    // The service started (ready) or will not run (failed, with the reason logged).
    void started();
    void failed(const QString &reason);

private:
    void startWith(const QByteArray &password);

    void checkFolders();
    // Writes the desktop's sources again for the folders served now, when the person turned them
    // on (the profile has sources), on a thread of its own (the Secret Service may wait).
    void refreshDesktopSources();

    Profile m_profile;
    QList<DavFolder> m_folders;
    FolderLister m_lister;
    QTimer m_folderCheck;
    std::unique_ptr<QThread> m_reader;
    QByteArray m_password;
    std::unique_ptr<QThread> m_sourcesWriter;
    bool m_sourcesAgain = false;
    std::unique_ptr<DavService> m_service;
};

} // namespace mailstore::dav
