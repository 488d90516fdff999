#pragma once

#include <QHash>
#include <QSet>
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
//
// A change whose handling failed (a full disk) holds the saved position just before it, while
// the changes after it are handled as they come; the poll asks the store for the events after
// the held position again (`retries`), and of those only the failed ones are handled once more
// (`isDone` tells the others). Once none has failed, the position moves on to the newest change.
class ChangePositions {
public:
    // Names the file; it is read at the first question. An empty name keeps nothing on disk.
    void setFileName(const QString &path);

    // The number of the last change of `storeId` handled (or held before a failed one); none for
    // a store never seen (or when the file cannot be read, which the error log then says).
    [[nodiscard]] std::optional<qint64> position(const QString &storeId);

    // True when change `seq` of `storeId` was handled in this run and did not fail: an event
    // raised again for a retry that is to be left alone.
    [[nodiscard]] bool isDone(const QString &storeId, qint64 seq);

    // Notes that change `seq` of `storeId` was handled and saves the file when the position
    // moved forward. Never throws: a file that cannot be written is logged once per failure,
    // and the changes since the last saved position are handled again after a restart.
    void setHandled(const QString &storeId, qint64 seq);

    // Notes that handling change `seq` of `storeId` failed: the saved position stays before it
    // until a retry handles it. Never throws.
    void setFailed(const QString &storeId, qint64 seq);

    // The stores with a failed change, each with the position to raise the events after.
    [[nodiscard]] QHash<QString, qint64> retries() const;

private:
    struct Store {
        qint64 saved = 0;
        qint64 seen = 0;
        QSet<qint64> failed;
    };
    enum class Outcome { Handled, Failed };
    void note(const QString &storeId, qint64 seq, Outcome outcome);
    void load();
    void settle(Store &store);
    void save();

    QString m_path;
    bool m_loaded = false;
    QHash<QString, Store> m_stores;
};
