#pragma once

// A D-Bus session bus of a test's own (dbus-daemon with a configuration that activates nothing),
// for stand-in services: nothing on the machine's buses is ever asked.

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <memory>
#include <sys/prctl.h>

namespace testbus {

struct PrivateBus {
    std::unique_ptr<QProcess> daemon; // ends with the test (and dies with it)
    QByteArray address;               // "unix:…"; empty when it did not start
    QString missing;                  // why it could not start (dbus-daemon not installed), or ""
};

// Starts a bus listening in `directory` and waits for its address (at most 20 s).
[[nodiscard]] inline PrivateBus startPrivateBus(const QString &directory)
{
    PrivateBus bus;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        bus.missing =
            QStringLiteral("dbus-daemon is not installed (scripts/install-deps installs it)");
        return bus;
    }
    const QString config = directory + QStringLiteral("/bus.conf");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return bus;
    file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" +
               QFile::encodeName(directory) +
               "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n");
    file.close();
    bus.daemon = std::make_unique<QProcess>();
    bus.daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    bus.daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bus.daemon->start(program, {QStringLiteral("--config-file=") + config,
                                QStringLiteral("--print-address"), QStringLiteral("--nofork")});
    while (!bus.daemon->canReadLine() && bus.daemon->waitForReadyRead(20000)) {
    }
    bus.address = bus.daemon->readLine().trimmed();
    return bus;
}

} // namespace testbus
