/*
 * Starts the windowed program. A second copy hands its arguments to the running copy and exits.
 * Otherwise the main window is built, later copies bring it forward, and SIGTERM or SIGINT end the
 * program through the window's Exit handler.
 */
#include "app/Background.h"
#include "app/Main.h"
#include "app/SingleInstance.h"
#include "settings/DruUtils.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // The handler only writes one byte, which POSIX allows inside a signal handler; the notifier
    // on the other end of the pair then calls Exit1Click from the event loop.
    const char c = 1;
    (void)::write(signalPipe[1], &c, 1);
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    app.setApplicationDisplayName(QStringLiteral("Quorvel for Outlook"));
    app.setQuitOnLastWindowClosed(false);

    TBackgroundForm background;
    TSingleInstance guard(SettingsDirectory(QStringLiteral("Quorvel for Outlook")));
    // A second copy shows the running one and ends, touching nothing.
    if (guard.otherInstanceNotified(app.arguments()))
        return 0;
    // Listening starts only after no running copy answered, so a second copy never removes the
    // first one's socket.
    guard.listen();

    TMainForm mainForm(TMainForm::showFor(app.arguments()));
    if (mainForm.failed())
        return 0;
    QObject::connect(&guard, &TSingleInstance::instanceCreated, &mainForm, &TMainForm::ShowNormal);

    // The desktop session ending (SIGTERM) or Ctrl+C ends the program as "Exit" does.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &mainForm, &TMainForm::Exit1Click);
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
    }
    return app.exec();
}
