#pragma once

// The OpenPGP engine as Keyring drives it: GPGME made ready once, a context per thread and home,
// data buffers in memory, GPGME's errors as text, a home's directory and its gpg-agent. Nothing
// here decides which key counts for what; that is Keyring.cpp's. Not for use outside this folder.

#include "mailstore/crypto/Keyring.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <gpgme.h>
#include <shared_mutex>

namespace mailstore::crypto::engine {

// Makes GPGME ready for OpenPGP in this process (once; later calls only check). Throws
// CryptoError when no usable GnuPG is installed.
void initialise();

// GPGME's description of `err`.
[[nodiscard]] QString errorText(gpgme_error_t err);

// Whether `err` means that GnuPG itself cannot run, as opposed to data that it refuses.
[[nodiscard]] bool isEngineFailure(gpgme_error_t err);

// Makes `home` (and its parents) when missing, private to the owner (mode 0700), with `conf` as
// its gpg.conf, rewritten only when it differs. Throws CryptoError naming what failed.
void prepareHome(const QString &home, const QByteArray &conf);

// Whether a gpg-agent answers at the socket of `home` now.
[[nodiscard]] bool agentAnswers(const QString &home);

// Ends the gpg-agent of `home`, if one runs: waits for every Context of this process to end
// first, and keeps new ones from starting meanwhile, so that no operation loses its agent
// halfway.
void endAgent(const QString &home);

// A key reference GPGME gave out, released with the object.
struct KeyPtr {
    gpgme_key_t p = nullptr;
    KeyPtr() = default;
    ~KeyPtr()
    {
        if (p)
            gpgme_key_unref(p);
    }
    KeyPtr(const KeyPtr &) = delete;
    KeyPtr &operator=(const KeyPtr &) = delete;
};

// A GPGME data buffer in memory. Throws CryptoError when GPGME cannot make one.
struct Data {
    gpgme_data_t p = nullptr;
    // An empty buffer for GPGME to write.
    Data();
    // Reads `bytes` in place: `bytes` must outlive this object.
    explicit Data(const QByteArray &bytes);
    ~Data();
    Data(const Data &) = delete;
    Data &operator=(const Data &) = delete;
    // What the buffer holds; the buffer is gone afterwards.
    QByteArray take();
};

// A file in memory that GnuPG reads or writes itself: GPGME hands its descriptor to gpg instead
// of pumping the data through a pipe in small pieces, which takes several times longer for a
// package of a megabyte. Throws CryptoError when it cannot be made.
struct MemoryFile {
    int fd = -1;
    gpgme_data_t p = nullptr;
    explicit MemoryFile(const QByteArray &content = {});
    ~MemoryFile();
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    // Everything the file holds now.
    [[nodiscard]] QByteArray readAll() const;
};

// A GPGME context on `home` for this thread alone: binary output, no signers, offline, never
// asking for a passphrase. A context ended goes back to this thread's few idle ones and is used
// again for its home (pointing a new context at a home runs "gpg --version", tens of
// milliseconds). While it lives, endAgent() waits. Throws CryptoError when GPGME cannot start
// or use the home.
struct Context {
    gpgme_ctx_t p = nullptr;
    QString home;
    std::shared_lock<std::shared_mutex> agentLock;
    explicit Context(const QString &h);
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
};

// The keys in `data` as GnuPG reads them, without importing anything. The caller releases them
// (gpgme_key_unref).
[[nodiscard]] QList<gpgme_key_t> keysIn(Context &ctx, gpgme_data_t data);

// The fingerprint of `key`'s primary key in upper case; empty when it has none.
[[nodiscard]] QString primaryFingerprint(gpgme_key_t key);

} // namespace mailstore::crypto::engine
