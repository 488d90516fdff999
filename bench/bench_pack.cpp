// Packing a large package into a split zip: the sample package of ZipBench.h (2,001 files,
// about 113 MB) packed into 1 MiB parts by SplitZipWriter, by Info-ZIP (`zip -q -s 1m -r`) and by
// 7-Zip (`7z a -tzip -v1m`, which cuts one zip file into .zip.001, .002, ... rather than writing
// the PKWARE split form). Each packer runs as a child process, so its time includes its start and
// its peak memory is its own. Prints the median of the runs: time, total size of the parts and
// peak RSS, then our speed and size against Info-ZIP's.
// Goals: at least 2x as fast as Info-ZIP, within 2 % of its size, peak RSS under 64 MiB.
//
//   build/bin/bench_pack [runs [directory]]      (default 3 runs in the system's temporary folder)

#include "ZipBench.h"
#include "platform/zip/SplitZip.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

namespace {

struct Packer {
    const char *label;
    QString program;
    QStringList args;
    QString stem; // the parts' names begin with this
    std::vector<double> seconds;
    std::vector<double> sizes;
    std::vector<double> peaks;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--pack-only") == 0) {
        try {
            (void)SplitZipWriter::write(QString::fromLocal8Bit(argv[2]),
                                        QString::fromLocal8Bit(argv[3]),
                                        QString::fromLocal8Bit(argv[4]));
        } catch (const ZipError &e) {
            std::fprintf(stderr, "bench_pack: %s\n", e.what());
            return 1;
        }
        return 0;
    }

    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QTemporaryDir temp(argc > 2
                           ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/bench_pack-XXXXXX")
                           : QDir::tempPath() + QStringLiteral("/bench_pack-XXXXXX"));
    if (!temp.isValid()) {
        std::fprintf(stderr, "bench_pack: cannot create a temporary folder\n");
        return 1;
    }
    const QString source = temp.filePath(QStringLiteral("source"));
    const QString out = temp.filePath(QStringLiteral("out"));
    QDir().mkpath(out);
    const benchpkg::Package package = benchpkg::generate(source);
    ::sync(); // no write-back of the package during the runs
    std::printf("package: %d files, %.1f MB, in %s\n", package.files, package.bytes / 1e6,
                qPrintable(temp.path()));

    std::vector<Packer> packers{
        {"ours",
         QCoreApplication::applicationFilePath(),
         {QStringLiteral("--pack-only"), package.baseDir, package.subDir, out + "/ours.zip"},
         QStringLiteral("ours."),
         {},
         {},
         {}},
        {"zip -s 1m",
         QStringLiteral("zip"),
         {QStringLiteral("-q"), QStringLiteral("-s"), QStringLiteral("1m"), QStringLiteral("-r"),
          out + "/infozip.zip", package.subDir},
         QStringLiteral("infozip."),
         {},
         {},
         {}},
        {"7z -v1m",
         QStringLiteral("7z"),
         {QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-v1m"), out + "/7zip.zip",
          package.subDir},
         QStringLiteral("7zip."),
         {},
         {},
         {}},
    };
    for (int r = 0; r < runs; ++r) {
        for (Packer &p : packers) {
            const benchpkg::Run result = benchpkg::run(p.program, p.args, package.baseDir);
            if (!result.ok)
                return 1;
            p.seconds.push_back(result.seconds);
            p.peaks.push_back(result.peakKiB / 1024.0);
            p.sizes.push_back(double(benchpkg::archiveSize(out, p.stem)));
            for (const QString &f : QDir(out).entryList({p.stem + u'*'}, QDir::Files))
                QFile::remove(out + u'/' + f);
            ::sync();
        }
    }

    std::printf("%-10s %10s %12s %14s   (median of %d runs)\n", "", "time (s)", "size (MB)",
                "peak RSS (MiB)", runs);
    for (const Packer &p : packers)
        std::printf("%-10s %10.2f %12.2f %14.1f\n", p.label, benchpkg::median(p.seconds),
                    benchpkg::median(p.sizes) / 1e6, benchpkg::median(p.peaks));
    const Packer &ours = packers[0];
    const Packer &zip = packers[1];
    const double speed = benchpkg::median(zip.seconds) / benchpkg::median(ours.seconds);
    const double sizeDiff =
        100.0 * (benchpkg::median(ours.sizes) / benchpkg::median(zip.sizes) - 1.0);
    std::printf("ours vs zip: %.2fx as fast (goal >= 2), size %+.2f %% (goal within 2 %%), "
                "peak RSS %.1f MiB (goal < 64)\n",
                speed, sizeDiff, benchpkg::median(ours.peaks));
    return 0;
}
