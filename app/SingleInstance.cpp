/*
 * Keeps one running copy per settings directory. The first copy listens on a local socket whose
 * name comes from that directory. A later copy connects to it, writes its arguments and learns
 * that it should end.
 */
#include "app/SingleInstance.h"

#include <QCryptographicHash>
#include <QLocalSocket>

TSingleInstance::TSingleInstance(const QString &settingsDirectory, QObject *parent)
    : QObject(parent),
      m_name(QStringLiteral("quorvel-") +
             QString::fromLatin1(
                 QCryptographicHash::hash(settingsDirectory.toUtf8(), QCryptographicHash::Sha1)
                     .toHex()
                     .left(16)))
{
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        // Each queued connection emits instanceCreated once, and what it sends is never read; the
        // socket deletes itself when the other side disconnects.
        while (QLocalSocket *s = m_server.nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            emit instanceCreated();
        }
    });
}

bool TSingleInstance::otherInstanceNotified(const QStringList &arguments)
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(1000))
        return false;
    socket.write(arguments.join(QChar(0)).toUtf8());
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

void TSingleInstance::listen()
{
    QLocalServer::removeServer(m_name); // a copy that crashed may have left its socket
    m_server.listen(m_name);
}
