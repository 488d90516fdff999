#include "mailstore/transport/PostOffice.h"

#include "platform/AtomicFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSysInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace mailstore {

namespace {

// A name no other delivery uses: time, process, a counter and the host, as Maildir asks.
QString uniqueName()
{
    static std::atomic<quint64> counter{0};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QString host = QSysInfo::machineHostName();
    host.replace(u'/', u'_').replace(u':', u'_');
    return QStringLiteral("%1.%2_%3.%4")
        .arg(now)
        .arg(QCoreApplication::applicationPid())
        .arg(++counter)
        .arg(host.isEmpty() ? QStringLiteral("localhost") : host);
}

const QString QuarantineFolder = QStringLiteral("quarantine");
const QString AttemptsFolder = QStringLiteral("attempts");

// Makes the directory, private to the owner, unless it exists. Returns 0 or the errno of the
// failure; ENOTDIR when what is there is not a directory (a symbolic link planted in its place
// is refused: whatever is renamed into it would land elsewhere).
[[nodiscard]] int makePrivateDirectory(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return errno;
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// A file in a directory that others write to, read without trusting it.
struct UntrustedRead {
    enum class Verdict { Read, Gone, SymbolicLink, NotRegularFile, TooLarge, Unreadable };
    Verdict verdict = Verdict::Unreadable;
    QByteArray bytes; // when Read
    int error = 0;    // when Unreadable: the errno
};

// Reads the file at `path` if it is a regular file of at most `limit` bytes. A symbolic link is
// not followed, and a FIFO or device is never waited on; the checks are made on the open
// descriptor, so the file checked is the file read, even if the name is replaced meanwhile.
// A file that grows past the limit while it is read counts as too large.
[[nodiscard]] UntrustedRead readUntrusted(const QString &path, qint64 limit)
{
    using Verdict = UntrustedRead::Verdict;
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
            return {Verdict::Gone, {}, 0};
        case ELOOP:
            return {Verdict::SymbolicLink, {}, 0};
        case ENXIO: // a socket
            return {Verdict::NotRegularFile, {}, 0};
        default:
            return {Verdict::Unreadable, {}, errno};
        }
    }
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {Verdict::Unreadable, {}, errno};
    if (!S_ISREG(st.st_mode))
        return {Verdict::NotRegularFile, {}, 0};
    if (st.st_size > limit)
        return {Verdict::TooLarge, {}, 0};
    // Room for one byte more than the size found tells a file that grew.
    QByteArray bytes(qsizetype(st.st_size) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled > limit)
                break;
            bytes.resize(qsizetype(std::min<qint64>(limit + 1, 2 * qint64(filled))));
        }
        const ssize_t n = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {Verdict::Unreadable, {}, errno};
        if (n == 0)
            break;
        filled += n;
    }
    if (filled > limit)
        return {Verdict::TooLarge, {}, 0};
    bytes.truncate(filled);
    return {Verdict::Read, std::move(bytes), 0};
}

// Moves the entry `from` (whatever it is: a symbolic link moves as a link) into `directory`
// under `name`, or under `name` with a number appended when that is taken. Returns 0 or the
// errno of the failure.
[[nodiscard]] int moveWithoutReplacing(const QString &from, const QString &directory,
                                       const QString &name)
{
    const QByteArray source = QFile::encodeName(from);
    constexpr int MaxNumber = 1000;
    for (int number = 0; number <= MaxNumber; ++number) {
        const QByteArray target = QFile::encodeName(
            directory + u'/' + (number ? name + u'.' + QString::number(number) : name));
        if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(),
                        RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        // A file system that cannot refuse to replace (some network shares): look first.
        struct stat st {};
        if (::lstat(target.constData(), &st) == 0)
            continue;
        return ::rename(source.constData(), target.constData()) == 0 ? 0 : errno;
    }
    return EEXIST;
}

// Failed attempts per message file of new/, kept as one small file each (same name, the count in
// decimal) so that they outlive the process. A count is replaced by a rename, so a reader sees the
// old count or the new one, and never through a symbolic link. Not flushed to the disk: after a
// power loss a message may be tried once more than the limit allows.
class AttemptLog {
public:
    // Throws TransportError when the folder cannot be made.
    explicit AttemptLog(QString directory) : m_directory(std::move(directory))
    {
        if (const int error = makePrivateDirectory(m_directory))
            throw TransportError(
                QStringLiteral("Cannot create the folder %1 in the post office: %2")
                    .arg(m_directory, qt_error_string(error)));
    }

    // 0 for a file that has no count (or an unreadable one).
    [[nodiscard]] int failures(const QString &name) const
    {
        constexpr qint64 LongestCount = 16;
        const UntrustedRead count = readUntrusted(path(name), LongestCount);
        bool ok = false;
        const int n = count.bytes.trimmed().toInt(&ok);
        return count.verdict == UntrustedRead::Verdict::Read && ok && n > 0 ? n : 0;
    }

    // Throws TransportError when the count cannot be kept.
    void set(const QString &name, int failures) const
    {
        if (failures == 0) {
            forget(name);
            return;
        }
        const QString temporary = m_directory + QStringLiteral("/.") + uniqueName();
        if (!writeNewFile(temporary, QByteArray::number(failures) + '\n', Durability::Unsynced) ||
            ::rename(QFile::encodeName(temporary).constData(),
                     QFile::encodeName(path(name)).constData()) != 0) {
            const int error = errno;
            QFile::remove(temporary);
            throw TransportError(
                QStringLiteral(
                    "Cannot count the attempts to take %1 from the post office in %2: %3")
                    .arg(name, m_directory, qt_error_string(error)));
        }
    }

    void forget(const QString &name) const { QFile::remove(path(name)); }

    // Drops the counts of files that are no longer in `incoming` (taken by another pickup, or
    // left over from a crash between taking a message and forgetting its count).
    void forgetAllBut(const QString &incoming) const
    {
        const QStringList names =
            QDir(m_directory)
                .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            struct stat st {};
            if (::lstat(QFile::encodeName(incoming + u'/' + name).constData(), &st) != 0 &&
                errno == ENOENT)
                forget(name);
        }
    }

private:
    [[nodiscard]] QString path(const QString &name) const { return m_directory + u'/' + name; }

    QString m_directory;
};

// One pickup from a mailbox's new/.
class Pickup {
public:
    enum class Outcome { Accepted, Left };

    // Throws TransportError when the mailbox cannot keep attempt counts.
    Pickup(const QString &mailbox, qint64 maxMessageSize)
        : m_mailbox(mailbox), m_incoming(mailbox + QStringLiteral("/new")),
          m_attempts(mailbox + u'/' + AttemptsFolder), m_maxMessageSize(maxMessageSize)
    {
    }

    // What new/ holds, oldest first (names begin with the delivery time). Names beginning with a
    // dot are not messages, as in every Maildir.
    [[nodiscard]] QStringList names() const
    {
        return QDir(m_incoming)
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    // A message file read before its turn, its attempt counted already.
    struct Early {
        QByteArray bytes;
        int failures = 0; // before this attempt
    };

    // Reads the message file `name` ahead of its turn and counts the attempt now: whatever then
    // opens it early may end the process, and that must use the attempt as if it had been
    // offered. Nothing when the file is not a message to read now, or its attempt cannot be
    // counted (a full disk): take() then tries again in its turn and says why. Never throws.
    [[nodiscard]] std::optional<Early> readEarly(const QString &name) const
    {
        const int failures = m_attempts.failures(name);
        if (failures >= PostOffice::MaxFailedAttempts)
            return std::nullopt;
        try {
            m_attempts.set(name, failures + 1);
        } catch (const TransportError &) {
            return std::nullopt;
        }
        UntrustedRead file = readUntrusted(m_incoming + u'/' + name, m_maxMessageSize);
        if (file.verdict != UntrustedRead::Verdict::Read) {
            notOffered(name, failures);
            return std::nullopt;
        }
        return Early{std::move(file.bytes), failures};
    }

    // Takes back the attempt that readEarly() counted, for a file that was not offered. Never
    // throws: a count that cannot be written back (a full disk) stays one too high.
    void notOffered(const QString &name, int failures) const noexcept
    {
        try {
            m_attempts.set(name, failures);
        } catch (const TransportError &) {
            LoggedWhenRaised();
        }
    }

    // Offers the message file `name` to `accept` (read now, or `early`), or sets it aside.
    // Throws TransportError naming the file when it was set aside or could not be taken this
    // time.
    Outcome take(const QString &name, const std::function<bool(const QByteArray &)> &accept,
                 std::optional<Early> early = std::nullopt) const
    {
        if (early)
            return offer(name, accept, std::move(early->bytes), early->failures);
        const int failures = m_attempts.failures(name);
        if (failures >= PostOffice::MaxFailedAttempts)
            return setAside(name,
                            QStringLiteral("it could not be taken in %1 attempts").arg(failures));
        // Counted before `accept` sees it: a process that dies in there has used this attempt.
        m_attempts.set(name, failures + 1);
        UntrustedRead file = readUntrusted(m_incoming + u'/' + name, m_maxMessageSize);
        switch (file.verdict) {
        case UntrustedRead::Verdict::Read:
            break;
        case UntrustedRead::Verdict::Gone: // taken by a pickup running at the same time
            m_attempts.forget(name);
            return Outcome::Left;
        case UntrustedRead::Verdict::SymbolicLink:
            return setAside(name, QStringLiteral("it is a symbolic link"));
        case UntrustedRead::Verdict::NotRegularFile:
            return setAside(name, QStringLiteral("it is not a regular file"));
        case UntrustedRead::Verdict::TooLarge:
            return setAside(name,
                            QStringLiteral("it is larger than %1 bytes").arg(m_maxMessageSize));
        case UntrustedRead::Verdict::Unreadable:
            return failed(name, failures + 1, qt_error_string(file.error));
        }
        return offer(name, accept, std::move(file.bytes), failures);
    }

    void forgetStaleAttempts() const { m_attempts.forgetAllBut(m_incoming); }

private:
    // Hands the read message to `accept`; its attempt is counted already.
    Outcome offer(const QString &name, const std::function<bool(const QByteArray &)> &accept,
                  const QByteArray &bytes, int failures) const
    {
        bool taken = false;
        try {
            taken = accept(bytes);
        } catch (const StoreUnwritable &e) {
            // This computer's trouble (a full disk), not the message's: the attempt does not
            // count, and the message waits here until there is room.
            m_attempts.set(name, failures);
            throw TransportError(
                QStringLiteral("Could not take %1 from the post office (it is offered again at "
                               "the next pass): %2")
                    .arg(name, e.message()));
        } catch (const Exception &e) {
            return failed(name, failures + 1, e.message());
        }
        if (!taken) {
            // Declined, not failed: the attempt does not count.
            m_attempts.set(name, failures);
            return Outcome::Left;
        }
        QFile::remove(m_incoming + u'/' + name);
        m_attempts.forget(name);
        return Outcome::Accepted;
    }

    // Raises the failure; after the last allowed attempt, sets the file aside.
    Outcome failed(const QString &name, int failures, const QString &reason) const
    {
        if (failures >= PostOffice::MaxFailedAttempts)
            return setAside(name, QStringLiteral("it could not be taken in %1 attempts, the last "
                                                 "one failed with: %2")
                                      .arg(failures)
                                      .arg(reason));
        throw TransportError(
            QStringLiteral("Could not take %1 from the post office (it is offered again at the "
                           "next pass): %2")
                .arg(name, reason));
    }

    // Moves the file unread into the quarantine folder and raises the news of it. Returns only
    // when the file has gone meanwhile (another pickup has it).
    Outcome setAside(const QString &name, const QString &reason) const
    {
        const QString quarantine = m_mailbox + u'/' + QuarantineFolder;
        const auto cannotMove = [&](int error) {
            return TransportError(
                QStringLiteral("Cannot quarantine %1 from the post office (%2): %3: %4")
                    .arg(name, reason, quarantine, qt_error_string(error)));
        };
        if (const int error = makePrivateDirectory(quarantine))
            throw cannotMove(error);
        const int error = moveWithoutReplacing(m_incoming + u'/' + name, quarantine, name);
        if (error == ENOENT)
            return Outcome::Left;
        if (error)
            throw cannotMove(error);
        m_attempts.forget(name);
        throw TransportError(
            QStringLiteral("Quarantined %1 from the post office: %2").arg(name, reason));
    }

    QString m_mailbox;
    QString m_incoming;
    AttemptLog m_attempts;
    qint64 m_maxMessageSize;
};

} // namespace

void checkMailboxAddress(const QString &address)
{
    // On top of the address form: nothing that could make it a path when it names a mailbox.
    const bool ok =
        Profile::isAddress(address) && !address.startsWith(u'.') && !address.contains(u"..") &&
        std::none_of(address.begin(), address.end(),
                     [](QChar c) { return c == u'/' || c == u'\\' || c.unicode() < 0x20; });
    if (!ok)
        throw TransportError(QStringLiteral("\"%1\" is not an e-mail address").arg(address));
}

PostOffice::PostOffice(QString directory, QString ownAddress, qint64 maxMessageSize)
    : m_directory(std::move(directory)), m_ownAddress(std::move(ownAddress)),
      m_maxMessageSize(maxMessageSize)
{
}

QString PostOffice::mailbox(const QString &address) const
{
    checkMailboxAddress(address);
    const QString box = m_directory + u'/' + address.toLower();
    for (const char *sub : {"tmp", "new", "cur"})
        if (!QDir().mkpath(box + u'/' + QLatin1String(sub)))
            throw TransportError(
                QStringLiteral("Cannot create the mailbox %1 in the post office").arg(box));
    return box;
}

QString PostOffice::incomingDirectory() const
{
    return mailbox(m_ownAddress) + QStringLiteral("/new");
}

QString PostOffice::quarantineDirectory() const
{
    return mailbox(m_ownAddress) + u'/' + QuarantineFolder;
}

void PostOffice::send(const QByteArray &mime, const QString &, const QStringList &recipients)
{
    if (recipients.isEmpty())
        throw TransportError(QStringLiteral("The message has no recipient"));
    for (const QString &to : recipients)
        checkMailboxAddress(to);
    for (const QString &to : recipients) {
        const QString box = mailbox(to);
        const QString name = uniqueName();
        const QString temporary = box + QStringLiteral("/tmp/") + name;
        if (!writeNewFile(temporary, mime))
            throw TransportError(
                QStringLiteral("Cannot write into the post office at %1").arg(box));
        if (!QFile::rename(temporary, box + QStringLiteral("/new/") + name)) {
            QFile::remove(temporary);
            throw TransportError(
                QStringLiteral("Cannot deliver into the post office at %1").arg(box));
        }
        // On the disk before the sender deletes its copy from the Outbox.
        if (!syncDirectory(box + QStringLiteral("/new")))
            throw TransportError(
                QStringLiteral("Cannot flush the delivery into the post office at %1").arg(box));
    }
}

int PostOffice::receive(const std::function<bool(const QByteArray &)> &accept,
                        const ProblemSink &problem, const Lookahead &ahead)
{
    const Pickup pickup(mailbox(m_ownAddress), m_maxMessageSize);
    const QStringList names = pickup.names();
    // With a lookahead, messages are read and told of before their turn (lookaheadWindow).
    const qsizetype window = lookaheadWindow(ahead);
    std::map<qsizetype, Pickup::Early> early;
    qint64 earlyBytes = 0;
    qsizetype told = 0;
    const auto untold = qScopeGuard([&] {
        for (const auto &[index, e] : early)
            pickup.notOffered(names.at(index), e.failures);
    });
    int accepted = 0;
    for (qsizetype i = 0; i < names.size(); ++i) {
        for (told = std::max(told, i);
             told < std::min(names.size(), i + window) && earlyBytes < LookaheadBytes; ++told)
            if (std::optional<Pickup::Early> e = pickup.readEarly(names.at(told))) {
                ahead(e->bytes);
                earlyBytes += e->bytes.size();
                early.emplace(told, std::move(*e));
            }
        std::optional<Pickup::Early> mine;
        if (const auto it = early.find(i); it != early.end()) {
            earlyBytes -= it->second.bytes.size();
            mine = std::move(it->second);
            early.erase(it);
        }
        try {
            if (pickup.take(names.at(i), accept, std::move(mine)) == Pickup::Outcome::Accepted)
                ++accepted;
        } catch (const TransportError &e) {
            problem(e.message());
        }
    }
    pickup.forgetStaleAttempts();
    return accepted;
}

} // namespace mailstore
