/*
 * Packs and mails folder packages. SendPackage moves a package from the outbox into the ".sending"
 * staging directory, merging it with any package an earlier run left there, and strips names that
 * cannot go. It then packs the package into a split archive whose part names zZipRequestImage
 * collects, writes the part list, mails each part with the list to the folder's readers, sends
 * share tokens and removes the files. Nothing is removed until every part has been mailed, so a
 * throw leaves the staged package for the next run.
 */
#include "outgoing/Sender.h"

#include "messaging/SendReceive.h"
#include "package/Package.h"
#include "package/PackageError.h"
#include "package/PackageInfo.h"
#include "package/TrustBook.h"
#include "platform/CrashPoints.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"
#include "platform/com/Runtime.h"
#include "platform/zip/SplitZip.h"
#include "settings/CommaText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

QString UpdateEmailBody()
{
    return QStringLiteral(
        "This is an automatically generated message by Quorvel software (https://quorvel.example). "
        "It carries Outlook data from other computer. To read it install Quorvel on your "
        "computer. \r\nOnce it is read, it should be deleted automatically. If it does not get "
        "deleted, make sure that it arrives to your default inbox.");
}

int CountFiles(const QString &dir, const QString &mask)
{
    // QDir's "*.*" filter matches only names that contain a dot, so it is widened to "*"; a file
    // "README" is then counted.
    const QString pattern = mask == u"*.*" ? QStringLiteral("*") : mask;
    return int(QDir(dir).entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System).size());
}

void zZipRequestImage(TSortedStringList &parts, int n, const QString &proposedName)
{
    // Only the file name is kept, so the part list and the mails name parts relative to the
    // staging directory.
    parts.add(QFileInfo(splitPartName(proposedName, n)).fileName());
}

namespace {

void mailPart(TSyncForm &form, const QStringList &readers, const QString &listPath,
              const QString &dir, const QString &partPath)
{
    const ComPtr<IRDOMail> mail =
        form.RSession->GetDefaultFolder(olFolderDrafts)->Items()->Add(NoteMessageClass);
    mail->SetDeleteAfterSubmit(true);
    if (readers.isEmpty())
        return;
    const ComPtr<IRDORecipients> recipients = mail->Recipients();
    for (const QString &address : readers)
        recipients->Add(address);
    (void)recipients->ResolveAll();
    mail->SetSubject(UpdateEmailSubject);
    mail->SetBody(UpdateEmailBody());
    const ComPtr<IRDOAttachments> attachments = mail->Attachments();
    // Every mail carries the whole part list, named after the package, beside its one part.
    attachments->Add(listPath, olByValue, Variant::missing(), dir + PartListExtension);
    attachments->Add(partPath, olByValue, Variant::missing(), QFileInfo(partPath).fileName());
    mail->SetNamedProperty(OutgoingMarkProperty, OutgoingMark);
    mail->Send();
}

} // namespace

void SendShareTokens(TSyncForm &form, const QStringList &readers, const QString &dir)
{
    for (const QString &reader : readers) {
        try {
            // Readers with a pinned key or an earlier token are skipped, so each reader gets at
            // most one token per package name.
            if (!form.RSession->PinnedKey(reader).isEmpty())
                continue;
            // Opened per reader inside the try, so a book that cannot be read fails only this
            // reader.
            TrustBook book(TrustBookPath(form));
            if (!book.sentToken(reader, dir).isEmpty())
                continue;
            MailNote(form, reader, ShareTokenSubject,
                     TokenEmailBody(dir, book.makeToken(reader, dir)));
        } catch (const Exception &) {
            LoggedWhenRaised();
            // This reader's packages wait for its receipt; the next package sends a token again
            // when none was kept.
        }
    }
}

void SendPackage(TSyncForm &form, const QString &folderId, const QString &dir)
{
    const QString sending = SendingDir(form.OutboxDir);
    if (!makeRealDirectory(sending))
        throw Exception(QStringLiteral("Cannot create %1").arg(sending));
    // Parts left by an earlier failed run are removed before packing, so they are neither listed
    // nor mailed twice.
    RemovePackageParts(sending, dir);
    // Moves the outbox package aside; an export made from now on starts a new directory in the
    // outbox.
    MergePackageDir(form.OutboxDir + dir, sending + dir);
    if (entryKind(sending + dir) != EntryKind::Directory) {
        removeTree(sending + dir); // a link or file planted there is no package
        return;
    }
    // A name beginning with a dot is a temporary file that a killed export left behind; its
    // receivers would refuse the whole package for it.
    for (const QString &name :
         QDir(sending + dir)
             .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (name.startsWith(u'.'))
            removeTree(sending + dir + u'/' + name);
    try {
        SetAsideBroken(sending + dir, form.OutboxDir);
    } catch (const PackageError &) {
        LoggedWhenRaised();
        // Logged when raised; the package goes without what could not be read.
    }

    // Sorted, so the part list and the mailing order do not depend on the order in which the
    // writer names the parts.
    TSortedStringList parts;
    const QString zipPath = sending + dir + ZipExtension;
    (void)SplitZipWriter::write(
        sending, dir, zipPath, SplitZipWriter::DefaultPartSize,
        [&parts](int n, const QString &part) { zZipRequestImage(parts, n, part); });
    // A configured extension other than the zip one renames the final archive, after removing a
    // same-named file because QFile::rename does not overwrite.
    if (form.Extension != ZipExtension) {
        QFile::remove(sending + dir + form.Extension);
        (void)QFile::rename(zipPath, sending + dir + form.Extension);
        parts.add(dir + form.Extension);
    } else {
        parts.add(dir + ZipExtension);
    }
    const QString listPath = sending + dir + PartListExtension;
    // Written before any mail, since each mail attaches it.
    WritePartList(listPath, parts.items());
    CrashPoints::reached(CrashPoints::AfterPacking);

    // A part joins the deletions only after its mail was sent, and a throw in the loop skips the
    // removal below. The staged package then stays whole, and the next run packs it again after
    // RemovePackageParts.
    QStringList deletions{sending + dir, listPath};
    const QStringList readers = form.sharing.readers(folderId);
    for (const QString &part : parts.items()) {
        QCoreApplication::processEvents();
        mailPart(form, readers, listPath, dir, sending + part);
        CrashPoints::reached(CrashPoints::AfterEachEmail);
        deletions << sending + part;
    }
    SendShareTokens(form, readers, dir);
    StartSendReceive();
    for (const QString &path : deletions)
        removeTree(path);
    // The rmdir succeeds only when the staging directory is empty.
    QDir().rmdir(sending); // only when nothing else waits there
}

bool HasWaitingPackage(const TSyncForm &form, const QString &dir)
{
    // Files in the outbox package and files in a staged one both count; a staged one is left by a
    // run that threw.
    return CountFiles(form.OutboxDir + dir + u'/', QStringLiteral("*.*")) != 0 ||
           CountFiles(SendingDir(form.OutboxDir) + dir + u'/', QStringLiteral("*.*")) != 0;
}
