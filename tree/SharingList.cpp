#include "tree/SharingList.h"

#include "tree/DruTree.h"

#include <QTreeWidget>

bool CheckAllowed(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
               u == '_' || u == '.' || u == '-';
    });
}

bool IsValidEmail(QStringView text)
{
    const qsizetype at = text.indexOf(u'@');
    if (at < 0 || text.contains(u".."))
        return false;
    const QStringView local = text.left(at);
    const QStringView domain = text.mid(at + 1);
    if (local.isEmpty() || domain.size() < 4)
        return false;
    const qsizetype dot = domain.indexOf(u'.');
    if (dot == 0 || (dot >= 0 && dot >= domain.size() - 2))
        return false;
    return CheckAllowed(local) && CheckAllowed(domain);
}

void ShowSharedUsers(QTreeWidget &itemsVST, const QList<TSharedUser> &users)
{
    itemsVST.clear();
    for (const TSharedUser &u : users) {
        TTreeNode *row = AddNode(itemsVST, nullptr, TCheckType::Plain);
        row->Data.Subject = u.Email;
        row->Data.Folder = u.Modify;
        row->Data.EntryID = u.Read;
        row->Data.Restore = u.Write;
        row->setCheckState(0, u.Enabled ? Qt::Checked : Qt::Unchecked);
    }
}

QList<TSharedUser> SharedUsersShown(const QTreeWidget &itemsVST)
{
    QList<TSharedUser> users;
    for (int i = 0; i < itemsVST.topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = itemsVST.topLevelItem(i);
        const TTreeData &d = NodeData(*item);
        users.append(
            {item->checkState(0) == Qt::Checked, d.Subject, d.Folder, d.EntryID, d.Restore});
    }
    return users;
}
