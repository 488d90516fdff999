#pragma once

#include "mailstore/vdir/ReminderSchedule.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace mailstore {
class ProfileStores;
}

// The reminders of the profile's appointments and tasks (every calendar and task folder of every
// store, shared ones included) as desktop notifications through org.freedesktop.Notifications,
// with the actions "Snooze" and "Dismiss".
//
// One single-shot timer (`timer()`) stands for the next thing due: a trigger or a snoozed
// reminder. When it fires, each item shows its latest occurrence whose trigger passed since the
// last look, once; so does waking from sleep (logind's PrepareForSleep(false)), which shows a
// reminder missed while asleep once and never a flood of an item's past occurrences. "Dismiss"
// writes the time on the item (`ReminderAcknowledged`, the alarm's ACKNOWLEDGED): a change made
// here, saved like any other, so it travels to the folder's other computers; it covers that
// occurrence and the ones before it, never a later one. "Snooze" shows the reminder again after
// `SnoozeInterval`. The items are read again every `RefreshInterval` when a store's
// journal moved (and after each change made here), so edits made elsewhere count from then on.
class Reminders : public QObject {
    Q_OBJECT
public:
    // Where the notification service and logind are reached: the session bus and the system bus
    // in the program; tests give one private bus for both.
    struct Buses {
        QDBusConnection notifications;
        QDBusConnection login;
    };
    using Clock = std::function<QDateTime()>;

    static constexpr std::chrono::minutes SnoozeInterval{5};
    static constexpr std::chrono::minutes RefreshInterval{1};
    // How far ahead the next trigger is looked for; the refresh looks again.
    static constexpr int LookAheadDays = 400;
    // The longest the timer is set for: a later trigger is set again on the way.
    static constexpr std::chrono::hours LongestWait{24};

    // Reads the items of `stores` (kept for the object's life) and sets the timer. Counts as
    // seen everything that was due before now: only what falls due from now on reminds. Never
    // throws: a store that cannot be read is logged and read again at the next refresh.
    Reminders(std::shared_ptr<mailstore::ProfileStores> stores, Buses buses,
              QObject *parent = nullptr);
    ~Reminders() override;

    // The timer of the next trigger or snoozed reminder (single shot, inactive when nothing is
    // due within LookAheadDays); its timeout shows what is due by the clock.
    [[nodiscard]] QTimer &timer() { return m_timer; }
    // The timer that reads the items again (every RefreshInterval).
    [[nodiscard]] QTimer &refreshTimer() { return m_refresh; }
    // Replaces the clock (UTC now) the object goes by; tests set one. Sets the timer again.
    void setClock(Clock clock);
    // Reads the items again and sets the timer.
    void refresh();

    // A notification on show: the item, its occurrence and what it said.
    struct Shown {
        QString entryId;
        QString subject;
        mailstore::vdir::ReminderOccurrence occurrence;
        QDateTime showAgainAt; // snoozed: when it shows again
    };
    // The notifications shown and not yet answered, by the id the service gave them.
    [[nodiscard]] const QHash<uint, Shown> &showing() const { return m_showing; }

signals:
    // A reminder went to the notification service (`id` is the service's, 0 when the call
    // failed: the service is missing, say).
    void notified(uint id, const QString &entryId);

private slots:
    // The notification service's and logind's signals.
    void actionInvoked(uint id, const QString &action);
    void notificationClosed(uint id, uint reason);
    void prepareForSleep(bool sleeping);

private:
    struct Item {
        QString entryId;
        QByteArray version; // its change key: what is worked out below holds while it stays
        mailstore::vdir::Reminder reminder;
        // Its next trigger after the last look, when one lies before `knownUntil`; worked out
        // again once it is shown, the item changes or `knownUntil` comes near (a recurrence
        // far in the past costs milliseconds to follow).
        std::optional<QDateTime> next;
        QDateTime knownUntil;
    };
    void readItems();
    void schedule();
    void showDue();
    void show(Shown shown);
    void acknowledge(const Shown &shown);

    std::shared_ptr<mailstore::ProfileStores> m_stores;
    Buses m_buses;
    Clock m_clock;
    QList<Item> m_items;
    QList<qint64> m_journalAt; // each store's last journal entry when the items were read
    QList<Shown> m_snoozed;
    QHash<uint, Shown> m_showing;
    QDateTime m_seenUntil; // every trigger up to here was shown or lay before the start
    QTimer m_timer;
    QTimer m_refresh;
};
