/*
 * Checks the automation object that a messaging session registers under a ProgID while logged on,
 * reaching it late-bound through IDispatch calls. The first test logs a session on and queues a
 * mail through the session API. It then uses the dispatch object to read Offline and Version and
 * to start a send and receive pass, and waits for delivery to the post office and for the Sent
 * Items copy. The object is active only between the session's Logon and Logoff; dispatch calls on
 * a namespace kept past Logoff throw ComError. The second test checks that an offline profile
 * reports Offline as true.
 */
#include "messaging/Loader.h"
#include "platform/com/Runtime.h"
#include "support/TestProfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace mailstore;

// The mail-client object as the sender drives it: late-bound, by ProgID, while the session's
// transport runs.
class TestMailClient : public QObject {
    Q_OBJECT
private:
    // Both tests build their profiles, under different names, in this one temporary directory,
    // which lives as long as the test object.
    QTemporaryDir m_dir;

private slots:
    void sendAndReceiveThroughTheRegisteredObject()
    {
        const Profile anna = useTestProfile(m_dir, "anna", Offline::No, 3600);
        // Proves that the logon below is what registers the object.
        QVERIFY(!IsObjectActive("Outlook.Application"));
        const ComPtr<IRDOSession> session = LoadMessagingSession(DRURE_MODULE);
        session->Logon();
        QVERIFY(IsObjectActive("Outlook.Application"));

        const ComPtr<IRDOMail> mail =
            session->GetDefaultFolder(olFolderDrafts)->Items()->Add("IPM.Note");
        mail->Recipients()->Add("ben@example.test");
        mail->SetSubject("Quorvel Update Email");
        mail->Send();

        const ComPtr<IDispatch> app = CreateOleObject("Outlook.Application");
        // The second test expects ComError when the namespace name is "Other" instead of "MAPI".
        const ComPtr<IDispatch> ns = DispatchCall(app.get(), "GetNameSpace", {"MAPI"}).toDispatch();
        DispatchCall(ns.get(), "Logon", {"", "", false, false});
        QCOMPARE(DispatchGet(ns.get(), "Offline").toBool(), false);
        const ComPtr<IDispatch> application = DispatchGet(ns.get(), "Application").toDispatch();
        const QString version = DispatchGet(application.get(), "Version").toString();
        QVERIFY(!version.startsWith("10") && !version.startsWith("11"));
        DispatchCall(ns.get(), "SendAndReceive", {false});
        DispatchCall(ns.get(), "Logoff");

        // The pass runs on the transport's thread: the mail leaves the Outbox soon after.
        const QString drop = m_dir.filePath("po/ben@example.test/new");
        // Polls for up to 10 seconds until exactly one file sits in the recipient's new directory
        // of the post office.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(drop).entryList(QDir::Files).size(), 1, 10000);
        // Opened straight from the profile's first store path, so the folder contents are read
        // apart from the session.
        auto store = Store::open(anna.storePaths().first());
        QTRY_COMPARE_WITH_TIMEOUT(store->list(store->defaultFolder(olFolderSentMail)->id).size(), 1,
                                  10000);
        QVERIFY(store->list(store->defaultFolder(olFolderOutbox)->id).isEmpty());

        session->Logoff();
        QVERIFY(!IsObjectActive("Outlook.Application"));
        QVERIFY_THROWS_EXCEPTION(ComError, DispatchGet(ns.get(), "Offline"));
    }

    void offlineProfileSaysSo()
    {
        useTestProfile(m_dir, "eve", Offline::Yes, 3600);
        const ComPtr<IRDOSession> session = LoadMessagingSession(DRURE_MODULE);
        session->Logon();
        const ComPtr<IDispatch> app = CreateOleObject("Outlook.Application");
        const ComPtr<IDispatch> ns = DispatchCall(app.get(), "GetNameSpace", {"MAPI"}).toDispatch();
        QCOMPARE(DispatchGet(ns.get(), "Offline").toBool(), true);
        QVERIFY_THROWS_EXCEPTION(ComError, DispatchCall(app.get(), "GetNameSpace", {"Other"}));
        session->Logoff();
    }
};

QTEST_GUILESS_MAIN(TestMailClient)
#include "tst_mailclient.moc"
