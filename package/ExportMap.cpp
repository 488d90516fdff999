/*
 * Translates between local folder and item entry ids and the names their packages and item files
 * travel under, by reading and writing string values in the export-map store. Folder mappings use
 * one key prefix for each direction, plus a third for the folder's store id. Item mappings in both
 * directions share the folder's own prefix, so a file name and an item id under one folder live in
 * the same key space. Writes only change the store; saving it is left to its owner.
 */
#include "package/ExportMap.h"

#include "settings/XmlStorage.h"

namespace {

QString folderToPackage(const QString &folderId)
{
    return QStringLiteral("END\\Folders\\") + folderId;
}

QString packageToFolder(const QString &dir)
{
    return QStringLiteral("DEN\\Folders\\") + dir;
}

QString packageToStore(const QString &dir)
{
    return QStringLiteral("DEN\\FoldersSID\\") + dir;
}

QString within(const QString &folderId, const QString &name)
{
    return folderId + u'\\' + name;
}

} // namespace

QString ExportMap::packageOf(const QString &folderId) const
{
    return m_storage.readString(folderToPackage(folderId));
}

ExportMap::Folder ExportMap::folderOf(const QString &dir) const
{
    return {m_storage.readString(packageToFolder(dir)), m_storage.readString(packageToStore(dir))};
}

void ExportMap::mapFolder(const QString &dir, const QString &folderId, const QString &storeId)
{
    m_storage.writeString(packageToFolder(dir), folderId);
    m_storage.writeString(packageToStore(dir), storeId);
    m_storage.writeString(folderToPackage(folderId), dir);
}

QString ExportMap::fileOf(const QString &folderId, const QString &itemId) const
{
    return m_storage.readString(within(folderId, itemId));
}

QString ExportMap::itemOf(const QString &folderId, const QString &file) const
{
    return m_storage.readString(within(folderId, file));
}

// Both keys are written so that either lookup finds the other; forgetItem must be given the same
// pair to remove both.
void ExportMap::mapItem(const QString &folderId, const QString &file, const QString &itemId)
{
    m_storage.writeString(within(folderId, file), itemId);
    m_storage.writeString(within(folderId, itemId), file);
}

void ExportMap::forgetItem(const QString &folderId, const QString &file, const QString &itemId)
{
    m_storage.deleteValue(within(folderId, file));
    m_storage.deleteValue(within(folderId, itemId));
}
