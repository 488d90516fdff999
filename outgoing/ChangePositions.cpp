/*
 * Keeps, for each store entry id, the number of the last journal change handled. It reads a
 * tab-separated file at the first query and rewrites the whole file when a position advances. Ids
 * are upper-cased on every lookup, insert and load, so ids that differ only in case share one
 * position. Read and write failures are logged through noteInLog and never thrown, and the
 * positions in memory stay in use.
 */
#include "outgoing/ChangePositions.h"

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"

#include <QStringList>

namespace {
// Far more than any number of stores; a larger file is not ours.
constexpr qint64 MaxFileSize = 1 << 20;

// Raises and catches the text as an Exception so that LoggedWhenRaised, called inside the handler,
// records it; the caller never sees an error.
void noteInLog(const QString &text)
{
    try {
        throw Exception(text);
    } catch (const Exception &) {
        LoggedWhenRaised();
        // Logged when raised; the positions go on in memory.
    }
}
} // namespace

void ChangePositions::setFileName(const QString &path)
{
    m_path = path;
    m_loaded = false;
    m_positions.clear();
}

std::optional<qint64> ChangePositions::position(const QString &storeId)
{
    load();
    const auto found = m_positions.constFind(storeId.toUpper());
    if (found == m_positions.constEnd())
        return std::nullopt;
    return *found;
}

void ChangePositions::setHandled(const QString &storeId, qint64 seq)
{
    load();
    const QString key = storeId.toUpper();
    const auto found = m_positions.constFind(key);
    // Positions only move forward, and an equal one skips the write: with 12 stored, 10 or 12
    // returns here, while 13 replaces it and saves.
    if (found != m_positions.constEnd() && *found >= seq)
        return;
    m_positions.insert(key, seq);
    save();
}

void ChangePositions::load()
{
    if (m_loaded)
        return;
    m_loaded = true;
    m_positions.clear();
    if (m_path.isEmpty() || entryKind(m_path) == EntryKind::Missing)
        return;
    const std::optional<QByteArray> data = readRegularFile(m_path, MaxFileSize);
    if (!data) {
        noteInLog(QStringLiteral("The change positions in %1 cannot be read; the changes made "
                                 "from now on are shared")
                      .arg(m_path));
        return;
    }
    for (const QByteArray &line : data->split('\n')) {
        // A line such as "ABC\t42" maps ABC to 42. Lines without exactly two fields, with a
        // negative or unparsable number, or with an empty id are skipped, and a repeated id keeps
        // its last value.
        const QList<QByteArray> fields = line.trimmed().split('\t');
        bool ok = false;
        const qint64 seq = fields.size() == 2 ? fields[1].toLongLong(&ok) : 0;
        if (ok && seq >= 0 && !fields[0].isEmpty())
            m_positions.insert(QString::fromLatin1(fields[0]).toUpper(), seq);
    }
}

void ChangePositions::save()
{
    if (m_path.isEmpty())
        return;
    QByteArray data;
    for (auto it = m_positions.cbegin(); it != m_positions.cend(); ++it)
        data += it.key().toLatin1() + '\t' + QByteArray::number(it.value()) + '\n';
    // Unsynced: a power loss that takes the newest position hands those changes over again.
    if (!writeFileAtomically(m_path, data, Durability::Unsynced))
        noteInLog(QStringLiteral("The change positions cannot be saved to %1").arg(m_path));
}
