/*
 * Classifies message classes for the iCalendar and vCard formats and holds the helpers both
 * mappings share: a check of raw text against ItemLimits before any library parses it, a timer
 * that turns an over-long read into ItemLimitError, one process-wide lock, and conversions of
 * times, dates, categories and line breaks. A Budget is built when a read starts, and check() is
 * called between its steps.
 */
#include "mailstore/vdir/ItemText.h"

#include "mailstore/vdir/ItemTextPrivate.h"

namespace mailstore::vdir {

namespace {

// Whether `messageClass` is `base` or a class derived from it ("IPM.Appointment.Special").
bool isOfClass(const QString &messageClass, QLatin1String base)
{
    // The size test keeps at() in range, and the dot test stops "IPM.Tasks" from matching
    // "IPM.Task", while "ipm.task" and "IPM.Task.X" both match.
    return messageClass.compare(base, Qt::CaseInsensitive) == 0 ||
           (messageClass.size() > base.size() &&
            messageClass.startsWith(base, Qt::CaseInsensitive) &&
            messageClass.at(base.size()) == u'.');
}

} // namespace

bool isICalendarClass(const QString &messageClass)
{
    return isOfClass(messageClass, QLatin1String("IPM.Appointment")) ||
           isOfClass(messageClass, QLatin1String("IPM.Task")) ||
           isOfClass(messageClass, QLatin1String("IPM.Activity")) ||
           isOfClass(messageClass, QLatin1String("IPM.StickyNote"));
}

bool isVCardClass(const QString &messageClass)
{
    return isOfClass(messageClass, QLatin1String("IPM.Contact"));
}

namespace detail {

void checkText(const QByteArray &text, TextFormat format, const ItemLimits &limits)
{
    const bool card = format == TextFormat::VCard;
    const QLatin1String what = card ? QLatin1String("vCard") : QLatin1String("iCalendar");
    // Only iCalendar texts have a per-line limit; endLine skips that test for vCard.
    const qsizetype maxBytes = card ? limits.cardBytes : limits.bytes;
    const qsizetype maxLines = card ? limits.cardLines : limits.lines;
    if (text.size() > maxBytes)
        throw ItemLimitError(QStringLiteral("The %1 text is %2 bytes long; items over %3 KiB are "
                                            "not read (limit: size)")
                                 .arg(what)
                                 .arg(text.size())
                                 .arg(maxBytes / 1024));
    // The size is tested first, so an oversized text is refused as ItemLimitError before trimmed()
    // copies it.
    if (text.trimmed().isEmpty())
        throw StoreError(QStringLiteral("The %1 text is empty").arg(what));
    if (text.contains('\0'))
        throw StoreError(QStringLiteral("The %1 text holds binary data (a NUL byte at offset %2)")
                             .arg(what)
                             .arg(text.indexOf('\0')));
    // Content lines as the formats unfold them: a line break followed by a space or a tab
    // continues the line.
    qsizetype lines = 1;
    // lineStart is where the current unfolded line begins, so a measured length includes its
    // folded continuations and line breaks.
    qsizetype lineStart = 0;
    auto endLine = [&](qsizetype end) {
        if (!card && end - lineStart > limits.lineBytes)
            throw ItemLimitError(QStringLiteral("Line %1 of the iCalendar text is %2 bytes long; "
                                                "lines over %3 KiB are not read (limit: line "
                                                "size)")
                                     .arg(lines)
                                     .arg(end - lineStart)
                                     .arg(limits.lineBytes / 1024));
    };
    for (qsizetype at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) {
        // A newline at the very end reads as a fold: "A\nB\n" ends one line at offset 1, counts 2
        // lines, and leaves the last one to the final endLine.
        const char next = at + 1 < text.size() ? text.at(at + 1) : ' ';
        if (next == ' ' || next == '\t')
            continue;
        endLine(at);
        lineStart = at + 1;
        // With maxLines 2000, the start of a 2001st line throws.
        if (++lines > maxLines)
            throw ItemLimitError(QStringLiteral("The %1 text has more than %2 lines (limit: "
                                                "properties)")
                                     .arg(what)
                                     .arg(maxLines));
    }
    // Measures the last line, which no newline closes.
    endLine(text.size());
}

Budget::Budget(const ItemLimits &limits, const char *what) : m_budget(limits.budget), m_what(what)
{
    m_timer.start();
}

void Budget::check(const char *step) const
{
    // Whole milliseconds, truncated: with a budget of 1000 this throws from 1001 ms on.
    if (m_timer.nsecsElapsed() / 1000000 > m_budget.count())
        throw ItemLimitError(QStringLiteral("Reading the %1 text took longer than %2 ms (at %3; "
                                            "limit: time)")
                                 .arg(QLatin1String(m_what))
                                 .arg(m_budget.count())
                                 .arg(QLatin1String(step)));
}

QMutex &libraryLock()
{
    // A function-local static is initialised once, even under concurrent first calls, so every
    // caller shares one mutex.
    static QMutex lock;
    return lock;
}

QString utcText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

std::optional<QDateTime> utcTime(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    // Qt reads a text without an offset as local time, and toUTC() then converts it.
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nullopt;
    return t.toUTC();
}

QDate dateOf(const QDateTime &time)
{
    const QDateTime utc = time.toUTC();
    // Example with a UTC+1 zone: 23:00 UTC on 1 March is local midnight, giving 2 March. 20:00 UTC
    // becomes 08:00 on 2 March after adding 12 hours, giving 2 March; 11:00 UTC gives 1 March.
    if (utc.time() == QTime(0, 0))
        return utc.date();
    const QDateTime local = time.toLocalTime();
    if (local.time() == QTime(0, 0))
        return local.date();
    return utc.addSecs(12 * 3600).date();
}

QDateTime midnightUtc(QDate date)
{
    return QDateTime(date, QTime(0, 0), Qt::UTC);
}

QString joinCategories(const QStringList &names)
{
    QStringList kept;
    // Trimming on both sides makes the round trip stable: " Work , ,Home" splits to Work and Home,
    // which join as "Work, Home".
    for (const QString &name : names)
        if (!name.trimmed().isEmpty())
            kept.append(name.trimmed());
    return kept.join(QStringLiteral(", "));
}

QStringList splitCategories(const QString &text)
{
    QStringList names;
    for (const QString &part : text.split(u','))
        if (!part.trimmed().isEmpty())
            names.append(part.trimmed());
    return names;
}

QString plainLineBreaks(const QString &text)
{
    QString out = text;
    // "\r\n" must go first; replacing lone '\r' first would turn each "\r\n" into "\n\n".
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(u'\r', u'\n');
    return out;
}

} // namespace detail

} // namespace mailstore::vdir
