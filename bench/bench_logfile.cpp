// The error log under a burst of exceptions, as a "Resync All" in which every item fails gives:
// each thrown Exception passes the throw hook to the registered logger (code location, four
// records) and into error.log, which starts full (1 MiB of older records), so that every
// exception also trims. Prints the burst's time, the time per exception and the file's size.
// Beside it, a shorter burst with the whole file rewritten (and flushed) after every exception,
// the way each exception used to be written.
//
//   build/bin/bench_logfile [exceptions [directory]]   (default: 10000, the system's temp folder)

#include "diagnostics/DruDebug.h"
#include "diagnostics/LogFile.h"
#include "platform/Exception.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

[[gnu::noinline]] void saveItem(int item)
{
    throw Exception(QStringLiteral("The item %1 could not be saved in the folder").arg(item));
}

enum class EveryException { Appends, RewritesWholeFile };

// A log at its size limit, with older records of about the length the logger writes.
void fillToLimit(LogFile &log)
{
    QList<LogRecord> old;
    qint64 characters = 0;
    for (int i = 0; characters < log.sizeLimit(); ++i) {
        old.append(LogFile::makeRecord(
            LogSeverity::Error, QStringLiteral("Exception Exception: an older failure %1").arg(i),
            {}));
        characters += LogFile::formatLine(old.last()).size() + 2;
    }
    log.addRecords(old);
    (void)log.save();
}

struct Figures {
    double seconds = 0;
    qint64 fileBytes = 0;
};

Figures burst(const QString &path, int exceptions, EveryException mode)
{
    LogFile log;
    log.setFileName(path);
    fillToLimit(log);
    log.setAutoSave(mode == EveryException::Appends ? AutoSave::On : AutoSave::Off);
    const ExceptionLoggerRegistration registration(log);

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < exceptions; ++i) {
        try {
            saveItem(i);
        } catch (const Exception &) {
            // Logged when thrown; the resync goes on with the next item.
        }
        if (mode == EveryException::RewritesWholeFile)
            (void)log.save();
    }
    Figures f;
    f.seconds = timer.nsecsElapsed() / 1e9;
    f.fileBytes = QFileInfo(path).size();
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int exceptions = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 10000;
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QTemporaryDir dir(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_logfile-XXXXXX")
                                     : base + QStringLiteral("/bench_logfile-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }

    const int rewrites = std::min(exceptions, 200);
    const Figures appended =
        burst(dir.filePath(QStringLiteral("appended.log")), exceptions, EveryException::Appends);
    const Figures rewritten = burst(dir.filePath(QStringLiteral("rewritten.log")), rewrites,
                                    EveryException::RewritesWholeFile);

    std::printf("%-34s %11s %9s %13s %10s\n", "error.log at 1 MiB", "exceptions", "s",
                "µs/exception", "file KiB");
    std::printf("%-34s %11d %9.3f %13.1f %10.0f\n", "appended, rewritten past margin", exceptions,
                appended.seconds, appended.seconds / exceptions * 1e6, appended.fileBytes / 1024.0);
    std::printf("%-34s %11d %9.3f %13.1f %10.0f\n", "whole file rewritten each time", rewrites,
                rewritten.seconds, rewritten.seconds / rewrites * 1e6,
                rewritten.fileBytes / 1024.0);
    std::printf("goal: %d exceptions under 2 s: %s\n", exceptions,
                appended.seconds < 2.0 ? "met" : "NOT met");
    return 0;
}
