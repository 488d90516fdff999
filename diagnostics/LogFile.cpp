#include "diagnostics/LogFile.h"

#include "platform/AtomicFile.h"

#include <QFile>

#include <utility>

namespace {

QString severityName(LogSeverity severity)
{
    switch (severity) {
    case LogSeverity::Error:
        return QStringLiteral("Error");
    case LogSeverity::Warning:
        return QStringLiteral("Warning");
    case LogSeverity::Information:
        break;
    }
    return QStringLiteral("Information");
}

LogSeverity severityFromName(QStringView name)
{
    if (name == u"Error")
        return LogSeverity::Error;
    if (name == u"Warning")
        return LogSeverity::Warning;
    return LogSeverity::Information;
}

void appendOnOneLine(QString &line, const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r') {
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
            line += u' ';
        } else if (c == u'\n') {
            line += u' ';
        } else {
            line += c;
        }
    }
}

} // namespace

QString LogFile::formatLine(const LogRecord &record)
{
    QString line;
    line.reserve(record.time.size() + record.title.size() + record.description.size() + 16);
    line += u'[';
    appendOnOneLine(line, record.time);
    line += u']';
    line += severityName(record.severity);
    line += u'>';
    QString title;
    appendOnOneLine(title, record.title);
    line += title.replace(u'>', QStringLiteral(">>"));
    line += u'>';
    appendOnOneLine(line, record.description);
    return line;
}

std::optional<LogRecord> LogFile::parseLine(QStringView line)
{
    const qsizetype open = line.indexOf(u'[');
    if (open < 0)
        return std::nullopt;
    const qsizetype close = line.indexOf(u']', open + 1);
    if (close < 0)
        return std::nullopt;

    LogRecord record;
    record.time = line.sliced(open + 1, close - open - 1).toString();

    qsizetype pos = close + 1;
    qsizetype severityEnd = line.indexOf(u'>', pos);
    if (severityEnd < 0)
        severityEnd = line.size();
    record.severity = severityFromName(line.sliced(pos, severityEnd - pos));
    pos = severityEnd + 1;

    while (pos < line.size()) {
        const QChar c = line.at(pos);
        if (c == u'>') {
            if (pos + 1 < line.size() && line.at(pos + 1) == u'>') {
                record.title += u'>';
                pos += 2;
                continue;
            }
            ++pos;
            if (pos < line.size())
                record.description = line.sliced(pos).toString();
            break;
        }
        record.title += c;
        ++pos;
    }
    return record;
}

QString LogFile::timeText(const QDateTime &when, const QLocale &locale)
{
    return locale.toString(when, locale.dateFormat(QLocale::ShortFormat) + u' ' +
                                     locale.timeFormat(QLocale::LongFormat));
}

LogRecord LogFile::makeRecord(LogSeverity severity, const QString &title,
                              const QString &description)
{
    return LogRecord{timeText(QDateTime::currentDateTime()), severity, title, description};
}

void LogFile::setFileName(const QString &path)
{
    m_fileName = path;
    forgetFile();
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return;

    clear();
    QString text = QString::fromUtf8(content);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    for (QStringView line : QStringView(text).split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (const auto record = parseLine(line))
            append(*record);
    }
    // A file that is exactly the lines read from it can be appended to as it is; anything else
    // (a byte-order mark, lines that do not parse or read back differently, a last line without
    // its CR LF after a crash) is rewritten in this log's form by the next write.
    if (m_totalBytes != content.size())
        return;
    qsizetype offset = 0;
    for (const Line &line : std::as_const(m_lines)) {
        if (QByteArrayView(content).sliced(offset, line.utf8.size()) != line.utf8)
            return;
        offset += line.utf8.size();
    }
    m_fileBytes = content.size();
}

void LogFile::add(const QString &title, const QString &description)
{
    add(LogSeverity::Error, title, description);
}

void LogFile::add(LogSeverity severity, const QString &title, const QString &description)
{
    addRecords(QList<LogRecord>{makeRecord(severity, title, description)});
}

void LogFile::addRecords(const QList<LogRecord> &records)
{
    if (records.isEmpty())
        return;
    const qsizetype first = m_lines.size();
    for (const LogRecord &record : records)
        append(record);
    // Trimming once after several appends keeps the same records as trimming after each: every
    // append can only move the first record that has to stay towards the newer end.
    if (m_autoSave == AutoSave::Off || m_fileName.isEmpty()) {
        trimToSizeLimit();
        forgetFile(); // it lacks the new lines
        return;
    }
    // Appended before the trim, so that every line the trim drops is in the file.
    const bool appended = appendToFile(first);
    const qint64 dropped = trimToSizeLimit();
    if (appended) {
        m_fileDroppedCharacters += dropped;
        if (m_fileDroppedCharacters <= fileMargin())
            return;
    }
    (void)save();
}

void LogFile::clear()
{
    m_records.clear();
    m_lines.clear();
    m_totalCharacters = 0;
    m_totalBytes = 0;
    forgetFile();
}

void LogFile::forgetFile()
{
    m_fileBytes = -1;
    m_fileDroppedCharacters = 0;
}

bool LogFile::appendToFile(qsizetype first)
{
    if (m_fileBytes < 0)
        return false;
    // ExistingOnly: a file that has gone is made again by the rewrite, private to its owner.
    QFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::ExistingOnly) ||
        file.size() != m_fileBytes)
        return false;
    QByteArray bytes;
    for (qsizetype i = first; i < m_lines.size(); ++i)
        bytes += m_lines.at(i).utf8;
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        forgetFile();
        return false;
    }
    m_fileBytes += bytes.size();
    return true;
}

void LogFile::append(const LogRecord &record)
{
    QString text = formatLine(record);
    text += QLatin1String("\r\n");
    Line line{text.toUtf8(), text.size()};
    m_totalCharacters += line.characters;
    m_totalBytes += line.utf8.size();
    m_records.append(record);
    m_lines.append(std::move(line));
}

qint64 LogFile::trimToSizeLimit()
{
    if (m_sizeLimit <= 0 || m_totalCharacters < m_sizeLimit)
        return 0;
    // Counting from the newest record, the walk stops at the first record whose line makes the
    // sum reach the limit; everything older goes. Since every line is at least CR LF long, that
    // is the same as dropping the oldest record while the rest still reaches the limit.
    qsizetype drop = 0;
    qint64 remaining = m_totalCharacters;
    qint64 droppedBytes = 0;
    while (drop + 1 < m_lines.size() && remaining - m_lines.at(drop).characters >= m_sizeLimit) {
        remaining -= m_lines.at(drop).characters;
        droppedBytes += m_lines.at(drop).utf8.size();
        ++drop;
    }
    if (drop == 0)
        return 0;
    const qint64 droppedCharacters = m_totalCharacters - remaining;
    m_records.remove(0, drop);
    m_lines.remove(0, drop);
    m_totalCharacters = remaining;
    m_totalBytes -= droppedBytes;
    return droppedCharacters;
}

bool LogFile::save()
{
    if (m_fileName.isEmpty())
        return false;
    forgetFile();
    try {
        QByteArray content;
        content.reserve(m_totalBytes);
        for (const Line &line : std::as_const(m_lines))
            content += line.utf8;
        if (!writeFileAtomically(m_fileName, content))
            return false;
        m_fileBytes = content.size();
        return true;
    } catch (...) {
        // Out of memory while joining the lines: the file keeps its previous content.
        return false;
    }
}
