#pragma once

#include "mailstore/core/Store.h"

#include <QByteArray>
#include <QString>

#include <chrono>

// Items as the standard text formats that calendar and address-book programs keep them in:
// iCalendar (RFC 5545, through libical) for appointments, tasks, journal entries and notes, and
// vCard (3.0 and 4.0, read through evolution-data-server's EVCard) for contacts. The mapping, both
// ways, is the table in mailstore/README.md.
namespace mailstore::vdir {

// The text an item was last read from or written as, kept with the item (and so inside its .msg
// file, as a named string property) so that what has no property of its own — unknown X-
// properties, the overridden instances of a recurring event, parameters — survives a round trip.
// The mapped fields always come from the message's own properties; the text only fills in the
// rest.
inline const QString ICalendarTextProperty = QStringLiteral("VdirICalendar");
inline const QString VCardTextProperty = QStringLiteral("VdirVCard");

// What one item's text may hold. Every text from outside (a file another program put into a
// vdir folder, the kept text an item file or a .msg file brings, a file given to `mailstore
// import`) is read under these limits, checked where they cost nothing: on the text before any
// library sees it (its size, its lines), then on the parsed tree before any time-zone or
// recurrence work (its components, each time zone's rules, the years they start in and the
// changes they make, each recurrence rule's instances a year), and the read as a whole against
// a time budget. The defaults are far above real items (a VTIMEZONE has a handful of rules, an
// item a few dozen properties) and keep the worst text they let through well under 50 ms
// (bench_itemlimits measures it).
struct ItemLimits {
    // The size in bytes of an iCalendar text, and of one of its content lines, unfolded
    // (libical's time grows with the square of a line's length).
    qsizetype bytes = 1024 * 1024;
    qsizetype lineBytes = 256 * 1024;
    // Content lines (properties, BEGIN and END lines) of an iCalendar text, unfolded.
    int lines = 2000;
    // The size in bytes of a vCard text and its content lines: EVCard, reading each mapped line
    // on its own, reads about 40 KiB or 200 lines a millisecond. A photo of 90 KiB fits.
    qsizetype cardBytes = 128 * 1024;
    int cardLines = 200;
    // Components (VCALENDAR, VEVENT, VTIMEZONE, STANDARD, VALARM, ...) of an iCalendar text.
    int components = 200;
    // Rules of one VTIMEZONE: each RRULE and each RDATE of its observances (an observance with
    // neither counts once). The system's full-history zones have up to about 40.
    int zoneRules = 100;
    // The year no zone observance may start before (Outlook starts its zones in 1601).
    int earliestZoneYear = 1600;
    // The changes of offset the calendar's zones make, all together, as libical works them out:
    // an RRULE one a year from its start up to its end or 2037 (where libical stops), an RDATE
    // one. Outlook's two rules from 1601 make 874.
    int zoneChanges = 1200;
    // The instances one RRULE or EXRULE of an item may make in a year: an hourly rule's.
    qint64 instancesPerYear = 366 * 24;
    // The time one read may take; checked between its steps.
    std::chrono::milliseconds budget{1000};
};

// A text over one of the ItemLimits; the message names the limit.
class ItemLimitError : public StoreError {
public:
    using StoreError::StoreError;
};

struct ParsedItem {
    MessageData message; // class, subject, body, recipients, attachments, properties; no id
    QString uid;         // the item's UID; empty when the text has none
};

// Reads one .ics file: a VCALENDAR with the components of one item (a VEVENT, VTODO or VJOURNAL,
// with its RECURRENCE-ID overrides, and the VTIMEZONEs they use). A VJOURNAL becomes a journal
// entry (IPM.Activity), or a note (IPM.StickyNote) when `folderItemType` is the notes type (5).
// The message carries ICalendarTextProperty with the whole text. Throws StoreError saying what
// is wrong when the text is not such a calendar, ItemLimitError when it is over `limits`.
[[nodiscard]] ParsedItem readICalendar(const QByteArray &text, int folderItemType,
                                       const ItemLimits &limits = {});

// The .ics text of `message` with the UID `uid` (never empty): the text of its
// ICalendarTextProperty when it has one, with every mapped field replaced by the message's own
// (a field the message lacks is removed), else a new calendar with PRODID and VERSION 2.0 (also
// when the kept text does not read). Throws StoreError when the message is not a kind that
// iCalendar holds, ItemLimitError when its kept text is over the ItemLimits: such a text is
// never worked on, and the message is not written rather than written without it.
[[nodiscard]] QByteArray writeICalendar(const MessageData &message, const QString &uid);

// Reads one .vcf file holding one vCard, version 3.0 or 4.0, into a contact (IPM.Contact) that
// carries VCardTextProperty. Throws StoreError saying what is wrong otherwise, ItemLimitError
// when the text is over `limits`.
[[nodiscard]] ParsedItem readVCard(const QByteArray &text, const ItemLimits &limits = {});

// The .vcf text of `message` with the UID `uid` (never empty): in the version of its
// VCardTextProperty when it has one (keeping what has no mapping), else a new vCard 3.0. Throws
// ItemLimitError when the kept text is over the ItemLimits, as writeICalendar() does.
[[nodiscard]] QByteArray writeVCard(const MessageData &message, const QString &uid);

// The message classes of each format.
[[nodiscard]] bool isICalendarClass(const QString &messageClass);
[[nodiscard]] bool isVCardClass(const QString &messageClass);

} // namespace mailstore::vdir
