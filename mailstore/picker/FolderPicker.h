#pragma once

#include "mailstore/core/Store.h"

#include <QDialog>

#include <functional>

class QTreeWidget;
class QTreeWidgetItem;
class QLabel;
class QPushButton;

namespace mailstore {

// The folder picker: a modal dialog of the profile's stores and folders that offers the folders
// of one default item type (the others are shown, to keep the hierarchy readable, but cannot be
// chosen) and lets the user make a new folder of that type under the selected one.
//
// Widgets by object name: "folderTree", "newFolderButton", "okButton", "cancelButton" and
// "errorLabel" (why a new folder could not be made).
class FolderPickerDialog : public QDialog {
    Q_OBJECT
public:
    struct Choice {
        Store *store = nullptr;
        qint64 folderId = 0;
    };
    // Asks for a new folder's name; an empty answer cancels. Tests replace it.
    using NameAsker = std::function<QString(QWidget *parent)>;

    // The stores are not owned and must outlive the dialog.
    FolderPickerDialog(const QList<Store *> &stores, int defaultItemType,
                       QWidget *parent = nullptr);

    // The folder chosen; store null when none was (cancelled, or nothing selectable selected).
    [[nodiscard]] Choice choice() const;
    void setNameAsker(NameAsker asker) { m_askName = std::move(asker); }
    // Makes a folder of the offered type under the selected node and selects it; returns false
    // when nothing is selected, the name is empty, or the store refuses it (the reason is shown
    // in the dialog).
    Q_INVOKABLE bool createFolder(const QString &name);
    // Selects the folder with this path ("Personal Folders/Calendar"); false when there is none.
    Q_INVOKABLE bool selectPath(const QString &path);

private:
    void fill();
    void addChildren(QTreeWidgetItem *parent, Store *store, qint64 folderId);
    void updateButtons();
    [[nodiscard]] Choice choiceOf(const QTreeWidgetItem *item) const;

    QList<Store *> m_stores;
    int m_itemType;
    QTreeWidget *m_tree;
    QPushButton *m_newFolder;
    QPushButton *m_ok;
    QLabel *m_error;
    NameAsker m_askName;
};

} // namespace mailstore
