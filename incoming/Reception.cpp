#include "incoming/Reception.h"

#include "incoming/Import.h"
#include "incoming/Signature.h"
#include "incoming/StoreEvents.h"
#include "outgoing/Export.h"
#include "outgoing/Package.h"
#include "outgoing/PackageError.h"
#include "platform/AtomicFile.h"
#include "platform/CrashPoints.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"
#include "platform/zip/SplitZip.h"
#include "settings/XmlDocument.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTemporaryDir>

namespace {

// Bookkeeping beside the package files. Attachments can never reach these names: every name
// an update e-mail may carry begins with 32 hexadecimal digits.
const QString SendersDir = QStringLiteral(".senders/");
const QString StagingDir = QStringLiteral(".incoming/");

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

QString senderFile(const TSyncForm &form, const QString &dir)
{
    return form.InboxDir + SendersDir + dir;
}

// Who sent each file of package `dir`: "<file name> TAB <address> TAB <fingerprint>" a line,
// one line per file, the newest e-mail's for a name that came twice; the fingerprint of the key
// that signed its e-mail, empty for an unsigned one (earlier versions wrote no fingerprint). A
// line without a name (as still earlier versions wrote: the address alone) stands for every file.
struct Senders {
    QHash<QString, QString> byFile; // name → "address TAB fingerprint"
    QString anyFile;
    [[nodiscard]] QString of(const QString &name) const
    {
        return byFile.value(name, anyFile).section(u'\t', 0, 0);
    }
    [[nodiscard]] QString keyOf(const QString &name) const
    {
        return byFile.value(name, anyFile).section(u'\t', 1, 1);
    }
};

Senders readSenders(const TSyncForm &form, const QString &dir)
{
    Senders senders;
    const std::optional<QByteArray> text = readRegularFile(senderFile(form, dir), 1 << 20);
    if (!text)
        return senders;
    for (const QString &line : QString::fromUtf8(*text).split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype tab = line.indexOf(u'\t');
        if (tab > 0)
            senders.byFile.insert(line.left(tab), line.mid(tab + 1));
        else if (tab < 0)
            senders.anyFile = line;
    }
    return senders;
}

void recordSenders(TSyncForm &form, const QString &dir, const QStringList &names,
                   const QString &sender, const QString &signer)
{
    QHash<QString, QString> senders = readSenders(form, dir).byFile;
    for (const QString &name : names)
        senders.insert(name, sender + u'\t' + signer);
    QByteArray text;
    for (auto it = senders.cbegin(); it != senders.cend(); ++it)
        text += (it.key() + u'\t' + it.value()).toUtf8() + '\n';
    if (!makeRealDirectory(form.InboxDir + SendersDir) ||
        !writeFileAtomically(senderFile(form, dir), text))
        throw Exception(QStringLiteral("Cannot keep the senders of package %1").arg(dir));
}

// Everything of package `dir` in InboxDir: the part list, every part of any name, the sender
// record and an unpacked package directory.
void removePackage(TSyncForm &form, const QString &dir)
{
    RemovePackageParts(form.InboxDir, dir);
    removeTree(senderFile(form, dir));
    removeTree(SignerRecord(form, dir));
    removeTree(form.InboxDir + dir);
}

// The names an update e-mail of package `dir` may carry: the part list, then one part that the
// list names. Throws HostilePackage naming what is wrong.
void checkAttachmentNames(const QStringList &names, const QString &sender)
{
    auto refuse = [&](const QString &why) {
        QStringList shown;
        for (QString name : names) {
            for (QChar &c : name)
                if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
                    c.category() == QChar::Separator_Line ||
                    c.category() == QChar::Separator_Paragraph)
                    c = QChar::ReplacementCharacter;
            shown << name.left(100);
        }
        throw HostilePackage(
            QStringLiteral("An update e-mail from \"%1\" is refused: %2 (attachments: \"%3\")")
                .arg(sender, why, shown.join(QStringLiteral("\", \""))));
    };
    if (names.size() != 2)
        refuse(QStringLiteral("it carries %1 attachments, not a part list and one part")
                   .arg(names.size()));
    const QString &list = names.first();
    if (!list.endsWith(QStringLiteral(".txt")) || !IsTravelName(QStringView(list).chopped(4)))
        refuse(QStringLiteral("its first attachment is not a part list named after a package"));
}

// Saves the two attachments of an update e-mail into a staging directory of its own and checks
// them. Returns the package name; the files wait at `list` and `part` in `staging`.
QString stageAttachments(IRDOAttachments &attachments, const QStringList &names,
                         const QString &sender, const QTemporaryDir &staging)
{
    const QString dir = names.first().chopped(4);
    attachments.Item(1)->SaveAsFile(staging.filePath(QStringLiteral("list")));
    QStringList parts;
    try {
        parts = ReadPartList(staging.filePath(QStringLiteral("list")));
        (void)FinalPart(parts, dir);
    } catch (const PackageError &e) {
        throw HostilePackage(
            QStringLiteral("An update e-mail from \"%1\" is refused: %2").arg(sender, e.message()));
    }
    if (!parts.contains(names.at(1)))
        throw HostilePackage(
            QStringLiteral(
                "An update e-mail from \"%1\" is refused: its part list does not name its part")
                .arg(sender));
    attachments.Item(2)->SaveAsFile(staging.filePath(QStringLiteral("part")));
    return dir;
}

qint64 packageSizeLimit(TSyncForm &form)
{
    bool ok = false;
    const qint64 set = form.aFormStorage.readString(u"PackageSizeLimit").toLongLong(&ok);
    return ok && set > 0 ? set : PackageBudget::DefaultSizeLimit;
}

// Checks the complete package `dir` before anything of it is written: its entries by
// allow-list, its budgets, and its sender against its info.xml: every file must have come from
// that address, signed by one key. Returns that key's fingerprint (empty: unsigned). Throws
// HostilePackage; a ZipError when its parts do not fit together (or are hostile, see
// ZipError::fault).
QString checkPackage(TSyncForm &form, const QString &dir, const QStringList &parts,
                     const SplitZipReader &archive)
{
    const QList<ZipEntryInfo> &entries = archive.entries();
    if (entries.size() > PackageBudget::MaxEntries)
        throw HostilePackage(QStringLiteral("The package %1 holds %2 entries, more than %3")
                                 .arg(dir)
                                 .arg(entries.size())
                                 .arg(PackageBudget::MaxEntries));
    const QString info = dir + QStringLiteral("/info.xml");
    if (std::none_of(entries.begin(), entries.end(),
                     [&info](const ZipEntryInfo &e) { return e.name == info; }))
        throw HostilePackage(QStringLiteral("The package %1 has no info.xml").arg(dir));
    for (const ZipEntryInfo &e : entries) {
        const bool item = e.name.size() == dir.size() + 37 && e.name.startsWith(dir + u'/') &&
                          e.name.endsWith(QStringLiteral(".msg")) &&
                          IsTravelName(QStringView(e.name).mid(dir.size() + 1, 32));
        if (e.isDirectory || (e.name != info && !item))
            throw HostilePackage(
                QStringLiteral("The package %1 holds the entry \"%2\", which is neither its "
                               "info.xml nor an item file")
                    .arg(dir, e.name));
        if (item && e.size > PackageBudget::MaxItemFile)
            throw HostilePackage(
                QStringLiteral("The package %1 holds an item file of %2 bytes, more than %3")
                    .arg(dir)
                    .arg(e.size)
                    .arg(PackageBudget::MaxItemFile));
    }
    const qint64 limit = packageSizeLimit(form);
    if (archive.totalSize() > limit)
        throw HostilePackage(
            QStringLiteral("The package %1 unpacks to %2 bytes, more than the limit of %3")
                .arg(dir)
                .arg(archive.totalSize())
                .arg(limit));
    const qint64 room =
        QStorageInfo(form.InboxDir).bytesAvailable() - PackageBudget::FreeSpaceReserve;
    if (archive.totalSize() > room)
        throw PackageError(
            QStringLiteral("The package %1 unpacks to %2 bytes, but only %3 may be used in %4; "
                           "it waits for the next e-mail of its package")
                .arg(dir)
                .arg(archive.totalSize())
                .arg(std::max<qint64>(room, 0))
                .arg(form.InboxDir));

    const QByteArray infoBytes = archive.readEntry(info, PackageBudget::MaxInfoFile);
    if (infoBytes.contains("<!DOCTYPE"))
        throw HostilePackage(QStringLiteral("The info.xml of package %1 holds a DOCTYPE").arg(dir));
    QString user;
    try {
        const std::unique_ptr<XmlElement> root = XmlDocument::parse(infoBytes);
        if (const XmlElement *u = root->child(u"User"))
            user = u->text();
    } catch (const XmlError &e) {
        throw HostilePackage(
            QStringLiteral("The info.xml of package %1 cannot be read: %2").arg(dir, e.message()));
    }
    // Rights are granted to addresses: every file of the package must have come from the address
    // its info.xml names. Files from anybody else are removed; the rest wait for their package.
    // The files of one package come signed by one key: the list's.
    const Senders senders = readSenders(form, dir);
    const QString signer = senders.keyOf(dir + QStringLiteral(".txt"));
    QStringList foreign;
    bool fromUser = false;
    for (const QString &name : QStringList{dir + QStringLiteral(".txt")} + parts) {
        const QString sender = senders.of(name);
        if (!user.isEmpty() && sender.compare(user, Qt::CaseInsensitive) == 0 &&
            senders.keyOf(name) == signer)
            fromUser = true;
        else
            foreign << name;
    }
    if (foreign.isEmpty())
        return signer;
    const QString why =
        QStringLiteral("The package %1 says it is from \"%2\" (key %3) but came from \"%4\" "
                       "(key %5)")
            .arg(dir, user, ShownFingerprint(signer), senders.of(foreign.first()),
                 ShownFingerprint(senders.keyOf(foreign.first())));
    if (!fromUser)
        throw HostilePackage(why);
    for (const QString &name : foreign)
        removeTree(form.InboxDir + name);
    throw PackageError(why + QStringLiteral("; its files from others are removed"));
}

// The signer of package `dir` is kept while its unpacked directory waits for an import.
void forgetSignerOnceImported(TSyncForm &form, const QString &dir)
{
    if (entryKind(form.InboxDir + dir) == EntryKind::Missing)
        removeTree(SignerRecord(form, dir));
}

enum class Outcome { Waiting, Imported, Refused };

// Unpacks and imports package `dir` when every part its list names is in InboxDir.
Outcome tryPackage(TSyncForm &form, const QString &dir)
{
    const QString listPath = form.InboxDir + dir + QStringLiteral(".txt");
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
        const QString signer = checkPackage(form, dir, parts, archive);
        // The acceptance question of a new share names the key, also after a restart.
        if (!makeRealDirectory(form.InboxDir + SendersDir) ||
            !writeFileAtomically(SignerRecord(form, dir), signer.toLatin1()))
            throw PackageError(QStringLiteral("Cannot keep the signer of package %1").arg(dir));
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
        // Parts that do not fit together: one is stale and its package's e-mail replaces it.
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
    removeTree(senderFile(form, dir));
    try {
        ImportPackage(form, form.InboxDir + dir);
    } catch (const Exception &e) {
        // The package directory stays for the next poll (ResumePackages), the next package of
        // this name or the sweep.
        ShowFailure(form, QStringLiteral("Import"), e);
    }
    forgetSignerOnceImported(form, dir);
    arm(form.zTimer2);
    return Outcome::Imported;
}

// Imports package `dir` once it is complete. A second e-mail that completes the same package
// while it is being imported (window messages are processed between items) leaves it for right
// after.
void completePackage(TSyncForm &form, const QString &dir)
{
    if (form.BusyPackages.contains(dir)) {
        form.WaitingPackages.add(dir);
        return;
    }
    form.BusyPackages.add(dir);
    const auto done = qScopeGuard([&form, dir] { form.BusyPackages.remove(dir); });
    do {
        form.WaitingPackages.remove(dir);
        if (tryPackage(form, dir) != Outcome::Imported)
            return;
    } while (form.WaitingPackages.contains(dir));
}

// Imports the unpacked directory of package `dir` whose list is gone (an import that a crash or a
// failed write cut short), unless an import of it runs. A failure is shown; what is left stays.
void resumeUnpacked(TSyncForm &form, const QString &dir)
{
    if (form.BusyPackages.contains(dir) || entryKind(form.InboxDir + dir) != EntryKind::Directory ||
        entryKind(form.InboxDir + dir + QStringLiteral(".txt")) != EntryKind::Missing)
        return;
    form.BusyPackages.add(dir);
    const auto done = qScopeGuard([&form, dir] { form.BusyPackages.remove(dir); });
    try {
        ImportPackage(form, form.InboxDir + dir, ImportRun::Resumed);
    } catch (const Exception &e) {
        ShowFailure(form, QStringLiteral("Import"), e);
    }
    forgetSignerOnceImported(form, dir);
}

// Imports what an earlier e-mail of package `dir` left in InboxDir: an unpacked directory whose
// list is gone, then a package whose parts have all arrived. What the first could not write gives
// way to the newer package.
void finishEarlierPackage(TSyncForm &form, const QString &dir)
{
    if (form.BusyPackages.contains(dir))
        return;
    resumeUnpacked(form, dir);
    if (isRegularFile(form.InboxDir + dir + QStringLiteral(".txt")))
        completePackage(form, dir);
}

void markAndDelete(IRDOMail &mail)
{
    mail.SetNamedProperty(QStringLiteral("Drumel"), QStringLiteral("Outgoing"));
    mail.Delete(dfSoftDelete);
}

} // namespace

void ProcessUpdateEmail(TSyncForm &form, IRDOMail &mail)
{
    if (mail.NamedProperty(QStringLiteral("Drumel")) == u"Outgoing")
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
        std::optional<QTemporaryDir> staging;
        QString signer;
        try {
            checkAttachmentNames(names, sender);
            signer = CheckSigner(form, mail, sender, names.first().chopped(4));
            if (!makeRealDirectory(form.InboxDir + StagingDir))
                throw Exception(QStringLiteral("Cannot create %1").arg(form.InboxDir + StagingDir));
            staging.emplace(form.InboxDir + StagingDir + QStringLiteral("XXXXXX"));
            if (!staging->isValid())
                throw Exception(QStringLiteral("Cannot create a directory in %1")
                                    .arg(form.InboxDir + StagingDir));
            dir = stageAttachments(*attachments, names, sender, *staging);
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
        // link) is replaced, never written through.
        for (const auto &[staged, name] : {std::pair{QStringLiteral("list"), names.at(0)},
                                           std::pair{QStringLiteral("part"), names.at(1)}}) {
            if (entryKind(form.InboxDir + name) == EntryKind::Directory)
                removeTree(form.InboxDir + name);
            if (!replaceEntry(staging->filePath(staged), form.InboxDir + name))
                throw Exception(QStringLiteral("Cannot save %1 into %2").arg(name, form.InboxDir));
        }
        // On the disk, with their record, before the e-mail that brought them is deleted.
        if (!syncDirectory(form.InboxDir))
            throw Exception(QStringLiteral("Cannot flush %1").arg(form.InboxDir));
        recordSenders(form, dir, names, sender, signer);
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

void SweepInbox(TSyncForm &form, const QDateTime &now)
{
    const QDateTime before = now.addDays(-StaleAfterDays);
    auto stale = [&before](const QString &path) {
        const std::optional<QDateTime> modified = entryModified(path);
        return modified && *modified < before;
    };
    auto busy = [&form](const QString &name) {
        return form.BusyPackages.contains(name.left(32)) ||
               form.WaitingPackages.contains(name.left(32));
    };
    const QDir inbox(form.InboxDir);
    for (const QString &name :
         inbox.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (name == SendersDir.chopped(1) || name == StagingDir.chopped(1))
            continue;
        if (!busy(name) && stale(form.InboxDir + name))
            removeTree(form.InboxDir + name);
    }
    for (const QString &sub : {SendersDir, StagingDir}) {
        const QDir dir(form.InboxDir + sub);
        if (entryKind(dir.path()) != EntryKind::Directory) {
            removeTree(dir.path());
            continue;
        }
        for (const QString &name :
             dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            if (!busy(name) && stale(form.InboxDir + sub + name))
                removeTree(form.InboxDir + sub + name);
    }
}

void zTimerSupTimer(TSyncForm &form)
{
    if (form.PollRunning)
        return;
    form.PollRunning = true;
    const auto running = qScopeGuard([&form] { form.PollRunning = false; });
    try {
        const ComPtr<IRDOItems> found =
            form.RSession->GetDefaultFolder(olFolderInbox)
                ->Items()
                ->Restrict(QStringLiteral("Subject = 'Quorvel Update Email'"));
        // Each handled e-mail leaves the inbox, so the e-mails are taken first and handled after.
        const int n = found->Count();
        QStringList ids;
        for (int i = 1; i <= n; ++i) {
            if (i % 32 == 0)
                QCoreApplication::processEvents();
            try {
                ids << found->Item(i)->EntryID();
            } catch (const Exception &) {
                LoggedWhenRaised();
                // Taken by a store event meanwhile.
            }
        }
        // A computer that was off for a week finds a thousand: the window answers between them.
        // Each is opened again just before it is handled: a store event handled meanwhile may
        // have taken it, and handling it a second time would put an older package after a newer.
        for (const QString &id : std::as_const(ids)) {
            QCoreApplication::processEvents();
            ComPtr<IRDOMail> mail;
            try {
                mail = form.RSession->GetMessageFromID(id);
            } catch (const Exception &) {
                continue; // handled and deleted meanwhile
            }
            ProcessUpdateEmail(form, *mail);
        }
        // Key receipts whose store event was missed.
        const ComPtr<IRDOItems> receipts =
            form.RSession->GetDefaultFolder(olFolderInbox)
                ->Items()
                ->Restrict(QStringLiteral("Subject = '%1'").arg(KeyReceiptSubject));
        for (int i = receipts->Count(); i >= 1; --i)
            (void)TakeKeyReceipt(*receipts->Item(i));
    } catch (const Exception &) {
        LoggedWhenRaised();
        // A later poll finds what this one missed.
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ResumePackages(form);
    RetryStoreEvents(form);
    if (!form.LastInboxSweep.isValid() || form.LastInboxSweep.secsTo(now) >= 3600) {
        form.LastInboxSweep = now;
        SweepInbox(form, now);
    }
}

void zTimer2Timer(TSyncForm &form)
{
    form.zTimer2.stop();
    if (!form.BusyPackages.items().isEmpty()) {
        form.zTimer2.start();
        return;
    }
    form.UpdatedItems.clear();
}
