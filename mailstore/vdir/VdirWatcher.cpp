#include "mailstore/vdir/VdirWatcher.h"

#include "mailstore/vdir/VdirLayout.h"
#include "mailstore/vdir/VdirStore.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>

namespace mailstore::vdir {

namespace {
Q_LOGGING_CATEGORY(lcWatch, "quorvel.vdir")

// Long enough to see both halves of a move between folders, short enough to feel immediate.
constexpr int SettleMilliseconds = 25;
// With inotify the poll only catches what it cannot see (a network file system); without, it
// is all there is.
constexpr int PollMilliseconds = 30000;
constexpr int PollWithoutInotifyMilliseconds = 1000;

constexpr uint32_t Mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE |
                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
} // namespace

VdirWatcher::VdirWatcher(Store &store, QObject *parent)
    : QObject(parent), m_store(store), m_mirror(*VdirStore::of(store))
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(SettleMilliseconds);
    connect(&m_settle, &QTimer::timeout, this, &VdirWatcher::rescanNow);
    connect(&m_poll, &QTimer::timeout, this, &VdirWatcher::rescanEverything);
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0) {
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, &VdirWatcher::readEvents);
        watchFolders();
    }
    m_poll.setInterval(m_fd >= 0 ? PollMilliseconds : PollWithoutInotifyMilliseconds);
    m_poll.start();
}

VdirWatcher::~VdirWatcher()
{
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void VdirWatcher::watchFolders()
{
    if (m_fd < 0)
        return;
    for (auto it = m_watches.cbegin(); it != m_watches.cend(); ++it)
        inotify_rm_watch(m_fd, it.key());
    m_watches.clear();
    for (const QString &folder : m_mirror.folderDirectories()) {
        for (const QString &prefix : QStringList{QString()} + MailFilePrefixes) {
            const QString directory = prefix.isEmpty() ? folder : folder + u'/' + prefix.chopped(1);
            const int wd = inotify_add_watch(m_fd, QFile::encodeName(directory).constData(),
                                             Mask | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd >= 0)
                m_watches.insert(wd, {folder, prefix});
            else if (prefix.isEmpty())
                m_everything = true; // out of watches: the poll keeps this folder
        }
    }
}

void VdirWatcher::readEvents()
{
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buffer + i);
            i += ssize_t(sizeof(struct inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                m_everything = true;
                continue;
            }
            const auto watch = m_watches.constFind(e->wd);
            if (watch == m_watches.cend())
                continue;
            const QString name = e->len ? QFile::decodeName(e->name) : QString();
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                m_everything = true;
                continue;
            }
            if (e->mask & IN_ISDIR) {
                if (e->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE))
                    m_everything = true; // a folder came or went
                continue;
            }
            // A file still being written is read once it is closed or renamed into place. A new
            // name is read at once too: a hard link (vdirsyncer's way of putting a finished file
            // in place) arrives with nothing else to tell of it; a file that is only begun does
            // not read yet and is read again when it is closed.
            if (name.isEmpty() || isHiddenName(name))
                continue;
            m_dirty[watch->folder].insert(watch->prefix + name);
        }
    }
    if (m_everything || !m_dirty.isEmpty())
        m_settle.start();
}

void VdirWatcher::rescanEverything()
{
    m_everything = true;
    rescanNow();
}

void VdirWatcher::rescanNow()
{
    const bool everything = m_everything;
    const VdirStore::FileNames files = std::exchange(m_dirty, {});
    m_everything = false;
    if (!everything && files.isEmpty())
        return;
    try {
        const VdirStore::ScanReport report =
            everything ? m_mirror.rescan() : m_mirror.rescanFiles(files);
        for (const QString &problem : report.problems)
            qCWarning(lcWatch).noquote() << problem;
        if (report.foldersChanged)
            watchFolders();
        if (report.changes() || report.foldersChanged)
            emit changed();
    } catch (const StoreError &e) {
        // The store is busy or its directory went away; the next event or poll tries again.
        qCWarning(lcWatch).noquote() << e.message();
    }
}

} // namespace mailstore::vdir
