#pragma once

#include "diagnostics/LogFile.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <typeinfo>

class Exception;

// The exception notification service and the exception logger.
//
// Every C++ exception thrown anywhere in the process (this program's code, the C++ library,
// modules loaded with dlopen) is passed to the registered notifiers at the moment it is thrown,
// before any handler runs and whether or not one catches it later. The executable exports the
// runtime's throw function, which this library replaces (see README.md). Fatal signals (SIGSEGV,
// SIGABRT, SIGBUS, SIGILL, SIGFPE) are passed on as operating-system exceptions, after which the
// process ends as it would have without the service.

enum class ExceptionOrigin { Program, OperatingSystem };

// One raised exception as the notifiers see it. Valid only during the notification.
struct RaisedException {
    // The thrown object and its type exactly as thrown; both null for an operating-system fault.
    const void *object = nullptr;
    const std::type_info *type = nullptr;
    // The fatal signal of an operating-system fault; 0 for a thrown object.
    int signal = 0;
    // The code address of the raise: a byte of the call instruction that threw, or the
    // instruction that faulted (for a signal sent by raise() or abort(), the C library's code).
    quintptr address = 0;
    ExceptionOrigin origin = ExceptionOrigin::Program;
};

// The demangled class name of the thrown object ("std::out_of_range", "int"), or the signal's
// name ("SIGSEGV") for an operating-system fault.
[[nodiscard]] QString exceptionClassName(const RaisedException &exception);

// The thrown object as the system's `Exception` when it is one, or derives from it publicly and
// unambiguously (exactly when `catch (const Exception &)` would take it); null otherwise.
[[nodiscard]] const Exception *asSystemException(const RaisedException &exception);

// The title of the logger's second record: "Exception " + class name, then ": " + message for
// an `Exception`, then " (OS Exception)" for an operating-system fault.
[[nodiscard]] QString exceptionTitle(const RaisedException &exception);

using ExceptionNotifier = std::function<void(const RaisedException &)>;
using ExceptionNotifierId = quint64;

// Adds a notifier, called for every exception raised from now on until it is removed; the service
// keeps the function. Notifiers run one at a time, in the order added, on the thread that raised
// the exception, under the service's lock. An exception raised on a thread while a notification
// runs on that same thread is not notified; one that escapes a notifier is dropped there. A
// notifier must not add or remove notifiers. The first call also installs the fatal-signal
// handlers (with an alternate signal stack for the calling thread).
[[nodiscard]] ExceptionNotifierId addExceptionNotifier(ExceptionNotifier notifier);

// Removes the notifier; unknown ids are ignored. When this returns, the notifier is not running
// and will not be called again, so what it refers to may be destroyed.
void removeExceptionNotifier(ExceptionNotifierId id);

// The logger: adds four records to `log` in one step (one file rewrite with auto-save on): an
// empty record, exceptionTitle(), "  Exception occured at $" + the code address in 16 upper-case
// hexadecimal digits + the module, procedure, source file and line (locateCode()), and another
// empty record.
void LogException(LogFile &log, const RaisedException &exception);

// Writes `log` to its file when records have not reached it (LogFile::behindItsFile), under the
// lock the logger runs under, so that what a full disk kept out of error.log gets there once
// there is room. For the user-interface thread's timers; never throws.
void SaveExceptionLogIfBehind(LogFile &log) noexcept;

// Makes LogException() with `log` a notifier, replacing an earlier registration. `log` must
// outlive the registration; unregisterExceptionLogger() ends it and returns only when no
// LogException() call is running any more.
void registerExceptionLogger(LogFile &log);
void unregisterExceptionLogger();

// The logger's registration as an object: registers `log` as registerExceptionLogger() does and,
// when destroyed, ends the registration as unregisterExceptionLogger() does, unless a later
// registration has replaced it by then (that one stays). Declared as the member right after the
// log it names, it ends before the log is destroyed, also when the owner's constructor fails
// part-way, so the throw hook never writes through a destroyed log.
class ExceptionLoggerRegistration {
public:
    explicit ExceptionLoggerRegistration(LogFile &log);
    ~ExceptionLoggerRegistration();
    ExceptionLoggerRegistration(const ExceptionLoggerRegistration &) = delete;
    ExceptionLoggerRegistration &operator=(const ExceptionLoggerRegistration &) = delete;

private:
    ExceptionNotifierId m_id;
};
