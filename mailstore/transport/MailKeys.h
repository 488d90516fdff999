#pragma once

#include "mailstore/core/Profile.h"
#include "mailstore/crypto/KeyBook.h"
#include "mailstore/crypto/PgpMime.h"

#include <QSet>

namespace mailstore {

// The OpenPGP side of one profile's mail: its keyring with the own key pair and its key book.
// Everything the transport sends is signed with the own key, and encrypted when the keys of all
// its recipients are known; what arrives is opened before it is stored. One object per thread
// (the key book is one SQLite connection); two objects may share a profile.
class MailKeys {
public:
    // Opens the profile's keyring and key book, taking over the keys of an older profile's GnuPG
    // home the first time (see Keyring::takeOverGnupgHome), and making the own key pair when the
    // profile has none yet (a new profile, or the first use of an older one). Throws
    // crypto::CryptoError or StoreError.
    explicit MailKeys(const Profile &profile);

    [[nodiscard]] const QString &ownFingerprint() const { return m_own; }
    [[nodiscard]] crypto::KeyBook &book() { return m_book; }
    [[nodiscard]] crypto::Keyring &keyring() { return m_keyring; }

    enum class Protected { None, Signed, Encrypted };
    struct Outgoing {
        QByteArray mime;
        Protected how = Protected::Signed;
    };
    // A message to `recipients` is signed with the own key, with it in its Autocrypt header, and
    // encrypted as well, to every recipient and to the sender, when every recipient's key is
    // known (the pinned one, else the one last seen). In two steps, so that the costly second one
    // may run on another thread: which keys (reads the key book: the thread of this object
    // only), then `mime` (from Mime::compose) protected so (any thread, while this object lives;
    // throws crypto::CryptoError).
    [[nodiscard]] crypto::Protection protection(const QStringList &recipients);
    [[nodiscard]] Outgoing protect(const QByteArray &mime, const crypto::Protection &p) const;

    // `raw` with its protection taken off (see crypto::open). The key of its Autocrypt header,
    // when the keyring does not know it yet, is on trial: it stays only when it made a good
    // signature on this message, whose From it is bound to; else it is removed again at once, so
    // a stranger's header leaves nothing behind. Throws only when the engine fails.
    [[nodiscard]] crypto::Opened open(const QByteArray &raw);

    // Opening in two steps, so that the costly first may run for the next messages on other
    // threads while this one is filed: `prepare` (any thread, while this object lives) decrypts
    // and verifies with the keys the keyring holds now, and changes nothing; `open(raw,
    // prepared)` (this object's thread) then gives exactly what open(raw) would give at that
    // moment: the prepared result when nothing it depends on changed since, else `raw` opened
    // anew (a key that must be put on trial, a keyring changed meanwhile). Throws as open(raw).
    struct Prepared {
        crypto::Opened opened;
        QByteArray keysVersion;
        bool openAgain = false;  // a key of its Autocrypt header was not in the keyring
        QByteArray admittedHash; // the header's, when its key was there
    };
    [[nodiscard]] Prepared prepare(const QByteArray &raw);
    [[nodiscard]] crypto::Opened open(const QByteArray &raw, Prepared prepared);

    // Records the key of the Autocrypt header of `opened` for `from` (the From address of the
    // opened message) at `now`, when that same key signed the message and is bound to `from`: a
    // header alone proves nothing. The keys of addresses without a pin are capped at
    // MaxUnpinnedKeys: the oldest sightings beyond it are forgotten and their keys removed, so
    // that strangers' mail cannot grow the keyring without end. Returns whether it was recorded.
    // Throws StoreError.
    bool noteKey(const crypto::Opened &opened, const QString &from, const QDateTime &now);

    static constexpr int MaxUnpinnedKeys = 200;

private:
    Profile m_profile;
    crypto::Keyring m_keyring;
    crypto::KeyBook m_book;
    QString m_own;
    // Hashes of keydata already taken (their key kept after a good signature), so that the same
    // header on every message of a sender is not put on trial again.
    QSet<QByteArray> m_admitted;
};

} // namespace mailstore
