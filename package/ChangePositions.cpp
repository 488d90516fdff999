/*
 * Keeps, for each store, the saved position and, in memory only, the newest change seen and the
 * set of failed changes. Store ids are compared in upper case. The file is loaded at the first
 * question and rewritten whole each time a saved position moves forward.
 */
#include "package/ChangePositions.h"

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"

#include <QStringList>

#include <algorithm>

namespace {
// Far more than any number of stores; a larger file is not ours.
constexpr qint64 MaxFileSize = 1 << 20;

} // namespace

void ChangePositions::setFileName(const QString &path)
{
    // Clearing m_loaded makes the next question read the new file instead of keeping the old data.
    m_path = path;
    m_loaded = false;
    m_stores.clear();
}

std::optional<qint64> ChangePositions::position(const QString &storeId)
{
    load();
    const auto found = m_stores.constFind(storeId.toUpper());
    if (found == m_stores.constEnd())
        return std::nullopt;
    return found->saved;
}

bool ChangePositions::isDone(const QString &storeId, qint64 seq)
{
    load();
    const auto found = m_stores.constFind(storeId.toUpper());
    // After load, seen equals saved, so every change up to the saved position counts as done.
    return found != m_stores.constEnd() && seq <= found->seen && !found->failed.contains(seq);
}

void ChangePositions::setHandled(const QString &storeId, qint64 seq)
{
    note(storeId, seq, Outcome::Handled);
}

void ChangePositions::setFailed(const QString &storeId, qint64 seq)
{
    note(storeId, seq, Outcome::Failed);
}

void ChangePositions::note(const QString &storeId, qint64 seq, Outcome outcome)
{
    load();
    Store &store = m_stores[storeId.toUpper()];
    // A retry that now succeeds is reported as Handled and so leaves the failed set.
    if (outcome == Outcome::Failed)
        store.failed.insert(seq);
    else
        store.failed.remove(seq);
    store.seen = std::max(store.seen, seq);
    settle(store);
}

QHash<QString, qint64> ChangePositions::retries() const
{
    QHash<QString, qint64> due;
    for (auto it = m_stores.cbegin(); it != m_stores.cend(); ++it)
        if (!it->failed.isEmpty())
            due.insert(it.key(), it->saved);
    return due;
}

// Moves the saved position as far as nothing failed, and saves it when it moved.
void ChangePositions::settle(Store &store)
{
    // For example, with saved at 5, change 6 handled, 7 failed and 8 handled, seen is 8 and failed
    // is {7}, so 6 is saved. Once 7 is handled the set is empty and the position jumps to 8.
    qint64 position = store.seen;
    for (const qint64 seq : std::as_const(store.failed))
        position = std::min(position, seq - 1);
    // The position never moves back; a failure at or below saved leaves it alone.
    if (position <= store.saved)
        return;
    store.saved = position;
    save();
}

void ChangePositions::load()
{
    if (m_loaded)
        return;
    // Set before reading, so an unreadable file is not tried again and the run starts with no
    // positions.
    m_loaded = true;
    m_stores.clear();
    if (m_path.isEmpty() || entryKind(m_path) == EntryKind::Missing)
        return;
    const std::optional<QByteArray> data = readRegularFile(m_path, MaxFileSize);
    if (!data) {
        NoteInLog(QStringLiteral("The change positions in %1 cannot be read; the changes made "
                                 "from now on are shared")
                      .arg(m_path));
        return;
    }
    for (const QByteArray &line : data->split('\n')) {
        // Trimming drops a CR and blanks; lines without exactly two fields, a number that parses
        // and is not negative, and an id are skipped.
        const QList<QByteArray> fields = line.trimmed().split('\t');
        bool ok = false;
        const qint64 seq = fields.size() == 2 ? fields[1].toLongLong(&ok) : 0;
        if (ok && seq >= 0 && !fields[0].isEmpty())
            m_stores.insert(QString::fromLatin1(fields[0]).toUpper(), Store{seq, seq, {}});
    }
}

void ChangePositions::save()
{
    if (m_path.isEmpty())
        return;
    QByteArray data;
    // Each store is written with its saved position, never with seen.
    for (auto it = m_stores.cbegin(); it != m_stores.cend(); ++it)
        data += it.key().toLatin1() + '\t' + QByteArray::number(it->saved) + '\n';
    // Unsynced: a power loss that takes the newest position hands those changes over again.
    if (!writeFileAtomically(m_path, data, Durability::Unsynced))
        NoteInLog(QStringLiteral("The change positions cannot be saved to %1").arg(m_path));
}
