#include "app/Program.h"

#include "app/Background.h"
#include "app/FirstStart.h"
#include "app/Main.h"
#include "app/SingleInstance.h"
#include "diagnostics/Application.h"
#include "platform/Exception.h"
#include "settings/DruUtils.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    (void)::write(signalPipe[1], &c, 1);
}

// The main window, or null when its creation failed (said on standard error; the error log has
// the failure too once the window had named it). Runs outside any event, so no application-level
// handler would catch what it raises.
[[nodiscard]] std::unique_ptr<TMainForm> createMainForm(TMainForm::Show show)
{
    try {
        return std::make_unique<TMainForm>(show);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Quorvel: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Quorvel: the main window could not be created\n");
    }
    return nullptr;
}
} // namespace

int RunQuorvel(int argc, char *argv[], const std::function<void(TMainForm &)> &afterWindow)
{
    // The session may end the program while it starts: the signal waits until "Exit" can handle
    // it (below) instead of ending the program unsaved. Threads started meanwhile keep it blocked,
    // so it comes to this thread.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    TApplication app(argc, argv);
    app.setApplicationDisplayName(QStringLiteral("Quorvel for Outlook"));
    app.setQuitOnLastWindowClosed(false);

    TBackgroundForm background;
    TSingleInstance guard(SettingsDirectory(QStringLiteral("Quorvel for Outlook")));
    // A second copy shows the running one and ends, touching nothing.
    if (guard.otherInstanceNotified(app.arguments()))
        return 0;
    guard.listen();

    // Started from the menu on a new account: the mail profile is made first.
    try {
        if (const QString made = FirstStart::makeDefaultProfile(); !made.isEmpty())
            std::fprintf(stderr, "Quorvel: %s\n", qPrintable(made));
    } catch (const Exception &e) {
        // Started from the menu nobody reads the terminal: the logon's failure that follows
        // would not say why.
        std::fprintf(stderr, "Quorvel: %s\n", qPrintable(e.message()));
        TMainForm::message(e.message());
    }

    const std::unique_ptr<TMainForm> mainForm = createMainForm(TMainForm::showFor(app.arguments()));
    if (!mainForm)
        return 1;
    if (mainForm->failed())
        return 0;
    if (afterWindow)
        afterWindow(*mainForm);
    QObject::connect(&guard, &TSingleInstance::instanceCreated, mainForm.get(),
                     &TMainForm::ShowNormal);

    // The desktop session ending (SIGTERM) or Ctrl+C ends the program as "Exit" does.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, mainForm.get(),
                         &TMainForm::Exit1Click);
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
    }
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    return app.exec();
}
