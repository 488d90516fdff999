#pragma once

// Times and time zones of iCalendar text, through libical: reading a DATE or DATE-TIME value as a
// time in UTC, writing one back in the form it had (UTC, a TZID, floating, a date), and the
// VTIMEZONEs a calendar carries. What a time means for a message (which property, which
// component) is ICalendarItem.cpp's business; not for use outside this folder. Every call is
// made under libraryLock(), as all calls into libical are.

#include "mailstore/vdir/ItemText.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <libical/ical.h>
#include <optional>

namespace mailstore::vdir::detail {

// How a time is written: in UTC ("Z"), in a time zone (TZID), as local time without a zone
// (floating, read as this computer's time), or as a date (VALUE=DATE).
enum class TimeForm { Utc, Zoned, Floating, Date };

// A time as the message holds it (in UTC) with the form it is written in.
struct When {
    QDateTime utc;
    TimeForm form = TimeForm::Utc;
    QString tzid; // with TimeForm::Zoned only
};

// The time value of a DTSTART, DTEND, DUE, EXDATE, RDATE or COMPLETED as libical holds it;
// nothing when the property holds no time (absent, another value type, an RDATE's period).
[[nodiscard]] std::optional<icaltimetype> timeValue(icalproperty *p);

// The time such a property stands for; nothing when it holds no valid time. A TZID is looked up
// among the VTIMEZONEs of `root` (the calendar; may be null), then among the system's zones; a
// time in a zone that neither knows is read as local time, like a floating one (and written back
// the same way).
[[nodiscard]] std::optional<When> whenOf(icalcomponent *root, icalproperty *p);
// The time of the first property of `kind` in `c`; nothing when it has none.
[[nodiscard]] std::optional<When> whenOf(icalcomponent *root, icalcomponent *c,
                                         icalproperty_kind kind);

// A new property of `kind` holding `when` in its form (a TZID as the parameter of that name,
// converted through the zone of that name as whenOf() finds it). The caller owns it.
[[nodiscard]] icalproperty *timeProperty(icalcomponent *root, icalproperty_kind kind,
                                         const When &when);

// The changes of offset libical works out for the VTIMEZONE `vtimezone` (see
// ItemLimits::zoneChanges), without working them out. Throws StoreError naming the zone when it
// has a rule that is not a plain yearly change (anything else could make libical expand millions
// of changes), ItemLimitError when it has more rules than `limits` allow or an observance that
// starts before their earliest year.
[[nodiscard]] qint64 checkTimeZone(icalcomponent *vtimezone, const ItemLimits &limits);

// The instances the recurrence rule `rule` may make in a year, at most (its frequency over its
// interval, times each BY list's length, never more than its COUNT), without expanding it.
[[nodiscard]] qint64 instancesPerYear(const icalrecurrencetype &rule);

// Gives the calendar `root` a VTIMEZONE for every TZID that `items` (its item's components) use
// and drops those no longer used. A calendar's own VTIMEZONE of a TZID stays as it is; a missing
// one is the system's zone of that name, cut to the changes from a day before the earliest time
// that uses it (a TZID the system does not know, or UTC, gets none). The VTIMEZONEs come first
// among the calendar's components, as most programs write them.
void placeTimeZones(icalcomponent *root, const QList<icalcomponent *> &items);

// Now, in UTC: a DTSTAMP.
[[nodiscard]] icaltimetype nowUtc();

} // namespace mailstore::vdir::detail
