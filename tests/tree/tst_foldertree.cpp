/*
 * Tests the folder tree against a real messaging profile built in a temporary directory.
 * initTestCase creates two stores with extra folders, logs a session on and opens a config file.
 * Each test then builds a fresh tree through loadTree, the same way the main window does. Check
 * marks travel through FormStorage as comma-joined MD5 hashes of folder entry IDs, one key per
 * store, so tests often write marks with one tree and read them back with a second. init clears
 * saved marks before every test so data rows stay independent, and nodeAt, childNames and
 * checkedPaths turn the tree into slash-joined subject paths for comparison.
 */
#include "messaging/Loader.h"
#include "settings/CommaText.h"
#include "settings/FormStorage.h"
#include "settings/XmlStorage.h"
#include "support/TestProfile.h"
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

using mailstore::Store;

// The folder tree over a real profile: "Personal Folders" (kind 2) and "Archive" (kind 4), with
// folders down to the third level.
class TestFolderTree : public QObject {
    Q_OBJECT
private:
    // Holds the profile and config.xml for the whole run; both are removed when the test object is
    // destroyed.
    QTemporaryDir m_dir;
    // Logged on in initTestCase and logged off in cleanupTestCase; every test shares this one
    // session.
    ComPtr<IRDOSession> m_session;
    std::unique_ptr<XmlStorage> m_config;
    // Writes into *m_config, so it must be destroyed first, which cleanupTestCase does.
    std::unique_ptr<FormStorage> m_form;
    // Entry IDs of stores 1 and 2, read after logon; they build the per-store mark keys and are
    // checked against node data.
    QString m_personalId;
    QString m_archiveId;

    [[nodiscard]] QString configFile() const { return m_dir.filePath("config.xml"); }

    // A tree set up and filled as the main window fills it.
    [[nodiscard]] std::unique_ptr<QTreeWidget> loadTree()
    {
        auto tree = std::make_unique<QTreeWidget>();
        // The expansion handler is connected before the stores are loaded; without it the archive
        // store would never get its folders when expanded.
        setUpFoldersVST(*tree);
        ConnectFoldersVSTExpanding(*tree, *m_session, *m_form);
        const ComPtr<IRDOStores> stores = m_session->Stores();
        LoadStores(*tree, *stores, *m_session, *m_form);
        return tree;
    }

    // The node at "Store/Folder/Subfolder", or null.
    static QTreeWidgetItem *nodeAt(QTreeWidget &tree, const QString &path)
    {
        // Matches the first segment against top-level texts, then each later segment among the
        // children of the previous match. At each level the first child with equal text wins, and
        // a missing segment leaves null. For example, "Personal Folders/Inbox/Projects" walks
        // three levels.
        const QStringList names = path.split('/');
        QTreeWidgetItem *found = nullptr;
        for (int i = 0; i < tree.topLevelItemCount() && !found; ++i)
            if (tree.topLevelItem(i)->text(0) == names.first())
                found = tree.topLevelItem(i);
        for (qsizetype n = 1; n < names.size() && found; ++n) {
            QTreeWidgetItem *parent = found;
            found = nullptr;
            for (int i = 0; i < parent->childCount() && !found; ++i)
                if (parent->child(i)->text(0) == names.at(n))
                    found = parent->child(i);
        }
        return found;
    }
    static QStringList childNames(const QTreeWidgetItem &node)
    {
        QStringList names;
        for (int i = 0; i < node.childCount(); ++i)
            names << node.child(i)->text(0);
        return names;
    }
    // The paths of every checked node, in tree order.
    static QStringList checkedPaths(QTreeWidget &tree)
    {
        QStringList paths;
        // std::function lets the lambda call itself. Each child's path is the parent's path plus
        // '/' and its text, and a node is visited before its children, so the list comes out in
        // pre-order.
        std::function<void(QTreeWidgetItem *, const QString &)> walk = [&](QTreeWidgetItem *node,
                                                                           const QString &path) {
            if (node->checkState(0) == Qt::Checked)
                paths << path;
            for (int i = 0; i < node->childCount(); ++i)
                walk(node->child(i), path + '/' + node->child(i)->text(0));
        };
        for (int i = 0; i < tree.topLevelItemCount(); ++i)
            walk(tree.topLevelItem(i), tree.topLevelItem(i)->text(0));
        return paths;
    }
    void saveMarks(const QString &storeId, const QStringList &folderIds)
    {
        // Stores marks in the form the tests expect from WriteCheckedNodes: the MD5 of each entry
        // ID, comma-joined in the given order, under the store's key.
        QStringList names;
        for (const QString &id : folderIds)
            names << GetMD5(id);
        m_form->writeString(CheckedFoldersKey(FoldersVSTName, storeId), CommaText::join(names));
    }
    // Deletes what is saved under FoldersVSTName, the name that CheckedFoldersKey builds the
    // per-store keys from.
    void clearMarks() { m_form->deleteValue(FoldersVSTName); }

private slots:
    void initTestCase()
    {
        mailstore::Profile profile = useTestProfile(m_dir, "anna");
        const QString archivePath =
            profile.addStore("Archive", skDelegateMailbox, Store::Folders::Defaults);
        {
            const std::unique_ptr<Store> personal = Store::open(profile.storePaths().first());
            const qint64 inbox = personal->defaultFolder(olFolderInbox)->id;
            // Projects under Inbox and Deep under Projects give the third folder level that the
            // tests reach.
            const qint64 projects = personal->createFolder(inbox, "Projects", 0).id;
            personal->createFolder(projects, "Deep", 1);
            const qint64 tasks = personal->defaultFolder(olFolderTasks)->id;
            personal->createFolder(tasks, "Errands", 3);
            const std::unique_ptr<Store> archive = Store::open(archivePath);
            const qint64 calendar = archive->defaultFolder(olFolderCalendar)->id;
            archive->createFolder(calendar, "Old", 1);
        }
        m_session = LoadMessagingSession(DRURE_MODULE);
        m_session->Logon();
        // Item is counted from 1: Item(1) is the personal store and Item(2) is the archive,
        // matching top-level nodes 0 and 1.
        m_personalId = m_session->Stores()->Item(1)->EntryID();
        m_archiveId = m_session->Stores()->Item(2)->EntryID();
        m_config = std::make_unique<XmlStorage>(XmlStorage::configOptions());
        m_config->setFileName(configFile());
        m_form = std::make_unique<FormStorage>(*m_config);
    }
    void init() { clearMarks(); }
    void cleanupTestCase()
    {
        // The form is released before the config it refers to, and both before logoff.
        m_form.reset();
        m_config.reset();
        if (m_session)
            m_session->Logoff();
    }

    // The personal store loads at once: it is expanded and has a tri-state box. The archive waits:
    // its StoreID holds StoreNotLoaded, it has no box, it is collapsed, and it has a single empty
    // child.
    void personalStoreLoadedOtherStoreWaits()
    {
        const auto tree = loadTree();
        QCOMPARE(tree->topLevelItemCount(), 2);

        TTreeNode *personal = AsTreeNode(tree->topLevelItem(0));
        QVERIFY(personal);
        QCOMPARE(personal->Data.Subject, QString("Personal Folders"));
        QCOMPARE(personal->Data.EntryID, m_personalId);
        // A loaded store node's own StoreID is empty; its folders carry the store's EntryID
        // instead, as the Calendar check below shows.
        QCOMPARE(personal->Data.StoreID, QString());
        QCOMPARE(personal->Data.DefaultItemType, quint8(0));
        QVERIFY(personal->isExpanded());
        QCOMPARE(personal->checkType(), TCheckType::TriState);
        QCOMPARE(personal->data(0, Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        // The ten default folders, in exactly this order, before any created subfolder.
        QCOMPARE(childNames(*personal),
                 QStringList({"Inbox", "Outbox", "Sent Items", "Deleted Items", "Drafts",
                              "Calendar", "Contacts", "Tasks", "Journal", "Notes"}));
        const TTreeNode *calendar = AsTreeNode(nodeAt(*tree, "Personal Folders/Calendar"));
        QCOMPARE(calendar->Data.DefaultItemType, quint8(1));
        QCOMPARE(calendar->Data.StoreID, m_personalId);
        QCOMPARE(calendar->Data.EntryID,
                 m_session->Stores()->Item(1)->GetDefaultFolder(olFolderCalendar)->EntryID());
        QCOMPARE(calendar->checkType(), TCheckType::TriState);
        QVERIFY(nodeAt(*tree, "Personal Folders/Inbox/Projects/Deep"));
        QVERIFY(nodeAt(*tree, "Personal Folders/Tasks/Errands"));

        TTreeNode *archive = AsTreeNode(tree->topLevelItem(1));
        QCOMPARE(archive->Data.Subject, QString("Archive"));
        QCOMPARE(archive->Data.EntryID, m_archiveId);
        QCOMPARE(archive->Data.StoreID, StoreNotLoaded);
        QVERIFY(!archive->isExpanded());
        QCOMPARE(archive->checkType(), TCheckType::None);
        QVERIFY(!archive->data(0, Qt::CheckStateRole).isValid());
        QCOMPARE(archive->childCount(), 1);
        const TTreeNode *placeholder = AsTreeNode(archive->child(0));
        QVERIFY(placeholder);
        QCOMPARE(placeholder->Data.Subject, QString());
        QCOMPARE(placeholder->Data.EntryID, QString());
        QCOMPARE(placeholder->childCount(), 0);
    }

    void expandingAStoreLoadsItsFoldersWithTheirMarks()
    {
        // The entry ID of the first subfolder of the archive's Calendar, which is "Old", the only
        // folder created there.
        const QString old = m_session->Stores()
                                ->Item(2)
                                ->GetDefaultFolder(olFolderCalendar)
                                ->Folders()
                                ->GetFirst()
                                ->EntryID();
        // Marks are saved before the tree exists, as an earlier session would have left them.
        saveMarks(m_archiveId, {old});
        const auto tree = loadTree();
        QTreeWidgetItem *archive = tree->topLevelItem(1);
        QVERIFY(!nodeAt(*tree, "Archive/Calendar/Old"));

        // The handler replaces the empty child with the ten folders and clears StoreNotLoaded. It
        // also applies the saved mark and expands Calendar, the parent of the checked folder.
        archive->setExpanded(true);

        QCOMPARE(NodeData(*archive).StoreID, QString());
        QCOMPARE(childNames(*archive).first(), QString("Inbox"));
        QCOMPARE(archive->childCount(), 10);
        QCOMPARE(checkedPaths(*tree), QStringList({"Archive/Calendar/Old"}));
        QVERIFY(nodeAt(*tree, "Archive/Calendar")->isExpanded());
        QCOMPARE(NodeData(*nodeAt(*tree, "Archive/Calendar/Old")).StoreID, m_archiveId);
        // The store node still has no box after loading, unlike the personal store, which got
        // TriState.
        QCOMPARE(AsTreeNode(archive)->checkType(), TCheckType::None);

        // A second expansion after collapsing does not load again.
        archive->setExpanded(false);
        archive->setExpanded(true);
        // Still 10, not 20, so the handler did not load the folders a second time.
        QCOMPARE(archive->childCount(), 10);
    }

    void checkedFolderTwoLevelsDownIsRestoredAndItsParentExpanded()
    {
        const auto first = loadTree();
        // WriteCheckedNodes saves this mark under the personal store's key, and the second tree
        // reads it back.
        nodeAt(*first, "Personal Folders/Inbox/Projects")->setCheckState(0, Qt::Checked);
        WriteCheckedNodes(*first, *m_form, FoldersVSTName);

        const auto tree = loadTree();
        QCOMPARE(checkedPaths(*tree), QStringList({"Personal Folders/Inbox/Projects"}));
        // Only Inbox, the parent of the checked folder, is expanded; the checked folder itself and
        // the unrelated Tasks stay collapsed.
        QVERIFY(nodeAt(*tree, "Personal Folders/Inbox")->isExpanded());
        QVERIFY(!nodeAt(*tree, "Personal Folders/Inbox/Projects")->isExpanded());
        QVERIFY(!nodeAt(*tree, "Personal Folders/Tasks")->isExpanded());
    }

    // Each row lists the paths to check and the nodes that must be expanded after a reload. A
    // checked top-level folder needs only its store expanded. "parent and child together" needs
    // Inbox expanded because its child Projects is checked.
    void checkMarksAtAnyDepth_data()
    {
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QStringList>("expanded");
        QTest::newRow("top-level folder")
            << QStringList{"Personal Folders/Calendar"} << QStringList{"Personal Folders"};
        QTest::newRow("third level") << QStringList{"Personal Folders/Inbox/Projects/Deep"}
                                     << QStringList{"Personal Folders/Inbox/Projects"};
        QTest::newRow("below another top-level folder")
            << QStringList{"Personal Folders/Tasks/Errands"}
            << QStringList{"Personal Folders/Tasks"};
        QTest::newRow("parent and child together")
            << QStringList{"Personal Folders/Inbox", "Personal Folders/Inbox/Projects",
                           "Personal Folders/Notes"}
            << QStringList{"Personal Folders", "Personal Folders/Inbox"};
        // No marks at all: the key must still be written, holding an empty string.
        QTest::newRow("nothing checked") << QStringList{} << QStringList{};
    }
    void checkMarksAtAnyDepth()
    {
        QFETCH(QStringList, checked);
        QFETCH(QStringList, expanded);
        const auto first = loadTree();
        QStringList names;
        for (const QString &path : checked) {
            QTreeWidgetItem *node = nodeAt(*first, path);
            QVERIFY2(node, qPrintable(path));
            node->setCheckState(0, Qt::Checked);
            // Hashes are collected in the order the boxes were checked and sorted below, so the
            // saved text is expected in hash order, not tree order.
            names << GetMD5(NodeData(*node).EntryID);
        }
        WriteCheckedNodes(*first, *m_form, FoldersVSTName);
        names.sort();
        const QString key = CheckedFoldersKey(FoldersVSTName, m_personalId);
        // The key lives in the "MainForm\\" section of the underlying storage. valueExists also
        // holds for the empty row, where readString alone could not tell an empty value from a
        // missing one.
        QVERIFY(m_form->store().valueExists(QStringLiteral("MainForm\\") + key));
        QCOMPARE(m_form->readString(key, "missing"), names.join(','));

        const auto tree = loadTree();
        // Every row lists its paths in tree pre-order, so they compare directly with checkedPaths.
        QCOMPARE(checkedPaths(*tree), checked);
        for (const QString &path : expanded)
            QVERIFY2(nodeAt(*tree, path)->isExpanded(), qPrintable(path));
    }

    // The hashes of "one" and "two" match no folder. The archive is never expanded, so writing the
    // personal store's marks must leave this saved text untouched.
    void storeNeverExpandedKeepsItsSavedMarks()
    {
        const QString saved = GetMD5(u"one") + u',' + GetMD5(u"two");
        const QString key = CheckedFoldersKey(FoldersVSTName, m_archiveId);
        m_form->writeString(key, saved);
        {
            const auto tree = loadTree();
            nodeAt(*tree, "Personal Folders/Drafts")->setCheckState(0, Qt::Checked);
            WriteCheckedNodes(*tree, *m_form, FoldersVSTName);
        }
        // What reached config.xml, read by another store on the same file.
        XmlStorage reread(XmlStorage::configOptions());
        reread.setFileName(configFile());
        FormStorage form(reread);
        QCOMPARE(form.readString(key), saved);
        // Only Drafts is checked, so the personal key holds a single hash with no comma.
        QCOMPARE(form.readString(CheckedFoldersKey(FoldersVSTName, m_personalId)),
                 GetMD5(m_session->Stores()->Item(1)->GetDefaultFolder(olFolderDrafts)->EntryID()));
    }

    void clickingABoxNeverChangesIt_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("checked");
        QTest::newRow("unchecked folder") << "Personal Folders/Inbox" << false;
        QTest::newRow("checked folder") << "Personal Folders/Calendar" << true;
        QTest::newRow("store") << "Personal Folders" << false;
    }
    void clickingABoxNeverChangesIt()
    {
        QFETCH(QString, path);
        QFETCH(bool, checked);
        // Built without the expansion handler; setUpFoldersVST returns the delegate whose checking
        // signal reports each refused change.
        auto tree = std::make_unique<QTreeWidget>();
        TFoldersVSTDelegate &delegate = setUpFoldersVST(*tree);
        const ComPtr<IRDOStores> stores = m_session->Stores();
        LoadStores(*tree, *stores, *m_session, *m_form);
        tree->resize(400, 600);
        tree->show();
        QVERIFY(QTest::qWaitForWindowExposed(tree.get()));
        QTreeWidgetItem *node = nodeAt(*tree, path);
        const Qt::CheckState state = checked ? Qt::Checked : Qt::Unchecked;
        node->setCheckState(0, state);
        // The item is not user-checkable, so Qt's own toggling never applies and the state changes
        // only through code.
        QVERIFY(!(node->flags() & Qt::ItemIsUserCheckable));
        QSignalSpy refused(&delegate, &TFoldersVSTDelegate::checking);

        // Every point across the start of the row, the box among them.
        const QRect row = tree->visualItemRect(node);
        // Twenty points, two pixels apart, each clicked and then double-clicked; the state must
        // hold after every one.
        for (int x = row.left(); x < row.left() + 40; x += 2) {
            const QPoint at(x, row.center().y());
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
            QCOMPARE(node->checkState(0), state);
        }
        // At least one click hit the box, and the first refusal carried this node as its first
        // argument.
        QVERIFY(refused.count() > 0);
        QCOMPARE(refused.first().first().value<QTreeWidgetItem *>(), node);

        tree->setCurrentItem(node);
        const int before = refused.count();
        // Space on the current item is refused as well, and is counted exactly once.
        QTest::keyClick(tree.get(), Qt::Key_Space);
        QCOMPARE(node->checkState(0), state);
        QCOMPARE(refused.count(), before + 1);
    }

    // The decoration pixmap follows DefaultItemType: image 1 for the Calendar folder and image 0
    // for the store node.
    void imagesFollowTheDefaultItemType()
    {
        const auto tree = loadTree();
        const QTreeWidgetItem *calendar = nodeAt(*tree, "Personal Folders/Calendar");
        const QTreeWidgetItem *store = tree->topLevelItem(0);
        QCOMPARE(calendar->data(0, Qt::DecorationRole).value<QPixmap>().toImage(),
                 OutlookImage(1).toImage());
        QCOMPARE(store->data(0, Qt::DecorationRole).value<QPixmap>().toImage(),
                 OutlookImage(0).toImage());
    }
};

// Creates the application and runs every private slot. The moc include is needed because Q_OBJECT
// is declared in this .cpp file.
QTEST_MAIN(TestFolderTree)
#include "tst_foldertree.moc"
