/*
 * Pins a public key that a person checked to an address. The address and the file are checked
 * first, then Keyring::importKey parses and imports the key. Only a non-empty fingerprint from
 * importKey reaches KeyBook::pin, so every refusal before that leaves the key book as it was.
 */
#include "mailstore/crypto/VerifiedKey.h"

#include <QFile>

namespace mailstore::crypto {

QString pinVerifiedKey(Keyring &keyring, KeyBook &book, const QString &address, const QString &path)
{
    if (address.trimmed().isEmpty() || !address.contains(u'@'))
        throw CryptoError(QStringLiteral("\"%1\" is not an e-mail address").arg(address));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw CryptoError(
            QStringLiteral("Cannot read the key file %1: %2").arg(path, file.errorString()));
    // Reading one byte past the limit tells a file of exactly MaxVerifiedKeyFile bytes (accepted)
    // from a larger one (refused), without reading all of a large file.
    const QByteArray keydata = file.read(MaxVerifiedKeyFile + 1);
    if (keydata.size() > MaxVerifiedKeyFile)
        throw CryptoError(QStringLiteral("The key file %1 is larger than a public key (more than "
                                         "%2 bytes); nothing was pinned")
                              .arg(path)
                              .arg(MaxVerifiedKeyFile));
    // A plain byte search for the armor header text refuses an armored secret key before the
    // keyring sees any of it.
    if (keydata.contains("PRIVATE KEY BLOCK"))
        throw CryptoError(QStringLiteral("The key file %1 holds a secret key: only a public key is "
                                         "pinned, and a secret key is never imported; nothing was "
                                         "pinned")
                              .arg(path));
    const QString fingerprint = keyring.importKey(keydata, address);
    if (fingerprint.isEmpty())
        throw CryptoError(
            QStringLiteral("The key file %1 does not hold exactly one usable public key with a "
                           "user id of %2 (able to sign and encrypt, neither revoked nor expired, "
                           "nothing secret); nothing was pinned")
                .arg(path, address));
    book.pin(address, fingerprint, PinSource::Verified);
    return fingerprint;
}

} // namespace mailstore::crypto
