// librnp driven for Keyring: the keys of a keyring directory loaded once per librnp object and
// kept loaded between uses, reloaded only when the files changed; changes saved under a lock
// that other processes of the same profile honour too.

#include "mailstore/crypto/RnpEngine.h"

#include "platform/AtomicFile.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mailstore::crypto::engine {

namespace {

// The two files of a keyring directory, in librnp's "GPG" form: transferable keys one after
// another, as `gpg --export` and `gpg --export-secret-keys` write them.
QString publicFile(const QString &home)
{
    return home + QStringLiteral("/pubring.gpg");
}
QString secretFile(const QString &home)
{
    return home + QStringLiteral("/secring.gpg");
}

// Identifies the content of a file without reading it: an atomic replacement gives a new
// inode, a change in place a new time or size.
struct FileStamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    qint64 modifiedNs = 0;
    bool operator==(const FileStamp &) const = default;
};
FileStamp stampOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {true, st.st_ino, st.st_size,
            qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
struct HomeStamp {
    FileStamp publicKeys;
    FileStamp secretKeys;
    bool operator==(const HomeStamp &) const = default;
};
HomeStamp stampOfHome(const QString &home)
{
    return {stampOf(publicFile(home)), stampOf(secretFile(home))};
}

// Idle librnp objects per home, and a lock per home for the changes of this process (flock()
// only keeps other processes out).
struct Pool {
    std::mutex mutex;
    std::map<QString, std::vector<std::unique_ptr<LoadedKeys>>> idle;
    std::map<QString, std::shared_ptr<std::mutex>> changing;
};
// Lives to the end of the process and is never destroyed: librnp's own statics, made at its
// first use, would be gone before the librnp objects kept here.
Pool &pool()
{
    static Pool *const p = new Pool; // NOLINT: deliberately never freed, see above
    return *p;
}

// At most this many idle objects are kept per home: as many as threads use it at once.
constexpr std::size_t MaxIdle = 16;

void check(rnp_result_t result, const QString &what)
{
    if (result != RNP_SUCCESS)
        throw CryptoError(QStringLiteral("%1: %2").arg(what, errorText(result)));
}

} // namespace

struct LoadedKeys {
    rnp_ffi_t ffi = nullptr;
    std::optional<HomeStamp> loaded; // none: load before use

    LoadedKeys()
    {
        check(rnp_ffi_create(&ffi, "GPG", "GPG"), QStringLiteral("librnp cannot start"));
    }
    ~LoadedKeys() { rnp_ffi_destroy(ffi); }
    LoadedKeys(const LoadedKeys &) = delete;
    LoadedKeys &operator=(const LoadedKeys &) = delete;

    // Loads the keys of `home` again when its files are not those loaded last.
    void refresh(const QString &home)
    {
        const HomeStamp now = stampOfHome(home);
        if (loaded && *loaded == now)
            return;
        loaded.reset();
        check(rnp_unload_keys(ffi, RNP_KEY_UNLOAD_PUBLIC | RNP_KEY_UNLOAD_SECRET),
              QStringLiteral("The keys of %1 cannot be unloaded").arg(home));
        load(publicFile(home), RNP_LOAD_SAVE_PUBLIC_KEYS);
        load(secretFile(home), RNP_LOAD_SAVE_SECRET_KEYS);
        loaded = now;
    }

private:
    void load(const QString &path, uint32_t flags)
    {
        QFile file(path);
        if (!file.exists())
            return;
        if (!file.open(QIODevice::ReadOnly))
            throw CryptoError(
                QStringLiteral("The keys in %1 cannot be read: %2").arg(path, file.errorString()));
        const QByteArray bytes = file.readAll();
        if (bytes.isEmpty())
            return;
        const Input in(bytes);
        check(rnp_load_keys(ffi, "GPG", in.p, flags),
              QStringLiteral("The keys in %1 cannot be read").arg(path));
    }
};

QString errorText(rnp_result_t result)
{
    const char *text = rnp_result_to_string(result);
    return text ? QString::fromUtf8(text) : QStringLiteral("error %1").arg(result);
}

namespace {

// The reader of an empty input, which librnp does not take from memory.
bool readNothing(void *, void *, size_t, size_t *read)
{
    *read = 0;
    return true;
}

} // namespace

Input::Input(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        check(rnp_input_from_callback(&p, readNothing, nullptr, nullptr),
              QStringLiteral("librnp cannot read from memory"));
    else
        check(rnp_input_from_memory(&p, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                    size_t(bytes.size()), false),
              QStringLiteral("librnp cannot read from memory"));
}

Output::Output()
{
    check(rnp_output_to_memory(&p, 0), QStringLiteral("librnp cannot write to memory"));
}

QByteArray Output::bytes() const
{
    uint8_t *buffer = nullptr;
    size_t length = 0;
    if (rnp_output_memory_get_buf(p, &buffer, &length, false) != RNP_SUCCESS || !buffer)
        return {};
    return QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(length));
}

Lease::Lease(const QString &home) : m_home(home)
{
    {
        const std::lock_guard lock(pool().mutex);
        auto &idle = pool().idle[home];
        if (!idle.empty()) {
            m_keys = std::move(idle.back());
            idle.pop_back();
        }
    }
    if (!m_keys)
        m_keys = std::make_unique<LoadedKeys>();
    m_keys->refresh(m_home);
}

Lease::~Lease()
{
    const std::lock_guard lock(pool().mutex);
    auto &idle = pool().idle[m_home];
    if (idle.size() < MaxIdle)
        idle.push_back(std::move(m_keys));
}

rnp_ffi_t Lease::ffi() const
{
    return m_keys->ffi;
}

void changeKeys(const QString &home, const std::function<bool(rnp_ffi_t)> &change)
{
    std::shared_ptr<std::mutex> changing;
    {
        const std::lock_guard lock(pool().mutex);
        auto &m = pool().changing[home];
        if (!m)
            m = std::make_shared<std::mutex>();
        changing = m;
    }
    const std::lock_guard inProcess(*changing);
    const QByteArray lockPath = QFile::encodeName(home + QStringLiteral("/keys.lock"));
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw CryptoError(QStringLiteral("The keys of %1 cannot be locked: %2")
                              .arg(home, QString::fromLocal8Bit(std::strerror(errno))));
    const auto unlock = qScopeGuard([fd] { ::close(fd); });
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            throw CryptoError(QStringLiteral("The keys of %1 cannot be locked: %2")
                                  .arg(home, QString::fromLocal8Bit(std::strerror(errno))));

    Lease lease(home);
    // Whatever happens below, keys changed in memory and not saved must not be used again.
    auto forget = qScopeGuard([&lease] { lease.m_keys->loaded.reset(); });
    if (!change(lease.ffi())) {
        forget.dismiss();
        return;
    }
    Output publicKeys;
    Output secretKeys;
    check(rnp_save_keys(lease.ffi(), "GPG", publicKeys.p, RNP_LOAD_SAVE_PUBLIC_KEYS),
          QStringLiteral("The public keys of %1 cannot be written").arg(home));
    check(rnp_save_keys(lease.ffi(), "GPG", secretKeys.p, RNP_LOAD_SAVE_SECRET_KEYS),
          QStringLiteral("The secret keys of %1 cannot be written").arg(home));
    // The secret file first: a public key without its secret half is only a stranger's key,
    // while a secret key without its public half would be lost on the next load.
    if (!writeFileAtomically(secretFile(home), secretKeys.bytes()) ||
        !writeFileAtomically(publicFile(home), publicKeys.bytes()))
        // Room or a disk that fails: this computer's trouble, not that of the mail that brought
        // the key, which a later try with room takes.
        throw StoreUnwritable(QStringLiteral("The keys of %1 cannot be saved").arg(home));
    lease.m_keys->loaded = stampOfHome(home);
    forget.dismiss();
}

void prepareHome(const QString &home)
{
    if (!QDir().mkpath(home) || !makePrivateDirectory(home))
        throw CryptoError(QStringLiteral("The keyring directory %1 cannot be made").arg(home));
}

QByteArray versionOf(const QString &home)
{
    const HomeStamp s = stampOfHome(home);
    QByteArray v;
    for (const FileStamp &f : {s.publicKeys, s.secretKeys})
        v += QByteArray::number(f.exists) + ':' + QByteArray::number(qulonglong(f.inode)) + ':' +
             QByteArray::number(qlonglong(f.size)) + ':' + QByteArray::number(f.modifiedNs) + ';';
    return v;
}

bool homeIsEmpty(const QString &home)
{
    const HomeStamp s = stampOfHome(home);
    return s.publicKeys.size == 0 && s.secretKeys.size == 0;
}

QString fingerprintOf(rnp_key_handle_t key)
{
    Text fpr;
    if (!key || rnp_key_get_fprint(key, &fpr.p) != RNP_SUCCESS)
        return {};
    return fpr.str().toUpper();
}

rnp_key_handle_t locate(rnp_ffi_t ffi, const QString &fingerprint)
{
    rnp_key_handle_t key = nullptr;
    const QByteArray id = fingerprint.toLatin1();
    if (rnp_locate_key(ffi, "fingerprint", id.constData(), &key) != RNP_SUCCESS)
        return nullptr;
    return key;
}

void forEachPrimary(rnp_ffi_t ffi, const std::function<void(const QString &fingerprint)> &visit)
{
    rnp_identifier_iterator_t it = nullptr;
    if (rnp_identifier_iterator_create(ffi, &it, "fingerprint") != RNP_SUCCESS)
        return;
    QStringList primaries;
    const char *id = nullptr;
    while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id) {
        Key key;
        key.p = locate(ffi, QString::fromLatin1(id));
        bool primary = false;
        if (key.p && rnp_key_is_primary(key.p, &primary) == RNP_SUCCESS && primary)
            primaries.append(QString::fromLatin1(id).toUpper());
    }
    rnp_identifier_iterator_destroy(it);
    for (const QString &fingerprint : primaries)
        visit(fingerprint);
}

} // namespace mailstore::crypto::engine
