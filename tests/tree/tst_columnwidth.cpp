/*
 * Tests that WriteColumnWidth and ReadColumnWidth keep a tree's column widths in config.xml
 * through FormStorage, which places its keys under MainForm, and that read widths fall back to the
 * tree's defaults when nothing usable is stored.
 */
#include "settings/FormStorage.h"
#include "settings/XmlStorage.h"
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

// Column widths kept in config.xml below "MainForm\<view name>\Column<i>Width".
class TestColumnWidth : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    [[nodiscard]] QString file() const { return m_dir.filePath("config.xml"); }

private slots:
    // Each test starts with no config.xml, so no widths from an earlier test are read.
    void init() { QFile::remove(file()); }

    void savedAndReadBack()
    {
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(file());
        FormStorage form(store);
        {
            QTreeWidget users;
            setUpItemsVST(users);
            users.setColumnWidth(0, 210);
            users.setColumnWidth(3, 77);
            // Every column is written, the untouched column 1 too, with its default width of 50.
            WriteColumnWidth(users, form);
        }
        QCOMPARE(store.readString(QStringLiteral("MainForm\\ItemsVST\\Column0Width")), "210");
        QCOMPARE(store.readString(QStringLiteral("MainForm\\ItemsVST\\Column1Width")), "50");
        QCOMPARE(store.readString(QStringLiteral("MainForm\\ItemsVST\\Column3Width")), "77");

        // A second storage over the same file reads the widths back into a fresh tree.
        XmlStorage reread(XmlStorage::configOptions());
        reread.setFileName(file());
        FormStorage readForm(reread);
        QTreeWidget users;
        setUpItemsVST(users);
        ReadColumnWidth(users, readForm);
        QCOMPARE(users.columnWidth(0), 210);
        QCOMPARE(users.columnWidth(1), 50);
        QCOMPARE(users.columnWidth(2), 50);
        QCOMPARE(users.columnWidth(3), 77);
    }

    void readKeepsWidthsWithoutAUsableValue_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("no value") << QString();
        QTest::newRow("not a number") << "wide";
    }
    void readKeepsWidthsWithoutAUsableValue()
    {
        QFETCH(QString, stored);
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(file());
        FormStorage form(store);
        if (!stored.isNull())
            form.writeString(QStringLiteral("ItemsVST\\Column0Width"), stored);
        form.writeInteger(QStringLiteral("ItemsVST\\Column2Width"), 91);
        QTreeWidget users;
        setUpItemsVST(users);
        ReadColumnWidth(users, form);
        // Column 0 keeps its default of 184 both when no value is stored and when the value is not
        // a number, while the stored 91 for column 2 is applied.
        QCOMPARE(users.columnWidth(0), 184);
        QCOMPARE(users.columnWidth(1), 50);
        QCOMPARE(users.columnWidth(2), 91);
    }

    void folderTreeHasNoColumns()
    {
        XmlStorage store(XmlStorage::configOptions());
        store.setFileName(file());
        FormStorage form(store);
        QTreeWidget folders;
        setUpFoldersVST(folders);
        QCOMPARE(ColumnCount(folders), 0);
        WriteColumnWidth(folders, form);
        // With zero columns nothing is written, not even the view's own key.
        QVERIFY(!store.valueExists(QStringLiteral("MainForm\\FoldersVST")));
    }
};

QTEST_MAIN(TestColumnWidth)
#include "tst_columnwidth.moc"
