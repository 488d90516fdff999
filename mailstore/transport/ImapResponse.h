#pragma once

// The responses of an IMAP server (RFC 3501 section 7) as the IDLE watch reads them: one
// response at a time out of the bytes that came in, with everything a hostile server could use
// to make the client hoard memory capped. No I/O and no exceptions here, so that a fuzzer can
// drive it alone.

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

#include <optional>

namespace mailstore::imap {

// One response line without its literals (bytes up to its line end).
inline constexpr qsizetype MaxLineBytes = 16 * 1024;
// One literal ("{n}" and n bytes) inside a response.
inline constexpr qsizetype MaxLiteralBytes = 64 * 1024;
// One response with all its lines and literals.
inline constexpr qsizetype MaxResponseBytes = 256 * 1024;

struct Response {
    enum class Kind { Untagged, Tagged, Continuation };
    Kind kind = Kind::Untagged;
    QByteArray tag; // Tagged: the tag of the command it ends
    // Tagged and status responses: "OK", "NO", "BAD", "BYE", "PREAUTH"; other untagged ones:
    // their name ("CAPABILITY", "FLAGS", "EXISTS" for "* 5 EXISTS"); upper case.
    QByteArray name;
    std::optional<quint32> number; // "* 5 EXISTS": 5
    QByteArray code;               // the response code in brackets, "[UIDVALIDITY 7]": as sent
    // The capabilities of "* CAPABILITY …" or of a "[CAPABILITY …]" code, upper case; empty
    // when the response names none.
    QByteArrayList capabilities;
    // The human-readable rest, literals left out; for a continuation what follows "+ ".
    QByteArray text;
};

// Reads responses from the bytes a server sends. Garbage, which ends the reading for good: a
// line or literal over the limits above, a NUL or other control character, a line that is no
// response (neither "*", "+" nor a tag followed by OK, NO or BAD), a number that is no 32-bit
// count. A reader that has seen garbage stays so until clear().
class ResponseReader {
public:
    enum class Step {
        Response, // one response was taken out of the bytes
        NeedMore, // the bytes end inside a response
        Garbage,  // the server sent what no server may send; see why()
    };

    // Appends what came in. Never holds more than MaxResponseBytes plus the bytes given in one
    // call before next() finds garbage.
    void feed(QByteArrayView bytes);
    // The next whole response into `out` (untouched unless Step::Response).
    [[nodiscard]] Step next(Response &out);
    // What was wrong, for a message (never repeats the server's bytes).
    [[nodiscard]] const QString &why() const { return m_why; }
    // Bytes held that are no whole response yet.
    [[nodiscard]] qsizetype buffered() const { return m_buffer.size() - m_start; }
    void clear();

private:
    Step garbage(const QString &why);

    QByteArray m_buffer;
    qsizetype m_start = 0; // where the next response begins in m_buffer
    QString m_why;
};

// A mailbox name of printable ASCII as an IMAP quoted string ("INBOX", "Quorvel"): backslashes
// and quotes escaped, "&" as modified UTF-7 writes it. Empty when the name holds anything else
// (a line end, a NUL, a non-ASCII character), so that no name can add to a command.
[[nodiscard]] QByteArray quotedMailbox(const QString &name);

} // namespace mailstore::imap
