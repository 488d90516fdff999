#include "tree/SharingList.h"

#include "platform/Exception.h"
#include "settings/FormStorage.h"
#include "tree/DruTree.h"

#include <QTreeWidget>

namespace {

QString userKey(const QString &folderId, qsizetype i, const char *field)
{
    return QStringLiteral("SharedFolders\\%1\\User%2\\%3").arg(folderId).arg(i).arg(QLatin1String(field));
}

QString folderKey(const QString &folderId, const char *field)
{
    return QStringLiteral("SharedFolders\\%1\\%2").arg(folderId, QLatin1String(field));
}

bool readEnabled(const QString &text, const QString &key)
{
    if (text.compare(u"True", Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(u"False", Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    if (!ok)
        throw Exception(QStringLiteral("\"%1\" is not a truth value (%2)").arg(text, key));
    return number != 0;
}

} // namespace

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

QList<TSharedUser> ReadSharedFolder(FormStorage &storage, const QString &folderId, MissingEnabled missing)
{
    const QString enabledDefault =
        missing == MissingEnabled::Enabled ? QStringLiteral("True") : QStringLiteral("False");
    const QString countKey = folderKey(folderId, "UserCount");
    const QString countText = storage.readString(countKey, QStringLiteral("0"));
    bool ok = false;
    const int count = countText.trimmed().toInt(&ok);
    if (!ok)
        throw Exception(QStringLiteral("\"%1\" is not a number (%2)").arg(countText, countKey));
    QList<TSharedUser> users;
    for (int i = 0; i < count; ++i) {
        const QString enabledKey = userKey(folderId, i, "Enabled");
        TSharedUser u;
        u.Enabled = readEnabled(storage.readString(enabledKey, enabledDefault), enabledKey);
        u.Email = storage.readString(userKey(folderId, i, "Email"));
        u.Modify = storage.readString(userKey(folderId, i, "Modify"));
        u.Read = storage.readString(userKey(folderId, i, "Read"));
        u.Write = storage.readString(userKey(folderId, i, "Write"));
        users.append(u);
    }
    return users;
}

void SaveSharedFolder(FormStorage &storage, const QString &folderId, const QString &heading,
                      const QList<TSharedUser> &users)
{
    storage.writeString(folderKey(folderId, "FolderPath"), heading);
    storage.writeString(folderKey(folderId, "UserCount"), QString::number(users.size()));
    for (qsizetype i = 0; i < users.size(); ++i) {
        const TSharedUser &u = users.at(i);
        storage.writeString(userKey(folderId, i, "Enabled"),
                            u.Enabled ? QStringLiteral("True") : QStringLiteral("False"));
        storage.writeString(userKey(folderId, i, "Email"), u.Email);
        storage.writeString(userKey(folderId, i, "Modify"), u.Modify);
        storage.writeString(userKey(folderId, i, "Read"), u.Read);
        storage.writeString(userKey(folderId, i, "Write"), u.Write);
    }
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
        users.append({item->checkState(0) == Qt::Checked, d.Subject, d.Folder, d.EntryID, d.Restore});
    }
    return users;
}
