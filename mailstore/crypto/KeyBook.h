#pragma once

#include "mailstore/core/Sqlite.h"

#include <QDateTime>
#include <QList>

#include <optional>

namespace mailstore::crypto {

// Where a pinned key came from, weakest first. Kept with the pin, so that a person is asked once
// about a pin made before sources were kept, and a key checked by a person is never asked about.
enum class PinSource {
    Earlier,  // pinned before sources were kept: from mail, or by a person; unknown which
    Receipt,  // the key a reader's key receipt returned with the token sent to it alone
    Person,   // a person said Yes to a question that showed the fingerprint
    Verified, // a person imported the key from a file after checking it another way
};
// "earlier", "receipt", "person", "verified"; and back (nothing for any other text).
[[nodiscard]] QString pinSourceName(PinSource source);
[[nodiscard]] std::optional<PinSource> pinSourceNamed(const QString &name);

// What this profile knows of an address's key.
struct KnownKey {
    QString address;     // lower case
    QString fingerprint; // the key last seen signing with an Autocrypt header; may be empty
    QDateTime lastSeen;  // when it was last seen (UTC); invalid when never
    QString pinned;      // the key that this address's packages must be signed with; empty: none
    PinSource pinSource = PinSource::Earlier; // where `pinned` came from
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
    // Pins `fingerprint` to `address`, found so by `source`: from now on only that key is trusted
    // for it.
    void pin(const QString &address, const QString &fingerprint, PinSource source);
    // Takes the pin off `address` (its last-seen key stays). Returns whether there was one.
    bool unpin(const QString &address);
    // Forgets everything about `address`. Returns whether there was anything.
    bool forget(const QString &address);
    // Every known address, in address order.
    [[nodiscard]] QList<KnownKey> all();
    // The key to encrypt to for `address`: the pinned one; empty when none is. A key only seen in
    // mail is never encrypted to: whoever sent it may not be who the address says.
    [[nodiscard]] QString encryptionKey(const QString &address);
    // The keys last seen for addresses without a pin, oldest first, beyond the newest `keep`: what
    // a cap on strangers' keys drops. Each is forgotten from the book by forget().
    [[nodiscard]] QList<KnownKey> unpinnedBeyond(int keep);

private:
    Database m_db;
};

// The key book of the profile in `profileDirectory`: "<profile>/keys.sqlite".
[[nodiscard]] QString keyBookPath(const QString &profileDirectory);

} // namespace mailstore::crypto
