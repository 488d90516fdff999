#pragma once

#include <QObject>

#include <functional>

// The desktop session ends the program with SIGTERM, a terminal with SIGINT; both are to end it
// as "Exit" does, with its settings saved. Caught from the program's first moment, a signal waits
// until the window can handle it, instead of ending a program that is still starting. Only the
// handlers change: the signal mask stays as it was, so programs started meanwhile (the mail
// profile's maker, the OpenPGP agent) can still be ended by them.
namespace EndSignals {

// Catches both signals from now on; each one caught is kept for deliverTo(). Returns false, with
// the signals' default action left in place, when the channel between the handler and the event
// loop cannot be made. Calling it again does nothing more.
[[nodiscard]] bool catchFromNow();

// Calls `ended` in `context`'s thread when signals were caught (several at once call it once),
// those caught before this call included, for as long as `context` lives. Does nothing without
// catchFromNow() first.
void deliverTo(QObject *context, std::function<void()> ended);

} // namespace EndSignals
