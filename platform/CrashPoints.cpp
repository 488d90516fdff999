/*
 * Holds the one armed crash point in three globals. arm stores the name and count, then sets the
 * flag with release order. reached reads the flag with acquire order before it compares the name,
 * so it never sees a half-set point.
 */
#include "platform/CrashPoints.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace {

std::atomic<bool> armed{false};
// Set once by arm() before any thread reaches a point; read-only afterwards.
QString armedName;
std::atomic<int> timesLeft{0};

} // namespace

namespace CrashPoints {

void reached(const QString &name)
{
    if (!armed.load(std::memory_order_acquire) || name != armedName)
        return;
    // fetch_sub returns the earlier count. With "x=3", the third call sees 1 and dies; the first
    // two see 3 and 2 and return.
    if (timesLeft.fetch_sub(1) != 1)
        return;
    const QByteArray line = "Quorvel: crash point " + name.toUtf8() + '\n';
    (void)!::write(STDERR_FILENO, line.constData(), size_t(line.size()));
    ::kill(::getpid(), SIGKILL);
    ::_exit(137); // not reached: SIGKILL cannot be caught
}

bool arm(const QString &spec)
{
    // The last "=" divides the name from the count, so a name may itself hold "=".
    const qsizetype equals = spec.lastIndexOf(u'=');
    QString name = equals < 0 ? spec : spec.left(equals);
    int times = 1;
    if (equals >= 0) {
        bool ok = false;
        times = spec.mid(equals + 1).toInt(&ok);
        if (!ok || times < 1)
            return false;
    }
    if (name.isEmpty())
        return false;
    armedName = std::move(name);
    timesLeft.store(times);
    armed.store(true, std::memory_order_release);
    return true;
}

} // namespace CrashPoints
