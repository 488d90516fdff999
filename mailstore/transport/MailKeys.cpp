/*
 * Gives one profile's mail its OpenPGP handling: outgoing mail is signed, and also encrypted when
 * every recipient's key is in the key book, while incoming mail is opened through crypto::open
 * with a callback that decides which Autocrypt header keys go into the keyring. A header key the
 * keyring has not admitted is imported on trial and kept only when it signed that message and its
 * signer address matches the header's From. Admitted headers are remembered by hash in m_admitted,
 * so later mail from the same sender skips the trial. prepare and open(raw, prepared) split
 * opening: prepare records the keyring version and what it would need, and the second step reuses
 * that result only when nothing changed.
 */
#include "mailstore/transport/MailKeys.h"

#include <QCryptographicHash>

namespace mailstore {

namespace {

// The profile's keyring, holding the keys of the GnuPG home that older profiles kept them in.
crypto::Keyring &withOlderKeys(crypto::Keyring &keyring, const QString &profileDirectory)
{
    (void)keyring.takeOverGnupgHome(crypto::gnupgHome(profileDirectory));
    // Returning the same keyring lets the constructor chain ensureOwnKey inside its initializer
    // list; whatever takeOverGnupgHome reports is deliberately ignored.
    return keyring;
}

} // namespace

// This relies on the header declaring m_keyring before m_own: members are built in declaration
// order, and m_own's initializer already uses m_keyring.
MailKeys::MailKeys(const Profile &profile)
    : m_profile(profile), m_keyring(crypto::keyringHome(profile.directory)),
      m_book(crypto::keyBookPath(profile.directory)),
      m_own(withOlderKeys(m_keyring, profile.directory).ensureOwnKey(profile.address))
{
}

crypto::Protection MailKeys::protection(const QStringList &recipients)
{
    // Starts with the own key as signer and no encryption keys. For recipients a and b where only
    // a has a key, the list is cleared and the message is only signed; an empty recipient list
    // also gives a signed-only message.
    crypto::Protection p{m_profile.address, m_own, {}};
    for (const QString &to : recipients) {
        const QString key = m_book.encryptionKey(to);
        if (key.isEmpty()) {
            p.encryptTo.clear();
            break;
        }
        p.encryptTo << key;
    }
    // The sender's own key is added only when encrypting, so the sender can read their own copy.
    if (!p.encryptTo.isEmpty())
        p.encryptTo << m_own;
    return p;
}

MailKeys::Outgoing MailKeys::protect(const QByteArray &mime, const crypto::Protection &p) const
{
    // The protection level is read from the same encryptTo emptiness that protection() decided, so
    // the two always agree.
    return {crypto::protect(m_keyring, mime, p),
            p.encryptTo.isEmpty() ? Protected::Signed : Protected::Encrypted};
}

namespace {

QByteArray admissionHash(const QByteArray &keydata, const QString &from)
{
    return QCryptographicHash::hash(from.toLower().toUtf8() + '\n' + keydata,
                                    QCryptographicHash::Sha256);
}

} // namespace

namespace {

// Ends a prepared opening early: the message must be opened in its turn anyway.
struct OpenInTurn {};

} // namespace

MailKeys::Prepared MailKeys::prepare(const QByteArray &raw)
{
    Prepared p;
    // The version is taken before decrypting, so a keyring change during or after prepare makes
    // open(raw, prepared) open again.
    p.keysVersion = m_keyring.version();
    try {
        p.opened =
            crypto::open(m_keyring, raw, [&](const QByteArray &keydata, const QString &from) {
                // An empty answer means the key would need a trial import, which prepare must not
                // do because it changes nothing; the throw unwinds out of crypto::open.
                QString known = m_keyring.importedBefore(keydata, from);
                if (known.isEmpty())
                    throw OpenInTurn();
                // The hash is only recorded here; it goes into m_admitted later, on this object's
                // thread, in open(raw, prepared).
                p.admittedHash = admissionHash(keydata, from);
                return known;
            });
    } catch (const OpenInTurn &) {
        p.openAgain = true;
    }
    return p;
}

crypto::Opened MailKeys::open(const QByteArray &raw, Prepared prepared)
{
    // Either case falls back to the one-step overload, which may import or remove keys.
    if (prepared.openAgain || prepared.keysVersion != m_keyring.version())
        return open(raw);
    // What open(raw) leaves behind for a header whose key the keyring holds already.
    if (!prepared.admittedHash.isEmpty())
        m_admitted.insert(prepared.admittedHash);
    return std::move(prepared.opened);
}

crypto::Opened MailKeys::open(const QByteArray &raw)
{
    QString onTrial;
    QString trialFrom;
    QByteArray trialHash;
    crypto::Opened opened =
        crypto::open(m_keyring, raw, [&](const QByteArray &keydata, const QString &from) {
            // The callback runs for the key of the message's Autocrypt header and returns the
            // fingerprint to use, or an empty string to use none.
            const QByteArray hash = admissionHash(keydata, from);
            if (m_admitted.contains(hash))
                return m_keyring.importKey(keydata, from);
            const QString candidate = m_keyring.keyIn(keydata, from);
            if (candidate.isEmpty())
                return QString();
            // A candidate that identify accepts is admitted at once, without a trial.
            if (m_keyring.identify(candidate)) {
                m_admitted.insert(hash);
                return m_keyring.importKey(keydata, from);
            }
            // Anything else is imported for now and judged after the signature check below.
            onTrial = candidate;
            trialFrom = from;
            trialHash = hash;
            return m_keyring.importKey(keydata, from);
        });
    if (onTrial.isEmpty())
        return opened;
    // The trial key stays only when it made this message's signature and the signer address equals
    // the header's From, ignoring case.
    if (opened.signerFingerprint == onTrial &&
        opened.signerAddress.compare(trialFrom, Qt::CaseInsensitive) == 0) {
        m_admitted.insert(trialHash);
        return opened;
    }
    (void)m_keyring.removeKey(onTrial);
    // Cleared so that noteKey refuses to record a key that was taken out again.
    opened.autocryptFingerprint.clear();
    return opened;
}

bool MailKeys::noteKey(const crypto::Opened &opened, const QString &from, const QDateTime &now)
{
    // All four checks must pass: a header key, the same key as signer, a non-empty From, and a
    // From equal to the signer address.
    if (opened.autocryptFingerprint.isEmpty() ||
        opened.autocryptFingerprint != opened.signerFingerprint || from.isEmpty() ||
        from.compare(opened.signerAddress, Qt::CaseInsensitive) != 0)
        return false;
    m_book.sawKey(from, opened.signerFingerprint, now);
    // Each evicted entry is checked against every book entry, so the key of an address pinned to
    // it survives.
    for (const crypto::KnownKey &k : m_book.unpinnedBeyond(MaxUnpinnedKeys)) {
        // A key that another address is pinned to stays in the keyring.
        bool pinnedElsewhere = false;
        for (const crypto::KnownKey &other : m_book.all())
            pinnedElsewhere = pinnedElsewhere || other.pinned == k.fingerprint;
        if (!pinnedElsewhere && k.fingerprint != m_own)
            (void)m_keyring.removeKey(k.fingerprint);
        (void)m_book.forget(k.address);
    }
    return true;
}

} // namespace mailstore
