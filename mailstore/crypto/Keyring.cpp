// The key policy of a profile's keyring: which key is the profile's own, which key a stranger's
// keydata may add and for which address, which signature counts and which key made it, what is
// refused and why, and what is remembered to spare gpg runs. How GnuPG is driven (contexts,
// buffers, the home's directory and agent) is GpgmeEngine.cpp's.

#include "mailstore/crypto/Keyring.h"

#include "mailstore/crypto/GpgmeEngine.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QHash>

#include <cctype>
#include <gpgme.h>
#include <memory>
#include <mutex>
#include <type_traits>

namespace mailstore::crypto {

using namespace engine;

namespace {

// Quiet, offline and with trust left to the key book. The payload is zip data already, so
// compressing it again only costs time.
constexpr char GpgConf[] = "# Written by Quorvel; rewritten when it differs.\n"
                           "trust-model always\n"
                           "compress-algo none\n"
                           "personal-compress-preferences Uncompressed\n"
                           "no-auto-key-locate\n"
                           "no-auto-key-retrieve\n"
                           "no-auto-key-import\n"
                           "disable-dirmngr\n"
                           "no-greeting\n"
                           "quiet\n"
                           "no-tty\n"
                           "batch\n";

// Autocrypt keydata is a minimal key of a few kilobytes; anything far larger is not one.
constexpr qsizetype MaxKeydata = 64 * 1024;

// Guards the process-wide caches below; held only while they are read or changed, never
// during an engine call.
std::mutex &cacheMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Held while an own key is looked for or made, so that two threads never make two and none
// sees one half made.
std::recursive_mutex &keyMakingMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

bool subkeyUsable(gpgme_subkey_t s)
{
    return !s->revoked && !s->expired && !s->disabled && !s->invalid;
}

bool sameAddress(const char *uidAddress, const QString &address)
{
    return uidAddress && QString::fromUtf8(uidAddress).compare(address, Qt::CaseInsensitive) == 0;
}

// Whether `key` may stand for `address`: usable, able to sign, with a usable encryption subkey
// and a valid user id of that address.
bool usableFor(gpgme_key_t key, const QString &address)
{
    if (!key || key->revoked || key->expired || key->disabled || key->invalid || !key->subkeys)
        return false;
    if (!subkeyUsable(key->subkeys))
        return false;
    bool signs = false;
    bool encrypts = false;
    for (gpgme_subkey_t s = key->subkeys; s; s = s->next)
        if (subkeyUsable(s)) {
            signs = signs || s->can_sign;
            encrypts = encrypts || s->can_encrypt;
        }
    if (!signs || !encrypts)
        return false;
    for (gpgme_user_id_t uid = key->uids; uid; uid = uid->next)
        if (!uid->revoked && !uid->invalid && sameAddress(uid->address, address))
            return true;
    return false;
}

bool isFingerprint(const QString &s)
{
    if (s.size() != 40 && s.size() != 64)
        return false;
    for (const QChar c : s)
        if (!isxdigit(c.unicode()) || c.unicode() > 0x7f)
            return false;
    return true;
}

// What a keydata import gave for (keydata, address), so that the same Autocrypt header on every
// message of a sender costs no engine call after the first. Key: the home, address and a hash of
// the keydata; value: the fingerprint and when the key expires (0: never). Under cacheMutex().
struct ImportMemo {
    QString fingerprint;
    qint64 expires = 0;
};
QHash<QByteArray, ImportMemo> &importMemo()
{
    static QHash<QByteArray, ImportMemo> memo;
    return memo;
}

// Process-wide caches that spare GnuPG runs (each costs a process start): a home's own signing
// keys, their minimal exports, and the identities of keys that signed. An import that changes a
// home forgets that home's identities. Read and changed under cacheMutex().
struct Caches {
    QHash<QByteArray, std::shared_ptr<std::remove_pointer_t<gpgme_key_t>>> signers;
    QHash<QByteArray, QByteArray> exports;
    QHash<QByteArray, Keyring::Identity> identities;
    // Counts the times identities were forgotten: an identity read from the engine before an
    // import is not kept after it.
    quint64 identityGeneration = 0;
};
Caches &caches()
{
    static Caches c;
    return c;
}
QByteArray cacheKey(const QString &home, const QString &fingerprint)
{
    return QFile::encodeName(home) + '\n' + fingerprint.toUpper().toLatin1();
}

constexpr int SignatureFaults = GPGME_SIGSUM_RED | GPGME_SIGSUM_KEY_REVOKED |
                                GPGME_SIGSUM_KEY_EXPIRED | GPGME_SIGSUM_SIG_EXPIRED |
                                GPGME_SIGSUM_KEY_MISSING | GPGME_SIGSUM_CRL_MISSING |
                                GPGME_SIGSUM_CRL_TOO_OLD | GPGME_SIGSUM_BAD_POLICY |
                                GPGME_SIGSUM_SYS_ERROR | GPGME_SIGSUM_TOFU_CONFLICT;

Keyring::Identity identityOf(gpgme_key_t key)
{
    Keyring::Identity identity{primaryFingerprint(key), {}};
    for (gpgme_user_id_t uid = key->uids; uid; uid = uid->next)
        if (!uid->revoked && !uid->invalid && uid->address && *uid->address) {
            const QString a = QString::fromUtf8(uid->address).toLower();
            if (!identity.addresses.contains(a))
                identity.addresses.append(a);
        }
    return identity;
}

// The first good signature of the last verification on `ctx`: status without error, no fault in
// the summary, a full fingerprint, made by a usable key of the home.
Keyring::Verification evaluate(Context &ctx, const QString &home)
{
    Keyring::Verification v;
    gpgme_verify_result_t result = gpgme_op_verify_result(ctx.p);
    if (!result || !result->signatures) {
        v.problem = QStringLiteral("the message carries no signature");
        return v;
    }
    for (gpgme_signature_t sig = result->signatures; sig; sig = sig->next) {
        if (gpgme_err_code(sig->status) != GPG_ERR_NO_ERROR) {
            v.problem = QStringLiteral("the signature is not good: %1").arg(errorText(sig->status));
            continue;
        }
        if ((sig->summary & SignatureFaults) || sig->wrong_key_usage || !sig->fpr ||
            !isFingerprint(QString::fromLatin1(sig->fpr))) {
            v.problem = QStringLiteral("the signature is not good (summary 0x%1)")
                            .arg(uint(sig->summary), 0, 16);
            continue;
        }
        // Revoked or expired keys show in the summary; the cached identity only names the key.
        const QByteArray cached = cacheKey(home, QString::fromLatin1(sig->fpr));
        quint64 generation = 0;
        {
            const std::lock_guard lock(cacheMutex());
            generation = caches().identityGeneration;
            if (auto it = caches().identities.constFind(cached); it != caches().identities.cend())
                v.signer = *it;
        }
        if (!v.signer) {
            KeyPtr key;
            if (gpgme_get_key(ctx.p, sig->fpr, &key.p, 0) || !key.p || key.p->revoked ||
                key.p->expired || key.p->disabled || key.p->invalid) {
                v.problem = QStringLiteral("the signing key is not usable");
                continue;
            }
            v.signer = identityOf(key.p);
            const std::lock_guard lock(cacheMutex());
            if (caches().identityGeneration == generation)
                caches().identities.insert(cached, *v.signer);
        }
        v.problem.clear();
        return v;
    }
    return v;
}

// Forgets what the caches of `home` know of keys, after its keys changed: identities always, and
// the imports that gave `removed` (which must be imported again to be there).
void forgetKeysOf(const QString &home, const QString &removed = {})
{
    const std::lock_guard lock(cacheMutex());
    ++caches().identityGeneration;
    const QByteArray prefix = QFile::encodeName(home) + '\n';
    caches().identities.removeIf(
        [&prefix](const auto &entry) { return entry.key().startsWith(prefix); });
    if (!removed.isEmpty())
        importMemo().removeIf([&prefix, &removed](const auto &entry) {
            return entry.key().startsWith(prefix) && entry.value().fingerprint == removed;
        });
}

} // namespace

Keyring::Keyring(QString home) : m_home(std::move(home))
{
    prepareHome(m_home, QByteArray(GpgConf));
    initialise();
    m_endAgentAtEnd = !agentAnswers(m_home);
}

Keyring::~Keyring()
{
    if (!m_endAgentAtEnd)
        return;
    try {
        endAgent();
    } catch (...) {
        LoggedWhenRaised();
    }
}

QString Keyring::ownKey(const QString &address) const
{
    const std::lock_guard lock(keyMakingMutex());
    Context ctx(m_home);
    const QByteArray pattern = (u'<' + address + u'>').toUtf8();
    QString found;
    if (gpgme_op_keylist_start(ctx.p, pattern.constData(), 1))
        return found;
    gpgme_key_t key = nullptr;
    while (!gpgme_op_keylist_next(ctx.p, &key)) {
        if (found.isEmpty() && usableFor(key, address))
            found = primaryFingerprint(key);
        gpgme_key_unref(key);
    }
    gpgme_op_keylist_end(ctx.p);
    return found;
}

QString Keyring::ensureOwnKey(const QString &address)
{
    const std::lock_guard lock(keyMakingMutex());
    if (QString existing = ownKey(address); !existing.isEmpty())
        return existing;
    Context ctx(m_home);
    const QByteArray userId = (u'<' + address + u'>').toUtf8();
    gpgme_error_t err = gpgme_op_createkey(ctx.p, userId.constData(), "ed25519", 0, 0, nullptr,
                                           GPGME_CREATE_SIGN | GPGME_CREATE_CERT |
                                               GPGME_CREATE_NOPASSWD | GPGME_CREATE_NOEXPIRE);
    gpgme_genkey_result_t made = err ? nullptr : gpgme_op_genkey_result(ctx.p);
    if (err || !made || !made->fpr)
        throw CryptoError(QStringLiteral("A key for %1 cannot be made in %2: %3")
                              .arg(address, m_home, errorText(err)));
    const QString fingerprint = QString::fromLatin1(made->fpr).toUpper();
    KeyPtr key;
    err = gpgme_get_key(ctx.p, made->fpr, &key.p, 1);
    if (!err)
        err = gpgme_op_createsubkey(ctx.p, key.p, "cv25519", 0, 0,
                                    GPGME_CREATE_ENCR | GPGME_CREATE_NOPASSWD |
                                        GPGME_CREATE_NOEXPIRE);
    if (err)
        throw CryptoError(QStringLiteral("The encryption key for %1 cannot be made in %2: %3")
                              .arg(address, m_home, errorText(err)));
    return fingerprint;
}

QByteArray Keyring::exportMinimal(const QString &fingerprint) const
{
    const QByteArray cached = cacheKey(m_home, fingerprint);
    {
        const std::lock_guard lock(cacheMutex());
        if (auto it = caches().exports.constFind(cached); it != caches().exports.cend())
            return *it;
    }
    Context ctx(m_home);
    Data out;
    const QByteArray pattern = fingerprint.toLatin1();
    if (!isFingerprint(fingerprint))
        throw CryptoError(QStringLiteral("%1 is not a fingerprint").arg(fingerprint));
    const gpgme_error_t err =
        gpgme_op_export(ctx.p, pattern.constData(), GPGME_EXPORT_MODE_MINIMAL, out.p);
    QByteArray keydata = out.take();
    if (err || keydata.isEmpty())
        throw CryptoError(
            QStringLiteral("The key %1 cannot be exported from %2: %3")
                .arg(fingerprint, m_home, err ? errorText(err) : QStringLiteral("no such key")));
    const std::lock_guard lock(cacheMutex());
    caches().exports.insert(cached, keydata);
    return keydata;
}

QByteArray Keyring::exportArmored(const QString &fingerprint) const
{
    if (!isFingerprint(fingerprint))
        throw CryptoError(QStringLiteral("%1 is not a fingerprint").arg(fingerprint));
    Context ctx(m_home);
    gpgme_set_armor(ctx.p, 1);
    Data out;
    const QByteArray pattern = fingerprint.toLatin1();
    // Without GPGME_EXPORT_MODE_SECRET: only the public key ever leaves.
    const gpgme_error_t err =
        gpgme_op_export(ctx.p, pattern.constData(), GPGME_EXPORT_MODE_MINIMAL, out.p);
    gpgme_set_armor(ctx.p, 0);
    QByteArray armored = out.take();
    if (err || armored.isEmpty())
        throw CryptoError(
            QStringLiteral("The key %1 cannot be exported from %2: %3")
                .arg(fingerprint, m_home, err ? errorText(err) : QStringLiteral("no such key")));
    return armored;
}

QString Keyring::importKey(const QByteArray &keydata, const QString &address)
{
    if (keydata.isEmpty() || keydata.size() > MaxKeydata || address.isEmpty())
        return {};
    const QByteArray memoKey = QFile::encodeName(m_home) + '\n' + address.toLower().toUtf8() +
                               '\n' + QCryptographicHash::hash(keydata, QCryptographicHash::Sha256);
    {
        const std::lock_guard lock(cacheMutex());
        if (auto it = importMemo().constFind(memoKey); it != importMemo().cend()) {
            if (it->expires == 0 || QDateTime::currentSecsSinceEpoch() < it->expires)
                return it->fingerprint;
            importMemo().erase(it);
        }
    }

    // Looked at before anything is imported: exactly one public key, nothing secret, and a
    // user id for `address`. A stranger's bytes never put a secret key into the home.
    const QString candidate = keyIn(keydata, address);
    if (candidate.isEmpty())
        return {};

    Context ctx(m_home);
    Data in(keydata);
    if (gpgme_op_import(ctx.p, in.p))
        return {};
    gpgme_import_result_t result = gpgme_op_import_result(ctx.p);
    if (!result || result->secret_read > 0)
        return {};
    bool imported = false;
    for (gpgme_import_status_t s = result->imports; s; s = s->next) {
        if (!s->fpr || QString::fromLatin1(s->fpr).toUpper() != candidate)
            return {};
        imported = imported || s->result == GPG_ERR_NO_ERROR;
    }
    if (!imported)
        return {};
    if (result->imported > 0 || result->new_user_ids > 0 || result->new_sub_keys > 0 ||
        result->new_signatures > 0 || result->new_revocations > 0)
        forgetKeysOf(m_home);

    KeyPtr key;
    const QByteArray pattern = candidate.toLatin1();
    if (gpgme_get_key(ctx.p, pattern.constData(), &key.p, 0) || !usableFor(key.p, address))
        return {};
    qint64 expires = 0;
    for (gpgme_subkey_t s = key.p->subkeys; s; s = s->next)
        if (s->expires > 0 && (expires == 0 || s->expires < expires))
            expires = s->expires;
    const std::lock_guard lock(cacheMutex());
    importMemo().insert(memoKey, {candidate, expires});
    return candidate;
}

QString Keyring::keyIn(const QByteArray &keydata, const QString &address) const
{
    if (keydata.isEmpty() || keydata.size() > MaxKeydata || address.isEmpty())
        return {};
    Context ctx(m_home);
    Data in(keydata);
    const QList<gpgme_key_t> keys = keysIn(ctx, in.p);
    QString found;
    if (keys.size() == 1 && !keys.first()->secret)
        for (gpgme_user_id_t uid = keys.first()->uids; uid; uid = uid->next)
            if (sameAddress(uid->address, address))
                found = primaryFingerprint(keys.first());
    for (gpgme_key_t key : keys)
        gpgme_key_unref(key);
    return found;
}

bool Keyring::removeKey(const QString &fingerprint)
{
    if (!isFingerprint(fingerprint))
        return false;
    Context ctx(m_home);
    const QByteArray pattern = fingerprint.toLatin1();
    {
        KeyPtr secret;
        if (!gpgme_get_key(ctx.p, pattern.constData(), &secret.p, 1) && secret.p)
            return false;
    }
    KeyPtr key;
    if (gpgme_get_key(ctx.p, pattern.constData(), &key.p, 0) || !key.p)
        return false;
    const gpgme_error_t err = gpgme_op_delete_ext(ctx.p, key.p, GPGME_DELETE_FORCE);
    if (err && isEngineFailure(err))
        throw CryptoError(QStringLiteral("The key %1 cannot be removed from %2: %3")
                              .arg(fingerprint, m_home, errorText(err)));
    forgetKeysOf(m_home, fingerprint.toUpper());
    return !err;
}

std::optional<Keyring::Identity> Keyring::identify(const QString &fingerprint) const
{
    if (!isFingerprint(fingerprint))
        return std::nullopt;
    Context ctx(m_home);
    KeyPtr key;
    const QByteArray pattern = fingerprint.toLatin1();
    if (gpgme_get_key(ctx.p, pattern.constData(), &key.p, 0) || !key.p)
        return std::nullopt;
    return identityOf(key.p);
}

namespace {

// The own key `signer` of `home` as GPGME's signer object, from the cache when it is there.
std::shared_ptr<std::remove_pointer_t<gpgme_key_t>> signerKey(Context &ctx, const QString &home,
                                                              const QString &signer)
{
    const QByteArray cached = cacheKey(home, signer);
    {
        const std::lock_guard lock(cacheMutex());
        if (auto it = caches().signers.constFind(cached); it != caches().signers.cend())
            return *it;
    }
    gpgme_key_t key = nullptr;
    const QByteArray pattern = signer.toLatin1();
    if (!isFingerprint(signer) || gpgme_get_key(ctx.p, pattern.constData(), &key, 1) || !key)
        throw CryptoError(QStringLiteral("The home %1 has no secret key %2").arg(home, signer));
    std::shared_ptr<std::remove_pointer_t<gpgme_key_t>> owned(key, gpgme_key_unref);
    const std::lock_guard lock(cacheMutex());
    caches().signers.insert(cached, owned);
    return owned;
}

} // namespace

Keyring::Signature Keyring::signDetached(const QByteArray &data, const QString &signer) const
{
    Context ctx(m_home);
    const auto key = signerKey(ctx, m_home, signer);
    gpgme_set_armor(ctx.p, 1);
    gpgme_error_t err = gpgme_signers_add(ctx.p, key.get());
    MemoryFile in(data);
    MemoryFile out;
    if (!err)
        err = gpgme_op_sign(ctx.p, in.p, out.p, GPGME_SIG_MODE_DETACH);
    gpgme_sign_result_t result = err ? nullptr : gpgme_op_sign_result(ctx.p);
    if (err || !result || !result->signatures || result->invalid_signers)
        throw CryptoError(
            QStringLiteral("Signing with %1 in %2 failed: %3")
                .arg(signer, m_home, err ? errorText(err) : QStringLiteral("no signature made")));
    const char *hash = gpgme_hash_algo_name(result->signatures->hash_algo);
    Signature s{out.readAll(), "pgp-" + QByteArray(hash ? hash : "sha256").toLower()};
    return s;
}

QByteArray Keyring::signAndEncrypt(const QByteArray &data, const QString &signer,
                                   const QStringList &recipients) const
{
    QByteArray recipientList;
    for (const QString &r : recipients) {
        if (!isFingerprint(r))
            throw CryptoError(QStringLiteral("%1 is not a fingerprint").arg(r));
        recipientList += r.toLatin1() + '\n';
    }
    Context ctx(m_home);
    const auto key = signerKey(ctx, m_home, signer);
    gpgme_set_armor(ctx.p, 1);
    gpgme_error_t err = gpgme_signers_add(ctx.p, key.get());
    MemoryFile in(data);
    MemoryFile out;
    if (!err)
        err = gpgme_op_encrypt_sign_ext(
            ctx.p, nullptr, recipientList.constData(),
            gpgme_encrypt_flags_t(GPGME_ENCRYPT_ALWAYS_TRUST | GPGME_ENCRYPT_NO_COMPRESS), in.p,
            out.p);
    gpgme_encrypt_result_t encrypted = err ? nullptr : gpgme_op_encrypt_result(ctx.p);
    gpgme_sign_result_t signedResult = err ? nullptr : gpgme_op_sign_result(ctx.p);
    if (err || (encrypted && encrypted->invalid_recipients) || !signedResult ||
        !signedResult->signatures)
        throw CryptoError(QStringLiteral("Encrypting to %1 in %2 failed: %3")
                              .arg(recipients.join(u", "), m_home,
                                   err ? errorText(err) : QStringLiteral("a key cannot be used")));
    return out.readAll();
}

Keyring::Verification Keyring::verifyDetached(const QByteArray &data,
                                              const QByteArray &signature) const
{
    Context ctx(m_home);
    MemoryFile signedData(data);
    Data sig(signature);
    if (const gpgme_error_t err = gpgme_op_verify(ctx.p, sig.p, signedData.p, nullptr)) {
        if (isEngineFailure(err))
            throw CryptoError(
                QStringLiteral("GnuPG cannot run in %1: %2").arg(m_home, errorText(err)));
        return {std::nullopt,
                QStringLiteral("the signature cannot be checked: %1").arg(errorText(err))};
    }
    return evaluate(ctx, m_home);
}

Keyring::Decryption Keyring::decrypt(const QByteArray &ciphertext) const
{
    Context ctx(m_home);
    MemoryFile in(ciphertext);
    MemoryFile out;
    Decryption d;
    if (const gpgme_error_t err = gpgme_op_decrypt_verify(ctx.p, in.p, out.p)) {
        if (isEngineFailure(err))
            throw CryptoError(
                QStringLiteral("GnuPG cannot run in %1: %2").arg(m_home, errorText(err)));
        d.problem = QStringLiteral("the message cannot be decrypted: %1").arg(errorText(err));
        return d;
    }
    gpgme_decrypt_result_t result = gpgme_op_decrypt_result(ctx.p);
    if (!result || !result->recipients || result->unsupported_algorithm ||
        result->legacy_cipher_nomdc) {
        d.problem = QStringLiteral("the message is encrypted in a way that is not accepted");
        return d;
    }
    d.decrypted = true;
    d.plaintext = out.readAll();
    d.verification = evaluate(ctx, m_home);
    return d;
}

QStringList Keyring::addressesOf(const QString &fingerprint) const
{
    const std::optional<Identity> identity = identify(fingerprint);
    return identity ? identity->addresses : QStringList();
}

void Keyring::endAgent() const
{
    engine::endAgent(m_home);
}

QString gnupgHome(const QString &profileDirectory)
{
    return profileDirectory + QStringLiteral("/gnupg");
}

QString groupedFingerprint(const QString &fingerprint)
{
    QString grouped;
    for (qsizetype i = 0; i < fingerprint.size(); i += 4) {
        if (i > 0)
            grouped += u' ';
        grouped += fingerprint.mid(i, 4);
    }
    return grouped;
}

} // namespace mailstore::crypto
