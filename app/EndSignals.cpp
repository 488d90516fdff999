#include "app/EndSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace EndSignals {

namespace {

int channel[2] = {-1, -1};

void onSignal(int)
{
    const int saved = errno;
    const char c = 1;
    // A full channel already holds a signal that ends the program: nothing is lost.
    [[maybe_unused]] const ssize_t written = ::write(channel[1], &c, 1);
    errno = saved;
}

} // namespace

bool catchFromNow()
{
    if (channel[0] >= 0)
        return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return false;
    // The handler must never block; the reader takes what is there.
    ::fcntl(channel[1], F_SETFL, ::fcntl(channel[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(channel[0], F_SETFL, ::fcntl(channel[0], F_GETFL) | O_NONBLOCK);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
}

void deliverTo(QObject *context, std::function<void()> ended)
{
    if (channel[0] < 0)
        return;
    auto *notifier = new QSocketNotifier(channel[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [ended = std::move(ended)] {
        char buffer[64];
        if (::read(channel[0], buffer, sizeof buffer) > 0)
            ended();
    });
}

} // namespace EndSignals
