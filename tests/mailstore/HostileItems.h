/*
 * Builds calendar and card texts line by line, each over one limit, for the hostile-item tests.
 * crlfLines ends every line with CRLF, and event and card wrap the caller's lines in a minimal
 * VCALENDAR/VEVENT or VCARD. zone and repeated generate the bulk lines. overLimits combines these
 * into Text rows, each paired with the phrase its refusal must contain. Nothing holds state, so
 * each call builds fresh texts, all under the UID the caller passes.
 */
#pragma once

// iCalendar and vCard texts just over one of the ItemLimits each, with the words the refusal
// names its limit by: the rows of the item tests' garbage table and of the store's.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace hostile {

// One row of the table: name labels the case, and isCard tells a vCard text from an iCalendar one.
struct Text {
    const char *name;
    bool isCard;
    QByteArray text;
    QString says; // what the refusal's message holds: the limit it names
};

// Every line, the last included, ends in CRLF, so {"A","B"} gives "A\r\nB\r\n". An entry that
// already holds CRLFs, as the VALARM rows do, stays several lines.
inline QByteArray crlfLines(const QStringList &lines)
{
    return (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

// An event "Hostile" with the UID `uid` (a start in the zone "Z" when `zone` has lines), `zone`
// before it and `extra` inside it.
inline QByteArray event(const QByteArray &uid, const QStringList &zone, const QStringList &extra)
{
    // A fixed header. The zone lines go between it and the VEVENT, so any VTIMEZONE comes before
    // the event that refers to it.
    QStringList c{QStringLiteral("BEGIN:VCALENDAR"), QStringLiteral("VERSION:2.0"),
                  QStringLiteral("PRODID:-//test//EN")};
    c << zone;
    // DTSTART names TZID=Z only when zone lines are given, so the zone is actually used. Otherwise
    // the start is in UTC. The extra lines land after SUMMARY, inside the VEVENT.
    c << QStringLiteral("BEGIN:VEVENT") << QStringLiteral("UID:") + QString::fromUtf8(uid)
      << QStringLiteral("DTSTAMP:20261201T120000Z")
      << (zone.isEmpty() ? QStringLiteral("DTSTART:20261214T090000Z")
                         : QStringLiteral("DTSTART;TZID=Z:20261214T090000"))
      << QStringLiteral("SUMMARY:Hostile") << extra << QStringLiteral("END:VEVENT")
      << QStringLiteral("END:VCALENDAR");
    return crlfLines(c);
}

// A VTIMEZONE "Z" of `yearly` yearly rules from `fromYear` and `dates` RDATEs.
inline QStringList zone(int yearly, int fromYear, int dates)
{
    // Each yearly rule gets its own STANDARD block. Its DTSTART is fromYear padded to four digits,
    // with months cycling 01 to 09 and day 01, so zone(2, 1, 0) starts at 00010101T020000 and
    // 00010201T020000. BYMONTH cycles 1 to 12.
    QStringList z{QStringLiteral("BEGIN:VTIMEZONE"), QStringLiteral("TZID:Z")};
    for (int i = 0; i < yearly; ++i)
        z << QStringLiteral("BEGIN:STANDARD")
          << QStringLiteral("DTSTART:%1%2T020000")
                 .arg(fromYear, 4, 10, QLatin1Char('0'))
                 .arg(QStringLiteral("0%1").arg(1 + i % 9) + QStringLiteral("01"))
          << QStringLiteral("RRULE:FREQ=YEARLY;BYMONTH=%1;BYDAY=-1SU").arg(1 + i % 12)
          << QStringLiteral("TZOFFSETFROM:+0100") << QStringLiteral("TZOFFSETTO:+0200")
          << QStringLiteral("END:STANDARD");
    // All RDATEs share one DAYLIGHT block. Entry i is year 1980 + i/12, month 1 + i%12, day 01, so
    // i = 13 gives 19810201T000000 and the 400th (i = 399) gives 20130401T000000.
    if (dates > 0) {
        z << QStringLiteral("BEGIN:DAYLIGHT") << QStringLiteral("DTSTART:19800101T000000");
        for (int i = 0; i < dates; ++i)
            z << QStringLiteral("RDATE:%1%2T000000")
                     .arg(1980 + i / 12)
                     .arg(QStringLiteral("%1").arg(1 + i % 12, 2, 10, QLatin1Char('0')) +
                          QStringLiteral("01"));
        z << QStringLiteral("TZOFFSETFROM:+0200") << QStringLiteral("TZOFFSETTO:+0100")
          << QStringLiteral("END:DAYLIGHT");
    }
    z << QStringLiteral("END:VTIMEZONE");
    return z;
}

// Replaces %1 in the line with the index 0 to times-1, so each line differs: "X-FILLER:%1" three
// times gives X-FILLER:0, X-FILLER:1 and X-FILLER:2.
inline QStringList repeated(const QString &line, int times)
{
    QStringList lines;
    for (int i = 0; i < times; ++i)
        lines << line.arg(i);
    return lines;
}

// A vCard 3.0 with UID, FN and N, with the extra lines just before END:VCARD.
inline QByteArray card(const QByteArray &uid, const QStringList &extra)
{
    QStringList c{QStringLiteral("BEGIN:VCARD"), QStringLiteral("VERSION:3.0"),
                  QStringLiteral("UID:") + QString::fromUtf8(uid), QStringLiteral("FN:Hostile"),
                  QStringLiteral("N:Hostile;;;;")};
    c << extra << QStringLiteral("END:VCARD");
    return crlfLines(c);
}

// One text over each limit, the item's UID `uid`.
inline QList<Text> overLimits(const QByteArray &uid)
{
    // 300 * 1024 = 307200 ASCII 'x', so as many bytes in UTF-8. The size rows take 200 KiB (six
    // lines of 204800) and 150 KiB slices of it, while the line-size row uses it whole in one
    // DESCRIPTION.
    const QString big(300 * 1024, u'x');
    return {
        {"zone with hundreds of yearly rules", false,
         event(uid,
               QStringList{QStringLiteral("BEGIN:VTIMEZONE"), QStringLiteral("TZID:Z"),
                           QStringLiteral("BEGIN:STANDARD"),
                           QStringLiteral("DTSTART:20200101T020000")}
                   << repeated(QStringLiteral("RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=1%1"),
                               300)
                   << QStringList{QStringLiteral("TZOFFSETFROM:+0100"),
                                  QStringLiteral("TZOFFSETTO:+0200"),
                                  QStringLiteral("END:STANDARD"), QStringLiteral("END:VTIMEZONE")},
               {}),
         QStringLiteral("limit: zone rules")},
        {"zone with hundreds of dates", false, event(uid, zone(1, 2000, 400), {}),
         QStringLiteral("limit: zone rules")},
        {"zone rules from a far start year", false, event(uid, zone(2, 1, 0), {}),
         QStringLiteral("limit: zone start year")},
        {"zone rules making too many changes", false, event(uid, zone(10, 1900, 0), {}),
         QStringLiteral("limit: zone changes")},
        {"too many components", false,
         event(uid, {},
               repeated(QStringLiteral("BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT%1M\r\n"
                                       "END:VALARM"),
                        250)),
         QStringLiteral("limit: components")},
        {"huge property count", false,
         event(uid, {}, repeated(QStringLiteral("X-FILLER:%1"), 2500)),
         QStringLiteral("limit: properties")},
        {"rule of every second", false, event(uid, {}, {QStringLiteral("RRULE:FREQ=SECONDLY")}),
         QStringLiteral("limit: recurrence")},
        {"rule whose lists multiply", false,
         event(uid, {},
               {QStringLiteral(
                   "RRULE:FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;"
                   "BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15;BYHOUR=1,2,3,4,5,"
                   "6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23;BYMINUTE=0,15,30,45")}),
         QStringLiteral("limit: recurrence")},
        {"oversize text", false,
         event(uid, {}, repeated(QStringLiteral("X-FILLER-%1:") + big.left(200 * 1024), 6)),
         QStringLiteral("limit: size")},
        {"oversize line", false, event(uid, {}, {QStringLiteral("DESCRIPTION:") + big}),
         QStringLiteral("limit: line size")},
        {"oversize card", true, card(uid, {QStringLiteral("NOTE:") + big.left(150 * 1024)}),
         QStringLiteral("limit: size")},
        {"card with huge property count", true,
         card(uid, repeated(QStringLiteral("EMAIL:p%1@example.test"), 300)),
         QStringLiteral("limit: properties")},
    };
}

} // namespace hostile
