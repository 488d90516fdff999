// What the reminders cost each time they look (every minute, and after each change): for a
// profile's worth of items with reminders, the next trigger of each (`dueBetween` from now on,
// one occurrence), and the reading of the items' properties (`reminderOf`). The items: singles,
// weekly ones in Berlin since five years ago, daily ones with exceptions, the busiest rule the
// item limits let through (hourly, since a year ago) and ones with COUNT followed from their
// start. Goal: a look at 1,000 items under 50 ms.

#include "mailstore/vdir/ReminderSchedule.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>

using namespace mailstore;
using namespace mailstore::vdir;

namespace {

MessageData appointment(int i, const QDateTime &start, const QString &zone, const QString &rule,
                        const QString &exceptions = {})
{
    MessageData m;
    m.messageClass = QStringLiteral("IPM.Appointment");
    m.subject = QStringLiteral("Item %1").arg(i);
    m.properties = {{QStringLiteral("Start"), start.toString(Qt::ISODateWithMs)},
                    {QStringLiteral("ReminderSet"), QStringLiteral("True")},
                    {QStringLiteral("ReminderMinutesBeforeStart"), QStringLiteral("15")}};
    if (!zone.isEmpty())
        m.properties.insert(QStringLiteral("TimeZoneDescription"), zone);
    if (!rule.isEmpty())
        m.properties.insert(QStringLiteral("RecurrenceRule"), rule);
    if (!exceptions.isEmpty())
        m.properties.insert(QStringLiteral("RecurrenceExceptionDates"), exceptions);
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    struct Kind {
        const char *name;
        std::function<MessageData(int)> make;
    };
    const QList<Kind> kinds{
        {"single", [&](int i) { return appointment(i, now.addDays(i % 300), {}, {}); }},
        {"weekly in Berlin, 5 years",
         [&](int i) {
             return appointment(i, now.addYears(-5).addSecs(i * 600),
                                QStringLiteral("Europe/Berlin"), QStringLiteral("FREQ=WEEKLY"));
         }},
        {"daily with 20 exceptions",
         [&](int i) {
             QStringList ex;
             for (int d = 1; d <= 20; ++d)
                 ex << now.addDays(d).toString(Qt::ISODateWithMs);
             return appointment(i, now.addYears(-1), QStringLiteral("America/New_York"),
                                QStringLiteral("FREQ=DAILY"), ex.join(u','));
         }},
        {"hourly, 1 year",
         [&](int i) {
             return appointment(i, now.addYears(-1).addSecs(i), QStringLiteral("Europe/Berlin"),
                                QStringLiteral("FREQ=HOURLY"));
         }},
        {"daily with COUNT, 3 years",
         [&](int i) {
             return appointment(i, now.addYears(-3).addSecs(i), QStringLiteral("Europe/Berlin"),
                                QStringLiteral("FREQ=DAILY;COUNT=5000"));
         }},
    };
    constexpr int Items = 1000;
    std::printf("%-28s %10s %12s\n", "items (1,000 each)", "read ms", "next ms");
    for (const Kind &kind : kinds) {
        QList<MessageData> messages;
        for (int i = 0; i < Items; ++i)
            messages.append(kind.make(i));
        QElapsedTimer t;
        t.start();
        QList<Reminder> reminders;
        for (const MessageData &m : std::as_const(messages))
            if (const std::optional<Reminder> r = reminderOf(m))
                reminders.append(*r);
        const double readMs = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        int found = 0;
        for (const Reminder &r : std::as_const(reminders))
            found += int(dueBetween(r, now, now.addDays(400), 1).size());
        const double nextMs = double(t.nsecsElapsed()) / 1e6;
        std::printf("%-28s %10.1f %12.1f   (%d with a next trigger)\n", kind.name, readMs, nextMs,
                    found);
    }
    return 0;
}
