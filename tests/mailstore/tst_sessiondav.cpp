// The program runs the calendar service while its session is logged on: the real module, loaded
// through the loader, on a vdir profile, with the password in the test's own Secret Service.

#include "messaging/Loader.h"
#include "platform/com/Runtime.h"
#include "support/ToolRunner.h"

#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace {

bool answers(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(1000);
}

} // namespace

class TestSessionDav : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Logging on starts the service without holding the caller up; logging off stops it.
    void logonRunsTheService()
    {
        if (qEnvironmentVariableIsSet("QUORVEL_NO_SECRET_SERVICE"))
            QSKIP(qPrintable(qEnvironmentVariable("QUORVEL_NO_SECRET_SERVICE")));
        if (!QFile::exists(QStringLiteral("/usr/bin/vdirsyncer")) ||
            tools::run(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-c"), QStringLiteral("import radicale, bcrypt")})
                    .exitCode != 0)
            QSKIP("Radicale, bcrypt or vdirsyncer is missing (python3-radicale, python3-bcrypt, "
                  "vdirsyncer)");
        const QString profile = m_dir.filePath(QStringLiteral("anna"));
        const QString program = QStringLiteral(MAILSTORE_PROGRAM);
        const tools::Result init = tools::run(
            program, {QStringLiteral("--profile"), profile, QStringLiteral("init"),
                      QStringLiteral("--address"), QStringLiteral("anna@example.test"),
                      QStringLiteral("--post-office"), m_dir.filePath(QStringLiteral("po")),
                      QStringLiteral("--vdir"), m_dir.filePath(QStringLiteral("vdir")),
                      QStringLiteral("--offline")});
        QVERIFY2(init.exitCode == 0, init.err.constData());
        const tools::Result dav =
            tools::run(program, {QStringLiteral("--profile"), profile, QStringLiteral("dav")});
        QVERIFY2(dav.exitCode == 0, dav.err.constData());
        const int port =
            QUrl(QString::fromUtf8(dav.out.split('\n').first()).section(u'\t', 1)).port();
        QVERIFY(port > 0);
        QVERIFY(!answers(port));

        qputenv("MAILSTORE_PROFILE", QFile::encodeName(profile));
        const ComPtr<IRDOSession> session = LoadMessagingSession(DRURE_MODULE);
        session->Logon();
        QTRY_VERIFY_WITH_TIMEOUT(answers(port), 60000);
        session->Logoff();
        QVERIFY(!answers(port));
    }
};

QTEST_GUILESS_MAIN(TestSessionDav)
#include "tst_sessiondav.moc"
