/*
 * Keeps a SQLite table of correspondents' OpenPGP keys, one row per address. Each row holds the
 * last fingerprint seen and when, plus a separately pinned fingerprint and the source of that pin.
 * sawKey and pin upsert different columns of the same row, so neither overwrites the other.
 * readRow turns each selected row into a KnownKey for find, unpinnedBeyond and all. Every method
 * that takes an address trims it and lower-cases it, and fingerprints are stored upper-cased.
 */
#include "mailstore/crypto/KeyBook.h"

#include <algorithm>

namespace mailstore::crypto {

namespace {

// The column order must match every SELECT: address, fingerprint, last_seen, pinned, pin_source. A
// NULL last_seen leaves lastSeen invalid, and a missing or unknown pin source reads as Earlier.
KnownKey readRow(const Statement &s)
{
    KnownKey k;
    k.address = s.text(0);
    k.fingerprint = s.isNull(1) ? QString() : s.text(1);
    if (!s.isNull(2))
        k.lastSeen = QDateTime::fromMSecsSinceEpoch(s.integer(2), Qt::UTC);
    k.pinned = s.isNull(3) ? QString() : s.text(3);
    k.pinSource =
        s.isNull(4) ? PinSource::Earlier : pinSourceNamed(s.text(4)).value_or(PinSource::Earlier);
    return k;
}

QString normalised(const QString &address)
{
    return address.trimmed().toLower();
}

} // namespace

KeyBook::KeyBook(const QString &path) : m_db(path, Database::OpenMode::CreateIfMissing)
{
    m_db.exec("CREATE TABLE IF NOT EXISTS keys ("
              " address TEXT PRIMARY KEY,"
              " fingerprint TEXT,"
              " last_seen INTEGER,"
              " pinned TEXT)");
    // Books made before pin sources were kept gain the column; their pins read as Earlier.
    bool hasSource = false;
    // Column 1 of each table_info row is a column name; all rows are scanned.
    Statement columns = m_db.prepare("PRAGMA table_info(keys)");
    while (columns.step())
        hasSource = hasSource || columns.text(1) == u"pin_source";
    if (!hasSource)
        m_db.exec("ALTER TABLE keys ADD COLUMN pin_source TEXT");
}

void KeyBook::sawKey(const QString &address, const QString &fingerprint, const QDateTime &when)
{
    // The upsert leaves pinned and pin_source untouched.
    Statement s =
        m_db.prepare("INSERT INTO keys (address, fingerprint, last_seen) VALUES (?1, ?2, ?3)"
                     " ON CONFLICT(address) DO UPDATE SET fingerprint = ?2, last_seen = ?3");
    s.bind(1, normalised(address)).bind(2, fingerprint.toUpper());
    if (when.isValid())
        s.bind(3, when.toMSecsSinceEpoch());
    else
        s.bindNull(3);
    s.run();
}

std::optional<KnownKey> KeyBook::find(const QString &address)
{
    Statement s = m_db.prepare(
        "SELECT address, fingerprint, last_seen, pinned, pin_source FROM keys WHERE address = ?1");
    s.bind(1, normalised(address));
    if (!s.step())
        return std::nullopt;
    return readRow(s);
}

void KeyBook::pin(const QString &address, const QString &fingerprint, PinSource source)
{
    // Pinning an address never seen creates a row with NULL fingerprint and last_seen.
    Statement s = m_db.prepare("INSERT INTO keys (address, pinned, pin_source) VALUES (?1, ?2, ?3)"
                               " ON CONFLICT(address) DO UPDATE SET pinned = ?2, pin_source = ?3");
    s.bind(1, normalised(address)).bind(2, fingerprint.toUpper()).bind(3, pinSourceName(source));
    s.run();
}

bool KeyBook::unpin(const QString &address)
{
    // Because of the "pinned IS NOT NULL" condition, changes() reports whether a pin existed; the
    // row itself stays.
    Statement s = m_db.prepare("UPDATE keys SET pinned = NULL, pin_source = NULL WHERE address = "
                               "?1 AND pinned IS NOT NULL");
    s.bind(1, normalised(address));
    s.run();
    return m_db.changes() > 0;
}

QList<KnownKey> KeyBook::unpinnedBeyond(int keep)
{
    Statement s =
        m_db.prepare("SELECT address, fingerprint, last_seen, pinned, pin_source FROM keys"
                     " WHERE pinned IS NULL AND fingerprint IS NOT NULL"
                     " ORDER BY last_seen DESC, address LIMIT -1 OFFSET ?1");
    // OFFSET skips the `keep` most recently seen unpinned rows, LIMIT -1 returns all the rest, and
    // a negative keep counts as 0. Rows with only a pin and no fingerprint are never listed.
    s.bind(1, qint64(std::max(keep, 0)));
    QList<KnownKey> keys;
    // Prepending reverses the descending order, so the least recently seen rows come first. SQLite
    // sorts NULL last_seen last when descending, so those rows end up at the front. For example,
    // keep 2 with rows seen on days 5, 4, 3 and 1 skips days 5 and 4 and returns [1, 3].
    while (s.step())
        keys.prepend(readRow(s));
    return keys;
}

bool KeyBook::forget(const QString &address)
{
    // Deletes the whole row, pin included.
    Statement s = m_db.prepare("DELETE FROM keys WHERE address = ?1");
    s.bind(1, normalised(address));
    s.run();
    return m_db.changes() > 0;
}

QList<KnownKey> KeyBook::all()
{
    Statement s = m_db.prepare(
        "SELECT address, fingerprint, last_seen, pinned, pin_source FROM keys ORDER BY address");
    QList<KnownKey> keys;
    while (s.step())
        keys.append(readRow(s));
    return keys;
}

QString KeyBook::encryptionKey(const QString &address)
{
    const std::optional<KnownKey> k = find(address);
    // Only the pinned fingerprint counts; a key merely seen gives an empty result.
    return k ? k->pinned : QString();
}

QString pinSourceName(PinSource source)
{
    switch (source) {
    case PinSource::Earlier:
        return QStringLiteral("earlier");
    case PinSource::Receipt:
        return QStringLiteral("receipt");
    case PinSource::Person:
        return QStringLiteral("person");
    case PinSource::Verified:
        return QStringLiteral("verified");
    }
    // Reached only for a value outside the four listed.
    return QStringLiteral("earlier");
}

std::optional<PinSource> pinSourceNamed(const QString &name)
{
    // Inverts pinSourceName by trying each source; an unknown name gives nullopt, which readRow
    // turns into Earlier.
    for (const PinSource source :
         {PinSource::Earlier, PinSource::Receipt, PinSource::Person, PinSource::Verified})
        if (pinSourceName(source) == name)
            return source;
    return std::nullopt;
}

QString keyBookPath(const QString &profileDirectory)
{
    return profileDirectory + QStringLiteral("/keys.sqlite");
}

} // namespace mailstore::crypto
