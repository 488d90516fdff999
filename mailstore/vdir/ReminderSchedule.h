#pragma once
// When the reminders of appointments and tasks are due: the occurrences of an item (its
// recurrence counted in the item's own time zone, so a weekly 09:00 in Berlin stays 09:00 across
// daylight saving time), each reminding its minutes before it starts, less the occurrences left
// out (EXDATE) and those the person acknowledged. Pure computation: nothing here reads a store
// or the clock.
#include "mailstore/core/Store.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <optional>

namespace mailstore::vdir {

// The message property holding when the person last dismissed an item's reminder (UTC,
// iCalendar's ACKNOWLEDGED of the reminder's alarm). An occurrence whose trigger is at or before
// it counts as acknowledged; later occurrences still remind.
inline const QString ReminderAcknowledgedProperty = QStringLiteral("ReminderAcknowledged");

// An item's reminder as its message properties state it.
struct Reminder {
    QString subject;
    QDateTime start;             // UTC: the start of the first occurrence
    QTimeZone zone;              // the zone its recurrence is counted in
    QString rule;                // an RRULE value; empty when it does not recur by rule
    QList<QDateTime> exceptions; // UTC starts left out
    QList<QDateTime> extraDates; // UTC starts added (RDATE)
    int minutesBefore = 0;
    QDateTime acknowledged; // UTC; invalid when never acknowledged
};

// One occurrence that reminds.
struct ReminderOccurrence {
    QDateTime start;   // UTC
    QDateTime trigger; // UTC: start less the reminder's minutes
    friend bool operator==(const ReminderOccurrence &, const ReminderOccurrence &) = default;
};

// The reminder of an appointment (`Start`) or an open task (`StartDate`, else `DueDate`) with
// `ReminderSet`; nothing for any other message, a completed task, or one without a valid time.
// The zone is the item's `TimeZoneDescription` (an IANA name or a Windows zone name); an
// all-day item counts in UTC, any other item without a known zone in this computer's zone.
[[nodiscard]] std::optional<Reminder> reminderOf(const MessageData &message);

// The occurrences whose trigger lies after `from` and at or before `to`, earliest first, at most
// `limit` of them, none acknowledged or left out. A rule libical cannot read, or one busier than
// hourly, counts as none (the first start alone reminds). Never throws.
[[nodiscard]] QList<ReminderOccurrence> dueBetween(const Reminder &reminder, const QDateTime &from,
                                                   const QDateTime &to, int limit);

} // namespace mailstore::vdir
