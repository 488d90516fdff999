#include "incoming/Reception.h"

#include "incoming/Import.h"
#include "incoming/PackageCheck.h"
#include "incoming/SenderRecords.h"
#include "incoming/Signature.h"
#include "incoming/Staging.h"
#include "package/Package.h"
#include "package/PackageError.h"
#include "package/PackageInfo.h"
#include "platform/CrashPoints.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"
#include "platform/zip/SplitZip.h"

#include <QDir>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>

namespace {

// A package that is refused whole: its files are removed at once.
class HostilePackage : public PackageError {
public:
    using PackageError::PackageError;
};

// The error log takes every exception as it is raised; this raises one for the log alone.
void noteInLog(const QString &text)
{
    try {
        throw PackageError(text);
    } catch (const PackageError &) {
        LoggedWhenRaised();
        // Logged when raised.
    }
}

// Everything of package `dir` in InboxDir: the part list, every part of any name, the sender
// record and an unpacked package directory.
void removePackage(TSyncForm &form, const QString &dir)
{
    RemovePackageParts(form.InboxDir, dir);
    removeTree(SenderFile(form, dir));
    removeTree(SignerRecord(form, dir));
    removeTree(form.InboxDir + dir);
}

// What package `dir` is checked against: config.xml's "PackageSizeLimit" and the free space of
// InboxDir less the reserve, now.
PackageLimits packageLimits(TSyncForm &form)
{
    PackageLimits limits;
    bool ok = false;
    const qint64 set = form.aFormStorage.readString(u"PackageSizeLimit").toLongLong(&ok);
    if (ok && set > 0)
        limits.sizeLimit = set;
    limits.room = QStorageInfo(form.InboxDir).bytesAvailable() - PackageBudget::FreeSpaceReserve;
    limits.roomIn = form.InboxDir;
    return limits;
}

// Checks package `dir` (see CheckPackage) and acts on the verdict: returns the signer of an
// accepted one; removes the files from others of one that waits and throws PackageError; throws
// HostilePackage for a hostile one (its removal is the caller's). Throws ZipError as CheckPackage.
QString checkPackage(TSyncForm &form, const QString &dir, const QStringList &parts,
                     const SplitZipReader &archive)
{
    const PackageVerdict verdict =
        CheckPackage(dir, parts, archive, packageLimits(form), ReadSenders(form, dir));
    switch (verdict.kind) {
    case PackageVerdict::Accepted:
        break;
    case PackageVerdict::Waits:
        for (const QString &name : verdict.foreignFiles)
            removeTree(form.InboxDir + name);
        throw PackageError(verdict.reason);
    case PackageVerdict::Hostile:
        throw HostilePackage(verdict.reason);
    }
    return verdict.signer;
}

enum class Outcome { Waiting, Imported, Refused };

// Unpacks and imports package `dir` when every part its list names is in InboxDir.
Outcome tryPackage(TSyncForm &form, const QString &dir)
{
    const QString listPath = form.InboxDir + dir + PartListExtension;
    if (!isRegularFile(listPath))
        return Outcome::Waiting;
    QStringList parts;
    try {
        parts = ReadPartList(listPath);
        const QString finalPart = FinalPart(parts, dir);
        for (const QString &part : parts)
            if (!isRegularFile(form.InboxDir + part))
                return Outcome::Waiting; // the e-mail that brings the last part completes it
        // Numbered parts that the list does not name are left from an earlier package; the
        // archive must not reach them.
        const QStringList present = QDir(form.InboxDir)
                                        .entryList({dir + QStringLiteral(".z*")},
                                                   QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &file : present)
            if (IsNumberedPart(file, dir) && !parts.contains(file))
                removeTree(form.InboxDir + file);
        SplitZipReader archive(form.InboxDir + finalPart);
        // The acceptance question of a new share names the key, also after a restart.
        KeepSigner(form, dir, checkPackage(form, dir, parts, archive));
        // What an earlier package of this name left (or a link planted in its place) is never
        // mixed into this one.
        removeTree(form.InboxDir + dir);
        archive.extractAll(form.InboxDir, dir + u'/');
    } catch (const HostilePackage &) {
        removePackage(form, dir); // the error log has the reason
        return Outcome::Refused;
    } catch (const ZipError &e) {
        if (e.fault() == ZipError::Hostile) {
            removePackage(form, dir);
            return Outcome::Refused;
        }
        // A full or read-only disk is the person's to know of; parts that do not fit together are
        // not: one is stale and its package's e-mail replaces it. Either way it waits.
        if (e.fault() == ZipError::Unwritable)
            ShowFailure(form, QStringLiteral("Import"), e);
        removeTree(form.InboxDir + dir);
        removeTree(SignerRecord(form, dir));
        return Outcome::Waiting;
    } catch (const PackageError &e) {
        // No room to unpack, or an unpacking that failed: tried again at the next poll.
        ShowFailure(form, QStringLiteral("Import"), e);
        removeTree(form.InboxDir + dir);
        removeTree(SignerRecord(form, dir));
        return Outcome::Waiting;
    }
    // The unpacked directory stands for the package from here on: an e-mail of the next package
    // of this name may bring a list and parts of the same names while this one is imported. A
    // crash before the import ends leaves the directory, which the next start imports
    // (ResumePackages).
    removeTree(listPath);
    for (const QString &part : parts)
        removeTree(form.InboxDir + part);
    removeTree(SenderFile(form, dir));
    try {
        ImportPackage(form, form.InboxDir + dir);
    } catch (const Exception &e) {
        // The package directory stays for the next poll (ResumePackages), the next package of
        // this name or the sweep.
        ShowFailure(form, QStringLiteral("Import"), e);
    }
    ForgetSignerOnceImported(form, dir);
    arm(form.zTimer2);
    return Outcome::Imported;
}

// Imports package `dir` once it is complete. A second e-mail that completes the same package
// while it is being imported (window messages are processed between items) leaves it for right
// after.
void completePackage(TSyncForm &form, const QString &dir)
{
    if (form.busyPackages.contains(dir)) {
        form.waitingPackages.add(dir);
        return;
    }
    form.busyPackages.add(dir);
    const auto done = qScopeGuard([&form, dir] { form.busyPackages.remove(dir); });
    do {
        form.waitingPackages.remove(dir);
        if (tryPackage(form, dir) != Outcome::Imported)
            return;
    } while (form.waitingPackages.contains(dir));
}

// Imports the unpacked directory of package `dir` whose list is gone (an import that a crash or a
// failed write cut short), unless an import of it runs. A failure is shown; what is left stays.
void resumeUnpacked(TSyncForm &form, const QString &dir)
{
    if (form.busyPackages.contains(dir) || entryKind(form.InboxDir + dir) != EntryKind::Directory ||
        entryKind(form.InboxDir + dir + PartListExtension) != EntryKind::Missing)
        return;
    form.busyPackages.add(dir);
    const auto done = qScopeGuard([&form, dir] { form.busyPackages.remove(dir); });
    try {
        ImportPackage(form, form.InboxDir + dir, ImportRun::Resumed);
    } catch (const Exception &e) {
        ShowFailure(form, QStringLiteral("Import"), e);
    }
    ForgetSignerOnceImported(form, dir);
}

// Imports what an earlier e-mail of package `dir` left in InboxDir: an unpacked directory whose
// list is gone, then a package whose parts have all arrived. What the first could not write gives
// way to the newer package.
void finishEarlierPackage(TSyncForm &form, const QString &dir)
{
    if (form.busyPackages.contains(dir))
        return;
    resumeUnpacked(form, dir);
    if (isRegularFile(form.InboxDir + dir + PartListExtension))
        completePackage(form, dir);
}

void markAndDelete(IRDOMail &mail)
{
    mail.SetNamedProperty(OutgoingMarkProperty, OutgoingMark);
    mail.Delete(dfSoftDelete);
}

} // namespace

void ProcessUpdateEmail(TSyncForm &form, IRDOMail &mail)
{
    if (mail.NamedProperty(OutgoingMarkProperty) == OutgoingMark)
        return;
    const ComPtr<IRDOFolder> parent = mail.Parent().query<IRDOFolder>();
    if (!parent)
        throw Exception(QStringLiteral("The update e-mail is not in a folder"));
    if (parent->EntryID() == mail.Store()->GetDefaultFolder(olFolderDeletedItems)->EntryID())
        return;
    // Only mail that came from outside: an item that an import wrote carries whatever subject,
    // attachments and sender its package chose.
    if (mail.NamedProperty(DeliveredProperty) != u"True") {
        noteInLog(
            QStringLiteral(
                "An item with the update e-mail's subject that no transport delivered is left "
                "alone (it claims to come from \"%1\")")
                .arg(mail.SenderEmailAddress()));
        return;
    }
    try {
        const ComPtr<IRDOAttachments> attachments = mail.Attachments();
        const int count = attachments->Count();
        QStringList names;
        for (int i = 1; i <= count; ++i)
            names << attachments->Item(i)->FileName();
        const QString sender = mail.SenderEmailAddress();
        QString dir;
        std::unique_ptr<QTemporaryDir> staging;
        QString signer;
        try {
            if (const QString refusal = AttachmentNamesRefusal(names, sender); !refusal.isEmpty())
                throw HostilePackage(refusal);
            signer = CheckSigner(form, mail, sender);
            staging = MakeStagingDir(form.InboxDir);
            const StagedAttachments staged =
                StageAttachments(*attachments, names, sender, *staging);
            if (!staged.refusal.isEmpty())
                throw HostilePackage(staged.refusal);
            dir = staged.dir;
        } catch (const HostilePackage &) {
            markAndDelete(mail); // nothing of it was kept; the error log has the reason
            return;
        } catch (const SignatureRefused &) {
            markAndDelete(mail); // as a hostile one
            return;
        }
        // A package of this name that a crash left complete, or unpacked and half imported, goes
        // in before this e-mail's files take its names: it holds older changes.
        finishEarlierPackage(form, dir);
        // A file of these names is this package's own; whatever lies there (a stale part, a
        // link) is replaced, never written through. On the disk, with their record, before the
        // e-mail that brought them is deleted.
        MoveStagedIntoPlace(*staging, names, form.InboxDir);
        RecordSenders(form, dir, names, sender, signer);
        CrashPoints::reached(CrashPoints::AfterSavingPart);
        markAndDelete(mail);
        CrashPoints::reached(CrashPoints::AfterMarkingEmail);
        completePackage(form, dir);
    } catch (const Exception &e) {
        // Ends the handling of this e-mail; until it is marked it stays in the inbox, and the
        // next poll handles it again.
        ShowFailure(form, QStringLiteral("Reception"), e);
    }
}

void ResumePackages(TSyncForm &form)
{
    const QDir inbox(form.InboxDir);
    // Unpacked, and its list already gone: the import was under way. What is left stays for the
    // next call, the next package of this name or the sweep.
    for (const QString &dir : inbox.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        if (IsTravelName(dir))
            resumeUnpacked(form, dir);
    // Every part there: the e-mail that completed it was taken in, its import never began.
    for (const QString &name :
         inbox.entryList({QStringLiteral("*.txt")}, QDir::Files | QDir::Hidden | QDir::System)) {
        const QString dir = name.chopped(4);
        if (!IsTravelName(dir))
            continue;
        try {
            completePackage(form, dir);
        } catch (const Exception &e) {
            // The package waits for the next call, its next e-mail or the sweep.
            ShowFailure(form, QStringLiteral("Import"), e);
        }
    }
}
