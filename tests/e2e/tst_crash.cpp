// Killing either program anywhere on the road loses and doubles nothing: A and B share a
// calendar both ways; each computer changes its own items (made, changed, deleted with the
// `mailstore` command) while its program or the other's is killed, first at every named crash
// point in turn (the program kills itself there, platform/CrashPoints.h), then at random moments
// during bursts of changes. After each restart both sides must converge: every item made,
// changed or deleted on either side is present, changed or gone on the other, exactly once, no
// package waits anywhere, and no file was set aside as broken.
//
// QUORVEL_CRASH_KILLS sets the number of random kills (100 by default; scripts/crash-soak runs
// 1,000), QUORVEL_CRASH_SEED their seed (printed, for a replay).

#include "e2e/SharedCalendar.h"

using namespace e2e;

class TestCrash : public QObject, protected SharedCalendar {
    Q_OBJECT

    int m_kills = 0;
    QStringList m_pointsCovered;

private slots:
    void initTestCase() { startSharing(); }

    void diesAtEachPointAndLosesNothing_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<QString>("victim");
        // Who changes something, so that the road passes the point.
        QTest::addColumn<QString>("changer");
        QTest::addColumn<int>("changes");

        QTest::newRow("A after the item file") << "after-item-file"
                                               << "A"
                                               << "A" << 1;
        QTest::newRow("B after the item file") << "after-item-file"
                                               << "B"
                                               << "B" << 1;
        QTest::newRow("A after the map save") << "after-map-save"
                                              << "A"
                                              << "A" << 1;
        QTest::newRow("A after packing") << "after-packing"
                                         << "A"
                                         << "A" << 2;
        QTest::newRow("B after packing") << "after-packing"
                                         << "B"
                                         << "B" << 1;
        QTest::newRow("A after each e-mail") << "after-each-email"
                                             << "A"
                                             << "A" << 1;
        QTest::newRow("B after saving a part") << "after-saving-part"
                                               << "B"
                                               << "A" << 1;
        QTest::newRow("A after saving a part") << "after-saving-part"
                                               << "A"
                                               << "B" << 1;
        QTest::newRow("B after marking the e-mail") << "after-marking-email"
                                                    << "B"
                                                    << "A" << 2;
        QTest::newRow("B in the middle of an import") << "in-import"
                                                      << "B"
                                                      << "A" << 3;
        QTest::newRow("A in the middle of an import") << "in-import"
                                                      << "A"
                                                      << "B" << 3;
        QTest::newRow("A before renaming info.xml") << "before-rename info.xml"
                                                    << "A"
                                                    << "A" << 1;
        QTest::newRow("A before renaming user.uxm") << "before-rename user.uxm"
                                                    << "A"
                                                    << "A" << 1;
        QTest::newRow("B before renaming user.uxm") << "before-rename user.uxm"
                                                    << "B"
                                                    << "A" << 1;
        QTest::newRow("A before renaming config.xml") << "before-rename config.xml"
                                                      << "A"
                                                      << "A" << 1;
        QTest::newRow("B before renaming journal.pos") << "before-rename journal.pos"
                                                       << "B"
                                                       << "B" << 1;
    }

    void diesAtEachPointAndLosesNothing()
    {
        QFETCH(QString, point);
        QFETCH(QString, victim);
        QFETCH(QString, changer);
        QFETCH(int, changes);
        Computer &dying = side(victim);
        dying.stop();
        QVERIFY2(start(dying, point), qPrintable(dying.said()));
        QRandomGenerator random{quint32(m_serial)};
        for (int i = 0; i < changes && dying.running(); ++i) {
            if (i == 0)
                make(changer);
            else
                change(changer, false, random);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(!dying.running(),
                                  qPrintable("never reached: " + dying.said().right(3000)), Settle);
        dying.stop();
        QVERIFY2(dying.said().contains(QStringLiteral("Quorvel: crash point ") + point),
                 qPrintable(dying.said().right(3000)));
        ++m_kills;
        m_pointsCovered << point;
        QVERIFY2(start(dying), qPrintable(dying.said()));
        converge(qPrintable(point));
    }

    void randomKillsDuringBursts()
    {
        const int kills = qEnvironmentVariableIsSet("QUORVEL_CRASH_KILLS")
                              ? qEnvironmentVariableIntValue("QUORVEL_CRASH_KILLS")
                              : 100;
        // Printed seeds go up to 2^32 - 1, beyond what an int holds.
        const quint32 seed = qEnvironmentVariableIsSet("QUORVEL_CRASH_SEED")
                                 ? qEnvironmentVariable("QUORVEL_CRASH_SEED").toUInt()
                                 : QRandomGenerator::global()->generate();
        qInfo("random kills: %d, seed %u (QUORVEL_CRASH_SEED replays them)", kills, seed);
        QRandomGenerator random(seed);
        for (int k = 1; k <= kills; ++k) {
            const int burst = 1 + int(random.bounded(4));
            for (int i = 0; i < burst; ++i)
                randomChange(random);
            // Anywhere from the changes themselves to the import at the other end.
            QTest::qWait(int(random.bounded(1600)));
            Computer &victim = random.bounded(2) ? *a : *b;
            victim.kill();
            ++m_kills;
            QVERIFY2(start(victim), qPrintable(victim.said()));
            if (k % 25 == 0 || k == kills)
                converge(qPrintable(QStringLiteral("after %1 random kills").arg(k)));
        }
    }

    void cleanupTestCase()
    {
        m_pointsCovered.removeDuplicates();
        const Figures f = a && b ? measure() : Figures{};
        qInfo("crash points covered: %lld (%s); kills: %d; lost %d, doubled %d, stuck %d",
              qlonglong(m_pointsCovered.size()), qPrintable(m_pointsCovered.join(u", ")), m_kills,
              f.lost, f.doubled, f.stuck);
        for (Computer *c : {a, b})
            if (c)
                c->stop();
    }
};

QTEST_GUILESS_MAIN(TestCrash)
#include "tst_crash.moc"
