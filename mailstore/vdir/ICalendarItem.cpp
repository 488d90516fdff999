// Appointments, tasks, journal entries and notes as iCalendar text, through libical.
//
// Reading maps the item's main component (the one without RECURRENCE-ID) to the message.
// Writing starts from the text the message was last read from or written as and changes only the
// mapped fields whose value differs from what that text reads as, so that an unchanged field keeps
// its exact form (its parameters, its time zone, DURATION instead of DTEND) and everything without
// a mapping (X- properties, overridden instances, alarms of other kinds) stays as it was. How
// a time is read and written, and the calendar's VTIMEZONEs, are ICalendarTime.cpp's.

#include "mailstore/vdir/ICalendarTime.h"
#include "mailstore/vdir/ItemText.h"
#include "mailstore/vdir/ItemTextPrivate.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <libical/ical.h>
#include <limits>
#include <memory>

namespace mailstore::vdir {

using namespace detail;

namespace {

// Folder item type that classOf compares with, to choose IPM.StickyNote for a journal entry.
// itemTypeOfClass gives it back for a sticky-note class, so a kept text maps to the same class
// when it is written again.
constexpr int NotesItemType = 5;

// The message properties the mapping reads and writes, besides subject, body and recipients.
namespace name {
const QString Start = QStringLiteral("Start");
const QString End = QStringLiteral("End");
const QString Location = QStringLiteral("Location");
const QString AllDayEvent = QStringLiteral("AllDayEvent");
const QString BusyStatus = QStringLiteral("BusyStatus");
// Holds the TZID of a zoned DTSTART. eventTimes writes it back as the TZID of DTSTART and DTEND.
// It stays absent for UTC, floating and date starts.
const QString TimeZone = QStringLiteral("TimeZoneDescription");
const QString IsRecurring = QStringLiteral("IsRecurring");
const QString RecurrenceRule = QStringLiteral("RecurrenceRule");
const QString ExceptionDates = QStringLiteral("RecurrenceExceptionDates");
const QString RecurrenceDates = QStringLiteral("RecurrenceDates");
const QString ReminderSet = QStringLiteral("ReminderSet");
const QString ReminderMinutes = QStringLiteral("ReminderMinutesBeforeStart");
const QString ReminderAcknowledged = QStringLiteral("ReminderAcknowledged");
const QString Sensitivity = QStringLiteral("Sensitivity");
const QString Importance = QStringLiteral("Importance");
// References, not copies, so these keys are the same sender properties the rest of the folder
// uses.
const QString &SenderName = SenderNameProperty;
const QString &SenderAddress = SenderEmailAddressProperty;
const QString StartDate = QStringLiteral("StartDate");
const QString DueDate = QStringLiteral("DueDate");
const QString Status = QStringLiteral("Status");
const QString PercentComplete = QStringLiteral("PercentComplete");
const QString Complete = QStringLiteral("Complete");
const QString DateCompleted = QStringLiteral("DateCompleted");
} // namespace name

// Writing compares with True exactly, so for AllDayEvent and ReminderSet any other text, "true"
// included, counts as false.
const QString True = QStringLiteral("True");
const QString False = QStringLiteral("False");

QString boolText(bool value)
{
    return value ? True : False;
}

// Deleter for ComponentPtr. Freeing the root frees the whole parsed tree, so Calendar::items and
// Calendar::main stay valid only while their root lives.
struct ComponentFree {
    void operator()(icalcomponent *c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

// A null C string becomes a null QString, so absent values compare equal to empty ones.
QString fromUtf8(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// A string libical allocated for the caller (the *_r functions).
QString takeString(char *text)
{
    const QString s = fromUtf8(text);
    icalmemory_free_buffer(text);
    return s;
}

icalproperty *first(icalcomponent *c, icalproperty_kind kind)
{
    return icalcomponent_get_first_property(c, kind);
}

// Collects the properties first so that callers can remove or free them while going through the
// list without disturbing the component's own property iterator.
QList<icalproperty *> all(icalcomponent *c, icalproperty_kind kind)
{
    QList<icalproperty *> list;
    for (icalproperty *p = icalcomponent_get_first_property(c, kind); p;
         p = icalcomponent_get_next_property(c, kind))
        list.append(p);
    return list;
}

// Removing alone would leave the property to the caller; freeing it here means the property must
// not be used afterwards.
void removeProperty(icalcomponent *c, icalproperty *p)
{
    icalcomponent_remove_property(c, p);
    icalproperty_free(p);
}

// Removes every property of the kind, not only the first.
void removeAll(icalcomponent *c, icalproperty_kind kind)
{
    for (icalproperty *p : all(c, kind))
        removeProperty(c, p);
}

// Like all(), a snapshot, so that alarms can be removed while the list is walked.
QList<icalcomponent *> children(icalcomponent *c, icalcomponent_kind kind)
{
    QList<icalcomponent *> list;
    for (icalcomponent *s = icalcomponent_get_first_component(c, kind); s;
         s = icalcomponent_get_next_component(c, kind))
        list.append(s);
    return list;
}

// Empty QString when the property has no such parameter.
QString parameter(icalproperty *p, const char *parameterName)
{
    return fromUtf8(icalproperty_get_parameter_as_string(p, parameterName));
}

// The text of a TEXT property; empty when absent or of another value type.
QString textValue(icalproperty *p)
{
    if (!p)
        return {};
    const icalvalue *v = icalproperty_get_value(p);
    return v && icalvalue_isa(v) == ICAL_TEXT_VALUE ? fromUtf8(icalvalue_get_text(v)) : QString();
}

QString textOf(icalcomponent *c, icalproperty_kind kind)
{
    return textValue(first(c, kind));
}

// Replaces every property of the kind with at most one. When the text is empty after
// plainLineBreaks, the property is only removed, so clearing a subject drops SUMMARY altogether.
void setText(icalcomponent *c, icalproperty_kind kind, const QString &text)
{
    removeAll(c, kind);
    const QString value = plainLineBreaks(text);
    if (value.isEmpty())
        return;
    icalproperty *p = icalproperty_new(kind);
    icalproperty_set_value(p, icalvalue_new_text(value.toUtf8().constData()));
    icalcomponent_add_property(c, p);
}

// Reads only the first property of the kind. A missing property or a value of another type gives
// nullopt, not zero.
std::optional<int> integerOf(icalcomponent *c, icalproperty_kind kind)
{
    icalproperty *p = first(c, kind);
    const icalvalue *v = p ? icalproperty_get_value(p) : nullptr;
    if (!v || icalvalue_isa(v) != ICAL_INTEGER_VALUE)
        return std::nullopt;
    return icalvalue_get_integer(v);
}

// The value of an X- property; empty when absent.
QString xValue(icalcomponent *c, const char *xName)
{
    // Names compare case-insensitively, and the first matching property's value wins.
    for (icalproperty *p : all(c, ICAL_X_PROPERTY))
        if (qstricmp(icalproperty_get_x_name(p), xName) == 0)
            return fromUtf8(icalproperty_get_value_as_string(p));
    return {};
}

void removeX(icalcomponent *c, const char *xName)
{
    // Removes every property with that name, whatever its case, so no duplicate survives a
    // rewrite.
    for (icalproperty *p : all(c, ICAL_X_PROPERTY))
        if (qstricmp(icalproperty_get_x_name(p), xName) == 0)
            removeProperty(c, p);
}

// An address without its "mailto:".
QString plainAddress(const QString &uri)
{
    // "mailto:" is 7 characters: "MAILTO:a@b" gives "a@b". An address without the scheme is
    // returned as it is.
    return uri.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive) ? uri.mid(7) : uri;
}

// --- Reading ---------------------------------------------------------------------------------

bool isItemKind(icalcomponent_kind kind)
{
    // Only events, tasks and journal entries count as the item. VTIMEZONE and other components
    // beside them are not item parts.
    return kind == ICAL_VEVENT_COMPONENT || kind == ICAL_VTODO_COMPONENT ||
           kind == ICAL_VJOURNAL_COMPONENT;
}

QString kindName(icalcomponent_kind kind)
{
    return QString::fromLatin1(icalcomponent_kind_to_string(kind));
}

// Result of parsing or newCalendar. root owns the tree, while items and main point into it.
// parseCalendar makes every entry of items share kind and uid; newCalendar leaves uid empty, and
// writeICalendar sets the UID on every item.
struct Calendar {
    ComponentPtr root;
    QList<icalcomponent *> items; // the item's components: the main one and its overrides
    icalcomponent *main = nullptr;
    icalcomponent_kind kind = ICAL_NO_COMPONENT;
    QString uid;
};

// The components below `c`, `c` itself included; stops counting past `limit`.
int componentCount(icalcomponent *c, int limit)
{
    // Each recursive call gets only what is left of the limit, so a huge tree stops early. With
    // limit 3 and a root of five leaf children, n goes 1, 2, 3, 4; the loop stops at 4, and 4 > 3
    // tells the caller the limit was passed.
    int n = 1;
    for (icalcompiter it = icalcomponent_begin_component(c, ICAL_ANY_COMPONENT);
         icalcomponent *s = icalcompiter_deref(&it); icalcompiter_next(&it)) {
        n += componentCount(s, limit - n);
        if (n > limit)
            break;
    }
    return n;
}

// Throws ItemLimitError when a recurrence rule of the item's component `c` makes more instances
// a year than `limits` allow: whoever expands it (this program's peers, the calendar programs
// that read the file) would work without end.
void checkRecurrence(icalcomponent *c, const ItemLimits &limits)
{
    // Both RRULE and EXRULE are checked; a property whose value is not a recurrence is skipped
    // rather than refused.
    for (const icalproperty_kind kind : {ICAL_RRULE_PROPERTY, ICAL_EXRULE_PROPERTY}) {
        for (icalproperty *p : all(c, kind)) {
            const icalvalue *v = icalproperty_get_value(p);
            if (!v || icalvalue_isa(v) != ICAL_RECUR_VALUE)
                continue;
            const qint64 n = instancesPerYear(icalvalue_get_recur(v));
            if (n > limits.instancesPerYear)
                throw ItemLimitError(
                    QStringLiteral("The item \"%1\" has a recurrence rule of up to %2 instances "
                                   "a year; more than %3 are not read (limit: recurrence)")
                        .arg(fromUtf8(icalcomponent_get_uid(c)))
                        .arg(n)
                        .arg(limits.instancesPerYear));
        }
    }
}

// The checks of ItemLimits on the parsed tree, before any time-zone or recurrence work.
void checkTree(icalcomponent *root, const ItemLimits &limits)
{
    // Order matters: the component count is checked first, so the later loops never walk an
    // oversized tree.
    if (componentCount(root, limits.components) > limits.components)
        throw ItemLimitError(QStringLiteral("The iCalendar text has more than %1 components "
                                            "(limit: components)")
                                 .arg(limits.components));
    qint64 changes = 0;
    // Offset changes are summed over all VTIMEZONEs, so many small zones together can still pass
    // the limit.
    for (icalcomponent *c = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT))
        changes += checkTimeZone(c, limits);
    if (changes > limits.zoneChanges)
        throw ItemLimitError(QStringLiteral("The time zones of the iCalendar text make %1 changes "
                                            "of offset; more than %2 are not read (limit: zone "
                                            "changes)")
                                 .arg(changes)
                                 .arg(limits.zoneChanges));
    // Only direct children of VCALENDAR are checked, the same level where parseCalendar looks for
    // the item.
    for (icalcomponent *c = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT))
        if (isItemKind(icalcomponent_isa(c)))
            checkRecurrence(c, limits);
}

Calendar parseCalendar(const QByteArray &text, const ItemLimits &limits, const Budget &budget)
{
    // The raw text is checked before libical parses it, so oversized input never reaches the
    // parser.
    checkText(text, TextFormat::ICalendar, limits);
    Calendar cal;
    icalerror_clear_errno();
    cal.root.reset(icalparser_parse_string(text.constData()));
    budget.check("parsing");
    if (!cal.root)
        throw StoreError(QStringLiteral("Not an iCalendar text: it has no complete "
                                        "BEGIN:VCALENDAR … END:VCALENDAR"));
    const icalcomponent_kind top = icalcomponent_isa(cal.root.get());
    // More than one top-level component comes back from libical's parser as an XROOT, which is
    // refused here rather than picking one of them.
    if (top == ICAL_XROOT_COMPONENT)
        throw StoreError(QStringLiteral("The iCalendar text holds more than one calendar"));
    if (top != ICAL_VCALENDAR_COMPONENT)
        throw StoreError(QStringLiteral("Not an iCalendar text: it starts with BEGIN:%1, not "
                                        "BEGIN:VCALENDAR")
                             .arg(kindName(top)));
    checkTree(cal.root.get(), limits);
    QList<icalcomponent *> mains;
    for (icalcomponent *c = icalcomponent_get_first_component(cal.root.get(), ICAL_ANY_COMPONENT);
         c; c = icalcomponent_get_next_component(cal.root.get(), ICAL_ANY_COMPONENT)) {
        const icalcomponent_kind kind = icalcomponent_isa(c);
        if (!isItemKind(kind))
            continue;
        const QString uid = fromUtf8(icalcomponent_get_uid(c));
        // The first item component sets kind and UID; any later one must match both. For example,
        // a VEVENT and a VTODO with the same UID, or two VEVENTs with different UIDs, are refused.
        if (!cal.items.isEmpty() && (kind != cal.kind || uid != cal.uid))
            throw StoreError(QStringLiteral("The iCalendar text holds more than one item "
                                            "(%1 \"%2\" and %3 \"%4\")")
                                 .arg(kindName(cal.kind), cal.uid, kindName(kind), uid));
        cal.kind = kind;
        cal.uid = uid;
        cal.items.append(c);
        // Components with RECURRENCE-ID are overrides: they stay in items, so writing keeps them
        // and sets their UID, but they are never main.
        if (!first(c, ICAL_RECURRENCEID_PROPERTY))
            mains.append(c);
    }
    if (cal.items.isEmpty())
        throw StoreError(QStringLiteral("The calendar holds no event, task or journal entry"));
    if (mains.size() > 1)
        throw StoreError(QStringLiteral("The iCalendar text holds more than one item: %1 %2 "
                                        "components with the UID \"%3\" and no RECURRENCE-ID")
                             .arg(mains.size())
                             .arg(kindName(cal.kind), cal.uid));
    // An item may consist of overridden instances only (an invitation to one of them).
    cal.main = mains.isEmpty() ? cal.items.first() : mains.first();
    return cal;
}

// Busy status is chosen in this order. First, X-MICROSOFT-CDO-BUSYSTATUS, upper-cased, gives its
// index in cdoNames ("oof" gives 3). Otherwise TRANSP:TRANSPARENT gives 0 (free), STATUS:TENTATIVE
// gives 1, and anything else gives 2 (busy).
int busyStatusOf(icalcomponent *c)
{
    const QString cdo = xValue(c, "X-MICROSOFT-CDO-BUSYSTATUS").toUpper();
    static const QStringList cdoNames{QStringLiteral("FREE"), QStringLiteral("TENTATIVE"),
                                      QStringLiteral("BUSY"), QStringLiteral("OOF"),
                                      QStringLiteral("WORKINGELSEWHERE")};
    if (cdoNames.contains(cdo))
        return int(cdoNames.indexOf(cdo));
    if (icalproperty *p = first(c, ICAL_TRANSP_PROPERTY))
        if (icalproperty_get_transp(p) == ICAL_TRANSP_TRANSPARENT)
            return 0;
    if (icalproperty *p = first(c, ICAL_STATUS_PROPERTY))
        if (icalproperty_get_status(p) == ICAL_STATUS_TENTATIVE)
            return 1;
    return 2;
}

// CLASS as Outlook's sensitivity: 0 normal, 1 personal, 2 private, 3 confidential. A class this
// program does not know counts as private, as iCalendar asks.
std::optional<int> sensitivityOf(icalcomponent *c)
{
    icalproperty *p = first(c, ICAL_CLASS_PROPERTY);
    if (!p)
        return std::nullopt;
    // Compared upper-cased, so "public" gives 0, while "PRIVATE" or any X- class not listed gives
    // 2.
    const QString value = fromUtf8(icalproperty_get_value_as_string(p)).toUpper();
    if (value == u"PUBLIC")
        return 0;
    if (value == u"X-PERSONAL")
        return 1;
    if (value == u"CONFIDENTIAL")
        return 3;
    return 2;
}

// PRIORITY (1 highest … 9 lowest, 0 undefined) as Outlook's importance: 2 high, 1 normal, 0 low.
std::optional<int> importanceOf(icalcomponent *c)
{
    const std::optional<int> priority = integerOf(c, ICAL_PRIORITY_PROPERTY);
    if (!priority || *priority < 1 || *priority > 9)
        return std::nullopt;
    // For example, PRIORITY 3 gives 2, 5 gives 1 and 7 gives 0, while 0 or a value out of range
    // gives no importance at all. Writing uses 1, 5 and 9, which read back the same.
    return *priority <= 4 ? 2 : *priority == 5 ? 1 : 0;
}

// The alarm a reminder stands for: the first display alarm whose trigger is a time before (or
// at) the start.
icalcomponent *reminderAlarm(icalcomponent *c, int *minutes = nullptr)
{
    // These alarms are skipped: alarms without ACTION or TRIGGER, non-DISPLAY alarms, END-related
    // triggers, triggers at an absolute time, bad durations and positive offsets (after the
    // start). TRIGGER:-PT15M gives -900 seconds and 15 minutes. Division truncates, so -90 seconds
    // gives 1.
    for (icalcomponent *alarm : children(c, ICAL_VALARM_COMPONENT)) {
        icalproperty *action = first(alarm, ICAL_ACTION_PROPERTY);
        icalproperty *trigger = first(alarm, ICAL_TRIGGER_PROPERTY);
        if (!action || !trigger || icalproperty_get_action(action) != ICAL_ACTION_DISPLAY)
            continue;
        if (parameter(trigger, "RELATED").compare(QLatin1String("END"), Qt::CaseInsensitive) == 0)
            continue;
        const icaltriggertype t = icalproperty_get_trigger(trigger);
        if (icaltriggertype_is_bad_trigger(t) || !icaltime_is_null_time(t.time) ||
            icaldurationtype_is_bad_duration(t.duration))
            continue;
        const int seconds = icaldurationtype_as_int(t.duration);
        if (seconds > 0)
            continue;
        if (minutes)
            *minutes = -seconds / 60;
        return alarm;
    }
    return nullptr;
}

QStringList categoriesOf(icalcomponent *c)
{
    QStringList names;
    // Every CATEGORIES property is split and the names are joined into one list. A property whose
    // value is not TEXT adds nothing.
    for (icalproperty *p : all(c, ICAL_CATEGORIES_PROPERTY))
        names.append(splitCategories(textValue(p)));
    return names;
}

// Type 3 for a resource or room, 2 for optional or non-participant, 1 otherwise; CUTYPE wins over
// ROLE. attendees() compares this result to decide whether to rewrite ROLE and CUTYPE.
Recipient recipientOf(icalproperty *attendee)
{
    Recipient r;
    r.name = parameter(attendee, "CN");
    r.address = plainAddress(fromUtf8(icalproperty_get_attendee(attendee)));
    const QString cutype = parameter(attendee, "CUTYPE").toUpper();
    const QString role = parameter(attendee, "ROLE").toUpper();
    if (cutype == u"RESOURCE" || cutype == u"ROOM")
        r.type = 3;
    else if (role == u"OPT-PARTICIPANT" || role == u"NON-PARTICIPANT")
        r.type = 2;
    else
        r.type = 1;
    return r;
}

// A list of times as the message keeps it: comma-separated UTC times. Values that are no time
// (an RDATE's period) are left out.
QString timeList(icalcomponent *root, const QList<icalproperty *> &properties)
{
    // whenOf gives no time for a value that is not one, so such values drop out and the list holds
    // only real times.
    QStringList times;
    for (icalproperty *p : properties)
        if (const std::optional<When> w = whenOf(root, p))
            times.append(utcText(w->utc));
    return times.join(u',');
}

// The reminder of an event or a task: its first DISPLAY alarm at or before the start.
void mapReminder(icalcomponent *root, icalcomponent *c, QMap<QString, QString> &p)
{
    // ReminderSet is always written, False included, so a reminder removed on the message side
    // differs from the kept text and reaches reminder().
    int minutes = 0;
    icalcomponent *alarm = reminderAlarm(c, &minutes);
    p.insert(name::ReminderSet, boolText(alarm != nullptr));
    if (!alarm)
        return;
    p.insert(name::ReminderMinutes, QString::number(minutes));
    // RFC 9074: the last time the person dismissed this alarm; an occurrence whose trigger is at
    // or before it counts as acknowledged.
    if (const std::optional<When> acknowledged =
            whenOf(root, first(alarm, ICAL_ACKNOWLEDGED_PROPERTY)))
        p.insert(name::ReminderAcknowledged, utcText(acknowledged->utc));
}

// DTEND wins over DURATION. Without either, a date start ends one day later and a timed start ends
// when it starts. DURATION:PT1H gives start + 3600 seconds, and a bad duration leaves the default.
void mapEvent(const Calendar &cal, MessageData &m)
{
    icalcomponent *root = cal.root.get();
    icalcomponent *c = cal.main;
    auto &p = m.properties;
    const std::optional<When> start = whenOf(root, c, ICAL_DTSTART_PROPERTY);
    if (!start)
        throw StoreError(QStringLiteral("The event \"%1\" has no start (DTSTART)").arg(cal.uid));
    QDateTime end = start->form == TimeForm::Date ? start->utc.addDays(1) : start->utc;
    if (const std::optional<When> dtend = whenOf(root, c, ICAL_DTEND_PROPERTY)) {
        end = dtend->utc;
    } else if (icalproperty *duration = first(c, ICAL_DURATION_PROPERTY)) {
        const icaldurationtype d = icalproperty_get_duration(duration);
        if (!icaldurationtype_is_bad_duration(d))
            end = start->utc.addSecs(icaldurationtype_as_int(d));
    }
    p.insert(name::Start, utcText(start->utc));
    p.insert(name::End, utcText(end));
    p.insert(name::AllDayEvent, boolText(start->form == TimeForm::Date));
    // Only a zoned start records its TZID; a UTC or floating start leaves TimeZone absent, which
    // eventTimes then reads as "not zoned".
    if (start->form == TimeForm::Zoned)
        p.insert(name::TimeZone, start->tzid);
    if (const QString location = textOf(c, ICAL_LOCATION_PROPERTY); !location.isEmpty())
        p.insert(name::Location, location);
    p.insert(name::BusyStatus, QString::number(busyStatusOf(c)));

    const QList<icalproperty *> rrules = all(c, ICAL_RRULE_PROPERTY);
    const QList<icalproperty *> rdates = all(c, ICAL_RDATE_PROPERTY);
    // RRULE or RDATE make the event recurring; an EXRULE or EXDATE alone does not.
    p.insert(name::IsRecurring, boolText(!rrules.isEmpty() || !rdates.isEmpty()));
    // Only the first RRULE is mapped. Others stay in the text unless RecurrenceRule changes, and
    // then removeAll drops them all.
    if (!rrules.isEmpty()) {
        const icalvalue *v = icalproperty_get_value(rrules.first());
        if (v && icalvalue_isa(v) == ICAL_RECUR_VALUE) {
            icalrecurrencetype r = icalvalue_get_recur(v);
            p.insert(name::RecurrenceRule, takeString(icalrecurrencetype_as_string_r(&r)));
        }
    }
    if (const QString exdates = timeList(root, all(c, ICAL_EXDATE_PROPERTY)); !exdates.isEmpty())
        p.insert(name::ExceptionDates, exdates);
    // RDATEs that are periods have no mapping: they stay in the text as they are.
    if (const QString dates = timeList(root, rdates); !dates.isEmpty())
        p.insert(name::RecurrenceDates, dates);

    for (icalproperty *attendee : all(c, ICAL_ATTENDEE_PROPERTY))
        m.recipients.append(recipientOf(attendee));
    // The sender name is inserted even when CN is absent, as an empty value, which differs()
    // treats like absence.
    if (icalproperty *organizer = first(c, ICAL_ORGANIZER_PROPERTY)) {
        p.insert(name::SenderName, parameter(organizer, "CN"));
        p.insert(name::SenderAddress,
                 plainAddress(fromUtf8(icalproperty_get_organizer(organizer))));
    }
    mapReminder(root, c, p);
}

// Outlook's task status: 0 not started, 1 in progress, 2 complete, 3 waiting, 4 deferred.
int taskStatusOf(icalcomponent *c)
{
    // Any other STATUS (NEEDS-ACTION among them) gives 0, and 3 (waiting) never comes from
    // reading. Without STATUS, a COMPLETED time alone marks the task complete.
    if (icalproperty *p = first(c, ICAL_STATUS_PROPERTY)) {
        switch (icalproperty_get_status(p)) {
        case ICAL_STATUS_INPROCESS:
            return 1;
        case ICAL_STATUS_COMPLETED:
            return 2;
        case ICAL_STATUS_CANCELLED:
            return 4;
        default:
            return 0;
        }
    }
    return first(c, ICAL_COMPLETED_PROPERTY) ? 2 : 0;
}

void mapTask(const Calendar &cal, MessageData &m)
{
    icalcomponent *root = cal.root.get();
    icalcomponent *c = cal.main;
    auto &p = m.properties;
    if (const std::optional<When> start = whenOf(root, c, ICAL_DTSTART_PROPERTY))
        p.insert(name::StartDate, utcText(start->utc));
    if (const std::optional<When> due = whenOf(root, c, ICAL_DUE_PROPERTY))
        p.insert(name::DueDate, utcText(due->utc));
    const int status = taskStatusOf(c);
    p.insert(name::Status, QString::number(status));
    p.insert(name::Complete, boolText(status == 2));
    if (const std::optional<int> percent = integerOf(c, ICAL_PERCENTCOMPLETE_PROPERTY))
        p.insert(name::PercentComplete, QString::number(std::clamp(*percent, 0, 100) / 100.0));
    if (const std::optional<When> done = whenOf(root, c, ICAL_COMPLETED_PROPERTY))
        p.insert(name::DateCompleted, utcText(done->utc));
    mapReminder(root, c, p);
}

// A journal entry maps only its DTSTART, as Start; journal() writes only that back.
void mapJournal(const Calendar &cal, MessageData &m)
{
    if (const std::optional<When> start = whenOf(cal.root.get(), cal.main, ICAL_DTSTART_PROPERTY))
        m.properties.insert(name::Start, utcText(start->utc));
}

// Anything but an event or a task is a journal entry. It becomes IPM.StickyNote in a notes folder
// and IPM.Activity elsewhere.
QString classOf(icalcomponent_kind kind, int folderItemType)
{
    switch (kind) {
    case ICAL_VEVENT_COMPONENT:
        return QStringLiteral("IPM.Appointment");
    case ICAL_VTODO_COMPONENT:
        return QStringLiteral("IPM.Task");
    default:
        return folderItemType == NotesItemType ? QStringLiteral("IPM.StickyNote")
                                               : QStringLiteral("IPM.Activity");
    }
}

// The message the calendar's item reads as (without the kept text).
MessageData mapItem(const Calendar &cal, int folderItemType)
{
    // Fields shared by all kinds are mapped first, then the kind's own ones. Importance is left
    // out for journal entries, and common() does not write it for them either.
    MessageData m;
    icalcomponent *c = cal.main;
    m.messageClass = classOf(cal.kind, folderItemType);
    m.subject = textOf(c, ICAL_SUMMARY_PROPERTY);
    m.body = textOf(c, ICAL_DESCRIPTION_PROPERTY);
    if (const QStringList categories = categoriesOf(c); !categories.isEmpty())
        m.properties.insert(CategoriesProperty, joinCategories(categories));
    if (const std::optional<int> sensitivity = sensitivityOf(c))
        m.properties.insert(name::Sensitivity, QString::number(*sensitivity));
    if (cal.kind != ICAL_VJOURNAL_COMPONENT)
        if (const std::optional<int> importance = importanceOf(c))
            m.properties.insert(name::Importance, QString::number(*importance));
    switch (cal.kind) {
    case ICAL_VEVENT_COMPONENT:
        mapEvent(cal, m);
        break;
    case ICAL_VTODO_COMPONENT:
        mapTask(cal, m);
        break;
    default:
        mapJournal(cal, m);
        break;
    }
    return m;
}

// --- Writing ---------------------------------------------------------------------------------

icalcomponent_kind kindOfClass(const QString &messageClass)
{
    // Class prefixes compare case-insensitively. Every other class, IPM.StickyNote and
    // IPM.Activity included, is written as a VJOURNAL.
    if (messageClass.startsWith(QLatin1String("IPM.Appointment"), Qt::CaseInsensitive))
        return ICAL_VEVENT_COMPONENT;
    if (messageClass.startsWith(QLatin1String("IPM.Task"), Qt::CaseInsensitive))
        return ICAL_VTODO_COMPONENT;
    return ICAL_VJOURNAL_COMPONENT;
}

int itemTypeOfClass(const QString &messageClass)
{
    // Used when the kept text is mapped for comparison, so a sticky note maps to the same class it
    // is being written as.
    return messageClass.startsWith(QLatin1String("IPM.StickyNote"), Qt::CaseInsensitive)
               ? NotesItemType
               : 0;
}

// A fresh VCALENDAR with PRODID, VERSION 2.0 and one empty component of the kind. The component is
// owned by the root once added, and the UID is left for writeICalendar to set.
Calendar newCalendar(icalcomponent_kind kind)
{
    Calendar cal;
    cal.root.reset(icalcomponent_new_vcalendar());
    icalcomponent_add_property(cal.root.get(),
                               icalproperty_new_prodid(ProductId.toUtf8().constData()));
    icalcomponent_add_property(cal.root.get(), icalproperty_new_version("2.0"));
    cal.main = icalcomponent_new(kind);
    icalcomponent_add_component(cal.root.get(), cal.main);
    cal.items = {cal.main};
    cal.kind = kind;
    return cal;
}

// Whether any of the properties differs between the two messages (absent and empty count as
// the same).
bool differs(const MessageData &before, const MessageData &now, const QStringList &names)
{
    // QMap::value gives an empty QString for a missing key, which is why absent and empty compare
    // equal.
    return std::any_of(names.cbegin(), names.cend(), [&](const QString &n) {
        return before.properties.value(n) != now.properties.value(n);
    });
}

// Order counts: the same recipients in another order differ and lead to attendees() rebuilding the
// list. Addresses compare case-insensitively, names exactly.
bool sameRecipients(const QList<Recipient> &a, const QList<Recipient> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].address.compare(b[i].address, Qt::CaseInsensitive) ||
            a[i].type != b[i].type)
            return false;
    return true;
}

// Edits the main component of cal so that it reads as now. Each group of fields is rewritten only
// when it differs between before and now, so unchanged properties, overrides and unmapped
// properties keep their exact text. With a new calendar, before is empty, so every non-empty field
// is written.
struct Writer {
    Calendar &cal;
    const MessageData &before; // what the kept text reads as
    const MessageData &now;    // what is to be written

    icalcomponent *root() const { return cal.root.get(); }
    icalcomponent *main() const { return cal.main; }
    QString value(const QString &n) const { return now.properties.value(n); }
    bool changed(const QStringList &names) const { return differs(before, now, names); }

    // The form a changed time takes: the form the property had, else a date for a value at
    // midnight UTC (tasks, journal entries: Outlook keeps their dates so), else UTC.
    When keptForm(icalproperty_kind kind, const QDateTime &utc) const
    {
        // A property that existed keeps its form and TZID: a DUE that was a date stays a date.
        // With no old property, a time at 00:00 UTC becomes a date and any other time becomes UTC.
        if (const std::optional<When> old = whenOf(root(), main(), kind))
            return When{utc, old->form, old->tzid};
        return When{utc, utc.time() == QTime(0, 0) ? TimeForm::Date : TimeForm::Utc, {}};
    }

    void setTime(icalproperty_kind kind, const QString &property)
    {
        // When the value is empty or not a time, the property is removed and nothing replaces it;
        // the empty When is then never used.
        if (!changed({property}))
            return;
        const std::optional<QDateTime> t = utcTime(value(property));
        const When when = t ? keptForm(kind, *t) : When{};
        removeAll(main(), kind);
        if (t)
            icalcomponent_add_property(main(), timeProperty(root(), kind, when));
    }

    void common()
    {
        // The body is compared after plainLineBreaks, so a difference in line breaks alone does
        // not rewrite DESCRIPTION.
        if (before.subject != now.subject)
            setText(main(), ICAL_SUMMARY_PROPERTY, now.subject);
        if (plainLineBreaks(before.body) != plainLineBreaks(now.body))
            setText(main(), ICAL_DESCRIPTION_PROPERTY, now.body);
        if (changed({CategoriesProperty})) {
            removeAll(main(), ICAL_CATEGORIES_PROPERTY);
            // Each category becomes a CATEGORIES property of its own rather than one
            // comma-separated list.
            for (const QString &category : splitCategories(value(CategoriesProperty)))
                icalcomponent_add_property(
                    main(), icalproperty_new_categories(category.toUtf8().constData()));
        }
        if (changed({name::Sensitivity})) {
            removeAll(main(), ICAL_CLASS_PROPERTY);
            // The index is the sensitivity number. A value that is not a number or is out of 0…3
            // leaves CLASS removed.
            static const char *const classes[] = {"PUBLIC", "X-PERSONAL", "PRIVATE",
                                                  "CONFIDENTIAL"};
            bool ok = false;
            const int sensitivity = value(name::Sensitivity).toInt(&ok);
            if (ok && sensitivity >= 0 && sensitivity <= 3) {
                icalproperty *p = icalproperty_new(ICAL_CLASS_PROPERTY);
                icalproperty_set_value(
                    p, icalvalue_new_from_string(ICAL_CLASS_VALUE, classes[sensitivity]));
                icalcomponent_add_property(main(), p);
            }
        }
        if (cal.kind != ICAL_VJOURNAL_COMPONENT && changed({name::Importance})) {
            removeAll(main(), ICAL_PRIORITY_PROPERTY);
            bool ok = false;
            const int importance = value(name::Importance).toInt(&ok);
            // Importance 2 becomes PRIORITY 1, importance 1 becomes 5 and importance 0 becomes 9;
            // any other value leaves PRIORITY removed.
            if (ok && importance >= 0 && importance <= 2)
                icalcomponent_add_property(main(),
                                           icalproperty_new_priority(importance == 2   ? 1
                                                                     : importance == 1 ? 5
                                                                                       : 9));
        }
    }

    void event()
    {
        // Any change to the time fields rewrites DTSTART and the end. It also rewrites EXDATE and
        // RDATE below, so that they follow DTSTART's new form.
        const bool whenChanged =
            changed({name::Start, name::End, name::AllDayEvent, name::TimeZone});
        // eventTimes must run before recurrenceTimes, which reads the new DTSTART to choose the
        // form of each time.
        if (whenChanged)
            eventTimes();
        if (changed({name::Location}))
            setText(main(), ICAL_LOCATION_PROPERTY, value(name::Location));
        if (changed({name::RecurrenceRule})) {
            removeAll(main(), ICAL_RRULE_PROPERTY);
            const QByteArray rule = value(name::RecurrenceRule).toUtf8();
            if (!rule.isEmpty()) {
                icalerror_clear_errno();
                // A rule libical cannot read comes back with no frequency and is left out, so the
                // event then has no RRULE.
                const icalrecurrencetype r = icalrecurrencetype_from_string(rule.constData());
                if (r.freq != ICAL_NO_RECURRENCE)
                    icalcomponent_add_property(main(), icalproperty_new_rrule(r));
            }
        }
        if (whenChanged || changed({name::ExceptionDates}))
            recurrenceTimes(ICAL_EXDATE_PROPERTY, name::ExceptionDates);
        if (whenChanged || changed({name::RecurrenceDates}))
            recurrenceTimes(ICAL_RDATE_PROPERTY, name::RecurrenceDates);
        if (!sameRecipients(before.recipients, now.recipients))
            attendees();
        // ORGANIZER depends on whether there are attendees, so it is also re-evaluated when the
        // recipient list becomes empty or non-empty.
        if (changed({name::SenderName, name::SenderAddress}) ||
            before.recipients.isEmpty() != now.recipients.isEmpty())
            organizer();
        if (changed({name::ReminderSet, name::ReminderMinutes, name::ReminderAcknowledged}))
            reminder();
        if (changed({name::BusyStatus}))
            busyStatus();
    }

    void eventTimes()
    {
        // Start's form is chosen in this order: all-day gives a date; a TimeZone gives zoned; an
        // old floating DTSTART stays floating; otherwise UTC. For an all-day event whose end date
        // is not after the start date (start day D, end D), the end becomes midnight UTC of D+1.
        const std::optional<QDateTime> start = utcTime(value(name::Start));
        if (!start)
            throw StoreError(QStringLiteral("The appointment \"%1\" has no start, which an "
                                            "iCalendar event needs")
                                 .arg(now.subject));
        QDateTime end = utcTime(value(name::End)).value_or(*start);
        When from{*start, TimeForm::Utc, {}};
        if (value(name::AllDayEvent) == True) {
            from.form = TimeForm::Date;
            if (dateOf(end) <= dateOf(*start))
                end = midnightUtc(dateOf(*start).addDays(1));
        } else if (!value(name::TimeZone).isEmpty()) {
            from.form = TimeForm::Zoned;
            from.tzid = value(name::TimeZone);
        } else if (const std::optional<When> old = whenOf(root(), main(), ICAL_DTSTART_PROPERTY);
                   old && old->form == TimeForm::Floating) {
            from.form = TimeForm::Floating;
        }
        // Read before the removals below: an event that had DURATION without DTEND keeps that
        // form.
        const bool keepDuration =
            first(main(), ICAL_DURATION_PROPERTY) && !first(main(), ICAL_DTEND_PROPERTY);
        removeAll(main(), ICAL_DTSTART_PROPERTY);
        removeAll(main(), ICAL_DTEND_PROPERTY);
        removeAll(main(), ICAL_DURATION_PROPERTY);
        icalcomponent_add_property(main(), timeProperty(root(), ICAL_DTSTART_PROPERTY, from));
        if (keepDuration) {
            // A date event counts whole days, so three days give 259200 seconds. A negative span
            // is clamped to 0 and a very long one to the int range.
            const qint64 seconds = from.form == TimeForm::Date
                                       ? qint64(dateOf(*start).daysTo(dateOf(end))) * 86400
                                       : start->secsTo(end);
            icalcomponent_add_property(
                main(), icalproperty_new_duration(icaldurationtype_from_int(
                            int(std::clamp<qint64>(seconds, 0, std::numeric_limits<int>::max())))));
        } else {
            icalcomponent_add_property(
                main(), timeProperty(root(), ICAL_DTEND_PROPERTY, When{end, from.form, from.tzid}));
        }
    }

    // EXDATE or RDATE: one property per time, each in the form of DTSTART. RDATEs that are
    // periods have no mapping and stay.
    void recurrenceTimes(icalproperty_kind kind, const QString &property)
    {
        // Every EXDATE is removed, but only RDATEs holding times; period RDATEs stay.
        for (icalproperty *p : all(main(), kind))
            if (kind == ICAL_EXDATE_PROPERTY || timeValue(p))
                removeProperty(main(), p);
        const std::optional<When> start = whenOf(root(), main(), ICAL_DTSTART_PROPERTY);
        for (const QString &text : value(property).split(u',', Qt::SkipEmptyParts)) {
            const std::optional<QDateTime> t = utcTime(text.trimmed());
            if (!t)
                continue;
            // Without a DTSTART, the times are written in UTC.
            When w{*t, start ? start->form : TimeForm::Utc, start ? start->tzid : QString()};
            icalcomponent_add_property(main(), timeProperty(root(), kind, w));
        }
    }

    void attendees()
    {
        // All attendees are detached first. The ones still listed are reused and added back in the
        // order of now.recipients; the rest are freed at the end.
        QList<icalproperty *> old = all(main(), ICAL_ATTENDEE_PROPERTY);
        for (icalproperty *p : old)
            icalcomponent_remove_property(main(), p);
        for (const Recipient &r : now.recipients) {
            // The attendee of that address keeps its parameters (its answer among them).
            auto match = std::find_if(old.begin(), old.end(), [&](icalproperty *p) {
                return plainAddress(fromUtf8(icalproperty_get_attendee(p)))
                           .compare(r.address, Qt::CaseInsensitive) == 0;
            });
            icalproperty *p = nullptr;
            if (match != old.end()) {
                p = *match;
                // Erasing the match means a second recipient with the same address gets a new
                // property, not the same one twice.
                old.erase(match);
            } else {
                p = icalproperty_new_attendee(
                    (QStringLiteral("mailto:") + r.address).toUtf8().constData());
            }
            if (r.name.isEmpty())
                icalproperty_remove_parameter_by_kind(p, ICAL_CN_PARAMETER);
            else if (parameter(p, "CN") != r.name)
                icalproperty_set_parameter(p, icalparameter_new_cn(r.name.toUtf8().constData()));
            // ROLE and CUTYPE are touched only when the type they read as differs, so ROLE=CHAIR,
            // which reads as 1, survives while the type stays 1.
            if (recipientOf(p).type != r.type) {
                icalproperty_remove_parameter_by_kind(p, ICAL_ROLE_PARAMETER);
                icalproperty_remove_parameter_by_kind(p, ICAL_CUTYPE_PARAMETER);
                if (r.type == 3) {
                    icalproperty_set_parameter(p, icalparameter_new_cutype(ICAL_CUTYPE_RESOURCE));
                    // Read back through recipientOf, CUTYPE=RESOURCE gives type 3 before ROLE is
                    // looked at.
                    icalproperty_set_parameter(p, icalparameter_new_role(ICAL_ROLE_NONPARTICIPANT));
                } else {
                    icalproperty_set_parameter(
                        p, icalparameter_new_role(r.type == 2 ? ICAL_ROLE_OPTPARTICIPANT
                                                              : ICAL_ROLE_REQPARTICIPANT));
                }
            }
            icalcomponent_add_property(main(), p);
        }
        for (icalproperty *p : old)
            icalproperty_free(p);
    }

    // ORGANIZER only on an event with attendees: iCalendar keeps it off a personal event.
    void organizer()
    {
        const QString address = value(name::SenderAddress);
        const QString sender = value(name::SenderName);
        icalproperty *p = first(main(), ICAL_ORGANIZER_PROPERTY);
        // No address or no attendees removes every ORGANIZER.
        if (address.isEmpty() || now.recipients.isEmpty()) {
            removeAll(main(), ICAL_ORGANIZER_PROPERTY);
            return;
        }
        // An organizer with the same address keeps its other parameters. A different address
        // replaces it with a new ORGANIZER.
        if (!p || plainAddress(fromUtf8(icalproperty_get_organizer(p)))
                          .compare(address, Qt::CaseInsensitive) != 0) {
            removeAll(main(), ICAL_ORGANIZER_PROPERTY);
            p = icalproperty_new_organizer(
                (QStringLiteral("mailto:") + address).toUtf8().constData());
            icalcomponent_add_property(main(), p);
        }
        if (sender.isEmpty())
            icalproperty_remove_parameter_by_kind(p, ICAL_CN_PARAMETER);
        else
            icalproperty_set_parameter(p, icalparameter_new_cn(sender.toUtf8().constData()));
    }

    void reminder()
    {
        // This is the same alarm mapReminder reads, so the other alarms of the item are never
        // touched. Turning the reminder off removes only this alarm.
        icalcomponent *alarm = reminderAlarm(main());
        if (value(name::ReminderSet) != True) {
            if (alarm) {
                icalcomponent_remove_component(main(), alarm);
                icalcomponent_free(alarm);
            }
            return;
        }
        bool ok = false;
        int minutes = value(name::ReminderMinutes).toInt(&ok);
        // Minutes that are not a number or are negative give 15. The cap of 1,000,000 minutes
        // keeps the multiplication by 60 within int, so 30 gives a trigger of -1800 seconds.
        if (!ok || minutes < 0)
            minutes = 15; // Outlook's default
        icaltriggertype trigger;
        // A null time makes the trigger a duration relative to the start, which reminderAlarm
        // requires.
        trigger.time = icaltime_null_time();
        trigger.duration = icaldurationtype_from_int(-std::min(minutes, 1000000) * 60);
        // A new alarm gets ACTION:DISPLAY and a DESCRIPTION from the subject. An existing alarm
        // keeps its description, and only its trigger and ACKNOWLEDGED are replaced.
        if (!alarm) {
            alarm = icalcomponent_new(ICAL_VALARM_COMPONENT);
            icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
            const QString text = now.subject.isEmpty() ? QStringLiteral("Reminder") : now.subject;
            icalcomponent_add_property(alarm,
                                       icalproperty_new_description(text.toUtf8().constData()));
            icalcomponent_add_component(main(), alarm);
        }
        removeAll(alarm, ICAL_TRIGGER_PROPERTY);
        icalcomponent_add_property(alarm, icalproperty_new_trigger(trigger));
        removeAll(alarm, ICAL_ACKNOWLEDGED_PROPERTY);
        if (const std::optional<QDateTime> acknowledged =
                utcTime(value(name::ReminderAcknowledged))) {
            icalproperty *ack =
                timeProperty(nullptr, ICAL_ACKNOWLEDGED_PROPERTY,
                             {.utc = *acknowledged, .form = TimeForm::Utc, .tzid = {}});
            icalcomponent_add_property(alarm, ack);
        }
    }

    // Free: TRANSP:TRANSPARENT; tentative: STATUS:TENTATIVE; busy: neither; out of office and
    // working elsewhere also as Outlook's own X-MICROSOFT-CDO-BUSYSTATUS.
    void busyStatus()
    {
        // All three markers are cleared first. Only a TENTATIVE STATUS is removed, so CONFIRMED or
        // CANCELLED survive unless the new status is tentative.
        removeX(main(), "X-MICROSOFT-CDO-BUSYSTATUS");
        removeAll(main(), ICAL_TRANSP_PROPERTY);
        if (icalproperty *s = first(main(), ICAL_STATUS_PROPERTY);
            s && icalproperty_get_status(s) == ICAL_STATUS_TENTATIVE)
            removeProperty(main(), s);
        bool ok = false;
        const int status = value(name::BusyStatus).toInt(&ok);
        if (!ok)
            return;
        // Status 2 (busy) writes no marker, and neither does a number outside 0…4, so such a value
        // reads back as 2.
        if (status == 0) {
            icalcomponent_add_property(main(), icalproperty_new_transp(ICAL_TRANSP_TRANSPARENT));
        } else if (status == 1) {
            // STATUS allows one value, so any other STATUS gives way to TENTATIVE.
            removeAll(main(), ICAL_STATUS_PROPERTY);
            icalcomponent_add_property(main(), icalproperty_new_status(ICAL_STATUS_TENTATIVE));
        } else if (status == 3 || status == 4) {
            // Out of office and working elsewhere have only the X- property, which busyStatusOf
            // reads first and maps back to 3 and 4.
            icalproperty *x = icalproperty_new_x(status == 3 ? "OOF" : "WORKINGELSEWHERE");
            icalproperty_set_x_name(x, "X-MICROSOFT-CDO-BUSYSTATUS");
            icalcomponent_add_property(main(), x);
        }
    }

    void task()
    {
        setTime(ICAL_DTSTART_PROPERTY, name::StartDate);
        setTime(ICAL_DUE_PROPERTY, name::DueDate);
        // Status wins over Complete. A Status that is not a number falls back on Complete: True
        // gives 2, and anything else gives -1, which leaves no STATUS.
        if (changed({name::Status, name::Complete})) {
            removeAll(main(), ICAL_STATUS_PROPERTY);
            bool ok = false;
            int status = value(name::Status).toInt(&ok);
            if (!ok)
                status = value(name::Complete) == True ? 2 : -1;
            // Indexed by Outlook status. 0 and 3 both become NEEDS-ACTION, so a waiting task reads
            // back as not started.
            static const icalproperty_status statuses[] = {
                ICAL_STATUS_NEEDSACTION, ICAL_STATUS_INPROCESS, ICAL_STATUS_COMPLETED,
                ICAL_STATUS_NEEDSACTION, ICAL_STATUS_CANCELLED};
            if (status >= 0 && status <= 4)
                icalcomponent_add_property(main(), icalproperty_new_status(statuses[status]));
        }
        if (changed({name::PercentComplete})) {
            removeAll(main(), ICAL_PERCENTCOMPLETE_PROPERTY);
            bool ok = false;
            const double fraction = value(name::PercentComplete).toDouble(&ok);
            // The fraction becomes a whole percentage: "0.5" gives 50, "1.7" is clamped to 100,
            // and NaN or text writes nothing.
            if (ok && std::isfinite(fraction))
                icalcomponent_add_property(main(), icalproperty_new_percentcomplete(int(std::lround(
                                                       std::clamp(fraction, 0.0, 1.0) * 100))));
        }
        if (changed({name::DateCompleted})) {
            removeAll(main(), ICAL_COMPLETED_PROPERTY);
            // COMPLETED is always written in UTC, whatever form it had.
            if (const std::optional<QDateTime> t = utcTime(value(name::DateCompleted)))
                icalcomponent_add_property(main(), timeProperty(root(), ICAL_COMPLETED_PROPERTY,
                                                                When{*t, TimeForm::Utc, {}}));
        }
        if (changed({name::ReminderSet, name::ReminderMinutes, name::ReminderAcknowledged}))
            reminder();
    }

    // A journal entry writes back only its start, as DTSTART, in the form keptForm picks.
    void journal() { setTime(ICAL_DTSTART_PROPERTY, name::Start); }
};

} // namespace

ParsedItem readICalendar(const QByteArray &text, int folderItemType, const ItemLimits &limits)
{
    // The lock covers everything up to the return, so libical's calls happen under libraryLock.
    QMutexLocker lock(&libraryLock());
    const Budget budget(limits, "iCalendar");
    const Calendar cal = parseCalendar(text, limits, budget);
    // A control character in a UID (a stray carriage return) would not survive writing; the UID
    // the item goes by is the one it is written with.
    QString uid = cal.uid;
    // Drops characters below 0x20 and DEL: a UID "abc" followed by a carriage return becomes
    // "abc".
    uid.removeIf([](QChar ch) { return ch.unicode() < 0x20 || ch.unicode() == 0x7F; });
    ParsedItem item{mapItem(cal, folderItemType), uid};
    budget.check("mapping");
    // The input text is kept as it was read; writeICalendar starts from it on the next write.
    item.message.properties.insert(ICalendarTextProperty, QString::fromUtf8(text));
    return item;
}

QByteArray writeICalendar(const MessageData &message, const QString &uid)
{
    // Both checks come before the lock and before any libical call.
    if (!isICalendarClass(message.messageClass))
        throw StoreError(QStringLiteral("A message of the class %1 cannot be written as iCalendar")
                             .arg(message.messageClass));
    if (uid.isEmpty())
        throw StoreError(QStringLiteral("An iCalendar item needs a UID"));
    QMutexLocker lock(&libraryLock());
    const icalcomponent_kind kind = kindOfClass(message.messageClass);
    Calendar cal;
    MessageData before;
    bool fromKept = false;
    // A kept text is parsed with the default ItemLimits. A parsed calendar of another kind is not
    // used and leads to a new calendar.
    if (const QString kept = message.properties.value(ICalendarTextProperty); !kept.isEmpty()) {
        // A kept text that no longer reads, or holds another kind of item, is replaced by a new
        // calendar; one over the limits is refused (ItemLimitError goes to the caller).
        const ItemLimits limits;
        const Budget budget(limits, "iCalendar");
        try {
            cal = parseCalendar(kept.toUtf8(), limits, budget);
            if (cal.kind == kind) {
                before = mapItem(cal, itemTypeOfClass(message.messageClass));
                budget.check("mapping");
                fromKept = true;
            }
        } catch (const ItemLimitError &) {
            // Limit errors reach the caller; any other StoreError leaves fromKept false, and the
            // calendar is built anew.
            throw;
        } catch (const StoreError &) {
        }
    }
    if (!fromKept) {
        cal = newCalendar(kind);
        // An empty before makes every non-empty field of the message count as changed.
        before = MessageData{};
    }
    // Drops the X-LIC-ERROR properties libical's parser adds for lines it cannot read, so they are
    // not written out.
    icalcomponent_strip_errors(cal.root.get());
    Writer w{cal, before, message};
    w.common();
    if (kind == ICAL_VEVENT_COMPONENT)
        w.event();
    else if (kind == ICAL_VTODO_COMPONENT)
        w.task();
    else
        w.journal();
    const QByteArray uidText = uid.toUtf8();
    // The UID is set on the main component and every override, so all parts keep one UID. DTSTAMP
    // is added only where it is missing.
    for (icalcomponent *item : cal.items) {
        icalcomponent_set_uid(item, uidText.constData());
        if (!first(item, ICAL_DTSTAMP_PROPERTY))
            icalcomponent_add_property(item, icalproperty_new_dtstamp(nowUtc()));
    }
    // Runs after all edits, so the time zones are placed for the items' final times.
    placeTimeZones(cal.root.get(), cal.items);
    // The _r function returns a buffer the caller owns; it is copied into out and then freed.
    char *text = icalcomponent_as_ical_string_r(cal.root.get());
    const QByteArray out(text);
    icalmemory_free_buffer(text);
    return out;
}

} // namespace mailstore::vdir
