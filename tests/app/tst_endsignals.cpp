#include "app/EndSignals.h"

#include <QProcess>
#include <QTest>

#include <csignal>

// The signals that end the program: kept while it starts, handed to the window once it can
// save, and never passed on blocked or ignored to the programs it starts meanwhile.
class TestEndSignals : public QObject {
    Q_OBJECT
private:
    // The bits of a child's "SigBlk" or "SigIgn" line in /proc (a hex mask, signal N at bit N-1).
    static quint64 childMask(const QByteArray &field)
    {
        QProcess child;
        child.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("cat /proc/self/status")});
        if (!child.waitForFinished(30000))
            return ~quint64(0);
        for (const QByteArray &line : child.readAllStandardOutput().split('\n'))
            if (line.startsWith(field + ':'))
                return line.mid(field.size() + 1).trimmed().toULongLong(nullptr, 16);
        return ~quint64(0);
    }
    static quint64 bit(int signal) { return quint64(1) << (signal - 1); }

private slots:
    void keptUntilTheWindowTakesThem()
    {
        QVERIFY(EndSignals::catchFromNow());
        QVERIFY(EndSignals::catchFromNow()); // again: nothing more

        // Raised while the program starts: the process goes on.
        QCOMPARE(::raise(SIGTERM), 0);
        QCOMPARE(::raise(SIGINT), 0);

        // A program started meanwhile gets both signals as any program does.
        const quint64 ending = bit(SIGTERM) | bit(SIGINT);
        QCOMPARE(childMask("SigBlk") & ending, quint64(0));
        QCOMPARE(childMask("SigIgn") & ending, quint64(0));

        QObject window;
        int ended = 0;
        EndSignals::deliverTo(&window, [&ended] { ++ended; });
        // What came before the window: handed over once it listens.
        QTRY_COMPARE(ended, 1);

        QCOMPARE(::raise(SIGTERM), 0);
        QTRY_COMPARE(ended, 2);
    }
};

QTEST_GUILESS_MAIN(TestEndSignals)
#include "tst_endsignals.moc"
