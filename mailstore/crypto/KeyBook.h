#pragma once

#include "mailstore/core/Sqlite.h"

#include <QDateTime>
#include <QList>

#include <optional>

namespace mailstore::crypto {

// What this profile knows of an address's key.
struct KnownKey {
    QString address;     // lower case
    QString fingerprint; // the key last seen signing with an Autocrypt header; may be empty
    QDateTime lastSeen;  // when it was last seen (UTC); invalid when never
    QString pinned;      // the key that this address's packages must be signed with; empty: none
};

// The profile's book of other addresses' keys (an SQLite file, "keys.sqlite" in the profile):
// which key each address last signed with, and the pin that the person accepted. One
// connection per object; not shared between threads (the transport and the window each open
// their own). Every method throws StoreError when the file fails.
class KeyBook {
public:
    explicit KeyBook(const QString &path);

    // Records that `address` signed with `fingerprint` at `when`.
    void sawKey(const QString &address, const QString &fingerprint, const QDateTime &when);
    [[nodiscard]] std::optional<KnownKey> find(const QString &address);
    // Pins `fingerprint` to `address`: from now on only that key is trusted for it.
    void pin(const QString &address, const QString &fingerprint);
    // Forgets everything about `address`. Returns whether there was anything.
    bool forget(const QString &address);
    // Every known address, in address order.
    [[nodiscard]] QList<KnownKey> all();
    // The key to encrypt to for `address`: the pinned one, else the one last seen; empty when
    // none is known.
    [[nodiscard]] QString encryptionKey(const QString &address);

private:
    Database m_db;
};

// The key book of the profile in `profileDirectory`: "<profile>/keys.sqlite".
[[nodiscard]] QString keyBookPath(const QString &profileDirectory);

} // namespace mailstore::crypto
