/*
 * Two delegates and their set-up functions for a pair of tree widgets. setUpItemsVST makes a
 * four-column list whose columns 1 to 3 are edited through TStringEditLink. There a click or the
 * edit key opens a non-editable combo box, its popup opens right after, and its event filter turns
 * Enter into commit-and-close and Escape into close. setUpFoldersVST makes a one-column tree whose
 * TFoldersVSTDelegate swallows clicks and Space on the check boxes of items that are not
 * user-checkable, and reports them through `checking`. Each function makes the tree the parent of
 * its delegate and returns the delegate for connecting.
 */
#include "tree/DruTreeCtrls.h"

#include "tree/DruTree.h"
#include "tree/SharingSettings.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTreeWidget>

namespace {

// Columns 1 to 3 inclusive hold rights; column 0 ("User email" in setUpItemsVST) is never edited.
constexpr int FirstRightsColumn = 1;
constexpr int LastRightsColumn = 3;

bool IsRightsColumn(int column)
{
    return column >= FirstRightsColumn && column <= LastRightsColumn;
}

} // namespace

// ---- TStringEditLink ----

TStringEditLink::TStringEditLink(QAbstractItemView &tree) : QStyledItemDelegate(&tree), FTree(&tree)
{
}

QWidget *TStringEditLink::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                       const QModelIndex &index) const
{
    // Returning null leaves the cell without an editor, so column 0 stays read-only even when the
    // edit key is pressed on it.
    if (!IsRightsColumn(index.column()))
        return nullptr;
    auto *box = new QComboBox(parent); // owned by the view, which releases it after the edit
    box->setObjectName(EditName);
    box->setEditable(false);
    // Index 0 is AllowRight, so every edit starts on it whatever the cell held, and the empty
    // setEditorData leaves it so.
    box->addItems({AllowRight, DenyRight});
    box->setCurrentIndex(0);
    // Both the box and its popup list are filtered, because while the list is open the keys go to
    // the list, not the box.
    box->installEventFilter(const_cast<TStringEditLink *>(this));
    box->view()->installEventFilter(const_cast<TStringEditLink *>(this));
    // These members are mutable because this method is const; they hold only the latest editor,
    // which accept and cancel act on.
    FNode = index;
    FEdit = box;
    FEditObject = box;
    FListObject = box->view();
    // BeginEdit: the view shows the box and gives it the focus; then its list opens.
    QMetaObject::invokeMethod(
        box,
        [box] {
            // Queued so it runs after the view has placed and shown the box; a box hidden by then
            // gets no popup.
            if (box->isVisible())
                box->showPopup();
        },
        Qt::QueuedConnection);
    return box;
}

void TStringEditLink::setEditorData(QWidget *, const QModelIndex &) const {}

void TStringEditLink::setModelData(QWidget *editor, QAbstractItemModel *model,
                                   const QModelIndex &index) const
{
    if (auto *box = qobject_cast<QComboBox *>(editor))
        model->setData(index, box->currentText(), Qt::EditRole);
}

void TStringEditLink::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                           const QModelIndex &) const
{
    editor->setGeometry(option.rect);
}

void TStringEditLink::accept()
{
    // Called from eventFilter only for events of the open editor, so FEdit is set here.
    QComboBox *box = FEdit;
    box->hidePopup();
    // commitData makes the view call setModelData, which has to happen before closeEditor releases
    // the box.
    emit commitData(box);
    emit closeEditor(box, QAbstractItemDelegate::NoHint);
    // The focus goes back to the tree so that the posted Down key reaches it.
    FTree->setFocus();
    // The focus moves to the next row once the edit has ended.
    QCoreApplication::postEvent(FTree,
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
}

void TStringEditLink::cancel()
{
    QComboBox *box = FEdit;
    box->hidePopup();
    // RevertModelCache without commitData: the cell keeps its old text.
    emit closeEditor(box, QAbstractItemDelegate::RevertModelCache);
    FTree->setFocus();
}

bool TStringEditLink::eventFilter(QObject *object, QEvent *event)
{
    // The QPointer members turn null once their object is destroyed, so events from an editor that
    // is gone fall through to the default handling.
    const bool isBox = FEditObject != nullptr && object == FEditObject.data();
    const bool isList = FListObject != nullptr && object == FListObject.data();
    if (!isBox && !isList)
        return QStyledItemDelegate::eventFilter(object, event);
    if (event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // In the open list the highlighted row is not yet the box's choice; copying it first
            // makes Enter commit the entry the user sees highlighted.
            if (isList && FEdit->view()->currentIndex().isValid())
                FEdit->setCurrentIndex(FEdit->view()->currentIndex().row());
            accept();
            return true;
        case Qt::Key_Escape:
            cancel();
            return true;
        default:
            break;
        }
    }
    // The open list works as usual; the box's own events go through the default handling.
    return isList ? false : QStyledItemDelegate::eventFilter(object, event);
}

// ---- TFoldersVSTDelegate ----

TFoldersVSTDelegate::TFoldersVSTDelegate(QTreeWidget &tree)
    : QStyledItemDelegate(&tree), m_tree(tree)
{
    // Registration lets `checking`, whose argument is a QTreeWidgetItem pointer, travel through
    // queued connections.
    qRegisterMetaType<QTreeWidgetItem *>();
}

bool TFoldersVSTDelegate::editorEvent(QEvent *event, QAbstractItemModel *model,
                                      const QStyleOptionViewItem &option, const QModelIndex &index)
{
    // Only items that show a check box but are not user-checkable are intercepted; every other
    // item gets the default handling.
    const bool hasBox = index.data(Qt::CheckStateRole).isValid();
    if (!hasBox || (index.flags() & Qt::ItemIsUserCheckable))
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QWidget *widget = option.widget;
        const QStyle *style = widget != nullptr ? widget->style() : QApplication::style();
        const QRect box =
            style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, widget);
        if (!box.contains(static_cast<QMouseEvent *>(event)->position().toPoint()))
            break;
        // A press or double click on the box is swallowed without a signal, so one click emits
        // `checking` once, on release. A click beside the box goes on to the default handling.
        if (event->type() == QEvent::MouseButtonRelease)
            emit checking(m_tree.itemFromIndex(index));
        return true;
    }
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // Space and Select are the keys the default handling would use to toggle the box.
        if (key != Qt::Key_Space && key != Qt::Key_Select)
            break;
        emit checking(m_tree.itemFromIndex(index));
        return true;
    }
    default:
        break;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

// ---- Set-up ----

TFoldersVSTDelegate &setUpFoldersVST(QTreeWidget &tree)
{
    tree.setObjectName(FoldersVSTName);
    tree.setColumnCount(1);
    tree.setHeaderHidden(true);
    tree.setSelectionBehavior(QAbstractItemView::SelectRows);
    tree.setSelectionMode(QAbstractItemView::SingleSelection);
    tree.setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree.setExpandsOnDoubleClick(true);
    tree.setIconSize(QSize(16, 16));
    tree.setContextMenuPolicy(Qt::CustomContextMenu);
    setOutlookImagesShown(tree);
    auto *delegate = new TFoldersVSTDelegate(tree); // owned by the tree
    tree.setItemDelegate(delegate);
    return *delegate;
}

TStringEditLink &setUpItemsVST(QTreeWidget &tree)
{
    tree.setObjectName(QStringLiteral("ItemsVST"));
    tree.setColumnCount(4);
    tree.setHeaderLabels({QStringLiteral("User email"), QStringLiteral("Modify"),
                          QStringLiteral("Read"), QStringLiteral("Write")});
    const int widths[] = {184, 50, 50, 50};
    for (int i = 0; i < 4; ++i)
        tree.setColumnWidth(i, widths[i]);
    tree.setHeaderHidden(false);
    tree.setRootIsDecorated(false);
    // Sorting by the widget stays off; a header click instead calls FVSTHeaderClick with the
    // clicked logical column.
    tree.setSortingEnabled(false);
    QHeaderView *header = tree.header();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(false);
    header->setStretchLastSection(false);
    QObject::connect(header, &QHeaderView::sectionClicked, &tree,
                     [&tree](int column) { FVSTHeaderClick(tree, column); });
    tree.setSelectionBehavior(QAbstractItemView::SelectRows);
    tree.setSelectionMode(QAbstractItemView::SingleSelection);
    // Keyboard editing comes through the edit key. Mouse editing comes from the itemClicked
    // handler below, which opens rights cells only.
    tree.setEditTriggers(QAbstractItemView::EditKeyPressed);
    tree.setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(&tree, &QTreeWidget::itemClicked, &tree,
                     [&tree](QTreeWidgetItem *item, int column) {
                         if (item != nullptr && IsRightsColumn(column))
                             tree.editItem(item, column);
                     });
    auto *editor = new TStringEditLink(tree); // owned by the tree
    tree.setItemDelegate(editor);
    return *editor;
}
