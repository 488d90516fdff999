/*
 * Checks that MessageFile encodes a MessageData into a message file and decodes it back. Each test
 * builds a MessageData and encodes it. It then either reads the raw result with msg::read to see
 * how a property or attachment was stored, or decodes it into a second MessageData and compares
 * fields. Table rows cover which item-class properties become typed properties and which stay
 * named text in the PublicStrings set, and which attachments get the picture flag. Inputs that are
 * not message files must make decode throw StoreError.
 */
#include "mailstore/core/MessageFile.h"
#include "mailstore/msg/MsgFile.h"

#include <QTest>

using namespace mailstore;

// Items as message files: each kind's common properties travel as the Outlook properties other
// programs read, everything else as named text, and all of it comes back.
class TestMessageFile : public QObject {
    Q_OBJECT
private slots:
    // Each row pairs an item class with one property and its text. A row with typed false expects
    // named text: an empty Categories, a Start that is no date, a property of another kind's
    // class, and a name no kind uses, such as Drumel.
    void kindsRoundTrip_data()
    {
        QTest::addColumn<QString>("messageClass");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("typed"); // travels as a typed Outlook property
        QTest::newRow("appointment start") << "IPM.Appointment"
                                           << "Start"
                                           << "2026-12-13T10:00:00.000Z" << true;
        QTest::newRow("appointment location") << "IPM.Appointment"
                                              << "Location"
                                              << "Room 4" << true;
        QTest::newRow("contact name") << "IPM.Contact"
                                      << "FullName"
                                      << "Anna Berg" << true;
        QTest::newRow("contact e-mail") << "IPM.Contact"
                                        << "Email1Address"
                                        << "anna@example.test" << true;
        QTest::newRow("contact phone") << "IPM.Contact"
                                       << "BusinessTelephoneNumber"
                                       << "+49 30 1234" << true;
        QTest::newRow("task due") << "IPM.Task"
                                  << "DueDate"
                                  << "2026-12-20T00:00:00.000Z" << true;
        QTest::newRow("task status") << "IPM.Task"
                                     << "Status"
                                     << "2" << true;
        QTest::newRow("task done") << "IPM.Task"
                                   << "Complete"
                                   << "True" << true;
        QTest::newRow("appointment time zone") << "IPM.Appointment"
                                               << "TimeZoneDescription"
                                               << "Europe/Berlin" << true;
        QTest::newRow("recurring") << "IPM.Appointment"
                                   << "IsRecurring"
                                   << "True" << true;
        QTest::newRow("reminder") << "IPM.Appointment"
                                  << "ReminderMinutesBeforeStart"
                                  << "15" << true;
        QTest::newRow("reminder acknowledged") << "IPM.Appointment"
                                               << "ReminderAcknowledged"
                                               << "2026-12-20T08:45:00.000Z" << true;
        QTest::newRow("categories") << "IPM.Appointment"
                                    << "Categories"
                                    << "Red, Blue" << true;
        // An empty Categories value is not typed. It is expected as named text and must still
        // decode to the empty string.
        QTest::newRow("no categories") << "IPM.Appointment"
                                       << "Categories"
                                       << "" << false;
        // Sensitivity is typed even on a plain IPM.Note, while Location, typed on IPM.Appointment,
        // stays named text on IPM.Note.
        QTest::newRow("sensitivity of any item") << "IPM.Note"
                                                 << "Sensitivity"
                                                 << "2" << true;
        QTest::newRow("task completed on") << "IPM.Task"
                                           << "DateCompleted"
                                           << "2026-12-19T23:00:00.000Z" << true;
        QTest::newRow("contact birthday") << "IPM.Contact"
                                          << "Birthday"
                                          << "1980-01-02T00:00:00.000Z" << true;
        QTest::newRow("contact second e-mail") << "IPM.Contact"
                                               << "Email2Address"
                                               << "anna@home.test" << true;
        QTest::newRow("contact work street") << "IPM.Contact"
                                             << "BusinessAddressStreet"
                                             << "Hauptstr. 1" << true;
        QTest::newRow("contact fax") << "IPM.Contact"
                                     << "HomeFaxNumber"
                                     << "+49 30 55" << true;
        QTest::newRow("contact picture") << "IPM.Contact"
                                         << "HasPicture"
                                         << "True" << true;
        QTest::newRow("the system's mark") << "IPM.Note"
                                           << "Drumel"
                                           << "Outgoing" << false;
        QTest::newRow("a start that is no date") << "IPM.Appointment"
                                                 << "Start"
                                                 << "soon" << false;
        QTest::newRow("another kind's property") << "IPM.Note"
                                                 << "Location"
                                                 << "Room 4" << false;
    }
    // Encodes one property on an item of the row's class. It then checks the raw file for how the
    // property was stored, and decodes the file to see the class and the exact text come back.
    void kindsRoundTrip()
    {
        QFETCH(QString, messageClass);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(bool, typed);
        MessageData m;
        m.messageClass = messageClass;
        m.subject = "Subject";
        m.properties.insert(name, value);
        const QByteArray file = MessageFile::encode(m);

        const msg::Message raw = msg::read(file);
        // Looks the property's own name up in the PublicStrings set. A typed property must not
        // appear there as well, and an untyped one must.
        const bool asNamedText =
            raw.props.namedValue({msg::propset::PublicStrings, name}) != nullptr;
        QCOMPARE(asNamedText, !typed);

        // decode fills a MessageData that already exists, so the id set to 42 beforehand must come
        // through untouched.
        MessageData back;
        back.id = 42;
        MessageFile::decode(file, back);
        QCOMPARE(back.id, 42); // the item's identity stays
        QCOMPARE(back.messageClass, messageClass);
        // Typed or not, the text must come back exactly, so typed values must convert back to the
        // same form, for example "True" and the ISO dates with milliseconds and Z.
        QCOMPARE(back.properties.value(name), value);
    }

    void contentRoundTrips()
    {
        MessageData m;
        m.messageClass = "IPM.Note";
        // The literal is split because a hex escape takes every hex digit that follows, so "e"
        // would join the last escape. The subject is non-ASCII UTF-8.
        m.subject = QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                      "e");
        m.body = "line one\r\nline two";
        m.deleteAfterSubmit = true;
        m.recipients = {{"Ben", "ben@example.test", 1, false}, {"Cy", "cy@example.test", 2, false}};
        // Two attachments, one of a few bytes and one of 70000 bytes. Both are compared byte for
        // byte after decoding.
        m.attachments = {{"0123.txt", "0123.txt", "part list"},
                         {"0123.zip", "0123.zip", QByteArray(70000, '\x01')}};
        MessageData back;
        MessageFile::decode(MessageFile::encode(m), back);
        QCOMPARE(back.subject, m.subject);
        QCOMPARE(back.body, m.body);
        // The deleteAfterSubmit flag must survive the trip too.
        QVERIFY(back.deleteAfterSubmit);
        QCOMPARE(back.recipients, m.recipients);
        QCOMPARE(back.attachments, m.attachments);
    }

    // Categories are Outlook's keywords: a list of strings, one per category.
    void categoriesAreKeywords()
    {
        MessageData m;
        m.messageClass = "IPM.Task";
        m.properties.insert("Categories", "Red, Blue");
        const msg::Message raw = msg::read(MessageFile::encode(m));
        // The lookup uses the name Keywords, not Categories. The text "Red, Blue" must arrive as
        // two strings, Red and Blue, with the separator removed.
        const msg::PropValue *keywords =
            raw.props.namedValue({msg::propset::PublicStrings, QStringLiteral("Keywords")});
        QVERIFY(keywords);
        QCOMPARE(keywords->type, msg::PropType::MultiUnicode);
        QCOMPARE(keywords->value.toStringList(), QStringList({"Red", "Blue"}));
    }

    // A contact's photo is the attachment Outlook shows as its picture.
    void contactPictureIsMarked_data()
    {
        QTest::addColumn<QString>("messageClass");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("marked");
        // Only a contact's attachment named ContactPicture.jpg gets the mark; another name on a
        // contact, or the same name on a mail, does not.
        QTest::newRow("contact picture") << "IPM.Contact"
                                         << "ContactPicture.jpg" << true;
        QTest::newRow("other attachment") << "IPM.Contact"
                                          << "card.pdf" << false;
        QTest::newRow("picture of a mail") << "IPM.Note"
                                           << "ContactPicture.jpg" << false;
    }
    void contactPictureIsMarked()
    {
        QFETCH(QString, messageClass);
        QFETCH(QString, fileName);
        QFETCH(bool, marked);
        MessageData m;
        m.messageClass = messageClass;
        // Split again because d and a are hex digits that would extend the second escape.
        m.attachments = {{fileName, fileName,
                          "\xFF\xD8"
                          "data"}};
        const msg::Message raw = msg::read(MessageFile::encode(m));
        QCOMPARE(raw.attachments.size(), 1);
        // An attachment without property 0x7FFF counts as unmarked, so the pointer is tested
        // before its value is read.
        const msg::PropValue *flag = raw.attachments.first().props.value(0x7FFF);
        QCOMPARE(flag && flag->value.toBool(), marked);
    }

    void notAMessageFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("empty") << QByteArray();
        // Three inputs decode must reject: no bytes, plain text, and, as the row says, a compound
        // file header padded with zeros to 512 bytes with nothing after it.
        QTest::newRow("text") << QByteArray("Subject: hello\r\n\r\nbody");
        QTest::newRow("compound file header only")
            << QByteArray::fromHex("D0CF11E0A1B11AE1") + QByteArray(504, '\0');
    }
    void notAMessageFile()
    {
        QFETCH(QByteArray, file);
        MessageData m;
        // Each of these must throw StoreError from decode; returning an empty or partial message
        // fails the row.
        QVERIFY_THROWS_EXCEPTION(StoreError, MessageFile::decode(file, m));
    }
};

// Runs the tests with a QCoreApplication; no GUI is needed.
QTEST_GUILESS_MAIN(TestMessageFile)
#include "tst_messagefile.moc"
