/*
 * Tests which update e-mails, share tokens and key receipts ben takes in from anna's address, by
 * how they are signed and what ben's key book and trust book already hold. Each case sets up pins,
 * tokens, the AcceptUnsignedPackages setting and a queued dialog answer, then lets an e-mail reach
 * ben, either through sendOne or through receive() followed by the poll. It then checks ben's
 * calendar, his inbox and work folder, the pinned key and its source, the questions he was shown
 * and the text captured in m_raised. The two computers are set up once for the whole run, so init
 * resets shared state before every row and re-pins anna's key as trusted by a person.
 */
#include "diagnostics/DruDebug.h"
#include "incoming/Reception.h"
#include "incoming/Signature.h"
#include "mailstore/crypto/KeyBook.h"
#include "outgoing/Export.h"
#include "outgoing/Sender.h"
#include "package/TrustBook.h"
#include "support/Delivery.h"
#include "support/RaisedMessages.h"
#include "sync/Poll.h"
#include "sync/Timers.h"

#include <QTest>

// Whose update e-mails get in: the key pinned to an address, a new key asked about, unsigned
// mail, a signature of another address, and the key receipt. Anna shares her calendar with ben,
// who accepted it before; her e-mails arrive as the transport marks them (see Delivery.h).
class TestSignature : public QObject, protected TwoComputersTest {
    Q_OBJECT
private:
    // NotAsked queues no dialog answer and expects no question in m_ben->messages; Yes and No are
    // queued as the answer to the next question.
    enum class Answer { NotAsked, Yes, No };
    // Counts sent items so that each subject is distinct across rows; ben's calendar keeps items
    // from earlier rows, and bensCalendarHas matches subjects exactly.
    int m_serial = 0;
    // Collects the texts the code under test logs; verifyLogged searches it, and init empties it.
    RaisedMessages m_raised;

    QString annaKey() const { return testKeyOf(m_anna->address()); }
    // A fixed 40-character fingerprint, used as a second key bound to anna's address in the cases
    // that need one.
    static QString newKey() { return QString(40, u'E'); }

    // Anna exports one item and mails its package; it reaches ben signed as `signer` and is
    // handled there. Returns the item's subject.
    QString sendOne(const SignedBy &signer)
    {
        // Pre-incremented, so the first subject is "Signed 1".
        const QString subject = QStringLiteral("Signed %1").arg(++m_serial);
        if (!ExportItem(*m_anna, *m_anna->addItem(olFolderCalendar,
                                                  QStringLiteral("IPM.Appointment"), subject)))
            QTest::qFail("the export failed", __FILE__, __LINE__);
        // Runs anna's timer, which puts her exported package into her outbox as e-mail; deliver
        // finds nothing before this.
        zTimerTimer(*m_anna);
        // Each delivered e-mail is handled directly rather than through the poll, so the checks
        // that follow see only this package.
        for (const QString &id : deliver(*m_anna, *m_ben, signer))
            ProcessUpdateEmail(*m_ben, *m_ben->RSession->GetMessageFromID(id));
        return subject;
    }
    bool bensCalendarHas(const QString &subject) const
    {
        const ComPtr<IRDOItems> items = m_ben->folder(olFolderCalendar)->Items();
        // Outlook item collections count from 1.
        for (int i = 1; i <= items->Count(); ++i)
            if (items->Item(i)->Subject() == subject)
                return true;
        return false;
    }
    QStringList inboxLeft() const
    {
        QStringList left;
        const ComPtr<IRDOItems> items = m_ben->folder(olFolderInbox)->Items();
        for (int i = 1; i <= items->Count(); ++i)
            left << items->Item(i)->Subject();
        // Subjects still in ben's Outlook inbox plus the files at the top level of his work
        // folder; empty means the e-mail was taken out and left no list, part or other file
        // behind, whether it was imported or refused.
        return left + QDir(m_ben->InboxDir).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }
    // Ben's key book, as `mailstore keys` sees it.
    mailstore::crypto::KeyBook bensBook() const
    {
        // Built from the profile directory on each call rather than kept in the test.
        return mailstore::crypto::KeyBook(
            mailstore::crypto::keyBookPath(m_ben->profile().directory));
    }
    void verifyLogged(const QString &part) const
    {
        // A substring match against any one captured text is enough.
        for (const QString &text : m_raised)
            if (text.contains(part))
                return;
        // On a miss, everything that was logged goes into the failure message, so a change of
        // wording shows what was said instead.
        QFAIL(qPrintable(QStringLiteral("nothing logged contains \"%1\"; logged: %2")
                             .arg(part, m_raised.join(u'\n'))));
    }

    // Ben's trust book: his tokens, the No's he said, when he was last asked.
    TrustBook bensTrust() const { return TrustBook(TrustBookPath(*m_ben)); }
    QString trustQuestion(const QString &key) const
    {
        // The exact question decided expects; it is built from the shown form of the key and the
        // name of ben's calendar folder.
        return QStringLiteral("anna@example.test signs with the key %1. Trust it for \"%2\"?")
            .arg(ShownFingerprint(key), m_ben->folder(olFolderCalendar)->Name());
    }

private slots:
    // Runs once; every later function and row shares both computers, which is why init resets
    // their state.
    void initTestCase() { setUpComputers(); }
    void init()
    {
        m_raised.clear();
        m_ben->messages.clear();
        // Deleting the setting lets its default apply unless a row writes one.
        m_ben->aFormStorage.deleteValue(u"AcceptUnsignedPackages");
        // Deleting the trust book drops tokens, No's and the time of the last question left by
        // earlier rows.
        QFile::remove(TrustBookPath(*m_ben));
        Dialogs::clear();
        // Rows forget or replace this pin, so each one starts again from anna's key pinned by a
        // person.
        m_ben->RSession->PinKey(m_anna->address(), annaKey(), PinnedByPerson);
    }

    // Anna's packages on ben's computer, where ben accepted her calendar and shares it back.
    void decided_data()
    {
        QTest::addColumn<QString>("pin");      // anna's pin on ben's computer: "person", "earlier"
                                               // (pinned before sources were kept) or "none"
        QTest::addColumn<bool>("tokenSent");   // ben sent anna a token for the package
        QTest::addColumn<QString>("signedBy"); // "anna", "new key", "mallory" or "" (unsigned)
        QTest::addColumn<QString>("acceptUnsigned"); // config.xml AcceptUnsignedPackages
        QTest::addColumn<Answer>("answer");          // to "… Trust it for …?"
        // Whether the item's subject ends up in ben's calendar.
        QTest::addColumn<bool>("imported");
        QTest::addColumn<QString>("pinnedAfter"); // "anna", "new key" or "" (none)
        QTest::addColumn<QString>("logged");      // a part of what error.log says

        // The baseline: imported, the pin unchanged, nothing asked and nothing logged.
        QTest::newRow("signed by the pinned key") << "person" << false << "anna"
                                                  << "" << Answer::NotAsked << true << "anna"
                                                  << "";
        QTest::newRow("forged: right From and User, not signed")
            << "person" << false << ""
            << "" << Answer::NotAsked << false << "anna"
            << "it is not signed, and \"anna@example.test\" signs with the key";
        // AcceptUnsignedPackages does not let unsigned mail in while the address has a pinned key;
        // compare the "accepted" row further down, which has no pin.
        QTest::newRow("forged: not signed, unsigned packages accepted, but a key is pinned")
            << "person" << false << ""
            << "True" << Answer::NotAsked << false << "anna"
            << "it is not signed";
        QTest::newRow("forged: signed by a key bound to another address")
            << "person" << false << "mallory"
            << "" << Answer::NotAsked << false << "anna"
            << "of \"mallory@example.test\"";
        // A pinned address with a different key is refused outright; asking about a new key
        // happens only when nothing is pinned or the pin came from before sources were kept.
        QTest::newRow("forged: a new key for a pinned address, no question")
            << "person" << false << "new key"
            << "" << Answer::NotAsked << false << "anna"
            << "not by the key";
        QTest::newRow("no pin, signed, its token sent: waits for the receipt, no question")
            << "none" << true << "anna"
            << "" << Answer::NotAsked << false << ""
            << "its key receipt has not returned the token";
        QTest::newRow("no pin, signed, a share from before tokens: trusted by the person")
            << "none" << false << "anna"
            << "" << Answer::Yes << true << "anna"
            << "the person trusted it";
        QTest::newRow("no pin, signed, a share from before tokens: not trusted")
            << "none" << false << "anna"
            << "" << Answer::No << false << ""
            << "";
        // An older pin of unknown source is confirmed by asking once; a Yes turns its source into
        // PinnedByPerson, which decided checks below.
        QTest::newRow("pinned before sources were kept: asked once, Yes")
            << "earlier" << false << "anna"
            << "" << Answer::Yes << true << "anna"
            << "";
        // A No leaves the older pin in place but records the decline, which decided checks for
        // every row.
        QTest::newRow("pinned before sources were kept: asked once, No")
            << "earlier" << false << "anna"
            << "" << Answer::No << false << "anna"
            << "";
        QTest::newRow("no pin, unsigned, unsigned packages refused")
            << "none" << false << ""
            << "" << Answer::NotAsked << false << ""
            << "AcceptUnsignedPackages is off";
        QTest::newRow("no pin, unsigned, unsigned packages accepted")
            << "none" << false << ""
            << "True" << Answer::NotAsked << true << ""
            << "";
        // Only the exact value "True" counts; "true" is treated as off.
        QTest::newRow("no pin, unsigned, a setting that is not exactly True")
            << "none" << false << ""
            << "true" << Answer::NotAsked << false << ""
            << "AcceptUnsignedPackages is off";
    }
    void decided()
    {
        QFETCH(QString, pin);
        QFETCH(bool, tokenSent);
        QFETCH(QString, signedBy);
        QFETCH(QString, acceptUnsigned);
        QFETCH(Answer, answer);
        QFETCH(bool, imported);
        QFETCH(QString, pinnedAfter);
        QFETCH(QString, logged);
        // "person" needs nothing here, since init already pinned that key.
        if (pin == u"none")
            QVERIFY(bensBook().forget(m_anna->address()));
        else if (pin == u"earlier")
            bensBook().pin(m_anna->address(), annaKey(), mailstore::crypto::PinSource::Earlier);
        // Records that ben sent anna a token for this package; the token itself is not needed in
        // this test.
        if (tokenSent)
            (void)bensTrust().makeToken(m_anna->address(), m_dirName);
        if (!acceptUnsigned.isEmpty())
            m_ben->aFormStorage.writeString(u"AcceptUnsignedPackages", acceptUnsigned);
        // Queued before sending, because the question is raised while sendOne is handling the
        // e-mail.
        if (answer != Answer::NotAsked)
            Dialogs::setNextAnswer(DialogKind::Question, {answer == Answer::Yes, {}, {}});
        const QString mallory = QStringLiteral("mallory@example.test");
        // The empty tag stands for unsigned mail; mallory signs with his own key and address.
        const QHash<QString, SignedBy> signers{
            {QStringLiteral("anna"), {annaKey(), m_anna->address()}},
            {QStringLiteral("new key"), {newKey(), m_anna->address()}},
            {QStringLiteral("mallory"), {testKeyOf(mallory), mallory}},
            {QString(), Unsigned}};
        // An empty pinnedAfter maps to an empty fingerprint, which PinnedKey returns when nothing
        // is pinned.
        const QHash<QString, QString> keys{{QStringLiteral("anna"), annaKey()},
                                           {QStringLiteral("new key"), newKey()},
                                           {QString(), QString()}};

        const QString subject = sendOne(signers.value(signedBy));

        QCOMPARE(bensCalendarHas(subject), imported);
        QVERIFY2(inboxLeft().isEmpty(), qPrintable(inboxLeft().join(u' ')));
        QCOMPARE(m_ben->RSession->PinnedKey(m_anna->address()), keys.value(pinnedAfter));
        // A queued answer must come with exactly one question, always about anna's key, whatever
        // key signed the e-mail.
        if (answer == Answer::NotAsked)
            QVERIFY2(m_ben->messages.isEmpty(), qPrintable(m_ben->messages.join(u'\n')));
        else
            QCOMPARE(m_ben->messages, QStringList{trustQuestion(annaKey())});
        if (answer == Answer::Yes)
            QCOMPARE(m_ben->RSession->PinSource(m_anna->address()), PinnedByPerson);
        // Checked for every row, so only a No may leave a decline for this package in the trust
        // book.
        QCOMPARE(bensTrust().declined(m_anna->address(), annaKey(), m_dirName),
                 answer == Answer::No);
        if (!logged.isEmpty())
            verifyLogged(logged);
        // A refusal made against a pin also names the key that signed; for the mallory row that is
        // the shown form of mallory's fingerprint.
        if (!imported && !logged.isEmpty() && pin != u"none" && !signedBy.isEmpty())
            verifyLogged(ShownFingerprint(signers.value(signedBy).fingerprint));
    }

    // A No is kept in the profile: the same key is refused without a question later, also by a
    // program started anew; and another key of the same address is not asked about within the day.
    void aNoIsKeptAndOneQuestionADay()
    {
        // Starting without a pin makes the first e-mail raise a question, which is answered No.
        QVERIFY(bensBook().forget(m_anna->address()));
        Dialogs::setNextAnswer(DialogKind::Question, {false, {}, {}});
        const QString first = sendOne({annaKey(), m_anna->address()});
        QCOMPARE(m_ben->messages.size(), 1);
        m_ben->messages.clear();
        // The same key again: refused without a question, because the No was kept.
        const QString second = sendOne({annaKey(), m_anna->address()});
        verifyLogged(QStringLiteral("the person said No to it before"));
        // A different key of the same address: not asked about, because ben was already asked that
        // day.
        const QString third = sendOne({newKey(), m_anna->address()});
        verifyLogged(QStringLiteral("was asked within the day"));
        QVERIFY(!bensCalendarHas(first));
        QVERIFY(!bensCalendarHas(second));
        QVERIFY(!bensCalendarHas(third));
        // messages was cleared after the first question, so an empty list proves neither later
        // e-mail asked.
        QVERIFY2(m_ben->messages.isEmpty(), qPrintable(m_ben->messages.join(u'\n')));
        QCOMPARE(m_ben->RSession->PinnedKey(m_anna->address()), QString());
    }

    // A package whose parts came signed by two keys of one address is not one package.
    void partsSignedByTwoKeysAreRefused()
    {
        // Parts of about 1 MiB each: two e-mails.
        const QString blob =
            writeFile(m_dir.filePath(QStringLiteral("blob.bin")), incompressible(1500 * 1024, 5));
        QVERIFY(ExportItem(*m_anna,
                           *m_anna->addItem(olFolderCalendar, QStringLiteral("IPM.Appointment"),
                                            QStringLiteral("Two keys"), blob)));
        zTimerTimer(*m_anna);
        const QStringList mails = deliver(*m_anna, *m_ben);
        QCOMPARE(mails.size(), 2);
        // The second e-mail's signer is swapped for a key that ben trusts as well meanwhile.
        ProcessUpdateEmail(*m_ben, *m_ben->RSession->GetMessageFromID(mails.at(0)));
        // Pinning the second key by a person means that key alone would pass; the refusal can only
        // come from the two parts disagreeing.
        m_ben->RSession->PinKey(m_anna->address(), newKey(), PinnedByPerson);
        {
            // Rewrites the signer property directly in the message store; the block ends the store
            // object's life before ben reads the message again.
            const auto store = mailstore::Store::open(m_ben->profile().storePaths().first());
            const qint64 number = store->messageNumber(mails.at(1));
            mailstore::MessageData m = store->message(number);
            m.properties.insert(SignerFingerprintProperty, newKey());
            store->save(m);
        }
        ProcessUpdateEmail(*m_ben, *m_ben->RSession->GetMessageFromID(mails.at(1)));
        QVERIFY(!bensCalendarHas(QStringLiteral("Two keys")));
        // The log names the second key, the one that did not match the first part.
        verifyLogged(QStringLiteral("(key %1)").arg(ShownFingerprint(newKey())));
    }

    // Key receipts of anna, the reader of ben's calendar, to whom ben sent a token: only one
    // signed by the key it names, bound to anna's address, that returns the token pins anything.
    void receipts_data()
    {
        QTest::addColumn<QString>("pinBefore"); // "none", "anna" (by a person), "anna by receipt"
        QTest::addColumn<QString>("signedBy");  // "anna", "new key", "mallory" or "" (unsigned)
        QTest::addColumn<QString>("namesKey");  // the Key: line: "signer" or "other"
        QTest::addColumn<QString>("token");     // "right", "wrong" or "none"
        // ByTransport marks the e-mail as delivered by the transport; Not leaves it looking as if
        // something else wrote it.
        QTest::addColumn<Delivered>("delivered");
        QTest::addColumn<Answer>("answer");       // to the question the receipt raises
        QTest::addColumn<QString>("pinnedAfter"); // "anna", "new key" or ""
        QTest::addColumn<QString>("sourceAfter"); // the pin's source after
        QTest::addColumn<QString>("logged");

        QTest::newRow("returns the token: pinned from the receipt")
            << "none"
            << "anna"
            << "signer"
            << "right" << Delivered::ByTransport << Answer::NotAsked << "anna" << PinnedByReceipt
            << "returned the token sent to it";
        QTest::newRow("a stranger's key for anna's address, without the token")
            << "none"
            << "new key"
            << "signer"
            << "wrong" << Delivered::ByTransport << Answer::NotAsked << ""
            << ""
            << "does not return the token";
        QTest::newRow("no token line") << "none"
                                       << "anna"
                                       << "signer"
                                       << "none" << Delivered::ByTransport << Answer::NotAsked << ""
                                       << ""
                                       << "does not return the token";
        QTest::newRow("names another key than the one it is signed with")
            << "none"
            << "anna"
            << "other"
            << "right" << Delivered::ByTransport << Answer::NotAsked << ""
            << ""
            << "it names the key";
        QTest::newRow("signed by a key of another address")
            << "none"
            << "mallory"
            << "signer"
            << "right" << Delivered::ByTransport << Answer::NotAsked << ""
            << ""
            << "signed by a key of";
        QTest::newRow("unsigned") << "none"
                                  << ""
                                  << "signer"
                                  << "right" << Delivered::ByTransport << Answer::NotAsked << ""
                                  << ""
                                  << "it is not signed";
        // A second key returning the same token: the receipt pin is dropped and ben is asked,
        // showing both keys, and his No leaves nothing pinned.
        QTest::newRow("the token with a second key: neither stays pinned, the person says No")
            << "anna by receipt"
            << "new key"
            << "signer"
            << "right" << Delivered::ByTransport << Answer::No << ""
            << ""
            << "different keys";
        // A reader already pinned by a person who returns the token with a new key is asked about,
        // and a Yes pins the new key by person.
        QTest::newRow("the token with a new key of a pinned reader: the person says Yes")
            << "anna"
            << "new key"
            << "signer"
            << "right" << Delivered::ByTransport << Answer::Yes << "new key" << PinnedByPerson
            << "";
        // A receipt the transport did not mark is neither handled nor removed.
        QTest::newRow("written by something else: left alone")
            << "none"
            << "anna"
            << "signer"
            << "right" << Delivered::Not << Answer::NotAsked << ""
            << ""
            << "";
    }
    void receipts()
    {
        QFETCH(QString, pinBefore);
        QFETCH(QString, signedBy);
        QFETCH(QString, namesKey);
        QFETCH(QString, token);
        QFETCH(Delivered, delivered);
        QFETCH(Answer, answer);
        QFETCH(QString, pinnedAfter);
        QFETCH(QString, sourceAfter);
        QFETCH(QString, logged);
        const QString anna = m_anna->address();
        // The receipt rows start with no pin; the token is then issued to anna for this package.
        QVERIFY(bensBook().forget(anna));
        const QString sent = bensTrust().makeToken(anna, m_dirName);
        if (pinBefore == u"anna")
            m_ben->RSession->PinKey(anna, annaKey(), PinnedByPerson);
        if (pinBefore == u"anna by receipt") {
            (void)bensTrust().addReceiptKey(anna, m_dirName, annaKey());
            // Sets up what an earlier accepted receipt would have left: the key recorded in the
            // trust book and pinned with the receipt as its source.
            m_ben->RSession->PinKey(anna, annaKey(), PinnedByReceipt);
        }
        if (answer != Answer::NotAsked)
            Dialogs::setNextAnswer(DialogKind::Question, {answer == Answer::Yes, {}, {}});
        const QString mallory = QStringLiteral("mallory@example.test");
        const QHash<QString, SignedBy> signers{
            {QStringLiteral("anna"), {annaKey(), anna}},
            {QStringLiteral("new key"), {newKey(), anna}},
            {QStringLiteral("mallory"), {testKeyOf(mallory), mallory}},
            {QString(), Unsigned}};
        const SignedBy signer = signers.value(signedBy);
        // The receipt body has Package and Key lines, plus a Token line unless the row says
        // "none"; "other" names a fixed 40-character key instead of the signer's.
        QString body =
            QStringLiteral("Package: %1\r\nKey: %2\r\n")
                .arg(m_dirName, namesKey == u"signer" ? signer.fingerprint : QString(40, u'C'));
        if (token != u"none")
            body +=
                QStringLiteral("Token: %1\r\n").arg(token == u"right" ? sent : QString(32, u'0'));

        const QString id = receive(*m_ben, anna, KeyReceiptSubject, {}, delivered, signer, body);
        // Receipts are taken up by the poll, not by ProcessUpdateEmail.
        zTimerSupTimer(*m_ben);

        bool there = true;
        try {
            (void)m_ben->RSession->GetMessageFromID(id);
        } catch (const Exception &) {
            there = false;
        }
        // Every e-mail the transport marked is removed once handled, whatever the outcome; only an
        // unmarked one stays.
        QCOMPARE(there, delivered == Delivered::Not);
        // Removed by hand so it does not show up in later rows.
        if (there)
            m_ben->RSession->GetMessageFromID(id)->Delete(dfHardDelete);
        const QHash<QString, QString> keys{{QStringLiteral("anna"), annaKey()},
                                           {QStringLiteral("new key"), newKey()}};
        QCOMPARE(m_ben->RSession->PinnedKey(anna), keys.value(pinnedAfter));
        // An empty sourceAfter expects no source, matching no pin.
        QCOMPARE(m_ben->RSession->PinSource(anna), sourceAfter);
        QCOMPARE(m_ben->messages.size(), answer == Answer::NotAsked ? 0 : 1);
        if (answer != Answer::NotAsked) {
            // The question shows the key it is about, and both keys when two came.
            QVERIFY(m_ben->messages.first().contains(ShownFingerprint(newKey())));
            QVERIFY(m_ben->messages.first().contains(ShownFingerprint(annaKey())));
        }
        if (!logged.isEmpty())
            verifyLogged(logged);
        // Left alone means nothing was even logged under the receipt subject.
        if (delivered == Delivered::Not)
            QVERIFY(m_raised.filter(KeyReceiptSubject).isEmpty());
    }

    // A share token: kept when signed by a key of its sender, and the receipt goes at once when
    // the share is accepted and the sharer's key pinned; the receipt carries the token back.
    void aTokenBringsTheReceipt()
    {
        // A fixed 32-character token; the checks below compare the token that was kept and the one
        // returned against it.
        const QString token = QString(32, u'7');
        const QString id =
            receive(*m_ben, m_anna->address(), ShareTokenSubject, {}, Delivered::ByTransport,
                    std::nullopt, TokenEmailBody(m_dirName, token));
        zTimerSupTimer(*m_ben);
        // The token e-mail is removed once handled.
        QVERIFY_THROWS_EXCEPTION(Exception, (void)m_ben->RSession->GetMessageFromID(id));
        // Kept under anna's address, the package and the key it was signed with.
        QCOMPARE(bensTrust().tokenFrom(m_anna->address(), m_dirName, annaKey()), token);
        QStringList receipts;
        // The receipt is looked for in ben's outbox right after the poll, so it must have been
        // queued at once.
        const ComPtr<IRDOItems> outbox = m_ben->folder(olFolderOutbox)->Items();
        for (int i = 1; i <= outbox->Count(); ++i)
            if (outbox->Item(i)->Subject() == KeyReceiptSubject)
                receipts << outbox->Item(i)->Body();
        QCOMPARE(receipts.size(), 1);
        QCOMPARE(BodyLine(receipts.first(), QStringLiteral("Token")), token);
        // The receipt carries ben's own key fingerprint, which the sharer then pins.
        QCOMPARE(BodyLine(receipts.first(), QStringLiteral("Key")),
                 m_ben->RSession->OwnKeyFingerprint());
        // Deleted from the last item down, so each deletion leaves the positions still to visit
        // unchanged.
        for (int i = outbox->Count(); i >= 1; --i)
            outbox->Item(i)->Delete(dfHardDelete);

        // A token signed by a key of another address is not kept.
        const QString forged =
            receive(*m_ben, m_anna->address(), ShareTokenSubject, {}, Delivered::ByTransport,
                    SignedBy{newKey(), QStringLiteral("m@example.test")},
                    TokenEmailBody(m_dirName, QString(32, u'8')));
        zTimerSupTimer(*m_ben);
        // A refused token e-mail is removed all the same.
        QVERIFY_THROWS_EXCEPTION(Exception, (void)m_ben->RSession->GetMessageFromID(forged));
        QCOMPARE(bensTrust().tokenFrom(m_anna->address(), m_dirName, newKey()), QString());
        verifyLogged(QStringLiteral("A share token from"));
    }
};

// The moc include is required because the class is declared with Q_OBJECT in this .cpp file.
QTEST_MAIN(TestSignature)
#include "tst_signature.moc"
