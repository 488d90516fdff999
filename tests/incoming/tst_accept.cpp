/*
 * Tests accepting a shared folder by calling AcceptSharedFolder on one main form built over a
 * throwaway test profile. Dialogs are answered from queued answers, and the texts they would show
 * are recorded, so each case can check the questions asked and their wording. Cases then check
 * what the call leaves behind: declines in the trust book, the package-to-folder mapping in zEXML,
 * the folder tree and shared-user list, sharing settings, pinned keys and key receipts in the
 * outbox. initTestCase must run first, and init resets the recorded texts and the trust book
 * before every case.
 */
#include "app/Main.h"
#include "incoming/Accept.h"
#include "incoming/Signature.h"
#include "messaging/Loader.h"
#include "package/TrustBook.h"
#include "platform/ShownText.h"
#include "settings/CommaText.h"
#include "support/TestProfile.h"
#include "tree/DruTree.h"
#include "tree/SharingList.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

// Accepting a folder that someone shares: the two questions, the picker, the mapping, and the
// folder ticked, focused and listed with the sender in the main window.
class TestAccept : public QObject {
    Q_OBJECT
private:
    // Holds the test profile; declared before m_form, so the form is destroyed before the
    // directory is removed.
    QTemporaryDir m_dir;
    std::unique_ptr<TMainForm> m_form;
    // The person: reads the messages and declines whatever the test did not queue an answer for;
    // with m_realDialogs the real dialogs show instead.
    std::optional<ScopedSubstitute<Dialogs::Answerer>> m_person;
    // Only foldersNameIsPlainAndShort sets this, and only around TMainForm::question. While it is
    // true, the standing answerer returns nothing for every kind but Message, so questions and
    // pickers reach the screen while messages are still answered here.
    bool m_realDialogs = false;

    // The picker selects `path`, makes `newFolder` below it when given, and accepts; an empty
    // path closes it without a choice.
    static void answerPicker(const QString &path, const QString &newFolder = QString())
    {
        // The accepted flag follows the path, so an empty path is a refusal; the second field is
        // where the picker lands and the third the folder it creates there.
        Dialogs::setNextAnswer(DialogKind::FolderPicker, {!path.isEmpty(), path, newFolder});
    }
    static void answerQuestion(bool yes)
    {
        Dialogs::setNextAnswer(DialogKind::Question, {yes, {}, {}});
    }
    // The texts of the questions and messages, in order.
    static QStringList asked() { return Dialogs::asked(); }
    // Reads the zEXML mapping. newFolder shows DEN\Folders\<package> holding the entry id and
    // END\Folders\<entry id> holding the package name.
    QString uxm(const QString &key) const { return m_form->zEXML.readString(key); }
    QString setting(const QString &folderId, const QString &key) const
    {
        // Builds keys such as SharedFolders\<entry id>\User0\Email.
        return m_form->aFormStorage.readString(QStringLiteral("SharedFolders\\") + folderId +
                                               u'\\' + key);
    }

private slots:
    void initTestCase()
    {
        (void)useTestProfile(m_dir, QStringLiteral("ben"), Offline::Yes);
        // Anything without a queued answer gets {false, {}, {}}, which declines a question and
        // closes a picker without a choice.
        m_person.emplace(Dialogs::standingAnswerer(),
                         [this](DialogKind kind, const QString &) -> std::optional<DialogAnswer> {
                             if (m_realDialogs && kind != DialogKind::Message)
                                 return std::nullopt;
                             return DialogAnswer{false, {}, {}};
                         });
        m_form = std::make_unique<TMainForm>(TMainForm::Show::TrayOnly);
        QVERIFY(!m_form->failed());
    }
    void cleanupTestCase() { m_person.reset(); }
    void init()
    {
        // Empties the recorded texts, so each case's asked() counts only its own boxes.
        Dialogs::clear();
        // Each case asks anew: the No's and the day's question of the last are forgotten.
        QFile::remove(TrustBookPath(*m_form));
    }

    // A No is kept: the same share is not asked about again, nor anything else of the same
    // sender within the day; another sender is asked.
    void aNoIsKeptAndOneQuestionADay()
    {
        // Anna's first share is asked about once and refused; the refusal is kept in the trust
        // book for that package.
        answerQuestion(false);
        QVERIFY(!AcceptSharedFolder(*m_form, QStringLiteral("anna@example.test"),
                                    QStringLiteral("Calendar"), QStringLiteral("DIRONE"), 1));
        QCOMPARE(asked().size(), 1);
        QVERIFY(TrustBook(TrustBookPath(*m_form))
                    .declined(QStringLiteral("anna@example.test"), QString(),
                              QStringLiteral("DIRONE")));
        // This Yes is never used. The count staying at 1 shows that neither call below asks: not
        // the same package again, and not another package from the same address written in other
        // case.
        answerQuestion(true);
        QVERIFY(!AcceptSharedFolder(*m_form, QStringLiteral("anna@example.test"),
                                    QStringLiteral("Calendar"), QStringLiteral("DIRONE"), 1));
        QVERIFY(!AcceptSharedFolder(*m_form, QStringLiteral("Anna@Example.test"),
                                    QStringLiteral("Contacts"), QStringLiteral("DIRTWO"), 2));
        QCOMPARE(asked().size(), 1);
        // The texts are forgotten here, so the count below is carl's question alone.
        Dialogs::clear();
        answerQuestion(false);
        QVERIFY(!AcceptSharedFolder(*m_form, QStringLiteral("carl@example.test"),
                                    QStringLiteral("Calendar"), QStringLiteral("DIRONE"), 1));
        QCOMPARE(asked().size(), 1);
        QVERIFY(asked().first().startsWith(QStringLiteral("carl@example.test would like")));
    }

    // The folder name and the address come from a stranger's package: shown without the
    // characters that draw lines or turn text around, cut short, and as plain text in the real
    // question box, so markup in it stays text and it cannot draw a line of its own.
    void foldersNameIsPlainAndShort_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("shownName");
        // The name is cut to MaxShownName - 1 characters plus an ellipsis, so it shows as exactly
        // MaxShownName characters. The markup stays in it unchanged, as text.
        QTest::newRow("markup and a long name")
            << QStringLiteral("<b>Bold</b><img src=\"file:///etc/passwd\"><a href=\"x\">y</a>") +
                   QString(300, u'n')
            << QStringLiteral("anna@example.test")
            << (QStringLiteral("<b>Bold</b><img src=\"file:///etc/passwd\"><a href=\"x\">y</a>") +
                QString(300, u'n'))
                       .left(MaxShownName - 1) +
                   QStringLiteral("…");
        // The CR LF, U+2028 and U+202E are dropped, not replaced by spaces, so the fake key line
        // runs into the name. The sender loses its U+202E and line end, leaving the plain address
        // that the expected question begins with.
        QTest::newRow("a fake line about the key")
            << QStringLiteral("Cal\r\nIts e-mails are signed with the key 0000\u2028\u202eradnelaC")
            << QStringLiteral("anna@example.test\u202e\n")
            << QStringLiteral("CalIts e-mails are signed with the key 0000radnelaC");
    }
    void foldersNameIsPlainAndShort()
    {
        QFETCH(QString, name);
        QFETCH(QString, sender);
        QFETCH(QString, shownName);
        answerQuestion(false);
        QVERIFY(!AcceptSharedFolder(*m_form, sender, name,
                                    QStringLiteral("0123456789ABCDEF0123456789ABCDEF"), 1));
        QCOMPARE(asked().size(), 1);
        // No signer record exists for this package, so the question says the e-mails are not
        // signed.
        QCOMPARE(asked().first(),
                 QStringLiteral("anna@example.test would like to share ") + shownName +
                     QStringLiteral(" folder with you.\r\nIts e-mails are not signed.\r\nDo you "
                                    "accept?"));

        Qt::TextFormat format = Qt::RichText;
        QString shown;
        // The zero timer fires inside the modal loop of the real box: it reads the box's format
        // and text, then presses No.
        QTimer::singleShot(0, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            format = box->textFormat();
            shown = box->text();
            box->button(QMessageBox::No)->click();
        });
        const QString question = asked().first();
        m_realDialogs = true;
        const bool yes = TMainForm::question(question);
        m_realDialogs = false;
        QVERIFY(!yes);
        // Plain text means the markup and any line breaks are shown literally, not rendered.
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(shown, question);
    }

    void declined_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<int>("boxes");
        QTest::newRow("No") << false << 1;
        // In the No row the picker is never opened, so only the question is recorded.
        QTest::newRow("picker closed") << true << 3; // the question, the message, the picker
    }
    void declined()
    {
        QFETCH(bool, yes);
        QFETCH(int, boxes);
        answerQuestion(yes);
        // The closed picker is queued for both rows; the No row never uses it.
        answerPicker(QString());
        const ComPtr<IRDOFolder> folder =
            AcceptSharedFolder(*m_form, QStringLiteral("anna@example.test"),
                               QStringLiteral("Calendar"), QStringLiteral("DIRNO"), 1);
        QVERIFY(!folder);
        QCOMPARE(asked().size(), boxes);
        QCOMPARE(
            asked().first(),
            QStringLiteral("anna@example.test would like to share Calendar "
                           "folder with you.\r\nIts e-mails are not signed.\r\nDo you accept?"));
        if (boxes == 2)
            QCOMPARE(asked().at(1),
                     QStringLiteral("Please select folder to save Calendar to.\r\n"
                                    "You can also create a new folder to save it to."));
        // A declined share writes no mapping for its package.
        QVERIFY(uxm(QStringLiteral("DEN\\Folders\\DIRNO")).isEmpty());
    }

    void newFolder()
    {
        answerQuestion(true);
        // The picker selects Personal Folders/Calendar and creates Anna's Calendar below it; the
        // returned folder is the new one.
        answerPicker(QStringLiteral("Personal Folders/Calendar"),
                     QStringLiteral("Anna's Calendar"));
        const ComPtr<IRDOFolder> folder =
            AcceptSharedFolder(*m_form, QStringLiteral("anna@example.test"),
                               QStringLiteral("Calendar"), QStringLiteral("DIRNEW"), 1);
        QVERIFY(folder);
        QCOMPARE(folder->Name(), QStringLiteral("Anna's Calendar"));
        const QString id = folder->EntryID();
        // The mapping is written both ways (package to entry id and back), and the store id is
        // kept beside it.
        QCOMPARE(uxm(QStringLiteral("DEN\\Folders\\DIRNEW")), id);
        QCOMPARE(uxm(QStringLiteral("DEN\\FoldersSID\\DIRNEW")), folder->StoreID());
        QCOMPARE(uxm(QStringLiteral("END\\Folders\\") + id), QStringLiteral("DIRNEW"));

        // The accepted folder becomes the tree's current node, ticked, with Anna shown allowed on
        // all three rights and the folder monitored. Her address is also saved as the single user
        // in its settings.
        QTreeWidgetItem *node = m_form->FoldersVST().currentItem();
        QVERIFY(node);
        QCOMPARE(NodeData(*node).EntryID, id);
        QCOMPARE(node->checkState(0), Qt::Checked);
        QCOMPARE(SharedUsersShown(m_form->ItemsVST()),
                 (QList<TSharedUser>{{true, "anna@example.test", "Allow", "Allow", "Allow"}}));
        QVERIFY(m_form->MonitoredFolders.contains(id));
        QCOMPARE(setting(id, QStringLiteral("UserCount")), QStringLiteral("1"));
        QCOMPARE(setting(id, QStringLiteral("User0\\Email")), QStringLiteral("anna@example.test"));
        QVERIFY(
            setting(id, QStringLiteral("FolderPath")).endsWith(QStringLiteral("Anna's Calendar")));
    }

    // A share whose e-mails came signed: the question names the key, Yes pins it to the sharer,
    // and a key receipt goes back to the sharer; No pins nothing and answers nothing.
    void signedShare_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("tokenHere"); // the sharer's token arrived before
        QTest::newRow("accepted, its token here: the receipt goes") << true << true;
        QTest::newRow("accepted, no token yet: the receipt waits for it") << true << false;
        QTest::newRow("declined") << false << true;
    }
    void signedShare()
    {
        QFETCH(bool, yes);
        QFETCH(bool, tokenHere);
        const QString sharer = QStringLiteral("dora%1%2@example.test").arg(yes).arg(tokenHere);
        const QString key = QStringLiteral("0123456789ABCDEF0123456789ABCDEF0123ABCD");
        const QString dir = QStringLiteral("DIRSIGNED%1%2").arg(yes).arg(tokenHere);
        const QString token = QString(32, u'9');
        // The signer record for this package holds the 40-digit key. Its presence makes the
        // question name the key, shown in groups of four.
        QDir().mkpath(m_form->InboxDir + QStringLiteral(".senders"));
        QFile record(SignerRecord(*m_form, dir));
        QVERIFY(record.open(QIODevice::WriteOnly));
        record.write(key.toLatin1());
        record.close();
        if (tokenHere)
            TrustBook(TrustBookPath(*m_form)).keepToken(sharer, dir, token, key);
        answerQuestion(yes);
        answerPicker(QStringLiteral("Personal Folders/Tasks"));
        const ComPtr<IRDOFolder> folder =
            AcceptSharedFolder(*m_form, sharer, QStringLiteral("Tasks"), dir, 3);
        QCOMPARE(bool(folder), yes);
        QCOMPARE(asked().first(),
                 sharer + QStringLiteral(" would like to share Tasks folder with you.\r\nIts "
                                         "e-mails are signed with the key 0123 4567 89AB CDEF "
                                         "0123 4567 89AB CDEF 0123 ABCD.\r\nDo you accept?"));
        // Only a Yes pins the key, and it is recorded as pinned by the person.
        QCOMPARE(m_form->RSession->PinnedKey(sharer), yes ? key : QString());
        QCOMPARE(m_form->RSession->PinSource(sharer), yes ? PinnedByPerson : QString());
        QStringList receipts;
        const ComPtr<IRDOItems> outbox =
            m_form->RSession->GetDefaultFolder(olFolderOutbox)->Items();
        // The outbox is indexed from 1. Only mail with the receipt subject and a single recipient,
        // the sharer, counts; each must be deleted after sending and carry no attachment.
        for (int i = 1; i <= outbox->Count(); ++i) {
            const ComPtr<IRDOMail> mail = outbox->Item(i);
            if (mail->Subject() == KeyReceiptSubject && mail->Recipients()->Count() == 1 &&
                mail->Recipients()->Item(1)->Address() == sharer) {
                receipts << mail->Body();
                QVERIFY(mail->DeleteAfterSubmit());
                QCOMPARE(mail->Attachments()->Count(), 0);
            }
        }
        // A receipt goes out only when the share was accepted and the token had already arrived.
        QCOMPARE(receipts.size(), yes && tokenHere ? 1 : 0);
        if (!receipts.isEmpty())
            QCOMPARE(receipts.first(), QStringLiteral("Package: %1\r\nKey: %2\r\nToken: %3\r\n")
                                           .arg(dir, m_form->RSession->OwnKeyFingerprint(), token));
    }

    void folderWithUsersKeepsThem()
    {
        // Contacts already lists cleo with her own rights before the share arrives.
        const QString contacts = m_form->RSession->GetDefaultFolder(olFolderContacts)->EntryID();
        SharingSettings(m_form->aFormStorage)
            .save(contacts, QStringLiteral("Folder Settings - Contacts"),
                  {{true, "cleo@example.test", "Deny", "Allow", "Deny"}});
        // Contacts went out under another name before; from now on it travels as DIRKEPT.
        m_form->zEXML.writeString(QStringLiteral("END\\Folders\\") + contacts,
                                  QStringLiteral("DIROLD"));
        answerQuestion(true);
        answerPicker(QStringLiteral("Personal Folders/Contacts"));
        const ComPtr<IRDOFolder> folder =
            AcceptSharedFolder(*m_form, QStringLiteral("anna@example.test"),
                               QStringLiteral("Contacts"), QStringLiteral("DIRKEPT"), 2);
        QVERIFY(folder);
        // Anna is appended after cleo, and cleo's rights are kept as they were.
        QCOMPARE(SharingSettings(m_form->aFormStorage).read(contacts),
                 (QList<TSharedUser>{{true, "cleo@example.test", "Deny", "Allow", "Deny"},
                                     {true, "anna@example.test", "Allow", "Allow", "Allow"}}));
        // The back mapping now names the new package; DIROLD is replaced.
        QCOMPARE(uxm(QStringLiteral("END\\Folders\\") + contacts), QStringLiteral("DIRKEPT"));
    }
};

QTEST_MAIN(TestAccept)
#include "tst_accept.moc"
