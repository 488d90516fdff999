#pragma once

#include <QString>

#include <exception>

// The base class of every error that this system raises itself. A failed call into the mail store,
// a malformed file, a refused operation: each throws an Exception (or a subclass) whose message
// is meant for the error log. The exception logger appends this message to the class name, so
// code that throws picks the most specific subclass it has.
class Exception : public std::exception {
public:
    explicit Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8())
    {
    }

    // The message exactly as given; may be empty.
    [[nodiscard]] const QString &message() const noexcept { return m_message; }
    [[nodiscard]] const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// What a catch does that ends a unit of work on a failure and passes nothing on: nothing more,
// because the error log already holds the exception. Every exception is written there at the
// moment it is raised (the throw hook of diagnostics/), whether or not a handler swallows it
// later. Such a catch calls this, so that it says so once instead of standing empty.
inline void LoggedWhenRaised() noexcept {}

// Writes `text` to the error log and goes on: the log takes every exception as it is raised, so
// this raises one for the log alone. Never throws.
inline void NoteInLog(const QString &text) noexcept
{
    try {
        throw Exception(text);
    } catch (const Exception &) {
        LoggedWhenRaised();
    } catch (...) {
        // Not even the message could be kept; there is nothing else to tell.
    }
}
