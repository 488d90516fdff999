// A fatal signal is logged as an operating-system exception and the process still dies of it.
// Each case runs in a child process: this program started again with QUORVEL_CRASH naming the
// case and QUORVEL_CRASH_LOG the log file.

#include "diagnostics/DruDebug.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// Each constant is the line of the faulting statement in the function below it.
constexpr int kNullWriteLine = __LINE__ + 4;
[[gnu::noinline]] void writeThroughNull()
{
    volatile int *volatile pointer = nullptr;
    *pointer = 1;
}

constexpr int kDivisionLine = __LINE__ + 5;
// The undefined-behaviour sanitizer would report the division before the processor faults.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void divideByZero()
{
    volatile int dividend = 7, zero = 0;
    volatile int quotient = dividend / zero;
    Q_UNUSED(quotient);
}

constexpr int kTrapLine = __LINE__ + 3;
[[gnu::noinline]] void executeIllegalInstruction()
{
    __builtin_trap();
}

constexpr int kTruncatedMappingLine = __LINE__ + 11;
// Reads a page of a file mapping whose file has been cut short.
[[gnu::noinline]] void readBeyondFileEnd(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/mapped"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0)
        return;
    void *map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED || ::ftruncate(fd, 0) != 0)
        return;
    volatile char value = *static_cast<volatile char *>(map);
    Q_UNUSED(value);
}

struct Crash {
    const char *name;
    int signal;
    const char *className;
    int line; // 0: the fault is in the C library, not here
};

const Crash kCrashes[] = {
    {"null pointer write", SIGSEGV, "SIGSEGV", kNullWriteLine},
    {"abort", SIGABRT, "SIGABRT", 0},
    {"truncated file mapping", SIGBUS, "SIGBUS", kTruncatedMappingLine},
    {"illegal instruction", SIGILL, "SIGILL", kTrapLine},
    {"integer division by zero", SIGFPE, "SIGFPE", kDivisionLine},
};

// In the child: log to the file, then crash as asked. Returns only if the process survived.
int runChild(const QByteArray &crash, const QString &logPath)
{
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    LogFile log;
    log.setFileName(logPath);
    log.setAutoSave(AutoSave::On);
    registerExceptionLogger(log);

    if (crash == "null pointer write")
        writeThroughNull();
    else if (crash == "abort")
        std::abort();
    else if (crash == "truncated file mapping")
        readBeyondFileEnd(QFileInfo(logPath).absolutePath());
    else if (crash == "illegal instruction")
        executeIllegalInstruction();
    else if (crash == "integer division by zero")
        divideByZero();
    return 3;
}

// Starts the child for `crash` and returns its wait status.
int runCrashingChild(const QString &crash, const QString &logPath)
{
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    const QByteArray crashVariable = "QUORVEL_CRASH=" + crash.toUtf8();
    const QByteArray logVariable = "QUORVEL_CRASH_LOG=" + QFile::encodeName(logPath);
    // In a sanitizer build the child's faults are left to the handler under test.
    const QByteArray asanVariable =
        "ASAN_OPTIONS=" + qgetenv("ASAN_OPTIONS") +
        ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
    std::vector<char *> environment;
    for (char **variable = environ; *variable; ++variable) {
        if (!QByteArray(*variable).startsWith("ASAN_OPTIONS="))
            environment.push_back(*variable);
    }
    environment.push_back(const_cast<char *>(asanVariable.constData()));
    environment.push_back(const_cast<char *>(crashVariable.constData()));
    environment.push_back(const_cast<char *>(logVariable.constData()));
    environment.push_back(nullptr);
    char *arguments[] = {const_cast<char *>(program.constData()), nullptr};

    pid_t child = 0;
    if (::posix_spawn(&child, program.constData(), nullptr, nullptr, arguments,
                      environment.data()) != 0)
        return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return -1;
    return status;
}

const QRegularExpression kLocationPattern(QStringLiteral(
    R"re(^  Exception occured at \$[0-9A-F]{16} \(Module "(.+)", Procedure "(.*)", Unit "(.*)", Line (\d+)\)$)re"));

} // namespace

class TestFatalSignal : public QObject {
    Q_OBJECT
private slots:
    void fatalSignalIsLogged_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("line");
        for (const Crash &crash : kCrashes) {
            QTest::newRow(crash.name)
                << crash.signal
                << QStringLiteral("Exception %1 (OS Exception)").arg(QLatin1String(crash.className))
                << crash.line;
        }
    }
    void fatalSignalIsLogged()
    {
        QFETCH(int, signal);
        QFETCH(QString, title);
        QFETCH(int, line);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString logPath = dir.filePath("error.log");

        const int status = runCrashingChild(QString::fromUtf8(QTest::currentDataTag()), logPath);
        QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("status %1").arg(status)));
        QCOMPARE(WTERMSIG(status), signal);

        LogFile log;
        log.setFileName(logPath);
        const QList<LogRecord> &records = log.records();
        QCOMPARE(records.size(), 4);
        QCOMPARE(records.at(0).title, QString());
        QCOMPARE(records.at(1).title, title);
        QCOMPARE(records.at(3).title, QString());

        const QRegularExpressionMatch match = kLocationPattern.match(records.at(2).title);
        QVERIFY2(match.hasMatch(), qPrintable(records.at(2).title));
        if (line == 0)
            return;
        QCOMPARE(match.captured(1), QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        QVERIFY2(match.captured(3).endsWith(QStringLiteral("/tst_fatalsignal.cpp")),
                 qPrintable(match.captured(3)));
        QCOMPARE(match.captured(4).toInt(), line);
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("QUORVEL_CRASH")) {
        return runChild(qgetenv("QUORVEL_CRASH"), QFile::decodeName(qgetenv("QUORVEL_CRASH_LOG")));
    }
    QCoreApplication app(argc, argv);
    TestFatalSignal test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fatalsignal.moc"
