/*
 * Supplies small helpers around a package's metadata. They cover the key for a deleted item's
 * version, a name shared by all copies of one conflict, and dispatch calls to the store's
 * tombstone methods. They also give a folder's package name, a guarded update of one package's
 * info.xml through the shared zOXML, and the sender address of a store. Tombstone versions cross
 * the dispatch boundary as hexadecimal text in both directions.
 */
#include "package/PackageInfo.h"

#include "package/Package.h"
#include "platform/Exception.h"
#include "platform/com/Runtime.h"
#include "tree/DruTree.h"

#include <QScopeGuard>

QString DeletedVersionPath(const QString &file)
{
    return QStringLiteral("DeletedVersions\\") + file;
}

QString ConflictCopyFile(const QByteArray &key)
{
    // Hashing a fixed prefix with the hex change key gives every computer the same name for the
    // same version.
    return GetMD5(QStringLiteral("conflict copy ") + QString::fromLatin1(key.toHex()));
}

void KeepTombstone(TSyncForm &form, const QString &storeId, const QString &folderId,
                   const QString &file, const QByteArray &version)
{
    (void)DispatchCall(form.RSession->GetStoreFromID(storeId).get(),
                       QStringLiteral("KeepTombstone"),
                       {Variant(folderId), Variant(file),
                        Variant(QString::fromLatin1(version.toHex())), Variant(TombstoneKeepDays)});
}

QByteArray TombstoneOf(TSyncForm &form, const QString &storeId, const QString &folderId,
                       const QString &file)
{
    // The returned text is read back from hex; an empty text gives an empty array.
    return QByteArray::fromHex(DispatchCall(form.RSession->GetStoreFromID(storeId).get(),
                                            QStringLiteral("Tombstone"),
                                            {Variant(folderId), Variant(file)})
                                   .toString()
                                   .toLatin1());
}

QString PackageName(TSyncForm &form, const QString &folderId)
{
    const QString mapped = form.exportMap.packageOf(folderId);
    // A folder with no export-map entry falls back to the MD5 of its id.
    return mapped.isEmpty() ? GetMD5(folderId) : mapped;
}

void UpdatePackageInfo(TSyncForm &form, const QString &packageDir,
                       const std::function<void(XmlStorage &info)> &write)
{
    form.zOXML.setFileName(packageDir + PackageInfoFile);
    // Detached whatever happens, so that the next user of zOXML starts from its own file.
    const auto detach = qScopeGuard([&form] {
        try {
            form.zOXML.setFileName(QString());
        } catch (const Exception &) {
            LoggedWhenRaised();
            // Logged when raised; the next user names its own file.
        }
    });
    // A non-empty result means the file was set aside as unreadable; SetAsideBroken then throws,
    // so `write` never runs while the guard still detaches zOXML.
    if (!form.zOXML.setAside().isEmpty())
        SetAsideBroken(packageDir, form.OutboxDir); // throws: the export ends here
    write(form.zOXML);
    form.zOXML.flush();
}

QString GetOwnerAddress(IRDOSession &session, IDispatch &store)
{
    // The session user's address is kept for account types above 3, and for type 3 when
    // isServerMailbox rejects the store kind.
    QString result = session.CurrentUser()->SMTPAddress();
    const ComPtr<IDispatch> account =
        DispatchGet(&store, QStringLiteral("StoreAccount")).toDispatch();
    if (!account)
        throw Exception(QStringLiteral("The store has no account"));
    const auto type =
        static_cast<quint8>(DispatchGet(account.get(), QStringLiteral("AccountType")).toInt());
    // Example: type 1 takes the account's SMTP address; type 3 with a server-mailbox kind takes
    // the owner's.
    if (type <= 2) {
        result = DispatchGet(account.get(), QStringLiteral("SMTPAddress")).toString();
    } else if (type == 3) {
        const int kind = DispatchGet(&store, QStringLiteral("StoreKind")).toInt();
        if (isServerMailbox(kind)) {
            const ComPtr<IDispatch> owner =
                DispatchGet(&store, QStringLiteral("Owner")).toDispatch();
            if (!owner)
                throw Exception(QStringLiteral("The store has no owner"));
            result = DispatchGet(owner.get(), QStringLiteral("SMTPAddress")).toString();
        }
    }
    return result;
}
