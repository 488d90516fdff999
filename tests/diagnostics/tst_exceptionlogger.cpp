#include "diagnostics/DruDebug.h"
#include "platform/Exception.h"
#include "tests/diagnostics/ThrowNotingLine.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorveltest {
class StoreError : public Exception {
public:
    using Exception::Exception;
};
} // namespace quorveltest

namespace {

int g_throwLine = 0;

// One function per throw: within one function the optimiser may merge throws of the same type
// into one call, which leaves a single line for all of them.
[[gnu::noinline]] void throwException()
{
    THROW_NOTING_LINE(g_throwLine, Exception(QStringLiteral("Store not found")));
}
[[gnu::noinline]] void throwEmptyMessage()
{
    THROW_NOTING_LINE(g_throwLine, Exception(QString()));
}
[[gnu::noinline]] void throwSubclass()
{
    THROW_NOTING_LINE(g_throwLine, quorveltest::StoreError(QStringLiteral("Folder is gone")));
}
[[gnu::noinline]] void throwStandardException()
{
    THROW_NOTING_LINE(g_throwLine, std::runtime_error("not a system exception"));
}
[[gnu::noinline]] void throwInteger()
{
    THROW_NOTING_LINE(g_throwLine, 42);
}
[[gnu::noinline]] void throwPointerToException()
{
    static Exception pointee(QStringLiteral("pointee"));
    THROW_NOTING_LINE(g_throwLine, &pointee);
}
[[gnu::noinline]] void throwInStoi()
{
    (void)std::stoi("not a number");
}
[[gnu::noinline]] void throwInVectorAt()
{
    const std::vector<int> empty;
    (void)empty.at(3);
}

using ModuleFunction = void (*)();
using ModuleLineFunction = int (*)();

void *throwingModule()
{
    // Loaded at first use, after earlier rows have looked up code addresses, so that the logger
    // has to notice a module that appeared since.
    static void *const handle = ::dlopen(THROWING_MODULE, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

void throwInModule()
{
    if (void *module = throwingModule())
        reinterpret_cast<ModuleFunction>(::dlsym(module, "throwFromModule"))();
}

int moduleThrowLine()
{
    return reinterpret_cast<ModuleLineFunction>(::dlsym(throwingModule(), "moduleThrowLine"))();
}

using Thrower = void (*)();

const QRegularExpression kLocationPattern(QStringLiteral(
    R"re(^  Exception occured at \$([0-9A-F]{16}) \(Module "(.*)", Procedure "(.*)", Unit "(.*)", Line (\d+)\)$)re"));

} // namespace

Q_DECLARE_METATYPE(Thrower)

class TestExceptionLogger : public QObject {
    Q_OBJECT
private slots:
    void init() { registerExceptionLogger(m_log); }
    void cleanup()
    {
        unregisterExceptionLogger();
        m_log.clear();
        m_log.setFileName({});
        m_log.setAutoSave(AutoSave::Off);
    }

    // Every throw leaves four records: empty, the class (and message), the code location, empty.
    void fourRecords_data()
    {
        QTest::addColumn<Thrower>("thrower");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("module");    // empty: this program
        QTest::addColumn<QString>("procedure"); // a part of the name; empty: not checked
        QTest::addColumn<QString>("source");    // file name of the throw's source, checked with
                                                // its line; empty: not checked
        const QString here = QFileInfo(QStringLiteral(__FILE__)).fileName();
        const QString module = QFileInfo(QStringLiteral(THROWING_MODULE)).fileName();

        QTest::newRow("Exception with message")
            << &throwException << "Exception Exception: Store not found"
            << ""
            << "throwException(" << here;
        QTest::newRow("empty message ends with colon and space")
            << &throwEmptyMessage << "Exception Exception: "
            << ""
            << "throwEmptyMessage(" << here;
        QTest::newRow("subclass named by its own class")
            << &throwSubclass << "Exception quorveltest::StoreError: Folder is gone"
            << ""
            << "throwSubclass(" << here;
        QTest::newRow("standard exception named by class alone")
            << &throwStandardException << "Exception std::runtime_error"
            << ""
            << "throwStandardException(" << here;
        QTest::newRow("int named by type alone") << &throwInteger << "Exception int"
                                                 << ""
                                                 << "throwInteger(" << here;
        QTest::newRow("pointer to an Exception is no Exception")
            << &throwPointerToException << "Exception Exception*"
            << ""
            << "throwPointerToException(" << here;
        // The C++ library has no debug information installed, and its throws lie in parts of
        // functions that its symbol table does not name: only the module is certain.
        QTest::newRow("thrown inside the C++ library by std::stoi")
            << &throwInStoi << "Exception std::invalid_argument"
            << "libstdc++.so.6"
            << ""
            << "";
        QTest::newRow("thrown inside the C++ library by vector::at")
            << &throwInVectorAt << "Exception std::out_of_range"
            << "libstdc++.so.6"
            << ""
            << "";
        QTest::newRow("thrown in a module loaded with dlopen")
            << &throwInModule << "Exception Exception: thrown in a module" << module
            << "throwFromModule"
            << "exceptionlogger_module.cpp";
    }
    void fourRecords()
    {
        QFETCH(Thrower, thrower);
        QFETCH(QString, title);
        QFETCH(QString, module);
        QFETCH(QString, procedure);
        QFETCH(QString, source);
        const bool inModule = thrower == &throwInModule;
        if (module.isEmpty())
            module = QFileInfo(QCoreApplication::applicationFilePath()).fileName();

        g_throwLine = 0;
        bool caught = false;
        try {
            thrower();
        } catch (...) {
            caught = true;
        }
        QVERIFY2(caught, inModule ? "module not loaded" : "nothing thrown");

        const QList<LogRecord> &records = m_log.records();
        QCOMPARE(records.size(), 4);
        for (const LogRecord &r : records) {
            QCOMPARE(r.severity, LogSeverity::Error);
            QCOMPARE(r.description, QString());
            QCOMPARE(r.time, records.first().time);
        }
        QVERIFY(!records.first().time.isEmpty());
        QCOMPARE(records.at(0).title, QString());
        QCOMPARE(records.at(1).title, title);
        QCOMPARE(records.at(3).title, QString());

        const QRegularExpressionMatch match = kLocationPattern.match(records.at(2).title);
        QVERIFY2(match.hasMatch(), qPrintable(records.at(2).title));
        QCOMPARE(match.captured(2), module);
        QVERIFY2(match.captured(3).contains(procedure), qPrintable(match.captured(3)));

        // The address lies in the module that the record names.
        Dl_info info{};
        const quintptr address = match.captured(1).toULongLong(nullptr, 16);
        QVERIFY(::dladdr(reinterpret_cast<void *>(address), &info) != 0);
        QCOMPARE(QFileInfo(QString::fromUtf8(info.dli_fname)).fileName(), module);

        if (source.isEmpty())
            return;
        const int line = inModule ? moduleThrowLine() : g_throwLine;
        QVERIFY(line > 0);
        QVERIFY2(match.captured(4).endsWith(QLatin1Char('/') + source),
                 qPrintable(match.captured(4)));
        QCOMPARE(match.captured(5).toInt(), line);
    }

    // The records are there before the first handler runs: while the stack unwinds.
    void loggedBeforeAnyHandler()
    {
        struct Probe {
            const LogFile &log;
            qsizetype &seen;
            ~Probe() { seen = log.records().size(); }
        };
        qsizetype seenWhileUnwinding = -1;
        try {
            Probe probe{m_log, seenWhileUnwinding};
            throw Exception(QStringLiteral("unwinding"));
        } catch (const Exception &) {
            QCOMPARE(seenWhileUnwinding, 4);
        }
        QCOMPARE(seenWhileUnwinding, 4);
    }

    // A ">" in a message is in error.log doubled and reads back unchanged after a restart.
    void messageSurvivesRestart()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("error.log");
        m_log.setFileName(path);
        m_log.setAutoSave(AutoSave::On);
        try {
            throw Exception(QStringLiteral("count > limit >> max"));
        } catch (const Exception &) {
        }

        LogFile restarted;
        restarted.setFileName(path);
        QCOMPARE(restarted.records().size(), 4);
        QCOMPARE(restarted.records().at(1).title, "Exception Exception: count > limit >> max");
        QCOMPARE(restarted.records().at(2).title, m_log.records().at(2).title);
    }

    // The logger is one registration: a second log replaces the first, and after
    // unregistering nothing is logged.
    void registration()
    {
        LogFile other;
        registerExceptionLogger(other);
        try {
            throw 1;
        } catch (int) {
        }
        QCOMPARE(m_log.records().size(), 0);
        QCOMPARE(other.records().size(), 4);

        unregisterExceptionLogger();
        try {
            throw 2;
        } catch (int) {
        }
        QCOMPARE(m_log.records().size(), 0);
        QCOMPARE(other.records().size(), 4);
    }

    // The registration object logs while it lives and ends with its scope, also when an
    // exception leaves the scope: a throw afterwards does not reach the log.
    void registrationEndsWithItsScope_data()
    {
        QTest::addColumn<bool>("leftByException");
        QTest::newRow("scope left normally") << false;
        QTest::newRow("scope left by an exception") << true;
    }
    void registrationEndsWithItsScope()
    {
        QFETCH(bool, leftByException);
        LogFile log;
        try {
            const ExceptionLoggerRegistration registration(log);
            try {
                throw 1;
            } catch (int) {
            }
            if (leftByException)
                throw 2;
        } catch (int) {
        }
        const qsizetype logged = log.records().size();
        QCOMPARE(logged, leftByException ? 8 : 4);

        try {
            throw 3;
        } catch (int) {
        }
        QCOMPARE(log.records().size(), logged);
        QCOMPARE(m_log.records().size(), 0); // the registration replaced init()'s
    }

    // A registration that a later one replaced leaves the later one in place when it ends.
    void endingAReplacedRegistrationKeepsTheLater()
    {
        LogFile first;
        LogFile second;
        std::optional<ExceptionLoggerRegistration> earlier(std::in_place, first);
        const ExceptionLoggerRegistration later(second);
        earlier.reset();
        try {
            throw 1;
        } catch (int) {
        }
        QCOMPARE(first.records().size(), 0);
        QCOMPARE(second.records().size(), 4);
    }

private:
    LogFile m_log;
};

QTEST_GUILESS_MAIN(TestExceptionLogger)
#include "tst_exceptionlogger.moc"
