#include "diagnostics/DruDebug.h"

#include "diagnostics/CodeLocation.h"
#include "diagnostics/ThrowHook.h"
#include "platform/Exception.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cxxabi.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <ucontext.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// ---- the notification service ----

struct Registration {
    ExceptionNotifierId id;
    ExceptionNotifier notifier;
};

// Never destroyed: exceptions are thrown, and signals raised, while static objects of other
// units are being torn down.
struct Service {
    std::mutex mutex;
    std::vector<Registration> notifiers;
    ExceptionNotifierId lastId = 0;
    std::atomic<int> count{0}; // notifiers.size(), readable without the lock
};

Service &service()
{
    static Service *const instance = new Service;
    return *instance;
}

// Set while this thread runs the notifiers: what they raise is not notified again.
thread_local bool t_notifying = false;

void notify(const RaisedException &exception) noexcept
{
    if (t_notifying)
        return;
    Service &s = service();
    if (s.count.load(std::memory_order_acquire) == 0)
        return;
    t_notifying = true;
    try {
        const std::lock_guard lock(s.mutex);
        for (const Registration &registration : s.notifiers) {
            try {
                registration.notifier(exception);
            } catch (...) {
                // A failing notifier must not replace the exception being raised.
            }
        }
    } catch (...) {
        // The lock could not be taken: this exception goes unnotified.
    }
    t_notifying = false;
}

// ---- fatal signals ----

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
struct sigaction g_previousActions[std::size(kFatalSignals)];

// Big enough for the logger's work (debug information look-up, formatting, writing the file)
// when the fault was a stack overflow.
constexpr size_t kAlternateStackSize = 512 * 1024;
alignas(64) char g_alternateStack[kAlternateStackSize];

// Seconds the logger may take in a fatal-signal handler before the process is ended anyway, in
// case the fault left a lock taken (inside malloc, say) that the logger then waits for.
constexpr unsigned kFatalSignalLoggingTimeout = 10;

quintptr faultingAddress(void *context)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return quintptr(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return quintptr(uc->uc_mcontext.pc);
#else
    Q_UNUSED(uc);
    return 0;
#endif
}

void onFatalSignal(int signal, siginfo_t *, void *context)
{
    // From here on the signals act as before the handlers were installed, so a fault inside the
    // logger ends the process at once, and the signal raised again below ends it as it would have.
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
        ::sigaction(kFatalSignals[i], &g_previousActions[i], nullptr);

    const unsigned earlierAlarm = ::alarm(kFatalSignalLoggingTimeout);
    RaisedException exception;
    exception.signal = signal;
    exception.address = faultingAddress(context);
    exception.origin = ExceptionOrigin::OperatingSystem;
    notify(exception);
    ::alarm(earlierAlarm);

    // The signal is blocked until this handler returns and is then delivered with the earlier
    // action. A fault that is not redelivered that way (one raised by raise() or kill()) would
    // otherwise be lost; a hardware fault also repeats at its instruction.
    ::raise(signal);
}

void installFatalSignalHandlers()
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 &&
        ((current.ss_flags & SS_DISABLE) || current.ss_size < kAlternateStackSize)) {
        stack_t stack{};
        stack.ss_sp = g_alternateStack;
        stack.ss_size = kAlternateStackSize;
        ::sigaltstack(&stack, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
        ::sigaction(kFatalSignals[i], &action, &g_previousActions[i]);
}

QString signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return QStringLiteral("SIGSEGV");
    case SIGABRT:
        return QStringLiteral("SIGABRT");
    case SIGBUS:
        return QStringLiteral("SIGBUS");
    case SIGILL:
        return QStringLiteral("SIGILL");
    case SIGFPE:
        return QStringLiteral("SIGFPE");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

// ---- the logger's registration ----

std::mutex g_loggerMutex;
std::optional<ExceptionNotifierId> g_loggerId;

} // namespace

namespace ThrowHook {

void notifyThrow(const void *object, const std::type_info *type, quintptr address) noexcept
{
    RaisedException exception;
    exception.object = object;
    exception.type = type;
    exception.address = address;
    notify(exception);
}

} // namespace ThrowHook

ExceptionNotifierId addExceptionNotifier(ExceptionNotifier notifier)
{
    static std::once_flag signalsInstalled;
    std::call_once(signalsInstalled, installFatalSignalHandlers);

    Service &s = service();
    const std::lock_guard lock(s.mutex);
    const ExceptionNotifierId id = ++s.lastId;
    s.notifiers.push_back({id, std::move(notifier)});
    s.count.store(int(s.notifiers.size()), std::memory_order_release);
    return id;
}

void removeExceptionNotifier(ExceptionNotifierId id)
{
    Service &s = service();
    std::unique_lock lock(s.mutex);
    const auto it = std::find_if(s.notifiers.begin(), s.notifiers.end(),
                                 [id](const Registration &r) { return r.id == id; });
    if (it == s.notifiers.end())
        return;
    // Destroyed outside the lock: what the notifier owns may throw or log while it goes.
    ExceptionNotifier removed = std::move(it->notifier);
    s.notifiers.erase(it);
    s.count.store(int(s.notifiers.size()), std::memory_order_release);
    lock.unlock();
}

QString exceptionClassName(const RaisedException &exception)
{
    if (exception.origin == ExceptionOrigin::OperatingSystem)
        return signalName(exception.signal);
    if (!exception.type)
        return {};
    const char *mangled = exception.type->name();
    int status = 0;
    char *readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || !readable)
        return QString::fromUtf8(mangled);
    QString name = QString::fromUtf8(readable);
    std::free(readable);
    return name;
}

const Exception *asSystemException(const RaisedException &exception)
{
    if (!exception.object || !exception.type)
        return nullptr;
    // The same test and pointer adjustment that catch (const Exception &) makes.
    void *adjusted = const_cast<void *>(exception.object);
    if (!typeid(Exception).__do_catch(exception.type, &adjusted, 1))
        return nullptr;
    return static_cast<const Exception *>(adjusted);
}

QString exceptionTitle(const RaisedException &exception)
{
    QString title = QStringLiteral("Exception ") + exceptionClassName(exception);
    if (const Exception *systemException = asSystemException(exception))
        title += QStringLiteral(": ") + systemException->message();
    if (exception.origin == ExceptionOrigin::OperatingSystem)
        title += QStringLiteral(" (OS Exception)");
    return title;
}

void LogException(LogFile &log, const RaisedException &exception)
{
    const CodeLocation where = locateCode(exception.address);
    const QString address =
        QStringLiteral("%1").arg(quint64(exception.address), 16, 16, QLatin1Char('0')).toUpper();
    const QString location =
        QStringLiteral("  Exception occured at $%1 (Module \"%2\", Procedure \"%3\", "
                       "Unit \"%4\", Line %5)")
            .arg(address, where.module, where.procedure, where.unit, QString::number(where.line));

    const LogRecord empty = LogFile::makeRecord(LogSeverity::Error, {}, {});
    LogRecord title = empty;
    title.title = exceptionTitle(exception);
    LogRecord place = empty;
    place.title = location;
    log.addRecords(QList<LogRecord>{empty, title, place, empty});
}

namespace {

ExceptionNotifierId replaceExceptionLogger(LogFile &log)
{
    const std::lock_guard lock(g_loggerMutex);
    if (g_loggerId)
        removeExceptionNotifier(*g_loggerId);
    g_loggerId = addExceptionNotifier(
        [&log](const RaisedException &exception) { LogException(log, exception); });
    return *g_loggerId;
}

} // namespace

void SaveExceptionLogIfBehind(LogFile &log) noexcept
{
    try {
        const std::lock_guard lock(service().mutex);
        if (log.behindItsFile())
            (void)log.save();
    } catch (...) {
        // The lock could not be taken: the next call tries again.
    }
}

void registerExceptionLogger(LogFile &log)
{
    (void)replaceExceptionLogger(log);
}

void unregisterExceptionLogger()
{
    const std::lock_guard lock(g_loggerMutex);
    if (g_loggerId)
        removeExceptionNotifier(*g_loggerId);
    g_loggerId.reset();
}

ExceptionLoggerRegistration::ExceptionLoggerRegistration(LogFile &log)
    : m_id(replaceExceptionLogger(log))
{
}

ExceptionLoggerRegistration::~ExceptionLoggerRegistration()
{
    const std::lock_guard lock(g_loggerMutex);
    // Notifier ids are never reused: another id here is a later registration's.
    if (g_loggerId != m_id)
        return;
    removeExceptionNotifier(m_id);
    g_loggerId.reset();
}
