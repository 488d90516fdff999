/*
 * Converts iCalendar DATE and DATE-TIME values to and from UTC QDateTimes through libical,
 * resolving a TZID first against the calendar's own VTIMEZONEs and then against libical's built-in
 * zones. whenOf reads a property into a When, and timeProperty writes a When back in the same form
 * through the same zoneOf lookup, so a round trip passes through one zone. checkTimeZone and
 * instancesPerYear estimate how much libical would expand from the shape of the rules alone.
 * placeTimeZones rewrites a calendar's VTIMEZONE set and relies on whenOf to find the earliest
 * zoned time. The shared ZoneCache is a function-local static with no lock of its own.
 */
#include "mailstore/vdir/ICalendarTime.h"

#include "mailstore/vdir/ItemTextPrivate.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <functional>

namespace mailstore::vdir::detail {

namespace {

// The TZID parameter of a property; empty when it has none.
QString tzidOf(icalproperty *p)
{
    // A missing parameter gives an empty string, so callers treat "no TZID" and an empty TZID
    // alike.
    const char *tzid = icalproperty_get_parameter_as_string(p, "TZID");
    return tzid ? QString::fromUtf8(tzid) : QString();
}

// The TZID a VTIMEZONE defines, as text; empty when it has none.
QString zoneName(icalcomponent *vtimezone)
{
    icalproperty *p = icalcomponent_get_first_property(vtimezone, ICAL_TZID_PROPERTY);
    const icalvalue *v = p ? icalproperty_get_value(p) : nullptr;
    // A TZID whose value is not text counts as unnamed; placeTimeZones never records an empty
    // TZID, so it drops such a VTIMEZONE.
    if (!v || icalvalue_isa(v) != ICAL_TEXT_VALUE)
        return {};
    const char *text = icalvalue_get_text(v);
    return text ? QString::fromUtf8(text) : QString();
}

// Children are copied into a list first because get_first/get_next keep one cursor inside c;
// placeTimeZones removes and adds components while looping over these lists.
QList<icalcomponent *> children(icalcomponent *c, icalcomponent_kind kind)
{
    QList<icalcomponent *> list;
    for (icalcomponent *s = icalcomponent_get_first_component(c, kind); s;
         s = icalcomponent_get_next_component(c, kind))
        list.append(s);
    return list;
}

// A time zone name that may be looked up among the system's zones: path segments of letters,
// digits, "_", "+" and "-" (nothing that could name a file outside the zone directory).
bool isZoneName(const QString &name)
{
    // For example "America/New_York" and "Etc/GMT+5" match, while "../zoneinfo" fails because "."
    // is not allowed; at most four segments are accepted.
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+){0,3}$"));
    return pattern.match(name).hasMatch();
}

// libical names the system's zones "/freeassociation.sourceforge.net/<location>".
const QString SystemZonePrefix = QStringLiteral("/freeassociation.sourceforge.net/");

// The system zone of that TZID; null when there is none.
icaltimezone *systemZone(QString tzid)
{
    // For example "/freeassociation.sourceforge.net/Europe/Berlin" becomes "Europe/Berlin" before
    // the checks below.
    if (tzid.startsWith(SystemZonePrefix))
        tzid = tzid.mid(SystemZonePrefix.size());
    // Both UTC spellings are matched case-insensitively and answered with libical's UTC zone,
    // without a built-in lookup.
    if (tzid.compare(QLatin1String("UTC"), Qt::CaseInsensitive) == 0 ||
        tzid.compare(QLatin1String("Etc/UTC"), Qt::CaseInsensitive) == 0)
        return icaltimezone_get_utc_timezone();
    if (!isZoneName(tzid))
        return nullptr;
    return icaltimezone_get_builtin_timezone(tzid.toUtf8().constData());
}

// Zones made from calendars' own VTIMEZONEs, by their text. A zone works out its changes from
// its first rule (often 1970) up to the time asked about, which costs milliseconds each time a
// new zone is asked; the programs that write calendars repeat one VTIMEZONE text in every file,
// so a folder's files share one zone, worked out once. Used under the library lock.
class ZoneCache {
public:
    // The 1 also frees each zone structure; this runs only when the static cache is destroyed at
    // exit.
    ~ZoneCache()
    {
        for (icaltimezone *zone : std::as_const(m_zones))
            icaltimezone_free(zone, 1);
    }
    icaltimezone *zoneFor(icalcomponent *vtimezone)
    {
        // The key is the VTIMEZONE's full text, so identical VTIMEZONEs from different calendars
        // share one zone.
        char *text = icalcomponent_as_ical_string(vtimezone);
        const QByteArray key(text ? text : "");
        if (icaltimezone *zone = m_zones.value(key))
            return zone;
        // At 64 zones the whole cache is emptied rather than one entry evicted, so a zone returned
        // earlier is valid only until the next zoneFor call.
        if (m_zones.size() >= MaxZones) {
            for (icaltimezone *zone : std::as_const(m_zones))
                icaltimezone_free(zone, 1);
            m_zones.clear();
        }
        icaltimezone *zone = icaltimezone_new();
        // The zone gets a clone so it does not depend on the calendar, which may be freed later. A
        // failure is not cached, so the next call tries again.
        if (!icaltimezone_set_component(zone, icalcomponent_new_clone(vtimezone))) {
            icaltimezone_free(zone, 1);
            return nullptr;
        }
        m_zones.insert(key, zone);
        return zone;
    }

private:
    static constexpr qsizetype MaxZones = 64;
    QHash<QByteArray, icaltimezone *> m_zones;
};

// The zone a TZID stands for: the calendar's own VTIMEZONE of it, else the system's zone of that
// name; null when neither exists.
icaltimezone *zoneOf(icalcomponent *root, const QString &tzid)
{
    // An empty TZID means a floating time, so no zone is looked up.
    if (tzid.isEmpty())
        return nullptr;
    if (root) {
        const QByteArray wanted = tzid.toUtf8();
        // An iterator of its own: a caller may be walking the calendar's components meanwhile.
        for (icalcompiter it = icalcomponent_begin_component(root, ICAL_VTIMEZONE_COMPONENT);
             icalcomponent *c = icalcompiter_deref(&it); icalcompiter_next(&it)) {
            icalproperty *id = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
            const char *name = id ? icalproperty_get_tzid(id) : nullptr;
            // Names are compared byte for byte. The first matching VTIMEZONE that yields a zone
            // wins; if none does, the system zone of that name is tried.
            if (name && wanted == name) {
                // Initialised on first use and shared across all calendars and calls.
                static ZoneCache cache;
                if (icaltimezone *zone = cache.zoneFor(c))
                    return zone;
            }
        }
    }
    return systemZone(tzid);
}

// Copies only the calendar fields and drops milliseconds; is_date and zone keep
// icaltime_null_time's values, and callers set zone themselves.
icaltimetype fields(const QDateTime &t)
{
    icaltimetype r = icaltime_null_time();
    r.year = t.date().year();
    r.month = t.date().month();
    r.day = t.date().day();
    r.hour = t.time().hour();
    r.minute = t.time().minute();
    r.second = t.time().second();
    return r;
}

} // namespace

std::optional<icaltimetype> timeValue(icalproperty *p)
{
    const icalvalue *v = p ? icalproperty_get_value(p) : nullptr;
    if (!v)
        return std::nullopt;
    switch (icalvalue_isa(v)) {
    case ICAL_DATE_VALUE:
    case ICAL_DATETIME_VALUE:
    case ICAL_DATETIMEDATE_VALUE:
        return icalvalue_get_datetimedate(v);
    case ICAL_DATETIMEPERIOD_VALUE: {
        const icaldatetimeperiodtype dp = icalvalue_get_datetimeperiod(v);
        // A DATE-TIME-PERIOD value, as an RDATE may hold, counts as a time only when its period
        // part is null.
        if (!icalperiodtype_is_null_period(dp.period))
            return std::nullopt; // a period, not a time
        return dp.time;
    }
    default:
        return std::nullopt;
    }
}

std::optional<When> whenOf(icalcomponent *root, icalproperty *p)
{
    const std::optional<icaltimetype> value = timeValue(p);
    // An all-zero time is treated as no time.
    if (!value || icaltime_is_null_time(*value))
        return std::nullopt;
    icaltimetype t = *value;
    // QDate rejects impossible dates, such as February 30, so the property reads as holding
    // nothing.
    const QDate date(t.year, t.month, t.day);
    if (!date.isValid())
        return std::nullopt;
    // A date is taken as midnight UTC of that day, whatever TZID it carries.
    if (t.is_date)
        return When{midnightUtc(date), TimeForm::Date, {}};
    // A leap second is clamped because QTime rejects second 60, so 23:59:60 reads as 23:59:59.
    const QTime time(t.hour, t.minute, std::min(t.second, 59));
    if (!time.isValid())
        return std::nullopt;
    if (icaltime_is_utc(t))
        return When{QDateTime(date, time, Qt::UTC), TimeForm::Utc, {}};
    const QString tzid = tzidOf(p);
    if (icaltimezone *zone = zoneOf(root, tzid)) {
        t.zone = nullptr;
        // The fields are treated as wall time in zone and converted in place to UTC; the result is
        // validated again below.
        icaltimezone_convert_time(&t, zone, icaltimezone_get_utc_timezone());
        const QDate d(t.year, t.month, t.day);
        const QTime tm(t.hour, t.minute, std::min(t.second, 59));
        if (!d.isValid() || !tm.isValid())
            return std::nullopt;
        return When{QDateTime(d, tm, Qt::UTC), TimeForm::Zoned, tzid};
    }
    // A TZID that no zone matches is read as local wall time. It keeps the Zoned form and its
    // TZID, so it is written back with the same TZID.
    const QDateTime local(date, time, Qt::LocalTime);
    return When{local.toUTC(), tzid.isEmpty() ? TimeForm::Floating : TimeForm::Zoned, tzid};
}

std::optional<When> whenOf(icalcomponent *root, icalcomponent *c, icalproperty_kind kind)
{
    // Only the first property of that kind is read; any later ones are ignored.
    icalproperty *p = icalcomponent_get_first_property(c, kind);
    return p ? whenOf(root, p) : std::nullopt;
}

icalproperty *timeProperty(icalcomponent *root, icalproperty_kind kind, const When &when)
{
    icalproperty *p = icalproperty_new(kind);
    icaltimetype t = icaltime_null_time();
    switch (when.form) {
    // A VALUE=DATE property gets no TZID, and the function returns early.
    case TimeForm::Date: {
        const QDate d = dateOf(when.utc);
        t = icaltime_null_date();
        t.year = d.year();
        t.month = d.month();
        t.day = d.day();
        icalproperty_set_value(p, icalvalue_new_date(t));
        return p;
    }
    case TimeForm::Utc:
        t = fields(when.utc.toUTC());
        // The UTC zone marks the value, so it is written with the "Z" suffix.
        t.zone = icaltimezone_get_utc_timezone();
        break;
    case TimeForm::Zoned:
        if (icaltimezone *zone = zoneOf(root, when.tzid)) {
            t = fields(when.utc.toUTC());
            // The UTC fields become wall time in the zone. Clearing zone leaves plain fields, and
            // the TZID parameter added below names the zone.
            icaltimezone_convert_time(&t, icaltimezone_get_utc_timezone(), zone);
            t.zone = nullptr;
        } else {
            // This mirrors whenOf's fallback for an unknown zone, so a read-and-write round trip
            // gives the same UTC time.
            t = fields(when.utc.toLocalTime());
        }
        icalproperty_add_parameter(p, icalparameter_new_tzid(when.tzid.toUtf8().constData()));
        break;
    case TimeForm::Floating:
        // A floating time is written as local wall time, with neither a zone nor a TZID.
        t = fields(when.utc.toLocalTime());
        break;
    }
    icalproperty_set_value(p, icalvalue_new_datetime(t));
    return p;
}

namespace {

// The entries of one of a rule's BY lists.
int byCount(const short *list, int size)
{
    int n = 0;
    // A list ends at the ICAL_RECURRENCE_ARRAY_MAX sentinel or at its size, so {1, 15, sentinel,
    // …} counts 2.
    while (n < size && list[n] != ICAL_RECURRENCE_ARRAY_MAX)
        ++n;
    return n;
}

// The last year libical works out a zone's changes for, whatever time is asked about.
constexpr int ZoneExpansionEndYear = 2037;

} // namespace

qint64 instancesPerYear(const icalrecurrencetype &r)
{
    // Each frequency counts a leap year's worth of instances; YEARLY and any unlisted frequency
    // stay at 1.
    qint64 perYear = 1;
    switch (r.freq) {
    case ICAL_SECONDLY_RECURRENCE:
        perYear = 366LL * 24 * 3600;
        break;
    case ICAL_MINUTELY_RECURRENCE:
        perYear = 366LL * 24 * 60;
        break;
    case ICAL_HOURLY_RECURRENCE:
        perYear = 366LL * 24;
        break;
    case ICAL_DAILY_RECURRENCE:
        perYear = 366;
        break;
    case ICAL_WEEKLY_RECURRENCE:
        perYear = 53;
        break;
    case ICAL_MONTHLY_RECURRENCE:
        perYear = 12;
        break;
    default:
        perYear = 1;
        break;
    }
    // The interval is floored at 1, and so is the result. For example, WEEKLY with INTERVAL=2
    // gives 26, and MONTHLY with INTERVAL=100 gives 12/100 = 0, raised to 1.
    perYear = std::max<qint64>(1, perYear / std::max<qint64>(1, r.interval));
    const std::pair<const short *, int> lists[] = {
        {r.by_second, ICAL_BY_SECOND_SIZE},      {r.by_minute, ICAL_BY_MINUTE_SIZE},
        {r.by_hour, ICAL_BY_HOUR_SIZE},          {r.by_day, ICAL_BY_DAY_SIZE},
        {r.by_month_day, ICAL_BY_MONTHDAY_SIZE}, {r.by_year_day, ICAL_BY_YEARDAY_SIZE},
        {r.by_week_no, ICAL_BY_WEEKNO_SIZE},     {r.by_month, ICAL_BY_MONTH_SIZE}};
    for (const auto &[list, size] : lists)
        perYear *= std::max(1, byCount(list, size)); // at most 2^63 / ...: every size is < 400
    if (r.count > 0)
        perYear = std::min<qint64>(perYear, r.count);
    return perYear;
}

qint64 checkTimeZone(icalcomponent *vtimezone, const ItemLimits &limits)
{
    const QString tzid = zoneName(vtimezone);
    qint64 rules = 0;
    qint64 changes = 0;
    // This walks every child, meaning each STANDARD or DAYLIGHT observance and anything else the
    // VTIMEZONE holds.
    for (icalcomponent *rule = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT);
         rule; rule = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
        const std::optional<icaltimetype> start =
            timeValue(icalcomponent_get_first_property(rule, ICAL_DTSTART_PROPERTY));
        // An observance without a DTSTART counts as starting in 2037: it passes the start-year
        // check and spans a single year.
        const int startYear = start ? start->year : ZoneExpansionEndYear;
        if (startYear < limits.earliestZoneYear)
            throw ItemLimitError(QStringLiteral("The time zone \"%1\" has a rule that starts in "
                                                "the year %2; rules before %3 are not read "
                                                "(limit: zone start year)")
                                     .arg(tzid)
                                     .arg(startYear)
                                     .arg(limits.earliestZoneYear));
        qint64 ofRule = 0;
        for (icalproperty *p = icalcomponent_get_first_property(rule, ICAL_RRULE_PROPERTY); p;
             p = icalcomponent_get_next_property(rule, ICAL_RRULE_PROPERTY)) {
            const icalvalue *v = icalproperty_get_value(p);
            if (!v || icalvalue_isa(v) != ICAL_RECUR_VALUE)
                continue;
            const icalrecurrencetype r = icalvalue_get_recur(v);
            // Only a YEARLY rule with no BYSECOND, BYMINUTE, BYHOUR, BYYEARDAY or BYWEEKNO passes,
            // and it may have at most one BYMONTH, BYDAY and BYSETPOS and at most seven
            // BYMONTHDAY. For example, FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU passes, while FREQ=MONTHLY
            // throws.
            const bool yearly = r.freq == ICAL_YEARLY_RECURRENCE &&
                                byCount(r.by_second, ICAL_BY_SECOND_SIZE) == 0 &&
                                byCount(r.by_minute, ICAL_BY_MINUTE_SIZE) == 0 &&
                                byCount(r.by_hour, ICAL_BY_HOUR_SIZE) == 0 &&
                                byCount(r.by_year_day, ICAL_BY_YEARDAY_SIZE) == 0 &&
                                byCount(r.by_week_no, ICAL_BY_WEEKNO_SIZE) == 0 &&
                                byCount(r.by_month, ICAL_BY_MONTH_SIZE) <= 1 &&
                                byCount(r.by_day, ICAL_BY_DAY_SIZE) <= 1 &&
                                byCount(r.by_month_day, ICAL_BY_MONTHDAY_SIZE) <= 7 &&
                                byCount(r.by_set_pos, ICAL_BY_SETPOS_SIZE) <= 1;
            if (!yearly)
                throw StoreError(QStringLiteral("The time zone \"%1\" has a rule that is not a "
                                                "plain yearly change")
                                     .arg(tzid));
            int endYear = ZoneExpansionEndYear;
            if (!icaltime_is_null_time(r.until))
                endYear = std::min(endYear, r.until.year);
            // For example, a DTSTART in 1970 with no UNTIL gives 2037 − 1970 + 1 = 68 changes,
            // UNTIL 2006 gives 37, and COUNT=5 gives 5. A start after the end still counts 1.
            qint64 years = std::max(1, endYear - startYear + 1);
            if (r.count > 0)
                years = std::min<qint64>(years, r.count);
            ++ofRule;
            changes += years;
        }
        // Each RDATE property counts as one change, however many values it lists.
        const int rdates = icalcomponent_count_properties(rule, ICAL_RDATE_PROPERTY);
        ofRule += rdates;
        changes += rdates;
        // An observance with neither a rule nor an RDATE still counts as one change, its DTSTART.
        if (ofRule == 0) {
            ofRule = 1;
            changes += 1;
        }
        rules += ofRule;
        // Rules are summed across observances and checked after each one. The change total is not
        // checked here; it is returned to the caller.
        if (rules > limits.zoneRules)
            throw ItemLimitError(QStringLiteral("The time zone \"%1\" has more than %2 rules "
                                                "(limit: zone rules)")
                                     .arg(tzid)
                                     .arg(limits.zoneRules));
    }
    return changes;
}

void placeTimeZones(icalcomponent *root, const QList<icalcomponent *> &items)
{
    QStringList used;
    QDateTime earliest;
    // This is a std::function so the lambda can call itself for nested components.
    std::function<void(icalcomponent *)> scan = [&](icalcomponent *c) {
        for (icalproperty *p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
             p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
            // Any property carrying a TZID marks that zone as used, not only time properties.
            const QString tzid = tzidOf(p);
            if (tzid.isEmpty())
                continue;
            if (!used.contains(tzid))
                used.append(tzid);
            // A single earliest time is kept across all zones, not one per zone.
            if (const std::optional<When> w = whenOf(root, p);
                w && (!earliest.isValid() || w->utc < earliest))
                earliest = w->utc;
        }
        for (icalcomponent *s : children(c, ICAL_ANY_COMPONENT))
            scan(s);
    };
    for (icalcomponent *item : items)
        scan(item);
    QList<icalcomponent *> zones;
    for (icalcomponent *vtz : children(root, ICAL_VTIMEZONE_COMPONENT)) {
        const QString tzid = zoneName(vtz);
        // Removing the entry from used leaves only TZIDs that still lack a VTIMEZONE. A second
        // VTIMEZONE with the same TZID finds no entry and is freed.
        if (used.contains(tzid)) {
            used.removeAll(tzid);
            zones.append(vtz);
        } else {
            icalcomponent_remove_component(root, vtz);
            icalcomponent_free(vtz);
        }
    }
    for (const QString &tzid : used) {
        icaltimezone *zone = systemZone(tzid);
        if (!zone || zone == icaltimezone_get_utc_timezone())
            continue; // written with its TZID only, read back as local time
        // A clone is needed because the component belongs to libical's built-in zone.
        icalcomponent *vtz = icalcomponent_new_clone(icaltimezone_get_component(zone));
        // The TZID is renamed to the text the items use, so the prefixed built-in name matches
        // them, for example "Europe/Berlin".
        if (icalproperty *id = icalcomponent_get_first_property(vtz, ICAL_TZID_PROPERTY))
            icalproperty_set_tzid(id, tzid.toUtf8().constData());
        if (earliest.isValid()) {
            icaltimetype from = fields(earliest.addDays(-1));
            from.zone = icaltimezone_get_utc_timezone();
            // The zone is cut to start a day before the earliest use. If no valid time was found,
            // the whole zone is kept.
            icaltimezone_truncate_vtimezone(vtz, from, icaltime_null_time(), 0);
        }
        zones.append(vtz);
        icalcomponent_add_component(root, vtz);
    }
    // VTIMEZONEs before the components that use them, as most programs write them.
    QList<icalcomponent *> rest;
    // The list is taken after the additions. Every component is removed and re-added, zones first,
    // so the other components keep their relative order.
    for (icalcomponent *c : children(root, ICAL_ANY_COMPONENT))
        if (icalcomponent_isa(c) != ICAL_VTIMEZONE_COMPONENT)
            rest.append(c);
    for (icalcomponent *c : zones + rest)
        icalcomponent_remove_component(root, c);
    for (icalcomponent *c : zones + rest)
        icalcomponent_add_component(root, c);
}

icaltimetype nowUtc()
{
    // The result carries the UTC zone, so a DTSTAMP made from it is written with "Z".
    return icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
}

} // namespace mailstore::vdir::detail
