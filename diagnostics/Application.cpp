/*
 * Every event goes through notify(), so exceptions escaping its handlers stop there.
 */
#include "diagnostics/Application.h"

#include <cxxabi.h>

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const abi::__forced_unwind &) {
        throw;
    } catch (...) {
        aAppEventsException(receiver, std::current_exception());
        return true;
    }
}

void TApplication::aAppEventsException(QObject *, const std::exception_ptr &) noexcept {}
