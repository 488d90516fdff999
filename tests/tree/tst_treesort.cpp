/*
 * Checks node ordering at two levels: FVSTCompareNodes on bare records, column by column, and the
 * header click that sorts a whole tree and flips one shared direction. The data-driven comparison
 * runs each pair both ways, so it also proves the result is antisymmetric. The tree tests add rows
 * with AddNode, then call FVSTHeaderClick or click the header with the mouse, and read back each
 * row's text in order. sameHeaderTwiceSortsAscendingThenDescending shows a window, so it needs a
 * display.
 */
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"

#include <QHeaderView>
#include <QTest>
#include <QTreeWidget>

// Sorting: the comparison of two nodes and the header click of the user list.
class TestTreeSort : public QObject {
    Q_OBJECT
private:
    // A negative seconds value leaves that date-time unset (invalid), and the comparison sorts an
    // unset one before any set one.
    static TTreeData record(const QString &subject, const QString &folder, qint64 createdSecs,
                            qint64 modifiedSecs, int size)
    {
        TTreeData data;
        data.Subject = subject;
        data.Folder = folder;
        if (createdSecs >= 0)
            data.CreationTime = QDateTime::fromSecsSinceEpoch(createdSecs, Qt::UTC);
        if (modifiedSecs >= 0)
            data.LastModificationTime = QDateTime::fromSecsSinceEpoch(modifiedSecs, Qt::UTC);
        data.Size = size;
        return data;
    }
    // Reduces a comparison to -1, 0 or 1, because CompareText returns the code-unit difference,
    // not a unit step.
    static int sign(int n) { return n < 0 ? -1 : (n > 0 ? 1 : 0); }

    static TTreeNode *addRow(QTreeWidget &tree, const QString &email, const QString &modify,
                             const QString &read = "Allow")
    {
        TTreeNode *row = AddNode(tree, nullptr, TCheckType::Plain);
        row->Data.Subject = email;
        row->Data.Folder = modify;
        row->Data.EntryID = read;
        row->Data.Restore = "Allow";
        return row;
    }
    static QStringList column(const QTreeWidget &tree, int c)
    {
        QStringList texts;
        for (int i = 0; i < tree.topLevelItemCount(); ++i)
            texts << tree.topLevelItem(i)->text(c);
        return texts;
    }
    static void clickHeader(QTreeWidget &tree, int section)
    {
        QHeaderView *header = tree.header();
        // Aims at the middle of the section in header viewport coordinates, the point the header's
        // section hit test reads.
        const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }

private slots:
    void compareNodes_data()
    {
        QTest::addColumn<TTreeData>("a");
        QTest::addColumn<TTreeData>("b");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("expected");
        const TTreeData ann = record("ann@x.test", "Deny", 100, 500, 10);
        const TTreeData bob = record("Bob@x.test", "allow", 200, 400, 20);
        const TTreeData undated = record("ann@x.test", "Deny", -1, -1, 10);
        QTest::newRow("no column: subject") << ann << bob << -1 << -1;
        // Bob against ann: after folding, B minus A gives 1, so the capital letter does not put
        // Bob first.
        QTest::newRow("0: subject, a-z folded") << bob << ann << 0 << 1;
        QTest::newRow("0: subject equal") << ann << undated << 0 << 0;
        // Deny against allow compares D with A after folding, so the result is positive even
        // though lower-case a has the higher code.
        QTest::newRow("1: folder by CompareText") << ann << bob << 1 << 1;
        QTest::newRow("2: creation time") << ann << bob << 2 << -1;
        QTest::newRow("2: unset creation time first") << undated << bob << 2 << -1;
        QTest::newRow("2: both unset are equal") << undated << undated << 2 << 0;
        QTest::newRow("3: last modification time") << ann << bob << 3 << 1;
        QTest::newRow("4: size") << bob << ann << 4 << 1;
        QTest::newRow("4: equal size") << ann << undated << 4 << 0;
        QTest::newRow("5: always equal") << ann << bob << 5 << 0;
    }
    void compareNodes()
    {
        QFETCH(TTreeData, a);
        QFETCH(TTreeData, b);
        QFETCH(int, column);
        QFETCH(int, expected);
        QCOMPARE(sign(FVSTCompareNodes(a, b, column)), expected);
        // The swapped call must give the opposite sign, and equal pairs stay 0 both ways.
        QCOMPARE(sign(FVSTCompareNodes(b, a, column)), -expected);
    }
    void subjectDifferenceIsCompareText()
    {
        // Checks the exact value, not just the sign: abc against ABE reaches C and E and gives -2.
        QCOMPARE(FVSTCompareNodes(record("abc", "", 0, 0, 0), record("ABE", "", 0, 0, 0), 0),
                 CompareText(u"abc", u"ABE"));
    }

    void sameHeaderTwiceSortsAscendingThenDescending()
    {
        QTreeWidget tree;
        setUpItemsVST(tree);
        addRow(tree, "carol@x.test", "Allow");
        addRow(tree, "Ann@x.test", "Deny");
        addRow(tree, "bob@x.test", "Allow");
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));

        // The test expects a mouse click on the header to sort through the view's setup: the first
        // click ascending, the second descending.
        clickHeader(tree, 0);
        QCOMPARE(column(tree, 0), QStringList({"Ann@x.test", "bob@x.test", "carol@x.test"}));
        clickHeader(tree, 0);
        QCOMPARE(column(tree, 0), QStringList({"carol@x.test", "bob@x.test", "Ann@x.test"}));
        QVERIFY(!tree.header()->isSortIndicatorShown());
    }

    void oneDirectionForAllColumns()
    {
        QTreeWidget tree;
        setUpItemsVST(tree);
        addRow(tree, "carol@x.test", "Allow");
        addRow(tree, "ann@x.test", "Deny");
        addRow(tree, "bob@x.test", "Allow");
        QCOMPARE(HeaderSortDirection(tree), Qt::AscendingOrder);
        FVSTHeaderClick(tree, 0);
        QCOMPARE(HeaderSortDirection(tree), Qt::DescendingOrder);
        // The next column sorts descending; equal rows keep their order.
        FVSTHeaderClick(tree, 1);
        // Deny sorts first, and bob and carol stay in the order the column 0 sort gave them.
        QCOMPARE(column(tree, 1), QStringList({"Deny", "Allow", "Allow"}));
        QCOMPARE(column(tree, 0), QStringList({"ann@x.test", "bob@x.test", "carol@x.test"}));
        // Two clicks on different columns have flipped the one shared direction twice.
        QCOMPARE(HeaderSortDirection(tree), Qt::AscendingOrder);
    }

    void readColumnLeavesTheOrder()
    {
        QTreeWidget tree;
        setUpItemsVST(tree);
        addRow(tree, "carol@x.test", "Allow", "Deny");
        addRow(tree, "ann@x.test", "Deny", "Allow");
        // Column 2 shows EntryID, but the sort compares CreationTime, which both rows leave unset.
        // The rows compare equal and keep their order.
        FVSTHeaderClick(tree, 2);
        QCOMPARE(column(tree, 0), QStringList({"carol@x.test", "ann@x.test"}));
    }

    void laterRowsAreNotPlaced()
    {
        QTreeWidget tree;
        setUpItemsVST(tree);
        addRow(tree, "bob@x.test", "Allow");
        addRow(tree, "carol@x.test", "Allow");
        FVSTHeaderClick(tree, 0);
        // sortItems sorts once without turning on the view's own sorting, so this row is appended
        // at the end.
        addRow(tree, "ann@x.test", "Allow");
        QCOMPARE(column(tree, 0), QStringList({"bob@x.test", "carol@x.test", "ann@x.test"}));
    }

    void everyLevelIsSortedAndExpansionKept()
    {
        QTreeWidget tree;
        setUpFoldersVST(tree);
        TTreeNode *store = AddNode(tree, nullptr, TCheckType::TriState);
        store->Data.Subject = "Store";
        for (const QString name : {"Tasks", "calendar", "Inbox"}) {
            TTreeNode *folder = AddNode(tree, store, TCheckType::TriState);
            folder->Data.Subject = name;
        }
        // Inbox is the third child before the sort, and the pointer is kept to see where it moves.
        TTreeNode *inbox = static_cast<TTreeNode *>(store->child(2));
        for (const QString name : {"b", "A"}) {
            TTreeNode *sub = AddNode(tree, inbox, TCheckType::TriState);
            sub->Data.Subject = name;
        }
        store->setExpanded(true);
        inbox->setExpanded(true);
        // One click sorts each level: calendar, Inbox, Tasks after a-z folding, and A before b
        // below Inbox.
        FVSTHeaderClick(tree, 0);
        QCOMPARE(store->child(0)->text(0), QString("calendar"));
        QCOMPARE(store->child(1), inbox);
        QCOMPARE(store->child(2)->text(0), QString("Tasks"));
        QCOMPARE(inbox->child(0)->text(0), QString("A"));
        // The items move, but their expanded state moves with them.
        QVERIFY(inbox->isExpanded());
        QVERIFY(store->isExpanded());
    }
};

QTEST_MAIN(TestTreeSort)
#include "tst_treesort.moc"
