/*
 * Checks an update e-mail's attachment names, saves its part list into a staging directory of its
 * own and reads it there, and only then saves the part beside it. The staged pair is then renamed
 * into InboxDir, which is flushed. Callers go AttachmentNamesRefusal, MakeStagingDir,
 * StageAttachments, and MoveStagedIntoPlace only when StageAttachments returned a dir. The staging
 * directory, with its files "list" and "part", ties the last three steps together.
 */
#include "incoming/Staging.h"

#include "messaging/Messaging.h"
#include "package/PackageError.h"
#include "package/PartList.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"

#include <QTemporaryDir>

QString AttachmentNamesRefusal(const QStringList &names, const QString &sender)
{
    // Every name is shown with control, format, line- and paragraph-separator characters turned
    // into the replacement character and cut to 100 characters, so that no name can break or flood
    // the log line.
    auto refusal = [&](const QString &why) {
        QStringList shown;
        for (QString name : names) {
            for (QChar &c : name)
                if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
                    c.category() == QChar::Separator_Line ||
                    c.category() == QChar::Separator_Paragraph)
                    c = QChar::ReplacementCharacter;
            shown << name.left(100);
        }
        return QStringLiteral("An update e-mail from \"%1\" is refused: %2 (attachments: \"%3\")")
            .arg(sender, why, shown.join(QStringLiteral("\", \"")));
    };
    // Exactly two names pass; three, for example, give "it carries 3 attachments, not a part list
    // and one part".
    if (names.size() != 2)
        return refusal(QStringLiteral("it carries %1 attachments, not a part list and one part")
                           .arg(names.size()));
    const QString &list = names.first();
    // chopped(4) drops the four-character ending of "{dir}.txt" and the rest must be a travel
    // name. The second name is checked later, by StageAttachments against the list.
    if (!list.endsWith(PartListExtension) || !IsTravelName(QStringView(list).chopped(4)))
        return refusal(
            QStringLiteral("its first attachment is not a part list named after a package"));
    return {};
}

std::unique_ptr<QTemporaryDir> MakeStagingDir(const QString &inboxDir)
{
    // Without the parent the QTemporaryDir below could not be made; its "XXXXXX" suffix gives
    // every e-mail a new, unused name.
    if (!makeRealDirectory(inboxDir + StagingDir))
        throw Exception(QStringLiteral("Cannot create %1").arg(inboxDir + StagingDir));
    auto staging =
        std::make_unique<QTemporaryDir>(inboxDir + StagingDir + QStringLiteral("XXXXXX"));
    if (!staging->isValid())
        throw Exception(
            QStringLiteral("Cannot create a directory in %1").arg(inboxDir + StagingDir));
    return staging;
}

StagedAttachments StageAttachments(IRDOAttachments &attachments, const QStringList &names,
                                   const QString &sender, const QTemporaryDir &staging)
{
    // The package name is the list's name less its four-character ending, already checked by
    // AttachmentNamesRefusal.
    const QString dir = names.first().chopped(4);
    // Only the list is saved first, so a bad list refuses the e-mail before the part is written at
    // all.
    attachments.Item(1)->SaveAsFile(staging.filePath(QStringLiteral("list")));
    QStringList parts;
    try {
        // FinalPart is called only for its check; a PackageError from it refuses the e-mail just
        // as one from reading the list does.
        parts = ReadPartList(staging.filePath(QStringLiteral("list")));
        (void)FinalPart(parts, dir);
    } catch (const PackageError &e) {
        return {
            {},
            QStringLiteral("An update e-mail from \"%1\" is refused: %2").arg(sender, e.message())};
    }
    // The part must be one of the names the list gives, or it is never saved.
    if (!parts.contains(names.at(1)))
        return {{},
                QStringLiteral(
                    "An update e-mail from \"%1\" is refused: its part list does not name its part")
                    .arg(sender)};
    attachments.Item(2)->SaveAsFile(staging.filePath(QStringLiteral("part")));
    return {dir, {}};
}

void MoveStagedIntoPlace(const QTemporaryDir &staging, const QStringList &names,
                         const QString &inboxDir)
{
    for (const auto &[staged, name] : {std::pair{QStringLiteral("list"), names.at(0)},
                                       std::pair{QStringLiteral("part"), names.at(1)}}) {
        // A directory in the way is removed as a tree first; any other entry is left to
        // replaceEntry.
        if (entryKind(inboxDir + name) == EntryKind::Directory)
            removeTree(inboxDir + name);
        if (!replaceEntry(staging.filePath(staged), inboxDir + name))
            throw Exception(QStringLiteral("Cannot save %1 into %2").arg(name, inboxDir));
    }
    // On the disk before the e-mail that brought them is deleted.
    if (!syncDirectory(inboxDir))
        throw Exception(QStringLiteral("Cannot flush %1").arg(inboxDir));
}
