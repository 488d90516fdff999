#include "mailstore/crypto/KeyBook.h"

namespace mailstore::crypto {

namespace {

KnownKey readRow(const Statement &s)
{
    KnownKey k;
    k.address = s.text(0);
    k.fingerprint = s.isNull(1) ? QString() : s.text(1);
    if (!s.isNull(2))
        k.lastSeen = QDateTime::fromMSecsSinceEpoch(s.integer(2), Qt::UTC);
    k.pinned = s.isNull(3) ? QString() : s.text(3);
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
}

void KeyBook::sawKey(const QString &address, const QString &fingerprint, const QDateTime &when)
{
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
    Statement s =
        m_db.prepare("SELECT address, fingerprint, last_seen, pinned FROM keys WHERE address = ?1");
    s.bind(1, normalised(address));
    if (!s.step())
        return std::nullopt;
    return readRow(s);
}

void KeyBook::pin(const QString &address, const QString &fingerprint)
{
    Statement s = m_db.prepare("INSERT INTO keys (address, pinned) VALUES (?1, ?2)"
                               " ON CONFLICT(address) DO UPDATE SET pinned = ?2");
    s.bind(1, normalised(address)).bind(2, fingerprint.toUpper());
    s.run();
}

bool KeyBook::forget(const QString &address)
{
    Statement s = m_db.prepare("DELETE FROM keys WHERE address = ?1");
    s.bind(1, normalised(address));
    s.run();
    return m_db.changes() > 0;
}

QList<KnownKey> KeyBook::all()
{
    Statement s =
        m_db.prepare("SELECT address, fingerprint, last_seen, pinned FROM keys ORDER BY address");
    QList<KnownKey> keys;
    while (s.step())
        keys.append(readRow(s));
    return keys;
}

QString KeyBook::encryptionKey(const QString &address)
{
    const std::optional<KnownKey> k = find(address);
    if (!k)
        return {};
    return k->pinned.isEmpty() ? k->fingerprint : k->pinned;
}

QString keyBookPath(const QString &profileDirectory)
{
    return profileDirectory + QStringLiteral("/keys.sqlite");
}

} // namespace mailstore::crypto
