// Mail from outside against the PGP/MIME reader (the Autocrypt header, the signed and encrypted
// structures, the protected headers), with a keyring of its own: it must never throw for what a
// stranger sends, and what it reports signed must name a key bound to an address.

#include "mailstore/crypto/PgpMime.h"

#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

struct Home {
    QTemporaryDir dir;
    std::unique_ptr<mailstore::crypto::Keyring> keyring;
    Home()
    {
        keyring =
            std::make_unique<mailstore::crypto::Keyring>(dir.filePath(QStringLiteral("openpgp")));
        (void)keyring->ensureOwnKey(QStringLiteral("fuzz@example.test"));
    }
    ~Home() { keyring.reset(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Home home;
    const QByteArray raw(reinterpret_cast<const char *>(data), qsizetype(size));
    const mailstore::crypto::Opened opened = mailstore::crypto::open(*home.keyring, raw);
    if (!opened.signerFingerprint.isEmpty() && opened.signerAddress.isEmpty())
        std::abort();
    return 0;
}
