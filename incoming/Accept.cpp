/*
 * Handles a package for a folder that has no local mapping yet. A sender already declined for this
 * signer and package, or asked within the day, is dropped with a log line; otherwise the person is
 * asked once. On acceptance the signing key is pinned, the person picks a local folder, and that
 * folder is mapped to the package directory. The sender is then added with every right to that
 * folder's sharing list, and a key receipt goes back. rebuildTree redraws the folder tree so the
 * new mapping shows.
 */
#include "incoming/Accept.h"

#include "incoming/Signature.h"
#include "package/TrustBook.h"
#include "platform/ShownText.h"
#include "tree/DruTree.h"
#include "tree/SharingList.h"

#include <QTreeWidget>

namespace {

// Rebuilds the folder tree from the session's stores. Tick states are written to the form storage
// under FoldersVSTName before the clear and read back afterwards, so they survive the rebuild.
// Drawing is off while the tree is emptied and refilled. Every top-level node whose entry ID
// equals storeId is expanded.
void rebuildTree(TSyncForm &form, const QString &storeId)
{
    QTreeWidget &tree = form.FoldersVST();
    WriteCheckedNodes(tree, form.aFormStorage, FoldersVSTName);
    tree.setUpdatesEnabled(false);
    tree.clear();
    LoadStores(tree, *form.RSession->Stores(), *form.RSession, form.aFormStorage);
    tree.setUpdatesEnabled(true);
    // An empty tree has no first node to read the tick states from, so that step is skipped.
    if (tree.topLevelItemCount() > 0)
        ReadCheckedNodes(tree, *tree.topLevelItem(0), form.aFormStorage, FoldersVSTName);
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (NodeData(*tree.topLevelItem(i)).EntryID == storeId)
            tree.topLevelItem(i)->setExpanded(true);
}

} // namespace

ComPtr<IRDOFolder> AcceptSharedFolder(TSyncForm &form, const QString &sender,
                                      const QString &packageFolderName, const QString &dir,
                                      quint8 itemType)
{
    // The folder's name and the sender's address come from mail: shown plain and short, and
    // never with a line or a direction of their own.
    const QString folderName = ShownText(packageFolderName);
    const QString shownSender = ShownText(sender);
    const QString signer = PackageSigner(form, dir);
    // An empty signer means the package carries no signature; otherwise the question names the
    // fingerprint.
    const QString key = signer.isEmpty()
                            ? QStringLiteral("\r\nIts e-mails are not signed.")
                            : QStringLiteral("\r\nIts e-mails are signed with the key %1.")
                                  .arg(ShownFingerprint(signer));
    TrustBook trust(TrustBookPath(form));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The declined check comes first, so a share already declined is dropped without using up the
    // day's question.
    if (trust.declined(sender, signer, dir)) {
        NoteInLog(QStringLiteral("Package %1 from \"%2\" is dropped: the person declined its share "
                                 "(signed by: %3) before")
                      .arg(dir, sender, ShownFingerprint(signer)));
        return {};
    }
    if (!trust.mayAsk(sender, now)) {
        NoteInLog(QStringLiteral("Package %1 from \"%2\" is dropped: a question about \"%2\" was "
                                 "asked within the day")
                      .arg(dir, sender));
        return {};
    }
    // The question is recorded before it is shown, so the day limit holds whatever the answer is
    // and even if no answer ever comes.
    trust.asked(sender, now);
    if (!form.askYesNo(shownSender + QStringLiteral(" would like to share ") + folderName +
                       QStringLiteral(" folder with you.") + key +
                       QStringLiteral("\r\nDo you accept?"))) {
        // Declining records the sender, signer and package, so the check above drops the next
        // package that matches them.
        trust.decline(sender, signer, dir, now);
        return {};
    }
    // The key is pinned only after the person accepts, and only for a signed package.
    if (!signer.isEmpty())
        form.RSession->PinKey(sender, signer, PinnedByPerson);
    // Any Exception from here on gives null. The trust book entry and the pinned key stay, and so
    // do the mapping and lists if they were already written.
    try {
        form.showMessage(QStringLiteral("Please select folder to save ") + folderName +
                         QStringLiteral(" to.\r\nYou can also create a new folder to save it to."));
        ComPtr<IRDOFolder> folder =
            form.RSession->PickFolder(Variant::missing(), Variant::missing(), Variant::missing(),
                                      Variant::missing(), itemType);
        // A cancelled pick returns null before anything is mapped.
        if (!folder)
            return {};
        const QString folderId = folder->EntryID();
        const QString storeId = folder->StoreID();
        form.exportMap.mapFolder(dir, folderId, storeId);
        // Flushed at once, so the mapping is on disk before the tree and the lists are rebuilt
        // from it.
        form.zEXML.flush();

        rebuildTree(form, storeId);
        // The sender gets AllowRight for each of the three rights.
        const TSharedUser added{true, sender, AllowRight, AllowRight, AllowRight};
        QTreeWidget &tree = form.FoldersVST();
        QTreeWidgetItem *node = FindNode(tree, folderId);
        if (node) {
            // The focus change shows the folder's current list and its path above it.
            tree.setCurrentItem(node);
            QList<TSharedUser> users = SharedUsersShown(form.ItemsVST());
            users.append(added);
            // Signals are blocked while the list and its key status are redrawn, so the redraw
            // raises no item signals of its own.
            form.ItemsVST().blockSignals(true);
            ShowSharedUsers(form.ItemsVST(), users);
            ShowKeyStatus(form.ItemsVST(), *form.RSession);
            form.ItemsVST().blockSignals(false);
            node->setCheckState(0, Qt::Checked);
            form.MonitoredFolders.add(folderId);
            // The list saved is the one just shown plus the sender, under the panel's current
            // heading.
            form.sharing.save(folderId, form.itemsPanelHeading(), users);
            form.saveMonitoredFolders();
        } else {
            // A folder the tree does not show still gets its list, so the share works both ways.
            QList<TSharedUser> users = form.sharing.read(folderId);
            users.append(added);
            form.MonitoredFolders.add(folderId);
            form.sharing.save(folderId, QStringLiteral("Folder Settings - ") + folder->FolderPath(),
                              users);
            form.saveMonitoredFolders();
        }
        // The receipt is sent only after the folder is mapped and its sharing list is saved.
        SendKeyReceipt(form, sender, dir);
        return folder;
    } catch (const Exception &) {
        return {};
    }
}
