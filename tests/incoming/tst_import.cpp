/*
 * Tests the import side of a two-computer setup. anna saves items in her calendar, packageOf turns
 * one into a package, and ImportPackage applies it to ben's profile; the tests then read back
 * ben's folders, UpdatedItems, exportMap, status and messages. Each test calls setRights before it
 * imports, because the import looks up the sender's entry in ben's shared-folder settings for
 * every package. init clears UpdatedItems, so each test sees only the ids its own imports added.
 * The two mapping tests change ben's stored folder mapping and write the saved value back at the
 * end, so later tests still find the shared folder mapped.
 */
#include "incoming/Import.h"
#include "outgoing/Export.h"
#include "package/TrustBook.h"
#include "support/Delivery.h"

#include <QTest>

// The import of an unpacked package on the receiving computer: the sender's rights, items
// updated in place or created, deletions, the message class of new items, the folder mapping.
class TestImport : public QObject, protected TwoComputersTest {
    Q_OBJECT
private:
    // Entry ids of ben's items in folder `defaultFolder` with this subject.
    QStringList bensItems(const QString &subject, int defaultFolder = olFolderCalendar) const
    {
        // Walks the collection by index from 1 to Count inclusive. Every match is collected, so a
        // test can tell one counterpart from a duplicate or from none.
        QStringList ids;
        const ComPtr<IRDOItems> items = m_ben->folder(defaultFolder)->Items();
        for (int i = 1; i <= items->Count(); ++i)
            if (items->Item(i)->Subject() == subject)
                ids << items->Item(i)->EntryID();
        return ids;
    }
    // The item goes into anna's calendar whatever its message class. Tests then find ben's copy by
    // subject alone.
    ComPtr<IRDOMail> annasItem(const QString &subject,
                               const QString &messageClass = QStringLiteral("IPM.Appointment"))
    {
        return m_anna->addItem(olFolderCalendar, messageClass, subject);
    }
    // Moves the message inside ben's first store through mailstore rather than the session. The
    // next import then finds its earlier counterpart outside the shared folder.
    void moveBensItem(const QString &entryId, DefaultFolder defaultFolder)
    {
        const auto store = mailstore::Store::open(m_ben->profile().storePaths().first());
        store->move(store->messageNumber(entryId), store->defaultFolder(defaultFolder)->id);
    }

private slots:
    void initTestCase() { setUpComputers(); }
    // UpdatedItems collects ids across imports; without this clear, checks on it would see items
    // from earlier tests.
    void init() { m_ben->UpdatedItems.clear(); }

    // Each row gives anna's entries in ben's settings, where ben's counterpart stands before the
    // second import, and the outcome. Read from the rows, anna(x, y) sets the modify right to x
    // and the write right to y. Modify alone updates an existing counterpart but creates nothing
    // new, unless the counterpart was moved out of the folder. Write alone creates a new item but
    // leaves an existing counterpart unchanged.
    void rights_data()
    {
        QTest::addColumn<QList<TSharedUser>>("users");
        QTest::addColumn<int>("counterpart");  // 0 none, 1 in the folder, 2 moved to Notes
        QTest::addColumn<QString>("expected"); // updated, created, nothing
        const QString a = QStringLiteral("Allow");
        const QString d = QStringLiteral("Deny");
        QTest::newRow("modify: counterpart updated") << QList{anna(a, d)} << 1 << "updated";
        QTest::newRow("modify: moved-out counterpart made anew")
            << QList{anna(a, d)} << 2 << "created";
        QTest::newRow("modify without write: new item skipped")
            << QList{anna(a, d)} << 0 << "nothing";
        QTest::newRow("write: new item created") << QList{anna(d, a)} << 0 << "created";
        QTest::newRow("write without modify: counterpart kept")
            << QList{anna(d, a)} << 1 << "nothing";
        QTest::newRow("no rights") << QList{anna(d, d)} << 0 << "nothing";
        QTest::newRow("disabled entry") << QList{anna(a, a, false)} << 0 << "nothing";
        // The entry is matched to the sender with case kept. With the capital A, the entry is not
        // anna's and nothing is imported, although both rights allow.
        QTest::newRow("address differs in case")
            << QList{anna(a, a, true, "Anna@example.test")} << 0 << "nothing";
        QTest::newRow("not listed") << QList<TSharedUser>{} << 0 << "nothing";
        // Only the first entry naming anna counts, so the denying first entry outweighs the
        // allowing second one.
        QTest::newRow("first entry of two counts")
            << QList{anna(d, d), anna(a, a)} << 0 << "nothing";
    }
    // A first import under full rights gives ben a counterpart with subject v1. anna then renames
    // her item to v2, and a second import runs under the row's rights. The outcome is updated when
    // ben's v2 item has the counterpart's entry id, and created when it has another id.
    void rights()
    {
        QFETCH(QList<TSharedUser>, users);
        QFETCH(int, counterpart);
        QFETCH(QString, expected);
        // The data tag makes each row's subjects unique, so rows never find each other's items in
        // ben's calendar.
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const ComPtr<IRDOMail> item = annasItem(tag + QStringLiteral(" v1"));
        QString local;
        if (counterpart > 0) {
            // The first import always gets full rights, so the counterpart exists before the row's
            // own rights apply.
            setRights({anna(QStringLiteral("Allow"), QStringLiteral("Allow"))});
            ImportPackage(*m_ben, packageOf(*item));
            QCOMPARE(bensItems(tag + QStringLiteral(" v1")).size(), 1);
            local = bensItems(tag + QStringLiteral(" v1")).first();
            if (counterpart == 2)
                moveBensItem(local, olFolderNotes);
        }
        item->SetSubject(tag + QStringLiteral(" v2"));
        item->Save();
        setRights(users);
        const QString package = packageOf(*item);
        ImportPackage(*m_ben, package);
        // The package file is gone even in the nothing rows, since this check runs before the
        // branch on the outcome.
        QVERIFY(!QFileInfo::exists(package));

        const QStringList now = bensItems(tag + QStringLiteral(" v2"));
        if (expected == u"nothing") {
            QVERIFY(now.isEmpty());
            return;
        }
        QCOMPARE(now.size(), 1);
        // With counterpart 0, local stays empty, so any id differs from it and the created case
        // holds.
        QCOMPARE(now.first() == local, expected == u"updated");
        QVERIFY(m_ben->UpdatedItems.contains(now.first()));
        // A change made here travels back under anna's name for the item.
        const QString file = m_ben->exportMap.fileOf(m_benCalendar, now.first());
        // The export map names the file by GetMD5 of anna's entry id, the name her package used,
        // and maps that name back to ben's item in both directions.
        QCOMPARE(file, GetMD5(item->EntryID()));
        QCOMPARE(m_ben->exportMap.itemOf(m_benCalendar, file), now.first());
        QVERIFY(m_ben->status.startsWith(QStringLiteral("Items last imported on ")));
    }

    // A person without a stored "Enabled" value counts as enabled for the import.
    void missingEnabledCountsAsEnabled()
    {
        const ComPtr<IRDOMail> item = annasItem(QStringLiteral("No flag"));
        setRights({anna(QStringLiteral("Deny"), QStringLiteral("Allow"))});
        // Removes User0's Enabled value that setRights had written, so the only entry lacks the
        // flag. With write allowed, one item is still created.
        m_ben->aFormStorage.deleteValue(QStringLiteral("SharedFolders\\") + m_benCalendar +
                                        QStringLiteral("\\User0\\Enabled"));
        ImportPackage(*m_ben, packageOf(*item));
        QCOMPARE(bensItems(QStringLiteral("No flag")).size(), 1);
    }

    void deletions_data()
    {
        QTest::addColumn<QString>("modify");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("with modify") << QStringLiteral("Allow") << true;
        QTest::newRow("write only") << QStringLiteral("Deny") << false;
    }
    // The first import creates ben's counterpart. The second package carries another item and two
    // names to delete: the GetMD5 name of the first item and an unknown name. With modify allowed,
    // the counterpart goes to Deleted Items and is recorded as updated. With write only, it stays
    // in the calendar.
    void deletions()
    {
        QFETCH(QString, modify);
        QFETCH(bool, deleted);
        const QString subject = QStringLiteral("Delete ") + modify;
        const ComPtr<IRDOMail> item = annasItem(subject);
        setRights({anna(QStringLiteral("Allow"), QStringLiteral("Allow"))});
        ImportPackage(*m_ben, packageOf(*item));
        // value(0) yields an empty id when nothing was created, so the next check fails instead of
        // indexing an empty list.
        const QString local = bensItems(subject).value(0);
        QVERIFY(!local.isEmpty());
        const ComPtr<IRDOMail> other = annasItem(subject + QStringLiteral(" other"));
        // Cleared after the first import, so the check below sees only what the deletion added.
        m_ben->UpdatedItems.clear();
        setRights({anna(modify, QStringLiteral("Allow"))});
        // Names without a map entry are skipped.
        ImportPackage(*m_ben,
                      packageOf(*other, {GetMD5(item->EntryID()), QStringLiteral("UNKNOWN")}));
        QCOMPARE(bensItems(subject).isEmpty(), deleted);
        QCOMPARE(bensItems(subject, olFolderDeletedItems).size(), deleted ? 1 : 0);
        QCOMPARE(m_ben->UpdatedItems.contains(local), deleted);
    }

    // A plain IPM.Note arrives on ben's side as IPM.Post. Appointments and subclasses of IPM.Note
    // keep the class they were sent with.
    void messageClassOfNewItems_data()
    {
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("made");
        QTest::newRow("mail becomes post")
            << QStringLiteral("IPM.Note") << QStringLiteral("IPM.Post");
        QTest::newRow("appointment stays")
            << QStringLiteral("IPM.Appointment") << QStringLiteral("IPM.Appointment");
        QTest::newRow("note subclass stays")
            << QStringLiteral("IPM.Note.Custom") << QStringLiteral("IPM.Note.Custom");
    }
    void messageClassOfNewItems()
    {
        QFETCH(QString, sent);
        QFETCH(QString, made);
        setRights({anna(QStringLiteral("Allow"), QStringLiteral("Allow"))});
        const QString subject = QStringLiteral("Class ") + sent;
        ImportPackage(*m_ben, packageOf(*annasItem(subject, sent)));
        const QStringList ids = bensItems(subject);
        QCOMPARE(ids.size(), 1);
        QCOMPARE(m_ben->RSession->GetMessageFromID(ids.first())->MessageClass(), made);
    }

    // A share declined is not asked about again: the No is kept, and the next package of it is
    // dropped without a question.
    void aDeclinedShareIsNotAskedAgain()
    {
        const ComPtr<IRDOMail> item = annasItem(QStringLiteral("Unmapped"));
        // Saves the mapping for the end of the test. Then it removes the mapping and the trust
        // book file, so the package's folder is unknown and the import has to ask ben.
        const QString mapped =
            m_ben->zEXML.readString(QStringLiteral("DEN\\Folders\\") + m_dirName);
        m_ben->zEXML.deleteValue(QStringLiteral("DEN\\Folders\\") + m_dirName);
        QFile::remove(TrustBookPath(*m_ben));
        m_ben->messages.clear();
        // The first question gets No, and the answer after it is set to Yes. A second question
        // would therefore accept the share, so a single message shows that the No was kept.
        Dialogs::setNextAnswer(DialogKind::Question, {false, {}, {}});
        ImportPackage(*m_ben, packageOf(*item));
        Dialogs::setNextAnswer(DialogKind::Question, {true, {}, {}});
        const QString package = packageOf(*item);
        ImportPackage(*m_ben, package);
        QCOMPARE(m_ben->messages.size(), 1);
        QCOMPARE(
            m_ben->messages.first(),
            QStringLiteral("anna@example.test would like to share Calendar "
                           "folder with you.\r\nIts e-mails are not signed.\r\nDo you accept?"));
        // The second package is dropped: its file is removed and no item with that subject
        // appears.
        QVERIFY(!QFileInfo::exists(package));
        QVERIFY(bensItems(QStringLiteral("Unmapped")).isEmpty());
        Dialogs::clear();
        m_ben->zEXML.writeString(QStringLiteral("DEN\\Folders\\") + m_dirName, mapped);
    }

    // Points the stored mapping at a folder that is not there. The import must drop the package
    // without a message to ben, and the saved mapping is written back afterwards.
    void mappingToAFolderThatIsGone()
    {
        const ComPtr<IRDOMail> item = annasItem(QStringLiteral("Gone folder"));
        const QString key = QStringLiteral("DEN\\Folders\\") + m_dirName;
        const QString mapped = m_ben->zEXML.readString(key);
        m_ben->zEXML.writeString(key, QStringLiteral("00DEADBEEF"));
        m_ben->messages.clear();
        const QString package = packageOf(*item);
        ImportPackage(*m_ben, package);
        QVERIFY(m_ben->messages.isEmpty());
        QVERIFY(!QFileInfo::exists(package));
        m_ben->zEXML.writeString(key, mapped);
    }
};

QTEST_MAIN(TestImport)
#include "tst_import.moc"
