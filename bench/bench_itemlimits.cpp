// The worst iCalendar and vCard texts the ItemLimits let through, read and written back the way
// the vdir store does (readICalendar/readVCard, then writeICalendar/writeVCard of what was read),
// each with a time zone libical has not seen yet. One row per limit at its edge:
//
//   zone years      a zone of yearly rules from the earliest year allowed, up to the changes limit
//   zone rules      a zone with as many rules as allowed (yearly ones and dates), same changes
//   components      an event with as many overridden instances as the component limit allows
//   lines           an event with as many attendees as the line limit allows; a card with as
//                   many e-mail addresses and phone numbers
//   size            an event with a description, a card with a photo, of the largest size
//   recurrence      an event with the busiest rule allowed (hourly)
//
// and, for comparison, one text over the limits read without them: a zone of 100 yearly rules
// from 1970 (the text that took libical seconds). Goal: every row within the limits under 50 ms.

#include "mailstore/vdir/ItemText.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

using namespace mailstore;
using namespace mailstore::vdir;

namespace {

int g_zoneSerial = 0;

QByteArray lines(const QStringList &list)
{
    return (list.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

// A VTIMEZONE of `yearly` yearly rules starting in `fromYear` and `dates` single changes, with a
// TZID never used before (libical works a zone out once per text).
QStringList zone(const QString &tzid, int yearly, int fromYear, int dates)
{
    QStringList z{QStringLiteral("BEGIN:VTIMEZONE"), QStringLiteral("TZID:") + tzid};
    for (int i = 0; i < yearly; ++i)
        z << QStringLiteral("BEGIN:%1")
                 .arg(i % 2 ? QStringLiteral("DAYLIGHT") : QStringLiteral("STANDARD"))
          << QStringLiteral("DTSTART:%1%2T020000")
                 .arg(fromYear, 4, 10, QLatin1Char('0'))
                 .arg(QStringLiteral("0%1").arg(1 + i % 9) + QStringLiteral("01"))
          << QStringLiteral("RRULE:FREQ=YEARLY;BYMONTH=%1;BYDAY=-1SU").arg(1 + i % 12)
          << QStringLiteral("TZOFFSETFROM:+0%100").arg(i % 2)
          << QStringLiteral("TZOFFSETTO:+0%100").arg((i + 1) % 2)
          << QStringLiteral("END:%1").arg(i % 2 ? QStringLiteral("DAYLIGHT")
                                                : QStringLiteral("STANDARD"));
    if (dates > 0) {
        z << QStringLiteral("BEGIN:STANDARD") << QStringLiteral("DTSTART:19800101T000000");
        for (int i = 0; i < dates; ++i)
            z << QStringLiteral("RDATE:%10101T000000").arg(1980 + i);
        z << QStringLiteral("TZOFFSETFROM:+0100") << QStringLiteral("TZOFFSETTO:+0100")
          << QStringLiteral("END:STANDARD");
    }
    z << QStringLiteral("END:VTIMEZONE");
    return z;
}

QByteArray event(int yearly, int fromYear, int dates, const QStringList &extra,
                 const QStringList &after = {})
{
    const QString tzid = QStringLiteral("Bench/Zone%1").arg(++g_zoneSerial);
    QStringList c{QStringLiteral("BEGIN:VCALENDAR"), QStringLiteral("VERSION:2.0"),
                  QStringLiteral("PRODID:-//bench//EN")};
    c << zone(tzid, yearly, fromYear, dates);
    c << QStringLiteral("BEGIN:VEVENT") << QStringLiteral("UID:bench-1")
      << QStringLiteral("DTSTAMP:20261201T120000Z")
      << QStringLiteral("DTSTART;TZID=%1:20261214T090000").arg(tzid)
      << QStringLiteral("DTEND;TZID=%1:20261214T100000").arg(tzid)
      << QStringLiteral("SUMMARY:Planning");
    c << extra;
    c << QStringLiteral("END:VEVENT");
    for (QString a : after)
        c << a.replace(QStringLiteral("{tz}"), tzid).split(QStringLiteral("\r\n"));
    c << QStringLiteral("END:VCALENDAR");
    return lines(c);
}

QByteArray vcard(const QStringList &extra)
{
    QStringList c{QStringLiteral("BEGIN:VCARD"), QStringLiteral("VERSION:3.0"),
                  QStringLiteral("UID:bench-card"), QStringLiteral("FN:Anna Berg"),
                  QStringLiteral("N:Berg;Anna;;;")};
    c << extra << QStringLiteral("END:VCARD");
    return lines(c);
}

struct Case {
    const char *name;
    std::function<QByteArray()> text;
    bool isCard = false;
};

struct Times {
    double read = 0;
    double write = 0;
};

// Reads the text and writes it back, in milliseconds, the slower of three runs each (each run
// with a new zone); nothing when the text was refused (`refusal` says why). `writeBack` false:
// the read only.
std::optional<Times> measure(const Case &c, const ItemLimits &limits, QString *refusal,
                             bool writeBack = true)
{
    Times worst;
    for (int run = 0; run < 3; ++run) {
        const QByteArray text = c.text();
        QElapsedTimer t;
        t.start();
        try {
            const ParsedItem item =
                c.isCard ? readVCard(text, limits) : readICalendar(text, 1, limits);
            worst.read = std::max(worst.read, double(t.nsecsElapsed()) / 1e6);
            t.restart();
            if (writeBack)
                (void)(c.isCard ? writeVCard(item.message, item.uid)
                                : writeICalendar(item.message, item.uid));
            worst.write = std::max(worst.write, double(t.nsecsElapsed()) / 1e6);
        } catch (const StoreError &e) {
            *refusal = e.message();
            return std::nullopt;
        }
    }
    return worst;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const ItemLimits limits;
    const int yearsFromEarliest = 2037 - limits.earliestZoneYear + 1;
    const int rulesForYears = limits.zoneChanges / yearsFromEarliest;
    // As many rules as allowed, the yearly ones from 1975 (63 changes each) within the changes.
    const int yearlyOfMany = (limits.zoneChanges - limits.zoneRules) / (2037 - 1975);
    const int datesOfMany = limits.zoneRules - yearlyOfMany;
    // What the frame of a text leaves to the lines under test.
    const int free = limits.lines - 30;
    const int cardFree = limits.cardLines - 10;
    const Case cases[] = {
        {"zone years", [&] { return event(rulesForYears, limits.earliestZoneYear, 0, {}); }},
        {"zone rules", [&] { return event(yearlyOfMany, 1975, datesOfMany, {}); }},
        {"components",
         [&] {
             QStringList overrides;
             for (int i = 0; i < limits.components - 6; ++i)
                 overrides << QStringLiteral("BEGIN:VEVENT\r\nUID:bench-1\r\nRECURRENCE-ID;TZID="
                                             "{tz}:2026%1T090000\r\nDTSTART;TZID={tz}:2026%1"
                                             "T100000\r\nSUMMARY:Moved\r\nEND:VEVENT")
                                  .arg(QDate(2026, 1, 1).addDays(i).toString(u"MMdd"));
             return event(2, 1970, 0, {QStringLiteral("RRULE:FREQ=DAILY")}, overrides);
         }},
        {"lines (attendees)",
         [&] {
             QStringList a;
             for (int i = 0; i < free; ++i)
                 a << QStringLiteral("ATTENDEE;CN=Person %1;PARTSTAT=ACCEPTED:mailto:p%1@example."
                                     "test")
                          .arg(i);
             return event(2, 1970, 0, a);
         }},
        {"size (long lines)",
         [&] {
             // The description and further properties, each as long as a line may be.
             const QString line(int(limits.lineBytes) - 100, u'x');
             QStringList long_;
             for (qsizetype n = 0; n + 1 < limits.bytes / limits.lineBytes; ++n)
                 long_ << (n ? QStringLiteral("X-LONG-%1:").arg(n)
                             : QStringLiteral("DESCRIPTION:")) +
                              line;
             return event(2, 1970, 0, long_);
         }},
        {"recurrence (hourly)",
         [&] { return event(2, 1970, 0, {QStringLiteral("RRULE:FREQ=HOURLY")}); }},
        {"card lines",
         [&] {
             QStringList a;
             for (int i = 0; i < cardFree; ++i)
                 a << (i % 2 ? QStringLiteral("EMAIL;TYPE=INTERNET:p%1@example.test").arg(i)
                             : QStringLiteral("TEL;TYPE=WORK:+49 30 %1").arg(i));
             return vcard(a);
         },
         true},
        {"card size (photo)",
         [&] {
             const QByteArray photo(int(limits.cardBytes) * 3 / 4 - 300, 'A');
             return vcard({QStringLiteral("PHOTO;ENCODING=b;TYPE=JPEG:") +
                           QString::fromLatin1(photo.toBase64())});
         },
         true},
    };
    std::printf("The worst texts the limits let through (slowest of 3 runs):\n"
                "  %-22s %8s %8s\n",
                "", "read", "write");
    double worst = 0;
    for (const Case &c : cases) {
        QString refusal;
        if (const std::optional<Times> t = measure(c, limits, &refusal)) {
            std::printf("  %-22s %5.1f ms %5.1f ms\n", c.name, t->read, t->write);
            worst = std::max({worst, t->read, t->write});
        } else {
            std::printf("  %-22s refused: %s\n", c.name, qPrintable(refusal));
            worst = 1e9; // a text within the limits must read
        }
    }
    std::printf("  worst                  %5.1f ms (goal: under 50 ms)\n", worst);

    ItemLimits none;
    none.zoneRules = none.zoneChanges = 1 << 30;
    none.earliestZoneYear = 0;
    none.budget = std::chrono::milliseconds(1 << 30);
    const Case over{"100 rules from 1970", [] { return event(100, 1970, 0, {}); }};
    QString refusal;
    const std::optional<Times> without = measure(over, none, &refusal, false);
    std::printf("Over the limits, read without them:\n  %-22s %5.1f ms\n", over.name,
                without ? without->read : -1.0);
    (void)measure(over, limits, &refusal, false);
    std::printf("  with the limits: %s\n", qPrintable(refusal));
    return worst < 50 ? 0 : 1;
}
