// Takes the mail of the profile in argv[1] from its post office and ends the process in the
// middle of handing over the first message, as a crash would: writes that message to stdout and
// exits with status 3 without unwinding anything. Exits with status 0 when nothing was offered,
// 2 when the profile cannot be used; what the pickup reports on the side goes to stderr.

#include "mailstore/transport/Transport.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: dyingpickup PROFILE-DIRECTORY\n", stderr);
        return 2;
    }
    try {
        const mailstore::Profile profile = mailstore::Profile::load(QFile::decodeName(argv[1]));
        const std::unique_ptr<mailstore::Transport> transport = mailstore::makeTransport(profile);
        (void)transport->receive(
            [](const QByteArray &raw) -> bool {
                std::fwrite(raw.constData(), 1, size_t(raw.size()), stdout);
                std::fflush(stdout);
                std::_Exit(3);
            },
            [](const QString &problem) { std::fprintf(stderr, "%s\n", qPrintable(problem)); });
    } catch (const Exception &e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 2;
    }
    return 0;
}
