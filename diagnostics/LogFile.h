#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringView>

#include <optional>

enum class LogSeverity { Error, Warning, Information };

// One line of the log. `time` is kept as the text that was written, so that a record read back
// from error.log compares equal to the one that was added.
struct LogRecord {
    QString time;
    LogSeverity severity = LogSeverity::Error;
    QString title;
    QString description;

    friend bool operator==(const LogRecord &, const LogRecord &) = default;
};

enum class AutoSave { Off, On };

// The log component (`aLogFile`): an ordered list of records, oldest first, kept in memory and
// written to a UTF-8 text file with one record per CR LF-ended line:
//
//     "[" time "]" severity ">" title ">" description
//
// where every ">" in the title is doubled. The list is trimmed from the oldest end so that the
// newest lines that together just reach the size limit remain (see add()).
//
// With auto-save on, the file holds the records in memory, preceded by at most an eighth of the
// size limit of older lines that trimming has dropped from memory: new lines are appended, and
// the file is rewritten from memory only once those older lines pass that margin. So a burst of
// records costs an append each, not a rewrite of the whole file each. A program started again
// reads those older lines back too, as loading does not trim; its next add() trims them.
//
// Not thread-safe: the exception logger only reaches it under the notification service's lock,
// and everything else uses it from the user-interface thread.
class LogFile {
public:
    // Stores the name. When a file of that name exists and can be read, its lines replace the
    // records in memory (see parseLine(); unparsable lines are dropped, the size limit is not
    // applied); when it is missing or unreadable the records stay as they are. An empty name
    // only detaches the log from any file.
    void setFileName(const QString &path);
    [[nodiscard]] QString fileName() const { return m_fileName; }

    // With On, every add() brings the file up to date (when a file name is set; see above).
    void setAutoSave(AutoSave mode) { m_autoSave = mode; }
    [[nodiscard]] AutoSave autoSave() const { return m_autoSave; }

    // The limit, in characters (UTF-16 code units) of file lines including their CR LF, that the
    // next add() trims the list to; 0 means no limit. Default 1048576.
    void setSizeLimit(qint64 characters) { m_sizeLimit = characters < 0 ? 0 : characters; }
    [[nodiscard]] qint64 sizeLimit() const { return m_sizeLimit; }

    // Appends a record of severity Error stamped with the current time (timeText()), trims the
    // list to the size limit and, with auto-save on, appends the record's line to the file, or
    // rewrites the file from memory when the dropped lines at its start pass the margin or the
    // file is not as this log last left it (missing, changed by someone else, never written,
    // emptied by clear()). Appended lines are not flushed to the disk: a crash of the process
    // keeps them, a power loss may not. A file that cannot be written is ignored: the record
    // stays in memory and the next save tries again.
    void add(const QString &title, const QString &description = {});
    void add(LogSeverity severity, const QString &title, const QString &description);

    // Appends the records in order with one trim and at most one write. The resulting list is
    // the same as after adding them one by one; callers that log several lines at once use this
    // so that the file is written once, not once per line.
    void addRecords(const QList<LogRecord> &records);

    // Oldest first. The reference stays valid until the next non-const call.
    [[nodiscard]] const QList<LogRecord> &records() const { return m_records; }

    // Empties the list in memory; the file is left alone until the next save.
    void clear();

    // Replaces the file with every record in order (UTF-8, CR LF), atomically and flushed to the
    // disk: a reader or a crash sees either the old file or the complete new one. Returns false
    // when no file name is set or the file cannot be written; never throws.
    bool save();

    // True when auto-save is on and records in memory have not reached the file, because a write
    // failed (a full disk) or none was made yet: save() then brings it up to date.
    [[nodiscard]] bool behindItsFile() const
    {
        return m_autoSave == AutoSave::On && !m_fileName.isEmpty() && m_fileBytes < 0 &&
               !m_records.isEmpty();
    }

    // The most characters of older lines, dropped from memory, that the file may still hold
    // before their records: an eighth of the size limit.
    [[nodiscard]] qint64 fileMargin() const { return m_sizeLimit / 8; }

    // The record's line in the file, without the CR LF. A line break (CR LF, CR or LF) inside the
    // title or description is written as one space, so that every record stays on one line.
    [[nodiscard]] static QString formatLine(const LogRecord &record);

    // Reads one line back (without its line end): the time between the first "[" and the next
    // "]", the severity name up to the next ">" ("Error" and "Warning" as named, any other name
    // Information), the title up to the next ">" that is not part of a ">>" pair with every ">>"
    // turned back into ">", and the rest of the line as description. A missing ">" ends the field
    // at the end of the line. Returns nothing for a line without "[" or without "]" after it.
    [[nodiscard]] static std::optional<LogRecord> parseLine(QStringView line);

    // A time stamp in the locale's short date and long time format, as every record carries.
    [[nodiscard]] static QString timeText(const QDateTime &when, const QLocale &locale = QLocale());

    // The record stamped now, with the given fields; what add() appends.
    [[nodiscard]] static LogRecord makeRecord(LogSeverity severity, const QString &title,
                                              const QString &description);

private:
    // The file form of one record, kept beside it so that trimming and saving do not format and
    // encode the whole log again for every record added.
    struct Line {
        QByteArray utf8;          // with CR LF
        qsizetype characters = 0; // UTF-16 length with CR LF: what the size limit counts
    };

    void append(const LogRecord &record);
    // Returns the characters dropped.
    qint64 trimToSizeLimit();
    // Appends the lines from `first` on to the file; false when the file is not as this log
    // last left it or cannot be written, so that it has to be rewritten.
    [[nodiscard]] bool appendToFile(qsizetype first);
    // Called when what the file holds is no longer known: the next write rewrites it.
    void forgetFile();

    QString m_fileName;
    AutoSave m_autoSave = AutoSave::Off;
    qint64 m_sizeLimit = 1048576;
    QList<LogRecord> m_records;
    QList<Line> m_lines; // parallel to m_records
    qint64 m_totalCharacters = 0;
    qint64 m_totalBytes = 0;
    // The file as this log last left it: its size in bytes (-1: not known, rewrite it next time),
    // and the characters of dropped lines at its start, before the lines in memory.
    qint64 m_fileBytes = -1;
    qint64 m_fileDroppedCharacters = 0;
};
