/*
 * Checks that a second TSingleInstance built from the same settings folder path finds the first,
 * once the first listens, and makes it emit instanceCreated once; one built from a different
 * folder path finds nobody.
 */
#include "app/SingleInstance.h"

#include <QSignalSpy>
#include <QTest>

class TestSingleInstance : public QObject {
    Q_OBJECT
private slots:
    void aSecondCopyTellsTheFirstAndEnds()
    {
        TSingleInstance first(QStringLiteral("/home/a/.local/share/Drumel/Quorvel for Outlook"));
        QVERIFY(!first.otherInstanceNotified({"Quorvel"})); // nobody runs yet
        first.listen();
        QSignalSpy created(&first, &TSingleInstance::instanceCreated);

        TSingleInstance second(QStringLiteral("/home/a/.local/share/Drumel/Quorvel for Outlook"));
        QVERIFY(second.otherInstanceNotified({"Quorvel", "gui"}));
        // QTRY_COMPARE processes events while it waits, so the notice reaches the first object
        // even if it arrives after the call returns.
        QTRY_COMPARE(created.size(), 1);

        // Another user's (another settings folder's) copy is not this one.
        TSingleInstance other(QStringLiteral("/home/b/.local/share/Drumel/Quorvel for Outlook"));
        QVERIFY(!other.otherInstanceNotified({"Quorvel"}));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
