#pragma once

#include <QApplication>

#include <exception>

// The program's application object. Every event of every thread is delivered through notify(),
// so whatever escapes a handler (a slot, a timer tick, a click, a menu or tray action, a queued
// call, a socket notifier) ends there instead of in Qt's event loop, which would end the program:
// it goes to aAppEventsException(), the event counts as handled and the loop goes on with the
// next one.
//
// Code run outside an event (in main() before or after exec()) is not covered: it catches its own
// failures.
class TApplication : public QApplication {
public:
    using QApplication::QApplication;

    // QApplication::notify(); true, as for a handled event, when an exception escaped the
    // handling. A thread being cancelled goes on unwinding.
    bool notify(QObject *receiver, QEvent *event) override;

private:
    // The application-level exception handler, on the thread that ran the event. It ignores the
    // exception: the throw hook wrote it to error.log when it was raised (diagnostics/DruDebug.h),
    // and a person is shown nothing.
    void aAppEventsException(QObject *sender, const std::exception_ptr &exception) noexcept;
};
