/*
 * Tests LoadMessagingSession against the builds of the fake module and against files that are no
 * module at all, checks where MessagingLibraryFile looks for the library, and checks that
 * IsObjectActive follows registrations in the running object table. FAKE_MODULE,
 * FAKE_MODULE_NO_EXPORT and FAKE_MODULE_REFUSING are module paths defined by the build. The
 * failure cases are driven by data: each row pairs a file with a fragment that the
 * MessagingLoadError message must contain, next to the file's own path.
 */
#include "messaging/Loader.h"
#include "platform/com/Runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestLoader : public QObject {
    Q_OBJECT
private slots:
    void loadsTheSessionFromTheModule()
    {
        const ComPtr<IRDOSession> session = LoadMessagingSession(FAKE_MODULE);
        QVERIFY(session);
        session->Logon();
        QCOMPARE(session->OutlookVersion(), QString("16.0.0.0 (test module)"));
        // The session is a dispatch object too: properties can be read by name.
        QCOMPARE(DispatchGet(session.get(), "OutlookVersion").toString(),
                 QString("16.0.0.0 (test module)"));
        // A failed call reaches the caller as an exception thrown inside the module.
        QVERIFY_THROWS_EXCEPTION(ComError, session->Stores());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("cause");
        QTest::newRow("missing file") << "/nonexistent/Drumel/drure64.dll"
                                      << "does not exist";
        // A file that exists but is not a loadable module; here the message only has to name the
        // file.
        QTest::newRow("not a module")
            << QString(QUORVEL_TEST_DATA "/xml/config.xml") << "config.xml";
        QTest::newRow("no DllGetClassObject")
            << QString(FAKE_MODULE_NO_EXPORT) << "does not export DllGetClassObject";
        // The message must name the refused class id in braces and the returned code in
        // hexadecimal.
        QTest::newRow("class refused")
            << QString(FAKE_MODULE_REFUSING)
            << "no class factory for {29AB7A12-B531-450E-8F7A-EA94C2F3C05F} (0x80040111)";
    }
    void failures()
    {
        QFETCH(QString, file);
        QFETCH(QString, cause);
        try {
            (void)LoadMessagingSession(file);
            QFAIL("loading succeeded");
        } catch (const MessagingLoadError &e) {
            // Both the path and the cause must be in the message, and the full message is printed
            // if either check fails.
            QVERIFY2(e.message().contains(file), qPrintable(e.message()));
            QVERIFY2(e.message().contains(cause), qPrintable(e.message()));
        }
    }

    void libraryFileIsLookedForInTwoPlaces()
    {
        // The build tree has no installed module next to the test programs' lib folder unless
        // the mail store was built; either answer must be one of the two places.
        const QString common = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../lib") +
                               "/Drumel/drure64.dll";
        const QString data = qEnvironmentVariable("XDG_DATA_HOME") + "/Drumel/drure64.dll";
        // The lib folder one level above the test program's directory is expected when the file
        // exists there; otherwise the path under XDG_DATA_HOME is expected.
        QCOMPARE(MessagingLibraryFile(), QFile::exists(common) ? common : data);
    }

    void isObjectActiveFollowsTheRunningObjectTable()
    {
        // A new random class id on each run, so no registration left from elsewhere can match it.
        const CLSID clsid = QUuid::createUuid();
        QVERIFY(!IsObjectActive("Test.Unregistered"));
        QCOMPARE(RegisterProgID("Test.Application", clsid), S_OK);
        // A registered ProgID with nothing active under its class is not active; the lower-case
        // name later finds the entry, so ProgID lookup ignores case.
        QVERIFY(!IsObjectActive("test.application"));
        const ComPtr<IRDOSession> session = LoadMessagingSession(FAKE_MODULE);
        std::uint32_t cookie = 0;
        // Registering the session under the class id makes the ProgID active; the cookie is what
        // the revoke calls below use to name that entry.
        QCOMPARE(RegisterActiveObject(session.get(), clsid, &cookie), S_OK);
        QVERIFY(IsObjectActive("test.application"));
        QCOMPARE(RevokeActiveObject(cookie), S_OK);
        QVERIFY(!IsObjectActive("Test.Application"));
        // After the first revoke the entry is gone, so a second revoke with the same cookie is
        // rejected with E_INVALIDARG.
        QCOMPARE(RevokeActiveObject(cookie), E_INVALIDARG);
        // Removes the ProgID so it does not stay registered for later tests in the same process.
        QCOMPARE(UnregisterProgID("Test.Application"), S_OK);
    }
};

QTEST_GUILESS_MAIN(TestLoader)
#include "tst_loader.moc"
