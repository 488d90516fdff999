#pragma once

// The test proxy tests/servers/tunnel_proxy.py (HTTP CONNECT and SOCKS5 on one loopback port),
// run as a child of the test for as long as this object lives. It says which connections it
// tunnelled, so a test can tell that a connection went through it.

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <signal.h>
#include <sys/prctl.h>

namespace mailservers {

class TunnelProxy {
public:
    // Starts the proxy; started() says whether it runs (python3 missing: skip the test).
    TunnelProxy()
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return;
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(python, {QStringLiteral(QUORVEL_TEST_DATA "/../servers/tunnel_proxy.py")});
        QTRY_VERIFY_WITH_TIMEOUT(
            m_process.canReadLine() || m_process.state() == QProcess::NotRunning, 30000);
        const QByteArray line = m_process.readLine().trimmed();
        if (line.startsWith("listening "))
            m_port = quint16(line.mid(10).toUInt());
    }
    ~TunnelProxy()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }
    TunnelProxy(const TunnelProxy &) = delete;
    TunnelProxy &operator=(const TunnelProxy &) = delete;

    [[nodiscard]] bool started() const { return m_port != 0; }
    // "http://127.0.0.1:PORT" or "socks5://127.0.0.1:PORT", as a profile names a proxy.
    [[nodiscard]] QString url(const QString &scheme) const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(m_port);
    }
    // The "HOST:PORT" of each connection tunnelled so far, in order. Every line the proxy
    // writes comes before the first byte from the server it tunnels to.
    [[nodiscard]] QStringList tunnels()
    {
        while (m_process.waitForReadyRead(0) || m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line.isEmpty())
                break;
            if (line.startsWith("tunnel "))
                m_tunnels.append(QString::fromUtf8(line.mid(7)));
        }
        return m_tunnels;
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
    QStringList m_tunnels;
};

} // namespace mailservers
