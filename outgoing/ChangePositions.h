#pragma once

#include <QHash>
#include <QString>

#include <optional>

// How far the program has handled each store's change journal. Kept in a small file of its own,
// so that the changes made while the program was not running, or whose store event a crash
// swallowed, are handled at the next start: the program asks each store for the events after
// its position (StoreEvents.h).
//
// The file has one line per store: the store's entry id, a tab, the number of the last change
// handled. A position is saved after its change was handled, so a crash in between hands that
// change over once more; its export is then made again, which the receiver takes as the same
// content.
class ChangePositions {
public:
    // Names the file; it is read at the first question. An empty name keeps nothing on disk.
    void setFileName(const QString &path);

    // The number of the last change of `storeId` handled; none for a store never seen (or when
    // the file cannot be read, which the error log then says).
    [[nodiscard]] std::optional<qint64> position(const QString &storeId);

    // Notes that change `seq` of `storeId` was handled and saves the file when the position
    // moved forward. Never throws: a file that cannot be written is logged once per failure,
    // and the changes since the last saved position are handled again after a restart.
    void setHandled(const QString &storeId, qint64 seq);

private:
    void load();
    void save();

    QString m_path;
    bool m_loaded = false;
    QHash<QString, qint64> m_positions;
};
