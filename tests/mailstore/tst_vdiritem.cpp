/*
 * Tests the two-way mapping between calendar and contact texts and MessageData. readICalendar and
 * readVCard turn a text into a ParsedItem: its uid, plus a message whose mapped fields sit in
 * named properties and which keeps the whole source text in a property of its own. writeICalendar
 * and writeVCard build text from a message, starting from that kept text when there is one. The
 * namespace helpers build small texts, read a field of a ParsedItem by one name (field) and set
 * fields from a "Name=value;..." string (setFields), so most slots are table rows that check one
 * field. Written text is also parsed with libical and EVCard, and malformed or oversized input
 * must throw StoreError or ItemLimitError.
 */
#include "HostileItems.h"
#include "mailstore/core/MessageFile.h"
#include "mailstore/vdir/EVCard.h"
#include "mailstore/vdir/ItemText.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <libical/ical.h>
#include <memory>

using namespace mailstore;
using namespace mailstore::vdir;

// Items as the iCalendar and vCard files of khal, khard, todoman and vdirsyncer: each mapped
// field both ways, time zones, recurrence, contacts of both vCard versions, what has no mapping
// surviving the trip through a message file, and hostile text.
namespace {

// Item type codes passed to readICalendar; itemTypeOf picks one of them from a message class.
constexpr int CalendarType = 1;
constexpr int TasksType = 3;
constexpr int JournalType = 4;
constexpr int NotesType = 5;

// Reads a file under the test data's vdir directory.
QByteArray fixture(const QString &name)
{
    QFile f(QStringLiteral(QUORVEL_TEST_DATA "/vdir/") + name);
    // A missing fixture ends the whole run through qFatal, rather than failing a single row.
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return f.readAll();
}

// Lets rows be written with \n; each \n becomes CRLF, so a text that already holds \r\n would end
// up with \r\r\n.
QByteArray crlf(QString text)
{
    return text.replace(QStringLiteral("\n"), QStringLiteral("\r\n")).toUtf8();
}

// Wraps lines in a VCALENDAR holding one component of the given name, with the fixed UID item-1
// and a DTSTAMP; lines must end in \n and come before END.
QByteArray calendar(const QString &component, const QString &lines)
{
    return crlf(QStringLiteral("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\nBEGIN:%1\n"
                               "UID:item-1\nDTSTAMP:20250101T000000Z\n%2END:%1\nEND:VCALENDAR\n")
                    .arg(component, lines));
}

// An event starting at 10:00 UTC on 15 January 2025 (unless `lines` bring a DTSTART of their own).
QByteArray vevent(const QString &lines)
{
    // Any occurrence of the word DTSTART in lines, even inside another property's value,
    // suppresses the default start.
    const QString start = lines.contains(QLatin1String("DTSTART"))
                              ? QString()
                              : QStringLiteral("DTSTART:20250115T100000Z\n");
    return calendar(QStringLiteral("VEVENT"), start + lines);
}

QByteArray todo(const QString &lines)
{
    return calendar(QStringLiteral("VTODO"), lines);
}

// A vCard of the given version with a fixed FN; it has N or UID only if lines add them.
QByteArray card(const QString &version, const QString &lines)
{
    return crlf(
        QStringLiteral("BEGIN:VCARD\nVERSION:%1\nFN:Anna Berg\n%2END:VCARD\n").arg(version, lines));
}

// The text with its folded lines joined, so that a test can look for a whole line.
QString unfolded(const QByteArray &text)
{
    // Only CRLF followed by a single space is removed, so a fold led by a tab, or one after a bare
    // line feed, stays in the text.
    return QString::fromUtf8(text).replace(QStringLiteral("\r\n "), QString());
}

// Each recipient becomes "type:name <address>" and the list is joined by |, for example "2:N
// <n@x>"; an empty name gives "2: <n@x>".
QString recipientsText(const QList<Recipient> &recipients)
{
    QStringList list;
    for (const Recipient &r : recipients)
        list.append(QStringLiteral("%1:%2 <%3>").arg(r.type).arg(r.name, r.address));
    return list.join(u'|');
}

// The inverse of recipientsText for a one-digit type.
QList<Recipient> recipientsOf(const QString &text)
{
    QList<Recipient> list;
    for (const QString &item : text.split(u'|', Qt::SkipEmptyParts)) {
        // For "1:Ben <b@x>", lt is 6, so the name is mid(2, 3) = "Ben" and the address is mid(7)
        // "b@x>" with its last character chopped, giving "b@x"; the type is read from the first
        // character.
        const qsizetype lt = item.indexOf(u'<');
        list.append(
            {item.mid(2, lt - 3), item.mid(lt + 1).chopped(1), item.left(1).toInt(), false});
    }
    return list;
}

// A field of the message by name: its own parts by lower-case names, else its property.
QString field(const ParsedItem &item, const QString &name)
{
    const MessageData &m = item.message;
    if (name == u"subject")
        return m.subject;
    if (name == u"body")
        return m.body;
    if (name == u"class")
        return m.messageClass;
    if (name == u"uid")
        return item.uid;
    if (name == u"recipients")
        return recipientsText(m.recipients);
    // Attachments become "fileName:size" joined by |, for example "ContactPicture.jpg:283", so
    // rows compare sizes rather than bytes.
    if (name == u"attachments") {
        QStringList list;
        for (const Attachment &a : m.attachments)
            list.append(QStringLiteral("%1:%2").arg(a.fileName).arg(a.data.size()));
        return list.join(u'|');
    }
    // Any other name is looked up in properties; a missing one gives an empty string, which is how
    // rows state that a field has no mapping.
    return m.properties.value(name);
}

// Mirrors field for writing. "photo" replaces all attachments with one picture made of the value's
// UTF-8 bytes. An empty value removes a property instead of storing an empty string, so
// removedFieldsGo can drop a field by passing {}. Subject and body are set even when empty.
void setField(MessageData &m, const QString &name, const QString &value)
{
    if (name == u"subject")
        m.subject = value;
    else if (name == u"body")
        m.body = value;
    else if (name == u"recipients")
        m.recipients = recipientsOf(value);
    else if (name == u"photo")
        m.attachments = {{"ContactPicture.jpg", "ContactPicture.jpg", value.toUtf8()}};
    else if (value.isEmpty())
        m.properties.remove(name);
    else
        m.properties.insert(name, value);
}

// "A=1;B=2" set on the message.
void setFields(MessageData &m, const QString &fields)
{
    // Splits on ; and then at the first =, so a value may hold = but not ;. A rule such as
    // "FREQ=DAILY;COUNT=3" therefore reaches a row only as the field under test, through setField.
    for (const QString &pair : fields.split(u';', Qt::SkipEmptyParts))
        setField(m, pair.section(u'=', 0, 0), pair.section(u'=', 1));
}

// Exact, case-sensitive matches only; every other class, contacts included, gives CalendarType.
int itemTypeOf(const QString &messageClass)
{
    if (messageClass == u"IPM.Task")
        return TasksType;
    if (messageClass == u"IPM.Activity")
        return JournalType;
    if (messageClass == u"IPM.StickyNote")
        return NotesType;
    return CalendarType;
}

// A wall-clock time in the machine's zone, as a UTC ISO string with milliseconds, so rows about
// floating times hold on any test machine: 10:00 local at UTC+1 gives "09:00:00.000Z".
QString localTimeText(QDate date, QTime time)
{
    return QDateTime(date, time, Qt::LocalTime).toUTC().toString(Qt::ISODateWithMs);
}

// The errors libical noted while reading its own kind of text.
int icalErrors(const QByteArray &text)
{
    // Returns -1 when libical cannot parse the text at all.
    icalcomponent *c = icalparser_parse_string(text.constData());
    if (!c)
        return -1;
    // The error properties libical adds to the tree while parsing; the tree is freed before the
    // count is returned.
    const int errors = icalcomponent_count_errors(c);
    icalcomponent_free(c);
    return errors;
}

// The properties EVCard reads in a whole vCard text, each as its name and its values joined by
// ";"; a line EVCard cannot read is missing from the list.
QList<std::pair<QString, QString>> evcardProperties(const QByteArray &text)
{
    // g_object_unref as the deleter releases the card however the function ends.
    const std::unique_ptr<EVCard, decltype(&g_object_unref)> card(
        e_vcard_new_from_string(text.constData()), &g_object_unref);
    QList<std::pair<QString, QString>> properties;
    // Walks the attributes in card order; each attribute's values are joined by ; and its name is
    // upper-cased, so lookups must use upper-case names.
    for (GList *a = e_vcard_get_attributes(card.get()); a; a = a->next) {
        auto *attribute = static_cast<EVCardAttribute *>(a->data);
        QStringList values;
        for (GList *v = e_vcard_attribute_get_values(attribute); v; v = v->next)
            values.append(QString::fromUtf8(static_cast<const char *>(v->data)));
        properties.append({QString::fromUtf8(e_vcard_attribute_get_name(attribute)).toUpper(),
                           values.join(u';')});
    }
    return properties;
}

// The values of the properties `name` in that list.
QStringList valuesOf(const QList<std::pair<QString, QString>> &properties, const QString &name)
{
    // Keeps every match in order, so a repeated property gives several entries.
    QStringList values;
    for (const auto &[n, v] : properties)
        if (n == name)
            values.append(v);
    return values;
}

// The content lines of a vCard text between BEGIN and END, unfolded.
qsizetype propertyLines(const QByteArray &text)
{
    // Counts the non-empty unfolded lines and subtracts two for BEGIN and END; a card of ten lines
    // gives eight, which equals the EVCard count only if EVCard read every line.
    return unfolded(text).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts).size() - 2;
}

} // namespace

// Each _data slot fills a table, and the slot of the same name without the suffix runs once per
// row.
class TestVdirItem : public QObject {
    Q_OBJECT
private slots:
    // --- iCalendar ---------------------------------------------------------------------------

    void readsICalendar_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("itemType");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        const QByteArray weekly = fixture("weekly-berlin.ics");
        const QByteArray allDay = fixture("allday.ics");
        const QByteArray task = fixture("task.ics");
        const QByteArray journal = fixture("journal.ics");
        // The type defaults to CalendarType, so only task, journal and note rows pass one.
        auto row = [](const char *name, const QByteArray &text, const QString &field,
                      const QString &expected, int type = CalendarType) {
            QTest::newRow(name) << text << type << field << expected;
        };
        row("class of an event", weekly, "class", "IPM.Appointment");
        row("uid", weekly, "uid", "weekly-1@example.test");
        row("summary", weekly, "subject", "Team meeting");
        row("description, unescaped", weekly, "body", "Agenda:\nstatus, plans");
        row("location", weekly, "Location", "Room 4");
        // The fixture's 09:00 start in Europe/Berlin, as keptZoneStays shows it, reads as 08:00
        // UTC in January.
        row("start in Berlin, winter", weekly, "Start", "2025-01-13T08:00:00.000Z");
        row("end in Berlin", weekly, "End", "2025-01-13T08:30:00.000Z");
        row("time zone kept", weekly, "TimeZoneDescription", "Europe/Berlin");
        // A TZID with no VTIMEZONE in the text is resolved from the system's zone data: 09:00 in
        // July is 07:00 UTC.
        row("zone the system knows, no VTIMEZONE, summer",
            vevent("DTSTART;TZID=Europe/Berlin:20250715T090000\n"), "Start",
            "2025-07-15T07:00:00.000Z");
        row("utc start", vevent(""), "Start", "2025-01-15T10:00:00.000Z");
        // A UTC start leaves TimeZoneDescription empty.
        row("utc start has no zone", vevent(""), "TimeZoneDescription", "");
        // A start with neither Z nor TZID is read as local time, so the expected value comes from
        // localTimeText.
        row("floating start is local time", vevent("DTSTART:20250115T100000\n"), "Start",
            localTimeText(QDate(2025, 1, 15), QTime(10, 0)));
        // 10:00 plus PT1H30M gives an end of 11:30.
        row("duration gives the end", vevent("DURATION:PT1H30M\n"), "End",
            "2025-01-15T11:30:00.000Z");
        // With no DTEND or DURATION, a timed start lasts no time and a date lasts one day, so 1
        // March ends on 2 March.
        row("no end: a time lasts no time", vevent(""), "End", "2025-01-15T10:00:00.000Z");
        row("no end: a date lasts a day", vevent("DTSTART;VALUE=DATE:20250301\n"), "End",
            "2025-03-02T00:00:00.000Z");
        row("all-day", allDay, "AllDayEvent", "True");
        row("all-day start is midnight UTC", allDay, "Start", "2025-03-01T00:00:00.000Z");
        // The all-day fixture's end is exclusive: an item covering the 1st and 2nd of March ends
        // at midnight UTC on 3 March.
        row("all-day end is exclusive", allDay, "End", "2025-03-03T00:00:00.000Z");
        row("timed is not all-day", weekly, "AllDayEvent", "False");
        row("rule", weekly, "RecurrenceRule", "FREQ=WEEKLY;BYDAY=MO");
        row("exception in its zone", weekly, "RecurrenceExceptionDates",
            "2025-01-20T08:00:00.000Z");
        row("recurring", weekly, "IsRecurring", "True");
        row("single", allDay, "IsRecurring", "False");
        row("recurrence dates", vevent("RDATE:20250120T100000Z,20250127T100000Z\n"),
            "RecurrenceDates", "2025-01-20T10:00:00.000Z,2025-01-27T10:00:00.000Z");
        // A period RDATE cannot be put in a list of dates, so RecurrenceDates stays empty.
        row("recurrence periods have no mapping",
            vevent("RDATE;VALUE=PERIOD:20250120T100000Z/PT1H\n"), "RecurrenceDates", "");
        row("attendees by role and type", weekly, "recipients",
            "1:Ben Cole <ben@example.test>|2:Cy Dunn <cy@example.test>|"
            "3:Room 4 <room4@example.test>");
        // NON-PARTICIPANT is type 2, as an optional attendee is, and CUTYPE=RESOURCE is type 3; no
        // CN leaves the name empty, and the upper-case MAILTO scheme is stripped too.
        row("non-participant is optional, resource is a resource",
            vevent("ATTENDEE;ROLE=NON-PARTICIPANT:mailto:a@example.test\n"
                   "ATTENDEE;CUTYPE=RESOURCE:MAILTO:b@example.test\n"),
            "recipients", "2: <a@example.test>|3: <b@example.test>");
        row("organizer name", weekly, "SenderName", "Anna Berg");
        row("organizer address", weekly, "SenderEmailAddress", "anna@example.test");
        row("reminder", weekly, "ReminderSet", "True");
        row("reminder minutes", weekly, "ReminderMinutesBeforeStart", "10");
        // A trigger of -PT1H becomes 60 minutes.
        row("hour before",
            vevent("BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:x\nTRIGGER:-PT1H\n"
                   "END:VALARM\n"),
            "ReminderMinutesBeforeStart", "60");
        // Only a DISPLAY alarm that fires before the start is a reminder: one after the start, one
        // relative to the end, or an AUDIO one is not, and an ACKNOWLEDGED time on an AUDIO alarm
        // is ignored.
        row("alarm after the start is no reminder",
            vevent("BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:x\nTRIGGER:PT5M\nEND:VALARM\n"),
            "ReminderSet", "False");
        row("alarm before the end is no reminder",
            vevent("BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:x\nTRIGGER;RELATED=END:-PT5M\n"
                   "END:VALARM\n"),
            "ReminderSet", "False");
        row("acknowledged reminder",
            vevent("BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:x\nTRIGGER:-PT5M\n"
                   "ACKNOWLEDGED:20250115T095600Z\nEND:VALARM\n"),
            "ReminderAcknowledged", "2025-01-15T09:56:00.000Z");
        row("never acknowledged", weekly, "ReminderAcknowledged", "");
        row("acknowledged without a reminder means nothing",
            vevent("BEGIN:VALARM\nACTION:AUDIO\nTRIGGER:-PT5M\n"
                   "ACKNOWLEDGED:20250115T095600Z\nEND:VALARM\n"),
            "ReminderAcknowledged", "");
        // For a task the trigger counts from DTSTART, so -PT30M before 08:00 is 30 minutes.
        row("task reminder",
            todo("DTSTART:20250201T080000Z\nBEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:x\n"
                 "TRIGGER:-PT30M\nACKNOWLEDGED:20250201T073500Z\nEND:VALARM\n"),
            "ReminderMinutesBeforeStart", "30");
        row("task reminder acknowledged",
            todo("DTSTART:20250201T080000Z\nBEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:x\n"
                 "TRIGGER:-PT30M\nACKNOWLEDGED:20250201T073500Z\nEND:VALARM\n"),
            "ReminderAcknowledged", "2025-02-01T07:35:00.000Z");
        row("task without an alarm", todo("DTSTART:20250201T080000Z\n"), "ReminderSet", "False");
        row("audio alarm is no reminder",
            vevent("BEGIN:VALARM\nACTION:AUDIO\nTRIGGER:-PT5M\nEND:VALARM\n"), "ReminderSet",
            "False");
        // Categories from several lines are joined with ", ".
        row("categories of several lines", weekly, "Categories", "Work, Team");
        // CLASS maps to Sensitivity 0 to 3; an unknown X- class counts as private (2), and no
        // CLASS leaves the property unset.
        row("confidential", weekly, "Sensitivity", "3");
        row("public", vevent("CLASS:PUBLIC\n"), "Sensitivity", "0");
        row("personal", vevent("CLASS:X-PERSONAL\n"), "Sensitivity", "1");
        row("private", vevent("CLASS:PRIVATE\n"), "Sensitivity", "2");
        row("unknown class counts as private", vevent("CLASS:X-SECRET\n"), "Sensitivity", "2");
        row("no class", vevent(""), "Sensitivity", "");
        // Busy status comes from three sources: TRANSP:TRANSPARENT gives 0, STATUS:TENTATIVE gives
        // 1, TRANSP:OPAQUE gives 2, and OOF in the X-MICROSOFT-CDO-BUSYSTATUS property gives 3.
        row("transparent is free", allDay, "BusyStatus", "0");
        row("tentative", vevent("STATUS:TENTATIVE\n"), "BusyStatus", "1");
        row("opaque is busy", vevent("TRANSP:OPAQUE\n"), "BusyStatus", "2");
        row("Outlook's out of office", vevent("X-MICROSOFT-CDO-BUSYSTATUS:OOF\n"), "BusyStatus",
            "3");
        // iCalendar priority 1 is Importance 2, 5 is 1 and 9 is 0; priority 0 means undefined and
        // leaves Importance unset.
        row("priority 1 is high", vevent("PRIORITY:1\n"), "Importance", "2");
        row("priority 5 is normal", vevent("PRIORITY:5\n"), "Importance", "1");
        row("priority 9 is low", vevent("PRIORITY:9\n"), "Importance", "0");
        row("priority 0 is undefined", vevent("PRIORITY:0\n"), "Importance", "");

        // Found by fuzzing: a carriage return inside the UID did not survive writing.
        row("stray carriage return in a UID",
            QByteArray("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\n"
                       "UID:one\rtwo\r\nDTSTART:20250115T100000Z\r\nEND:VEVENT\r\n"
                       "END:VCALENDAR\r\n"),
            "uid", "onetwo");

        row("class of a task", task, "class", "IPM.Task", TasksType);
        row("task start", task, "StartDate", "2025-02-01T08:00:00.000Z", TasksType);
        row("task due date", task, "DueDate", "2025-02-10T00:00:00.000Z", TasksType);
        row("in process", task, "Status", "1", TasksType);
        // PercentComplete is a fraction of one; writesICalendar maps 0.25 to PERCENT-COMPLETE:25.
        row("percent as a fraction", task, "PercentComplete", "0.4", TasksType);
        row("task priority", task, "Importance", "2", TasksType);
        row("open task not complete", task, "Complete", "False", TasksType);
        row("needs action", todo("STATUS:NEEDS-ACTION\n"), "Status", "0", TasksType);
        // CANCELLED maps to Status 4.
        row("cancelled is deferred", todo("STATUS:CANCELLED\n"), "Status", "4", TasksType);
        row("completed", todo("STATUS:COMPLETED\nCOMPLETED:20250205T120000Z\n"), "Complete", "True",
            TasksType);
        row("completion date", todo("STATUS:COMPLETED\nCOMPLETED:20250205T120000Z\n"),
            "DateCompleted", "2025-02-05T12:00:00.000Z", TasksType);
        // A COMPLETED date with no STATUS still gives Status 2.
        row("completed without a status", todo("COMPLETED:20250205T120000Z\n"), "Status", "2",
            TasksType);

        row("journal entry", journal, "class", "IPM.Activity", JournalType);
        row("journal start", journal, "Start", "2025-01-05T10:00:00.000Z", JournalType);
        row("journal text", journal, "body", "Talked about the budget.", JournalType);
        // The journal fixture read with NotesType becomes a note, so the type passed in, not the
        // text, decides the class.
        row("note in a notes folder", journal, "class", "IPM.StickyNote", NotesType);
    }
    void readsICalendar()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, itemType);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        // One row reads one field.
        const ParsedItem item = readICalendar(text, itemType);
        QCOMPARE(field(item, name), expected);
        // Every read also keeps the whole source text, unchanged, under ICalendarTextProperty.
        QCOMPARE(item.message.properties.value(ICalendarTextProperty), QString::fromUtf8(text));
    }

    void writesICalendar_data()
    {
        QTest::addColumn<QString>("messageClass");
        QTest::addColumn<QString>("fields"); // set besides the one under test
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("present"); // a line the text must hold
        QTest::addColumn<QString>("absent");  // a text it must not
        QTest::addColumn<QString>("back");    // what it reads back as
        // back defaults to the value; rows give it when the value reads back differently or not at
        // all.
        auto row = [](const char *title, const char *cls, const QString &fields,
                      const QString &name, const QString &value, const QString &present,
                      const QString &absent = {}, std::optional<QString> back = std::nullopt) {
            QTest::newRow(title) << cls << fields << name << value << present << absent
                                 << back.value_or(value);
        };
        const char *appt = "IPM.Appointment";
        const QString times = "Start=2025-01-15T10:00:00.000Z;End=2025-01-15T11:00:00.000Z";
        // A comma in SUMMARY must be written escaped as \,.
        row("summary", appt, times, "subject", "Lunch, then a walk",
            "SUMMARY:Lunch\\, then a walk");
        // CRLF in the body is written as the two characters \n and reads back as a bare line feed.
        row("description line breaks", appt, times, "body", "one\r\ntwo", "DESCRIPTION:one\\ntwo",
            {}, "one\ntwo");
        row("location", appt, times, "Location", "Room 4", "LOCATION:Room 4");
        row("start in UTC", appt, times, "Start", "2025-01-15T09:00:00.000Z",
            "DTSTART:20250115T090000Z");
        row("end in UTC", appt, times, "End", "2025-01-15T12:00:00.000Z", "DTEND:20250115T120000Z");
        // With AllDayEvent, DTSTART becomes a DATE value, and no timed DTSTART may remain.
        row("all-day", appt, times, "AllDayEvent", "True", "DTSTART;VALUE=DATE:20250115",
            "DTSTART:");
        // The End under test overrides the one in the fields; DTEND as the date 16 January is
        // exclusive, so the item covers the 15th.
        row("all-day end is the next day", appt,
            "Start=2025-01-15T00:00:00.000Z;End=2025-01-15T00:00:00.000Z;AllDayEvent=True", "End",
            "2025-01-16T00:00:00.000Z", "DTEND;VALUE=DATE:20250116");
        // With a zone, 10:00 UTC is written as 11:00 Berlin time, and the UTC form must not
        // appear.
        row("time zone", appt, times, "TimeZoneDescription", "Europe/Berlin",
            "DTSTART;TZID=Europe/Berlin:20250115T110000", "DTSTART:20250115T100000Z");
        row("rule", appt, times, "RecurrenceRule", "FREQ=DAILY;COUNT=3",
            "RRULE:FREQ=DAILY;COUNT=3");
        row("recurring follows the rule", appt, times + ";RecurrenceRule=FREQ=DAILY", "IsRecurring",
            "True", "RRULE:FREQ=DAILY");
        // A value that is not a recurrence rule is dropped: no RRULE is written, and it reads back
        // empty.
        row("a rule that is none is left out", appt, times, "RecurrenceRule", "every day", {},
            "RRULE", "");
        // With no start zone, exceptions are written in UTC; the check requires the 17 January
        // exception as a line of its own.
        row("exceptions", appt, times + ";RecurrenceRule=FREQ=DAILY", "RecurrenceExceptionDates",
            "2025-01-16T10:00:00.000Z,2025-01-17T10:00:00.000Z", "EXDATE:20250117T100000Z");
        // With a start zone, exceptions follow that zone: 10:00 UTC is 11:00 in Berlin.
        row("exceptions in the zone of the start", appt,
            times + ";RecurrenceRule=FREQ=DAILY;TimeZoneDescription=Europe/Berlin",
            "RecurrenceExceptionDates", "2025-01-16T10:00:00.000Z",
            "EXDATE;TZID=Europe/Berlin:20250116T110000");
        row("recurrence dates", appt, times, "RecurrenceDates", "2025-01-20T10:00:00.000Z",
            "RDATE:20250120T100000Z");
        row("reminder", appt, times + ";ReminderSet=True", "ReminderMinutesBeforeStart", "30",
            "TRIGGER:-PT30M");
        // ReminderSet decides whether a VALARM is written; minutes without it give none.
        row("reminder set", appt, times + ";ReminderMinutesBeforeStart=5", "ReminderSet", "True",
            "ACTION:DISPLAY");
        row("no reminder", appt, times + ";ReminderMinutesBeforeStart=5", "ReminderSet", "False",
            {}, "VALARM");
        row("acknowledged", appt, times + ";ReminderSet=True;ReminderMinutesBeforeStart=15",
            "ReminderAcknowledged", "2025-01-15T09:47:00.000Z", "ACKNOWLEDGED:20250115T094700Z");
        // An acknowledged time without a reminder is neither written nor read back.
        row("acknowledged goes with the reminder", appt, times + ";ReminderSet=False",
            "ReminderAcknowledged", "2025-01-15T09:47:00.000Z", {}, "ACKNOWLEDGED", "");
        // The line must end right after Blue, so each category is written on a CATEGORIES line of
        // its own.
        row("categories", appt, times, "Categories", "Red, Blue", "CATEGORIES:Blue");
        row("normal sensitivity", appt, times, "Sensitivity", "0", "CLASS:PUBLIC");
        row("personal", appt, times, "Sensitivity", "1", "CLASS:X-PERSONAL");
        row("private", appt, times, "Sensitivity", "2", "CLASS:PRIVATE");
        row("confidential", appt, times, "Sensitivity", "3", "CLASS:CONFIDENTIAL");
        // Busy, the default, needs no TRANSP at all; tentative is written as STATUS, out of office
        // and working elsewhere as the X-MICROSOFT-CDO-BUSYSTATUS property.
        row("free", appt, times, "BusyStatus", "0", "TRANSP:TRANSPARENT");
        row("tentative", appt, times, "BusyStatus", "1", "STATUS:TENTATIVE", "TRANSP");
        row("busy", appt, times, "BusyStatus", "2", {}, "TRANSP");
        row("out of office", appt, times, "BusyStatus", "3", "X-MICROSOFT-CDO-BUSYSTATUS:OOF");
        row("working elsewhere", appt, times, "BusyStatus", "4",
            "X-MICROSOFT-CDO-BUSYSTATUS:WORKINGELSEWHERE");
        row("high importance", appt, times, "Importance", "2", "PRIORITY:1");
        row("normal importance", appt, times, "Importance", "1", "PRIORITY:5");
        row("low importance", appt, times, "Importance", "0", "PRIORITY:9");
        // Each attendee's role comes from its type: the type 2 one is written as OPT-PARTICIPANT
        // with its name as CN.
        row("attendees", appt, times, "recipients",
            "1:Ben Cole <ben@example.test>|2:Cy <cy@example.test>|3:Room <room@example.test>",
            "ATTENDEE;CN=Cy;ROLE=OPT-PARTICIPANT:mailto:cy@example.test");
        // ORGANIZER is written from SenderName and the address only when the item has recipients.
        row("organizer of a meeting", appt,
            times + ";SenderName=Anna;recipients=1:Ben <ben@example.test>", "SenderEmailAddress",
            "anna@example.test", "ORGANIZER;CN=Anna:mailto:anna@example.test");
        row("no organizer without attendees", appt, times + ";SenderName=Anna",
            "SenderEmailAddress", "anna@example.test", {}, "ORGANIZER", "");

        const char *task = "IPM.Task";
        row("task start", task, "", "StartDate", "2025-02-01T08:00:00.000Z",
            "DTSTART:20250201T080000Z");
        // A due time at midnight UTC is written as a DATE.
        row("task due at midnight is a date", task, "", "DueDate", "2025-02-10T00:00:00.000Z",
            "DUE;VALUE=DATE:20250210");
        row("not started", task, "", "Status", "0", "STATUS:NEEDS-ACTION");
        row("in progress", task, "", "Status", "1", "STATUS:IN-PROCESS");
        row("complete", task, "", "Status", "2", "STATUS:COMPLETED");
        // Status 3 has no iCalendar status; it is written as NEEDS-ACTION and reads back as 0.
        row("waiting has no status of its own", task, "", "Status", "3", "STATUS:NEEDS-ACTION", {},
            "0");
        row("deferred", task, "", "Status", "4", "STATUS:CANCELLED");
        // Complete=True alone is written as STATUS:COMPLETED.
        row("complete flag without a status", task, "", "Complete", "True", "STATUS:COMPLETED");
        row("percent", task, "", "PercentComplete", "0.25", "PERCENT-COMPLETE:25");
        row("completion date", task, "Status=2", "DateCompleted", "2025-02-05T12:00:00.000Z",
            "COMPLETED:20250205T120000Z");
        row("task reminder", task, "StartDate=2025-02-01T08:00:00.000Z;ReminderSet=True",
            "ReminderMinutesBeforeStart", "30", "TRIGGER:-PT30M");
        row("task reminder acknowledged", task,
            "StartDate=2025-02-01T08:00:00.000Z;ReminderSet=True;ReminderMinutesBeforeStart=30",
            "ReminderAcknowledged", "2025-02-01T07:40:00.000Z", "ACKNOWLEDGED:20250201T074000Z");
        row("task importance", task, "", "Importance", "0", "PRIORITY:9");
        row("task categories", task, "", "Categories", "Office", "CATEGORIES:Office");

        row("journal start", "IPM.Activity", "", "Start", "2025-01-05T10:00:00.000Z",
            "DTSTART:20250105T100000Z");
        row("journal text", "IPM.Activity", "", "body", "Talked.", "DESCRIPTION:Talked.");
        row("note", "IPM.StickyNote", "", "subject", "Buy milk", "SUMMARY:Buy milk");
    }
    void writesICalendar()
    {
        QFETCH(QString, messageClass);
        QFETCH(QString, fields);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, present);
        QFETCH(QString, absent);
        QFETCH(QString, back);
        MessageData m;
        m.messageClass = messageClass;
        m.subject = "Item";
        // Background fields are set first and the field under test after them, so it overrides the
        // same name in fields.
        setFields(m, fields);
        setField(m, name, value);
        const QByteArray text = writeICalendar(m, "uid-1");
        const QString lines = unfolded(text);
        // present must end a line, since it is matched with its CRLF.
        if (!present.isEmpty())
            QVERIFY2(lines.contains(present + "\r\n"), qPrintable(lines));
        if (!absent.isEmpty())
            QVERIFY2(!lines.contains(absent), qPrintable(lines));
        // libical must read the written text without adding any error property.
        QCOMPARE(icalErrors(text), 0);
        // Read back with the type the class gives, so a task is read as a task.
        const ParsedItem item = readICalendar(text, itemTypeOf(messageClass));
        QCOMPARE(item.uid, QString("uid-1"));
        QCOMPARE(item.message.messageClass, messageClass);
        QCOMPARE(field(item, name), back);
        // Written again from what it reads as, the text stays the same.
        QCOMPARE(writeICalendar(item.message, "uid-1"), text);
    }

    void newCalendarHasItsFrame()
    {
        MessageData m;
        m.messageClass = "IPM.Appointment";
        // A bare message with only a start and no kept text, so the writer must build the whole
        // calendar.
        m.properties = {{"Start", "2025-01-15T10:00:00.000Z"}};
        const QString text = unfolded(writeICalendar(m, "new-1"));
        QVERIFY(text.startsWith("BEGIN:VCALENDAR\r\n"));
        QVERIFY(text.contains("PRODID:-//Quorvel//Quorvel for Outlook//EN\r\n"));
        QVERIFY(text.contains("VERSION:2.0\r\n"));
        QVERIFY(text.contains("UID:new-1\r\n"));
        // DTSTAMP is checked only for presence, since no value for it is set here.
        QVERIFY(text.contains("\r\nDTSTAMP:"));
    }

    void timeZones_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("vtimezone");
        // Expected local forms: 08:00Z in Berlin in winter and 07:00Z in summer are both 09:00,
        // and 14:00Z in New York in January is 09:00.
        QTest::newRow("Berlin in winter") << "2025-01-15T08:00:00.000Z"
                                          << "Europe/Berlin"
                                          << "DTSTART;TZID=Europe/Berlin:20250115T090000" << true;
        QTest::newRow("Berlin in summer") << "2025-07-15T07:00:00.000Z"
                                          << "Europe/Berlin"
                                          << "DTSTART;TZID=Europe/Berlin:20250715T090000" << true;
        QTest::newRow("New York") << "2025-01-15T14:00:00.000Z"
                                  << "America/New_York"
                                  << "DTSTART;TZID=America/New_York:20250115T090000" << true;
        // An unknown TZID is written with the machine's local time and no VTIMEZONE.
        QTest::newRow("a zone nobody knows is local time")
            << "2025-01-15T08:00:00.000Z"
            << "Mars/Olympus"
            << "DTSTART;TZID=Mars/Olympus:" +
                   QDateTime::fromString("2025-01-15T08:00:00.000Z", Qt::ISODateWithMs)
                       .toLocalTime()
                       .toString("yyyyMMddTHHmmss")
            << false;
    }
    void timeZones()
    {
        QFETCH(QString, start);
        QFETCH(QString, zone);
        QFETCH(QString, line);
        QFETCH(bool, vtimezone);
        MessageData m;
        m.messageClass = "IPM.Appointment";
        // End equals Start, so only the handling of the zone varies between rows.
        m.properties = {{"Start", start}, {"End", start}, {"TimeZoneDescription", zone}};
        const QByteArray text = writeICalendar(m, "tz-1");
        const QString lines = unfolded(text);
        QVERIFY2(lines.contains(line + "\r\n"), qPrintable(lines));
        // A VTIMEZONE with that TZID must be present exactly when the zone is known.
        QCOMPARE(lines.contains("BEGIN:VTIMEZONE\r\nTZID:" + zone + "\r\n"), vtimezone);
        // When there is no VTIMEZONE, indexOf gives -1, which is also below the VEVENT's position,
        // so the check passes.
        QVERIFY(lines.indexOf("BEGIN:VTIMEZONE") < lines.indexOf("BEGIN:VEVENT"));
        const ParsedItem back = readICalendar(text, CalendarType);
        // The read-back restores the UTC start and the zone name, even the unknown one.
        QCOMPARE(back.message.properties.value("Start"), start);
        QCOMPARE(back.message.properties.value("TimeZoneDescription"), zone);
    }

    // The item's own VTIMEZONE is kept, and an unchanged start keeps its form, when something
    // else changes.
    void keptZoneStays()
    {
        ParsedItem item = readICalendar(fixture("weekly-berlin.ics"), CalendarType);
        // Only the subject changes; the start and the zone are those read from the fixture.
        item.message.subject = "Team meeting, new name";
        const QString text = unfolded(writeICalendar(item.message, item.uid));
        // The unchanged start keeps its Berlin local form.
        QVERIFY(text.contains("DTSTART;TZID=Europe/Berlin:20250113T090000\r\n"));
        QVERIFY(text.contains("DTSTART:19701025T030000\r\n")); // the file's own zone rules
        // The kept VTIMEZONE is written once, not once more beside a generated one.
        QCOMPARE(text.count("BEGIN:VTIMEZONE"), 1);
    }

    void recurrenceSurvives()
    {
        ParsedItem item = readICalendar(fixture("weekly-berlin.ics"), CalendarType);
        // Appends a second exception to the one read from the fixture, giving two comma-separated
        // UTC times.
        item.message.properties["RecurrenceExceptionDates"] += ",2025-02-03T08:00:00.000Z";
        const QByteArray text = writeICalendar(item.message, item.uid);
        const QString lines = unfolded(text);
        QVERIFY(lines.contains("RRULE:FREQ=WEEKLY;BYDAY=MO\r\n"));
        // Each exception is written in the start's zone: 08:00Z is 09:00 in Berlin.
        QVERIFY(lines.contains("EXDATE;TZID=Europe/Berlin:20250120T090000\r\n"));
        QVERIFY(lines.contains("EXDATE;TZID=Europe/Berlin:20250203T090000\r\n"));
        // The overridden instance rides along with its own summary and time.
        QVERIFY(lines.contains("RECURRENCE-ID;TZID=Europe/Berlin:20250127T090000\r\n"));
        QVERIFY(lines.contains("SUMMARY:Team meeting (moved)\r\n"));
        QVERIFY(lines.contains("DTSTART;TZID=Europe/Berlin:20250127T110000\r\n"));
        // The read-back takes the master's summary, not the one of the overridden instance.
        const ParsedItem back = readICalendar(text, CalendarType);
        QCOMPARE(back.message.subject, QString("Team meeting"));
        QCOMPARE(back.message.properties.value("RecurrenceExceptionDates"),
                 QString("2025-01-20T08:00:00.000Z,2025-02-03T08:00:00.000Z"));
    }

    // A mapped field the message no longer has leaves the text; what has no mapping stays.
    void removedFieldsGo_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("gone");
        QTest::newRow("location") << "weekly-berlin.ics"
                                  << "Location"
                                  << "LOCATION";
        QTest::newRow("rule") << "weekly-berlin.ics"
                              << "RecurrenceRule"
                              << "RRULE:FREQ=WEEKLY";
        QTest::newRow("exceptions") << "weekly-berlin.ics"
                                    << "RecurrenceExceptionDates"
                                    << "EXDATE";
        QTest::newRow("categories") << "weekly-berlin.ics"
                                    << "Categories"
                                    << "CATEGORIES";
        QTest::newRow("sensitivity") << "weekly-berlin.ics"
                                     << "Sensitivity"
                                     << "CLASS";
        QTest::newRow("reminder") << "weekly-berlin.ics"
                                  << "ReminderSet"
                                  << "VALARM";
        QTest::newRow("attendees and organizer") << "weekly-berlin.ics"
                                                 << "recipients"
                                                 << "ORGANIZER";
        // The gone text ends in CRLF, so only that exact old line counts.
        QTest::newRow("summary") << "weekly-berlin.ics"
                                 << "subject"
                                 << "SUMMARY:Team meeting\r\n";
        QTest::newRow("task percent") << "task.ics"
                                      << "PercentComplete"
                                      << "PERCENT-COMPLETE";
        QTest::newRow("task due") << "task.ics"
                                  << "DueDate"
                                  << "DUE";
        QTest::newRow("task priority") << "task.ics"
                                       << "Importance"
                                       << "PRIORITY";
        // gone is text inside a line, not a property name, so the whole line holding it must
        // vanish.
        QTest::newRow("mobile") << "contact-v3.vcf"
                                << "MobileTelephoneNumber"
                                << "TYPE=CELL";
        // The home address is one ADR line, so all five of its parts are removed together below.
        QTest::newRow("home address") << "contact-v3.vcf"
                                      << "HomeAddressStreet"
                                      << "Gartenweg";
        QTest::newRow("note") << "contact-v3.vcf"
                              << "body"
                              << "NOTE";
        QTest::newRow("title") << "contact-v3.vcf"
                               << "JobTitle"
                               << "TITLE";
        QTest::newRow("birthday") << "contact-v3.vcf"
                                  << "Birthday"
                                  << "BDAY";
        QTest::newRow("second e-mail") << "contact-v3.vcf"
                                       << "Email2Address"
                                       << "home.test";
        QTest::newRow("photo") << "contact-v4.vcf"
                               << "attachments"
                               << "PHOTO";
    }
    void removedFieldsGo()
    {
        QFETCH(QString, file);
        QFETCH(QString, name);
        QFETCH(QString, gone);
        const bool isCard = file.endsWith(".vcf");
        const QByteArray original = fixture(file);
        ParsedItem item =
            isCard ? readVCard(original)
                   : readICalendar(original, file.startsWith("task") ? TasksType : CalendarType);
        // The text must be in the fixture first, or the check after writing would pass without
        // proving anything.
        QVERIFY(unfolded(original).contains(gone));
        // Fields that are not plain properties are cleared their own way: recipients and
        // attachments are emptied, the reminder is set to False, and the home address parts are
        // removed. All others go through setField with an empty value, which removes the property.
        if (name == u"recipients")
            item.message.recipients.clear();
        else if (name == u"attachments")
            item.message.attachments.clear();
        else if (name == u"ReminderSet")
            item.message.properties[name] = "False";
        else if (name == u"HomeAddressStreet")
            for (const QString f : {"Street", "City", "State", "PostalCode", "Country"})
                item.message.properties.remove("HomeAddress" + f);
        else
            setField(item.message, name, {});
        const QByteArray text =
            isCard ? writeVCard(item.message, item.uid) : writeICalendar(item.message, item.uid);
        const QString lines = unfolded(text);
        QVERIFY2(!lines.contains(gone), qPrintable(lines));
        // X- lines with no mapping must survive whichever field was removed; each is checked only
        // when its fixture holds it.
        for (const char *kept : {"X-KHAL-SPECIAL;X-PARAM=1:kept as it is", "X-TODOMAN-LOCATION",
                                 "X-JABBER", "X-SOCIALPROFILE"})
            if (unfolded(original).contains(kept))
                QVERIFY2(lines.contains(kept), kept);
    }

    // An unchanged field keeps its exact form; a changed one keeps what it can of it.
    void formsKept_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("present");
        QTest::addColumn<QString>("absent");
        // Changing an unrelated field keeps DURATION and writes no DTEND.
        QTest::newRow("duration stays") << vevent("DURATION:PT1H30M\n") << "subject=New"
                                        << "DURATION:PT1H30M"
                                        << "DTEND";
        // A new end of 12:00 against the 10:00 start is written as DURATION:PT2H.
        QTest::newRow("duration follows a new end")
            << vevent("DURATION:PT1H30M\n") << "End=2025-01-15T12:00:00.000Z"
            << "DURATION:PT2H"
            << "DTEND";
        // Moving the start rewrites DTSTART but leaves the period RDATE as it was written.
        QTest::newRow("periods stay when the start moves")
            << vevent("RDATE;VALUE=PERIOD:20250120T100000Z/PT1H\nRDATE:20250127T100000Z\n")
            << "Start=2025-01-15T09:00:00.000Z"
            << "RDATE;VALUE=PERIOD:20250120T100000Z/PT1H"
            << "DTSTART:20250115T100000Z";
        // A floating start stays floating: 09:00 local is written without Z.
        QTest::newRow("floating stays floating")
            << vevent("DTSTART:20250115T100000\nDTEND:20250115T110000\n")
            << "Start=" + localTimeText(QDate(2025, 1, 15), QTime(9, 0))
            << "DTSTART:20250115T090000"
            << "DTSTART:20250115T090000Z";
        // The changed name is written onto the attendee line that keeps its ROLE and PARTSTAT; the
        // room attendee, left out of the new list, disappears.
        QTest::newRow("attendee keeps its answer")
            << fixture("weekly-berlin.ics")
            << "recipients=1:Ben C. <ben@example.test>|2:Cy Dunn <cy@example.test>"
            << "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;CN=Ben C.:mailto:ben@example.test"
            << "room4";
        // The alarm keeps its DESCRIPTION line and gets the new trigger; the old 10-minute trigger
        // goes.
        QTest::newRow("alarm keeps its description")
            << fixture("weekly-berlin.ics") << "ReminderMinutesBeforeStart=20"
            << "ACTION:DISPLAY\r\nDESCRIPTION:Team meeting\r\nTRIGGER:-PT20M"
            << "PT10M";
        // A changed due date keeps the DATE form.
        QTest::newRow("task date stays a date")
            << fixture("task.ics") << "DueDate=2025-02-12T00:00:00.000Z"
            << "DUE;VALUE=DATE:20250212"
            << "DUE:";
        // An unrelated change leaves the phone line exactly as it was.
        QTest::newRow("phone unchanged") << fixture("contact-v3.vcf") << "JobTitle=Boss"
                                         << "TEL;TYPE=WORK,VOICE:+49 30 7654321"
                                         << "TITLE:Head";
        QTest::newRow("changed phone keeps its type")
            << fixture("contact-v3.vcf") << "BusinessTelephoneNumber=+49 30 999"
            << "TEL;TYPE=WORK,VOICE:+49 30 999"
            << "7654321";
        // The item1 group prefix of the e-mail line is kept.
        QTest::newRow("changed e-mail keeps its group")
            << fixture("contact-v3.vcf") << "Email1Address=new@example.test"
            << "item1.EMAIL;TYPE=INTERNET:new@example.test"
            << "anna@example.test\r\n";
        // Only the city component changes; the extended part "Building B" stays.
        QTest::newRow("changed address keeps its extended part")
            << fixture("contact-v3.vcf") << "BusinessAddressCity=Hamburg"
            << "ADR;TYPE=WORK:;Building B;Hauptstr. 1;Hamburg;;10115;Germany"
            << "Berlin";
        // A changed quoted-printable note is rewritten in plain form, with its comma escaped.
        QTest::newRow("changed quoted-printable note is written plainly")
            << card("3.0", "UID:n-1\nNOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:a=3Db\n")
            << "body=new, text"
            << "NOTE:new\\, text"
            << "QUOTED-PRINTABLE";
        // The LANGUAGE parameter survives a change of value.
        QTest::newRow("changed 4.0 note keeps its language")
            << card("4.0", "UID:n-2\nNOTE;LANGUAGE=de:alt\n") << "body=neu, ja"
            << "NOTE;LANGUAGE=de:neu\\, ja"
            << "alt";
        // A 4.0 tel: URI is written as a plain number with its types kept.
        QTest::newRow("4.0 phone as a uri, changed")
            << fixture("contact-v4.vcf") << "HomeTelephoneNumber=+49 30 222"
            << "TEL;TYPE=home,voice:+49 30 222"
            << "tel:";
    }
    void formsKept()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, change);
        QFETCH(QString, present);
        QFETCH(QString, absent);
        // The kind is told from the text itself: a card by how it starts, a task by any VTODO.
        const bool isCard = text.startsWith("BEGIN:VCARD");
        const int type = text.contains("VTODO") ? TasksType : CalendarType;
        ParsedItem item = isCard ? readVCard(text) : readICalendar(text, type);
        setFields(item.message, change);
        const QByteArray out =
            isCard ? writeVCard(item.message, item.uid) : writeICalendar(item.message, item.uid);
        const QString lines = unfolded(out);
        QVERIFY2(lines.contains(present + "\r\n"), qPrintable(lines));
        QVERIFY2(!lines.contains(absent), qPrintable(lines));
        const ParsedItem back = isCard ? readVCard(out) : readICalendar(out, type);
        // The field named before = in change must read back from the written text exactly as the
        // changed message held it.
        const QString name = change.section(u'=', 0, 0);
        QCOMPARE(field(back, name), field(item, name));
    }

    // --- vCard -------------------------------------------------------------------------------

    void readsVCard_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        const QByteArray v3 = fixture("contact-v3.vcf");
        const QByteArray v4 = fixture("contact-v4.vcf");
        auto row = [](const char *title, const QByteArray &text, const QString &name,
                      const QString &expected) {
            QTest::newRow(title) << text << name << expected;
        };
        row("class", v3, "class", "IPM.Contact");
        row("uid", v3, "uid", "contact-3@example.test");
        row("full name", v3, "FullName", "Anna Maria Berg");
        row("subject is the full name", v3, "subject", "Anna Maria Berg");
        row("last name", v3, "LastName", "Berg");
        row("first name", v3, "FirstName", "Anna");
        row("middle name", v3, "MiddleName", "Maria");
        // The name prefix lands in the property Title, while JobTitle holds TITLE.
        row("prefix", v3, "Title", "Dr.");
        row("company", v3, "CompanyName", "Example GmbH");
        row("department", v3, "Department", "Research");
        row("job title, unescaped", v3, "JobTitle", "Head of Research, Europe");
        row("mobile", v3, "MobileTelephoneNumber", "+49 170 1234567");
        // The work phone's TYPE is a list of values.
        row("work phone of a type list", v3, "BusinessTelephoneNumber", "+49 30 7654321");
        row("first e-mail, grouped", v3, "Email1Address", "anna@example.test");
        row("second e-mail", v3, "Email2Address", "anna.berg@home.test");
        row("home street", v3, "HomeAddressStreet", "Gartenweg 3");
        row("home city", v3, "HomeAddressCity", "Potsdam");
        row("home region", v3, "HomeAddressState", "Brandenburg");
        row("home postal code", v3, "HomeAddressPostalCode", "14467");
        row("home country", v3, "HomeAddressCountry", "Germany");
        row("work street", v3, "BusinessAddressStreet", "Hauptstr. 1");
        row("work city", v3, "BusinessAddressCity", "Berlin");
        // A date with dashes reads as midnight UTC.
        row("birthday with dashes", v3, "Birthday", "1980-01-02T00:00:00.000Z");
        row("note with 3.0 escapes", v3, "body", "Met at the fair; likes tea.\nSecond line.");
        row("categories", v3, "Categories", "Friends, Work");
        // The photo becomes one attachment, ContactPicture.jpg, of 283 decoded bytes.
        row("3.0 photo", v3, "attachments", "ContactPicture.jpg:283");
        row("has a picture", v3, "HasPicture", "True");
        row("4.0 uid", v4, "uid", "urn:uuid:6f1c2f6e-2b1e-4c55-9d0e-0a1b2c3d4e5f");
        // The tel: scheme of a 4.0 URI value is stripped from the number.
        row("4.0 phone as a uri, quoted types", v4, "HomeTelephoneNumber", "+49-30-111");
        row("4.0 mobile", v4, "MobileTelephoneNumber", "+49 171 222");
        row("4.0 e-mail", v4, "Email1Address", "ben@example.test");
        row("4.0 photo as a data uri", v4, "attachments", "ContactPicture.png:56");
        row("no picture", card("3.0", ""), "HasPicture", "");

        // A bare CELL parameter and lower-case names both work; WORK with FAX in either form gives
        // BusinessFaxNumber, HOME with FAX gives HomeFaxNumber, FAX alone OtherFaxNumber, and no
        // type OtherTelephoneNumber.
        row("bare type", card("3.0", "TEL;CELL:1\n"), "MobileTelephoneNumber", "1");
        row("lower-case names", card("3.0", "tel;type=cell:1\n"), "MobileTelephoneNumber", "1");
        row("work fax", card("3.0", "TEL;TYPE=WORK;TYPE=FAX:1\n"), "BusinessFaxNumber", "1");
        row("home fax", card("3.0", "TEL;TYPE=HOME,FAX:1\n"), "HomeFaxNumber", "1");
        row("fax", card("3.0", "TEL;TYPE=FAX:1\n"), "OtherFaxNumber", "1");
        row("pager", card("3.0", "TEL;TYPE=PAGER:1\n"), "PagerNumber", "1");
        row("plain number is other", card("3.0", "TEL:1\n"), "OtherTelephoneNumber", "1");
        // A second work number goes to the second work slot; a second mobile has no slot of its
        // own and falls to Other.
        row("second work phone", card("3.0", "TEL;TYPE=WORK:1\nTEL;TYPE=WORK:2\n"),
            "Business2TelephoneNumber", "2");
        row("second mobile falls to other", card("3.0", "TEL;TYPE=CELL:1\nTEL;TYPE=CELL:2\n"),
            "OtherTelephoneNumber", "2");
        // There are three e-mail slots: the third address fills Email3Address, and the fourth has
        // nowhere to go.
        row("fourth e-mail has no place",
            card("3.0", "EMAIL:a@x\nEMAIL:b@x\nEMAIL:c@x\nEMAIL:d@x\n"), "Email3Address", "c@x");
        row("mailto address", card("4.0", "EMAIL;VALUE=uri:mailto:a@example.test\n"),
            "Email1Address", "a@example.test");
        row("4.0 birthday", card("4.0", "BDAY:19800102\n"), "Birthday", "1980-01-02T00:00:00.000Z");
        row("birthday without a year has no mapping", card("4.0", "BDAY:--0102\n"), "Birthday", "");
        // A short N still fills the parts it has.
        row("short name", card("3.0", "N:Berg;Anna\n"), "FirstName", "Anna");
        // A bare comma, or in 4.0 a bare semicolon, in a text value is kept as written.
        row("unescaped comma in a title", card("3.0", "TITLE:a, b\n"), "JobTitle", "a, b");
        row("4.0 note with a plain semicolon", card("4.0", "NOTE:a; b\\nc\n"), "body", "a; b\nc");
        row("non-ASCII", card("4.0", "NOTE:Grüße aus Köln\n"), "body", "Grüße aus Köln");
        // Bare line feeds are accepted, and a folded line joins without its leading space: "Anna"
        // and " Berg" give "AnnaBerg".
        row("line ends without CR",
            QByteArray("BEGIN:VCARD\nVERSION:3.0\nFN:Anna\n Berg\nTEL;TYPE=CELL:1\nEND:VCARD\n"),
            "FullName", "AnnaBerg");
        // An empty first mobile number is skipped, so the second takes the slot.
        row("an empty number has no mapping but no harm",
            card("3.0", "TEL;TYPE=CELL:\nTEL;TYPE=CELL:2\n"), "MobileTelephoneNumber", "2");
        row("escaped semicolon in a 3.0 title", card("3.0", "TITLE:a\\; b\n"), "JobTitle", "a; b");
        // An escape that is not a known one keeps its backslash.
        row("unknown escape stays as written", card("4.0", "NOTE:a\\:b\n"), "body", "a\\:b");
        // An e-mail holding a carriage return is dropped, and the next one becomes the first.
        row("e-mail with a carriage return inside has no mapping",
            card("3.0", "EMAIL:a@x\rb\nEMAIL:c@x\n"), "Email1Address", "c@x");
        // A trailing backslash is kept.
        row("backslash at the end of a line", card("4.0", "TITLE:a\\\n"), "JobTitle", "a\\");
        // The quoted-printable value is decoded before it is mapped.
        row("quoted-printable note", card("3.0", "NOTE;ENCODING=QUOTED-PRINTABLE:a=3Db=20c\n"),
            "body", "a=b c");
        row("charset of a name", card("3.0", "N;CHARSET=UTF-8:Berg;Anna;;;\n"), "FirstName",
            "Anna");
        // An ADR with fewer components still maps its city.
        row("address of fewer components", card("3.0", "ADR;TYPE=HOME:;;Weg 3;Potsdam\n"),
            "HomeAddressCity", "Potsdam");
        // The time of a birthday is dropped, leaving midnight UTC of that date.
        row("birthday with a time", card("3.0", "BDAY:1980-01-02T10:00:00Z\n"), "Birthday",
            "1980-01-02T00:00:00.000Z");
        // A text birthday, or an impossible date such as month 13, gives no Birthday.
        row("birthday as a text has no mapping", card("4.0", "BDAY;VALUE=text:circa 1800\n"),
            "Birthday", "");
        row("birthday that is no date has no mapping", card("4.0", "BDAY:19801302\n"), "Birthday",
            "");
        // Only embedded photos map: a linked one, or one that does not decode, gives no
        // attachment.
        row("linked photo has no mapping",
            card("3.0", "PHOTO;VALUE=uri:http://example.test/a.jpg\n"), "attachments", "");
        row("photo that does not decode has no mapping",
            card("4.0", "PHOTO:data:image/png;base64,!!\n"), "attachments", "");
        // The 3.0 TYPE parameter sets the file extension; 8 base64 characters decode to 6 bytes.
        row("3.0 png photo", card("3.0", "PHOTO;ENCODING=b;TYPE=PNG:iVBORw0K\n"), "attachments",
            "ContactPicture.png:6");
        // Repeated CATEGORIES lines are joined into one list.
        row("categories of several lines",
            card("3.0", "CATEGORIES:Friends,Work\nCATEGORIES:Golf\n"), "Categories",
            "Friends, Work, Golf");
    }
    void readsVCard()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        const ParsedItem item = readVCard(text);
        QCOMPARE(field(item, name), expected);
        // The whole source text is kept unchanged under VCardTextProperty.
        QCOMPARE(item.message.properties.value(VCardTextProperty), QString::fromUtf8(text));
    }

    void writesVCard_data()
    {
        QTest::addColumn<QString>("fields");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("present");
        auto row = [](const char *title, const QString &fields, const QString &name,
                      const QString &value, const QString &present) {
            QTest::newRow(title) << fields << name << value << present;
        };
        // FN escapes both ; and ,.
        row("full name", "", "FullName", "Anna; Berg, Dr.", "FN:Anna\\; Berg\\, Dr.");
        // N is written as last;first;middle;prefix;suffix.
        row("name parts", "FirstName=Anna;MiddleName=M;Title=Dr.;Suffix=Jr.", "LastName", "Berg",
            "N:Berg;Anna;M;Dr.;Jr.");
        row("first e-mail", "", "Email1Address", "a@example.test",
            "EMAIL;TYPE=INTERNET:a@example.test");
        row("second e-mail", "Email1Address=a@example.test", "Email2Address", "b@example.test",
            "EMAIL;TYPE=INTERNET:b@example.test");
        row("third e-mail", "Email1Address=a@x;Email2Address=b@x", "Email3Address", "c@x",
            "EMAIL;TYPE=INTERNET:c@x");
        // Each phone slot has its own TYPE list; the other number carries only VOICE.
        row("work phone", "", "BusinessTelephoneNumber", "1", "TEL;TYPE=WORK,VOICE:1");
        row("second work phone", "BusinessTelephoneNumber=1", "Business2TelephoneNumber", "2",
            "TEL;TYPE=WORK,VOICE:2");
        row("home phone", "", "HomeTelephoneNumber", "1", "TEL;TYPE=HOME,VOICE:1");
        row("second home phone", "HomeTelephoneNumber=1", "Home2TelephoneNumber", "2",
            "TEL;TYPE=HOME,VOICE:2");
        row("mobile", "", "MobileTelephoneNumber", "1", "TEL;TYPE=CELL:1");
        row("other phone", "", "OtherTelephoneNumber", "1", "TEL;TYPE=VOICE:1");
        row("work fax", "", "BusinessFaxNumber", "1", "TEL;TYPE=WORK,FAX:1");
        row("home fax", "", "HomeFaxNumber", "1", "TEL;TYPE=HOME,FAX:1");
        row("other fax", "", "OtherFaxNumber", "1", "TEL;TYPE=FAX:1");
        row("pager", "", "PagerNumber", "1", "TEL;TYPE=PAGER:1");
        row("car", "", "CarTelephoneNumber", "1", "TEL;TYPE=CAR:1");
        // ADR is box;extended;street;city;region;code;country, with the comma inside the street
        // escaped.
        row("home address",
            "HomeAddressPostOfficeBox=12;HomeAddressCity=Potsdam;HomeAddressState=BB;"
            "HomeAddressPostalCode=14467;HomeAddressCountry=Germany",
            "HomeAddressStreet", "Weg 3, hinten",
            "ADR;TYPE=HOME:12;;Weg 3\\, hinten;Potsdam;BB;14467;Germany");
        // Missing components stay empty and leave their semicolons behind.
        row("work address", "BusinessAddressCity=Berlin", "BusinessAddressStreet", "Str. 1",
            "ADR;TYPE=WORK:;;Str. 1;Berlin;;;");
        row("work address city", "BusinessAddressStreet=Str. 1", "BusinessAddressCity", "Berlin",
            "ADR;TYPE=WORK:;;Str. 1;Berlin;;;");
        // ORG is company;department, and a ; inside the company name is escaped.
        row("company", "Department=Research", "CompanyName", "Example; Inc.",
            "ORG:Example\\; Inc.;Research");
        row("department", "CompanyName=Example", "Department", "Research", "ORG:Example;Research");
        row("job title", "", "JobTitle", "Boss", "TITLE:Boss");
        // Birthday is written as a date with dashes.
        row("birthday", "", "Birthday", "1980-01-02T00:00:00.000Z", "BDAY:1980-01-02");
        row("note", "", "body", "a; b, c\nd", "NOTE:a\\; b\\, c\\nd");
        // "Friends, Work" becomes one comma-separated CATEGORIES line.
        row("categories", "", "Categories", "Friends, Work", "CATEGORIES:Friends,Work");
    }
    void writesVCard()
    {
        QFETCH(QString, fields);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, present);
        MessageData m;
        m.messageClass = "IPM.Contact";
        m.subject = "Anna Berg";
        setFields(m, fields);
        setField(m, name, value);
        const QByteArray text = writeVCard(m, "card-1");
        const QString lines = unfolded(text);
        // With no kept text, a new card is 3.0, with BEGIN and VERSION first.
        QVERIFY2(lines.startsWith("BEGIN:VCARD\r\nVERSION:3.0\r\n"), qPrintable(lines));
        QVERIFY(lines.contains("PRODID:-//Quorvel//Quorvel for Outlook//EN\r\n"));
        QVERIFY(lines.contains("UID:card-1\r\n"));
        QVERIFY(lines.contains("\r\nN:")); // required in 3.0
        QVERIFY2(lines.contains(present + "\r\n"), qPrintable(lines));
        const ParsedItem back = readVCard(text);
        QCOMPARE(back.uid, QString("card-1"));
        // The field under test must read back exactly as it was set.
        QCOMPARE(field(back, name), value);
        // Writing the read-back message again must give the same bytes.
        QCOMPARE(writeVCard(back.message, "card-1"), text);
    }

    void contactWithTwoPhonesAndPhoto()
    {
        const QByteArray original = fixture("contact-v3.vcf");
        const ParsedItem read = readVCard(original);
        // The fixture's photo arrives as one attachment.
        QCOMPARE(read.message.attachments.size(), 1);
        const QByteArray photo = read.message.attachments.first().data;
        QVERIFY(photo.startsWith("\xFF\xD8\xFF\xE0"));
        // Through a message file, as the item travels, and changed there.
        MessageData travelled;
        MessageFile::decode(MessageFile::encode(read.message), travelled);
        travelled.properties["MobileTelephoneNumber"] = "+49 170 7777777";
        const QByteArray text = writeVCard(travelled, read.uid);
        const QString lines = unfolded(text);
        QVERIFY(lines.contains("VERSION:3.0\r\n"));
        // The photo is written inline in 3.0 form, as the base64 of the same bytes.
        QVERIFY(lines.contains("PHOTO;ENCODING=b;TYPE=JPEG:" + photo.toBase64() + "\r\n"));
        const ParsedItem back = readVCard(text);
        QCOMPARE(back.message.properties.value("MobileTelephoneNumber"),
                 QString("+49 170 7777777"));
        // The untouched work phone keeps its number after the trip through the message file.
        QCOMPARE(back.message.properties.value("BusinessTelephoneNumber"),
                 QString("+49 30 7654321"));
        QCOMPARE(back.message.attachments.size(), 1);
        QCOMPARE(back.message.attachments.first().data, photo);
        QCOMPARE(back.message.attachments.first().fileName, QString("ContactPicture.jpg"));
    }

    void versionsKept_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("photo");
        QTest::newRow("3.0") << "contact-v3.vcf"
                             << "3.0"
                             << "PHOTO;ENCODING=b;TYPE=JPEG:";
        QTest::newRow("4.0") << "contact-v4.vcf"
                             << "4.0"
                             << "PHOTO:data:image/jpeg;base64,";
    }
    void versionsKept()
    {
        QFETCH(QString, file);
        QFETCH(QString, version);
        QFETCH(QString, photo);
        const QByteArray original = fixture(file);
        ParsedItem item = readVCard(original);
        // Unchanged, the card is written back as it was, to the byte.
        QCOMPARE(writeVCard(item.message, item.uid), original);
        // The subject and FullName are both changed, and a new photo of a few bytes replaces the
        // old one.
        item.message.subject = item.message.properties["FullName"] = "Changed Name";
        item.message.attachments = {{"ContactPicture.jpg", "ContactPicture.jpg", "\xFF\xD8new"}};
        const QByteArray text = writeVCard(item.message, item.uid);
        const QString lines = unfolded(text);
        QVERIFY(lines.contains("\r\nVERSION:" + version + "\r\n"));
        // The photo is written in the kept version's form: ENCODING=b for 3.0, a data URI for 4.0.
        QVERIFY2(lines.contains(photo), qPrintable(lines));
        const ParsedItem back = readVCard(text);
        QCOMPARE(back.message.properties.value("FullName"), QString("Changed Name"));
        QCOMPARE(back.message.attachments.first().data, QByteArray("\xFF\xD8new"));
        // EVCard reads the whole card, every line of it, and the changed name as written.
        const auto properties = evcardProperties(text);
        QCOMPARE(properties.size(), propertyLines(text));
        QCOMPARE(valuesOf(properties, "FN"), QStringList{"Changed Name"});
        QCOMPARE(valuesOf(properties, "PHOTO").size(), 1);
    }

    // A UID the store gives a card reads back as it was, whatever it holds, in either version.
    void uidsRoundTrip_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("uid");
        // UIDs holding characters that need escaping in one version or the other; paired with both
        // versions, they make ten rows.
        const std::pair<const char *, const char *> uids[] = {{"plain", "card-1"},
                                                              {"semicolon", "a;b"},
                                                              {"comma", "a,b"},
                                                              {"backslash", "a\\b"},
                                                              {"urn", "urn:uuid:1"}};
        for (const char *version : {"3.0", "4.0"})
            for (const auto &[name, uid] : uids)
                QTest::addRow("%s %s", version, name) << QString(version) << QString(uid);
    }
    void uidsRoundTrip()
    {
        QFETCH(QString, version);
        QFETCH(QString, uid);
        MessageData m;
        m.messageClass = "IPM.Contact";
        m.subject = "Anna Berg";
        // The kept text only sets the version and has no UID, so the UID in the output must be the
        // one given to writeVCard.
        m.properties[VCardTextProperty] = QString::fromUtf8(card(version, ""));
        const QByteArray text = writeVCard(m, uid);
        QVERIFY2(text.contains("\r\nVERSION:" + version.toUtf8() + "\r\n"), text.constData());
        QCOMPARE(readVCard(text).uid, uid);
    }

    // --- Both ------------------------------------------------------------------------------

    void unknownPropertiesSurviveMessageFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("itemType");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("event") << "weekly-berlin.ics" << CalendarType
                               << QStringList{"X-KHAL-SPECIAL;X-PARAM=1:kept as it is",
                                              "X-WR-CALNAME:Work",
                                              "RECURRENCE-ID;TZID=Europe/Berlin:20250127T090000",
                                              "PARTSTAT=ACCEPTED"};
        QTest::newRow("task") << "task.ics" << TasksType << QStringList{"X-TODOMAN-LOCATION:desk"};
        QTest::newRow("journal") << "journal.ics" << JournalType
                                 << QStringList{"PRODID:-//example//EN"};
        QTest::newRow("vCard 3.0")
            << "contact-v3.vcf" << 2
            << QStringList{"X-JABBER:anna@jabber.example.test", "item1.X-ABLabel:Work mail",
                           "PRODID:-//Sabre//Sabre VObject 4.1.6//EN"};
        QTest::newRow("vCard 4.0")
            << "contact-v4.vcf" << 2
            << QStringList{"X-SOCIALPROFILE;TYPE=mastodon:https://social.example/@ben"};
    }
    void unknownPropertiesSurviveMessageFiles()
    {
        QFETCH(QString, file);
        QFETCH(int, itemType);
        QFETCH(QStringList, kept);
        const bool isCard = file.endsWith(".vcf");
        const QByteArray original = fixture(file);
        const ParsedItem item = isCard ? readVCard(original) : readICalendar(original, itemType);
        MessageData travelled;
        // A full encode and decode through MessageFile before writing, as the item would travel.
        MessageFile::decode(MessageFile::encode(item.message), travelled);
        travelled.subject = "Changed";
        if (isCard)
            travelled.properties["FullName"] = "Changed";
        const QByteArray text =
            isCard ? writeVCard(travelled, item.uid) : writeICalendar(travelled, item.uid);
        const QString lines = unfolded(text);
        for (const QString &line : kept)
            QVERIFY2(lines.contains(line), qPrintable(line));
        const ParsedItem back = isCard ? readVCard(text) : readICalendar(text, itemType);
        QCOMPARE(back.message.subject, QString("Changed"));
        QCOMPARE(back.uid, item.uid);
        // Every other mapped field came through the message file unchanged.
        for (auto it = item.message.properties.cbegin(); it != item.message.properties.cend(); ++it)
            if (it.key() != ICalendarTextProperty && it.key() != VCardTextProperty &&
                it.key() != "FullName")
                QCOMPARE(back.message.properties.value(it.key()), it.value());
        // Recipients and attachments must also come through unchanged.
        QCOMPARE(back.message.recipients, item.message.recipients);
        QCOMPARE(back.message.attachments, item.message.attachments);
    }

    // What is written reads with the libraries themselves, and as the same fields.
    void writtenTextReadsTheSame_data()
    {
        QTest::addColumn<QString>("messageClass");
        QTest::addColumn<QString>("fields");
        // Many fields at once; the RecurrenceRule has no ;, so setFields can carry it.
        QTest::newRow("appointment")
            << "IPM.Appointment"
            << "subject=Planning, part 2;body=Line 1\nLine 2;Location=Room 4;"
               "Start=2025-03-31T07:30:00.000Z;End=2025-03-31T08:30:00.000Z;AllDayEvent=False;"
               "TimeZoneDescription=Europe/Berlin;RecurrenceRule=FREQ=WEEKLY;IsRecurring=True;"
               "RecurrenceExceptionDates=2025-04-07T07:30:00.000Z;ReminderSet=True;"
               "ReminderMinutesBeforeStart=15;Categories=Work, Plans;Sensitivity=2;"
               "BusyStatus=1;Importance=2;SenderName=Anna;SenderEmailAddress=anna@example.test;"
               "recipients=1:Ben <ben@example.test>|3:Beamer <beamer@example.test>";
        QTest::newRow("task") << "IPM.Task"
                              << "subject=Report;body=Q1;StartDate=2025-02-01T08:00:00.000Z;"
                                 "DueDate=2025-02-10T00:00:00.000Z;Status=2;Complete=True;"
                                 "PercentComplete=1;DateCompleted=2025-02-09T16:00:00.000Z;"
                                 "Importance=0;Categories=Office;Sensitivity=0";
        // photo=JPEGDATA becomes one attachment through setField; three phones are set: business,
        // mobile and home fax.
        QTest::newRow("contact")
            << "IPM.Contact"
            << "subject=Anna Berg;FullName=Anna Berg;FirstName=Anna;LastName=Berg;"
               "CompanyName=Example;Department=R&D;JobTitle=Boss;Email1Address=a@example.test;"
               "Email2Address=b@example.test;BusinessTelephoneNumber=+49 30 1;"
               "MobileTelephoneNumber=+49 170 2;HomeFaxNumber=+49 30 3;"
               "HomeAddressStreet=Weg 3;HomeAddressCity=Potsdam;BusinessAddressCity=Berlin;"
               "Birthday=1980-01-02T00:00:00.000Z;body=Note: ä, ö\nline 2;"
               "Categories=Friends, Work;HasPicture=True;photo=JPEGDATA";
    }
    void writtenTextReadsTheSame()
    {
        QFETCH(QString, messageClass);
        QFETCH(QString, fields);
        MessageData m;
        m.messageClass = messageClass;
        setFields(m, fields);
        const bool isCard = messageClass == u"IPM.Contact";
        const QByteArray text = isCard ? writeVCard(m, "same-1") : writeICalendar(m, "same-1");
        if (isCard) {
            // A new card is 3.0; the same card as 4.0 (a kept 4.0 text) too must read whole, every
            // line of it, with EVCard on its own.
            QVERIFY(text.contains("VERSION:3.0"));
            // The same message with a minimal 4.0 kept text, so the writer produces version 4.0.
            MessageData as4 = m;
            as4.properties[VCardTextProperty] =
                "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:x\r\nEND:VCARD\r\n";
            const QByteArray text4 = writeVCard(as4, "same-1");
            QVERIFY(text4.contains("VERSION:4.0"));
            for (const QByteArray &written : {text, text4}) {
                const auto properties = evcardProperties(written);
                QCOMPARE(properties.size(), propertyLines(written));
                QCOMPARE(valuesOf(properties, "FN"), QStringList{"Anna Berg"});
                // One TEL line per phone set: business, mobile and home fax.
                QCOMPARE(valuesOf(properties, "TEL").size(), 3);
                // ORG's two values come back joined by ; as "Example;R&D".
                QCOMPARE(valuesOf(properties, "ORG"), QStringList{"Example;R&D"});
            }
            QCOMPARE(readVCard(text4).message.properties.value("Department"), QString("R&D"));
        } else {
            QCOMPARE(icalErrors(text), 0);
            // libical must read the first real component's SUMMARY as the message's subject.
            icalcomponent *c = icalparser_parse_string(text.constData());
            icalcomponent *item = icalcomponent_get_first_real_component(c);
            QCOMPARE(QString::fromUtf8(icalcomponent_get_summary(item)), m.subject);
            icalcomponent_free(c);
        }
        const ParsedItem back =
            isCard ? readVCard(text) : readICalendar(text, itemTypeOf(messageClass));
        // The text then reads back through the code under test as the same fields.
        QCOMPARE(back.message.subject, m.subject);
        QCOMPARE(back.message.body, m.body);
        QCOMPARE(back.message.recipients, m.recipients);
        QCOMPARE(back.message.attachments.size(), m.attachments.size());
        // Every property put on the message must read back unchanged.
        for (auto it = m.properties.cbegin(); it != m.properties.cend(); ++it)
            QCOMPARE(back.message.properties.value(it.key()), it.value());
    }

    void malformed_data()
    {
        QTest::addColumn<bool>("isCard");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("says");
        const QByteArray weekly = fixture("weekly-berlin.ics");
        const QByteArray v3 = fixture("contact-v3.vcf");
        // Five MiB of one letter, used for lines over the size limit.
        const QByteArray huge(5 * 1024 * 1024, 'a');
        QTest::newRow("ics empty") << false << QByteArray() << "empty";
        QTest::newRow("ics blank") << false << QByteArray("\r\n  \r\n") << "empty";
        // The length 18 is given so that the NUL and the bytes after it stay in the array.
        QTest::newRow("ics binary with NUL")
            << false << QByteArray("BEGIN:VCALENDAR\0\x01\x02", 18) << "binary";
        // Binary without a NUL must be refused with a message containing "not".
        QTest::newRow("ics binary") << false << QByteArray("\x89PNG\r\n\x1a\n\xff\xfe") << "not";
        // Half of the fixture.
        QTest::newRow("ics truncated") << false << weekly.left(weekly.size() / 2) << "complete";
        QTest::newRow("ics without END:VCALENDAR")
            << false << weekly.left(weekly.lastIndexOf("END:VCALENDAR")) << "complete";
        QTest::newRow("ics without an item")
            << false << crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:x\nEND:VCALENDAR\n")
            << "no event";
        QTest::newRow("ics with two UIDs")
            << false
            << crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:x\nBEGIN:VEVENT\nUID:a\n"
                    "DTSTART:20250101T100000Z\nEND:VEVENT\nBEGIN:VEVENT\nUID:b\n"
                    "DTSTART:20250101T100000Z\nEND:VEVENT\nEND:VCALENDAR\n")
            << "more than one item";
        // Even the same UID twice counts as more than one item.
        QTest::newRow("ics with the same item twice")
            << false
            << crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:x\nBEGIN:VEVENT\nUID:a\n"
                    "DTSTART:20250101T100000Z\nEND:VEVENT\nBEGIN:VEVENT\nUID:a\n"
                    "DTSTART:20250101T100000Z\nEND:VEVENT\nEND:VCALENDAR\n")
            << "more than one item";
        QTest::newRow("ics with an event and a task")
            << false
            << crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:x\nBEGIN:VEVENT\nUID:a\n"
                    "DTSTART:20250101T100000Z\nEND:VEVENT\nBEGIN:VTODO\nUID:a\nEND:VTODO\n"
                    "END:VCALENDAR\n")
            << "more than one item";
        // Two whole calendars back to back.
        QTest::newRow("ics two calendars") << false << weekly + weekly << "more than one calendar";
        QTest::newRow("ics bare event")
            << false << crlf("BEGIN:VEVENT\nUID:a\nDTSTART:20250101T100000Z\nEND:VEVENT\n")
            << "BEGIN:VCALENDAR";
        QTest::newRow("ics event without a start")
            << false << calendar("VEVENT", "SUMMARY:x\n") << "no start";
        QTest::newRow("ics event with a broken start")
            << false << calendar("VEVENT", "DTSTART:tomorrow\n") << "no start";
        QTest::newRow("ics huge line")
            << false << vevent("DESCRIPTION:" + QString::fromLatin1(huge) + "\n") << "limit: size";
        // A zone rule that repeats every second must be refused with a message mentioning
        // "yearly".
        QTest::newRow("ics zone that changes every second")
            << false
            << crlf("BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:x\nBEGIN:VTIMEZONE\nTZID:Bad\n"
                    "BEGIN:STANDARD\nDTSTART:19700101T000000\nRRULE:FREQ=SECONDLY\n"
                    "TZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nEND:STANDARD\nEND:VTIMEZONE\n"
                    "BEGIN:VEVENT\nUID:a\nDTSTART;TZID=Bad:20250101T100000\nEND:VEVENT\n"
                    "END:VCALENDAR\n")
            << "yearly";

        QTest::newRow("vcf empty") << true << QByteArray() << "empty";
        // "BEGIN:VCARD" plus two bytes gives the length 13.
        QTest::newRow("vcf binary with NUL")
            << true << QByteArray("BEGIN:VCARD\0\x01", 13) << "binary";
        QTest::newRow("vcf binary")
            << true << QByteArray("\xff\xd8\xff\xe0garbage\x01\x02") << "BEGIN:VCARD";
        QTest::newRow("vcf is a calendar") << true << weekly << "BEGIN:VCARD";
        QTest::newRow("vcf truncated") << true << v3.left(v3.size() / 2) << "END:VCARD";
        // A card needs both FN and VERSION.
        QTest::newRow("vcf without FN")
            << true << crlf("BEGIN:VCARD\nVERSION:3.0\nN:Berg;Anna;;;\nEND:VCARD\n") << "FN";
        QTest::newRow("vcf without VERSION")
            << true << crlf("BEGIN:VCARD\nFN:Anna\nEND:VCARD\n") << "VERSION";
        // Version 2.1 is refused, and the message names the version.
        QTest::newRow("vcf 2.1") << true << card("2.1", "") << "2.1";
        QTest::newRow("vcf two cards") << true << v3 + v3 << "more than one";
        QTest::newRow("vcf two UIDs")
            << true << card("3.0", "UID:a\nUID:b\n") << "more than one item";
        // Anything after END:VCARD is refused.
        QTest::newRow("vcf text after the end") << true << card("3.0", "") + "X-LATE:1\r\n"
                                                << "after END:VCARD";
        QTest::newRow("vcf line that is no property")
            << true << card("3.0", "just words\n") << "not a property";
        // Found by fuzzing: a UID that did not read was kept beside the one written. EVCard splits
        // this one at its unescaped ";", so it is no one value.
        QTest::newRow("vcf UID that cannot be read")
            << true << card("4.0", "UID:urn:LUE=uri;TYPE=\"home,voice\":tel:+49\n")
            << "UID cannot be read";
        // A carriage return or a plain semicolon inside a UID is refused too.
        QTest::newRow("vcf UID with a carriage return inside")
            << true << card("3.0", "UID:a\rb\n") << "UID cannot be read";
        QTest::newRow("vcf UID with a plain semicolon")
            << true << card("4.0", "UID:a;b\n") << "UID cannot be read";
        QTest::newRow("vcf huge line")
            << true << card("3.0", "NOTE:" + QString::fromLatin1(huge) + "\n") << "limit: size";
        // Texts over one of the ItemLimits each, refused before the costly work.
        for (const hostile::Text &t : hostile::overLimits("item-1"))
            QTest::addRow("%s %s", t.isCard ? "vcf" : "ics", t.name)
                << t.isCard << t.text << t.says;
    }
    void malformed()
    {
        QFETCH(bool, isCard);
        QFETCH(QByteArray, text);
        QFETCH(QString, says);
        try {
            if (isCard)
                (void)readVCard(text);
            else
                (void)readICalendar(text, CalendarType);
            // Reached only when the read threw nothing.
            QFAIL("read without an error");
        } catch (const StoreError &e) {
            // The message must contain the row's word, ignoring case.
            QVERIFY2(e.message().contains(says, Qt::CaseInsensitive), qPrintable(e.message()));
            // Only a text over a limit is refused as one.
            QCOMPARE(dynamic_cast<const ItemLimitError *>(&e) != nullptr,
                     says.startsWith("limit:"));
        }
        // A message that carries such a text as its kept text is not written with it, nor
        // written without it: the refusal goes to the caller, which keeps what it had.
        if (says.startsWith("limit:")) {
            MessageData m;
            m.messageClass = isCard ? "IPM.Contact" : "IPM.Appointment";
            m.subject = "Hostile";
            // A start, so the message itself could be written; only its kept text is over the
            // limit.
            m.properties.insert("Start", "2026-12-14T09:00:00.000Z");
            m.properties.insert(isCard ? VCardTextProperty : ICalendarTextProperty,
                                QString::fromUtf8(text));
            QVERIFY_THROWS_EXCEPTION(ItemLimitError, isCard ? (void)writeVCard(m, "item-1")
                                                            : (void)writeICalendar(m, "item-1"));
        }
    }

    // A read that takes longer than its budget is refused, whichever format.
    void overBudget_data()
    {
        QTest::addColumn<bool>("isCard");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("ics") << false << fixture("weekly-berlin.ics");
        QTest::newRow("vcf") << true << fixture("contact-v3.vcf");
    }
    void overBudget()
    {
        QFETCH(bool, isCard);
        QFETCH(QByteArray, text);
        ItemLimits spent;
        spent.budget = std::chrono::milliseconds(-1); // spent before the read starts
        // Default limits, for reading the same text normally.
        const ItemLimits ample;
        try {
            (void)(isCard ? readVCard(text, spent) : readICalendar(text, CalendarType, spent));
            QFAIL("read without an error");
        } catch (const ItemLimitError &e) {
            // The refusal must name the time limit.
            QVERIFY2(e.message().contains("limit: time"), qPrintable(e.message()));
        }
        // The same text within its budget reads.
        QVERIFY(!(isCard ? readVCard(text, ample) : readICalendar(text, CalendarType, ample))
                     .uid.isEmpty());
    }

    // Real time zones are well within the limits: Outlook's (from 1601) and the system's own
    // with their whole history, as Evolution writes them.
    void realZonesRead_data()
    {
        QTest::addColumn<QString>("zone");
        // An empty zone selects the hostile::zone text below instead of a builtin zone.
        QTest::newRow("Outlook's, from 1601") << "";
        QTest::newRow("Europe/Berlin, whole history") << "Europe/Berlin";
        QTest::newRow("America/New_York, whole history") << "America/New_York";
        QTest::newRow("Asia/Tehran, whole history") << "Asia/Tehran";
    }
    void realZonesRead()
    {
        QFETCH(QString, zone);
        QStringList vtimezone;
        if (zone.isEmpty()) {
            vtimezone = hostile::zone(2, 1601, 0);
        } else {
            // libical's builtin zone, with its whole history of rules.
            icaltimezone *builtin = icaltimezone_get_builtin_timezone(zone.toUtf8().constData());
            QVERIFY(builtin);
            // The _r form returns a buffer the caller owns, freed two lines below with
            // icalmemory_free_buffer.
            char *text = icalcomponent_as_ical_string_r(icaltimezone_get_component(builtin));
            // Split on either line ending.
            vtimezone = QString::fromUtf8(text).trimmed().split(QRegularExpression("\r?\n"));
            icalmemory_free_buffer(text);
            // Each TZID line is renamed to Z, so the item's zone reads back as Z whichever source
            // was used.
            for (QString &line : vtimezone)
                if (line.startsWith("TZID:"))
                    line = "TZID:Z";
        }
        const ParsedItem item =
            readICalendar(hostile::event("real-1", vtimezone, {}), CalendarType);
        QCOMPARE(item.message.properties.value("TimeZoneDescription"), QString("Z"));
    }

    void refusesOtherKinds_data()
    {
        QTest::addColumn<bool>("asCard");
        QTest::addColumn<QString>("messageClass");
        QTest::addColumn<QString>("uid");
        // A mail or a contact as iCalendar, an appointment as vCard, and either kind with an empty
        // UID must each throw StoreError.
        QTest::newRow("mail as iCalendar") << false << "IPM.Note"
                                           << "u";
        QTest::newRow("contact as iCalendar") << false << "IPM.Contact"
                                              << "u";
        QTest::newRow("appointment as vCard") << true << "IPM.Appointment"
                                              << "u";
        QTest::newRow("no UID") << false << "IPM.Task"
                                << "";
        QTest::newRow("no UID for a card") << true << "IPM.Contact"
                                           << "";
    }
    void refusesOtherKinds()
    {
        QFETCH(bool, asCard);
        QFETCH(QString, messageClass);
        QFETCH(QString, uid);
        MessageData m;
        m.messageClass = messageClass;
        // A start is set, so the refusal must come from the class or the UID, not from a missing
        // start.
        m.properties["Start"] = "2025-01-15T10:00:00.000Z";
        if (asCard)
            QVERIFY_THROWS_EXCEPTION(StoreError, (void)writeVCard(m, uid));
        else
            QVERIFY_THROWS_EXCEPTION(StoreError, (void)writeICalendar(m, uid));
    }

    void messageClasses_data()
    {
        QTest::addColumn<QString>("messageClass");
        QTest::addColumn<bool>("calendar");
        QTest::addColumn<bool>("contact");
        QTest::newRow("appointment") << "IPM.Appointment" << true << false;
        // A class with a further dot suffix counts as its base class.
        QTest::newRow("derived appointment") << "IPM.Appointment.Meeting" << true << false;
        QTest::newRow("task") << "IPM.Task" << true << false;
        QTest::newRow("journal") << "IPM.Activity" << true << false;
        // Class matching ignores case.
        QTest::newRow("note") << "ipm.stickynote" << true << false;
        QTest::newRow("contact") << "IPM.Contact" << false << true;
        // A distribution list is neither a calendar class nor a contact class.
        QTest::newRow("distribution list") << "IPM.DistList" << false << false;
        QTest::newRow("mail") << "IPM.Note" << false << false;
        // "IPM.Tasks" only shares a prefix with IPM.Task, so it is not a task class.
        QTest::newRow("prefix only") << "IPM.Tasks" << false << false;
    }
    void messageClasses()
    {
        QFETCH(QString, messageClass);
        QFETCH(bool, calendar);
        QFETCH(bool, contact);
        QCOMPARE(isICalendarClass(messageClass), calendar);
        QCOMPARE(isVCardClass(messageClass), contact);
    }
};

// Creates a QCoreApplication without a GUI and runs every slot of TestVdirItem.
QTEST_GUILESS_MAIN(TestVdirItem)
#include "tst_vdiritem.moc"
