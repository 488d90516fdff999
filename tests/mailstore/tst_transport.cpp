/*
 * Tests sending and receiving mail between test profiles through the post office transport, and
 * the MIME parser on its own. Each Computer bundles a profile, a store opened on that profile's
 * first store path, and a transport made from the profile; its pass() runs one send/receive over
 * the three. A typical test queues a message in the sender's Outbox and runs the sender's pass,
 * which puts a file in the receiver's incoming directory. It then runs the receiver's pass, which
 * files the mail in the Inbox, and compares the fields. Other tests cover re-offered files,
 * offline mode, bad recipients, two concurrent passes over one Outbox, outside MIME mail and
 * attachment name cleaning.
 */
#include "mailstore/transport/Mime.h"
#include "mailstore/transport/PostOffice.h"
#include "mailstore/transport/SendReceive.h"
#include "support/TestProfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace mailstore;

namespace {

// The field order matters for the aggregate initialisation in TestTransport::computer: the profile
// is set first, and the store and transport are filled in after.
struct Computer {
    Profile profile;
    std::unique_ptr<Store> store;
    std::unique_ptr<Transport> transport;

    // Runs one pass with a null fourth argument, both ways unless a direction is given; the
    // returned report holds counts of sent, received and duplicate mail, the errors, and an
    // offline flag.
    PassReport pass(Direction d = Direction::Both)
    {
        return runSendReceive(profile, *store, *transport, nullptr, d);
    }
    QList<MessageSummary> folder(DefaultFolder code)
    {
        return store->list(store->defaultFolder(code)->id);
    }
    // Gives the whole message only when the folder holds exactly one item; otherwise a default
    // MessageData, so the checks after a call fail instead of reading some other item.
    MessageData only(DefaultFolder code)
    {
        const auto list = folder(code);
        return list.size() == 1 ? store->message(list.first().id) : MessageData{};
    }
};

} // namespace

// Mail between two profiles through the post office, and the MIME form on the way.
class TestTransport : public QObject {
    Q_OBJECT
private:
    // Shared by every profile made in the run, so each test uses addresses of its own to keep its
    // profiles apart.
    QTemporaryDir m_dir;

    Computer computer(const QString &address)
    {
        Computer c{makeTestProfile(m_dir, address.section(u'@', 0, 0)), {}, {}};
        c.store = Store::open(c.profile.storePaths().first());
        c.transport = makeTransport(c.profile);
        return c;
    }
    // Saves a message to the given addresses in the sender's Outbox, with a text body and two
    // attachments, and returns the id the save gave it.
    static qint64 queue(Computer &from, const QStringList &to, const QString &subject)
    {
        MessageData m;
        m.folderId = from.store->defaultFolder(olFolderOutbox)->id;
        m.subject = subject;
        // The body mixes a bare line feed with a closing CRLF; aMessageTravelsWhole requires it to
        // arrive exactly as sent.
        m.body = "Please find the update attached.\nQuorvel\r\n";
        for (const QString &address : to)
            m.recipients.append({address, address, 1, true});
        // A small text attachment and a binary one of just over 300,000 bytes, so a large binary
        // part must cross the transport intact.
        m.attachments = {
            {"0A1B.txt", "0A1B.txt", "0A1B.zip\r\n"},
            {"0A1B.zip", "0A1B.zip", QByteArray::fromHex("504B0304") + QByteArray(300000, '\xFF')}};
        // A local property that aMessageTravelsWhole requires never to reach the receiver.
        m.properties.insert("Drumel", "Outgoing");
        from.store->save(m);
        // m.id is read after the save, which sets it; discardedAfterSending uses this id.
        return m.id;
    }
    // The directory where senders' passes leave files for this profile, read from the transport
    // cast to PostOffice.
    QString incoming(const Computer &c) const
    {
        return static_cast<PostOffice &>(*c.transport).incomingDirectory();
    }

private slots:
    void aMessageTravelsWhole()
    {
        Computer a = computer("anna@example.test");
        Computer b = computer("ben@example.test");
        // The subject ends in a non-ASCII UTF-8 character, so it must come through the header
        // encoding unchanged.
        queue(a, {"ben@example.test"}, QString::fromUtf8("Quorvel Update Email \xE2\x9C\x93"));
        const PassReport sent = a.pass();
        QVERIFY2(sent.ok(), qPrintable(sent.summary()));
        QCOMPARE(sent.sent, 1);
        QVERIFY(a.folder(olFolderOutbox).isEmpty());
        // The sender keeps a copy in Sent Items, and that copy must have an internet message ID.
        const MessageData copy = a.only(olFolderSentMail);
        QVERIFY(!copy.internetMessageId.isEmpty());

        // The receiver's own pass picks the file up from its incoming directory.
        const PassReport got = b.pass();
        QCOMPARE(got.received, 1);
        const MessageData in = b.only(olFolderInbox);
        QCOMPARE(in.subject, copy.subject);
        QCOMPARE(in.body, copy.body);
        QCOMPARE(in.attachments.size(), 2);
        QCOMPARE(in.attachments, copy.attachments); // names and bytes
        // Sender address and name are set from the sending profile; the name is the part of the
        // address before @.
        QCOMPARE(in.properties.value("SenderEmailAddress"), QString("anna@example.test"));
        QCOMPARE(in.properties.value("SenderName"), QString("anna"));
        QVERIFY(!in.properties.contains("Drumel")); // the mark never travels
        QCOMPARE(in.internetMessageId, copy.internetMessageId);
        // The consumed file is removed from the incoming directory.
        QVERIFY(QDir(incoming(b)).isEmpty());
    }

    void aSecondOfferIsRecognised()
    {
        Computer a = computer("cy@example.test");
        Computer b = computer("dee@example.test");
        queue(a, {"dee@example.test"}, "once");
        QVERIFY(a.pass().ok());
        // A crash after the commit and before the file left: the same file is offered again.
        const QString drop = incoming(b);
        // The one file the sender left; it is copied aside into m_dir before the receiver consumes
        // it.
        const QString name = QDir(drop).entryList(QDir::Files).first();
        QVERIFY(QFile::copy(drop + "/" + name, m_dir.filePath("kept")));
        QCOMPARE(b.pass().received, 1);
        // The program processes an update e-mail and deletes it; the repeat is still known.
        b.store->remove(b.folder(olFolderInbox).first().id, dfSoftDelete);
        // Put back under the same name, so the same file is offered a second time.
        QVERIFY(QFile::copy(m_dir.filePath("kept"), drop + "/" + name));
        const PassReport again = b.pass();
        QCOMPARE(again.received, 0);
        // The store still knows the message after its copy was deleted, so the pass counts a
        // duplicate and files nothing.
        QCOMPARE(again.duplicates, 1);
        QVERIFY(b.folder(olFolderInbox).isEmpty());
        // The repeated file is removed as well.
        QVERIFY(QDir(drop).isEmpty());
    }

    void offlineHoldsMailUntilOnline()
    {
        Computer a = computer("eve@example.test");
        queue(a, {"fay@example.test"}, "held");
        // The pass reads offline from the profile each time it runs, so changing this field
        // changes the next pass.
        a.profile.offline = true;
        const PassReport held = a.pass();
        // The pass reports offline and leaves the message queued in the Outbox.
        QVERIFY(held.offline);
        QCOMPARE(a.folder(olFolderOutbox).size(), 1);
        a.profile.offline = false;
        QCOMPARE(a.pass().sent, 1);
        QVERIFY(a.folder(olFolderOutbox).isEmpty());
    }

    void undeliverableStaysInTheOutbox_data()
    {
        QTest::addColumn<QString>("to");
        // A recipient that would climb out of the directory, one with nothing after @, and no
        // recipient at all.
        QTest::newRow("a path, not an address") << "../../etc/x@example.test";
        QTest::newRow("no domain") << "gus@";
        QTest::newRow("no recipient") << "";
    }
    void undeliverableStaysInTheOutbox()
    {
        QFETCH(QString, to);
        const QByteArray row = QTest::currentDataTag();
        // All rows share m_dir, so each row gets its own sender profile, named from the hash of
        // the row tag.
        Computer a = computer(QStringLiteral("gil%1@example.test").arg(qHash(row)));
        // An empty row becomes no recipients rather than one empty address.
        queue(a, to.isEmpty() ? QStringList() : QStringList{to}, "stuck");
        const PassReport report = a.pass();
        QCOMPARE(report.sent, 0);
        QCOMPARE(report.errors.size(), 1);
        // The single error must name the message by its subject.
        QVERIFY(report.errors.first().contains("stuck"));
        QCOMPARE(a.folder(olFolderOutbox).size(), 1);
        // The path-like address must not have created an "etc" entry in m_dir.
        QVERIFY(!QFile::exists(m_dir.filePath("etc")));
    }

    void discardedAfterSending()
    {
        Computer a = computer("hal@example.test");
        const qint64 id = queue(a, {"ivy@example.test"}, "no copy kept");
        MessageData m = a.store->message(id);
        // Marked for discarding after submission and saved again before the pass.
        m.deleteAfterSubmit = true;
        a.store->save(m);
        QCOMPARE(a.pass().sent, 1);
        // Neither a Sent Items copy nor the original is left behind.
        QVERIFY(a.folder(olFolderSentMail).isEmpty());
        QVERIFY(!a.store->messageExists(id));
    }

    // The program and a `mailstore send` beside it each run a pass over the same Outbox, each
    // with its own connection to the store: every message leaves once, and neither pass fails.
    void passesOverOneOutboxTakeTurns()
    {
        Computer a = computer("jo@example.test");
        Computer b = computer("kit@example.test");
        const int count = 12;
        for (int i = 0; i < count; ++i)
            queue(a, {"kit@example.test"}, QStringLiteral("update %1").arg(i));
        // One report per thread; each thread writes only its own element.
        PassReport reports[2];
        std::vector<std::thread> passes;
        for (PassReport &report : reports)
            passes.emplace_back([&a, &report] {
                const auto store = Store::open(a.profile.storePaths().first());
                const auto transport = makeTransport(a.profile);
                // Send only, so neither pass touches incoming mail.
                report = runSendReceive(a.profile, *store, *transport, nullptr, Direction::Send);
            });
        for (std::thread &pass : passes)
            pass.join();
        for (const PassReport &report : reports)
            QVERIFY2(report.ok(), qPrintable(report.summary()));
        // Together the two passes must have sent exactly count messages, none twice and none
        // missed.
        QCOMPARE(reports[0].sent + reports[1].sent, count);
        // The receiver never runs a pass here, so its directory must hold one file per message.
        QCOMPARE(QDir(incoming(b)).entryList(QDir::Files).size(), count);
        QVERIFY(a.folder(olFolderOutbox).isEmpty());
        QCOMPARE(a.folder(olFolderSentMail).size(), count);
    }

    // Mail from outside, dropped straight into the mailbox.
    void outsideMail_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("files");
        // An attachment name with directory parts; only the last part, "x", is expected.
        QTest::newRow("directory in a file name")
            << QByteArray("From: x@example.test\r\nTo: jo@example.test\r\nSubject: evil\r\n"
                          "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                          "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
                          "--b\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Disposition: attachment; filename=\"../../x\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b--\r\n")
            << "evil"
            << "hi" << QStringList{"x"};
        // An encoded word in the subject, and an HTML part before the plain one; the plain part is
        // expected as the body.
        QTest::newRow("encoded subject, plain and html")
            << QByteArray(
                   "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: multipart/alternative; boundary=z\r\n\r\n"
                   "--z\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
                   "--z\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain\r\n--z--\r\n")
            << QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                 "e")
            << "plain" << QStringList{};
        // An embedded message/rfc822 part is expected as an attachment named inner.eml.
        QTest::newRow("forwarded message")
            << QByteArray("Subject: fwd\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n"
                          "Content-Type: text/plain\r\n\r\nsee below\r\n--q\r\n"
                          "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner "
                          "body\r\n--q--\r\n")
            << "fwd"
            << "see below" << QStringList{"inner.eml"};
        // Empty input still yields a message, with a fixed subject and body and the raw input
        // attached as message.eml.
        QTest::newRow("nothing at all")
            << QByteArray() << "(unreadable message)"
            << "This mail could not be read; it is attached as it arrived."
            << QStringList{"message.eml"};
    }
    void outsideMail()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(QStringList, files);
        // Parses the bytes directly, with the current UTC time as the second argument; no store or
        // transport is involved.
        const Mime::Received in = Mime::parse(raw, QDateTime::currentDateTimeUtc());
        QCOMPARE(in.message.subject, subject);
        // The body is trimmed before comparing, so trailing line breaks from the MIME part do not
        // count.
        QCOMPARE(in.message.body.trimmed(), body);
        QStringList names;
        for (const Attachment &a : in.message.attachments)
            names << a.fileName;
        QCOMPARE(names, files);
    }

    void anUnreadableFileDoesNotStopTheNext()
    {
        Computer a = computer("kim@example.test");
        Computer b = computer("lou@example.test");
        const QString drop = incoming(b);
        // An empty file named with a run of digits, placed in the receiver's drop directory before
        // any real mail arrives.
        QFile junk(drop + "/0000000000001.junk");
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.close(); // an empty file: nothing to read
        queue(a, {"lou@example.test"}, "after the junk");
        QVERIFY(a.pass().ok());
        const PassReport got = b.pass();
        QVERIFY2(got.ok(), qPrintable(got.summary()));
        // Both files count as received: the empty one as an unreadable message, and the real mail
        // after it.
        QCOMPARE(got.received, 2);
        QStringList subjects;
        for (const MessageSummary &s : b.folder(olFolderInbox))
            subjects << s.subject;
        // Inbox order: the unreadable message first, then the real mail.
        QCOMPARE(subjects, QStringList({"(unreadable message)", "after the junk"}));
    }

    void safeFileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        QTest::newRow("plain") << "0A1B.z01"
                               << "0A1B.z01";
        QTest::newRow("unix path") << "../../x"
                                   << "x";
        // Backslash-separated and drive-letter paths are stripped too, leaving only the last part.
        QTest::newRow("windows path") << "C:\\temp\\..\\y.txt"
                                      << "y.txt";
        // A name that is only "..", or an empty name, falls back to "attachment".
        QTest::newRow("dot dot") << ".."
                                 << "attachment";
        // Control characters are dropped, not replaced: "a", line feed, "b", a control byte, "c"
        // becomes "abc".
        QTest::newRow("control characters") << QString("a\nb\x01"
                                                       "c")
                                            << "abc";
        QTest::newRow("empty") << ""
                               << "attachment";
    }
    void safeFileNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        QCOMPARE(Mime::safeFileName(name), safe);
    }
};

// Creates a QCoreApplication without a GUI and runs every slot of TestTransport.
QTEST_GUILESS_MAIN(TestTransport)
#include "tst_transport.moc"
