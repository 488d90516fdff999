/*
 * Shows the stores and their folders as a tree in a modal dialog and returns the folder the user
 * picks. fill() builds one top-level node per store and, depth-first, a node per subfolder; each
 * node keeps its store's index, its folder id and whether it may be chosen in its item data. Only
 * folders whose default item type equals the dialog's are choosable, and store nodes never are.
 * Selection changes re-enable the buttons, choice() reads the current node only after the dialog
 * was accepted, and createFolder() and selectPath() both move the current node.
 */
#include "mailstore/picker/FolderPicker.h"

#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace mailstore {

namespace {
// Item-data roles each node carries: the index into m_stores, the folder id, and whether the node
// may be chosen; offsets above Qt::UserRole keep them apart from the text roles.
constexpr int StoreIndexRole = Qt::UserRole;
constexpr int FolderIdRole = Qt::UserRole + 1;
constexpr int SelectableRole = Qt::UserRole + 2;

const char *typeName(int itemType)
{
    static const char *const names[] = {"mail",  "calendar", "contacts",
                                        "tasks", "journal",  "notes"};
    // Item types 0 to 5 name themselves in the new-folder prompt; for example 2 gives "contacts",
    // while -1 or 6 give "items".
    return itemType >= 0 && itemType < 6 ? names[itemType] : "items";
}
} // namespace

FolderPickerDialog::FolderPickerDialog(const QList<Store *> &stores, int defaultItemType,
                                       QWidget *parent)
    : QDialog(parent), m_stores(stores), m_itemType(defaultItemType), m_tree(new QTreeWidget(this)),
      m_newFolder(new QPushButton(tr("New Folder…"), this)), m_ok(nullptr),
      m_error(new QLabel(this))
{
    setWindowTitle(tr("Select Folder"));
    setModal(true);
    // Failures name folders, and folder names may come from strangers: plain text.
    m_error->setTextFormat(Qt::PlainText);
    m_tree->setObjectName(QStringLiteral("folderTree"));
    m_tree->setHeaderHidden(true);
    m_newFolder->setObjectName(QStringLiteral("newFolderButton"));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // The box owns the OK button; m_ok must be set before updateButtons() runs at the end of the
    // constructor.
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("okButton"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    buttons->addButton(m_newFolder, QDialogButtonBox::ActionRole);
    m_error->setObjectName(QStringLiteral("errorLabel"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: #b00020"));
    m_error->hide();
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_tree);
    layout->addWidget(m_error);
    layout->addWidget(buttons);
    resize(360, 420);

    // The prompt reads m_itemType when it is called, not when the lambda is made.
    m_askName = [this](QWidget *parentWidget) {
        return QInputDialog::getText(
            parentWidget, tr("New Folder"),
            tr("Name of the new %1 folder:").arg(QLatin1String(typeName(m_itemType))));
    };
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_tree, &QTreeWidget::currentItemChanged, this, &FolderPickerDialog::updateButtons);
    // Double-clicking a store node or a folder of another type does nothing.
    connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *item) {
        if (item->data(0, SelectableRole).toBool())
            accept();
    });
    // A blank or empty answer makes no folder and leaves the error label as it was.
    connect(m_newFolder, &QPushButton::clicked, this, [this] {
        const QString name = m_askName(this).trimmed();
        if (!name.isEmpty())
            createFolder(name);
    });
    fill();
    // Runs once after filling so that OK starts disabled while no node is current.
    updateButtons();
}

void FolderPickerDialog::fill()
{
    m_tree->clear();
    for (int i = 0; i < m_stores.size(); ++i) {
        Store *store = m_stores.at(i);
        auto *item = new QTreeWidgetItem(m_tree, {store->displayName()});
        // Nodes keep the store's index rather than its pointer; choiceOf() and createFolder() look
        // it up in m_stores.
        item->setData(0, StoreIndexRole, i);
        item->setData(0, FolderIdRole, store->rootFolder().id);
        // A store node cannot be chosen, but a folder can still be made under it, since New Folder
        // only needs a current node.
        item->setData(0, SelectableRole, false);
        addChildren(item, store, store->rootFolder().id);
        item->setExpanded(true);
    }
}

void FolderPickerDialog::addChildren(QTreeWidgetItem *parent, Store *store, qint64 folderId)
{
    // Children take the store index from their parent, which the top-level node set.
    const int storeIndex = parent->data(0, StoreIndexRole).toInt();
    for (const FolderData &f : store->subfolders(folderId)) {
        auto *item = new QTreeWidgetItem(parent, {f.name});
        item->setData(0, StoreIndexRole, storeIndex);
        item->setData(0, FolderIdRole, f.id);
        const bool offered = f.defaultItemType == m_itemType;
        item->setData(0, SelectableRole, offered);
        if (!offered)
            item->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
        addChildren(item, store, f.id);
    }
}

FolderPickerDialog::Choice FolderPickerDialog::choiceOf(const QTreeWidgetItem *item) const
{
    // A null or unchoosable node gives a Choice whose store is null.
    if (!item || !item->data(0, SelectableRole).toBool())
        return {};
    return {m_stores.at(item->data(0, StoreIndexRole).toInt()),
            item->data(0, FolderIdRole).toLongLong()};
}

FolderPickerDialog::Choice FolderPickerDialog::choice() const
{
    // After reject, or before the dialog ends, the choice is empty even when a choosable node is
    // current.
    return result() == QDialog::Accepted ? choiceOf(m_tree->currentItem()) : Choice{};
}

void FolderPickerDialog::updateButtons()
{
    m_ok->setEnabled(choiceOf(m_tree->currentItem()).store != nullptr);
    // New Folder needs only a current node of any kind, since the new folder goes beneath it.
    m_newFolder->setEnabled(m_tree->currentItem() != nullptr);
}

bool FolderPickerDialog::createFolder(const QString &name)
{
    QTreeWidgetItem *parent = m_tree->currentItem();
    // The name is checked again because this method can be called directly, not just through the
    // button.
    if (!parent || name.trimmed().isEmpty())
        return false;
    Store *store = m_stores.at(parent->data(0, StoreIndexRole).toInt());
    try {
        // The store may refuse by throwing Exception; the folder is made with the dialog's own
        // item type, so the new node is choosable.
        const FolderData f = store->createFolder(parent->data(0, FolderIdRole).toLongLong(),
                                                 name.trimmed(), m_itemType);
        auto *item = new QTreeWidgetItem(parent, {f.name});
        item->setData(0, StoreIndexRole, parent->data(0, StoreIndexRole));
        item->setData(0, FolderIdRole, f.id);
        item->setData(0, SelectableRole, true);
        parent->setExpanded(true);
        // Making it current emits currentItemChanged, which runs updateButtons() and enables OK.
        m_tree->setCurrentItem(item);
        // A success hides the message of an earlier failure.
        m_error->hide();
        return true;
    } catch (const Exception &e) {
        m_error->setText(e.message());
        m_error->show();
        return false;
    }
}

bool FolderPickerDialog::selectPath(const QString &path)
{
    // The first segment is matched against store names, the rest against folder names; for
    // "personal folders/calendar" a store shown as "Personal Folders" matches, then its child
    // "Calendar", both case-insensitively.
    const QStringList names = path.split(u'/');
    QTreeWidgetItem *item = nullptr;
    for (int i = 0; i < m_tree->topLevelItemCount() && !item; ++i)
        if (m_tree->topLevelItem(i)->text(0).compare(names.first(), Qt::CaseInsensitive) == 0)
            item = m_tree->topLevelItem(i);
    for (qsizetype n = 1; item && n < names.size(); ++n) {
        QTreeWidgetItem *next = nullptr;
        // When siblings share a name, the first one in tree order is taken.
        for (int i = 0; i < item->childCount() && !next; ++i)
            if (item->child(i)->text(0).compare(names.at(n), Qt::CaseInsensitive) == 0)
                next = item->child(i);
        item = next;
    }
    // Any segment without a match leaves the current node unchanged; a matched node that cannot be
    // chosen is still selected, with OK left disabled.
    if (!item)
        return false;
    m_tree->setCurrentItem(item);
    return true;
}

} // namespace mailstore
