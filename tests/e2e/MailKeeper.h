#pragma once

// Keeps every message file delivered into some Maildir directories as it lay there, for a test
// that reads the mail as it travelled while the receiving program takes it off within a second.
// A thread of its own makes a hard link the moment inotify reports a new name, and a link keeps
// the content whatever happens to the name afterwards (picked up, expunged, renamed into cur/).
// Linux only; the kept files live as long as the directory they are kept in.

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QStringList>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace e2e {

class MailKeeper {
public:
    struct Kept {
        QString path;      // the kept file
        QString directory; // the watched directory it was seen in first
    };

    // Watches `directories` (made when missing) and keeps into `keepDirectory`, best on the same
    // file system (a copy is made otherwise, which a quick pickup can beat).
    MailKeeper(const QString &keepDirectory, const QStringList &directories)
        : m_keep(keepDirectory), m_inotify(::inotify_init1(IN_CLOEXEC)),
          m_stop(::eventfd(0, EFD_CLOEXEC))
    {
        if (m_inotify < 0 || m_stop < 0 || !QDir().mkpath(m_keep))
            qFatal("MailKeeper: no inotify, eventfd or %s", qPrintable(m_keep));
        for (const QString &directory : directories) {
            if (!QDir().mkpath(directory))
                qFatal("MailKeeper: cannot create %s", qPrintable(directory));
            const int wd = ::inotify_add_watch(m_inotify, QFile::encodeName(directory).constData(),
                                               IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
            if (wd < 0)
                qFatal("MailKeeper: cannot watch %s", qPrintable(directory));
            m_directories.insert(wd, directory);
        }
        m_thread = std::thread([this] { run(); });
    }

    ~MailKeeper()
    {
        const quint64 one = 1;
        if (::write(m_stop, &one, sizeof one) != sizeof one)
            qFatal("MailKeeper: cannot stop its thread");
        m_thread.join();
        ::close(m_inotify);
        ::close(m_stop);
    }
    MailKeeper(const MailKeeper &) = delete;
    MailKeeper &operator=(const MailKeeper &) = delete;

    // Every message kept so far, in the order they appeared.
    [[nodiscard]] QList<Kept> kept() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_kept;
    }

    // Names that were gone before they could be kept (and never seen again under another
    // directory): mail the test did not get to read.
    [[nodiscard]] QStringList missed() const
    {
        const QMutexLocker lock(&m_mutex);
        return QStringList(m_gone.begin(), m_gone.end());
    }

private:
    void run()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stop, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                qFatal("MailKeeper: poll failed");
            }
            if (fds[1].revents)
                return;
            const ssize_t length = ::read(m_inotify, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->len == 0 || (event->mask & IN_ISDIR))
                    continue;
                const QString name = QFile::decodeName(event->name);
                if (!name.startsWith(u'.'))
                    keep(m_directories.value(event->wd), name);
            }
        }
    }

    // Dovecot renames a message from new/ into cur/ and again when its flags change: the part
    // before ':' names the message throughout.
    void keep(const QString &directory, const QString &name)
    {
        const QString message = name.section(u':', 0, 0);
        const QMutexLocker lock(&m_mutex);
        if (m_seen.contains(message))
            return;
        const QString source = directory + u'/' + name;
        const QString target = QStringLiteral("%1/%2-%3")
                                   .arg(m_keep)
                                   .arg(m_kept.size(), 4, 10, QLatin1Char('0'))
                                   .arg(message);
        bool kept = ::link(QFile::encodeName(source).constData(),
                           QFile::encodeName(target).constData()) == 0;
        if (!kept && errno == EXDEV)
            kept = QFile::copy(source, target);
        if (!kept) {
            m_gone.insert(message);
            return;
        }
        m_seen.insert(message);
        m_gone.remove(message);
        m_kept.append({target, directory});
    }

    QString m_keep;
    int m_inotify;
    int m_stop;
    QHash<int, QString> m_directories; // written before the thread starts, read-only after
    mutable QMutex m_mutex;
    QList<Kept> m_kept;
    QSet<QString> m_seen;
    QSet<QString> m_gone;
    std::thread m_thread;
};

} // namespace e2e
