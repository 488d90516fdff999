/*
 * Tests how LoadStores and FoldersVSTExpanding behave when calls on a fake messaging session fail.
 * makeProfile rebuilds the fake profile before every test, and fail marks one named call of one
 * fake object as failing. dump renders a tree as compact text, so each case compares a single
 * string, and load wires a tree as the main window does. Most failures during loading are absorbed
 * for that store or folder only. A failing store Count and direct calls to FoldersVSTExpanding let
 * ComError through.
 */
#include "FakeMessaging.h"
#include "settings/FormStorage.h"
#include "settings/XmlStorage.h"
#include "tree/DruTree.h"
#include "tree/DruTreeCtrls.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

// The folder tree when calls into the messaging library fail: every store and every folder is a
// step of its own.
class TestTreeFailures : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::unique_ptr<XmlStorage> m_config;
    std::unique_ptr<FormStorage> m_form;
    ComPtr<FakeSession> m_session;
    ComPtr<FakeStore> m_mine;
    ComPtr<FakeStore> m_shared;

    // "Mine" (kind 2): Inbox (Sub), Calendar, Tasks; "Shared" (kind 4): Docs.
    void makeProfile()
    {
        m_session = makeCom<FakeSession>();
        m_mine = makeCom<FakeStore>();
        m_mine->name = "Mine";
        m_mine->entryId = "S-Mine";
        m_mine->root->storeId = m_mine->entryId;
        m_mine->root->add("Inbox").add("Sub");
        m_mine->root->add("Calendar", 1);
        // 0x103 shows as ":3", since only the low byte is kept.
        m_mine->root->add("Tasks", 0x103);
        m_shared = makeCom<FakeStore>();
        m_shared->name = "Shared";
        m_shared->entryId = "S-Shared";
        m_shared->kind = 4;
        m_shared->root->storeId = m_shared->entryId;
        m_shared->root->add("Docs", 5);
        m_session->stores->stores = {m_mine, m_shared};
    }
    FakeFolder &folder(const ComPtr<FakeStore> &store, const QString &name)
    {
        for (const ComPtr<IRDOFolder> &f : store->root->subfolders->folders) {
            // Assumes every subfolder of the fake root is a FakeFolder.
            auto &fake = static_cast<FakeFolder &>(*f);
            if (fake.name == name)
                return fake;
        }
        // qFatal ends the run when no folder has that name, so no return follows.
        qFatal("no folder %s", qPrintable(name));
    }
    // Makes `call` of `target` fail: "stores.1", "session", "store", "root", "root/subfolders",
    // or a top-level folder of Mine ("Inbox", "Inbox/subfolders").
    void fail(const QString &target, const QString &call)
    {
        // For "stores" the call is a position: "1" makes the first store, Mine, impossible to get.
        if (target == "stores")
            m_session->stores->failingPositions.insert(call.toInt());
        else if (target == "session")
            m_session->failing.insert(call);
        else if (target == "store")
            m_mine->failing.insert(call);
        else if (target == "root")
            m_mine->root->failing.insert(call);
        else if (target == "root/subfolders")
            m_mine->root->subfolders->failing.insert(call);
        else if (target.endsWith("/subfolders"))
            folder(m_mine, target.section('/', 0, 0)).subfolders->failing.insert(call);
        else
            folder(m_mine, target).failing.insert(call);
    }

    // Subject ("_" when empty), "*" while not loaded, "[]" with a box, ":kind" for a folder's
    // item kind, then the children in parentheses.
    static QString dump(const QTreeWidgetItem &item)
    {
        // Assumes every item was created as a TTreeNode by the tree code.
        const TTreeNode &node = static_cast<const TTreeNode &>(item);
        QString text = node.Data.Subject.isEmpty() ? QStringLiteral("_") : node.Data.Subject;
        // For example, an unloaded Shared with its empty child dumps as "Shared*(_)".
        if (node.Data.StoreID == StoreNotLoaded)
            text += '*';
        if (node.checkType() != TCheckType::None)
            text += QStringLiteral("[]");
        if (node.Data.DefaultItemType != 0)
            text += ':' + QString::number(node.Data.DefaultItemType);
        QStringList children;
        for (int i = 0; i < item.childCount(); ++i)
            children << dump(*item.child(i));
        if (!children.isEmpty())
            text += '(' + children.join(", ") + ')';
        return text;
    }
    static QString dump(const QTreeWidget &tree)
    {
        QStringList nodes;
        for (int i = 0; i < tree.topLevelItemCount(); ++i)
            nodes << dump(*tree.topLevelItem(i));
        return nodes.join(", ");
    }
    [[nodiscard]] std::unique_ptr<QTreeWidget> load()
    {
        auto tree = std::make_unique<QTreeWidget>();
        setUpFoldersVST(*tree);
        ConnectFoldersVSTExpanding(*tree, *m_session, *m_form);
        LoadStores(*tree, *m_session->stores, *m_session, *m_form);
        return tree;
    }

private slots:
    void initTestCase()
    {
        m_config = std::make_unique<XmlStorage>(XmlStorage::configOptions());
        m_config->setFileName(m_dir.filePath("config.xml"));
        m_form = std::make_unique<FormStorage>(*m_config);
    }
    void init() { makeProfile(); }

    void loading_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("tree");
        const QString mineFolders = "Inbox[](Sub[]), Calendar[]:1, Tasks[]:3";
        QTest::newRow("nothing fails; a kind's low byte is kept")
            << ""
            << ""
            << "Mine[](" + mineFolders + "), Shared*(_)";
        QTest::newRow("a store that cannot be got is skipped") << "stores"
                                                               << "1"
                                                               << "Shared*(_)";
        // When Name fails, the node stays empty and unloaded with no children, while Shared still
        // loads normally.
        QTest::newRow("a store whose name fails stays an empty node") << "store"
                                                                      << "Name"
                                                                      << "_*, Shared*(_)";
        QTest::newRow("a store whose kind fails keeps its name, nothing more")
            << "store"
            << "StoreKind"
            << "Mine*, Shared*(_)";
        QTest::newRow("a store that cannot be opened stays unloaded, without a box")
            << "session"
            << "GetStoreFromID"
            << "Mine*, Shared*(_)";
        QTest::newRow("top folders that cannot be listed") << "root"
                                                           << "Folders"
                                                           << "Mine*, Shared*(_)";
        QTest::newRow("first top folder that cannot be got") << "root/subfolders"
                                                             << "GetFirst"
                                                             << "Mine*, Shared*(_)";
        // After the first folder, GetNext fails, so only Inbox remains; Inbox's own walk uses
        // another collection and still finds Sub.
        QTest::newRow("a failing GetNext ends that level") << "root/subfolders"
                                                           << "GetNext"
                                                           << "Mine[](Inbox[](Sub[])), Shared*(_)";
        QTest::newRow("a folder whose name fails keeps its node as filled")
            << "Calendar"
            << "Name"
            << "Mine[](Inbox[](Sub[]), _[]:1, Tasks[]:3), Shared*(_)";
        // Calendar keeps its box but shows neither its name nor its kind.
        QTest::newRow("a folder whose kind fails keeps an empty node")
            << "Calendar"
            << "DefaultItemType"
            << "Mine[](Inbox[](Sub[]), _[], Tasks[]:3), Shared*(_)";
        QTest::newRow("a folder whose subfolders fail keeps no children")
            << "Inbox"
            << "Folders"
            << "Mine[](Inbox[], Calendar[]:1, Tasks[]:3), Shared*(_)";
        QTest::newRow("a subfolder walk that cannot start")
            << "Inbox/subfolders"
            << "GetFirst"
            << "Mine[](Inbox[], Calendar[]:1, Tasks[]:3), Shared*(_)";
    }
    void loading()
    {
        QFETCH(QString, target);
        QFETCH(QString, call);
        // An empty target means nothing fails.
        if (!target.isEmpty())
            fail(target, call);
        const auto tree = load();
        QTEST(dump(*tree), "tree");
    }

    void storeKinds_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("tree");
        const QString loaded = "Mine[](Inbox[](Sub[]), Calendar[]:1, Tasks[]:3)";
        QTest::newRow("kind 1 loads at once") << 1 << loaded;
        QTest::newRow("kind 2 loads at once") << 2 << loaded;
        // Only kinds 1 and 2 load at once and expand; kinds 0 and 3 stay unloaded with one empty
        // child.
        QTest::newRow("kind 0 waits") << 0 << "Mine*(_)";
        QTest::newRow("kind 3 waits") << 3 << "Mine*(_)";
    }
    void storeKinds()
    {
        QFETCH(int, kind);
        m_mine->kind = kind;
        // Only Mine is listed, so it is top-level node 0.
        m_session->stores->stores = {m_mine};
        const auto tree = load();
        QTEST(dump(*tree), "tree");
        QCOMPARE(tree->topLevelItem(0)->isExpanded(), kind == 1 || kind == 2);
    }

    void countThatFailsReachesTheCaller()
    {
        // The failure reaches the caller before any node is added.
        m_session->stores->failing.insert("Count");
        QTreeWidget tree;
        QVERIFY_THROWS_EXCEPTION(ComError,
                                 LoadStores(tree, *m_session->stores, *m_session, *m_form));
        QCOMPARE(tree.topLevelItemCount(), 0);
    }

    void failedExpansionLeavesTheStoreAsItWasLeft()
    {
        const auto tree = load();
        QTreeWidgetItem *shared = tree->topLevelItem(1);
        m_session->failing.insert("GetStoreFromID");

        // Through the signal the error is caught. The empty child is gone but StoreNotLoaded
        // stays, so "Shared*(_)" becomes "Shared*".
        shared->setExpanded(true); // by the user: nothing escapes
        QCOMPARE(dump(*shared), QString("Shared*"));
        QVERIFY_THROWS_EXCEPTION(ComError,
                                 FoldersVSTExpanding(*tree, *shared, *m_session, *m_form));

        m_session->failing.clear();
        // Once the call succeeds, the same node loads: its star clears and, being a store node, it
        // gets no box.
        FoldersVSTExpanding(*tree, *shared, *m_session, *m_form);
        QCOMPARE(dump(*shared), QString("Shared(Docs[]:5)"));
    }

    void expandingALoadedNodeDoesNothing()
    {
        const auto tree = load();
        QTreeWidgetItem *mine = tree->topLevelItem(0);
        // With GetStoreFromID failing, these calls could not load anything; the unchanged dump
        // shows that loaded nodes, store or folder, are left alone.
        m_session->failing.insert("GetStoreFromID");
        FoldersVSTExpanding(*tree, *mine, *m_session, *m_form);
        FoldersVSTExpanding(*tree, *mine->child(0), *m_session, *m_form);
        QCOMPARE(dump(*mine), QString("Mine[](Inbox[](Sub[]), Calendar[]:1, Tasks[]:3)"));
    }
};

QTEST_MAIN(TestTreeFailures)
#include "tst_treefailures.moc"
