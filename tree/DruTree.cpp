/*
 * Implements the node shared by the folder tree and the user list, and the functions that read,
 * write, picture and sort its record. A TTreeNode answers the view's data and setData calls from
 * its TTreeData and its own check state, not from QTreeWidgetItem's stored values. So VSTGetText,
 * VSTSetText and FVSTGetImageIndex decide what every cell shows. Sorting goes through operator<,
 * which passes the tree's sort column to FVSTCompareNodes, and FVSTHeaderClick keeps the next
 * direction as a property on the header. Column widths are saved and restored through FormStorage
 * under keys built from the view's object name.
 */
#include "tree/DruTree.h"

#include "platform/Exception.h"
#include "settings/FormStorage.h"

#include <QCryptographicHash>
#include <QHeaderView>
#include <QTreeWidget>

#include <memory>

namespace {

// The header property that holds the direction of the next header click.
constexpr char SortDirectionProperty[] = "DruSortDirection";
// The tree property that makes nodes show OutlookImages (set by setUpFoldersVST).
constexpr char OutlookImagesProperty[] = "DruOutlookImages";

// Orders an unset date-time before a set one and treats two unset ones as equal; otherwise it
// compares milliseconds since the epoch.
int CompareDateTime(const QDateTime &a, const QDateTime &b)
{
    if (a.isValid() != b.isValid())
        return a.isValid() ? 1 : -1;
    if (!a.isValid())
        return 0;
    return CompareInteger(a.toMSecsSinceEpoch(), b.toMSecsSinceEpoch());
}

} // namespace

QString GetMD5(QStringView text)
{
    // One byte per UTF-16 code unit, so two texts that differ only in non-ASCII characters give
    // the same digest.
    QByteArray bytes(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        bytes[i] = unit < 128 ? char(unit) : '?';
    }
    return QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

int CompareText(QStringView a, QStringView b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a.at(i).unicode();
        char16_t y = b.at(i).unicode();
        // Only ASCII a-z is folded; accented letters and their capitals stay different units.
        if (x >= 'a' && x <= 'z')
            x -= 'a' - 'A';
        if (y >= 'a' && y <= 'z')
            y -= 'a' - 'A';
        if (x != y)
            return int(x) - int(y);
    }
    // When all shared units are equal, ab against abc returns -1 and equal texts return 0.
    return int(a.size() - b.size());
}

int CompareInteger(qint64 a, qint64 b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// ---- TTreeNode ----

TTreeNode::TTreeNode(TCheckType checkType) : QTreeWidgetItem(Type), m_checkType(checkType)
{
    // The flags depend on the check type, so they are set at construction. The item type Type is
    // what AsTreeNode tests for.
    updateFlags();
}

void TTreeNode::setCheckType(TCheckType checkType)
{
    m_checkType = checkType;
    updateFlags();
    // Lets the view repaint, since the box appears or disappears with the type.
    emitDataChanged();
}

void TTreeNode::updateFlags()
{
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (m_checkType == TCheckType::Plain)
        flags |= Qt::ItemIsUserCheckable | Qt::ItemIsEditable;
    setFlags(flags);
}

QVariant TTreeNode::data(int column, int role) const
{
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return VSTGetText(Data, column);
    case Qt::DecorationRole: {
        const QTreeWidget *tree = treeWidget();
        // Pictures appear only in a tree flagged by setOutlookImagesShown; a node outside any tree
        // shows none.
        if (tree == nullptr || !tree->property(OutlookImagesProperty).toBool())
            return {};
        const TVTImageKind kind = isSelected() ? TVTImageKind::Selected : TVTImageKind::Normal;
        const QPixmap image = OutlookImage(FVSTGetImageIndex(Data, kind, column));
        // An index outside 0-7 gives a null pixmap, which is reported as no decoration instead of
        // an empty picture.
        return image.isNull() ? QVariant() : QVariant(image);
    }
    case Qt::CheckStateRole:
        if (column == 0 && m_checkType != TCheckType::None)
            return int(m_checkState);
        return {};
    default:
        return QTreeWidgetItem::data(column, role);
    }
}

void TTreeNode::setData(int column, int role, const QVariant &value)
{
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        // The text lives only in the record. Columns that VSTSetText ignores still signal a
        // change.
        VSTSetText(Data, column, value.toString());
        emitDataChanged();
        return;
    case Qt::CheckStateRole:
        if (column != 0)
            return;
        // Any value other than Checked, PartiallyChecked included, is stored as Unchecked, so a
        // box never shows a third state.
        m_checkState = value.toInt() == int(Qt::Checked) ? Qt::Checked : Qt::Unchecked;
        emitDataChanged();
        return;
    default:
        QTreeWidgetItem::setData(column, role, value);
    }
}

bool TTreeNode::operator<(const QTreeWidgetItem &other) const
{
    // Against an item of another type, the base comparison of the display text applies.
    if (other.type() != Type)
        return QTreeWidgetItem::operator<(other);
    const QTreeWidget *tree = treeWidget();
    // A node outside any tree has no sort column, so column 0 (Subject) is used.
    const int column = tree != nullptr ? tree->sortColumn() : 0;
    return FVSTCompareNodes(Data, static_cast<const TTreeNode &>(other).Data, column) < 0;
}

TTreeNode *AddNode(QTreeWidget &tree, QTreeWidgetItem *parent, TCheckType checkType)
{
    // The unique_ptr owns the node until the parent or the tree takes it, after which the returned
    // pointer is valid only as long as that owner keeps it.
    auto node = std::make_unique<TTreeNode>(checkType);
    TTreeNode *added = node.get();
    if (parent != nullptr)
        parent->addChild(node.release());
    else
        tree.addTopLevelItem(node.release());
    return added;
}

TTreeNode *AsTreeNode(QTreeWidgetItem *item)
{
    return item != nullptr && item->type() == TTreeNode::Type ? static_cast<TTreeNode *>(item)
                                                              : nullptr;
}

TTreeData &NodeData(QTreeWidgetItem &item)
{
    TTreeNode *node = AsTreeNode(&item);
    if (node == nullptr)
        throw Exception(QStringLiteral("The item is not a node of a folder tree or user list"));
    return node->Data;
}

QString VSTGetText(const TTreeData &data, int column)
{
    switch (column) {
    case -1:
    case 0:
        return data.Subject;
    case 1:
        return data.Folder;
    case 2:
        return data.EntryID;
    case 3:
        return data.Restore;
    default:
        return {};
    }
}

void VSTSetText(TTreeData &data, int column, const QString &text)
{
    switch (column) {
    case 1:
        data.Folder = text;
        break;
    case 2:
        data.EntryID = text;
        break;
    case 3:
        data.Restore = text;
        break;
    default:
        break;
    }
}

int FVSTGetImageIndex(const TTreeData &data, TVTImageKind kind, int column, int current)
{
    if (kind != TVTImageKind::Normal && kind != TVTImageKind::Selected)
        return current;
    // Column -1 or 0 gets the kind code, for example 5, and the normal and selected kinds give the
    // same index.
    return column <= 0 ? int(data.DefaultItemType) : -1;
}

int FVSTCompareNodes(const TTreeData &a, const TTreeData &b, int column)
{
    switch (column) {
    case -1:
    case 0:
        return CompareText(a.Subject, b.Subject);
    case 1:
        return CompareText(a.Folder, b.Folder);
    case 2:
        return CompareDateTime(a.CreationTime, b.CreationTime);
    case 3:
        return CompareDateTime(a.LastModificationTime, b.LastModificationTime);
    case 4:
        return CompareInteger(a.Size, b.Size);
    default:
        return 0;
    }
}

Qt::SortOrder HeaderSortDirection(const QTreeWidget &tree)
{
    const QVariant saved = tree.header()->property(SortDirectionProperty);
    // Before any click the direction is ascending.
    return saved.isValid() ? Qt::SortOrder(saved.toInt()) : Qt::AscendingOrder;
}

void FVSTHeaderClick(QTreeWidget &tree, int column)
{
    const Qt::SortOrder order = HeaderSortDirection(tree);
    // sortItems sorts every level once and does not turn on the view's automatic sorting, so rows
    // added later are not placed.
    tree.sortItems(column, order);
    const Qt::SortOrder next =
        order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    // One property serves the whole header, so a click on any column flips the direction for all
    // columns.
    tree.header()->setProperty(SortDirectionProperty, int(next));
}

int ColumnCount(const QTreeView &view)
{
    // A hidden header counts as no columns, so nothing is read or written for that view.
    if (view.isHeaderHidden() || view.model() == nullptr)
        return 0;
    return view.model()->columnCount();
}

namespace {

QString ColumnWidthKey(const QTreeView &view, int column)
{
    // Example: a view named List, column 2, gives List\Column2Width.
    return view.objectName() + QStringLiteral("\\Column") + QString::number(column) +
           QStringLiteral("Width");
}

} // namespace

void ReadColumnWidth(QTreeView &view, FormStorage &storage)
{
    const int count = ColumnCount(view);
    for (int i = 0; i < count; ++i) {
        // The current width is the default, so a missing key leaves the column as it is.
        const int width = storage.readInteger(ColumnWidthKey(view, i), view.columnWidth(i));
        // A value that is not a number reads as -1: the column keeps its width.
        if (width >= 0)
            view.setColumnWidth(i, width);
    }
}

void WriteColumnWidth(const QTreeView &view, FormStorage &storage)
{
    const int count = ColumnCount(view);
    // Uses the same keys as ReadColumnWidth, so a saved width comes back on the next read.
    for (int i = 0; i < count; ++i)
        storage.writeInteger(ColumnWidthKey(view, i), view.columnWidth(i));
}

void setOutlookImagesShown(QTreeWidget &tree)
{
    tree.setProperty(OutlookImagesProperty, true);
}
