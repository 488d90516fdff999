#pragma once

// The first steps of an update e-mail's reception: its attachment names are checked, its two
// files are saved into a staging directory of their own below InboxDir, and from there renamed
// into place (see the durable steps in incoming/README.md).

#include <QString>
#include <QStringList>

#include <memory>

class QTemporaryDir;
struct IRDOAttachments;

// Below InboxDir: the staging directories of e-mails being taken in. No attachment can reach this
// name: every name an update e-mail may carry begins with 32 hexadecimal digits.
inline const QString StagingDir = QStringLiteral(".incoming/");

// Why an update e-mail from `sender` with the attachments `names` (in their order) is refused, as
// the whole text for the error log (the names shown cut and with control characters replaced);
// empty when they are a part list "{dir}.txt" ({dir}: a travel name) and one more attachment.
// Reads and writes nothing.
[[nodiscard]] QString AttachmentNamesRefusal(const QStringList &names, const QString &sender);

// A new, empty staging directory below "inboxDir/.incoming/", which is made when missing (a link
// or file there is replaced). The caller owns it: it and what it holds go when it is destroyed.
// Throws Exception naming the directory when it cannot be made.
[[nodiscard]] std::unique_ptr<QTemporaryDir> MakeStagingDir(const QString &inboxDir);

// What StageAttachments did: `dir`, the package's name, once the part list and the part wait at
// "list" and "part" in the staging directory; else `refusal`, the text for the error log (then
// the part was not saved).
struct StagedAttachments {
    QString dir;
    QString refusal;
};

// Saves the part list (attachment 1) into `staging`, reads it, and saves the part (attachment 2)
// beside it when the list is well formed and names `names`[1]. `names` must have passed
// AttachmentNamesRefusal. Throws Exception when the store cannot save an attachment; the part
// list's own PackageError is logged and turned into the refusal.
[[nodiscard]] StagedAttachments StageAttachments(IRDOAttachments &attachments,
                                                 const QStringList &names, const QString &sender,
                                                 const QTemporaryDir &staging);

// Renames the staged list and part into "inboxDir/{name}" (`names` as for StageAttachments),
// replacing whatever lies there (a stale file, a directory, a link: never written through), and
// flushes inboxDir so that both are on the disk. Throws Exception naming what failed; a file
// renamed before the failure stays.
void MoveStagedIntoPlace(const QTemporaryDir &staging, const QStringList &names,
                         const QString &inboxDir);
