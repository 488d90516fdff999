#include "platform/CrashPoints.h"

#include <QTest>

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

// A test run arms one crash point; the process dies there at the armed time and nowhere else.
class TestCrashPoints : public QObject {
    Q_OBJECT

    // Runs `body` in a child process; returns the signal that ended it, 0 when it returned, or
    // minus the code it exited with otherwise.
    static int signalEnding(const std::function<void()> &body)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            body();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    }

private slots:
    void specs_data()
    {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<bool>("armed");
        QTest::addColumn<int>("diesAt"); // the how-many-th reach of "point" ends it; 0: none

        QTest::newRow("a name") << "point" << true << 1;
        QTest::newRow("a name and a count") << "point=3" << true << 3;
        QTest::newRow("another point") << "other" << true << 0;
        QTest::newRow("a name with a space") << "before-rename config.xml" << true << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("count zero") << "point=0" << false << 0;
        QTest::newRow("negative count") << "point=-1" << false << 0;
        QTest::newRow("count not a number") << "point=two" << false << 0;
        QTest::newRow("no name") << "=2" << false << 0;
    }

    void specs()
    {
        QFETCH(QString, spec);
        QFETCH(bool, armed);
        QFETCH(int, diesAt);
        // Armed in the child only: an armed point never goes away.
        for (int reaches = 1; reaches <= 4; ++reaches) {
            const int ended = signalEnding([&] {
                if (CrashPoints::arm(spec) != armed)
                    ::_exit(3);
                for (int i = 0; i < reaches; ++i)
                    CrashPoints::reached(QStringLiteral("point"));
            });
            QCOMPARE(ended, diesAt != 0 && reaches >= diesAt ? SIGKILL : 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestCrashPoints)
#include "tst_crashpoints.moc"
