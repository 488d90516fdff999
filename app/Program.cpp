#include "app/Program.h"

#include "app/AccountSetup.h"
#include "app/Background.h"
#include "app/EndSignals.h"
#include "app/FirstStart.h"
#include "app/Main.h"
#include "app/SingleInstance.h"
#include "diagnostics/Application.h"
#include "platform/Exception.h"
#include "settings/DruUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace {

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
    // it (below) instead of ending the program unsaved.
    if (!EndSignals::catchFromNow())
        std::fprintf(stderr, "Quorvel: the end of the session cannot be caught: %s\n",
                     std::strerror(errno));

    TApplication app(argc, argv);
    app.setApplicationDisplayName(ProductName);
    app.setQuitOnLastWindowClosed(false);

    TBackgroundForm background;
    TSingleInstance guard(SettingsDirectory(ProductName));
    // A second copy shows the running one and ends, touching nothing.
    if (guard.otherInstanceNotified(app.arguments()))
        return 0;
    guard.listen();

    // Started from the menu on a new account: the mail profile is made first, by the person in
    // the mail-account window, or as the local post office when nobody watches.
    try {
        switch (FirstStart::plan()) {
        case FirstStart::Plan::None:
            break;
        case FirstStart::Plan::SetupWindow: {
            AccountSetup setup(AccountSetup::Purpose::NewProfile);
            setup.setWindowIcon(TMainForm::programIcon());
            // Closed without an account: there is nothing to share through, so nothing runs.
            if (setup.exec() != QDialog::Accepted)
                return 0;
            break;
        }
        case FirstStart::Plan::PostOfficeProfile:
            if (const QString made = FirstStart::makeDefaultProfile(); !made.isEmpty())
                std::fprintf(stderr, "Quorvel: %s\n", qPrintable(made));
            break;
        }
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
    EndSignals::deliverTo(mainForm.get(), [form = mainForm.get()] { form->Exit1Click(); });
    return app.exec();
}
