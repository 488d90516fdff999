#pragma once

#include "mailstore/core/Store.h"

#include <QByteArray>
#include <QString>

// Items as the standard text formats that calendar and address-book programs keep them in:
// iCalendar (RFC 5545, through libical) for appointments, tasks, journal entries and notes, and
// vCard (3.0 and 4.0, through belcard) for contacts. The mapping, both ways, is the table in
// mailstore/README.md.
namespace mailstore::vdir {

// The text an item was last read from or written as, kept with the item (and so inside its .msg
// file, as a named string property) so that what has no property of its own — unknown X-
// properties, the overridden instances of a recurring event, parameters — survives a round trip.
// The mapped fields always come from the message's own properties; the text only fills in the
// rest.
inline const QString ICalendarTextProperty = QStringLiteral("VdirICalendar");
inline const QString VCardTextProperty = QStringLiteral("VdirVCard");

struct ParsedItem {
    MessageData message; // class, subject, body, recipients, attachments, properties; no id
    QString uid;         // the item's UID; empty when the text has none
};

// Reads one .ics file: a VCALENDAR with the components of one item (a VEVENT, VTODO or VJOURNAL,
// with its RECURRENCE-ID overrides, and the VTIMEZONEs they use). A VJOURNAL becomes a journal
// entry (IPM.Activity), or a note (IPM.StickyNote) when `folderItemType` is the notes type (5).
// The message carries ICalendarTextProperty with the whole text. Throws StoreError saying what
// is wrong when the text is not such a calendar.
[[nodiscard]] ParsedItem readICalendar(const QByteArray &text, int folderItemType);

// The .ics text of `message` with the UID `uid` (never empty): the text of its
// ICalendarTextProperty when it has one, with every mapped field replaced by the message's own
// (a field the message lacks is removed), else a new calendar with PRODID and VERSION 2.0.
// Throws StoreError when the message is not a kind that iCalendar holds.
[[nodiscard]] QByteArray writeICalendar(const MessageData &message, const QString &uid);

// Reads one .vcf file holding one vCard, version 3.0 or 4.0, into a contact (IPM.Contact) that
// carries VCardTextProperty. Throws StoreError saying what is wrong otherwise.
[[nodiscard]] ParsedItem readVCard(const QByteArray &text);

// The .vcf text of `message` with the UID `uid` (never empty): in the version of its
// VCardTextProperty when it has one (keeping what has no mapping), else a new vCard 3.0.
[[nodiscard]] QByteArray writeVCard(const MessageData &message, const QString &uid);

// The message classes of each format.
[[nodiscard]] bool isICalendarClass(const QString &messageClass);
[[nodiscard]] bool isVCardClass(const QString &messageClass);

} // namespace mailstore::vdir
