#include "settings/DruUtils.h"

#include <QCoreApplication>
#include <QTextStream>

// The program window, tray icon and synchronisation are not built yet; until they are, the
// program says so instead of pretending to run.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << "Quorvel for Outlook " << ReadAppVersion()
                        << ": the program window is not built yet. The settings files, the error "
                           "log and the shared helpers are; ./test.sh exercises them.\n";
    return 0;
}
