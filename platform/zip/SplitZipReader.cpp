/*
 * Reads split or single-part zip archives through an ArchiveDirectory, which loads the entries,
 * and an EntryUnpacker, which passes an entry's bytes to a callback. The constructor copies each
 * entry's info in central-directory order and sums the sizes. readEntry gathers one file entry in
 * memory; extractAll writes every entry through an Extraction that is committed only after all of
 * them are unpacked.
 */
#include "platform/zip/SplitZip.h"
#include "platform/zip/ZipDirectory.h"
#include "platform/zip/ZipEntryData.h"
#include "platform/zip/ZipExtraction.h"

#include <algorithm>
#include <vector>

using namespace zipformat;
using namespace zipread;

class SplitZipReader::Private {
public:
    // archive is declared before unpacker, so it is already built when the unpacker is given it.
    explicit Private(const QString &finalPart) : archive(finalPart), unpacker(archive) {}

    ArchiveDirectory archive;
    EntryUnpacker unpacker;
    QList<ZipEntryInfo> infos;
    qint64 totalSize = 0;
};

SplitZipReader::SplitZipReader(const QString &finalPart) : d(std::make_unique<Private>(finalPart))
{
    d->infos.reserve(qsizetype(d->archive.entries().size()));
    for (const Entry &e : d->archive.entries()) {
        d->infos.append(e.info);
        d->totalSize += e.info.size;
    }
}

SplitZipReader::~SplitZipReader() = default;

const QList<ZipEntryInfo> &SplitZipReader::entries() const
{
    return d->infos;
}

qint64 SplitZipReader::totalSize() const
{
    return d->totalSize;
}

QByteArray SplitZipReader::readEntry(const QString &name, qint64 limit) const
{
    // Entry names are held as stored bytes, so the lookup compares UTF-8; a directory entry with
    // the same name is passed over.
    const QByteArray key = name.toUtf8();
    const std::vector<Entry> &entries = d->archive.entries();
    const auto e = std::find_if(entries.begin(), entries.end(), [&key](const Entry &x) {
        return x.name == key && !x.info.isDirectory;
    });
    if (e == entries.end())
        d->archive.refuse(QStringLiteral("it holds no file \"%1\"").arg(shownName(key)));
    // The declared size is checked before anything is reserved or unpacked, so an oversized entry
    // costs no memory.
    if (e->info.size > limit)
        d->archive.refuseHostile(*e, QStringLiteral("it is larger than %1 bytes").arg(limit));
    QByteArray content;
    content.reserve(e->info.size);
    d->unpacker.unpack(
        *e, [&content](const char *data, qint64 length) { content.append(data, length); });
    return content;
}

void SplitZipReader::extractAll(const QString &destDir, const QString &requiredPrefix)
{
    const QByteArray prefix = requiredPrefix.toUtf8();
    const std::vector<Entry> &entries = d->archive.entries();
    // Every name is checked before the Extraction is made, so an entry outside the prefix leaves
    // destDir untouched.
    for (const Entry &e : entries)
        if (!e.name.startsWith(prefix))
            d->archive.refuseHostile(e,
                                     QStringLiteral("it lies outside \"%1\"").arg(requiredPrefix));

    Extraction out(destDir, d->archive.names());
    for (const Entry *e : d->archive.entriesByOffset()) {
        if (e->info.isDirectory) {
            (void)out.directory(e->name.chopped(1));
            continue;
        }
        const UniqueFd fd = out.createFile(e->name);
        const QString target = QStringLiteral("\"%1\"").arg(e->info.name);
        d->unpacker.unpack(*e, [&fd, &target](const char *data, qint64 length) {
            writeFully(fd.get(), data, length, target);
        });
    }
    out.commit();
}
