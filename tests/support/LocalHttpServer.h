#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests that fetch files: each path (with its query) is
// answered with the body given for it, anything else with 404. It runs in the test's event loop
// and remembers what was asked, in order.

#include <QHash>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

class LocalHttpServer : public QObject {
public:
    LocalHttpServer()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("no free port on 127.0.0.1");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    // "http://127.0.0.1:PORT"
    [[nodiscard]] QString base() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }
    // Answers GET `path` ("/a/config.xml?x=1", as the client sends it) with `body`.
    void put(const QString &path, const QByteArray &body) { m_files.insert(path, body); }
    [[nodiscard]] const QStringList &asked() const { return m_asked; }

private:
    void serve(QTcpSocket *socket)
    {
        QByteArray &request = m_requests[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
        const QString path = line.size() >= 2 ? QString::fromUtf8(line.at(1)) : QString();
        m_requests.remove(socket);
        m_asked.append(path);
        const auto file = m_files.constFind(path);
        const QByteArray body = file == m_files.constEnd() ? QByteArray("not here") : *file;
        const QByteArray status = file == m_files.constEnd() ? "404 Not Found" : "200 OK";
        socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QString, QByteArray> m_files;
    QHash<QTcpSocket *, QByteArray> m_requests;
    QStringList m_asked;
};
