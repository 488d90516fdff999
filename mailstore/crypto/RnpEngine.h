#pragma once

// The OpenPGP engine as Keyring drives it: librnp in the process, a keyring directory of two
// files, handles that own what librnp hands out, and librnp's errors as text. Nothing here
// decides which key counts for what; that is Keyring.cpp's. Not for use outside this folder.

#include "mailstore/crypto/Keyring.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

namespace mailstore::crypto::engine {

// librnp's description of `result`.
[[nodiscard]] QString errorText(rnp_result_t result);

// A string librnp allocated, released with the object.
struct Text {
    char *p = nullptr;
    Text() = default;
    ~Text() { rnp_buffer_destroy(p); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    [[nodiscard]] QString str() const { return p ? QString::fromUtf8(p) : QString(); }
};

// A key handle, released with the object.
struct Key {
    rnp_key_handle_t p = nullptr;
    Key() = default;
    ~Key() { rnp_key_handle_destroy(p); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
};

// Reads `bytes` in place: `bytes` must outlive this object. Throws CryptoError when librnp
// cannot make the input.
struct Input {
    rnp_input_t p = nullptr;
    explicit Input(const QByteArray &bytes);
    ~Input() { rnp_input_destroy(p); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
};

// Collects what librnp writes, in memory. Throws CryptoError when librnp cannot make it.
struct Output {
    rnp_output_t p = nullptr;
    Output();
    ~Output() { rnp_output_destroy(p); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    // What was written so far (a copy).
    [[nodiscard]] QByteArray bytes() const;
};

// A librnp object holding the keys of a keyring directory (`pubring.gpg`, `secring.gpg`), as
// the files stood when it last loaded them. Used by one thread at a time: librnp has no locks
// of its own.
struct LoadedKeys;

// The keys of the keyring directory `home` for the calling thread while the lease lives: taken
// from the home's idle objects, or made, and loaded again first when the files changed since
// (another thread or process saved keys). Throws CryptoError when the directory cannot be read.
class Lease {
public:
    explicit Lease(const QString &home);
    ~Lease();
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    [[nodiscard]] rnp_ffi_t ffi() const;

private:
    friend void changeKeys(const QString &home, const std::function<bool(rnp_ffi_t)> &change);
    QString m_home;
    std::unique_ptr<LoadedKeys> m_keys;
};

// Changes the keys of `home` and saves them: while the home's lock is held (against other
// threads and processes), `change` runs on freshly loaded keys and returns whether it changed
// anything; if so both files are replaced atomically and flushed. What `change` throws passes
// through, with nothing saved. Throws CryptoError when the keys cannot be read or locked, and
// StoreUnwritable when they cannot be saved (a full disk), with the files as they were.
void changeKeys(const QString &home, const std::function<bool(rnp_ffi_t)> &change);

// Makes `home` (and its parents) when missing, private to the owner (mode 0700). Throws
// CryptoError naming what failed.
void prepareHome(const QString &home);

// Names the content of the files of `home` now (see Keyring::version).
[[nodiscard]] QByteArray versionOf(const QString &home);

// Whether `home` holds no key at all yet (neither file there, or both empty).
[[nodiscard]] bool homeIsEmpty(const QString &home);

// The fingerprint of `key` in upper case; empty when librnp cannot say.
[[nodiscard]] QString fingerprintOf(rnp_key_handle_t key);

// The key with the primary or subkey fingerprint `fingerprint` in `ffi`; null when none.
[[nodiscard]] rnp_key_handle_t locate(rnp_ffi_t ffi, const QString &fingerprint);

// Visits the fingerprints of every primary key in `ffi`.
void forEachPrimary(rnp_ffi_t ffi, const std::function<void(const QString &fingerprint)> &visit);

} // namespace mailstore::crypto::engine
