#pragma once

#include "mailstore/crypto/Keyring.h"

#include <QStringList>

#include <functional>

namespace mailstore::crypto {

// The subject that an encrypted message shows outside; the real one travels inside.
inline const QString NeutralSubject = QStringLiteral("...");

// What the sender signs and encrypts with.
struct Protection {
    QString from;          // the sender's address, as in From
    QString signer;        // the fingerprint of the own key that signs
    QStringList encryptTo; // fingerprints; empty: signed only. Holds the sender's own key too.
};

// Returns `mime` (an RFC 5322 message as Mime::compose makes it) protected with PGP/MIME
// (RFC 3156): an "Autocrypt:" header for `p.from` with the signer's minimal key, the body
// signed (multipart/signed) and, when `p.encryptTo` is not empty, signed and encrypted to those
// keys (multipart/encrypted). Subject, From, To, Cc, Date and Message-ID are also carried inside
// the protected part (protected headers, "protected-headers=v1"); an encrypted message shows
// NeutralSubject outside. Throws CryptoError.
[[nodiscard]] QByteArray protect(const Keyring &keyring, const QByteArray &mime,
                                 const Protection &p);

// A message as it arrived, with its protection taken off.
struct Opened {
    // The message to store: the outer headers with the protected ones in their place and the
    // inner body; the arrived bytes unchanged when the message was neither signed nor
    // encrypted, or could not be opened.
    QByteArray message;
    bool encrypted = false;       // decrypted here
    QString signerFingerprint;    // the primary key of a good signature over the body; empty none
    QString signerAddress;        // that key's user-id address equal to From, else its first one
    QString autocryptFingerprint; // the key of a valid "Autocrypt:" header for From, imported
    QString problem;              // why a signature or decryption failed, for the log; or empty
};

// Decides whether the keydata of a valid "Autocrypt:" header for the From address `from` enters
// the keyring before the message is verified, and returns the key's fingerprint when it is there
// (empty: not taken).
using KeyAdmission = std::function<QString(const QByteArray &keydata, const QString &from)>;

// Takes the protection off `raw`: hands the key of its "Autocrypt:" header, when the header's
// address is From's, to `admit` (when empty: Keyring::importKey), decrypts, verifies. A signature
// counts only when it is good and covers the whole body. Never throws for what a stranger sends;
// throws CryptoError only when the engine itself fails.
[[nodiscard]] Opened open(Keyring &keyring, const QByteArray &raw, const KeyAdmission &admit = {});

} // namespace mailstore::crypto
