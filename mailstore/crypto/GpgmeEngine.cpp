/*
 * Implements the OpenPGP engine helpers: GPGME set up once, its errors as text, a GnuPG home
 * prepared, its agent probed or ended, and owners for GPGME buffers, memory-file buffers and
 * contexts. Context ties these together. Constructing one takes a shared lock on the process-wide
 * agent mutex, calls initialise(), then reuses an idle context this thread made for the same home
 * or builds a new one. Destroying it hands the context back to the thread's idle list. endAgent
 * takes the same mutex exclusively, so it waits until no Context of any thread is alive. Data and
 * MemoryFile are the buffers that operations such as keysIn read from and write into.
 */
#include "mailstore/crypto/GpgmeEngine.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace mailstore::crypto::engine {

namespace {

// GPGME runs several contexts at once, one per thread at a time, and gpg and its agent serialise
// what they change in a home themselves. Engine calls share this lock; only ending an agent
// takes it alone, so that no operation loses its agent halfway.
std::shared_mutex &agentMutex()
{
    // A function-local static, so there is exactly one mutex per process, built safely by
    // whichever thread calls first.
    static std::shared_mutex mutex;
    return mutex;
}

// GPGME contexts that this thread made and is not using, newest first. Pointing a new context at
// a home runs "gpg --version" (tens of milliseconds), so a context is used again for its home.
struct IdleContexts {
    // At most four idle contexts per thread; giving back a fifth releases the one at the back,
    // which is the least recently returned.
    static constexpr std::size_t Max = 4;
    std::vector<std::pair<QString, gpgme_ctx_t>> contexts;
    IdleContexts() = default;
    ~IdleContexts()
    {
        for (const auto &[home, ctx] : contexts)
            gpgme_release(ctx);
    }
    IdleContexts(const IdleContexts &) = delete;
    IdleContexts &operator=(const IdleContexts &) = delete;
    // Returns the newest idle context for `home` (give inserts at the front) and removes it from
    // the list, so the caller owns it; null means the caller must build a new one.
    gpgme_ctx_t take(const QString &home)
    {
        for (auto it = contexts.begin(); it != contexts.end(); ++it)
            if (it->first == home) {
                gpgme_ctx_t ctx = it->second;
                contexts.erase(it);
                return ctx;
            }
        return nullptr;
    }
    void give(const QString &home, gpgme_ctx_t ctx)
    {
        // Insert at the front, then trim: with four idle contexts, a fifth makes the size 5 and
        // the back one is released and dropped.
        contexts.insert(contexts.begin(), {home, ctx});
        while (contexts.size() > Max) {
            gpgme_release(contexts.back().second);
            contexts.pop_back();
        }
    }
};
// One list per thread, so a context is only ever reused by the thread that made it; the destructor
// releases whatever is left when the thread exits.
thread_local IdleContexts idleContexts;

} // namespace

void initialise()
{
    // The lambda runs on the first call only; later calls just test the stored result, so a failed
    // check makes every call throw.
    static const bool ok = [] {
        // gpgme_check_version must run before other GPGME calls; it returns null when the library
        // cannot be set up.
        if (!gpgme_check_version(nullptr))
            return false;
        // Hands GPGME the process's current character-type locale.
        gpgme_set_locale(nullptr, LC_CTYPE, std::setlocale(LC_CTYPE, nullptr));
        return gpgme_engine_check_version(GPGME_PROTOCOL_OpenPGP) == GPG_ERR_NO_ERROR;
    }();
    if (!ok)
        throw CryptoError(QStringLiteral("GPGME cannot be used: no usable GnuPG is installed"));
}

QString errorText(gpgme_error_t err)
{
    return QString::fromUtf8(gpgme_strerror(err));
}

bool isEngineFailure(gpgme_error_t err)
{
    // Only these three codes count as GnuPG being unable to run; every other code is treated as
    // the data being refused.
    switch (gpgme_err_code(err)) {
    case GPG_ERR_INV_ENGINE:
    case GPG_ERR_ENGINE_TOO_OLD:
    case GPG_ERR_ENOMEM:
        return true;
    default:
        return false;
    }
}

void prepareHome(const QString &home, const QByteArray &conf)
{
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(home))
        throw CryptoError(QStringLiteral("The GnuPG home %1 cannot be made").arg(home));
    if (!QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw CryptoError(QStringLiteral("The GnuPG home %1 cannot be made private").arg(home));
    const QString confPath = home + QStringLiteral("/gpg.conf");
    QFile current(confPath);
    // An unreadable or differing gpg.conf is replaced; QSaveFile writes a temporary file and
    // renames it on commit, so gpg never reads a half-written one.
    if (!current.open(QIODevice::ReadOnly) || current.readAll() != conf) {
        QSaveFile file(confPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(conf) < 0 || !file.commit())
            throw CryptoError(
                QStringLiteral("%1 cannot be written: %2").arg(confPath, file.errorString()));
    }
}

bool agentAnswers(const QString &home)
{
    QProcess gpgconf;
    gpgconf.start(QStringLiteral("gpgconf"),
                  {QStringLiteral("--homedir"), home, QStringLiteral("--list-dirs"),
                   QStringLiteral("agent-socket")});
    // A process that fails to start also makes waitForFinished return false, so a missing gpgconf
    // simply means "no agent".
    if (!gpgconf.waitForFinished(10000) || gpgconf.exitCode() != 0)
        return false;
    // gpgconf escapes a colon in a path as "%3a"; no other character needs it here.
    const QByteArray path =
        gpgconf.readAllStandardOutput().trimmed().replace("%3a", ":").replace("%3A", ":");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating zero that the zero-initialised address
    // supplies, so a path as long as sun_path is rejected.
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A successful connect means something listens on the socket; nothing is sent, and the socket
    // is closed at once.
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

void endAgent(const QString &home)
{
    // Exclusive lock: blocks until every Context of every thread has released its shared lock, and
    // holds off new Contexts until gpgconf finishes.
    const std::unique_lock lock(agentMutex());
    QProcess gpgconf;
    gpgconf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    gpgconf.start(
        QStringLiteral("gpgconf"),
        {QStringLiteral("--homedir"), home, QStringLiteral("--kill"), QStringLiteral("gpg-agent")});
    // Each wait is bounded at ten seconds, and gpgconf's result is not checked.
    if (gpgconf.waitForStarted(10000))
        gpgconf.waitForFinished(10000);
}

Data::Data()
{
    if (const gpgme_error_t err = gpgme_data_new(&p))
        throw CryptoError(QStringLiteral("GPGME cannot make a buffer: %1").arg(errorText(err)));
}

Data::Data(const QByteArray &bytes)
{
    // The final 0 tells GPGME not to copy, which is why `bytes` must outlive the buffer.
    if (const gpgme_error_t err =
            gpgme_data_new_from_mem(&p, bytes.constData(), size_t(bytes.size()), 0))
        throw CryptoError(QStringLiteral("GPGME cannot make a buffer: %1").arg(errorText(err)));
}

Data::~Data()
{
    gpgme_data_release(p);
}

QByteArray Data::take()
{
    size_t length = 0;
    // Frees the data object and hands back its memory; p is nulled so the buffer is not released a
    // second time.
    char *buffer = gpgme_data_release_and_get_mem(p, &length);
    p = nullptr;
    QByteArray bytes(buffer, qsizetype(length));
    gpgme_free(buffer);
    return bytes;
}

MemoryFile::MemoryFile(const QByteArray &content)
{
    // MFD_CLOEXEC keeps the descriptor from being inherited across exec unless it is handed on
    // explicitly.
    fd = memfd_create("quorvel-gpg", MFD_CLOEXEC);
    if (fd < 0)
        throw CryptoError(QStringLiteral("No memory file for GnuPG: %1")
                              .arg(QString::fromLocal8Bit(strerror(errno))));
    // write may store less than asked, so the loop continues from `done`; an interrupted write is
    // retried, and any other failure or zero-byte write closes the file and throws.
    for (qsizetype done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            throw CryptoError(QStringLiteral("No room in memory for GnuPG's data"));
        }
        done += n;
    }
    ::lseek(fd, 0, SEEK_SET);
    // A constructor that throws gets no destructor call, so the descriptor is closed here.
    if (const gpgme_error_t err = gpgme_data_new_from_fd(&p, fd)) {
        ::close(fd);
        throw CryptoError(QStringLiteral("GPGME cannot make a buffer: %1").arg(errorText(err)));
    }
}

MemoryFile::~MemoryFile()
{
    gpgme_data_release(p);
    ::close(fd);
}

QByteArray MemoryFile::readAll() const
{
    // The size comes from fstat, so it includes whatever gpg wrote; pread reads at explicit
    // offsets and leaves the file position untouched.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size_t(bytes.size() - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    // If a read fails partway, only the bytes actually read are returned.
    bytes.truncate(done);
    return bytes;
}

// agentLock is constructed before the body runs, so the shared lock is held for the context's
// whole life, including while it is being built.
Context::Context(const QString &h) : home(h), agentLock(agentMutex())
{
    initialise();
    p = idleContexts.take(home);
    // A reused context keeps its protocol, home, pinentry mode and offline flag from when it was
    // built; only armour and signers, which an earlier operation may have changed, are reset.
    if (p) {
        gpgme_set_armor(p, 0);
        gpgme_signers_clear(p);
        return;
    }
    if (const gpgme_error_t err = gpgme_new(&p))
        throw CryptoError(QStringLiteral("GPGME cannot start: %1").arg(errorText(err)));
    const QByteArray dir = QFile::encodeName(home);
    gpgme_error_t err = gpgme_set_protocol(p, GPGME_PROTOCOL_OpenPGP);
    if (!err)
        err = gpgme_ctx_set_engine_info(p, GPGME_PROTOCOL_OpenPGP, nullptr, dir.constData());
    if (!err)
        err = gpgme_set_pinentry_mode(p, GPGME_PINENTRY_MODE_CANCEL);
    // The destructor will not run after a throw, so the half-set-up context is released here.
    if (err) {
        gpgme_release(p);
        throw CryptoError(
            QStringLiteral("GPGME cannot use the home %1: %2").arg(home, errorText(err)));
    }
    gpgme_set_armor(p, 0);
    gpgme_set_offline(p, 1);
}

Context::~Context()
{
    // The context goes back to this thread's idle list instead of being released; the shared lock
    // ends afterwards, when the members are destroyed.
    idleContexts.give(home, p);
}

QList<gpgme_key_t> keysIn(Context &ctx, gpgme_data_t data)
{
    QList<gpgme_key_t> keys;
    // If starting the listing fails, the result is an empty list.
    if (gpgme_op_keylist_from_data_start(ctx.p, data, 0))
        return keys;
    gpgme_key_t key = nullptr;
    // Stops at the first error, which includes the normal end of the list; each key appended
    // carries a reference that the caller must release.
    while (!gpgme_op_keylist_next(ctx.p, &key))
        keys.append(key);
    gpgme_op_keylist_end(ctx.p);
    return keys;
}

QString primaryFingerprint(gpgme_key_t key)
{
    // The first subkey is the primary key. Upper-casing makes the result comparable with the
    // fingerprints KeyBook stores, which it upper-cases as well.
    return key && key->subkeys && key->subkeys->fpr
               ? QString::fromLatin1(key->subkeys->fpr).toUpper()
               : QString();
}

} // namespace mailstore::crypto::engine
