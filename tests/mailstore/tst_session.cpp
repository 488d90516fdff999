#include "messaging/Loader.h"
#include "platform/com/Runtime.h"
#include "support/TestProfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The mail store as the program sees it: the real module, loaded through the loader.
class TestSession : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    ComPtr<IRDOSession> m_session;

    ComPtr<IRDOMail> addMail(int folder, const QString &cls, const QString &subject)
    {
        const ComPtr<IRDOMail> mail = m_session->GetDefaultFolder(folder)->Items()->Add(cls);
        mail->SetSubject(subject);
        mail->Save();
        return mail;
    }
    static HRESULT codeOf(const std::function<void()> &f)
    {
        try {
            f();
        } catch (const ComError &e) {
            return e.code();
        }
        return S_OK;
    }

private slots:
    void initTestCase()
    {
        qputenv("MAILSTORE_PROFILE", QFile::encodeName(m_dir.filePath("anna")));
        m_session = LoadMessagingSession(DRURE_MODULE);
        // Without a profile, logging on is a clear error, never an empty store.
        try {
            m_session->Logon();
            QFAIL("logged on without a profile");
        } catch (const ComError &e) {
            QVERIFY2(e.message().contains("mailstore init"), qPrintable(e.message()));
        }
        useTestProfile(m_dir, "anna");
        m_session->Logon();
    }

    void storesAndTheirProperties()
    {
        const ComPtr<IRDOStores> stores = m_session->Stores();
        QCOMPARE(stores->Count(), 1);
        const ComPtr<IRDOStore> store = stores->Item(1);
        QCOMPARE(store->Name(), QString("Personal Folders"));
        QCOMPARE(store->StoreKind(), 2);
        QCOMPARE(DispatchGet(store.get(), "EntryID").toString(), store->EntryID());
        const ComPtr<IDispatch> account = DispatchGet(store.get(), "StoreAccount").toDispatch();
        QCOMPARE(DispatchGet(account.get(), "AccountType").toInt(), 1);
        QCOMPARE(DispatchGet(account.get(), "SMTPAddress").toString(),
                 QString("anna@example.test"));
        const ComPtr<IDispatch> owner = DispatchGet(store.get(), "Owner").toDispatch();
        QCOMPARE(DispatchGet(owner.get(), "SMTPAddress").toString(), QString("anna@example.test"));
        QCOMPARE(m_session->CurrentUser()->SMTPAddress(), QString("anna@example.test"));
        QCOMPARE(m_session->GetStoreFromID(store->EntryID())->Name(), QString("Personal Folders"));
        QCOMPARE(codeOf([&] { (void)stores->Item(2); }), DISP_E_BADINDEX);
        QVERIFY(!m_session->OutlookVersion().isEmpty());
    }

    void foldersWalkAndDefaults()
    {
        const ComPtr<IRDOStore> store = m_session->Stores()->Item(1);
        const ComPtr<IRDOFolders> top = store->IPMRootFolder()->Folders();
        QStringList names;
        for (ComPtr<IRDOFolder> f = top->GetFirst(); f; f = top->GetNext())
            names << f->Name();
        QCOMPARE(names, QStringList({"Inbox", "Outbox", "Sent Items", "Deleted Items", "Drafts",
                                     "Calendar", "Contacts", "Tasks", "Journal", "Notes"}));
        const ComPtr<IRDOFolder> calendar = store->GetDefaultFolder(olFolderCalendar);
        QCOMPARE(calendar->DefaultItemType(), 1);
        QCOMPARE(calendar->FolderPath(), QString("\\\\Personal Folders\\Calendar"));
        QCOMPARE(calendar->StoreID(), store->EntryID());
        QCOMPARE(m_session->GetFolderFromID(calendar->EntryID(), store->EntryID())->Name(),
                 QString("Calendar"));
        QCOMPARE(m_session->GetDefaultFolder(olFolderDrafts)->Name(), QString("Drafts"));
        QCOMPARE(codeOf([&] { (void)store->GetDefaultFolder(99); }), hresult(0x8004010F));
    }

    void itemsAddSaveAndPositions()
    {
        const ComPtr<IRDOItems> items = m_session->GetDefaultFolder(olFolderTasks)->Items();
        const int before = items->Count();
        const ComPtr<IRDOMail> mail = items->Add("IPM.Task");
        QVERIFY(mail->EntryID().isEmpty()); // not saved yet
        mail->SetSubject("Write the report");
        mail->SetNamedProperty("Drumel", "Outgoing");
        mail->Save();
        QVERIFY(!mail->EntryID().isEmpty());
        QCOMPARE(items->Count(), before + 1);
        QCOMPARE(items->Item(before + 1)->EntryID(), mail->EntryID());
        QCOMPARE(codeOf([&] { (void)items->Item(0); }), DISP_E_BADINDEX);

        const ComPtr<IRDOMail> again = m_session->GetMessageFromID(mail->EntryID());
        QCOMPARE(again->Subject(), QString("Write the report"));
        QCOMPARE(again->MessageClass(), QString("IPM.Task"));
        QCOMPARE(again->NamedProperty("Drumel"), QString("Outgoing"));
        QCOMPARE(again->NamedProperty("Missing"), QString());
        const ComPtr<IRDOFolder> parent = again->Parent().query<IRDOFolder>();
        QVERIFY(parent);
        QCOMPARE(parent->Name(), QString("Tasks"));
        QCOMPARE(again->Store()->Name(), QString("Personal Folders"));
    }

    void restrictFindsUpdateEmails()
    {
        addMail(olFolderInbox, "IPM.Note", "Quorvel Update Email");
        addMail(olFolderInbox, "IPM.Note", "Lunch");
        addMail(olFolderInbox, "IPM.Note", "It's here");
        const ComPtr<IRDOItems> inbox = m_session->GetDefaultFolder(olFolderInbox)->Items();
        QCOMPARE(inbox->Restrict("Subject = 'Quorvel Update Email'")->Count(), 1);
        QCOMPARE(inbox->Restrict("Subject = 'It''s here' AND MessageClass = 'IPM.Note'")->Count(),
                 1);
        QCOMPARE(codeOf([&] { (void)inbox->Restrict("Subject LIKE 'x'"); }), E_FAIL);
    }

    void recipientsAndAttachments()
    {
        const QString part = m_dir.filePath("0123.z01");
        QFile f(part);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'z'));
        f.close();
        const ComPtr<IRDOMail> mail =
            m_session->GetDefaultFolder(olFolderDrafts)->Items()->Add("IPM.Note");
        const ComPtr<IRDORecipients> recipients = mail->Recipients();
        recipients->Add("ben@example.test");
        recipients->Add("not an address");
        QCOMPARE(recipients->Count(), 2);
        QVERIFY(!recipients->ResolveAll());
        QCOMPARE(recipients->Item(1)->Address(), QString("ben@example.test"));
        const ComPtr<IRDOAttachments> attachments = mail->Attachments();
        attachments->Add(part, 1, Variant::missing(), "0123.z01");
        QCOMPARE(attachments->Count(), 1);
        QCOMPARE(
            codeOf([&] { (void)attachments->Add(m_dir.filePath("missing"), 1, Variant(), "x"); }),
            E_FAIL);
        mail->Save();

        const ComPtr<IRDOMail> again = m_session->GetMessageFromID(mail->EntryID());
        QCOMPARE(again->Recipients()->Count(), 2);
        const ComPtr<IRDOAttachment> attachment = again->Attachments()->Item(1);
        QCOMPARE(attachment->FileName(), QString("0123.z01"));
        const QString saved = m_dir.filePath("saved.z01");
        attachment->SaveAsFile(saved);
        QFile back(saved);
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(back.readAll(), QByteArray(5000, 'z'));
    }

    void messageFilesBothWays()
    {
        const ComPtr<IRDOMail> appointment =
            addMail(olFolderCalendar, "IPM.Appointment", "Planning");
        appointment->SetBody("Room 4\nBring the plan");
        appointment->Save();
        const QString file = m_dir.filePath("planning.msg");
        appointment->SaveAs(file, olMSG);
        QCOMPARE(m_session->GetMessageFromMsgFile(file)->MessageClass(),
                 QString("IPM.Appointment"));

        const ComPtr<IRDOMail> placeholder = addMail(olFolderCalendar, "IPM.Appointment", "Dummy");
        placeholder->Import(file, olMSG);
        placeholder->Save();
        const ComPtr<IRDOMail> imported = m_session->GetMessageFromID(placeholder->EntryID());
        QCOMPARE(imported->Subject(), QString("Planning"));
        QCOMPARE(imported->Body(), QString("Room 4\nBring the plan"));
        QCOMPARE(codeOf([&] { placeholder->SaveAs(file, 1); }), hresult(0x80070057));

        const QString garbage = m_dir.filePath("garbage.msg");
        QFile g(garbage);
        QVERIFY(g.open(QIODevice::WriteOnly));
        g.write("not a message file");
        g.close();
        QCOMPARE(codeOf([&] { placeholder->Import(garbage, olMSG); }), E_FAIL);
    }

    void deleteModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("inDeletedItems");
        QTest::newRow("0: gone") << 0 << false;
        QTest::newRow("1: moved to Deleted Items") << 1 << true;
        QTest::newRow("2: gone for good") << 2 << false;
    }
    void deleteModes()
    {
        QFETCH(int, mode);
        QFETCH(bool, inDeletedItems);
        const ComPtr<IRDOMail> mail = addMail(olFolderInbox, "IPM.Note", "to delete");
        const QString id = mail->EntryID();
        mail->Delete(mode);
        if (inDeletedItems) {
            const ComPtr<IRDOMail> moved = m_session->GetMessageFromID(id);
            QCOMPARE(moved->Parent().query<IRDOFolder>()->Name(), QString("Deleted Items"));
        } else {
            QCOMPARE(codeOf([&] { (void)m_session->GetMessageFromID(id); }), hresult(0x8004010F));
        }
    }

    void sendPutsTheMessageInTheOutbox()
    {
        const ComPtr<IRDOMail> mail =
            m_session->GetDefaultFolder(olFolderDrafts)->Items()->Add("IPM.Note");
        mail->SetDeleteAfterSubmit(true);
        mail->Recipients()->Add("ben@example.test");
        mail->SetSubject("Quorvel Update Email");
        mail->Send();
        const ComPtr<IRDOMail> queued = m_session->GetMessageFromID(mail->EntryID());
        QCOMPARE(queued->Parent().query<IRDOFolder>()->Name(), QString("Outbox"));
        QVERIFY(queued->DeleteAfterSubmit());
        const ComPtr<IRDOMail> nobody =
            m_session->GetDefaultFolder(olFolderDrafts)->Items()->Add("IPM.Note");
        QCOMPARE(codeOf([&] { nobody->Send(); }), E_FAIL);
    }

    void unknownIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("not an id") << "XYZ";
        QTest::newRow("folder id given as message") << "folder";
        QTest::newRow("store of another profile")
            << "0000000051524F5600033F2504E04F8911D39A0C0305E82C330100000000000000FF";
    }
    void unknownIds()
    {
        QFETCH(QString, id);
        if (id == "folder")
            id = m_session->GetDefaultFolder(olFolderInbox)->EntryID();
        QCOMPARE(codeOf([&] { (void)m_session->GetMessageFromID(id); }), hresult(0x8004010F));
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
