#include "incoming/Import.h"

#include "incoming/Accept.h"
#include "outgoing/Export.h"
#include "platform/CrashPoints.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"
#include "platform/com/Runtime.h"
#include "settings/CommaText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>

#include <optional>

namespace {

ComPtr<IRDOMail> openItem(TSyncForm &form, const QString &entryId, const QString &storeId)
{
    if (entryId.isEmpty())
        return {};
    try {
        return form.RSession->GetMessageFromID(entryId, storeId);
    } catch (const Exception &) {
        return {};
    }
}

// Creates a new item in `folder` from the item file `path`, travelling as `file`.
void AddItems(TSyncForm &form, IRDOFolder &folder, const QString &folderId, const QString &path,
              const QString &file)
{
    QString messageClass =
        form.RSession->GetMessageFromMsgFile(path, Variant(false))->MessageClass();
    if (messageClass == u"IPM.Note")
        messageClass = QStringLiteral("IPM.Post");
    const ComPtr<IRDOMail> item = folder.Items()->Add(messageClass);
    // Filled before its one save, so that a crash never leaves a half-made item behind.
    item->Import(path, olMSG);
    // Saved with the item: a crash before the map below reaches the disk leaves the item findable
    // by a resumed import (madeBeforeTheCrash).
    item->SetNamedProperty(ImportedFileProperty, file);
    item->Save();
    const QString entryId = item->EntryID();
    form.UpdatedItems << entryId;
    form.exportMap.mapItem(folderId, file, entryId);
    // On disk before the next item: an import that a crash cut short is made again from its
    // parts, and must find this item instead of making it twice.
    form.zEXML.flush();
}

// The items of `folder` that an import made, by the {file} they came as: what a crash between an
// item's save and its export-map entry left without an entry.
QHash<QString, QString> madeBeforeTheCrash(IRDOFolder &folder)
{
    QHash<QString, QString> made;
    const ComPtr<IRDOItems> items = folder.Items();
    const int n = items->Count();
    for (int i = 1; i <= n; ++i) {
        const ComPtr<IRDOMail> item = items->Item(i);
        const QString file = item->NamedProperty(ImportedFileProperty);
        if (!file.isEmpty())
            made.insert(file, item->EntryID());
    }
    return made;
}

// Sets the session's change origin for its lifetime. A session that has no change origin (an older
// module) is logged once per import, and the import goes on: its events are then exported back,
// which the sender's own import takes as the same content.
class ImportOriginScope {
public:
    explicit ImportOriginScope(IRDOSession &session) : m_session(session)
    {
        try {
            DispatchPut(&m_session, QStringLiteral("ChangeOrigin"), ImportChangeOrigin);
            m_set = true;
        } catch (const Exception &) {
            LoggedWhenRaised();
        }
    }
    ~ImportOriginScope()
    {
        if (!m_set)
            return;
        try {
            DispatchPut(&m_session, QStringLiteral("ChangeOrigin"), QString());
        } catch (const Exception &) {
            LoggedWhenRaised();
            // The next import sets it again; other writes of this session are rare.
        }
    }
    ImportOriginScope(const ImportOriginScope &) = delete;
    ImportOriginScope &operator=(const ImportOriginScope &) = delete;

private:
    IRDOSession &m_session;
    bool m_set = false;
};

} // namespace

void ImportPackage(TSyncForm &form, const QString &packageDir, ImportRun run)
{
    const QString dir = QFileInfo(packageDir).fileName();
    const auto [mappedFolder, mappedStore] = form.exportMap.folderOf(dir);
    form.zOXML.setFileName(packageDir + QStringLiteral("/info.xml"));
    if (!form.zOXML.setAside().isEmpty()) {
        form.zOXML.setFileName(QString());
        removeTree(packageDir);
        throw Exception(QStringLiteral("The info.xml of package %1 cannot be read").arg(dir));
    }
    const QString user = form.zOXML.readString(u"User");
    const QString folderName = form.zOXML.readString(u"FolderName");
    const auto itemType = static_cast<quint8>(form.zOXML.readString(u"DefaultItemType").toInt());
    form.DeletedItems.setItems(CommaText::split(form.zOXML.readString(u"DeletedItems")));
    // Nested work may reuse the scratch list while the items are imported.
    const QStringList deleted = form.DeletedItems.items();
    form.zOXML.setFileName(QString());

    auto removeDir = qScopeGuard([packageDir] { removeTree(packageDir); });
    ComPtr<IRDOFolder> folder;
    if (!mappedFolder.isEmpty()) {
        try {
            folder = form.RSession->GetFolderFromID(mappedFolder, mappedStore);
        } catch (const Exception &) {
            return; // a mapping to a folder that is gone: the package is dropped
        }
    } else {
        folder = AcceptSharedFolder(form, user, folderName, dir, itemType);
    }
    if (!folder)
        return;
    const ImportOriginScope origin(*form.RSession);
    // Whether a write failed (a full disk, a store that cannot be written): the directory then
    // stays, holding only what is left to do, for the poll to try again (ResumePackages).
    int failed = 0;
    try {
        const QString folderId = folder->EntryID();
        const QString storeId = folder->StoreID();
        const TSharedRights rights = form.sharing.rightsOf(folderId, user);
        std::optional<QHash<QString, QString>> made;
        if (rights.Modify || rights.Write) {
            const QStringList files =
                QDir(packageDir)
                    .entryList({QStringLiteral("*.msg")},
                               QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                               QDir::Unsorted);
            for (const QString &name : files) {
                QCoreApplication::processEvents();
                const QString path = packageDir + u'/' + name;
                try {
                    const QString file = QFileInfo(name).completeBaseName();
                    QString mapped = form.exportMap.itemOf(folderId, file);
                    if (mapped.isEmpty() && run == ImportRun::Resumed) {
                        if (!made)
                            made = madeBeforeTheCrash(*folder);
                        mapped = made->value(file);
                        if (!mapped.isEmpty()) {
                            form.exportMap.mapItem(folderId, file, mapped);
                            form.zEXML.flush();
                        }
                    }
                    const ComPtr<IRDOMail> local = openItem(form, mapped, storeId);
                    if (local && rights.Modify) {
                        const ComPtr<IRDOFolder> parent = local->Parent().query<IRDOFolder>();
                        if (parent && parent->EntryID() == folderId) {
                            form.UpdatedItems << local->EntryID();
                            local->Import(path, olMSG);
                            local->Save();
                        } else {
                            AddItems(form, *folder, folderId, path, file);
                        }
                    } else if (!local && rights.Write) {
                        AddItems(form, *folder, folderId, path, file);
                    }
                    // Done with: a retry, or the import resumed after a crash, leaves it be.
                    removeTree(path);
                    CrashPoints::reached(CrashPoints::InImport);
                } catch (const Exception &) {
                    LoggedWhenRaised();
                    // This item file waits for the next try; the others go on.
                    ++failed;
                }
                form.setStatusText(QStringLiteral("Items last imported on ") + StatusTime());
            }
        }
        if (rights.Modify) {
            for (const QString &name : deleted) {
                const ComPtr<IRDOMail> local =
                    openItem(form, form.exportMap.itemOf(folderId, name), storeId);
                if (!local)
                    continue;
                form.UpdatedItems << local->EntryID();
                try {
                    local->Delete(dfMoveToDeletedItems);
                } catch (const Exception &) {
                    LoggedWhenRaised();
                    // Tried again with the package; the deletions made are skipped then.
                    ++failed;
                }
            }
        }
    } catch (const Exception &) {
        LoggedWhenRaised();
        // Ends this import; what is left is tried again.
        ++failed;
    }
    if (failed > 0) {
        removeDir.dismiss();
        throw ImportIncomplete(
            QStringLiteral("%1 write(s) of package %2 into \"%3\" failed; the package is tried "
                           "again at the next poll")
                .arg(failed)
                .arg(dir, folderName));
    }
}
