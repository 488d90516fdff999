#pragma once

// What the iCalendar and vCard mappings share; not for use outside this folder.

#include "mailstore/core/Store.h"
#include "mailstore/vdir/ItemText.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <optional>

namespace mailstore::vdir::detail {

// The PRODID our iCalendar and vCard texts carry.
inline const QString ProductId = QStringLiteral("-//Quorvel//Quorvel for Outlook//EN");

// Which of the formats a text is meant to be, for its limits and messages.
enum class TextFormat { ICalendar, VCard };

// Throws StoreError when `text` is empty or holds a NUL byte (which no text format has, and
// which would cut the text short for a C library), ItemLimitError when it is larger than
// `limits` allow for `format`, has more content lines, or a longer one.
void checkText(const QByteArray &text, TextFormat format, const ItemLimits &limits);

// The time one read may take (ItemLimits::budget), from its start.
class Budget {
public:
    Budget(const ItemLimits &limits, const char *what);
    // Throws ItemLimitError when the read has taken longer than its budget; `step` says where
    // it was.
    void check(const char *step) const;

private:
    QElapsedTimer m_timer;
    std::chrono::milliseconds m_budget;
    const char *m_what;
};

// libical keeps state of its own (time zone caches), and EVCard is not documented as safe to
// call from several threads at once, so every call into them is made under this lock.
[[nodiscard]] QMutex &libraryLock();

// A time as the message properties hold it: ISO 8601 in UTC with milliseconds.
[[nodiscard]] QString utcText(const QDateTime &time);
// The time of such a text, in UTC; nothing when the text is not one.
[[nodiscard]] std::optional<QDateTime> utcTime(const QString &text);

// The date a date-only value (an all-day event, a birthday) stands for when the message holds it
// as a time: midnight UTC is that day; a midnight of this computer's time zone is that local day
// (as Outlook keeps all-day items); any other time is taken to the nearest midnight UTC.
[[nodiscard]] QDate dateOf(const QDateTime &time);
// The time a date is held as: midnight UTC of that day.
[[nodiscard]] QDateTime midnightUtc(QDate date);

// The Categories property: the names joined with ", " (the way Outlook shows them; a category
// name holds no comma). Empty names are left out.
inline const QString CategoriesProperty = QStringLiteral("Categories");
[[nodiscard]] QString joinCategories(const QStringList &names);
[[nodiscard]] QStringList splitCategories(const QString &text);

// Line ends as the formats want them: "\n" for a line break inside a value. Outlook's bodies
// use "\r\n", which reads back as "\n".
[[nodiscard]] QString plainLineBreaks(const QString &text);

} // namespace mailstore::vdir::detail
