#pragma once

#include "mailstore/core/Sqlite.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace mailstore::crypto {

// A failure of the OpenPGP engine: a GnuPG home that cannot be made, a key that cannot be made
// or read, a message that cannot be signed or encrypted. The message says what and where.
class CryptoError : public StoreError {
public:
    using StoreError::StoreError;
};

// One profile's OpenPGP keys in a GnuPG home of their own: the profile's key pair (Ed25519
// signing primary key, Curve25519 encryption subkey, no passphrase: the profile's private
// directory protects it) and the public keys of the addresses heard from. Trust is not GnuPG's
// business here (the home's gpg.conf says "trust-model always"): which key an address may sign
// with is decided by the key book's pins.
//
// Any thread may use a keyring, and operations of several threads run side by side; two
// keyrings of two homes may live in one process. When no gpg-agent answered for the home as the
// keyring was opened, the agent that its operations start is ended when the keyring is
// destroyed (ending it waits for the operations under way); an agent that was running already
// belongs to another user of the home (the program, while `mailstore` runs beside it) and stays.
class Keyring {
public:
    // Opens the GnuPG home `home`, making it (mode 0700, with its gpg.conf) when missing.
    // Throws CryptoError.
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

    // The public key `fingerprint` armored ("-----BEGIN PGP PUBLIC KEY BLOCK-----"), as minimal as
    // exportMinimal: for a person to hand over, read out or scan. Never anything secret. Throws
    // CryptoError when the home lacks it.
    [[nodiscard]] QByteArray exportArmored(const QString &fingerprint) const;

    // Imports the public key in `keydata` (binary or armored) and returns its fingerprint when
    // it is usable for `address`: not revoked or expired, able to sign, with an encryption
    // subkey and a user id whose address is `address` (letter case aside). Returns empty
    // otherwise, and for anything that is not a key; never throws for what a stranger sends.
    QString importKey(const QByteArray &keydata, const QString &address);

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
    // GnuPG says so plainly: a signature that cannot be checked, for whatever reason, is not.
    struct Verification {
        std::optional<Identity> signer;
        QString problem; // empty when `signer` is set
    };
    // Checks the detached `signature` (binary or armored) over `data`. Never throws for what a
    // stranger sends; throws CryptoError only when GnuPG cannot be run.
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
    // damaged data); throws CryptoError only when GnuPG cannot be run.
    [[nodiscard]] Decryption decrypt(const QByteArray &ciphertext) const;

    // Ends the gpg-agent of this home, if one runs. The next operation starts one again.
    void endAgent() const;

private:
    QString m_home;
    bool m_endAgentAtEnd = true;
};

// The GnuPG home of the profile in `profileDirectory`: "<profile>/gnupg".
[[nodiscard]] QString gnupgHome(const QString &profileDirectory);

// "ABCD 1234 …": a fingerprint in groups of four, for reading aloud.
[[nodiscard]] QString groupedFingerprint(const QString &fingerprint);

} // namespace mailstore::crypto
