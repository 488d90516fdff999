// The IMAP responses as the IDLE watch reads them (ImapResponse.h): what a server says, whole or
// in pieces of any size, and what no server may say, which ends the reading.

#include "mailstore/transport/ImapResponse.h"

#include <QTest>

using mailstore::imap::Response;
using mailstore::imap::ResponseReader;

namespace {

// One response in a line for comparing: "* OK [code] text {caps}", "W1 NO text", "+ text",
// "* 5 EXISTS".
QByteArray shown(const Response &r)
{
    QByteArray line;
    // A continuation returns at once with only its text, so a bare "+" shows as "+ " with a
    // trailing space.
    switch (r.kind) {
    case Response::Kind::Continuation:
        return "+ " + r.text;
    case Response::Kind::Untagged:
        line = "*";
        break;
    case Response::Kind::Tagged:
        line = r.tag;
        break;
    }
    // The number is present only for numbered responses: "* 3 EXISTS" becomes "*", then " 3", then
    // " EXISTS".
    if (r.number)
        line += ' ' + QByteArray::number(*r.number);
    line += ' ' + r.name;
    if (!r.code.isEmpty())
        line += " [" + r.code + ']';
    if (!r.text.isEmpty())
        line += ' ' + r.text;
    // The capability list is the reader's parsed one, which the greeting row shows uppercased
    // ("idle" becomes "IDLE").
    if (!r.capabilities.isEmpty())
        line += " {" + r.capabilities.join(',') + '}';
    return line;
}

// Everything `reader` gives for `input` fed in pieces of `piece` bytes: the responses, one a
// line, and at the end "(more)" when it waits inside one or "garbage: why".
QByteArray readAll(const QByteArray &input, qsizetype piece)
{
    // Each call uses a fresh reader, so no state carries over between the piece sizes that reads()
    // tries.
    ResponseReader reader;
    QByteArrayList out;
    for (qsizetype at = 0; at < input.size(); at += piece) {
        // The last piece is cut short: for 10 bytes in pieces of 7, the slices are bytes 0 to 7,
        // then the remaining 3.
        reader.feed(QByteArrayView(input).sliced(at, std::min(piece, input.size() - at)));
        Response response;
        // Every complete response is drained after each feed; NeedMore leaves the rest buffered
        // for the next piece.
        for (;;) {
            const ResponseReader::Step step = reader.next(response);
            // Garbage ends the reading at once, and the responses read before it stay in the
            // output.
            if (step == ResponseReader::Step::Garbage)
                return (out + QByteArrayList{"garbage: " + reader.why().toUtf8()}).join('\n');
            if (step == ResponseReader::Step::NeedMore)
                break;
            out.append(shown(response));
        }
    }
    // Bytes still buffered at the end mean a response was begun but not finished.
    if (reader.buffered() > 0)
        out.append("(more)");
    return out.join('\n');
}

} // namespace

class TestImapResponse : public QObject {
    Q_OBJECT

private slots:
    void reads_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");

        // Capabilities in a response code show both in the code text and in the parsed list.
        QTest::newRow("greeting with capabilities")
            << QByteArray("* OK [CAPABILITY IMAP4rev1 SASL-IR idle AUTH=PLAIN] Dovecot ready.\r\n")
            << QByteArray("* OK [CAPABILITY IMAP4rev1 SASL-IR idle AUTH=PLAIN] Dovecot ready. "
                          "{IMAP4REV1,SASL-IR,IDLE,AUTH=PLAIN}");
        QTest::newRow("capability list and its end")
            << QByteArray("* CAPABILITY IMAP4rev1 STARTTLS\r\nW1 OK Pre-login capabilities\r\n")
            << QByteArray("* CAPABILITY IMAP4rev1 STARTTLS {IMAP4REV1,STARTTLS}\n"
                          "W1 OK Pre-login capabilities");
        QTest::newRow("EXAMINE answers")
            << QByteArray(
                   "* FLAGS (\\Answered \\Seen)\r\n* 3 EXISTS\r\n* 0 RECENT\r\n"
                   "* OK [UIDVALIDITY 1702] UIDs valid\r\nW3 OK [READ-ONLY] Examine done\r\n")
            << QByteArray("* FLAGS (\\Answered \\Seen)\n* 3 EXISTS\n* 0 RECENT\n"
                          "* OK [UIDVALIDITY 1702] UIDs valid\nW3 OK [READ-ONLY] Examine done");
        QTest::newRow("IDLE and new mail") << QByteArray("+ idling\r\n* 4 EXISTS\r\n* 1 RECENT\r\n")
                                           << QByteArray("+ idling\n* 4 EXISTS\n* 1 RECENT");
        QTest::newRow("a bare continuation") << QByteArray("+\r\n") << QByteArray("+ ");
        QTest::newRow("line ends without CR")
            << QByteArray("* 2 EXPUNGE\n") << QByteArray("* 2 EXPUNGE");
        // The literal {5} takes the five bytes "ab", CR, LF, "c" whole, line end included, and the
        // CRLF after them ends the response.
        QTest::newRow("a literal, skipped")
            << QByteArray("* LIST () \"/\" {5}\r\nab\r\nc\r\nW4 OK done\r\n")
            << QByteArray("* LIST () \"/\" {…}\nW4 OK done");
        // With "+" no "+" from the server is awaited: the 3 bytes "abc" are dropped and the line
        // goes on with " more".
        QTest::newRow("a non-synchronising literal")
            << QByteArray("* LIST () \"/\" {3+}\r\nabc more\r\n")
            << QByteArray("* LIST () \"/\" {…}  more");
        QTest::newRow("server goodbye") << QByteArray("* BYE Server shutting down.\r\n")
                                        << QByteArray("* BYE Server shutting down.");
        QTest::newRow("8-bit text") << QByteArray("W5 NO Zugriff verweigert \xc3\xbc\r\n")
                                    << QByteArray("W5 NO Zugriff verweigert \xc3\xbc");
        // Without a line end nothing is returned and the bytes stay buffered.
        QTest::newRow("a response without its end waits")
            << QByteArray("* 5 EXI") << QByteArray("(more)");
        QTest::newRow("a literal not yet all there waits")
            << QByteArray("* LIST () \"/\" {10}\r\nabc") << QByteArray("(more)");

        // Malformed: the reading ends, and what came before stays read.
        QTest::newRow("a line longer than the limit")
            << QByteArray(20 * 1024, 'a') << QByteArray("garbage: a line longer than 16384 bytes");
        // The good response before the long line is still returned.
        QTest::newRow("a long line after a good response")
            << QByteArray("* 1 EXISTS\r\n") + QByteArray(17 * 1024, '*') + "\r\n"
            << QByteArray("* 1 EXISTS\ngarbage: a line longer than 16384 bytes");
        // 65537 is one over the 65536-byte limit, so the literal is refused from its size alone,
        // before any of its bytes arrive.
        QTest::newRow("a literal over the limit")
            << QByteArray("* LIST () \"/\" {65537}\r\n")
            << QByteArray("garbage: a literal larger than 65536 bytes");
        // Each literal of 60000 bytes is under the literal limit, but five add up to 300000, past
        // 262144; four, 240000, would still fit.
        QTest::newRow("literals adding up past the response limit")
            << QByteArray("* X {60000}\r\n") + QByteArray(60000, 'x') + "{60000}\r\n" +
                   QByteArray(60000, 'x') + "{60000}\r\n" + QByteArray(60000, 'x') + "{60000}\r\n" +
                   QByteArray(60000, 'x') + "{60000}\r\n" + QByteArray(60000, 'x')
            << QByteArray("garbage: a response larger than 262144 bytes");
        // An 11-digit size counts as no valid size, not as one over the limit.
        QTest::newRow("a literal size of 11 digits")
            << QByteArray("* X {99999999999}\r\n")
            << QByteArray("garbage: a literal without a valid size");
        QTest::newRow("a literal size that is no number")
            << QByteArray("* X {12a}\r\n") << QByteArray("garbage: a literal without a valid size");
        QTest::newRow("a NUL") << QByteArray("* OK a\0b\r\n", 10)
                               << QByteArray("garbage: a control character in a response");
        QTest::newRow("an escape character") << QByteArray("* OK \x1b[2J\r\n")
                                             << QByteArray("garbage: a control character in a "
                                                           "response");
        // 4294967296 is 2^32, one past the largest unsigned 32-bit value.
        QTest::newRow("a count past 32 bits")
            << QByteArray("* 4294967296 EXISTS\r\n")
            << QByteArray("garbage: a count that is no 32-bit number");
        // A non-digit after the count's digits makes it no number.
        QTest::newRow("a count with a sign") << QByteArray("* 1x EXISTS\r\n")
                                             << QByteArray("garbage: a count that is no 32-bit "
                                                           "number");
        QTest::newRow("an HTTP answer") << QByteArray("HTTP/1.1 400 Bad Request\r\n")
                                        << QByteArray("garbage: a response without a valid name");
        // A tagged response must end a command, so its name may only be OK, NO or BAD.
        QTest::newRow("a tagged answer that is no status")
            << QByteArray("W1 EXISTS\r\n")
            << QByteArray("garbage: a command's end that is not OK, NO or BAD");
        QTest::newRow("an empty line")
            << QByteArray("\r\n") << QByteArray("garbage: a line that is no IMAP response");
        QTest::newRow("an untagged response without a name")
            << QByteArray("* \r\n") << QByteArray("garbage: a response without a valid name");
        QTest::newRow("a numbered status")
            << QByteArray("* 3 OK\r\n") << QByteArray("garbage: a numbered status response");
        QTest::newRow("a response code without its end")
            << QByteArray("* OK [ALERT oops\r\n")
            << QByteArray("garbage: a response code without its \"]\"");
    }

    // Splitting the input must not change the outcome.
    void reads()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        // Whole, and in pieces that cut lines, line ends and literals anywhere.
        for (const qsizetype piece : {input.size() + 1, qsizetype(1), qsizetype(7)})
            QCOMPARE(readAll(input, std::max<qsizetype>(1, piece)), expected);
    }

    // Once the reader has said Garbage, it keeps saying so and drops what it is fed, until clear()
    // starts it afresh.
    void staysGarbageUntilCleared()
    {
        ResponseReader reader;
        reader.feed("HTTP/1.1 200 OK\r\n");
        Response response;
        QCOMPARE(reader.next(response), ResponseReader::Step::Garbage);
        reader.feed("* 1 EXISTS\r\n");
        QCOMPARE(reader.next(response), ResponseReader::Step::Garbage);
        QCOMPARE(reader.buffered(), 0);
        reader.clear();
        reader.feed("* 1 EXISTS\r\n");
        QCOMPARE(reader.next(response), ResponseReader::Step::Response);
        QCOMPARE(response.number, std::optional<quint32>(1));
    }

    // Names that a quoted string cannot carry, a line end or non-ASCII, give an empty array
    // instead of a quoted name.
    void quotesMailboxNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("quoted");
        QTest::newRow("INBOX") << "INBOX" << QByteArray("\"INBOX\"");
        QTest::newRow("spaces") << "Quorvel Mail" << QByteArray("\"Quorvel Mail\"");
        QTest::newRow("quote and backslash") << "a\"b\\c" << QByteArray("\"a\\\"b\\\\c\"");
        // In modified UTF-7 a literal "&" is written "&-".
        QTest::newRow("ampersand, as modified UTF-7") << "R&D" << QByteArray("\"R&-D\"");
        QTest::newRow("a line end cannot add to a command")
            << "x\r\nW9 DELETE INBOX" << QByteArray();
        QTest::newRow("non-ASCII") << QStringLiteral("Bücher") << QByteArray();
    }

    void quotesMailboxNames()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, quoted);
        QCOMPARE(mailstore::imap::quotedMailbox(name), quoted);
    }
};

// The reader needs no widgets, so a GUI-less application is enough.
QTEST_GUILESS_MAIN(TestImapResponse)
#include "tst_imapresponse.moc"
