#include "outgoing/Export.h"

#include "messaging/ChangeKey.h"
#include "package/Package.h"
#include "platform/CrashPoints.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"
#include "platform/com/Runtime.h"
#include "settings/CommaText.h"
#include "tree/DruTree.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QScopeGuard>

void MakePackageDir(const QString &dir)
{
    if (!makeRealDirectory(dir))
        throw Exception(QStringLiteral("Cannot create the package directory %1").arg(dir));
}

namespace {

// The tombstone of the item file; none when the store cannot tell (logged): the item then goes
// out as it is, as before tombstones were kept.
QByteArray tombstoneOf(TSyncForm &form, const QString &storeId, const QString &folderId,
                       const QString &file)
{
    try {
        return TombstoneOf(form, storeId, folderId, file);
    } catch (const Exception &) {
        LoggedWhenRaised();
        return {};
    }
}

} // namespace

bool ExportItem(TSyncForm &form, IRDOMail &item)
{
    const QString subject = item.Subject();
    if (subject == UpdateEmailSubject || subject == DummySubject)
        return true;
    const QString itemId = item.EntryID();
    try {
        const ComPtr<IRDOFolder> folder = item.Parent().query<IRDOFolder>();
        if (!folder)
            throw Exception(QStringLiteral("The item %1 is not in a folder").arg(itemId));
        const QString folderId = folder->EntryID();
        const QString dir = PackageName(form, folderId);
        const QString packageDir = form.OutboxDir + dir + u'/';
        MakePackageDir(packageDir);
        const ComPtr<IRDOStore> store = item.Store();
        QString file = form.exportMap.fileOf(folderId, itemId);
        if (file.isEmpty()) {
            const QString copyOf = item.NamedProperty(ConflictCopyOfProperty);
            file = copyOf.isEmpty() ? GetMD5(itemId)
                                    : ConflictCopyFile(QByteArray::fromHex(copyOf.toLatin1()));
            // Back after its deletion (restored): the computers that applied the deletion keep
            // a tombstone that has seen this version and would refuse it. As a change made here
            // it is newer than its deletion everywhere.
            if (ChangeKeys::includes(tombstoneOf(form, store->EntryID(), folderId, file),
                                     item.ChangeKey()))
                item.Save();
        }
        const QString owner = GetOwnerAddress(*form.RSession, *store);
        const QString folderName = folder->Name();
        const int itemType = folder->DefaultItemType();
        // info.xml before the item file: a package never leaves without it, which its receivers
        // would refuse whole.
        UpdatePackageInfo(form, packageDir, [&](XmlStorage &info) {
            info.writeString(InfoUser, owner);
            info.writeString(InfoFolderName, folderName);
            info.writeInteger(InfoDefaultItemType, itemType);
            // Back since it was deleted (restored, or a change its deleter had not seen): the
            // receivers must not delete it after making it.
            form.DeletedItems.setItems(CommaText::split(info.readString(InfoDeletedItems)));
            if (form.DeletedItems.contains(file)) {
                form.DeletedItems.remove(file);
                info.writeString(InfoDeletedItems, CommaText::join(form.DeletedItems.items()));
                info.deleteValue(DeletedVersionPath(file));
            }
        });
        if (item.ChangedHere())
            item.SetNamedProperty(ChangedByProperty, owner);
        item.SaveAs(packageDir + file + ItemFileExtension, olMSG);
        CrashPoints::reached(CrashPoints::AfterItemFile);
        form.exportMap.mapItem(folderId, file, itemId);
        form.exportMap.mapFolder(dir, folderId, store->EntryID());
        // On disk before anything else happens: a deletion of the item is recorded only for an
        // item the map knows.
        form.zEXML.flush();
        CrashPoints::reached(CrashPoints::AfterMapSave);
        arm(form.zTimer);
        form.setStatusText(QStringLiteral("Items last exported on ") + StatusTime());
    } catch (const Exception &e) {
        ShowFailure(form, QStringLiteral("Export"), e);
        return false;
    }
    return true;
}

bool RecordDeletedItem(TSyncForm &form, const QString &itemId, const QString &folderId,
                       const QString &owner, const QByteArray &version)
{
    const QString file = form.exportMap.fileOf(folderId, itemId);
    if (file.isEmpty())
        return true;
    try {
        const QString packageDir = form.OutboxDir + PackageName(form, folderId) + u'/';
        MakePackageDir(packageDir);
        UpdatePackageInfo(form, packageDir, [&](XmlStorage &info) {
            info.writeString(InfoUser, owner);
            form.DeletedItems.setItems(CommaText::split(info.readString(InfoDeletedItems)));
            form.DeletedItems.add(file);
            info.writeString(InfoDeletedItems, CommaText::join(form.DeletedItems.items()));
            if (version.isEmpty())
                info.deleteValue(DeletedVersionPath(file));
            else
                info.writeString(DeletedVersionPath(file), QString::fromLatin1(version.toHex()));
        });
        // Before the map forgets the file: an old copy of the item that comes back later (a
        // late package, a replayed e-mail) is known for one by it.
        if (!version.isEmpty()) {
            try {
                const QString storeId =
                    form.exportMap.folderOf(PackageName(form, folderId)).storeId;
                KeepTombstone(form, storeId, folderId, file, version);
            } catch (const Exception &) {
                LoggedWhenRaised();
                // The deletion still travels; only its guard against old copies is missing.
            }
        }
        form.exportMap.forgetItem(folderId, file, itemId);
        form.zEXML.flush();
        CrashPoints::reached(CrashPoints::AfterMapSave);
        arm(form.zTimer);
    } catch (const Exception &e) {
        ShowFailure(form, QStringLiteral("Export"), e);
        return false;
    }
    return true;
}
