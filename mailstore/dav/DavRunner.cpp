#include "mailstore/dav/DavRunner.h"

#include "mailstore/core/ProfileStores.h"
#include "mailstore/core/Sqlite.h"
#include "mailstore/transport/Password.h"

namespace mailstore::dav {

std::unique_ptr<DavRunner> DavRunner::forProfile(const ProfileStores &stores)
{
    Profile profile = stores.profile();
    if (!profile.dav.enabled)
        return nullptr;
    try {
        const DavFolderList folders = davFolders(stores);
        if (folders.served.isEmpty())
            return nullptr;
        ensurePort(profile);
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
    m_reader->wait();
    m_service.reset();
}

void DavRunner::checkFolders()
{
    try {
        m_folders = m_lister();
    } catch (const Exception &e) {
        qWarning("The calendar service cannot read the folders: %s", qPrintable(e.message()));
        return;
    }
    if (m_service)
        m_service->setFolders(m_folders);
}

void DavRunner::startWith(const QByteArray &password)
{
    m_service = std::make_unique<DavService>(m_profile, m_folders, password);
    connect(m_service.get(), &DavService::ready, this, &DavRunner::started);
    connect(m_service.get(), &DavService::failed, this, [this](const QString &reason) {
        qWarning("%s", qPrintable(reason));
        emit failed(reason);
    });
    m_service->start();
}

} // namespace mailstore::dav
