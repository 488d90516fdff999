/*
 * Handles the Resync button. Every item of the focused, checked folder is saved as a message file
 * into the folder's package directory in the outbox, its file name is recorded in the export map,
 * and the sender is armed. The folder is marked busy and the button disabled for the whole run,
 * and a scope guard undoes both on every exit, whether by return or by a throw. A progress dialog
 * counts the items and is handed to the resyncProgress hook when one is set.
 */
#include "outgoing/Resync.h"

#include "outgoing/Export.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"
#include "tree/DruTree.h"

#include <QCoreApplication>
#include <QDir>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QTreeWidget>

Seam<void(QProgressDialog &)> &resyncProgress()
{
    // A function-local static, so every call shares one seam; it stays empty until a test
    // substitutes it.
    static Seam<void(QProgressDialog &)> seam{nullptr};
    return seam;
}

namespace {

void notifyProgress(QProgressDialog &dialog)
{
    if (resyncProgress())
        resyncProgress()(dialog);
}

bool holdsFiles(const QString &dir)
{
    // Hidden and system files count, so any leftover from an earlier export keeps the package
    // waiting.
    return !QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty();
}

} // namespace

void ResyncButtonClick(TSyncForm &form)
{
    QTreeWidgetItem *node = form.FoldersVST().currentItem();
    if (!node || node->checkState(0) != Qt::Checked) {
        form.showMessage(QStringLiteral("Please highlight folder to Resync first."));
        return;
    }
    const QString folderId = NodeData(*node).EntryID;
    const QString storeId = NodeData(*node).StoreID;
    // Taken before any work, so the sender leaves this folder alone while its files are being
    // written.
    form.busyFolders.take(folderId);
    form.setResyncEnabled(false);
    const auto done = qScopeGuard([&form, folderId] {
        form.busyFolders.release(folderId);
        form.setResyncEnabled(true);
    });
    try {
        const QString dir = PackageName(form, folderId);
        const QString packageDir = form.OutboxDir + dir + u'/';
        MakePackageDir(packageDir);
        const ComPtr<IRDOFolder> folder = form.RSession->GetFolderFromID(folderId, storeId);
        const ComPtr<IRDOItems> items = folder->Items();
        const QString folderName = folder->Name();

        QProgressDialog progress(form.dialogParent(), Qt::WindowStaysOnTopHint);
        progress.setObjectName(QStringLiteral("zProgressBar"));
        progress.setWindowTitle(QStringLiteral("Exporting Items"));
        progress.setLabelText(QStringLiteral("Exporting ") + folderName +
                              QStringLiteral(" items."));
        progress.setWindowModality(Qt::NonModal);
        // Without autoClose and autoReset the dialog neither hides nor resets when the value
        // reaches the maximum, so hiding stays under this code's control.
        progress.setAutoClose(false);
        progress.setAutoReset(false);
        progress.setMinimumDuration(0);
        progress.setRange(0, items->Count());
        progress.setValue(0);
        progress.show();
        notifyProgress(progress);

        ComPtr<IRDOStore> itemStore;
        const int n = items->Count();
        const int itemType = folder->DefaultItemType();
        // Needs itemStore set before it is called; both call sites assign it first.
        auto writeInfo = [&] {
            const QString owner = GetOwnerAddress(*form.RSession, *itemStore);
            UpdatePackageInfo(form, packageDir, [&](XmlStorage &info) {
                info.writeString(InfoUser, owner);
                info.writeString(InfoFolderName, folderName);
                info.writeInteger(InfoDefaultItemType, itemType);
            });
        };
        // info.xml before the item files: a package never leaves without it, which its
        // receivers would refuse whole.
        if (n > 0) {
            itemStore = form.RSession->GetStoreFromID(storeId);
            writeInfo();
        }
        // Items are numbered from 1 to Count, so i runs from 1 to n.
        for (int i = 1; i <= n; ++i) {
            // Lets a click on Cancel reach the dialog before the next item is saved.
            QCoreApplication::processEvents();
            if (progress.wasCanceled())
                break;
            try {
                const ComPtr<IRDOMail> item = items->Item(i);
                const QString itemId = item->EntryID();
                // A known item keeps its file, which the new save overwrites; a new one is named
                // by the MD5 of its entry id, so two resyncs give the same names.
                QString file = form.exportMap.fileOf(folderId, itemId);
                if (file.isEmpty())
                    file = GetMD5(itemId);
                item->SaveAs(packageDir + file + ItemFileExtension, olMSG);
                form.exportMap.mapItem(folderId, file, itemId);
                // Advances only after a successful save, so skipped items leave the bar short of
                // its maximum.
                progress.setValue(progress.value() + 1);
                notifyProgress(progress);
            } catch (const Exception &) {
                LoggedWhenRaised();
                // This item is left out; the others go on.
            }
        }
        progress.hide();

        // Done even after Cancel, so the items saved so far stay mapped.
        form.exportMap.mapFolder(dir, folderId, storeId);
        form.zEXML.flush();
        // With no item there is nothing to send unless an earlier package waits.
        if (!itemStore && !holdsFiles(packageDir))
            return;
        // The folder was empty but files wait, so the info.xml skipped above (n was 0) is written
        // now.
        if (!itemStore) {
            itemStore = form.RSession->GetStoreFromID(storeId);
            writeInfo();
        }
        arm(form.zTimer);
        form.setStatusText(QStringLiteral("Items last exported on ") + StatusTime());
    } catch (const Exception &) {
        LoggedWhenRaised();
        // Ends the resync; the error log has it and what was saved stays.
    }
}
