/*
 * Decides, before anything is unpacked, whether a split-zip package is accepted, must wait, or is
 * hostile. It first checks only archive metadata: entry count, each entry's name and declared
 * size, and the total declared size against the fixed limit and then the room. Only after that
 * does it read info.xml, the one entry it ever reads, to learn the claimed user. Last, it matches
 * every file's sender and signing key against that user and the part list's key. The first failing
 * check returns its verdict, and nothing is written.
 */
#include "incoming/PackageCheck.h"

#include "incoming/Signature.h"
#include "package/PackageInfo.h"
#include "package/PartList.h"
#include "platform/zip/SplitZip.h"
#include "settings/XmlDocument.h"

#include <algorithm>

PackageVerdict CheckPackage(const QString &dir, const QStringList &parts,
                            const SplitZipReader &archive, const PackageLimits &limits,
                            const Senders &senders)
{
    auto hostile = [](const QString &why) {
        return PackageVerdict{PackageVerdict::Hostile, why, {}, {}};
    };
    const QList<ZipEntryInfo> &entries = archive.entries();
    if (entries.size() > limits.maxEntries)
        return hostile(QStringLiteral("The package %1 holds %2 entries, more than %3")
                           .arg(dir)
                           .arg(entries.size())
                           .arg(limits.maxEntries));
    const QString info = dir + u'/' + PackageInfoFile;
    if (std::none_of(entries.begin(), entries.end(),
                     [&info](const ZipEntryInfo &e) { return e.name == info; }))
        return hostile(QStringLiteral("The package %1 has no info.xml").arg(dir));
    for (const ZipEntryInfo &e : entries) {
        // An item name is "{dir}/", 32 travel-name characters and the extension: for a 32-digit
        // dir that is 32 + 37 = 69 characters, so the length test rules out other lengths before
        // the slice at dir.size() + 1 is taken.
        const bool item = e.name.size() == dir.size() + 37 && e.name.startsWith(dir + u'/') &&
                          e.name.endsWith(ItemFileExtension) &&
                          IsTravelName(QStringView(e.name).mid(dir.size() + 1, 32));
        if (e.isDirectory || (e.name != info && !item))
            return hostile(QStringLiteral("The package %1 holds the entry \"%2\", which is neither "
                                          "its info.xml nor an item file")
                               .arg(dir, e.name));
        if (item && e.size > limits.maxItemFile)
            return hostile(QStringLiteral("The package %1 holds an item file of %2 bytes, more "
                                          "than %3")
                               .arg(dir)
                               .arg(e.size)
                               .arg(limits.maxItemFile));
    }
    // Over sizeLimit the package is hostile, but over room it only waits: the limit is fixed,
    // while room depends on the disk.
    if (archive.totalSize() > limits.sizeLimit)
        return hostile(
            QStringLiteral("The package %1 unpacks to %2 bytes, more than the limit of %3")
                .arg(dir)
                .arg(archive.totalSize())
                .arg(limits.sizeLimit));
    // room may be negative; the reason shows it as 0 at the least.
    if (archive.totalSize() > limits.room)
        return {PackageVerdict::Waits,
                QStringLiteral("The package %1 unpacks to %2 bytes, but only %3 may be used in %4; "
                               "it waits for the next e-mail of its package")
                    .arg(dir)
                    .arg(archive.totalSize())
                    .arg(std::max<qint64>(limits.room, 0))
                    .arg(limits.roomIn),
                {},
                {}};

    const QByteArray infoBytes = archive.readEntry(info, limits.maxInfoFile);
    // The DOCTYPE test runs on the raw bytes, before the parser sees them.
    if (infoBytes.contains("<!DOCTYPE"))
        return hostile(QStringLiteral("The info.xml of package %1 holds a DOCTYPE").arg(dir));
    QString user;
    try {
        const std::unique_ptr<XmlElement> root = XmlDocument::parse(infoBytes);
        // A missing User element leaves user empty, which makes every file foreign below and so
        // the package hostile.
        if (const XmlElement *u = root->child(InfoUser))
            user = u->text();
    } catch (const XmlError &e) {
        return hostile(
            QStringLiteral("The info.xml of package %1 cannot be read: %2").arg(dir, e.message()));
    }
    // Rights are granted to addresses: every file of the package must have come from the address
    // its info.xml names. Files from anybody else go; the rest wait for their package. The files
    // of one package come signed by one key: the list's.
    const QString signer = senders.keyOf(dir + PartListExtension);
    QStringList foreign;
    bool fromUser = false;
    // The part list comes first, so foreign keeps the order the verdict promises and
    // foreign.first() is the first file that failed.
    for (const QString &name : QStringList{dir + PartListExtension} + parts) {
        const QString sender = senders.of(name);
        // Both the address, letter case aside, and the key must match: a file from the user signed
        // by another key counts as foreign.
        if (!user.isEmpty() && sender.compare(user, Qt::CaseInsensitive) == 0 &&
            senders.keyOf(name) == signer)
            fromUser = true;
        else
            foreign << name;
    }
    if (foreign.isEmpty())
        return {PackageVerdict::Accepted, {}, signer, {}};
    const QString why =
        QStringLiteral("The package %1 says it is from \"%2\" (key %3) but came from \"%4\" "
                       "(key %5)")
            .arg(dir, user, ShownFingerprint(signer), senders.of(foreign.first()),
                 ShownFingerprint(senders.keyOf(foreign.first())));
    // Hostile only when no file matched at all; with at least one match the package waits and only
    // the others are removed.
    if (!fromUser)
        return hostile(why);
    return {PackageVerdict::Waits,
            why + QStringLiteral("; its files from others are removed"),
            {},
            foreign};
}
