/*
 * Tests how single items and deletions are exported into package directories in the outbox, with
 * one directory per folder. It also tests the export map in zEXML, which links entry ids to file
 * names and folder ids to directory names in both directions, and the package info file written
 * beside the messages. TestExport works on one sync form in a temporary directory whose calendar
 * is shared. TestOwnerAddress feeds GetOwnerAddress fake dispatch stores, with the account type,
 * store kind and owner chosen per row. main runs both classes in one program.
 */
#include "outgoing/Export.h"
#include "platform/com/DispatchTable.h"
#include "support/PackageInfoReader.h"
#include "support/RunTests.h"
#include "support/SyncFixture.h"

#include <QTest>

// The export of single items and deletions into package directories, the export map they keep,
// and the owner address that names the sender of a package.
class TestExport : public QObject {
    Q_OBJECT
private:
    // Holds the form's files for the life of the test object; the form is made inside it.
    QTemporaryDir m_dir;
    std::unique_ptr<TestSyncForm> m_form;
    // Entry id of the calendar; it prefixes the map keys of the items in that folder.
    QString m_calendar;

    // Outbox plus the MD5 of the calendar's id, which is the directory name that END\Folders
    // records for the calendar.
    QString packageDir() const { return m_form->OutboxDir + GetMD5(m_calendar) + u'/'; }
    QString info(const QString &key) const { return readPackageInfo(packageDir(), key); }
    QString map(const QString &key) const { return m_form->zEXML.readString(key); }

private slots:
    void initTestCase()
    {
        m_form = makeSyncForm(m_dir, QStringLiteral("anna"));
        m_calendar = m_form->folder(olFolderCalendar)->EntryID();
        // Gives the calendar one reader before any export runs.
        m_form->share(m_calendar, {reader(QStringLiteral("ben@example.test"))});
    }
    void init()
    {
        // Runs before each test. It removes the package directory, stops the timer and clears
        // UpdatedItems and status, so each test checks only the effects of its own exports.
        QDir(packageDir()).removeRecursively();
        m_form->zTimer.stop();
        m_form->UpdatedItems.clear();
        m_form->status.clear();
    }

    void firstExportNamesTheItemByItsId()
    {
        const ComPtr<IRDOMail> item = m_form->addItem(
            olFolderCalendar, QStringLiteral("IPM.Appointment"), QStringLiteral("Lunch"));
        // The file name is the MD5 of this id, and the directory name is the MD5 of the calendar
        // id.
        const QString id = item->EntryID();
        QVERIFY(ExportItem(*m_form, *item));

        const QString dir = GetMD5(m_calendar);
        const QString file = GetMD5(id);
        QVERIFY(QFileInfo::exists(packageDir() + file + QStringLiteral(".msg")));
        // The map holds the item both ways (calendar\file gives the id, calendar\id gives the
        // file) and the folder both ways. DEN\FoldersSID records the store of the folder behind
        // each directory.
        QCOMPARE(map(m_calendar + u'\\' + file), id);
        QCOMPARE(map(m_calendar + u'\\' + id), file);
        QCOMPARE(map(QStringLiteral("DEN\\Folders\\") + dir), m_calendar);
        QCOMPARE(map(QStringLiteral("DEN\\FoldersSID\\") + dir), item->Store()->EntryID());
        QCOMPARE(map(QStringLiteral("END\\Folders\\") + m_calendar), dir);
        QCOMPARE(info(QStringLiteral("User")), QStringLiteral("anna@example.test"));
        QCOMPARE(info(QStringLiteral("FolderName")), QStringLiteral("Calendar"));
        QCOMPARE(info(QStringLiteral("DefaultItemType")), QStringLiteral("1"));
        // A successful export starts zTimer and writes the date into status.
        QVERIFY(m_form->zTimer.isActive());
        QVERIFY(m_form->status.startsWith(QStringLiteral("Items last exported on ")));

        // A second change before the send replaces the file and keeps the names.
        item->SetSubject(QStringLiteral("Lunch at one"));
        item->Save();
        QVERIFY(ExportItem(*m_form, *item));
        // Exporting again overwrites the same .msg, so there is still one file and it holds the
        // new subject.
        QCOMPARE(QDir(packageDir()).entryList({QStringLiteral("*.msg")}).size(), 1);
        const ComPtr<IRDOMail> saved =
            m_form->RSession->GetMessageFromMsgFile(packageDir() + file + QStringLiteral(".msg"));
        QCOMPARE(saved->Subject(), QStringLiteral("Lunch at one"));
    }

    void itemFromElsewhereKeepsItsNames()
    {
        // An item that another computer sent here travels back under that computer's names.
        const ComPtr<IRDOMail> item = m_form->addItem(
            olFolderCalendar, QStringLiteral("IPM.Appointment"), QStringLiteral("Visit"));
        const QString id = item->EntryID();
        // Map entries set up as if the item had arrived from another computer; the export reuses
        // REMOTEFILE and REMOTEDIR instead of the MD5 names.
        m_form->zEXML.writeString(m_calendar + u'\\' + id, QStringLiteral("REMOTEFILE"));
        m_form->zEXML.writeString(QStringLiteral("END\\Folders\\") + m_calendar,
                                  QStringLiteral("REMOTEDIR"));
        QVERIFY(ExportItem(*m_form, *item));
        // Dropping the folder entry lets later tests see the calendar under its MD5 directory
        // again.
        m_form->zEXML.deleteValue(QStringLiteral("END\\Folders\\") + m_calendar);

        const QString remote = m_form->OutboxDir + QStringLiteral("REMOTEDIR/");
        QVERIFY(QFileInfo::exists(remote + QStringLiteral("REMOTEFILE.msg")));
        QCOMPARE(map(m_calendar + QStringLiteral("\\REMOTEFILE")), id);
        QCOMPARE(map(QStringLiteral("DEN\\Folders\\REMOTEDIR")), m_calendar);
        QDir(remote).removeRecursively();
    }

    void skippedItems_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("justImported");
        QTest::addColumn<bool>("exported");
        // Subjects that are exactly "Quorvel Update Email" or "Dummy" are skipped. The lower-case
        // "dummy" and a longer update subject are exported, so the match is exact and
        // case-sensitive.
        QTest::newRow("update e-mail") << QStringLiteral("Quorvel Update Email") << false << false;
        QTest::newRow("being imported") << QStringLiteral("Dummy") << false << false;
        QTest::newRow("lower-case dummy") << QStringLiteral("dummy") << false << true;
        QTest::newRow("update subject with more")
            << QStringLiteral("Quorvel Update Email 2") << false << true;
        // An import's own writes are told apart by their store events (tst_onstoreevent); a
        // change of an item an import has just written is the person's and is shared.
        QTest::newRow("just imported, id in other case") << QStringLiteral("Plain") << true << true;
    }
    void skippedItems()
    {
        QFETCH(QString, subject);
        QFETCH(bool, justImported);
        QFETCH(bool, exported);
        const ComPtr<IRDOMail> item =
            m_form->addItem(olFolderCalendar, QStringLiteral("IPM.Appointment"), subject);
        if (justImported)
            m_form->UpdatedItems << item->EntryID().toLower();
        // ExportItem returns true whether it writes a file or skips the item.
        QVERIFY(ExportItem(*m_form, *item));
        QCOMPARE(QFileInfo::exists(packageDir() + GetMD5(item->EntryID()) + QStringLiteral(".msg")),
                 exported);
        QCOMPARE(m_form->zTimer.isActive(), exported);
        // The map entry for the item exists only when it was exported.
        QCOMPARE(!map(m_calendar + u'\\' + item->EntryID()).isEmpty(), exported);
    }

    void itemOutsideAnyFolderIsNotExported()
    {
        // A message file has no folder: the export fails, leaving nothing behind.
        const QString path = m_dir.filePath(QStringLiteral("loose.msg"));
        m_form
            ->addItem(olFolderCalendar, QStringLiteral("IPM.Appointment"), QStringLiteral("Loose"))
            ->SaveAs(path);
        // The reopened message file sits in no folder, so ExportItem returns false and neither a
        // package directory nor the timer is touched.
        const ComPtr<IRDOMail> loose = m_form->RSession->GetMessageFromMsgFile(path);
        QVERIFY(!ExportItem(*m_form, *loose));
        QVERIFY(!QFileInfo::exists(packageDir()));
        QVERIFY(!m_form->zTimer.isActive());
    }

    void deletions_data()
    {
        QTest::addColumn<QStringList>("deleted");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one") << QStringList{"b"} << QStringLiteral("b");
        // DeletedItems keeps each name once, ignoring case, and sorts ignoring case: b,C,a,B,a
        // gives a,b,C, with the first spelling "b" winning over "B".
        QTest::newRow("sorted without case, each once")
            << QStringList{"b", "C", "a", "B", "a"} << QStringLiteral("a,b,C");
    }
    void deletions()
    {
        QFETCH(QStringList, deleted);
        QFETCH(QString, expected);
        // Known items are recorded by their {file}; the map forgets them.
        for (const QString &file : deleted) {
            const QString id = QStringLiteral("ID-") + file;
            m_form->zEXML.writeString(m_calendar + u'\\' + id, file);
            m_form->zEXML.writeString(m_calendar + u'\\' + file, id);
            QVERIFY(
                RecordDeletedItem(*m_form, id, m_calendar, QStringLiteral("anna@example.test")));
            QVERIFY(map(m_calendar + u'\\' + id).isEmpty());
            QVERIFY(map(m_calendar + u'\\' + file).isEmpty());
        }
        // init runs once per row, so this list gathers only the deletions of the current row.
        QCOMPARE(info(QStringLiteral("DeletedItems")), expected);
        QCOMPARE(info(QStringLiteral("User")), QStringLiteral("anna@example.test"));
        // A package of deletions only says nothing of the folder.
        QVERIFY(info(QStringLiteral("FolderName")).isEmpty());
        QVERIFY(QDir(packageDir()).entryList({QStringLiteral("*.msg")}).isEmpty());
        QVERIFY(m_form->zTimer.isActive());
    }

    void deletionOfAWaitingExport()
    {
        const ComPtr<IRDOMail> item = m_form->addItem(
            olFolderCalendar, QStringLiteral("IPM.Appointment"), QStringLiteral("Gone"));
        const QString id = item->EntryID();
        // When a deletion follows an export into the same package, the .msg stays, DeletedItems
        // gains its MD5 name and the folder name written by the export remains.
        QVERIFY(ExportItem(*m_form, *item));
        QVERIFY(RecordDeletedItem(*m_form, id, m_calendar, QStringLiteral("anna@example.test")));
        QVERIFY(QFileInfo::exists(packageDir() + GetMD5(id) + QStringLiteral(".msg")));
        QCOMPARE(info(QStringLiteral("DeletedItems")), GetMD5(id));
        QCOMPARE(info(QStringLiteral("FolderName")), QStringLiteral("Calendar"));
    }

    void aDeletionOfAnItemNeverExportedRecordsNothing()
    {
        const QString id = QStringLiteral("UNKNOWN-ITEM");
        // A deletion of an id the map does not know still returns true, but writes no package and
        // starts no timer.
        QVERIFY(RecordDeletedItem(*m_form, id, m_calendar, QStringLiteral("anna@example.test")));
        QVERIFY(!QFileInfo::exists(packageDir()));
        QVERIFY(!m_form->zTimer.isActive());
    }
};

namespace {

// Interface ids handed to the two fake dispatch tables below.
constexpr IID IID_FakeAccount{0x7A0C1E55, 0x1B2D, 0x4C3E, 0x8F, 0x10, 0x00,
                              0x00,       0x00,   0x00,   0x00, 0x01};
constexpr IID IID_FakeStore{0x7A0C1E55, 0x1B2D, 0x4C3E, 0x8F, 0x10, 0x00,
                            0x00,       0x00,   0x00,   0x00, 0x02};

// A store as the owner lookup sees it: an account of a type with an address, a kind, an owner.
class FakeAccount final : public DispatchObject<FakeAccount, IDispatch> {
public:
    // Answers AccountType and SMTPAddress by name from the values it was made with.
    FakeAccount(int type, QString address) : m_type(type), m_address(std::move(address)) {}
    static const DispatchTable<FakeAccount> &dispatchTable()
    {
        static const auto t =
            DispatchTable<FakeAccount>(IID_FakeAccount, "Account")
                .get("AccountType", [](FakeAccount &a) { return Variant(a.m_type); })
                .get("SMTPAddress", [](FakeAccount &a) { return Variant(a.m_address); });
        return t;
    }

private:
    int m_type;
    QString m_address;
};

// StoreAccount makes a new account on each read, with the store's type and the account address.
// Owner throws E_FAIL when m_owner is false.
class FakeStore final : public DispatchObject<FakeStore, IDispatch> {
public:
    FakeStore(int type, int kind, bool owner) : m_type(type), m_kind(kind), m_owner(owner) {}
    static const DispatchTable<FakeStore> &dispatchTable()
    {
        static const auto t =
            DispatchTable<FakeStore>(IID_FakeStore, "Store")
                .get("StoreAccount",
                     [](FakeStore &s) {
                         return Variant(makeCom<FakeAccount>(
                             s.m_type, QStringLiteral("account@example.test")));
                     })
                .get("StoreKind", [](FakeStore &s) { return Variant(s.m_kind); })
                .get("Owner", [](FakeStore &s) {
                    if (!s.m_owner)
                        throw ComError(E_FAIL, QStringLiteral("no owner"));
                    return Variant(makeCom<FakeAccount>(0, QStringLiteral("owner@example.test")));
                });
        return t;
    }

private:
    int m_type;
    int m_kind;
    bool m_owner;
};

} // namespace

class TestOwnerAddress : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::unique_ptr<TestSyncForm> m_form;

private slots:
    void initTestCase() { m_form = makeSyncForm(m_dir, QStringLiteral("anna")); }

    void byAccountAndKind_data()
    {
        QTest::addColumn<int>("accountType");
        QTest::addColumn<int>("storeKind");
        QTest::addColumn<QString>("expected");
        const QString account = QStringLiteral("account@example.test");
        const QString owner = QStringLiteral("owner@example.test");
        const QString user = QStringLiteral("anna@example.test");
        // Types 0 to 2 give the account address whatever the kind. Type 3 gives the owner for
        // kinds 3 and 4 and the user's profile address for kind 1. Type 5 gives the profile
        // address. 257 is 0x101, so its low byte is 1 and it behaves as type 1.
        QTest::newRow("type 0") << 0 << 1 << account;
        QTest::newRow("type 1") << 1 << 4 << account;
        QTest::newRow("type 2") << 2 << 1 << account;
        QTest::newRow("type 3, delegate kind 3") << 3 << 3 << owner;
        QTest::newRow("type 3, delegate kind 4") << 3 << 4 << owner;
        QTest::newRow("type 3, kind 1") << 3 << 1 << user;
        QTest::newRow("type 5") << 5 << 4 << user;
        QTest::newRow("type 257 is 1 as a byte") << 257 << 1 << account;
    }
    void byAccountAndKind()
    {
        QFETCH(int, accountType);
        QFETCH(int, storeKind);
        QFETCH(QString, expected);
        const auto store = makeCom<FakeStore>(accountType, storeKind, true);
        QCOMPARE(GetOwnerAddress(*m_form->RSession, *store), expected);
    }

    void missingOwnerReachesTheCaller()
    {
        // Type 3 with kind 4 asks the store for its owner; with no owner, the store's ComError
        // reaches the caller and is caught as Exception.
        const auto store = makeCom<FakeStore>(3, 4, false);
        QVERIFY_THROWS_EXCEPTION(Exception, (void)GetOwnerAddress(*m_form->RSession, *store));
    }

    void realStoreGivesTheProfileAddress()
    {
        // The first store of the form's own session is not a fake, and it yields the profile's
        // address.
        const ComPtr<IRDOStore> store = m_form->RSession->Stores()->Item(1);
        QCOMPARE(GetOwnerAddress(*m_form->RSession, *store), QStringLiteral("anna@example.test"));
    }
};

int main(int argc, char **argv)
{
    // Runs both test classes in one program.
    return runTestClasses<TestExport, TestOwnerAddress>(argc, argv);
}

#include "tst_export.moc"
