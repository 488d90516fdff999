/*
 * Drives reminderOf and dueBetween with items built from compact field strings, and compares every
 * due trigger, written as ISO 8601 UTC, with a worked-out list. item() turns a message class and a
 * "|"-separated field list into a MessageData. reminderOf then gives either a reminder or nothing,
 * and dueBetween lists the occurrences whose trigger falls in a window, up to a limit.
 * initTestCase fixes the process time zone before any row runs, because the rows for items without
 * a zone depend on it. Each trigger is also checked to equal its occurrence's start moved back by
 * the reminder's minutes.
 */
#include "mailstore/vdir/ReminderSchedule.h"

#include <QTest>

using namespace mailstore;
using namespace mailstore::vdir;

// When an item's reminders are due: single and recurring items in their own time zones (across
// daylight saving time), left-out and added occurrences, acknowledged ones, tasks, and items
// that have no reminder or whose fields do not read.
namespace {

// "Name=value|Name=value" (a "|" because recurrence rules hold ";").
MessageData item(const QString &messageClass, const QString &fields)
{
    MessageData m;
    m.messageClass = messageClass;
    m.subject = QStringLiteral("Planning");
    // SkipEmptyParts turns an empty fields string into an item with no properties, and it lets a
    // trailing "|" pass.
    for (const QString &field : fields.split(u'|', Qt::SkipEmptyParts)) {
        // Splits at the first '=', so values such as RecurrenceRule=FREQ=WEEKLY keep their own
        // '='.
        const qsizetype eq = field.indexOf(u'=');
        m.properties.insert(field.left(eq), field.mid(eq + 1));
    }
    return m;
}

QDateTime utc(const char *text)
{
    // Converting to UTC gives every compared QDateTime the same time spec.
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toUTC();
}

} // namespace

class TestReminderSchedule : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Items without a zone count in this computer's: make it one with daylight saving.
        qputenv("TZ", "America/New_York");
    }

    void dueBetween_data()
    {
        QTest::addColumn<QString>("messageClass");
        QTest::addColumn<QString>("fields");
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QDateTime>("to");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("triggers"); // ISO 8601, UTC

        const char *appt = "IPM.Appointment";
        // A single appointment at 10:00 UTC with a reminder 15 minutes before, so its trigger is
        // 09:45 UTC; several rows below edit this string.
        const QString once = "Start=2025-01-15T10:00:00.000Z|ReminderSet=True|"
                             "ReminderMinutesBeforeStart=15";
        // Mondays 09:00 in Berlin: 08:00 UTC in winter, 07:00 UTC from 30 March 2025.
        const QString berlin = "Start=2025-03-24T08:00:00.000Z|TimeZoneDescription=Europe/Berlin|"
                               "RecurrenceRule=FREQ=WEEKLY|ReminderSet=True|"
                               "ReminderMinutesBeforeStart=10";
        // This window holds three Monday starts of the Berlin series: 24 and 31 March and 7 April.
        const QDateTime march = utc("2025-03-20T00:00:00Z");
        const QDateTime april = utc("2025-04-08T00:00:00Z");
        // Start minus 10 minutes: 08:00 − 0:10 = 07:50 UTC on 24 March, then 07:00 − 0:10 = 06:50
        // UTC after the change to summer time.
        const QStringList threeMondays = {"2025-03-24T07:50:00.000Z", "2025-03-31T06:50:00.000Z",
                                          "2025-04-07T06:50:00.000Z"};
        // limit defaults to 100, which only the limit row goes below.
        auto row = [](const char *title, const char *cls, const QString &fields,
                      const QDateTime &from, const QDateTime &to, const QStringList &triggers,
                      int limit = 100) {
            QTest::newRow(title) << cls << fields << from << to << limit << triggers;
        };

        row("single: minutes before the start", appt, once, utc("2025-01-15T09:00:00Z"),
            utc("2025-01-15T10:00:00Z"), {"2025-01-15T09:45:00.000Z"});
        // The end of the window is inclusive: a trigger exactly at `to` is listed.
        row("single: the trigger itself is the end of the window", appt, once,
            utc("2025-01-15T09:00:00Z"), utc("2025-01-15T09:45:00Z"), {"2025-01-15T09:45:00.000Z"});
        // One second short of the trigger gives nothing.
        row("single: not yet", appt, once, utc("2025-01-15T09:00:00Z"), utc("2025-01-15T09:44:59Z"),
            {});
        // The start of the window is exclusive: a trigger exactly at `from` is not listed.
        row("single: already past the start of the window", appt, once, utc("2025-01-15T09:45:00Z"),
            utc("2025-01-15T12:00:00Z"), {});
        // Without ReminderMinutesBeforeStart, the reminder falls 15 minutes before the start.
        row("no minutes: Outlook's fifteen", appt,
            "Start=2025-01-15T10:00:00.000Z|ReminderSet=True", utc("2025-01-15T09:00:00Z"),
            utc("2025-01-15T10:00:00Z"), {"2025-01-15T09:45:00.000Z"});
        row("weekly in Berlin across daylight saving", appt, berlin, march, april, threeMondays);
        // A Windows zone name must give the same triggers as the IANA name.
        row("Windows zone name", appt,
            QString(berlin).replace("Europe/Berlin", "W. Europe Standard Time"), march, april,
            threeMondays);
        // 14:00 UTC is 09:00 in New York under EST; after the change to EDT on 9 March, the same
        // local 09:00 is 13:00 UTC.
        row("no zone: this computer's, across its daylight saving", appt,
            "Start=2025-03-03T14:00:00.000Z|RecurrenceRule=FREQ=WEEKLY|ReminderSet=True|"
            "ReminderMinutesBeforeStart=0",
            utc("2025-03-01T00:00:00Z"), utc("2025-03-12T00:00:00Z"),
            {"2025-03-03T14:00:00.000Z", "2025-03-10T13:00:00.000Z"});
        // All-day items start at midnight UTC even under the New York zone, so 60 minutes before
        // gives 23:00 UTC on the previous day for each of the three COUNT days.
        row("all-day: midnight UTC each day", appt,
            "Start=2025-03-29T00:00:00.000Z|AllDayEvent=True|RecurrenceRule=FREQ=DAILY;COUNT=3|"
            "ReminderSet=True|ReminderMinutesBeforeStart=60",
            march, april,
            {"2025-03-28T23:00:00.000Z", "2025-03-29T23:00:00.000Z", "2025-03-30T23:00:00.000Z"});
        // INTERVAL=2 counts from 24 March 2025: 23 March 2026 is 52 weeks later and is kept, 30
        // March is skipped, and 6 April falls in Berlin summer time.
        row("every other week, a year on", appt,
            QString(berlin).replace("FREQ=WEEKLY", "FREQ=WEEKLY;INTERVAL=2"),
            utc("2026-03-20T00:00:00Z"), utc("2026-04-08T00:00:00Z"),
            {"2026-03-23T07:50:00.000Z", "2026-04-06T06:50:00.000Z"});
        // 17:00 in Berlin: 25 February 2028 is in winter (16:00 UTC), and 31 March 2028 comes
        // after the change on 26 March (15:00 UTC).
        row("monthly on the last Friday, years on", appt,
            "Start=2025-01-31T16:00:00.000Z|TimeZoneDescription=Europe/Berlin|"
            "RecurrenceRule=FREQ=MONTHLY;BYDAY=-1FR|ReminderSet=True|"
            "ReminderMinutesBeforeStart=0",
            utc("2028-02-01T00:00:00Z"), utc("2028-04-01T00:00:00Z"),
            {"2028-02-25T16:00:00.000Z", "2028-03-31T15:00:00.000Z"});
        // 1 January 2026 00:30 is occurrence 8761, since 2025 has 8760 hours, which is still
        // within COUNT=20000; the count runs from the start, not from the window.
        row("hourly, counted from its start", appt,
            "Start=2025-01-01T00:30:00.000Z|TimeZoneDescription=UTC|"
            "RecurrenceRule=FREQ=HOURLY;COUNT=20000|ReminderSet=True|"
            "ReminderMinutesBeforeStart=0",
            utc("2026-01-01T00:00:00Z"), utc("2026-01-01T02:00:00Z"),
            {"2026-01-01T00:30:00.000Z", "2026-01-01T01:30:00.000Z"});
        // The exception matches the 31 March start in UTC (07:00Z) and removes only the middle
        // trigger.
        row("left-out occurrence", appt,
            berlin + "|RecurrenceExceptionDates=2025-03-31T07:00:00.000Z", march, april,
            {threeMondays[0], threeMondays[2]});
        // The added date brings a second occurrence at 12:00 UTC, reminded 15 minutes before like
        // the first.
        row("added occurrence", appt, once + "|RecurrenceDates=2025-01-17T12:00:00.000Z",
            utc("2025-01-15T00:00:00Z"), utc("2025-01-18T00:00:00Z"),
            {"2025-01-15T09:45:00.000Z", "2025-01-17T11:45:00.000Z"});
        row("count ends the rule", appt,
            "Start=2025-01-15T10:00:00.000Z|TimeZoneDescription=UTC|"
            "RecurrenceRule=FREQ=DAILY;COUNT=2|ReminderSet=True|ReminderMinutesBeforeStart=0",
            utc("2025-01-01T00:00:00Z"), utc("2025-02-01T00:00:00Z"),
            {"2025-01-15T10:00:00.000Z", "2025-01-16T10:00:00.000Z"});
        // UNTIL is inclusive: 07:00Z on 31 March is exactly that occurrence's start, so it stays
        // and 7 April is dropped.
        row("until in UTC ends the rule in the item's zone", appt,
            QString(berlin).replace("FREQ=WEEKLY", "FREQ=WEEKLY;UNTIL=20250331T070000Z"), march,
            april, {threeMondays[0], threeMondays[1]});
        // Acknowledged at 07:52, after the first trigger at 07:50, so only that occurrence is
        // silenced.
        row("acknowledged occurrence stays quiet, later ones remind", appt,
            berlin + "|ReminderAcknowledged=2025-03-24T07:52:00.000Z", march, april,
            {threeMondays[1], threeMondays[2]});
        // An acknowledgement before 07:50 precedes every trigger, so all three still remind.
        row("acknowledged just before the trigger is not that occurrence", appt,
            berlin + "|ReminderAcknowledged=2025-03-24T07:49:59.000Z", march, april, threeMondays);
        row("limit", appt, berlin, march, april, {threeMondays[0]}, 1);
        // A rule that does not parse, like a rule finer than hourly below, falls back to the first
        // start alone instead of failing or expanding.
        row("a rule that does not read: the first start alone", appt,
            QString(berlin).replace("FREQ=WEEKLY", "every week"), march, april, {threeMondays[0]});
        row("a rule busier than hourly: the first start alone", appt,
            QString(berlin).replace("FREQ=WEEKLY", "FREQ=SECONDLY;COUNT=100000000"), march, april,
            {threeMondays[0]});
        row("no reminder", appt, QString(once).replace("ReminderSet=True", "ReminderSet=False"),
            utc("2025-01-15T09:00:00Z"), utc("2025-01-15T10:00:00Z"), {});
        // A start that does not parse gives no reminder at all.
        row("a start that does not read", appt,
            QString(once).replace("2025-01-15T10:00:00.000Z", "tomorrow"),
            utc("2025-01-15T09:00:00Z"), utc("2025-01-15T10:00:00Z"), {});
        // −30 counts as zero minutes, so the trigger is the start itself.
        row("negative minutes count as none", appt, QString(once).replace("=15", "=-30"),
            utc("2025-01-15T09:00:00Z"), utc("2025-01-15T10:00:00Z"), {"2025-01-15T10:00:00.000Z"});

        const char *task = "IPM.Task";
        // A task with a StartDate reminds relative to it, not to its DueDate.
        row("task: its start", task,
            "StartDate=2025-02-01T08:00:00.000Z|DueDate=2025-02-10T00:00:00.000Z|"
            "ReminderSet=True|ReminderMinutesBeforeStart=30",
            utc("2025-01-01T00:00:00Z"), utc("2025-03-01T00:00:00Z"), {"2025-02-01T07:30:00.000Z"});
        row("task: its due date without a start", task,
            "DueDate=2025-02-10T00:00:00.000Z|ReminderSet=True|ReminderMinutesBeforeStart=0",
            utc("2025-01-01T00:00:00Z"), utc("2025-03-01T00:00:00Z"), {"2025-02-10T00:00:00.000Z"});
        // A complete task gives no reminder even with ReminderSet.
        row("task: done", task, "DueDate=2025-02-10T00:00:00.000Z|ReminderSet=True|Complete=True",
            utc("2025-01-01T00:00:00Z"), utc("2025-03-01T00:00:00Z"), {});
        // The same fields on a note give no reminder; the message class decides.
        row("mail has no reminder", "IPM.Note", "Start=2025-01-15T10:00:00.000Z|ReminderSet=True",
            utc("2025-01-15T09:00:00Z"), utc("2025-01-15T10:00:00Z"), {});
    }
    void dueBetween()
    {
        QFETCH(QString, messageClass);
        QFETCH(QString, fields);
        QFETCH(QDateTime, from);
        QFETCH(QDateTime, to);
        QFETCH(int, limit);
        QFETCH(QStringList, triggers);
        QStringList found;
        // Rows that get no reminder skip the loop, so found stays empty and must equal an empty
        // list.
        if (const std::optional<Reminder> reminder = reminderOf(item(messageClass, fields))) {
            QCOMPARE(reminder->subject, QString("Planning"));
            for (const ReminderOccurrence &o :
                 mailstore::vdir::dueBetween(*reminder, from, to, limit)) {
                // For example, a start of 10:00 with minutesBefore 15 must have its trigger at
                // 09:45.
                QCOMPARE(o.start.addSecs(-qint64(reminder->minutesBefore) * 60), o.trigger);
                // ISODateWithMs writes the ".000Z" form that the rows use.
                found.append(o.trigger.toString(Qt::ISODateWithMs));
            }
        }
        QCOMPARE(found, triggers);
    }
};

QTEST_GUILESS_MAIN(TestReminderSchedule)
#include "tst_reminderschedule.moc"
