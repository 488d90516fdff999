/*
 * Keeps two records per package under InboxDir's senders directory: the sender record and the
 * signer record. RecordSenders merges new names into what ReadSenders returns and rewrites the
 * whole record. Senders::of and keyOf split a stored "address TAB fingerprint" value. KeepSigner
 * writes the signer record, and ForgetSignerOnceImported removes it only after the unpacked
 * package directory is gone.
 */
#include "incoming/SenderRecords.h"

#include "incoming/Signature.h"
#include "package/PackageError.h"
#include "package/SyncForm.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/NoFollow.h"

Senders Senders::parse(const QByteArray &text)
{
    Senders senders;
    for (const QString &line : QString::fromUtf8(text).split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype tab = line.indexOf(u'\t');
        // A line with a name before its TAB goes into byFile, and a line that begins with a TAB
        // (tab == 0) is dropped. A line with no TAB becomes anyFile, and the last such line wins.
        if (tab > 0)
            senders.byFile.insert(line.left(tab), line.mid(tab + 1));
        else if (tab < 0)
            senders.anyFile = line;
    }
    return senders;
}

QString Senders::of(const QString &name) const
{
    // A name missing from byFile falls back to anyFile. An address-only line has no TAB, so
    // section 0 is the whole line and keyOf gets an empty string.
    return byFile.value(name, anyFile).section(u'\t', 0, 0);
}

QString Senders::keyOf(const QString &name) const
{
    return byFile.value(name, anyFile).section(u'\t', 1, 1);
}

QString SenderFile(const TSyncForm &form, const QString &dir)
{
    return form.InboxDir + SendersDir + dir;
}

Senders ReadSenders(const TSyncForm &form, const QString &dir)
{
    const std::optional<QByteArray> text = readRegularFile(SenderFile(form, dir), 1 << 20);
    return text ? Senders::parse(*text) : Senders{};
}

void RecordSenders(const TSyncForm &form, const QString &dir, const QStringList &names,
                   const QString &sender, const QString &signer)
{
    // Only byFile is carried over, so an address-only line of the old record is not written back.
    QHash<QString, QString> senders = ReadSenders(form, dir).byFile;
    for (const QString &name : names)
        senders.insert(name, sender + u'\t' + signer);
    QByteArray text;
    for (auto it = senders.cbegin(); it != senders.cend(); ++it)
        text += (it.key() + u'\t' + it.value()).toUtf8() + '\n';
    // The directory must exist before the atomic write.
    if (!makeRealDirectory(form.InboxDir + SendersDir) ||
        !writeFileAtomically(SenderFile(form, dir), text))
        throw Exception(QStringLiteral("Cannot keep the senders of package %1").arg(dir));
}

void KeepSigner(const TSyncForm &form, const QString &dir, const QString &signer)
{
    if (!makeRealDirectory(form.InboxDir + SendersDir) ||
        !writeFileAtomically(SignerRecord(form, dir), signer.toLatin1()))
        throw PackageError(QStringLiteral("Cannot keep the signer of package %1").arg(dir));
}

void ForgetSignerOnceImported(const TSyncForm &form, const QString &dir)
{
    // A directory that a failed import left keeps its record.
    if (entryKind(form.InboxDir + dir) == EntryKind::Missing)
        removeTree(SignerRecord(form, dir));
}
