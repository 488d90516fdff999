/*
 * Tests the sharing list helpers. IsValidEmail's rules are fixed case by case. SharingSettings is
 * checked saving and reading a folder's user list in FormStorage under
 * "SharedFolders\\<folder>\\", where a count and numbered User entries are kept. read is checked
 * on values it cannot parse. ShowSharedUsers and SharedUsersShown are checked for a round trip
 * between a user list and a QTreeWidget.
 */
#include "settings/FormStorage.h"
#include "tree/DruTree.h"
#include "tree/SharingList.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

namespace {
// A folder entry ID, used as the key segment in every test.
const QString Folder =
    QStringLiteral("0000000051524F560002ABCDEF0123456789ABCDEF01234567890000000000000005");
}

class TestSharingList : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private slots:
    void isValidEmail_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("shortest accepted") << "a@b.cd" << true;
        QTest::newRow("ordinary") << "anna.berg@example.org" << true;
        QTest::newRow("no dot in the domain") << "a@bcde" << true;
        QTest::newRow("no @") << "anna.example.org" << false;
        QTest::newRow("nothing before @") << "@example.org" << false;
        QTest::newRow("domain under 4 characters") << "a@b.c" << false;
        QTest::newRow("domain begins with a dot") << "a@.bcd" << false;
        QTest::newRow("one character after the first dot") << "a@bcd.e" << false;
        QTest::newRow("first dot second to last") << "a@bc.de.f" << true;
        QTest::newRow("double dot") << "a..b@example.org" << false;
        QTest::newRow("space") << "an na@example.org" << false;
        QTest::newRow("second @") << "a@b@example.org" << false;
        QTest::newRow("other character") << "a+b@example.org" << false;
        QTest::newRow("non-ascii letter") << QString::fromUtf8("j\xC3\xB6rg@example.org") << false;
        QTest::newRow("empty") << "" << false;
    }
    void isValidEmail()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(IsValidEmail(text), valid);
    }

    void saveAndReadBack()
    {
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(m_dir.filePath("config.xml"));
        FormStorage form(store);
        // Each user is an enabled flag, an address and three Allow/Deny strings.
        const QList<TSharedUser> three{{true, "a@example.org", "Allow", "Allow", "Allow"},
                                       {false, "b@example.org", "Deny", "Allow", "Deny"},
                                       {true, "c@example.org", "Allow", "Deny", "Allow"}};
        SharingSettings(form).save(Folder, "Folder Settings - \\\\Personal Folders\\Calendar",
                                   three);
        // read returns the users in the order they were saved.
        QCOMPARE(SharingSettings(form).read(Folder), three);
        QCOMPARE(form.readString("SharedFolders\\" + Folder + "\\FolderPath"),
                 QString("Folder Settings - \\\\Personal Folders\\Calendar"));

        // Removing the middle one: the third moves to position 1, the old third entry stays.
        SharingSettings(form).save(Folder, "heading", {three[0], three[2]});
        // UserCount is 2, so read stops after User0 and User1, and the stale User2 entry is never
        // read.
        QCOMPARE(form.readString("SharedFolders\\" + Folder + "\\UserCount"), QString("2"));
        QCOMPARE(form.readString("SharedFolders\\" + Folder + "\\User1\\Email"),
                 QString("c@example.org"));
        QCOMPARE(form.readString("SharedFolders\\" + Folder + "\\User2\\Email"),
                 QString("c@example.org"));
        QCOMPARE(SharingSettings(form).read(Folder).size(), 2);
        // A folder with nothing saved reads as an empty list, not an exception.
        QVERIFY(SharingSettings(form).read("0000000051524F56UNKNOWN").isEmpty());
    }

    void unreadableValuesStopTheList_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // Parseable values change only the Enabled flag. "tRUE" is read without regard to case,
        // and any number other than 0 counts as true.
        QTest::addColumn<int>("users"); // -1: refused
        QTest::newRow("count not a number") << "UserCount"
                                            << "two" << -1;
        QTest::newRow("enabled not a truth value") << "User0\\Enabled"
                                                   << "maybe" << -1;
        QTest::newRow("enabled as any-case text") << "User0\\Enabled"
                                                  << "tRUE" << 1;
        QTest::newRow("enabled as a number") << "User0\\Enabled"
                                             << "7" << 1;
        QTest::newRow("disabled as zero") << "User0\\Enabled"
                                          << "0" << 1;
    }
    void unreadableValuesStopTheList()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(int, users);
        // No file name is set; everything is written and read back through this one FormStorage.
        XmlStorage store(XmlStorage::configOptions());
        FormStorage form(store);
        SharingSettings(form).save(Folder, "h",
                                   {{true, "a@example.org", "Allow", "Allow", "Allow"}});
        // Overwrites one value after the save, so read meets it among otherwise valid entries.
        form.writeString("SharedFolders\\" + Folder + "\\" + key, value);
        if (users < 0) {
            QVERIFY_THROWS_EXCEPTION(Exception, (void)SharingSettings(form).read(Folder));
            return;
        }
        QCOMPARE(SharingSettings(form).read(Folder).size(), users);
        // For example, "7" and "tRUE" give true, and "0" gives false.
        QCOMPARE(SharingSettings(form).read(Folder).first().Enabled, value != "0");
    }

    void theListShownIsTheListSaved()
    {
        QTreeWidget view;
        // Column 0 is the address with the box, and columns 1 to 3 are the three rights; row 0's
        // second right, "Deny", shows in column 2.
        view.setColumnCount(4);
        const QList<TSharedUser> users{{true, "a@example.org", "Allow", "Deny", "Allow"},
                                       {false, "a@example.org", "Deny", "Allow", "Allow"}};
        ShowSharedUsers(view, users);
        QCOMPARE(view.topLevelItemCount(), 2);
        QCOMPARE(view.topLevelItem(0)->text(2), QString("Deny")); // the Read column
        QCOMPARE(SharedUsersShown(view), users);
        // The box in column 0 is the Enabled flag. Both rows share an address, so duplicates are
        // kept as separate rows.
        view.topLevelItem(1)->setCheckState(0, Qt::Checked);
        QVERIFY(SharedUsersShown(view)[1].Enabled);
    }
};

QTEST_MAIN(TestSharingList)
#include "tst_sharinglist.moc"
