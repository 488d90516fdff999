#include "incoming/Import.h"

#include "incoming/Accept.h"
#include "incoming/Signature.h"
#include "incoming/Sweep.h"
#include "messaging/ChangeKey.h"
#include "outgoing/Export.h"
#include "package/PackageInfo.h"
#include "platform/CrashPoints.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"
#include "platform/com/Runtime.h"
#include "settings/CommaText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QSet>

#include <optional>

namespace {

static_assert(TombstoneKeepDays >= 4 * StaleAfterDays,
              "a tombstone outlives every package that may still bring its item");

// Brings the item file at `path` from `sender` into `item` as its version, with who made it.
void applyVersion(IRDOMail &item, const QString &path, const QString &sender)
{
    item.Import(path, olMSG);
    if (item.NamedProperty(ChangedByProperty).isEmpty())
        item.SetNamedProperty(ChangedByProperty, sender);
}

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

// The items of `folder` that carry the named property `name`, by its value (each one's entry ID):
// what a crash between an item's save and its export-map entry left without an entry is found
// by the property saved with it.
QHash<QString, QString> itemsByNamedProperty(IRDOFolder &folder, const QString &name)
{
    QHash<QString, QString> found;
    const ComPtr<IRDOItems> items = folder.Items();
    const int n = items->Count();
    for (int i = 1; i <= n; ++i) {
        const ComPtr<IRDOMail> item = items->Item(i);
        const QString value = item->NamedProperty(name);
        if (!value.isEmpty())
            found.insert(value, item->EntryID());
    }
    return found;
}

// Sets the session's change origin for its lifetime, and `after` back at its end. A session that
// has no change origin (an older module) is logged, and the import goes on: its events are then
// exported back, which the sender's own import takes as the same content. Never throws.
class ChangeOriginScope {
public:
    ChangeOriginScope(IRDOSession &session, const QString &origin, QString after = {})
        : m_session(session), m_after(std::move(after))
    {
        try {
            DispatchPut(&m_session, QStringLiteral("ChangeOrigin"), origin);
            m_set = true;
        } catch (const Exception &) {
            LoggedWhenRaised();
        }
    }
    ~ChangeOriginScope()
    {
        if (!m_set)
            return;
        try {
            DispatchPut(&m_session, QStringLiteral("ChangeOrigin"), m_after);
        } catch (const Exception &) {
            LoggedWhenRaised();
            // The next import sets it again; other writes of this session are rare.
        }
    }
    ChangeOriginScope(const ChangeOriginScope &) = delete;
    ChangeOriginScope &operator=(const ChangeOriginScope &) = delete;

private:
    IRDOSession &m_session;
    QString m_after;
    bool m_set = false;
};

// One version of an item, as the decision between two needs it.
struct ItemVersion {
    QByteArray key;
    QByteArray predecessors;
    qint64 changed = 0; // ms since the epoch (UTC), as precise as every store keeps it
    QString author;
    QString named;     // who the version itself says made it (ChangedByProperty), checked or not
    QByteArray digest; // what it says (IRDOMail::ContentDigest); only where keys are equal

    explicit ItemVersion(IRDOMail &item, const QString &author)
        : key(item.ChangeKey()), predecessors(item.PredecessorChangeList()),
          changed(item.LastModificationTime().toMSecsSinceEpoch()), author(author),
          named(item.NamedProperty(ChangedByProperty))
    {
    }
    // Whether this version wins a conflict with `other`: every computer decides the same (the
    // later change; then the larger change key; then, for two contents under one key, the
    // larger digest).
    [[nodiscard]] bool beats(const ItemVersion &other) const
    {
        if (changed != other.changed)
            return changed > other.changed;
        return key != other.key ? key > other.key : digest > other.digest;
    }
};

// What one package's import works with beyond the form.
struct ImportContext {
    TSyncForm &form;
    IRDOFolder &folder;
    QString folderId;
    QString folderName;
    QString storeId;
    QString packageDir;
    QString sender; // the package's
    ImportRun run;
    QString conflict; // the status text of the last conflict, empty when none
    QString ownAddress;
    // When the package arrived here (its import began): no version of it counts as made later.
    QDateTime arrived = QDateTime::currentDateTimeUtc();
    // The local items this package made a conflict copy of: one each, whatever it holds.
    QSet<QString> copied{};
    std::optional<QList<TSharedUser>> sharedWith{};

    // The address of the folder's sharing list that `address` names (letter case aside), as
    // the list spells it; UnknownAuthor when the list has no such entry.
    QString listed(const QString &address)
    {
        if (!sharedWith)
            sharedWith = form.sharing.read(folderId, MissingEnabled::Enabled);
        for (const TSharedUser &user : *sharedWith)
            if (!address.isEmpty() && user.Email.compare(address, Qt::CaseInsensitive) == 0)
                return user.Email;
        return UnknownAuthor;
    }
    // Who made the version `item` has: this computer's user for a change made here, else the
    // address the version names (`fallback` when it names none), if the folder's sharing list
    // has it: a file cannot make a stranger, or anyone it likes, the author of a conflict copy.
    QString authorOf(IRDOMail &item, const QString &fallback)
    {
        if (item.ChangedHere()) {
            if (ownAddress.isEmpty())
                ownAddress =
                    GetOwnerAddress(*form.RSession, *form.RSession->GetStoreFromID(storeId));
            return ownAddress;
        }
        const QString named = item.NamedProperty(ChangedByProperty);
        return listed(named.isEmpty() ? fallback : named);
    }
    // A version that claims to be made after the package arrived counts as made when it
    // arrived, for the decision and as stored, so that every later decision here agrees.
    void clampTime(IRDOMail &incoming)
    {
        const QDateTime claimed = incoming.LastModificationTime();
        if (claimed <= arrived)
            return;
        incoming.SetLastModificationTime(arrived);
        NoteInLog(
            QStringLiteral("The version of \"%1\" in \"%2\" from %3 claims to be changed "
                           "at %4, after it arrived; it counts as changed when it arrived, %5")
                .arg(incoming.Subject(), folderName, sender, claimed.toUTC().toString(Qt::ISODate),
                     arrived.toString(Qt::ISODate)));
    }
    // Whether the version `incoming` (read from the package, not yet saved) must not be stored:
    // it claims a replica's counter further past what this store has seen from that replica
    // than ChangeKeys::MaxCounterStep, which would freeze that replica's real changes here.
    // The log says why.
    bool refused(IRDOMail &incoming, const QString &subject)
    {
        const QString why =
            DispatchCall(form.RSession->GetStoreFromID(storeId).get(),
                         QStringLiteral("VersionRefusal"),
                         {Variant(QString::fromLatin1(incoming.ChangeKey().toHex())),
                          Variant(QString::fromLatin1(incoming.PredecessorChangeList().toHex()))})
                .toString();
        if (why.isEmpty())
            return false;
        NoteInLog(QStringLiteral("The version of \"%1\" in \"%2\" from %3 is refused: %4")
                      .arg(subject, folderName, sender, why));
        return true;
    }
};

// Creates a new item in the folder from the item file `path`, travelling as `file`.
void AddItems(ImportContext &c, const QString &path, const QString &file)
{
    QString messageClass =
        c.form.RSession->GetMessageFromMsgFile(path, Variant(false))->MessageClass();
    if (messageClass == NoteMessageClass)
        messageClass = QStringLiteral("IPM.Post");
    const ComPtr<IRDOMail> item = c.folder.Items()->Add(messageClass);
    // Filled before its one save, so that a crash never leaves a half-made item behind.
    applyVersion(*item, path, c.sender);
    c.clampTime(*item);
    // Saved with the item: a crash before the map below reaches the disk leaves the item findable
    // by a resumed import (itemsByNamedProperty).
    item->SetNamedProperty(ImportedFileProperty, file);
    item->Save();
    const QString entryId = item->EntryID();
    c.form.UpdatedItems << entryId;
    c.form.exportMap.mapItem(c.folderId, file, entryId);
    // On disk before the next item: an import that a crash cut short is made again from its
    // parts, and must find this item instead of making it twice.
    c.form.zEXML.flush();
}

// Whether the conflict copy of the version `key` is here already: made or received before, or
// made by an import that a crash cut short before its export-map entry.
bool copiedBefore(ImportContext &c, const QByteArray &key, const QString &file)
{
    if (openItem(c.form, c.form.exportMap.itemOf(c.folderId, file), c.storeId))
        return true;
    if (c.run != ImportRun::Resumed)
        return false;
    const QString made = itemsByNamedProperty(c.folder, ConflictCopyOfProperty)
                             .value(QString::fromLatin1(key.toHex()));
    if (made.isEmpty())
        return false;
    c.form.exportMap.mapItem(c.folderId, file, made);
    c.form.zEXML.flush();
    return true;
}

// Keeps the losing version, in the item file `path`, as a new item of the folder: the conflict
// copy, with the version it had, under an origin that sends it to the folder's other computers
// like any new item.
void keepConflictCopy(ImportContext &c, const QString &path, const QString &messageClass,
                      const QString &subject, const ItemVersion &version)
{
    const QString file = ConflictCopyFile(version.key);
    if (copiedBefore(c, version.key, file))
        return;
    const ChangeOriginScope origin(*c.form.RSession, ConflictCopyOrigin, ImportOrigin(c.sender));
    const ComPtr<IRDOMail> copy = c.folder.Items()->Add(messageClass);
    copy->Import(path, olMSG);
    // The time the decision used (an incoming one no later than its arrival).
    copy->SetLastModificationTime(QDateTime::fromMSecsSinceEpoch(version.changed));
    copy->SetSubject(ConflictCopySubject(subject, version.author,
                                         QDateTime::fromMSecsSinceEpoch(version.changed)));
    copy->SetNamedProperty(ConflictCopyOfProperty, QString::fromLatin1(version.key.toHex()));
    if (version.author != UnknownAuthor)
        copy->SetNamedProperty(ChangedByProperty, version.author);
    else
        NoteInLog(QStringLiteral("The conflict copy of \"%1\" in \"%2\" names %3: its version "
                                 "says it was made by \"%4\", whom the folder's sharing list "
                                 "does not have")
                      .arg(subject, c.folderName, UnknownAuthor, version.named));
    copy->Save();
    c.form.UpdatedItems << copy->EntryID();
    c.form.exportMap.mapItem(c.folderId, file, copy->EntryID());
    c.form.zEXML.flush();
}

// Whether `item` is the conflict copy of the version `key`.
bool isCopyOf(IRDOMail &item, const QByteArray &key)
{
    return item.NamedProperty(ConflictCopyOfProperty) == QString::fromLatin1(key.toHex());
}

// What the subject of a conflict copy holds when it could not name the version's author.
QString unnamedCopyMark()
{
    return QStringLiteral(" (conflict copy from ") + UnknownAuthor + u',';
}

// Decides between the version `local` has and the one in the item file at `path` (see
// ImportPackage) and writes what wins.
void importOver(ImportContext &c, IRDOMail &local, const QString &path)
{
    using ChangeKeys::Relation;
    const QString id = local.EntryID();
    c.form.UpdatedItems << id;
    if (c.form.versions == VersionCheck::Off) {
        applyVersion(local, path, c.sender);
        c.clampTime(local);
        local.Save();
        return;
    }
    ItemVersion ours(local, c.authorOf(local, c.sender));
    const QString subject = local.Subject();
    // The file is read once: into the item, which is saved only when theirs is to stay.
    applyVersion(local, path, c.sender);
    c.clampTime(local);
    if (c.refused(local, subject))
        return;
    ItemVersion theirs(local, c.authorOf(local, c.sender));
    auto stored = [&] { return c.form.RSession->GetMessageFromID(id, c.storeId); };
    switch (ChangeKeys::compare(ours.key, ours.predecessors, theirs.key, theirs.predecessors)) {
    case Relation::Newer:
        local.Save();
        return;
    case Relation::Same: {
        // One change key is one content: two contents under it (a forged key, or a store that
        // gave one key twice) are a conflict, decided alike everywhere by their digests.
        const ComPtr<IRDOMail> before = stored();
        ours.digest = before->ContentDigest();
        theirs.digest = local.ContentDigest();
        if (ours.digest != theirs.digest && isCopyOf(local, theirs.key) &&
            isCopyOf(*before, ours.key)) {
            // Two conflict copies of one version, made on two computers that named it apart
            // (an author one of them could not name, a time one clamped at its arrival): one
            // item, no conflict. The one that names its author stays, else the larger digest.
            const bool oursNamed = !before->Subject().contains(unnamedCopyMark());
            const bool theirsNamed = !local.Subject().contains(unnamedCopyMark());
            if (theirsNamed != oursNamed ? theirsNamed : theirs.digest > ours.digest) {
                local.AddPredecessors(ours.predecessors);
                local.Save();
            }
            return;
        }
        if (ours.digest != theirs.digest) {
            if (!theirs.beats(ours) &&
                !c.form.exportMap.itemOf(c.folderId, ConflictCopyFile(theirs.key)).isEmpty())
                return; // decided before: this content's copy is here already
            break;
        }
        // Seen here already; a longer history (a conflict decided elsewhere) is kept.
        if (ChangeKeys::merge(ours.predecessors, theirs.predecessors) != ours.predecessors) {
            before->AddPredecessors(theirs.predecessors);
            before->Save();
        }
        return;
    }
    case Relation::Older:
        return; // a late or repeated package: the newer version stays
    case Relation::Conflict:
        break;
    }
    if (c.copied.contains(id)) {
        NoteInLog(QStringLiteral("%1 sent another version of \"%2\" in \"%3\" in one package "
                                 "that conflicts with the version here; it is refused: one "
                                 "conflict copy per item and package")
                      .arg(c.sender, subject, c.folderName));
        return;
    }
    c.copied.insert(id);
    const bool theirsWins = theirs.beats(ours);
    if (theirsWins) {
        // Ours goes through a file, as theirs came: the copy is made the same way on each side.
        const QString ourFile = c.packageDir + QStringLiteral("/.conflict-copy.tmp");
        const ComPtr<IRDOMail> before = stored();
        before->SaveAs(ourFile, olMSG);
        const auto remove = qScopeGuard([&] { QFile::remove(ourFile); });
        keepConflictCopy(c, ourFile, before->MessageClass(), subject, ours);
        local.AddPredecessors(ours.predecessors);
        local.Save();
    } else {
        keepConflictCopy(c, path, local.MessageClass(), local.Subject(), theirs);
        const ComPtr<IRDOMail> item = stored();
        item->AddPredecessors(theirs.predecessors);
        item->Save();
    }
    const ItemVersion &kept = theirsWins ? theirs : ours;
    const ItemVersion &copied = theirsWins ? ours : theirs;
    try {
        (void)DispatchCall(c.form.RSession->GetStoreFromID(c.storeId).get(),
                           QStringLiteral("RecordConflict"),
                           {Variant(c.folderName), Variant(subject), Variant(kept.author),
                            Variant(copied.author)});
    } catch (const Exception &) {
        LoggedWhenRaised();
        // The status bar still names it.
    }
    c.conflict = QStringLiteral("Conflict in \"%1\" on %2: \"%3\" was changed by %4 and by %5; "
                                "%4's version is kept, %5's is a conflict copy")
                     .arg(ShownText(c.folderName), StatusTime(), ShownText(subject),
                          ShownText(kept.author), ShownText(copied.author));
    c.form.setStatusText(c.conflict);
}

// Applies the deletion of `local` (the item file `file`) that the package's sender made, unless
// the version here has changes the sender had not seen (`seen`, its list; empty: a peer that
// sends none): then the version here is sent again instead. A deletion applied leaves the
// file's tombstone.
void deleteUnlessChanged(ImportContext &c, IRDOMail &local, const QString &file,
                         const QByteArray &seen)
{
    const QByteArray key = local.ChangeKey();
    if (c.form.versions == VersionCheck::Off || seen.isEmpty() || key.isEmpty() ||
        ChangeKeys::includes(seen, key)) {
        const QByteArray last = ChangeKeys::merge(local.PredecessorChangeList(), seen);
        local.Delete(dfMoveToDeletedItems);
        if (!last.isEmpty())
            KeepTombstone(c.form, c.storeId, c.folderId, file, last);
        return;
    }
    NoteInLog(QStringLiteral("%1 deleted \"%2\" in \"%3\" without having seen its last change "
                             "here; the item is kept and sent again")
                  .arg(c.sender, local.Subject(), c.folderName));
    if (!ExportItem(c.form, local))
        throw ImportIncomplete(
            QStringLiteral("The item \"%1\" could not be sent again").arg(local.Subject()));
}

// Whether the item file `file` at `path`, which has no item in the folder, may make one: not
// when it claims an impossible counter (ImportContext::refused), nor when the file was deleted
// here and its tombstone has seen this version (a late, repeated or replayed copy of what was
// deleted). A version the deletion had not seen brings the item back: quietly when it has seen
// the deletion's version, logged when neither saw the other.
bool mayCreate(ImportContext &c, const QString &path, const QString &file)
{
    const ComPtr<IRDOMail> incoming = c.form.RSession->GetMessageFromMsgFile(path, Variant(false));
    const QString subject = incoming->Subject();
    if (c.form.versions == VersionCheck::Off)
        return true;
    if (c.refused(*incoming, subject))
        return false;
    const QByteArray tombstone = TombstoneOf(c.form, c.storeId, c.folderId, file);
    if (tombstone.isEmpty())
        return true;
    const QByteArray key = incoming->ChangeKey();
    const QByteArray pcl = incoming->PredecessorChangeList();
    // A version without a change key counts as older than every version with one.
    if (!ChangeKeys::parse(key) || ChangeKeys::includes(tombstone, key)) {
        NoteInLog(QStringLiteral("The version of \"%1\" in \"%2\" from %3 is refused: the item "
                                 "was deleted here, and its deletion had seen this version")
                      .arg(subject, c.folderName, c.sender));
        return false;
    }
    if (!ChangeKeys::includesAll(pcl, tombstone))
        NoteInLog(QStringLiteral("\"%1\" in \"%2\" comes back: %3 changed it without knowing of "
                                 "its deletion here")
                      .arg(subject, c.folderName, c.sender));
    return true;
}

} // namespace

QString ImportOrigin(const QString &sender)
{
    return ImportChangeOrigin + QStringLiteral(" from ") + sender;
}

std::optional<QString> ImportSenderOf(const QString &origin)
{
    if (origin == ImportChangeOrigin)
        return QString();
    const QString prefix = ImportChangeOrigin + QStringLiteral(" from ");
    if (origin.startsWith(prefix))
        return origin.mid(prefix.size());
    return std::nullopt;
}

QString ConflictCopySubject(const QString &subject, const QString &address,
                            const QDateTime &changed)
{
    return subject + QStringLiteral(" (conflict copy from %1, %2)")
                         .arg(address, changed.toUTC().toString(Qt::ISODate));
}

void ImportPackage(TSyncForm &form, const QString &packageDir, ImportRun run)
{
    const QString dir = QFileInfo(packageDir).fileName();
    const auto [mappedFolder, mappedStore] = form.exportMap.folderOf(dir);
    form.zOXML.setFileName(packageDir + u'/' + PackageInfoFile);
    if (!form.zOXML.setAside().isEmpty()) {
        form.zOXML.setFileName(QString());
        removeTree(packageDir);
        throw Exception(QStringLiteral("The info.xml of package %1 cannot be read").arg(dir));
    }
    const QString user = form.zOXML.readString(InfoUser);
    const QString folderName = form.zOXML.readString(InfoFolderName);
    const auto itemType = static_cast<quint8>(form.zOXML.readString(InfoDefaultItemType).toInt());
    form.DeletedItems.setItems(CommaText::split(form.zOXML.readString(InfoDeletedItems)));
    // Nested work may reuse the scratch list while the items are imported.
    const QStringList deleted = form.DeletedItems.items();
    QHash<QString, QByteArray> deletedVersions;
    for (const QString &name : deleted)
        deletedVersions.insert(
            name, QByteArray::fromHex(form.zOXML.readString(DeletedVersionPath(name)).toLatin1()));
    form.zOXML.setFileName(QString());

    auto removeDir = qScopeGuard([packageDir] { removeTree(packageDir); });
    // Checked and unpacked: now, and not before, the person may be asked about its key.
    if (!TrustSigner(form, dir, user, PackageSigner(form, dir)))
        return;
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
    const ChangeOriginScope origin(*form.RSession, ImportOrigin(user));
    // Whether a write failed (a full disk, a store that cannot be written): the directory then
    // stays, holding only what is left to do, for the poll to try again (ResumePackages).
    int failed = 0;
    try {
        const QString folderId = folder->EntryID();
        const QString storeId = folder->StoreID();
        const TSharedRights rights = form.sharing.rightsOf(folderId, user);
        ImportContext context{form,       *folder, folderId, folderName, storeId,
                              packageDir, user,    run,      {},         {}};
        std::optional<QHash<QString, QString>> made;
        if (rights.Modify || rights.Write) {
            const QStringList files =
                QDir(packageDir)
                    .entryList({u'*' + ItemFileExtension},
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
                            made = itemsByNamedProperty(*folder, ImportedFileProperty);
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
                            importOver(context, *local, path);
                        } else if (mayCreate(context, path, file)) {
                            AddItems(context, path, file);
                        }
                    } else if (!local && rights.Write && mayCreate(context, path, file)) {
                        AddItems(context, path, file);
                    }
                    // Done with: a retry, or the import resumed after a crash, leaves it be.
                    removeTree(path);
                    CrashPoints::reached(CrashPoints::InImport);
                } catch (const Exception &) {
                    LoggedWhenRaised();
                    // This item file waits for the next try; the others go on.
                    ++failed;
                }
                if (context.conflict.isEmpty())
                    form.setStatusText(QStringLiteral("Items last imported on ") + StatusTime());
            }
        }
        if (rights.Modify) {
            for (const QString &name : deleted) {
                const ComPtr<IRDOMail> local =
                    openItem(form, form.exportMap.itemOf(folderId, name), storeId);
                try {
                    if (!local) {
                        // Never here, or gone already: its tombstone still keeps old copies of
                        // it out.
                        const QByteArray seen = deletedVersions.value(name);
                        if (!seen.isEmpty() && form.versions != VersionCheck::Off)
                            KeepTombstone(form, storeId, folderId, name, seen);
                        continue;
                    }
                    form.UpdatedItems << local->EntryID();
                    deleteUnlessChanged(context, *local, name, deletedVersions.value(name));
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
