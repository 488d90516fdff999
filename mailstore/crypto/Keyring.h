#pragma once

#include "mailstore/core/Sqlite.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace mailstore::crypto {

// A failure of the OpenPGP engine: a keyring directory that cannot be made, a key that cannot be
// made or read, a message that cannot be signed or encrypted. The message says what and where.
class CryptoError : public StoreError {
public:
    using StoreError::StoreError;
};

// One profile's OpenPGP keys in a keyring directory of their own (`pubring.gpg`, `secring.gpg`),
// worked on by librnp in this process: the profile's key pair (Ed25519 signing primary key,
// Curve25519 encryption subkey, no passphrase: the profile's private directory protects it) and
// the public keys of the addresses heard from. Which key an address may sign with is decided by
// the key book's pins, not here.
//
// Any thread may use a keyring, and operations of several threads run side by side (each on
// librnp objects of its own); two keyrings of two directories may live in one process, and
// several processes may share a directory (the program, and `mailstore` beside it): a change is
// saved at once, under a lock, and every other user loads it before its next operation. A change
// (a key made, imported or removed) that cannot be saved throws StoreUnwritable, with the keyring
// as it was.
class Keyring {
public:
    // Opens the keyring directory `home`, making it (mode 0700) when missing. Throws
    // CryptoError.
    explicit Keyring(QString home);
    ~Keyring();
    Keyring(const Keyring &) = delete;
    Keyring &operator=(const Keyring &) = delete;

    [[nodiscard]] const QString &home() const { return m_home; }

    // The fingerprint (40 upper-case hexadecimal digits) of the own key pair of `address`, made
    // now when the home has none. Throws CryptoError.
    QString ensureOwnKey(const QString &address);
    // The fingerprint of the own key pair of `address` (a secret key with that user id), empty
    // when there is none.
    [[nodiscard]] QString ownKey(const QString &address) const;

    // The key `fingerprint` as Autocrypt's keydata: binary, minimal (the primary key, its user
    // ids' self-signatures, the encryption subkey). Throws CryptoError when the home lacks it.
    [[nodiscard]] QByteArray exportMinimal(const QString &fingerprint) const;

    // The public key `fingerprint` armored ("-----BEGIN PGP PUBLIC KEY BLOCK-----", lines ending
    // in LF), as minimal as exportMinimal: for a person to hand over, read out or scan. Never
    // anything secret. Throws CryptoError when the home lacks it.
    [[nodiscard]] QByteArray exportArmored(const QString &fingerprint) const;

    // Imports the public key in `keydata` (binary or armored) and returns its fingerprint when
    // it is usable for `address`: not revoked or expired, able to sign, with an encryption
    // subkey and a user id whose address is `address` (letter case aside). Returns empty
    // otherwise, and for anything that is not a key; never throws for what a stranger sends.
    QString importKey(const QByteArray &keydata, const QString &address);

    // The fingerprint importKey(keydata, address) returned before, when importing the same
    // keydata again would change nothing and give the same; empty otherwise. Reads only what
    // this process remembers: no change to the keyring, any thread.
    [[nodiscard]] QString importedBefore(const QByteArray &keydata, const QString &address) const;

    // Names the state of the keyring's files: equal values mean that no key was added, changed
    // or removed in between, by this process or another.
    [[nodiscard]] QByteArray version() const;

    // The fingerprint of the key in `keydata` when it is exactly one public key with a user id of
    // `address`, without importing anything; empty otherwise. Never throws for what a stranger
    // sends.
    [[nodiscard]] QString keyIn(const QByteArray &keydata, const QString &address) const;

    // Removes the public key `fingerprint` from the home, unless the home holds its secret key
    // (an own key is never removed). Returns whether it was removed. Never throws for a key that
    // is not there; throws CryptoError when the engine fails.
    bool removeKey(const QString &fingerprint);

    // The addresses of the user ids of the key `fingerprint` (lower case), empty when unknown.
    [[nodiscard]] QStringList addressesOf(const QString &fingerprint) const;

    // A key as the home knows it: its primary fingerprint and the addresses of its valid user
    // ids (lower case, in the key's order).
    struct Identity {
        QString fingerprint;
        QStringList addresses;
    };
    // The key that holds the primary key or subkey `fingerprint` (a signature names the subkey
    // that made it); nullopt when the home does not know it or `fingerprint` is not one.
    [[nodiscard]] std::optional<Identity> identify(const QString &fingerprint) const;

    // An armored detached signature by the own key `signer` over `data`, and the name of its
    // hash for a multipart/signed "micalg" parameter ("pgp-sha512"). Throws CryptoError.
    struct Signature {
        QByteArray armored;
        QByteArray micalg;
    };
    [[nodiscard]] Signature signDetached(const QByteArray &data, const QString &signer) const;

    // `data` signed by the own key `signer` and encrypted to the keys `recipients`
    // (fingerprints), armored and not compressed. Throws CryptoError, also when a recipient's
    // key is unknown or cannot encrypt.
    [[nodiscard]] QByteArray signAndEncrypt(const QByteArray &data, const QString &signer,
                                            const QStringList &recipients) const;

    // What the signatures over some data come to: the key of the first good signature (made
    // by a usable key that this home knows), or why none counts. A signature is good only when
    // librnp says so plainly: a signature that cannot be checked, for whatever reason, is not.
    struct Verification {
        std::optional<Identity> signer;
        QString problem; // empty when `signer` is set
    };
    // Checks the detached `signature` (binary or armored) over `data`. Never throws for what a
    // stranger sends; throws CryptoError only when librnp cannot start.
    [[nodiscard]] Verification verifyDetached(const QByteArray &data,
                                              const QByteArray &signature) const;

    struct Decryption {
        bool decrypted = false;
        QByteArray plaintext;      // when decrypted
        Verification verification; // of the signatures inside the ciphertext
        QString problem;           // why it was not decrypted; empty when it was
    };
    // Decrypts `ciphertext` (binary or armored) with this home's secret keys and checks the
    // signatures it carries. Never throws for what a stranger sends (ciphertext for other keys,
    // damaged data); throws CryptoError only when librnp cannot start.
    [[nodiscard]] Decryption decrypt(const QByteArray &ciphertext) const;

    // Takes the keys of the GnuPG home `gnupg` (an older profile's, whose keys GnuPG kept) into
    // this keyring, once: only while this keyring holds no key at all. Public keys are read from
    // GnuPG's keyring files, secret ones exported by `gpg` (the profile's key has no
    // passphrase). The GnuPG home is left as it is. Returns the number of primary keys taken (0:
    // nothing to take), and says so in the log. Throws CryptoError when the home holds keys that
    // cannot be read.
    int takeOverGnupgHome(const QString &gnupg);

private:
    QString m_home;
};

// The keyring directory of the profile in `profileDirectory`: "<profile>/openpgp".
[[nodiscard]] QString keyringHome(const QString &profileDirectory);
// Where an older profile's GnuPG home is: "<profile>/gnupg".
[[nodiscard]] QString gnupgHome(const QString &profileDirectory);

// "ABCD 1234 …": a fingerprint in groups of four, for reading aloud.
[[nodiscard]] QString groupedFingerprint(const QString &fingerprint);

} // namespace mailstore::crypto
