/*
 * Tests the drop-down editor that opens in the rights columns 1 to 3 of the user list tree. init
 * builds a fresh, shown tree of three checked rows whose rights all hold Deny. Each edit row sets
 * one cell, clicks it and checks that the editor lies over that cell, offers Allow and Deny, and
 * starts on Allow. It then sends keys and checks the stored value, the new current row, and that
 * nothing else in the row changed. Further tests show that column 0 gets no editor and that F2
 * opens one without a click.
 */
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QPointer>
#include <QTest>
#include <QTreeWidget>

using Keys = QList<int>;

// The drop-down editor of the user list's rights columns.
class TestStringEditLink : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTreeWidget> m_tree;

    TTreeNode *row(int i) { return AsTreeNode(m_tree->topLevelItem(i)); }
    QPoint cellCentre(int r, int column)
    {
        return m_tree->visualRect(m_tree->model()->index(r, column)).center();
    }
    [[nodiscard]] QComboBox *box() const
    {
        // Found by object name among the tree's children; null while no editor exists.
        return m_tree->findChild<QComboBox *>(TStringEditLink::EditName);
    }
    // Where the keyboard goes: the open list, else the box.
    static QWidget *keyTarget(QComboBox *box)
    {
        // While the popup list is open, keys must reach its view to move the selection; otherwise
        // they go to the box.
        return box->view()->isVisible() ? static_cast<QWidget *>(box->view()) : box;
    }

private slots:
    void init()
    {
        m_tree = std::make_unique<QTreeWidget>();
        setUpItemsVST(*m_tree);
        for (const QString email : {"ann@x.test", "bob@x.test", "carol@x.test"}) {
            TTreeNode *node = AddNode(*m_tree, nullptr, TCheckType::Plain);
            node->setCheckState(0, Qt::Checked);
            node->Data.Subject = email;
            node->Data.Folder = "Deny";
            node->Data.EntryID = "Deny";
            node->Data.Restore = "Deny";
        }
        // Shown, exposed and focused so that the simulated mouse and key events reach the tree.
        m_tree->resize(500, 300);
        m_tree->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_tree.get()));
        m_tree->activateWindow();
        m_tree->setFocus();
    }
    // Deleting the tree deletes any editor with it, so the next row starts without one.
    void cleanup() { m_tree.reset(); }

    void edit_data()
    {
        QTest::addColumn<int>("startRow");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("held");
        QTest::addColumn<Keys>("keys");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("rowAfter");
        // Enter accepts the selected item, which starts as Allow, and makes the next row current,
        // except on the last row. Down selects Deny. Escape keeps the held value whatever was
        // selected.
        QTest::newRow("Enter on a Deny cell takes Allow, moves down")
            << 0 << 1 << "Deny" << Keys{Qt::Key_Return} << "Allow" << 1;
        QTest::newRow("keypad Enter accepts too")
            << 0 << 2 << "Deny" << Keys{Qt::Key_Enter} << "Allow" << 1;
        QTest::newRow("Down then Enter chooses Deny")
            << 1 << 3 << "Allow" << Keys{Qt::Key_Down, Qt::Key_Return} << "Deny" << 2;
        QTest::newRow("Enter on the last row stays there")
            << 2 << 1 << "Deny" << Keys{Qt::Key_Return} << "Allow" << 2;
        QTest::newRow("Escape keeps Deny")
            << 0 << 1 << "Deny" << Keys{Qt::Key_Escape} << "Deny" << 0;
        QTest::newRow("Escape after choosing Deny keeps Allow")
            << 1 << 2 << "Allow" << Keys{Qt::Key_Down, Qt::Key_Escape} << "Allow" << 1;
    }
    void edit()
    {
        QFETCH(int, startRow);
        QFETCH(int, column);
        QFETCH(QString, held);
        QFETCH(Keys, keys);
        QFETCH(QString, result);
        QFETCH(int, rowAfter);
        VSTSetText(row(startRow)->Data, column, held);
        // A copy taken before the edit, so the test can check that only the edited column changed.
        const TTreeData before = row(startRow)->Data;

        // A click in a rights cell opens the editor.
        QTest::mouseClick(m_tree->viewport(), Qt::LeftButton, {}, cellCentre(startRow, column));
        // The QPointer becomes null if the editor is deleted when it closes.
        const QPointer<QComboBox> edit = box();
        QVERIFY(edit);
        QCOMPARE(edit->count(), 2);
        QCOMPARE(edit->itemText(0), QString("Allow"));
        QCOMPARE(edit->itemText(1), QString("Deny"));
        QVERIFY(!edit->isEditable());
        // Allow is preselected even though the cell holds Deny.
        QCOMPARE(edit->currentText(), QString("Allow"));
        QCOMPARE(edit->geometry(), m_tree->visualRect(m_tree->model()->index(startRow, column)));
        QTRY_VERIFY(edit->view()->isVisible()); // the list opens

        for (int key : keys)
            QTest::keyClick(keyTarget(edit), Qt::Key(key));

        // Either deletion or hiding counts as closed.
        QTRY_VERIFY(edit.isNull() || !edit->isVisible());
        QTRY_COMPARE(m_tree->currentIndex().row(), rowAfter);
        TTreeData expected = before;
        VSTSetText(expected, column, result);
        QCOMPARE(VSTGetText(row(startRow)->Data, column), result);
        QCOMPARE(row(startRow)->Data.Subject, expected.Subject);
        for (int c = 1; c <= 3; ++c)
            QCOMPARE(VSTGetText(row(startRow)->Data, c), VSTGetText(expected, c));
        // Editing a rights cell leaves the row's box checked.
        QCOMPARE(row(startRow)->checkState(0), Qt::Checked);
    }

    void addressColumnGetsNoEditor()
    {
        QTest::mouseClick(m_tree->viewport(), Qt::LeftButton, {}, cellCentre(1, 0));
        QCOMPARE(m_tree->currentIndex().row(), 1);
        // Editing column 0 creates no box and leaves the address as it was.
        m_tree->editItem(m_tree->topLevelItem(1), 0);
        QVERIFY(!box());
        QCOMPARE(row(1)->Data.Subject, QString("bob@x.test"));
    }

    void editorWithoutAClickOnF2()
    {
        // The last row's column 3 is made current without any mouse click.
        m_tree->setCurrentItem(m_tree->topLevelItem(2), 3);
        QTest::keyClick(m_tree.get(), Qt::Key_F2);
        QVERIFY(box());
        QCOMPARE(box()->currentText(), QString("Allow"));
    }
};

QTEST_MAIN(TestStringEditLink)
#include "tst_stringeditlink.moc"
