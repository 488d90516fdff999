#include "mailstore/vdir/ReminderSchedule.h"

#include "mailstore/vdir/ItemTextPrivate.h"

#include <QMutexLocker>

#include <algorithm>
#include <functional>
#include <libical/ical.h>
#include <memory>
#include <tuple>

namespace mailstore::vdir {

namespace {

const QString True = QStringLiteral("True");

// A rule is followed for this many instances at most: it bounds the work a hostile rule can
// cause to about a second. A rule with COUNT is followed from its start, so an hourly one
// reminds for 22 years, a daily one for 550.
constexpr int MaxRuleSteps = 200000;

QTimeZone zoneNamed(const QString &name)
{
    if (name.isEmpty())
        return {};
    QTimeZone zone(name.toUtf8());
    if (!zone.isValid())
        zone = QTimeZone(QTimeZone::windowsIdToDefaultIanaId(name.toUtf8()));
    return zone;
}

QList<QDateTime> utcList(const QString &text)
{
    QList<QDateTime> list;
    for (const QString &part : text.split(u',', Qt::SkipEmptyParts))
        if (const std::optional<QDateTime> t = detail::utcTime(part.trimmed()))
            list.append(*t);
    return list;
}

icaltimetype floating(const QDateTime &local)
{
    icaltimetype t = icaltime_null_time();
    t.year = local.date().year();
    t.month = local.date().month();
    t.day = local.date().day();
    t.hour = local.time().hour();
    t.minute = local.time().minute();
    t.second = local.time().second();
    t.is_date = 0;
    return t;
}

QDateTime inZone(const icaltimetype &t, const QTimeZone &zone)
{
    return QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second), zone)
        .toUTC();
}

// Whether the wall-clock time `a` comes before `b` (icaltime_compare works out zones, which costs
// far more than the instance itself).
bool before(const icaltimetype &a, const icaltimetype &b)
{
    return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second) <
           std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second);
}

struct IteratorFree {
    void operator()(icalrecur_iterator *it) const { icalrecur_iterator_free(it); }
};

// The starts the rule makes, in UTC, in order, handed to `take` until it says to stop (returns
// false). Starts more than a day before `skipBefore` are left out (a day covers any zone offset):
// a rule without COUNT is started there, one with COUNT passes them by.
void ruleStarts(const Reminder &reminder, const QDateTime &skipBefore,
                const std::function<bool(const QDateTime &)> &take)
{
    const QMutexLocker lock(&detail::libraryLock());
    icalerror_clear_errno();
    icalrecurrencetype rule = icalrecurrencetype_from_string(reminder.rule.toUtf8().constData());
    // A rule busier than hourly is refused, as the item limits refuse it in a file (a message
    // file from a peer brings its rule unchecked).
    if (rule.freq == ICAL_NO_RECURRENCE || rule.freq == ICAL_SECONDLY_RECURRENCE ||
        rule.freq == ICAL_MINUTELY_RECURRENCE) {
        (void)take(reminder.start);
        return;
    }
    // The rule counts in the item's zone, as wall-clock times; an UNTIL in UTC is that zone's
    // wall clock at that instant.
    if (!icaltime_is_null_time(rule.until) && !rule.until.is_date && icaltime_is_utc(rule.until))
        rule.until = floating(inZone(rule.until, QTimeZone::utc()).toTimeZone(reminder.zone));
    const std::unique_ptr<icalrecur_iterator, IteratorFree> it(
        icalrecur_iterator_new(rule, floating(reminder.start.toTimeZone(reminder.zone))));
    if (!it) {
        (void)take(reminder.start);
        return;
    }
    const icaltimetype skip = floating(skipBefore.addDays(-1).toTimeZone(reminder.zone));
    // A rule without COUNT may start where it matters; one with COUNT is counted from its start.
    if (rule.count == 0 && before(floating(reminder.start.toTimeZone(reminder.zone)), skip))
        (void)icalrecur_iterator_set_start(it.get(), skip);
    for (int step = 0; step < MaxRuleSteps; ++step) {
        const icaltimetype next = icalrecur_iterator_next(it.get());
        if (icaltime_is_null_time(next))
            break;
        if (before(next, skip))
            continue;
        if (!take(inZone(next, reminder.zone)))
            break;
    }
}

} // namespace

std::optional<Reminder> reminderOf(const MessageData &message)
{
    const auto &p = message.properties;
    if (p.value(QStringLiteral("ReminderSet")) != True)
        return std::nullopt;
    const bool task = message.messageClass.startsWith(u"IPM.Task", Qt::CaseInsensitive);
    if (task && p.value(QStringLiteral("Complete")) == True)
        return std::nullopt;
    std::optional<QDateTime> start;
    if (task) {
        start = detail::utcTime(p.value(QStringLiteral("StartDate")));
        if (!start)
            start = detail::utcTime(p.value(QStringLiteral("DueDate")));
    } else if (message.messageClass.startsWith(u"IPM.Appointment", Qt::CaseInsensitive)) {
        start = detail::utcTime(p.value(QStringLiteral("Start")));
    }
    if (!start)
        return std::nullopt;
    Reminder r;
    r.subject = message.subject;
    r.start = *start;
    r.zone = zoneNamed(p.value(QStringLiteral("TimeZoneDescription")));
    if (!r.zone.isValid())
        r.zone = p.value(QStringLiteral("AllDayEvent")) == True ? QTimeZone::utc()
                                                                : QTimeZone::systemTimeZone();
    if (!task) {
        r.rule = p.value(QStringLiteral("RecurrenceRule"));
        r.exceptions = utcList(p.value(QStringLiteral("RecurrenceExceptionDates")));
        r.extraDates = utcList(p.value(QStringLiteral("RecurrenceDates")));
    }
    bool ok = false;
    r.minutesBefore = std::max(0, p.value(QStringLiteral("ReminderMinutesBeforeStart")).toInt(&ok));
    if (!ok)
        r.minutesBefore = 15; // Outlook's default
    if (const std::optional<QDateTime> ack = detail::utcTime(p.value(ReminderAcknowledgedProperty)))
        r.acknowledged = *ack;
    return r;
}

QList<ReminderOccurrence> dueBetween(const Reminder &reminder, const QDateTime &from,
                                     const QDateTime &to, int limit)
{
    const qint64 lead = qint64(reminder.minutesBefore) * 60;
    const auto counts = [&](const QDateTime &start) {
        const QDateTime trigger = start.addSecs(-lead);
        return trigger > from && trigger <= to && !reminder.exceptions.contains(start) &&
               !(reminder.acknowledged.isValid() && reminder.acknowledged >= trigger);
    };
    QList<QDateTime> starts;
    qsizetype counted = 0;
    const auto take = [&](const QDateTime &start) {
        if (start.addSecs(-lead) > to)
            return false;
        starts.append(start);
        if (counts(start))
            ++counted;
        return counted < limit;
    };
    if (reminder.rule.isEmpty())
        (void)take(reminder.start);
    else
        ruleStarts(reminder, from.addSecs(lead), take);
    starts.append(reminder.extraDates);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    QList<ReminderOccurrence> due;
    for (const QDateTime &start : std::as_const(starts)) {
        if (due.size() >= limit)
            break;
        if (counts(start))
            due.append({start, start.addSecs(-lead)});
    }
    return due;
}

} // namespace mailstore::vdir
