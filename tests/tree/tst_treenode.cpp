/*
 * Checks the node type shared by the folder tree and the user list: column text read and written
 * through its record, image indexes and the eight pictures, check boxes by check type, and the
 * refusal of items that are not nodes. Most cases build a throwaway QTreeWidget, add nodes with
 * AddNode and read them back through the item's data roles. They therefore test the data and
 * setData overrides, not only the free functions. userTogglesAPlainBox shows a window and sends
 * key presses, so it needs a display.
 */
#include "platform/Exception.h"
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"

#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

// The node record, its text, picture and check box.
class TestTreeNode : public QObject {
    Q_OBJECT
private:
    // A user-list row whose text fields all differ, so a wrong column mapping shows up as the
    // wrong string. DefaultItemType 5 gives the image tests a known index.
    static TTreeData userRow()
    {
        TTreeData data;
        data.DefaultItemType = 5;
        data.Subject = "bob@example.test";
        data.Folder = "Allow";
        data.EntryID = "Deny";
        data.StoreID = "store";
        data.Restore = "Allow too";
        return data;
    }

private slots:
    void text_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("text");
        // Column -1 (no column) reads like column 0, and any column past 3 gives an empty string.
        QTest::newRow("no column: subject") << -1 << "bob@example.test";
        QTest::newRow("0: subject") << 0 << "bob@example.test";
        QTest::newRow("1: folder (Modify)") << 1 << "Allow";
        QTest::newRow("2: entry id (Read)") << 2 << "Deny";
        QTest::newRow("3: restore (Write)") << 3 << "Allow too";
        QTest::newRow("4: empty") << 4 << "";
    }
    void text()
    {
        QFETCH(int, column);
        QFETCH(QString, text);
        QCOMPARE(VSTGetText(userRow(), column), text);
    }

    void newText_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("entryId");
        QTest::addColumn<QString>("restore");
        QTest::addColumn<QString>("subject");
        QTest::newRow("1 sets Modify") << 1 << "X"
                                       << "Deny"
                                       << "Allow too"
                                       << "bob@example.test";
        QTest::newRow("2 sets Read") << 2 << "Allow"
                                     << "X"
                                     << "Allow too"
                                     << "bob@example.test";
        QTest::newRow("3 sets Write") << 3 << "Allow"
                                      << "Deny"
                                      << "X"
                                      << "bob@example.test";
        // Columns 0 and 4 store nothing, so every field keeps its userRow value.
        QTest::newRow("address is not changed") << 0 << "Allow"
                                                << "Deny"
                                                << "Allow too"
                                                << "bob@example.test";
        QTest::newRow("other column stores nothing") << 4 << "Allow"
                                                     << "Deny"
                                                     << "Allow too"
                                                     << "bob@example.test";
    }
    void newText()
    {
        QFETCH(int, column);
        QTreeWidget tree;
        tree.setColumnCount(5);
        TTreeNode *node = AddNode(tree, nullptr, TCheckType::Plain);
        node->Data = userRow();
        // Created after the record is set, so only the edit below is counted.
        QSignalSpy changed(&tree, &QTreeWidget::itemChanged);
        node->setText(column, "X");
        QTEST(node->Data.Folder, "folder");
        QTEST(node->Data.EntryID, "entryId");
        QTEST(node->Data.Restore, "restore");
        QTEST(node->Data.Subject, "subject");
        // setData signals a change for every display or edit write, even when VSTSetText stores
        // nothing, so this also holds for the column 0 and column 4 rows.
        QVERIFY(changed.count() > 0);
    }

    void imageIndex_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("index");
        const int normal = int(TVTImageKind::Normal);
        // With current 3 and a normal picture the result is still 5, because current passes
        // through only for the state and overlay kinds.
        QTest::newRow("normal, no column") << normal << -1 << 3 << 5;
        QTest::newRow("normal, column 0") << normal << 0 << -1 << 5;
        QTest::newRow("selected, column 0") << int(TVTImageKind::Selected) << 0 << -1 << 5;
        // Any column above 0 has no picture (-1), whatever the current value.
        QTest::newRow("normal, column 1: none") << normal << 1 << 3 << -1;
        QTest::newRow("state image unchanged") << int(TVTImageKind::State) << 0 << 3 << 3;
        QTest::newRow("overlay unchanged") << int(TVTImageKind::Overlay) << 0 << -1 << -1;
    }
    void imageIndex()
    {
        QFETCH(int, kind);
        QFETCH(int, column);
        QFETCH(int, current);
        QTEST(FVSTGetImageIndex(userRow(), TVTImageKind(kind), column, current), "index");
    }

    void eightDistinctImages()
    {
        QList<QImage> seen;
        for (int i = 0; i < 8; ++i) {
            const QPixmap image = OutlookImage(i);
            // Each index must give a 16 x 16 picture unlike all earlier ones, and a failure
            // message names the index.
            QCOMPARE(image.size(), QSize(16, 16));
            QVERIFY2(!seen.contains(image.toImage()), qPrintable(QString::number(i)));
            seen << image.toImage();
        }
        QVERIFY(OutlookImage(8).isNull());
        QVERIFY(OutlookImage(-1).isNull());
    }

    void folderOutsideTheImagesShowsNone()
    {
        QTreeWidget tree;
        setUpFoldersVST(tree);
        TTreeNode *node = AddNode(tree, nullptr, TCheckType::TriState);
        // Index 9 lies outside 0-7, so OutlookImage returns a null pixmap and data reports no
        // decoration. 7 is the last valid code.
        node->Data.DefaultItemType = 9;
        QVERIFY(!node->data(0, Qt::DecorationRole).isValid());
        node->Data.DefaultItemType = 7;
        QVERIFY(node->data(0, Qt::DecorationRole).isValid());
        // The user list shows no pictures.
        QTreeWidget users;
        setUpItemsVST(users);
        // A fresh node has DefaultItemType 0, a valid picture index, so the missing decoration
        // here comes from the view's setup alone.
        QVERIFY(!AddNode(users, nullptr, TCheckType::Plain)->data(0, Qt::DecorationRole).isValid());
    }

    void checkTypes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("hasBox");
        QTest::addColumn<bool>("userCheckable");
        QTest::newRow("none") << int(TCheckType::None) << false << false;
        QTest::newRow("tri-state: set by the program only")
            << int(TCheckType::TriState) << true << false;
        QTest::newRow("plain: the user's") << int(TCheckType::Plain) << true << true;
    }
    void checkTypes()
    {
        QFETCH(int, type);
        QFETCH(bool, hasBox);
        QFETCH(bool, userCheckable);
        QTreeWidget tree;
        // No setup call is made, so the box depends only on the type given to AddNode.
        TTreeNode *node = AddNode(tree, nullptr, TCheckType(type));
        QCOMPARE(node->data(0, Qt::CheckStateRole).isValid(), hasBox);
        QCOMPARE(bool(node->flags() & Qt::ItemIsUserCheckable), userCheckable);
        QCOMPARE(bool(node->flags() & Qt::ItemIsEditable), userCheckable);
        QVERIFY(!(node->flags() & Qt::ItemIsAutoTristate));
        // For a None node the state is still stored but data hides it, so checkState reads
        // Unchecked.
        node->setCheckState(0, Qt::Checked);
        QCOMPARE(node->checkState(0), hasBox ? Qt::Checked : Qt::Unchecked);
        // Only column 0 carries a box.
        QVERIFY(!node->data(1, Qt::CheckStateRole).isValid());
    }

    void checkingAChildLeavesItsParent()
    {
        QTreeWidget tree;
        TTreeNode *parent = AddNode(tree, nullptr, TCheckType::TriState);
        TTreeNode *child = AddNode(tree, parent, TCheckType::TriState);
        TTreeNode *sibling = AddNode(tree, parent, TCheckType::TriState);
        // Check states are stored per node and never spread, so neither the parent nor the sibling
        // changes, and checking the parent later leaves its children alone.
        child->setCheckState(0, Qt::Checked);
        QCOMPARE(parent->checkState(0), Qt::Unchecked);
        QCOMPARE(sibling->checkState(0), Qt::Unchecked);
        parent->setCheckState(0, Qt::Checked);
        QCOMPARE(sibling->checkState(0), Qt::Unchecked);
    }

    void userTogglesAPlainBox()
    {
        QTreeWidget tree;
        setUpItemsVST(tree);
        TTreeNode *row = AddNode(tree, nullptr, TCheckType::Plain);
        row->Data.Subject = "bob@example.test";
        // Starts checked, so the first Space press is expected to uncheck.
        row->setCheckState(0, Qt::Checked);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        // Counting starts here, after the setup writes above, so one key press must give exactly
        // one itemChanged.
        QSignalSpy changed(&tree, &QTreeWidget::itemChanged);
        tree.setCurrentItem(row, 0);
        QTest::keyClick(&tree, Qt::Key_Space);
        QCOMPARE(row->checkState(0), Qt::Unchecked);
        QCOMPARE(changed.count(), 1);
        QTest::keyClick(&tree, Qt::Key_Space);
        QCOMPARE(row->checkState(0), Qt::Checked);
    }

    void nodeDataOfAForeignItemThrows()
    {
        QTreeWidgetItem item;
        // A plain QTreeWidgetItem has the default type, not TTreeNode::Type, so it is refused just
        // like null.
        QVERIFY(AsTreeNode(&item) == nullptr);
        QVERIFY(AsTreeNode(nullptr) == nullptr);
        QVERIFY_THROWS_EXCEPTION(Exception, (void)NodeData(item));
    }
};

QTEST_MAIN(TestTreeNode)
#include "tst_treenode.moc"
