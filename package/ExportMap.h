#pragma once

#include <QString>

class XmlStorage;

// The export map (user.uxm): the names folders and items travel under and the local entry ids
// they stand for. Folders map both ways ("END\Folders\<folder>" → {dir}; "DEN\Folders\{dir}" →
// folder and "DEN\FoldersSID\{dir}" → its store); items map both ways within their folder
// ("<folder>\<item>" → {file}, "<folder>\{file}" → item). Only this class spells these keys.
// Reads of a missing entry give an empty text; writes reach the disk when the store saves.
class ExportMap {
public:
    // `storage` is the open user.uxm store; it must outlive the map.
    explicit ExportMap(XmlStorage &storage) : m_storage(storage) {}

    // The package name folder `folderId` travels under; empty when it has none yet.
    [[nodiscard]] QString packageOf(const QString &folderId) const;

    struct Folder {
        QString folderId; // empty when the package is not mapped
        QString storeId;
    };
    // The local folder that receives package `dir`.
    [[nodiscard]] Folder folderOf(const QString &dir) const;

    // Maps package `dir` to folder `folderId` of store `storeId`, both ways.
    void mapFolder(const QString &dir, const QString &folderId, const QString &storeId);

    // The name item `itemId` of folder `folderId` travels under; empty when it has none yet.
    [[nodiscard]] QString fileOf(const QString &folderId, const QString &itemId) const;
    // The local item of folder `folderId` that item file `file` stands for; empty when none.
    [[nodiscard]] QString itemOf(const QString &folderId, const QString &file) const;

    // Maps item `itemId` of folder `folderId` to `file`, both ways.
    void mapItem(const QString &folderId, const QString &file, const QString &itemId);
    // Removes both directions of that item's entry.
    void forgetItem(const QString &folderId, const QString &file, const QString &itemId);

private:
    XmlStorage &m_storage;
};
