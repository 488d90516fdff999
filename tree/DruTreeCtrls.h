#pragma once

#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>

class QAbstractItemView;
class QComboBox;
class QTreeWidget;
class QTreeWidgetItem;

// `TStringEditLink`: the in-place editor of the user list's rights columns 1 to 3, a list-only
// drop-down with "Allow" and "Deny". "Allow" is selected when it opens, whatever the cell held;
// its list opens at once. Enter accepts (the cell gets the chosen text through the node's edit
// text, see VSTSetText) and moves the current row down by one; Escape cancels. Column 0 gets no
// editor.
class TStringEditLink : public QStyledItemDelegate {
    Q_OBJECT
public:
    // The delegate of `tree`, which owns it.
    explicit TStringEditLink(QAbstractItemView &tree);

    // The drop-down's object name.
    static inline const QString EditName = QStringLiteral("StringEditLink");

    // PrepareEdit and BeginEdit: a new drop-down over the cell; null for columns other than 1-3.
    [[nodiscard]] QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                        const QModelIndex &index) const override;
    // Leaves the drop-down's selection as it is ("Allow" when it opened).
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    // EndEdit: the chosen text becomes the cell's new text.
    void setModelData(QWidget *editor, QAbstractItemModel *model,
                      const QModelIndex &index) const override;
    // SetBounds: the cell's rectangle.
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const override;

protected:
    bool eventFilter(QObject *object, QEvent *event) override;

private:
    void accept();
    void cancel();

    QAbstractItemView *FTree;
    mutable QPersistentModelIndex FNode; // the row and column being edited
    mutable QPointer<QComboBox> FEdit;
    // The box and its list as plain objects, for telling whose event the filter sees: it also
    // sees those of the box's own destruction, when the box is no longer a QComboBox.
    mutable QPointer<QObject> FEditObject;
    mutable QPointer<QObject> FListObject;
};

// The folder tree's delegate: a click (or Space) on a check box never changes it; `checking`
// tells the window, which shows why (FoldersVSTChecking).
class TFoldersVSTDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // The delegate of `tree`, which owns it.
    explicit TFoldersVSTDelegate(QTreeWidget &tree);

signals:
    // The user tried to change the box of `node`; the box is as it was.
    void checking(QTreeWidgetItem *node);

protected:
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

private:
    QTreeWidget &m_tree;
};

// Sets up `tree` as the folder tree: object name "FoldersVST", one column without a header, whole
// rows selected, expand and collapse by double click, OutlookImages shown, check boxes refused
// to the user. Returns the delegate (owned by the tree) whose `checking` the window connects.
TFoldersVSTDelegate &setUpFoldersVST(QTreeWidget &tree);

// Sets up `tree` as the user list: object name "ItemsVST", columns "User email" 184, "Modify" 50,
// "Read" 50, "Write" 50; visible, movable header whose click sorts (FVSTHeaderClick); whole rows
// selected; a click in a rights cell (or F2) opens its TStringEditLink. Returns the editor
// delegate (owned by the tree).
TStringEditLink &setUpItemsVST(QTreeWidget &tree);
