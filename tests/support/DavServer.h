#pragma once

// A CalDAV and CardDAV server for tests that look at the service from a client's side: Radicale
// (Debian's python3-radicale) over a directory of the test's, one user with a password, its
// collections made on disk before it starts. It stands where the program's own service will
// stand; a test only asks for its port and puts collections and items into it.

#include "support/MailServers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

class DavServer {
public:
    static constexpr char Python[] = "/usr/bin/python3";

    // What a collection holds, as Radicale records it.
    enum class Content { Calendar, AddressBook };

    // Whether Radicale is installed (else the test skips, naming it).
    [[nodiscard]] static bool available()
    {
        QProcess probe;
        probe.start(QString::fromLatin1(Python),
                    {QStringLiteral("-c"), QStringLiteral("import radicale")});
        return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit &&
               probe.exitCode() == 0;
    }

    DavServer(QString user, QByteArray password)
        : m_user(std::move(user)), m_password(std::move(password))
    {
    }
    ~DavServer() { stop(); }
    DavServer(const DavServer &) = delete;
    DavServer &operator=(const DavServer &) = delete;

    // Makes the collection at /USER/`name`/ (before or while the server runs: Radicale reads its
    // storage at each request).
    void addCollection(const QString &name, Content content)
    {
        const QString dir = collectionDir(name);
        QDir().mkpath(dir);
        writeFile(
            dir + QStringLiteral("/.Radicale.props"),
            content == Content::Calendar
                ? R"({"tag": "VCALENDAR", "C:supported-calendar-component-set": "VEVENT,VTODO"})"
                : R"({"tag": "VADDRESSBOOK"})");
    }
    // Puts an item (an iCalendar or vCard text) into the collection `name` as `file`.
    void addItem(const QString &name, const QString &file, const QByteArray &text)
    {
        writeFile(collectionDir(name) + u'/' + file, text);
    }

    // Starts Radicale on a free port of 127.0.0.1 and waits (up to `deadline`) until it accepts
    // connections. Returns "" or what went wrong.
    [[nodiscard]] QString start(std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return QStringLiteral("no free port");
        m_port = probe.serverPort();
        probe.close();
        writeFile(m_dir.filePath(QStringLiteral("users")),
                  m_user.toUtf8() + ':' + m_password + '\n');
        writeFile(m_dir.filePath(QStringLiteral("config")),
                  QStringLiteral("[server]\nhosts = 127.0.0.1:%1\n"
                                 "[auth]\ntype = htpasswd\nhtpasswd_filename = %2\n"
                                 "htpasswd_encryption = plain\ndelay = 0\n"
                                 "[rights]\ntype = owner_only\n"
                                 "[storage]\nfilesystem_folder = %3\n"
                                 "[logging]\nlevel = warning\n")
                      .arg(m_port)
                      .arg(m_dir.filePath(QStringLiteral("users")), storageDir())
                      .toUtf8());
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->start(QString::fromLatin1(Python),
                         {QStringLiteral("-m"), QStringLiteral("radicale"),
                          QStringLiteral("--config"), m_dir.filePath(QStringLiteral("config"))});
        if (!m_process->waitForStarted())
            return QStringLiteral("Radicale did not start: %1").arg(m_process->errorString());
        QDeadlineTimer until(deadline);
        while (!until.hasExpired()) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(m_port));
            if (socket.waitForConnected(500))
                return {};
            if (m_process->state() == QProcess::NotRunning)
                return QStringLiteral("Radicale ended at its start");
            m_process->waitForFinished(100);
        }
        return QStringLiteral("Radicale did not listen within the deadline");
    }
    void stop() { mailservers::endChild(m_process); }

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] bool valid() const { return m_dir.isValid(); }

private:
    [[nodiscard]] QString storageDir() const { return m_dir.filePath(QStringLiteral("storage")); }
    [[nodiscard]] QString collectionDir(const QString &name) const
    {
        return storageDir() + QStringLiteral("/collection-root/") + m_user + u'/' + name;
    }
    static void writeFile(const QString &path, const QByteArray &text)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
    }

    QString m_user;
    QByteArray m_password;
    QTemporaryDir m_dir;
    int m_port = 0;
    std::unique_ptr<QProcess> m_process;
};
