// The password in a real Secret Service (this test runs in tests/support/with-secret-service: a
// session bus of its own with gnome-keyring): written and read back, from the application's
// thread and from another, and read from outside with secret-tool.

#include "mailstore/transport/Password.h"
#include "support/SecretTool.h"

#include <QProcess>
#include <QTest>
#include <QThread>

using namespace mailstore;

namespace {

const QString Service = QStringLiteral("Quorvel mail test");

} // namespace

class TestSecretService : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        if (qEnvironmentVariableIsSet("QUORVEL_NO_SECRET_SERVICE"))
            QSKIP(qPrintable(qEnvironmentVariable("QUORVEL_NO_SECRET_SERVICE")));
    }

    void writeAndRead_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("writerThread"); // written from a thread of its own
        QTest::addColumn<QString>("refusal");   // empty: stored
        QTest::newRow("ascii") << "anna@imap.example.org" << QByteArray("Tulip-s3cret") << false
                               << "";
        QTest::newRow("utf-8") << "ben@imap.example.org" << QString("Pässwört ✓").toUtf8() << false
                               << "";
        QTest::newRow("replaced") << "anna@imap.example.org" << QByteArray("Another-0ne") << false
                                  << "";
        QTest::newRow("from another thread")
            << "cleo@imap.example.org" << QByteArray("Thread-w0rd") << true << "";
        QTest::newRow("empty refused")
            << "dee@imap.example.org" << QByteArray() << false << "An empty password is not stored";
    }

    void writeAndRead()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, password);
        QFETCH(bool, writerThread);
        QFETCH(QString, refusal);
        const auto write = [&] { writeSecretServicePassword(Service, key, password); };
        QString failure;
        if (writerThread) {
            failure = onAnotherThread(write);
        } else {
            try {
                write();
            } catch (const TransportError &e) {
                failure = e.message();
            }
        }
        if (!refusal.isEmpty()) {
            QVERIFY2(failure.contains(refusal), qPrintable(failure));
            QCOMPARE(secretToolLookup(Service, key), QString());
            return;
        }
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(readSecretServicePassword(Service, key), password);
        QCOMPARE(secretToolLookup(Service, key), QString::fromUtf8(password));
        QByteArray fromThread;
        QCOMPARE(onAnotherThread([&] { fromThread = readSecretServicePassword(Service, key); }),
                 QString());
        QCOMPARE(fromThread, password);
    }

    void missingEntry()
    {
        try {
            (void)readSecretServicePassword(Service, QStringLiteral("nobody@imap.example.org"));
            QFAIL("read a password that is not there");
        } catch (const TransportError &e) {
            QVERIFY2(e.message().contains(u"No password is stored"), qPrintable(e.message()));
            QVERIFY(e.message().contains(u"nobody@imap.example.org"));
        }
    }
};

QTEST_GUILESS_MAIN(TestSecretService)
#include "tst_secretservice.moc"
