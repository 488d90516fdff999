#include "diagnostics/DruDebug.h"
#include "incoming/Reception.h"
#include "incoming/Signature.h"
#include "mailstore/crypto/KeyBook.h"
#include "outgoing/Export.h"
#include "outgoing/Sender.h"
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
    enum class Answer { NotAsked, Yes, No };
    int m_serial = 0;
    RaisedMessages m_raised;

    QString annaKey() const { return testKeyOf(m_anna->address()); }
    static QString newKey() { return QString(40, u'E'); }

    // Anna exports one item and mails its package; it reaches ben signed as `signer` and is
    // handled there. Returns the item's subject.
    QString sendOne(const SignedBy &signer)
    {
        const QString subject = QStringLiteral("Signed %1").arg(++m_serial);
        if (!ExportItem(*m_anna, *m_anna->addItem(olFolderCalendar,
                                                  QStringLiteral("IPM.Appointment"), subject)))
            QTest::qFail("the export failed", __FILE__, __LINE__);
        zTimerTimer(*m_anna);
        for (const QString &id : deliver(*m_anna, *m_ben, signer))
            ProcessUpdateEmail(*m_ben, *m_ben->RSession->GetMessageFromID(id));
        return subject;
    }
    bool bensCalendarHas(const QString &subject) const
    {
        const ComPtr<IRDOItems> items = m_ben->folder(olFolderCalendar)->Items();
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
        return left + QDir(m_ben->InboxDir).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }
    // Ben's key book, as `mailstore keys` sees it.
    mailstore::crypto::KeyBook bensBook() const
    {
        return mailstore::crypto::KeyBook(
            mailstore::crypto::keyBookPath(m_ben->profile().directory));
    }
    void verifyLogged(const QString &part) const
    {
        for (const QString &text : m_raised)
            if (text.contains(part))
                return;
        QFAIL(qPrintable(QStringLiteral("nothing logged contains \"%1\"; logged: %2")
                             .arg(part, m_raised.join(u'\n'))));
    }

private slots:
    void initTestCase() { setUpComputers(); }
    void init()
    {
        m_raised.clear();
        m_ben->messages.clear();
        m_ben->declinedKeys.clear();
        m_ben->aFormStorage.deleteValue(u"AcceptUnsignedPackages");
        Dialogs::clear();
        m_ben->RSession->PinKey(m_anna->address(), annaKey(), PinnedByPerson);
    }

    void decided_data()
    {
        QTest::addColumn<bool>("pinned");      // anna's key pinned on ben's computer before
        QTest::addColumn<QString>("signedBy"); // "anna", "new key", "mallory" or "" (unsigned)
        QTest::addColumn<QString>("acceptUnsigned"); // config.xml AcceptUnsignedPackages
        QTest::addColumn<Answer>("answer");          // to the key-change question
        QTest::addColumn<bool>("imported");
        QTest::addColumn<QString>("pinnedAfter"); // "anna", "new key" or "" (none)
        QTest::addColumn<QString>("logged");      // a part of what error.log says

        QTest::newRow("signed by the pinned key") << true << "anna"
                                                  << "" << Answer::NotAsked << true << "anna"
                                                  << "";
        QTest::newRow("forged: right From and User, not signed")
            << true << ""
            << "" << Answer::NotAsked << false << "anna"
            << "it is not signed, and \"anna@example.test\" signs with the key";
        QTest::newRow("forged: not signed, unsigned packages accepted, but a key is pinned")
            << true << ""
            << "True" << Answer::NotAsked << false << "anna"
            << "it is not signed";
        QTest::newRow("forged: signed by a key bound to another address")
            << true << "mallory"
            << "" << Answer::NotAsked << false << "anna"
            << "of \"mallory@example.test\"";
        QTest::newRow("forged: signed by another key, not trusted")
            << true << "new key"
            << "" << Answer::No << false << "anna"
            << "not by the key";
        QTest::newRow("a new key, trusted") << true << "new key"
                                            << "" << Answer::Yes << true << "new key"
                                            << "";
        QTest::newRow("no pin, signed: pinned as the first key of a shared folder")
            << false << "anna"
            << "" << Answer::NotAsked << true << "anna"
            << "is now pinned";
        QTest::newRow("no pin, unsigned, unsigned packages refused")
            << false << ""
            << "" << Answer::NotAsked << false << ""
            << "AcceptUnsignedPackages is off";
        QTest::newRow("no pin, unsigned, unsigned packages accepted")
            << false << ""
            << "True" << Answer::NotAsked << true << ""
            << "";
        QTest::newRow("no pin, unsigned, a setting that is not exactly True")
            << false << ""
            << "true" << Answer::NotAsked << false << ""
            << "AcceptUnsignedPackages is off";
    }
    void decided()
    {
        QFETCH(bool, pinned);
        QFETCH(QString, signedBy);
        QFETCH(QString, acceptUnsigned);
        QFETCH(Answer, answer);
        QFETCH(bool, imported);
        QFETCH(QString, pinnedAfter);
        QFETCH(QString, logged);
        if (!pinned)
            QVERIFY(bensBook().forget(m_anna->address()));
        if (!acceptUnsigned.isEmpty())
            m_ben->aFormStorage.writeString(u"AcceptUnsignedPackages", acceptUnsigned);
        if (answer != Answer::NotAsked)
            Dialogs::setNextAnswer(DialogKind::Question, {answer == Answer::Yes, {}, {}});
        const QString mallory = QStringLiteral("mallory@example.test");
        const QHash<QString, SignedBy> signers{
            {QStringLiteral("anna"), {annaKey(), m_anna->address()}},
            {QStringLiteral("new key"), {newKey(), m_anna->address()}},
            {QStringLiteral("mallory"), {testKeyOf(mallory), mallory}},
            {QString(), Unsigned}};
        const QHash<QString, QString> keys{{QStringLiteral("anna"), annaKey()},
                                           {QStringLiteral("new key"), newKey()},
                                           {QString(), QString()}};

        const QString subject = sendOne(signers.value(signedBy));

        QCOMPARE(bensCalendarHas(subject), imported);
        QVERIFY2(inboxLeft().isEmpty(), qPrintable(inboxLeft().join(u' ')));
        QCOMPARE(m_ben->RSession->PinnedKey(m_anna->address()), keys.value(pinnedAfter));
        const QString question =
            QStringLiteral("anna@example.test now signs with a different key (%1 → %2). Trust "
                           "the new key?")
                .arg(ShownFingerprint(annaKey()), ShownFingerprint(newKey()));
        QCOMPARE(m_ben->messages.contains(question), answer != Answer::NotAsked);
        if (!logged.isEmpty())
            verifyLogged(logged);
        if (!imported && !logged.isEmpty() && pinned && !signedBy.isEmpty())
            verifyLogged(ShownFingerprint(signers.value(signedBy).fingerprint));
    }

    // "No" is asked once: the same new key is refused without a question for the rest of the run.
    void aDeclinedKeyIsNotAskedAbout()
    {
        Dialogs::setNextAnswer(DialogKind::Question, {false, {}, {}});
        const QString first = sendOne({newKey(), m_anna->address()});
        m_ben->messages.clear();
        const QString second = sendOne({newKey(), m_anna->address()});
        QVERIFY(!bensCalendarHas(first));
        QVERIFY(!bensCalendarHas(second));
        QVERIFY2(m_ben->messages.isEmpty(), qPrintable(m_ben->messages.join(u'\n')));
        QCOMPARE(m_ben->RSession->PinnedKey(m_anna->address()), annaKey());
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
        m_ben->RSession->PinKey(m_anna->address(), newKey(), PinnedByPerson);
        {
            const auto store = mailstore::Store::open(m_ben->profile().storePaths().first());
            const qint64 number = store->messageNumber(mails.at(1));
            mailstore::MessageData m = store->message(number);
            m.properties.insert(SignerFingerprintProperty, newKey());
            store->save(m);
        }
        ProcessUpdateEmail(*m_ben, *m_ben->RSession->GetMessageFromID(mails.at(1)));
        QVERIFY(!bensCalendarHas(QStringLiteral("Two keys")));
        verifyLogged(QStringLiteral("(key %1)").arg(ShownFingerprint(newKey())));
    }

    // A key receipt that the transport delivered is taken off quietly: never shown, never
    // imported. One that anything else wrote into the inbox is left alone.
    void receiptsAreTakenQuietly_data()
    {
        QTest::addColumn<Delivered>("delivered");
        QTest::newRow("delivered") << Delivered::ByTransport;
        QTest::newRow("written by something else") << Delivered::Not;
    }
    void receiptsAreTakenQuietly()
    {
        QFETCH(Delivered, delivered);
        const QString id = receive(*m_ben, m_anna->address(), KeyReceiptSubject, {}, delivered);
        zTimerSupTimer(*m_ben);
        bool there = true;
        try {
            (void)m_ben->RSession->GetMessageFromID(id);
        } catch (const Exception &) {
            there = false;
        }
        QCOMPARE(there, delivered == Delivered::Not);
        QVERIFY(m_ben->messages.isEmpty());
        QVERIFY(m_raised.filter(KeyReceiptSubject).isEmpty());
        if (there)
            m_ben->RSession->GetMessageFromID(id)->Delete(dfHardDelete);
    }
};

QTEST_MAIN(TestSignature)
#include "tst_signature.moc"
