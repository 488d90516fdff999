// The folder tree: loading stores and folders, expansion, and the saved check marks.

#include "messaging/Messaging.h"
#include "platform/Exception.h"
#include "settings/CommaText.h"
#include "settings/FormStorage.h"
#include "tree/DruTree.h"

#include <QApplication>
#include <QSet>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <functional>

namespace {

// Shows the wait cursor for its lifetime.
class WaitCursor {
public:
    // The override cursor is a stack, so each nested WaitCursor pops only its own entry.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor &) = delete;
    WaitCursor &operator=(const WaitCursor &) = delete;
};

// Suspends repainting of a tree for its lifetime.
class UpdatesSuspended {
public:
    // Keeps the earlier state, so a nested suspension does not turn repainting back on early when
    // it ends.
    explicit UpdatesSuspended(QTreeWidget &tree) : m_tree(tree), m_was(tree.updatesEnabled())
    {
        m_tree.setUpdatesEnabled(false);
    }
    ~UpdatesSuspended() { m_tree.setUpdatesEnabled(m_was); }
    UpdatesSuspended(const UpdatesSuspended &) = delete;
    UpdatesSuspended &operator=(const UpdatesSuspended &) = delete;

private:
    QTreeWidget &m_tree;
    bool m_was;
};

// The nodes whose expansion is running: restoring check marks expands the store node itself,
// which must not start its expansion a second time.
QSet<const QTreeWidgetItem *> &ExpandingNodes()
{
    // A function-local static: one set shared by every tree in the process, keyed by item address.
    static QSet<const QTreeWidgetItem *> nodes;
    return nodes;
}

class ExpansionRunning {
public:
    // Inserting on construction and removing on destruction keep the set right even when the
    // expansion throws.
    explicit ExpansionRunning(const QTreeWidgetItem &node) : m_node(&node)
    {
        ExpandingNodes().insert(m_node);
    }
    ~ExpansionRunning() { ExpandingNodes().remove(m_node); }
    ExpansionRunning(const ExpansionRunning &) = delete;
    ExpansionRunning &operator=(const ExpansionRunning &) = delete;

private:
    const QTreeWidgetItem *m_node;
};

// Turns a null pointer from the library into an Exception naming `what`, so callers can chain
// calls without null checks.
template<class T> T &Required(const ComPtr<T> &object, const char *what)
{
    if (!object)
        throw Exception(
            QStringLiteral("The messaging library gave no %1").arg(QLatin1String(what)));
    return *object;
}

// Every node below `node`, depth first, each before its children.
void ForEachBelow(QTreeWidgetItem &node, const std::function<void(QTreeWidgetItem &)> &visit)
{
    // Pre-order: each child is visited before its own children, and `node` itself is not visited.
    for (int i = 0; i < node.childCount(); ++i) {
        QTreeWidgetItem &child = *node.child(i);
        visit(child);
        ForEachBelow(child, visit);
    }
}

} // namespace

QString CheckedFoldersKey(const QString &baseName, const QString &storeEntryId)
{
    // One key per store, for example baseName, a backslash, "CheckedFolders-" and the MD5 of the
    // store's entry ID.
    return baseName + QStringLiteral("\\CheckedFolders-") + GetMD5(storeEntryId);
}

void LoadStores(QTreeWidget &tree, IRDOStores &stores, IRDOSession &session, FormStorage &storage)
{
    const int count = stores.Count();
    // The store collection counts from 1 to Count.
    for (int i = 1; i <= count; ++i) {
        try {
            const ComPtr<IRDOStore> store = stores.Item(i);
            IRDOStore &s = Required(store, "store");
            TTreeNode *node = AddNode(tree, nullptr, TCheckType::None);
            // Marked as not loaded first, so that a store whose name cannot be read is never
            // taken for a loaded one (its saved check marks stay as they are).
            node->Data.StoreID = StoreNotLoaded;
            node->Data.Subject = s.Name();
            node->Data.EntryID = s.EntryID();
            const int kind = s.StoreKind();
            // Personal stores load their folders at once and open expanded, and any itemExpanded
            // handler then finds StoreID cleared and loads nothing twice. Other stores get one
            // empty placeholder child, so the tree shows an expand arrow and loading waits until
            // the user opens it.
            if (isPersonalStore(kind)) {
                FoldersVSTExpanding(tree, *node, session, storage);
                node->setExpanded(true);
                node->setCheckType(TCheckType::TriState);
            } else {
                AddNode(tree, node, TCheckType::None);
            }
        } catch (const std::exception &) {
            LoggedWhenRaised();
            // This store stays as far as it was filled; the next one loads as usual.
        }
    }
}

void LoadRFolders(QTreeWidget &tree, QTreeWidgetItem *parent, IRDOFolders &folders)
{
    ComPtr<IRDOFolder> folder = folders.GetFirst();
    // GetFirst and GetNext walk one level; recursion loads each folder's subtree before the next
    // sibling.
    while (folder) {
        try {
            TTreeNode *node = AddNode(tree, parent, TCheckType::TriState);
            // Only the low byte of the item type is kept, to fit quint8.
            node->Data.DefaultItemType = quint8(folder->DefaultItemType() & 0xFF);
            node->Data.Subject = folder->Name();
            node->Data.EntryID = folder->EntryID();
            node->Data.StoreID = folder->StoreID();
            const ComPtr<IRDOFolders> subfolders = folder->Folders();
            LoadRFolders(tree, node, Required(subfolders, "subfolders"));
        } catch (const std::exception &) {
            LoggedWhenRaised();
            // The folder keeps its node as far as it was filled.
        }
        try {
            folder = folders.GetNext();
        } catch (const std::exception &) {
            // Without this return a failed GetNext would leave `folder` unchanged and the loop
            // would load the same folder again without end.
            return; // the walk of this level ends
        }
    }
}

void FoldersVSTExpanding(QTreeWidget &tree, QTreeWidgetItem &node, IRDOSession &session,
                         FormStorage &storage)
{
    TTreeNode *store = AsTreeNode(&node);
    // Returns at once for a node that is not a TTreeNode, for a store already loaded, and for a
    // store whose expansion is running. The last case comes up when ReadCheckedNodes expands the
    // store node itself, because StoreID is cleared only at the end.
    if (store == nullptr || store->Data.StoreID != StoreNotLoaded ||
        ExpandingNodes().contains(&node))
        return;
    const ExpansionRunning running(node);
    const WaitCursor wait;
    // Removes the placeholder and anything left by an earlier failed attempt before loading
    // afresh.
    qDeleteAll(node.takeChildren());
    const ComPtr<IRDOStore> opened = session.GetStoreFromID(store->Data.EntryID);
    const ComPtr<IRDOFolder> root = Required(opened, "store").IPMRootFolder();
    const ComPtr<IRDOFolders> folders = Required(root, "top folder").Folders();
    LoadRFolders(tree, &node, Required(folders, "folders"));
    ReadCheckedNodes(tree, node, storage, FoldersVSTName);
    // Cleared only once every step above has succeeded: if one throws, StoreID stays
    // StoreNotLoaded and the next expansion starts over.
    store->Data.StoreID.clear();
}

void ConnectFoldersVSTExpanding(QTreeWidget &tree, IRDOSession &session, FormStorage &storage)
{
    QObject::connect(&tree, &QTreeWidget::itemExpanded, &tree,
                     [&tree, &session, &storage](QTreeWidgetItem *item) {
                         // An exception must not leave a slot called from Qt's event loop, so each
                         // one is logged here.
                         try {
                             FoldersVSTExpanding(tree, *item, session, storage);
                         } catch (const std::exception &) {
                             LoggedWhenRaised();
                             // Already in error.log; the store stays as it was left.
                         }
                     });
}

QTreeWidgetItem *FindNode(QTreeWidget &tree, const QString &entryId)
{
    // Depth-first over the whole tree; returns the first node whose EntryID matches, or null when
    // none does.
    for (QTreeWidgetItemIterator it(&tree); *it; ++it)
        if (NodeData(**it).EntryID == entryId)
            return *it;
    return nullptr;
}

void ReadCheckedNodes(QTreeWidget &tree, QTreeWidgetItem &storeNode, FormStorage &storage,
                      const QString &baseName)
{
    const QString key = CheckedFoldersKey(baseName, NodeData(storeNode).EntryID);
    QSet<QString> checked;
    for (const QString &name : CommaText::split(storage.readString(key)))
        checked.insert(name.toUpper()); // a sorted list that ignores case, as written
    // With nothing saved for this store, repainting is not suspended and no node changes.
    if (checked.isEmpty())
        return;
    const UpdatesSuspended suspended(tree);
    ForEachBelow(storeNode, [&checked](QTreeWidgetItem &item) {
        const TTreeNode *node = AsTreeNode(&item);
        if (node == nullptr || !checked.contains(GetMD5(node->Data.EntryID)))
            return;
        item.setCheckState(0, Qt::Checked);
        // Expanding the parent makes each checked folder visible. When that parent is the store
        // node, ExpandingNodes stops a nested expansion.
        if (item.parent() != nullptr)
            item.parent()->setExpanded(true);
    });
}

void WriteCheckedNodes(QTreeWidget &tree, FormStorage &storage, const QString &baseName)
{
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        QTreeWidgetItem &item = *tree.topLevelItem(i);
        const TTreeNode *store = AsTreeNode(&item);
        // Stores never loaded are skipped, so the marks saved for them stay in storage untouched.
        if (store == nullptr || store->Data.StoreID == StoreNotLoaded)
            continue;
        QStringList checked;
        ForEachBelow(item, [&checked](QTreeWidgetItem &below) {
            const TTreeNode *node = AsTreeNode(&below);
            // Nodes with an empty EntryID, such as the placeholder of an unopened store, are not
            // saved.
            if (node != nullptr && !node->Data.EntryID.isEmpty() &&
                below.checkState(0) == Qt::Checked)
                checked << GetMD5(node->Data.EntryID);
        });
        // Sorting and removing duplicates make the same check marks always give the same stored
        // text. An empty list is written too, which clears earlier marks.
        checked.sort();
        checked.removeDuplicates();
        storage.writeString(CheckedFoldersKey(baseName, store->Data.EntryID),
                            CommaText::join(checked));
    }
}
