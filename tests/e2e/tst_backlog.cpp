// A computer that was off while the other changed a shared item many times finds all the update
// e-mails at its next start and works them off in the order the packages need: the newest change
// wins, nothing waits afterwards. The program says every hold-up of its window longer than 50 ms;
// the longest is printed (bench/backlog runs this with 1,000 e-mails and holds it to its goal).
//
// QUORVEL_BACKLOG sets the number of update e-mails (30 by default).

#include "e2e/SharedCalendar.h"

#include <QRegularExpression>

using namespace e2e;

class TestBacklog : public QObject, protected SharedCalendar {
    Q_OBJECT

    [[nodiscard]] int waitingForBen() const
    {
        return int(QDir(computers.postOffice() + u'/' + b->address() + QStringLiteral("/new"))
                       .entryList(QDir::Files)
                       .size());
    }

private slots:
    void initTestCase() { startSharing(); }

    void aWeeksUpdatesAreWorkedOffInOrder()
    {
        const int count = qEnvironmentVariableIsSet("QUORVEL_BACKLOG")
                              ? qEnvironmentVariableIntValue("QUORVEL_BACKLOG")
                              : 30;
        b->stop();
        QRandomGenerator random(1);
        // Each change waits for its own package, so that every one is an e-mail of its own.
        for (int i = 0; i < count; ++i) {
            const int before = waitingForBen();
            change(QStringLiteral("A"), false, random);
            QTRY_VERIFY_WITH_TIMEOUT(waitingForBen() > before, Settle);
        }
        qInfo("%d update e-mails wait for B", waitingForBen());
        QElapsedTimer worked;
        worked.start();
        // Every hold-up of B's window over 50 ms is said.
        b->start(scriptOf(*b) << QStringLiteral("freezes\t50"));
        converge("the backlog worked off");
        qInfo("worked off in %.1f s", double(worked.elapsed()) / 1000);
        int longest = 0;
        const QRegularExpression freeze(QStringLiteral("Quorvel: freeze (\\d+) ms"));
        for (auto it = freeze.globalMatch(b->said()); it.hasNext();)
            longest = std::max(longest, it.next().captured(1).toInt());
        qInfo("longest freeze of B's window: %d ms", longest);
    }

    void cleanupTestCase()
    {
        for (Computer *c : {a, b})
            if (c)
                c->stop();
    }
};

QTEST_GUILESS_MAIN(TestBacklog)
#include "tst_backlog.moc"
