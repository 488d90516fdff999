// Settings store at the size of a large shared folder: item keys written under three folder
// elements, saved, read back from disk and looked up one by one. Prints seconds per operation
// and per key at two sizes, so growth that is worse than linear shows as a rising per-key figure.
//
//   build/bin/bench_xmlstorage [keys ...]      (default: 20000 200000)

#include "settings/XmlStorage.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

namespace {

QString hexId(int seed, int bytes)
{
    QByteArray h;
    for (int i = 0; h.size() < bytes; ++i)
        h += QCryptographicHash::hash(QByteArray::number(seed) + char(i), QCryptographicHash::Md5);
    return QString::fromLatin1(h.left(bytes).toHex().toUpper());
}

struct Figures {
    double write, save, reload, lookup;
    qint64 fileBytes;
};

Figures run(int keys, const QString &file)
{
    // Entry ids of the sizes a real store gives: 24-byte folder ids, 70-byte item ids, and the
    // 32-digit travelling names; two keys per item, as the export map holds them.
    QStringList folders;
    for (int f = 0; f < 3; ++f)
        folders << QStringLiteral("00000000") + hexId(1000 + f, 20);
    QStringList paths;
    QStringList values;
    paths.reserve(keys);
    values.reserve(keys);
    for (int i = 0; paths.size() < keys; ++i) {
        const QString &folder = folders.at(i % 3);
        const QString item = QStringLiteral("00000000") + hexId(i, 66);
        const QString name = hexId(-i - 1, 16);
        paths << folder + u'\\' + item << folder + u'\\' + name;
        values << name << item;
    }
    paths.resize(keys);

    Figures r{};
    QElapsedTimer t;
    {
        XmlStorage store(XmlStorage::exportMapOptions());
        store.setFileName(file);
        t.start();
        for (int i = 0; i < keys; ++i)
            store.writeString(paths.at(i), values.at(i));
        r.write = t.nsecsElapsed() / 1e9;
        t.start();
        store.flush();
        r.save = t.nsecsElapsed() / 1e9;
    }
    r.fileBytes = QFileInfo(file).size();
    XmlStorage store(XmlStorage::exportMapOptions());
    t.start();
    store.setFileName(file);
    r.reload = t.nsecsElapsed() / 1e9;
    int found = 0;
    t.start();
    for (int i = 0; i < keys; ++i)
        found += store.readString(paths.at(i)) == values.at(i);
    r.lookup = t.nsecsElapsed() / 1e9;
    if (found != keys) {
        std::fprintf(stderr, "lookup mismatch: %d of %d keys found\n", found, keys);
        std::exit(1);
    }
    return r;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes << QByteArray(argv[i]).toInt();
    if (sizes.isEmpty())
        sizes = {20000, 200000};
    QTemporaryDir dir;
    std::printf("%9s %10s %9s %9s %9s %9s %12s %12s %12s\n", "keys", "file MiB", "write s",
                "save s", "reload s", "lookup s", "write ns/key", "save+reload", "lookup ns/key");
    std::printf("%9s %10s %9s %9s %9s %9s %12s %12s %12s\n", "", "", "", "", "", "", "", "ns/key",
                "");
    double firstPerKey = 0;
    for (const int keys : sizes) {
        const Figures f = run(keys, dir.filePath(QStringLiteral("user-%1.uxm").arg(keys)));
        const double saveReloadPerKey = (f.save + f.reload) / keys * 1e9;
        std::printf("%9d %10.1f %9.3f %9.3f %9.3f %9.3f %12.0f %12.0f %12.0f\n", keys,
                    f.fileBytes / 1048576.0, f.write, f.save, f.reload, f.lookup,
                    f.write / keys * 1e9, saveReloadPerKey, f.lookup / keys * 1e9);
        if (firstPerKey == 0)
            firstPerKey = saveReloadPerKey;
        else
            std::printf("%9s save+reload per key: %.2fx the first size (1.00x is linear)\n", "",
                        saveReloadPerKey / firstPerKey);
    }
    return 0;
}
