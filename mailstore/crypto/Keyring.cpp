// The key policy of a profile's keyring: which key is the profile's own, which key a stranger's
// keydata may add and for which address, which signature counts and which key made it, what is
// refused and why. How librnp is driven (its objects, the keyring files, their lock) is
// RnpEngine.cpp's.

#include "mailstore/crypto/Keyring.h"

#include "mailstore/crypto/RnpEngine.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>

#include <cctype>
#include <mutex>

Q_LOGGING_CATEGORY(lcKeyring, "quorvel.keys")

namespace mailstore::crypto {

using namespace engine;

namespace {

// Autocrypt keydata is a minimal key of a few kilobytes; anything far larger is not one.
constexpr qsizetype MaxKeydata = 64 * 1024;

// The payload is zip data already: compressing it again only costs time. AEAD is left out
// because GnuPG 2.2 cannot read it.
constexpr char Cipher[] = "AES256";
constexpr char Hash[] = "SHA512";
constexpr char Micalg[] = "pgp-sha512";

// Guards the process-wide caches below; held only while they are read or changed.
std::mutex &cacheMutex()
{
    static std::mutex mutex;
    return mutex;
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
// message of a sender costs no import after the first. Key: the home, address and a hash of the
// keydata; value: the fingerprint and when the key expires (0: never). Under cacheMutex().
struct ImportMemo {
    QString fingerprint;
    qint64 expires = 0;
};
QHash<QByteArray, ImportMemo> &importMemo()
{
    static QHash<QByteArray, ImportMemo> memo;
    return memo;
}
// Minimal exports of own keys, which never change. Under cacheMutex().
QHash<QByteArray, QByteArray> &exports()
{
    static QHash<QByteArray, QByteArray> cache;
    return cache;
}
QByteArray cacheKey(const QString &home, const QString &fingerprint)
{
    return QFile::encodeName(home) + '\n' + fingerprint.toUpper().toLatin1();
}

// Forgets the imports of `home` that gave `removed`, which must be imported again to be there.
void forgetImportsOf(const QString &home, const QString &removed)
{
    const std::lock_guard lock(cacheMutex());
    const QByteArray prefix = QFile::encodeName(home) + '\n';
    importMemo().removeIf([&prefix, &removed](const auto &entry) {
        return entry.key().startsWith(prefix) && entry.value().fingerprint == removed;
    });
}

bool flag(rnp_result_t (*get)(rnp_key_handle_t, bool *), rnp_key_handle_t key)
{
    bool value = false;
    return get(key, &value) == RNP_SUCCESS && value;
}

bool usable(rnp_key_handle_t key)
{
    return key && flag(rnp_key_is_valid, key) && !flag(rnp_key_is_revoked, key) &&
           !flag(rnp_key_is_expired, key);
}

bool allows(rnp_key_handle_t key, const char *usage)
{
    bool allowed = false;
    return rnp_key_allows_usage(key, usage, &allowed) == RNP_SUCCESS && allowed;
}

// The address of a user id: what stands between "<" and ">", else the whole id.
QString addressOfUserId(const QString &uid)
{
    const qsizetype open = uid.lastIndexOf(u'<');
    const qsizetype close = uid.lastIndexOf(u'>');
    if (open >= 0 && close > open)
        return uid.mid(open + 1, close - open - 1).trimmed();
    return uid.trimmed();
}

// The addresses of the user ids of `key`, lower case, in the key's order; with `validOnly`
// those that are valid and not revoked.
enum class UserIds { All, ValidOnly };
QStringList addressesOfKey(rnp_key_handle_t key, UserIds which)
{
    QStringList addresses;
    size_t count = 0;
    if (rnp_key_get_uid_count(key, &count) != RNP_SUCCESS)
        return addresses;
    for (size_t i = 0; i < count; ++i) {
        if (which == UserIds::ValidOnly) {
            rnp_uid_handle_t uid = nullptr;
            if (rnp_key_get_uid_handle_at(key, i, &uid) != RNP_SUCCESS)
                continue;
            bool valid = false;
            bool revoked = true;
            rnp_uid_is_valid(uid, &valid);
            rnp_uid_is_revoked(uid, &revoked);
            rnp_uid_handle_destroy(uid);
            if (!valid || revoked)
                continue;
        }
        Text text;
        if (rnp_key_get_uid_at(key, i, &text.p) != RNP_SUCCESS)
            continue;
        const QString a = addressOfUserId(text.str()).toLower();
        if (!a.isEmpty() && !addresses.contains(a))
            addresses.append(a);
    }
    return addresses;
}

// Whether the primary key `key` may stand for `address`: usable, able to sign, with a usable
// encryption subkey and a valid user id of that address.
bool usableFor(rnp_key_handle_t key, const QString &address)
{
    if (!usable(key))
        return false;
    bool signs = allows(key, "sign");
    bool encrypts = allows(key, "encrypt");
    size_t subkeys = 0;
    if (rnp_key_get_subkey_count(key, &subkeys) == RNP_SUCCESS)
        for (size_t i = 0; i < subkeys; ++i) {
            Key sub;
            if (rnp_key_get_subkey_at(key, i, &sub.p) != RNP_SUCCESS || !usable(sub.p))
                continue;
            signs = signs || allows(sub.p, "sign");
            encrypts = encrypts || allows(sub.p, "encrypt");
        }
    return signs && encrypts && addressesOfKey(key, UserIds::ValidOnly).contains(address.toLower());
}

// The primary key of `key` (itself when it is one); null when the home lacks it.
rnp_key_handle_t primaryOf(rnp_ffi_t ffi, rnp_key_handle_t key)
{
    if (!flag(rnp_key_is_sub, key))
        return locate(ffi, fingerprintOf(key));
    Text primary;
    if (rnp_key_get_primary_fprint(key, &primary.p) != RNP_SUCCESS || !primary.p)
        return nullptr;
    return locate(ffi, primary.str());
}

Keyring::Identity identityOf(rnp_key_handle_t primary)
{
    return {fingerprintOf(primary), addressesOfKey(primary, UserIds::ValidOnly)};
}

// The first good signature of the finished operation `op`: verified by librnp, by a usable key
// of the home whose primary key is usable too.
Keyring::Verification evaluate(rnp_ffi_t ffi, rnp_op_verify_t op)
{
    Keyring::Verification v;
    size_t count = 0;
    if (rnp_op_verify_get_signature_count(op, &count) != RNP_SUCCESS || count == 0) {
        v.problem = QStringLiteral("the message carries no signature");
        return v;
    }
    for (size_t i = 0; i < count; ++i) {
        rnp_op_verify_signature_t sig = nullptr;
        if (rnp_op_verify_get_signature_at(op, i, &sig) != RNP_SUCCESS)
            continue;
        if (const rnp_result_t status = rnp_op_verify_signature_get_status(sig);
            status != RNP_SUCCESS) {
            v.problem = QStringLiteral("the signature is not good: %1").arg(errorText(status));
            continue;
        }
        Key signing;
        if (rnp_op_verify_signature_get_key(sig, &signing.p) != RNP_SUCCESS || !usable(signing.p)) {
            v.problem = QStringLiteral("the signing key is not usable");
            continue;
        }
        Key primary;
        primary.p = primaryOf(ffi, signing.p);
        if (!usable(primary.p)) {
            v.problem = QStringLiteral("the signing key is not usable");
            continue;
        }
        // A key whose every user id is revoked or invalid stands for no address.
        Keyring::Identity identity = identityOf(primary.p);
        if (identity.addresses.isEmpty()) {
            v.problem = QStringLiteral("the signing key has no valid user id");
            continue;
        }
        v.signer = std::move(identity);
        v.problem.clear();
        return v;
    }
    return v;
}

// Keys in `keydata` read into a librnp object of their own, nothing imported anywhere.
struct Scratch {
    rnp_ffi_t ffi = nullptr;
    bool read = false;
    explicit Scratch(const QByteArray &keydata)
    {
        if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS)
            throw CryptoError(QStringLiteral("librnp cannot start"));
        const Input in(keydata);
        read = rnp_import_keys(ffi, in.p, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS,
                               nullptr) == RNP_SUCCESS;
    }
    ~Scratch() { rnp_ffi_destroy(ffi); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

// `r` when it is a failure, else the first failure of `steps`, run in turn until one fails.
rnp_result_t inTurn(rnp_result_t r, std::initializer_list<std::function<rnp_result_t()>> steps)
{
    for (const auto &step : steps)
        if (r == RNP_SUCCESS)
            r = step();
    return r;
}

// Makes the own key pair of `address` in `ffi`: an Ed25519 primary key that signs and
// certifies, a Curve25519 subkey that encrypts, neither expiring nor protected by a passphrase.
QString makeOwnKey(rnp_ffi_t ffi, const QString &address, const QString &home)
{
    const auto failed = [&](rnp_result_t r) {
        return CryptoError(QStringLiteral("A key for %1 cannot be made in %2: %3")
                               .arg(address, home, errorText(r)));
    };
    const QByteArray userId = (u'<' + address + u'>').toUtf8();
    rnp_op_generate_t op = nullptr;
    rnp_result_t r = rnp_op_generate_create(&op, ffi, RNP_ALGNAME_EDDSA);
    if (r != RNP_SUCCESS)
        throw failed(r);
    Key primary;
    r = inTurn(r, {[&] { return rnp_op_generate_set_userid(op, userId.constData()); },
                   [&] { return rnp_op_generate_add_usage(op, "sign"); },
                   [&] { return rnp_op_generate_add_usage(op, "certify"); },
                   [&] { return rnp_op_generate_set_expiration(op, 0); },
                   [&] { return rnp_op_generate_add_pref_cipher(op, Cipher); },
                   [&] { return rnp_op_generate_add_pref_hash(op, Hash); },
                   [&] { return rnp_op_generate_add_pref_compression(op, "Uncompressed"); },
                   [&] { return rnp_op_generate_execute(op); },
                   [&] { return rnp_op_generate_get_key(op, &primary.p); }});
    rnp_op_generate_destroy(op);
    if (r != RNP_SUCCESS)
        throw failed(r);
    op = nullptr;
    r = inTurn(rnp_op_generate_subkey_create(&op, ffi, primary.p, RNP_ALGNAME_ECDH),
               {[&] { return rnp_op_generate_set_curve(op, "Curve25519"); },
                [&] { return rnp_op_generate_add_usage(op, "encrypt"); },
                [&] { return rnp_op_generate_set_expiration(op, 0); },
                [&] { return rnp_op_generate_execute(op); }});
    rnp_op_generate_destroy(op);
    if (r != RNP_SUCCESS)
        throw failed(r);
    return fingerprintOf(primary.p);
}

QString findOwnKey(rnp_ffi_t ffi, const QString &address)
{
    QString found;
    forEachPrimary(ffi, [&](const QString &fingerprint) {
        Key key;
        key.p = locate(ffi, fingerprint);
        if (found.isEmpty() && flag(rnp_key_have_secret, key.p) && usableFor(key.p, address))
            found = fingerprint;
    });
    return found;
}

// The own key `signer` of the keys leased, checked to hold its secret half.
rnp_key_handle_t signingKey(rnp_ffi_t ffi, const QString &signer, const QString &home)
{
    rnp_key_handle_t key = isFingerprint(signer) ? locate(ffi, signer) : nullptr;
    if (!key || !flag(rnp_key_have_secret, key)) {
        rnp_key_handle_destroy(key);
        throw CryptoError(QStringLiteral("The keyring %1 has no secret key %2").arg(home, signer));
    }
    return key;
}

// What signing `data` with the own key `signer` needs: the keys leased, the key, the data in and
// what is written out.
struct Signing {
    Lease lease;
    Key key;
    Input in;
    Output out;
    Signing(const QString &home, const QString &signer, const QByteArray &data)
        : lease(home), in(data)
    {
        key.p = signingKey(lease.ffi(), signer, home);
    }
};

} // namespace

Keyring::Keyring(QString home) : m_home(std::move(home))
{
    prepareHome(m_home);
}

Keyring::~Keyring() = default;

QString Keyring::ownKey(const QString &address) const
{
    const Lease lease(m_home);
    return findOwnKey(lease.ffi(), address);
}

QString Keyring::ensureOwnKey(const QString &address)
{
    if (QString existing = ownKey(address); !existing.isEmpty())
        return existing;
    QString fingerprint;
    changeKeys(m_home, [&](rnp_ffi_t ffi) {
        // Looked for again under the lock: another thread or process may have made it.
        fingerprint = findOwnKey(ffi, address);
        if (!fingerprint.isEmpty())
            return false;
        fingerprint = makeOwnKey(ffi, address, m_home);
        return true;
    });
    return fingerprint;
}

QByteArray Keyring::exportMinimal(const QString &fingerprint) const
{
    if (!isFingerprint(fingerprint))
        throw CryptoError(QStringLiteral("%1 is not a fingerprint").arg(fingerprint));
    const QByteArray cached = cacheKey(m_home, fingerprint);
    {
        const std::lock_guard lock(cacheMutex());
        if (auto it = exports().constFind(cached); it != exports().cend())
            return *it;
    }
    const Lease lease(m_home);
    Key key;
    key.p = locate(lease.ffi(), fingerprint);
    const Output out;
    const rnp_result_t r = key.p ? rnp_key_export_autocrypt(key.p, nullptr, nullptr, out.p, 0)
                                 : rnp_result_t(RNP_ERROR_KEY_NOT_FOUND);
    QByteArray keydata = r == RNP_SUCCESS ? out.bytes() : QByteArray();
    if (keydata.isEmpty())
        throw CryptoError(QStringLiteral("The key %1 cannot be exported from %2: %3")
                              .arg(fingerprint, m_home, errorText(r)));
    const std::lock_guard lock(cacheMutex());
    exports().insert(cached, keydata);
    return keydata;
}

QByteArray Keyring::exportArmored(const QString &fingerprint) const
{
    // Only the public key ever leaves: the minimal export holds nothing secret.
    const QByteArray keydata = exportMinimal(fingerprint);
    const Input in(keydata);
    const Output out;
    if (const rnp_result_t r = rnp_enarmor(in.p, out.p, "public key"); r != RNP_SUCCESS)
        throw CryptoError(
            QStringLiteral("The key %1 cannot be armored: %2").arg(fingerprint, errorText(r)));
    // Lines end in LF, as in the key files people pass around and gpg writes.
    return out.bytes().replace("\r\n", "\n");
}

namespace {

QByteArray memoKeyOf(const QString &home, const QByteArray &keydata, const QString &address)
{
    return QFile::encodeName(home) + '\n' + address.toLower().toUtf8() + '\n' +
           QCryptographicHash::hash(keydata, QCryptographicHash::Sha256);
}

// The fingerprint remembered for `memoKey`, forgetting it once the key has expired.
QString remembered(const QByteArray &memoKey)
{
    const std::lock_guard lock(cacheMutex());
    if (auto it = importMemo().constFind(memoKey); it != importMemo().cend()) {
        if (it->expires == 0 || QDateTime::currentSecsSinceEpoch() < it->expires)
            return it->fingerprint;
        importMemo().erase(it);
    }
    return {};
}

} // namespace

QString Keyring::importedBefore(const QByteArray &keydata, const QString &address) const
{
    if (keydata.isEmpty() || keydata.size() > MaxKeydata || address.isEmpty())
        return {};
    return remembered(memoKeyOf(m_home, keydata, address));
}

QByteArray Keyring::version() const
{
    return versionOf(m_home);
}

QString Keyring::importKey(const QByteArray &keydata, const QString &address)
{
    if (keydata.isEmpty() || keydata.size() > MaxKeydata || address.isEmpty())
        return {};
    const QByteArray memoKey = memoKeyOf(m_home, keydata, address);
    if (QString known = remembered(memoKey); !known.isEmpty())
        return known;

    // Looked at before anything is imported: exactly one public key, nothing secret, and a
    // user id for `address`. A stranger's bytes never put a secret key into the keyring.
    const QString candidate = keyIn(keydata, address);
    if (candidate.isEmpty())
        return {};

    bool imported = false;
    qint64 expires = 0;
    changeKeys(m_home, [&](rnp_ffi_t ffi) {
        const Input in(keydata);
        Text results;
        if (rnp_import_keys(ffi, in.p, RNP_LOAD_SAVE_PUBLIC_KEYS, &results.p) != RNP_SUCCESS)
            return false;
        bool changed = false;
        const QJsonArray keys = QJsonDocument::fromJson(QByteArray(results.p ? results.p : ""))
                                    .object()
                                    .value("keys")
                                    .toArray();
        for (const QJsonValue &k : keys) {
            const QString status = k.toObject().value("public").toString();
            changed =
                changed || status == QLatin1String("new") || status == QLatin1String("updated");
        }
        Key key;
        key.p = locate(ffi, candidate);
        imported = key.p && !flag(rnp_key_is_sub, key.p) && usableFor(key.p, address);
        if (imported) {
            uint64_t until = 0;
            if (rnp_key_valid_till64(key.p, &until) == RNP_SUCCESS && until != UINT64_MAX)
                expires = qint64(until);
        }
        return changed;
    });
    if (!imported)
        return {};
    const std::lock_guard lock(cacheMutex());
    importMemo().insert(memoKey, {candidate, expires});
    return candidate;
}

QString Keyring::keyIn(const QByteArray &keydata, const QString &address) const
{
    if (keydata.isEmpty() || keydata.size() > MaxKeydata || address.isEmpty())
        return {};
    const Scratch scratch(keydata);
    size_t secrets = 0;
    if (!scratch.read || rnp_get_secret_key_count(scratch.ffi, &secrets) != RNP_SUCCESS ||
        secrets != 0)
        return {};
    QStringList primaries;
    forEachPrimary(scratch.ffi, [&](const QString &fingerprint) { primaries.append(fingerprint); });
    if (primaries.size() != 1)
        return {};
    Key key;
    key.p = locate(scratch.ffi, primaries.first());
    if (!addressesOfKey(key.p, UserIds::All).contains(address.toLower()))
        return {};
    return primaries.first();
}

bool Keyring::removeKey(const QString &fingerprint)
{
    if (!isFingerprint(fingerprint))
        return false;
    bool removed = false;
    changeKeys(m_home, [&](rnp_ffi_t ffi) {
        Key key;
        key.p = locate(ffi, fingerprint);
        if (!key.p || flag(rnp_key_have_secret, key.p) || flag(rnp_key_is_sub, key.p))
            return false;
        const rnp_result_t r =
            rnp_key_remove(key.p, RNP_KEY_REMOVE_PUBLIC | RNP_KEY_REMOVE_SUBKEYS);
        if (r != RNP_SUCCESS)
            throw CryptoError(QStringLiteral("The key %1 cannot be removed from %2: %3")
                                  .arg(fingerprint, m_home, errorText(r)));
        removed = true;
        return true;
    });
    if (removed)
        forgetImportsOf(m_home, fingerprint.toUpper());
    return removed;
}

std::optional<Keyring::Identity> Keyring::identify(const QString &fingerprint) const
{
    if (!isFingerprint(fingerprint))
        return std::nullopt;
    const Lease lease(m_home);
    Key key;
    key.p = locate(lease.ffi(), fingerprint);
    if (!key.p)
        return std::nullopt;
    Key primary;
    primary.p = primaryOf(lease.ffi(), key.p);
    if (!primary.p)
        return std::nullopt;
    return identityOf(primary.p);
}

Keyring::Signature Keyring::signDetached(const QByteArray &data, const QString &signer) const
{
    const Signing s(m_home, signer, data);
    rnp_op_sign_t op = nullptr;
    const rnp_result_t r = inTurn(rnp_op_sign_detached_create(&op, s.lease.ffi(), s.in.p, s.out.p),
                                  {[&] { return rnp_op_sign_add_signature(op, s.key.p, nullptr); },
                                   [&] { return rnp_op_sign_set_armor(op, true); },
                                   [&] { return rnp_op_sign_set_hash(op, Hash); },
                                   [&] { return rnp_op_sign_execute(op); }});
    rnp_op_sign_destroy(op);
    if (r != RNP_SUCCESS)
        throw CryptoError(
            QStringLiteral("Signing with %1 in %2 failed: %3").arg(signer, m_home, errorText(r)));
    return {s.out.bytes(), Micalg};
}

QByteArray Keyring::signAndEncrypt(const QByteArray &data, const QString &signer,
                                   const QStringList &recipients) const
{
    for (const QString &r : recipients)
        if (!isFingerprint(r))
            throw CryptoError(QStringLiteral("%1 is not a fingerprint").arg(r));
    const Signing s(m_home, signer, data);
    rnp_op_encrypt_t op = nullptr;
    rnp_result_t r = rnp_op_encrypt_create(&op, s.lease.ffi(), s.in.p, s.out.p);
    QString unusable;
    for (const QString &recipient : recipients) {
        if (r != RNP_SUCCESS)
            break;
        Key to;
        to.p = locate(s.lease.ffi(), recipient);
        r = to.p ? rnp_op_encrypt_add_recipient(op, to.p) : rnp_result_t(RNP_ERROR_KEY_NOT_FOUND);
        if (r != RNP_SUCCESS)
            unusable = recipient;
    }
    r = inTurn(r, {[&] { return rnp_op_encrypt_add_signature(op, s.key.p, nullptr); },
                   [&] { return rnp_op_encrypt_set_hash(op, Hash); },
                   [&] { return rnp_op_encrypt_set_cipher(op, Cipher); },
                   [&] { return rnp_op_encrypt_set_aead(op, "None"); },
                   [&] { return rnp_op_encrypt_set_compression(op, "Uncompressed", 0); },
                   [&] { return rnp_op_encrypt_set_armor(op, true); },
                   [&] { return rnp_op_encrypt_execute(op); }});
    rnp_op_encrypt_destroy(op);
    if (r != RNP_SUCCESS)
        throw CryptoError(
            QStringLiteral("Encrypting to %1 in %2 failed: %3")
                .arg(recipients.join(u", "), m_home,
                     unusable.isEmpty()
                         ? errorText(r)
                         : QStringLiteral("the key %1 cannot be used").arg(unusable)));
    return s.out.bytes();
}

Keyring::Verification Keyring::verifyDetached(const QByteArray &data,
                                              const QByteArray &signature) const
{
    const Lease lease(m_home);
    const Input signedData(data);
    const Input sig(signature);
    rnp_op_verify_t op = nullptr;
    rnp_result_t r = rnp_op_verify_detached_create(&op, lease.ffi(), signedData.p, sig.p);
    if (r != RNP_SUCCESS)
        return {std::nullopt,
                QStringLiteral("the signature cannot be checked: %1").arg(errorText(r))};
    r = rnp_op_verify_execute(op);
    Verification v = evaluate(lease.ffi(), op);
    rnp_op_verify_destroy(op);
    if (!v.signer && v.problem.isEmpty())
        v.problem = QStringLiteral("the signature cannot be checked: %1").arg(errorText(r));
    return v;
}

Keyring::Decryption Keyring::decrypt(const QByteArray &ciphertext) const
{
    const Lease lease(m_home);
    const Input in(ciphertext);
    const Output out;
    Decryption d;
    rnp_op_verify_t op = nullptr;
    rnp_result_t r = rnp_op_verify_create(&op, lease.ffi(), in.p, out.p);
    // Which signature counts is decided below, not by whether librnp hands out the plaintext.
    if (r == RNP_SUCCESS)
        r = rnp_op_verify_set_flags(op, RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT);
    if (r == RNP_SUCCESS)
        r = rnp_op_verify_execute(op);
    if (r != RNP_SUCCESS) {
        rnp_op_verify_destroy(op);
        d.problem = QStringLiteral("the message cannot be decrypted: %1").arg(errorText(r));
        return d;
    }
    Text mode;
    bool integrity = false;
    if (rnp_op_verify_get_protection_info(op, &mode.p, nullptr, &integrity) != RNP_SUCCESS ||
        mode.str() == QLatin1String("none") || mode.str() == QLatin1String("cfb") || !integrity) {
        rnp_op_verify_destroy(op);
        d.problem = QStringLiteral("the message is encrypted in a way that is not accepted");
        return d;
    }
    d.decrypted = true;
    d.plaintext = out.bytes();
    d.verification = evaluate(lease.ffi(), op);
    rnp_op_verify_destroy(op);
    return d;
}

QStringList Keyring::addressesOf(const QString &fingerprint) const
{
    const std::optional<Identity> identity = identify(fingerprint);
    return identity ? identity->addresses : QStringList();
}

int Keyring::takeOverGnupgHome(const QString &gnupg)
{
    if (!homeIsEmpty(m_home) || !QDir(gnupg).exists())
        return 0;
    // GnuPG 2.1 and later keep public keys in a keybox, earlier ones in pubring.gpg.
    QByteArray publicKeys;
    const char *format = "KBX";
    for (const auto &[name, fmt] :
         {std::pair{"pubring.kbx", "KBX"}, std::pair{"pubring.gpg", "GPG"}}) {
        QFile file(gnupg + u'/' + QLatin1String(name));
        if (file.open(QIODevice::ReadOnly)) {
            publicKeys = file.readAll();
            format = fmt;
            break;
        }
    }
    if (publicKeys.isEmpty())
        return 0;
    // The secret keys live in gpg-agent's own format: gpg hands them out in OpenPGP's. The
    // profile's key has no passphrase, so nothing is asked.
    QProcess gpg;
    gpg.start(QStringLiteral("gpg"), {QStringLiteral("--homedir"), gnupg, QStringLiteral("--batch"),
                                      QStringLiteral("--no-tty"), QStringLiteral("--pinentry-mode"),
                                      QStringLiteral("loopback"), QStringLiteral("--passphrase"),
                                      QString(), QStringLiteral("--export-secret-keys")});
    gpg.closeWriteChannel();
    const bool exported = gpg.waitForFinished(60000) && gpg.exitStatus() == QProcess::NormalExit &&
                          gpg.exitCode() == 0;
    const QByteArray secretKeys = exported ? gpg.readAllStandardOutput() : QByteArray();
    // The agent that the export started is this run's alone.
    QProcess::execute(QStringLiteral("gpgconf"),
                      {QStringLiteral("--homedir"), gnupg, QStringLiteral("--kill"),
                       QStringLiteral("gpg-agent")});
    if (!exported)
        throw CryptoError(
            QStringLiteral("The secret keys of %1 cannot be read with gpg: %2")
                .arg(gnupg, QString::fromLocal8Bit(gpg.readAllStandardError()).trimmed()));
    int taken = 0;
    changeKeys(m_home, [&](rnp_ffi_t ffi) {
        if (!homeIsEmpty(m_home))
            return false;
        const Input pub(publicKeys);
        if (const rnp_result_t r = rnp_load_keys(ffi, format, pub.p, RNP_LOAD_SAVE_PUBLIC_KEYS);
            r != RNP_SUCCESS)
            throw CryptoError(QStringLiteral("The public keys of %1 cannot be read: %2")
                                  .arg(gnupg, errorText(r)));
        if (!secretKeys.isEmpty()) {
            const Input sec(secretKeys);
            if (const rnp_result_t r = rnp_import_keys(
                    ffi, sec.p, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr);
                r != RNP_SUCCESS)
                throw CryptoError(QStringLiteral("The secret keys of %1 cannot be read: %2")
                                      .arg(gnupg, errorText(r)));
        }
        forEachPrimary(ffi, [&](const QString &) { ++taken; });
        return taken > 0;
    });
    if (taken > 0)
        qCInfo(lcKeyring).noquote()
            << QStringLiteral("Took over %1 OpenPGP keys from the GnuPG home %2 into %3")
                   .arg(taken)
                   .arg(gnupg, m_home);
    return taken;
}

QString gnupgHome(const QString &profileDirectory)
{
    return profileDirectory + QStringLiteral("/gnupg");
}

QString keyringHome(const QString &profileDirectory)
{
    return profileDirectory + QStringLiteral("/openpgp");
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
