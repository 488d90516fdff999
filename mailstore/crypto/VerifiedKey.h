#pragma once

#include "mailstore/crypto/KeyBook.h"
#include "mailstore/crypto/Keyring.h"

namespace mailstore::crypto {

// The largest file read as a key that a person checked another way: far more than one public key
// with a few user ids and subkeys takes, armored.
inline constexpr qint64 MaxVerifiedKeyFile = 256 * 1024;

// Pins to `address`, as checked by a person (PinSource::Verified), the key in the file `path`:
// a key the person got another way than by mail (handed over, read aloud, scanned) and checked.
// The file must hold exactly one usable public key with a user id of `address` and nothing
// secret (Keyring::importKey decides); anything else is refused with a CryptoError that says why,
// and then nothing is imported or pinned and an earlier pin stays. Returns the key's fingerprint.
// Throws StoreError when the key book cannot be written.
QString pinVerifiedKey(Keyring &keyring, KeyBook &book, const QString &address,
                       const QString &path);

} // namespace mailstore::crypto
