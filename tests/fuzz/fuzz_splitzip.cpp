// The split-zip reader against arbitrary parts. Input beginning with 'P' is one part (a plain
// zip file); otherwise its first byte picks 1-4 parts, each numbered part's length follows as
// 4 bytes little-endian, and the rest of the input is the parts' bytes, the final part last.
// The reader must refuse with ZipError, leaving nothing in the unpacking directory, or unpack
// exactly the entries it listed, each file of its listed size, and nothing beside them.

#include "platform/zip/SplitZip.h"
#include "support/DirListing.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// A folder of this process: archive/ holds the parts, out/ receives the unpacking.
const QString &workDir()
{
    static const QString dir = [] {
        QByteArray name = QDir::tempPath().toLocal8Bit() + "/fuzz_splitzip-XXXXXX";
        if (!::mkdtemp(name.data()))
            std::abort();
        const QString path = QString::fromLocal8Bit(name);
        QDir().mkpath(path + "/archive");
        QDir().mkpath(path + "/out");
        return path;
    }();
    return dir;
}

QList<QByteArray> splitInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    if (input.isEmpty() || input.front() == 'P')
        return {input};
    const int count = 1 + uchar(input.front()) % 4;
    qsizetype at = 1;
    QList<QByteArray> parts;
    for (int i = 0; i + 1 < count; ++i) {
        quint32 length = 0;
        for (int k = 0; k < 4 && at < input.size(); ++k, ++at)
            length |= quint32(uchar(input[at])) << (8 * k);
        parts << input.mid(at, qsizetype(std::min<quint32>(length, quint32(input.size()))));
        at += parts.last().size();
    }
    parts << input.mid(at);
    return parts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString &dir = workDir();
    const QString finalPart = dir + "/archive/in.zip";
    const QString out = dir + "/out";
    const QList<QByteArray> parts = splitInput(data, size);
    for (int n = 1; n <= 4; ++n)
        QFile::remove(splitPartName(finalPart, n));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QFile f(i + 1 == parts.size() ? finalPart : splitPartName(finalPart, int(i + 1)));
        if (!f.open(QIODevice::WriteOnly) || f.write(parts[i]) != parts[i].size())
            std::abort();
    }

    QList<ZipEntryInfo> entries;
    bool unpacked = false;
    try {
        SplitZipReader reader(finalPart);
        entries = reader.entries();
        reader.extractAll(out + "/dest");
        unpacked = true;
    } catch (const ZipError &) {
    }

    const QStringList found = listAll(out);
    if (!unpacked) {
        if (!found.isEmpty())
            std::abort(); // a refused archive left something behind
        return 0;
    }
    QSet<QString> expected{QStringLiteral("dest")};
    for (const ZipEntryInfo &e : entries) {
        QString path = "dest/" + e.name;
        if (e.isDirectory)
            path.chop(1);
        const QFileInfo info(out + u'/' + path);
        if (info.isSymLink() || (e.isDirectory ? !info.isDir() : !info.isFile()) ||
            (!e.isDirectory && info.size() != e.size))
            std::abort(); // an entry is missing or has another size
        for (qsizetype slash = path.size(); slash > 0; slash = path.lastIndexOf(u'/', slash - 1))
            expected.insert(path.left(slash));
    }
    for (const QString &f : found)
        if (!expected.contains(f))
            std::abort(); // something was written that is no entry of the archive
    QDir(out + "/dest").removeRecursively();
    return 0;
}
