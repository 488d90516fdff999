/*
 * Runs the DAV service for a session without blocking the session's thread. forProfile decides
 * whether to run at all. The constructor reads the password on a worker thread and hands it back
 * through the event loop to startWith, which creates and starts the DavService. A repeating timer
 * lists the folders again and passes changes on to the service and to the desktop's sources, which
 * are written one write at a time.
 */
#include "mailstore/dav/DavRunner.h"

#include "mailstore/core/ProfileStores.h"
#include "mailstore/core/Sqlite.h"
#include "mailstore/dav/DesktopSources.h"
#include "mailstore/transport/Password.h"

namespace mailstore::dav {

std::unique_ptr<DavRunner> DavRunner::forProfile(const ProfileStores &stores)
{
    // A copy: ensurePort may set and save its port before the runner takes the profile over.
    Profile profile = stores.profile();
    if (!profile.dav.enabled)
        return nullptr;
    try {
        const DavFolderList folders = davFolders(stores);
        if (folders.served.isEmpty())
            return nullptr;
        ensurePort(profile);
        // The lister captures `stores` by reference, which is why the stores must outlive the
        // runner.
        return std::make_unique<DavRunner>(std::move(profile), folders.served,
                                           [&stores] { return davFolders(stores).served; });
    } catch (const Exception &e) {
        qWarning("The calendar service does not run: %s", qPrintable(e.message()));
        return nullptr;
    }
}

DavRunner::DavRunner(Profile profile, QList<DavFolder> folders, FolderLister lister,
                     QObject *parent)
    : QObject(parent), m_profile(std::move(profile)), m_folders(std::move(folders)),
      m_lister(std::move(lister))
{
    m_folderCheck.setInterval(FolderCheckInterval);
    connect(&m_folderCheck, &QTimer::timeout, this, &DavRunner::checkFolders);
    if (m_lister)
        m_folderCheck.start();
    // The Secret Service may keep a read waiting (a locked keyring asks the person); the
    // session's thread goes on meanwhile.
    m_reader.reset(QThread::create([this, profile = m_profile] {
        QByteArray read;
        QString error;
        try {
            read = password(profile);
        } catch (const Exception &e) {
            error = e.message();
        }
        QMetaObject::invokeMethod(
            this,
            [this, read, error] {
                if (!error.isEmpty()) {
                    const QString reason =
                        QStringLiteral("The calendar service has no password: %1").arg(error);
                    qWarning("%s", qPrintable(reason));
                    emit failed(reason);
                    return;
                }
                startWith(read);
            },
            Qt::QueuedConnection);
    }));
    m_reader->start();
}

DavRunner::~DavRunner()
{
    // The reader's lambda uses `this`, so the runner must not go before that thread has ended.
    m_reader->wait();
    if (m_sourcesWriter)
        m_sourcesWriter->wait();
    m_service.reset();
}

void DavRunner::checkFolders()
{
    QList<DavFolder> folders;
    try {
        folders = m_lister();
    } catch (const Exception &e) {
        qWarning("The calendar service cannot read the folders: %s", qPrintable(e.message()));
        return;
    }
    // DavFolder compares field by field, so a rename or a changed directory counts as a change
    // too.
    if (folders == m_folders)
        return;
    m_folders = std::move(folders);
    // Before the password has arrived there is no service yet; startWith then starts it with
    // m_folders as updated here.
    if (m_service) {
        m_service->setFolders(m_folders);
        refreshDesktopSources();
    }
}

void DavRunner::refreshDesktopSources()
{
    // No recorded source uids means the desktop sources are not turned on, and nothing is written.
    if (desktopSourceUids(m_profile).isEmpty())
        return;
    // One writer at a time: a request made during a write is remembered, and the finished handler
    // runs it again with the folders as they are by then.
    if (m_sourcesWriter && m_sourcesWriter->isRunning()) {
        m_sourcesAgain = true;
        return;
    }
    m_sourcesAgain = false;
    m_sourcesWriter.reset(
        QThread::create([profile = m_profile, folders = m_folders, password = m_password] {
            try {
                showInDesktop(profile, folders, password);
            } catch (const Exception &e) {
                qWarning("The desktop's calendar sources were not brought up to date: %s",
                         qPrintable(e.message()));
            }
        }));
    connect(m_sourcesWriter.get(), &QThread::finished, this, [this] {
        if (m_sourcesAgain)
            refreshDesktopSources();
    });
    m_sourcesWriter->start();
}

void DavRunner::startWith(const QByteArray &password)
{
    m_password = password;
    m_service = std::make_unique<DavService>(m_profile, m_folders, password);
    connect(m_service.get(), &DavService::ready, this, &DavRunner::started);
    connect(m_service.get(), &DavService::failed, this, [this](const QString &reason) {
        qWarning("%s", qPrintable(reason));
        emit failed(reason);
    });
    m_service->start();
    // Folders made or removed while the program did not run.
    refreshDesktopSources();
}

} // namespace mailstore::dav
