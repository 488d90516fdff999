#include "incoming/Reception.h"

#include "incoming/Import.h"
#include "outgoing/Export.h"
#include "outgoing/Package.h"
#include "outgoing/PackageError.h"
#include "platform/AtomicFile.h"
#include "platform/zip/SplitZip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

bool IsBareFileName(const QString &name)
{
    if (name.isEmpty() || name == u"." || name.contains(u"..") || name.contains(u'/') ||
        name.contains(u'\\'))
        return false;
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

namespace {

// The sender of the e-mail that brought a package's part list waits here, per package, until
// the package completes. Attachments cannot reach it: their names hold no "/".
QString senderFile(const TSyncForm &form, const QString &dir)
{
    return form.InboxDir + QStringLiteral(".senders/") + dir;
}

void removePackageFiles(TSyncForm &form, const QString &dir, const QStringList &parts)
{
    QFile::remove(form.InboxDir + dir + QStringLiteral(".txt"));
    for (const QString &part : parts)
        if (IsBareFileName(part))
            QFile::remove(form.InboxDir + part);
    QFile::remove(senderFile(form, dir));
}

// Unpacks the complete package `dir` and checks it before anything is imported. Throws
// PackageError or ZipError; the caller refuses the package then.
void unpack(TSyncForm &form, const QString &dir, const QStringList &parts, const QString &finalPart)
{
    const QString packageDir = form.InboxDir + dir;
    // What an earlier package of this name left is never mixed into this one.
    QDir(packageDir).removeRecursively();
    // Numbered parts that the list does not name are left from an earlier package; the archive
    // must not reach them.
    const QStringList present =
        QDir(form.InboxDir).entryList({dir + QStringLiteral(".z*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &file : present)
        if (IsNumberedPart(file, dir) && !parts.contains(file))
            QFile::remove(form.InboxDir + file);
    SplitZipReader archive(form.InboxDir + finalPart);
    archive.extractAll(form.InboxDir, dir + u'/');

    QFile info(packageDir + QStringLiteral("/info.xml"));
    if (!info.open(QIODevice::ReadOnly))
        throw PackageError(QStringLiteral("The package %1 has no info.xml").arg(dir));
    if (info.read(1 << 20).contains("<!DOCTYPE"))
        throw PackageError(QStringLiteral("The info.xml of package %1 holds a DOCTYPE").arg(dir));
    info.close();
    XmlStorage reader(XmlStorage::packageInfoOptions());
    reader.setFileName(info.fileName());
    const QString user = reader.readString(u"User");
    reader.setFileName(QString());
    QFile senderRecord(senderFile(form, dir));
    const QString sender =
        senderRecord.open(QIODevice::ReadOnly) ? QString::fromUtf8(senderRecord.readAll()) : QString();
    if (user.isEmpty() || user.compare(sender, Qt::CaseInsensitive) != 0)
        throw PackageError(QStringLiteral("The package %1 says it is from \"%2\" but came from \"%3\"")
                               .arg(dir, user, sender));
}

// Imports package `dir` once every part its list names is in InboxDir. A second e-mail that
// completes the same package while it is being imported leaves it for right after. Returns
// false when the package was refused.
bool completePackage(TSyncForm &form, const QString &dir)
{
    if (form.BusyPackages.contains(dir)) {
        form.WaitingPackages.add(dir);
        return true;
    }
    form.BusyPackages.add(dir);
    const auto done = qScopeGuard([&form, dir] { form.BusyPackages.remove(dir); });
    do {
        form.WaitingPackages.remove(dir);
        const QString listPath = form.InboxDir + dir + QStringLiteral(".txt");
        if (!QFileInfo::exists(listPath))
            return true;
        QStringList parts;
        try {
            parts = ReadPartList(listPath);
            const QString finalPart = FinalPart(parts, dir);
            for (const QString &part : parts)
                if (!QFileInfo::exists(form.InboxDir + part))
                    return true; // the e-mail that brings the last part completes it
            unpack(form, dir, parts, finalPart);
        } catch (const Exception &) {
            // Refused: the error log has the reason; nothing of it stays.
            RemovePackageParts(form.InboxDir, dir);
            QFile::remove(senderFile(form, dir));
            QDir(form.InboxDir + dir).removeRecursively();
            return false;
        }
        removePackageFiles(form, dir, parts);
        try {
            ImportPackage(form, form.InboxDir + dir);
        } catch (const Exception &) {
            // The package directory stays until the next package of this name replaces it.
        }
        arm(form.zTimer2);
    } while (form.WaitingPackages.contains(dir));
    return true;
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
    try {
        const ComPtr<IRDOAttachments> attachments = mail.Attachments();
        const int count = attachments->Count();
        QStringList names;
        for (int i = 1; i <= count; ++i)
            names << attachments->Item(i)->FileName();
        const bool bare = std::all_of(names.begin(), names.end(), IsBareFileName);
        if (bare) {
            QDir().mkpath(form.InboxDir);
            for (int i = 1; i <= count; ++i)
                attachments->Item(i)->SaveAsFile(form.InboxDir + names.at(i - 1));
        }
        const QString sender = mail.SenderEmailAddress();
        mail.SetNamedProperty(QStringLiteral("Drumel"), QStringLiteral("Outgoing"));
        mail.Delete(dfSoftDelete);
        if (!bare)
            throw PackageError(QStringLiteral("An update e-mail from \"%1\" carries an attachment named \"%2\"")
                                   .arg(sender, names.join(QStringLiteral("\", \""))));
        if (names.isEmpty())
            return;
        const QString first = names.first();
        const qsizetype dot = first.lastIndexOf(u'.');
        const QString dir = dot > 0 ? first.left(dot) : first;
        QDir().mkpath(form.InboxDir + QStringLiteral(".senders"));
        if (!writeFileAtomically(senderFile(form, dir), sender.toUtf8(), Durability::Unsynced))
            throw Exception(QStringLiteral("Cannot keep the sender of package %1").arg(dir));
        if (!completePackage(form, dir))
            for (const QString &name : names)
                QFile::remove(form.InboxDir + name);
    } catch (const Exception &) {
        // Ends the handling of this e-mail; the error log has the cause.
    }
}

void zTimerSupTimer(TSyncForm &form)
{
    try {
        const ComPtr<IRDOItems> found = form.RSession->GetDefaultFolder(olFolderInbox)
                                            ->Items()
                                            ->Restrict(QStringLiteral("Subject = 'Quorvel Update Email'"));
        // Each handled e-mail leaves the inbox, so the e-mails are taken first and handled after.
        const int n = found->Count();
        std::vector<ComPtr<IRDOMail>> mails;
        for (int i = 1; i <= n; ++i)
            mails.push_back(found->Item(i));
        for (const ComPtr<IRDOMail> &mail : mails)
            ProcessUpdateEmail(form, *mail);
    } catch (const Exception &) {
        // A later poll finds what this one missed.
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
