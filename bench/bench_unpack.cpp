// Unpacking a large split package: the sample package of ZipBench.h (2,001 files, about 113 MB)
// packed by SplitZipWriter into 1 MiB parts, then unpacked from its parts by SplitZipReader, by
// 7-Zip (`7z x`, which reads the split parts directly) and by Info-ZIP (`zip -s 0` to join the
// parts into one file, then `unzip -q`). Each runs as a child process. Prints the median time of
// the runs and peak RSS of each, then our speed against 7-Zip's.
// Goal: at least 1.5x as fast as 7-Zip.
//
//   build/bin/bench_unpack [runs [directory]]      (default 3 runs in the system's temporary
//   folder)

#include "ZipBench.h"
#include "platform/zip/SplitZip.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

namespace {

struct Unpacker {
    const char *label;
    // Programs run one after the other, each with its arguments.
    std::vector<std::pair<QString, QStringList>> steps;
    std::vector<double> seconds;
    std::vector<double> peaks;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--unpack-only") == 0) {
        try {
            SplitZipReader reader(QString::fromLocal8Bit(argv[2]));
            reader.extractAll(QString::fromLocal8Bit(argv[3]));
        } catch (const ZipError &e) {
            std::fprintf(stderr, "bench_unpack: %s\n", e.what());
            return 1;
        }
        return 0;
    }

    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QTemporaryDir temp(argc > 2 ? QString::fromLocal8Bit(argv[2]) +
                                      QStringLiteral("/bench_unpack-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/bench_unpack-XXXXXX"));
    if (!temp.isValid()) {
        std::fprintf(stderr, "bench_unpack: cannot create a temporary folder\n");
        return 1;
    }
    const benchpkg::Package package = benchpkg::generate(temp.filePath(QStringLiteral("source")));
    const QString archive = temp.filePath(QStringLiteral("archive/package.zip"));
    QDir().mkpath(temp.filePath(QStringLiteral("archive")));
    QStringList parts;
    try {
        parts = SplitZipWriter::write(package.baseDir, package.subDir, archive);
    } catch (const ZipError &e) {
        std::fprintf(stderr, "bench_unpack: %s\n", e.what());
        return 1;
    }
    ::sync(); // no write-back of the package during the runs
    std::printf("package: %d files, %.1f MB, packed into %lld parts of %.1f MB in all, in %s\n",
                package.files, package.bytes / 1e6, qlonglong(parts.size()),
                benchpkg::archiveSize(temp.filePath(QStringLiteral("archive")),
                                      QStringLiteral("package.")) /
                    1e6,
                qPrintable(temp.path()));

    const QString dest = temp.filePath(QStringLiteral("dest"));
    const QString joined = temp.filePath(QStringLiteral("joined.zip"));
    std::vector<Unpacker> unpackers{
        {"ours",
         {{QCoreApplication::applicationFilePath(),
           {QStringLiteral("--unpack-only"), archive, dest}}},
         {},
         {}},
        {"7z x",
         {{QStringLiteral("7z"),
           {QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-o") + dest, archive}}},
         {},
         {}},
        {"zip+unzip",
         {{QStringLiteral("zip"),
           {QStringLiteral("-q"), QStringLiteral("-s"), QStringLiteral("0"), archive,
            QStringLiteral("--out"), joined}},
          {QStringLiteral("unzip"), {QStringLiteral("-q"), joined, QStringLiteral("-d"), dest}}},
         {},
         {}},
    };
    for (int r = 0; r < runs; ++r) {
        for (Unpacker &u : unpackers) {
            double seconds = 0;
            long peak = 0;
            for (const auto &[program, args] : u.steps) {
                const benchpkg::Run result = benchpkg::run(program, args);
                if (!result.ok)
                    return 1;
                seconds += result.seconds;
                peak = std::max(peak, result.peakKiB);
            }
            u.seconds.push_back(seconds);
            u.peaks.push_back(peak / 1024.0);
            benchpkg::removeAll(dest);
            benchpkg::removeAll(joined);
            ::sync();
        }
    }

    std::printf("%-10s %10s %14s   (median of %d runs)\n", "", "time (s)", "peak RSS (MiB)", runs);
    for (const Unpacker &u : unpackers)
        std::printf("%-10s %10.2f %14.1f\n", u.label, benchpkg::median(u.seconds),
                    benchpkg::median(u.peaks));
    const double vs7z =
        benchpkg::median(unpackers[1].seconds) / benchpkg::median(unpackers[0].seconds);
    const double vsInfoZip =
        benchpkg::median(unpackers[2].seconds) / benchpkg::median(unpackers[0].seconds);
    std::printf("ours vs 7z: %.2fx as fast (goal >= 1.5); vs zip -s 0 + unzip: %.2fx\n", vs7z,
                vsInfoZip);
    return 0;
}
