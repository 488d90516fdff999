#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QPixmap>
#include <QString>
#include <QTreeWidgetItem>

class FormStorage;
class QTreeView;
class QTreeWidget;
struct IRDOFolders;
struct IRDOSession;
struct IRDOStores;

// The MD5 digest (RFC 1321) of a text as 32 upper-case hexadecimal digits. The text becomes one
// byte per UTF-16 code unit: a unit below 128 is that byte, any other unit (a surrogate half
// included) the byte 0x3F "?". Package, item and check-mark names are made with it, so the
// result must stay the same on every computer and in every version.
[[nodiscard]] QString GetMD5(QStringView text);

// Compares code unit by code unit after turning a-z into A-Z (no other letter is folded).
// Returns the difference of the first two units that differ; when one text is the start of the
// other, the shorter is less (a negative result) by the difference of the lengths.
[[nodiscard]] int CompareText(QStringView a, QStringView b);

// -1, 0 or 1 as a is less than, equal to or greater than b.
[[nodiscard]] int CompareInteger(qint64 a, qint64 b);

// ---- The node record of both views (the folder tree and the user list) ----

// Folder tree: a store node has DefaultItemType 0, Subject = display name, EntryID = the store's
// entry id, StoreID = "EX" until its folders are loaded, then empty. A folder node has its
// default item kind, name, entry id and its store's entry id.
// User list row: Subject = address, Folder = Modify, EntryID = Read, Restore = Write.
struct TTreeData {
    quint8 DefaultItemType = 0;
    QString Subject;
    QString Folder;
    QString EntryID;
    QString StoreID;
    QString Restore;
    QDateTime CreationTime;
    QDateTime LastModificationTime;
    int Size = 0;
    int EmptyFields = 0;
};
Q_DECLARE_METATYPE(TTreeData)

// The StoreID of a store node whose folders are not loaded yet.
inline const QString StoreNotLoaded = QStringLiteral("EX");

// The check box a node shows. Only a plain box can be changed by the user (the user list's
// enabled flag); tri-state boxes (folder tree) are set by the program alone, and only to checked
// or unchecked.
enum class TCheckType { None, TriState, Plain };

// A node of either view: a QTreeWidgetItem that holds a TTreeData record, a check type and a
// check state. Its text comes from VSTGetText, its picture (in a view set up with
// setUpFoldersVST) from FVSTGetImageIndex and OutlookImage, its order from FVSTCompareNodes.
// Writing the edit text of a column (the in-place editor) stores it with VSTSetText.
class TTreeNode : public QTreeWidgetItem {
public:
    static constexpr int Type = QTreeWidgetItem::UserType + 0x4454; // "DT"

    explicit TTreeNode(TCheckType checkType);

    TTreeData Data;

    [[nodiscard]] TCheckType checkType() const { return m_checkType; }
    // Changes the box; the check state is kept.
    void setCheckType(TCheckType checkType);

    [[nodiscard]] QVariant data(int column, int role) const override;
    void setData(int column, int role, const QVariant &value) override;
    [[nodiscard]] bool operator<(const QTreeWidgetItem &other) const override;

private:
    void updateFlags();

    TCheckType m_checkType;
    Qt::CheckState m_checkState = Qt::Unchecked;
};

// Adds a node as the last child of `parent`, or as the last top-level node when parent is null.
// The tree (or the parent) owns it. A plain box makes the row checkable and editable by the user.
TTreeNode *AddNode(QTreeWidget &tree, QTreeWidgetItem *parent, TCheckType checkType);

// The node of an item, or null when the item is not a TTreeNode (or is null).
[[nodiscard]] TTreeNode *AsTreeNode(QTreeWidgetItem *item);
// The record of an item that must be a TTreeNode; throws Exception otherwise.
[[nodiscard]] TTreeData &NodeData(QTreeWidgetItem &item);

// Column 0 (or -1, no column): Subject; 1: Folder; 2: EntryID; 3: Restore; any other: empty.
[[nodiscard]] QString VSTGetText(const TTreeData &data, int column);
// The reverse for an edited cell: 1 sets Folder, 2 EntryID, 3 Restore; any other column (the
// address in column 0 included) stores nothing.
void VSTSetText(TTreeData &data, int column, const QString &text);

// The picture a view asks a node for.
enum class TVTImageKind { Normal, Selected, State, Overlay };

// The image index of a node: for the normal and the selected picture of column 0 (or -1, no
// column) the node's DefaultItemType; for other columns none (-1); for other image kinds
// `current`, unchanged. (Pictures are never ghosted.)
[[nodiscard]] int FVSTGetImageIndex(const TTreeData &data, TVTImageKind kind, int column,
                                    int current = -1);

// `OutlookImages`: the 16 x 16 picture of a default item kind code 0-7 (0 mail, 1 appointment,
// 2 contact, 3 task, 4 journal, 5 note, 6 post, 7 distribution list); a null pixmap for any
// other index. Needs a QGuiApplication.
[[nodiscard]] QPixmap OutlookImage(int index);
// Makes the nodes of `tree` show their OutlookImage in column 0 (the folder tree does).
void setOutlookImagesShown(QTreeWidget &tree);

// Sorting order of two records by a column: 0 or -1 Subject and 1 Folder by CompareText, 2
// CreationTime and 3 LastModificationTime as date-times (an unset one first), 4 Size by
// CompareInteger, any other column equal. Negative, zero or positive.
[[nodiscard]] int FVSTCompareNodes(const TTreeData &a, const TTreeData &b, int column);

// A header click: sorts every level of the tree once by `column` in the header's current
// direction, then switches that direction (one for all columns; the first click sorts
// ascending). Rows added later are not placed in order; no sort mark is shown.
void FVSTHeaderClick(QTreeWidget &tree, int column);
// The direction the next header click sorts in.
[[nodiscard]] Qt::SortOrder HeaderSortDirection(const QTreeWidget &tree);

// The number of columns as the settings count them: 0 for a view whose header is hidden (the
// folder tree has no columns), else the model's column count.
[[nodiscard]] int ColumnCount(const QTreeView &view);
// Sets each column's width from view name + "\Column" + i + "Width" (below the form's key), the
// current width being the default.
void ReadColumnWidth(QTreeView &view, FormStorage &storage);
// Saves each column's width under the same keys.
void WriteColumnWidth(const QTreeView &view, FormStorage &storage);

// ---- The folder tree ----

// The base name every caller passes to ReadCheckedNodes and WriteCheckedNodes.
inline const QString FoldersVSTName = QStringLiteral("FoldersVST");

// The key of a store's saved check marks: base name + "\CheckedFolders-" + GetMD5(store id).
[[nodiscard]] QString CheckedFoldersKey(const QString &baseName, const QString &storeEntryId);

// Adds one top-level node per store, position 1 to Count. A store of kind 1 or 2 is loaded at
// once (FoldersVSTExpanding), expanded and given a tri-state box; any other store gets no box
// and one empty placeholder child. Each store is one guarded step: a failure leaves that store
// as far as it was filled (without its box) and goes on with the next. Only a failure of Count
// reaches the caller.
void LoadStores(QTreeWidget &tree, IRDOStores &stores, IRDOSession &session, FormStorage &storage);

// Adds below `parent` one node with a tri-state box per folder of the collection, in the
// library's order, each with all its subfolders. A folder that fails keeps its node as far as it
// was filled; a failure of GetNext ends this level; a failure of GetFirst reaches the caller.
void LoadRFolders(QTreeWidget &tree, QTreeWidgetItem *parent, IRDOFolders &folders);

// The expansion of a folder-tree node. For a store node whose StoreID is "EX", with the wait
// cursor shown: deletes its children (the placeholder), opens the store by EntryID, loads its
// top-level folders, restores their check marks (base name FoldersVSTName) and empties StoreID.
// Other nodes, or a node whose expansion is already running, are left alone. Failures reach
// the caller and leave the store as far as it got.
void FoldersVSTExpanding(QTreeWidget &tree, QTreeWidgetItem &node, IRDOSession &session,
                         FormStorage &storage);

// Runs FoldersVSTExpanding whenever the user expands a node of `tree`. A failure is dropped
// (the exception logger has written it to error.log); the store stays as it was left. The
// session and the storage must outlive the tree.
void ConnectFoldersVSTExpanding(QTreeWidget &tree, IRDOSession &session, FormStorage &storage);

// The first node of `tree` (in tree order) whose EntryID is `entryId`, or null.
[[nodiscard]] QTreeWidgetItem *FindNode(QTreeWidget &tree, const QString &entryId);

// Restores the saved check marks below `storeNode`: every node (depth first) whose
// GetMD5(EntryID) is in the saved list is checked and its parent expanded. Others keep their
// state.
void ReadCheckedNodes(QTreeWidget &tree, QTreeWidgetItem &storeNode, FormStorage &storage,
                      const QString &baseName);

// For every loaded store (StoreID not "EX"), writes the sorted GetMD5(EntryID) of its checked
// nodes (those with an entry id) as comma text, an empty list included. Stores never loaded
// keep what the file holds.
void WriteCheckedNodes(QTreeWidget &tree, FormStorage &storage, const QString &baseName);
