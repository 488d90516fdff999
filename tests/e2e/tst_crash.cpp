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

#include "e2e/TwoComputers.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QTest>

using namespace e2e;

namespace {

// The sender's wait and the poll's interval of this run, in ms: short, so that a burst goes round
// the whole road many times within the test's time.
const QString Timers = QStringLiteral("timers\t300\t1000");
// Long enough for a hop on a loaded machine, with the restarts in it.
constexpr int Settle = 90000;

struct Item {
    QString owner; // "A" or "B": only its own computer changes it
    QString entryId;
    QString base; // the subject it was made with
    int revision = 0;
    bool deleted = false;
    [[nodiscard]] QString subject() const
    {
        return revision == 0 ? base : base + QStringLiteral(" r%1").arg(revision);
    }
};

// What did not converge, counted the way the closing figures name them.
struct Figures {
    int lost = 0;    // an item missing, or with an older subject, or still there when deleted
    int doubled = 0; // an item there more than once
    int stuck = 0;   // a package or e-mail still waiting, a file set aside as broken
    QStringList details;
    [[nodiscard]] bool converged() const { return lost == 0 && doubled == 0 && stuck == 0; }
};

} // namespace

class TestCrash : public QObject {
    Q_OBJECT

    TwoComputers m_computers;
    Computer *a = nullptr;
    Computer *b = nullptr;
    QList<Item> m_items;
    int m_serial = 0;
    int m_kills = 0;
    QStringList m_pointsCovered;

    [[nodiscard]] Computer &side(const QString &owner) const { return owner == u"A" ? *a : *b; }
    [[nodiscard]] static QString folderOf(const QString &owner)
    {
        return owner == u"A" ? Calendar : BensCalendar;
    }

    [[nodiscard]] QStringList scriptOf(const Computer &c) const
    {
        if (&c == a)
            return {shareLine(Calendar, b->address(), "Allow", "Allow", "Allow"), Timers};
        return {"accept\tyes", "pick\t" + Calendar + "\tAnna's Calendar", Timers};
    }

    // Starts `c`'s program (armed with `crashAt`, if given). True once it is ready, or once it
    // died during its start at the armed point.
    [[nodiscard]] bool start(Computer &c, const QString &crashAt = {})
    {
        c.start(scriptOf(c), crashAt);
        QElapsedTimer waited;
        waited.start();
        while (c.running() && !c.ready() && waited.elapsed() < 30000)
            QTest::qWait(20);
        return c.ready() || (!crashAt.isEmpty() && !c.running());
    }

    // Makes a new item on `owner`'s computer.
    void make(const QString &owner)
    {
        Item item{
            owner, {}, QStringLiteral("%1-%2").arg(owner).arg(++m_serial, 4, 10, QChar(u'0'))};
        const Output made = side(owner).mailstore({"add", "--folder", folderOf(owner), "--class",
                                                   "IPM.Appointment", "--subject", item.base});
        QVERIFY2(made.exitCode == 0 && !made.rows.isEmpty(), qPrintable(made.error));
        item.entryId = made.rows.first().first();
        m_items << item;
    }

    // Changes the subject of one of `owner`'s items, or deletes it.
    void change(const QString &owner, bool remove, QRandomGenerator &random)
    {
        QList<Item *> own;
        for (Item &item : m_items)
            if (item.owner == owner && !item.deleted)
                own << &item;
        if (own.isEmpty())
            return make(owner);
        Item &item = *own.at(int(random.bounded(qsizetype(own.size()))));
        if (remove) {
            const Output done = side(owner).mailstore({"delete", item.entryId});
            QVERIFY2(done.exitCode == 0, qPrintable(done.error));
            item.deleted = true;
        } else {
            ++item.revision;
            const Output done =
                side(owner).mailstore({"modify", item.entryId, "--subject", item.subject()});
            QVERIFY2(done.exitCode == 0, qPrintable(done.error));
        }
    }

    // One random change on a random side: mostly new items and changes, some deletions.
    void randomChange(QRandomGenerator &random)
    {
        const QString owner = random.bounded(2) ? QStringLiteral("A") : QStringLiteral("B");
        const int kind = int(random.bounded(10));
        if (kind < 4)
            make(owner);
        else
            change(owner, kind >= 8, random);
    }

    // How far both sides are from the model now.
    [[nodiscard]] Figures measure() const
    {
        Figures f;
        for (const auto &[c, folder] : {std::pair{a, Calendar}, std::pair{b, BensCalendar}}) {
            QMap<QString, int> count;
            for (const QString &subject : c->items(folder))
                ++count[subject];
            for (const Item &item : m_items) {
                int there = 0;
                for (auto it = count.cbegin(); it != count.cend(); ++it)
                    if (it.key() == item.base || it.key().startsWith(item.base + u' '))
                        there += it.value();
                const int expected = item.deleted ? 0 : 1;
                if (there > 1 && !item.deleted) {
                    ++f.doubled;
                    f.details << QStringLiteral("%1 holds %2 %3 times")
                                     .arg(c->name(), item.base)
                                     .arg(there);
                } else if (there != expected ||
                           (!item.deleted && count.value(item.subject()) != 1)) {
                    ++f.lost;
                    f.details << QStringLiteral("%1: %2 expected %3")
                                     .arg(c->name(), item.base,
                                          item.deleted ? QStringLiteral("gone") : item.subject());
                }
            }
        }
        for (const Computer *c : {a, b}) {
            QStringList waiting;
            const QDir outbox(c->settingsDir() + QStringLiteral("/Outbox"));
            for (const QString &name :
                 outbox.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
                waiting << QStringLiteral("Outbox/") + name;
            const QDir inbox(c->inboxDir());
            for (const QString &name :
                 inbox.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
                if (name != u".senders" && name != u".incoming")
                    waiting << QStringLiteral("Inbox/") + name;
            QDirIterator broken(c->settingsDir(), {QStringLiteral("*.broken")},
                                QDir::AllEntries | QDir::Hidden, QDirIterator::Subdirectories);
            while (broken.hasNext())
                waiting << broken.next();
            for (const QString &w : waiting) {
                ++f.stuck;
                f.details << c->name() + QStringLiteral(" still has ") + w;
            }
        }
        QDirIterator mail(m_computers.postOffice(), QDir::Files | QDir::Hidden,
                          QDirIterator::Subdirectories);
        while (mail.hasNext()) {
            const QString path = mail.next();
            if (path.contains(QStringLiteral("/new/")) || path.contains(QStringLiteral("/cur/")) ||
                path.contains(QStringLiteral("/quarantine/"))) {
                ++f.stuck;
                f.details << QStringLiteral("the post office still has ") + path;
            }
        }
        return f;
    }

    // Waits until both sides match the model and nothing waits; fails with what differs.
    void converge(const char *when)
    {
        QElapsedTimer waited;
        waited.start();
        Figures f = measure();
        while (!f.converged() && waited.elapsed() < Settle) {
            QTest::qWait(500);
            for (Computer *c : {a, b})
                if (!c->running())
                    QFAIL(qPrintable(c->name() + " died: " + c->said().right(3000)));
            f = measure();
        }
        QVERIFY2(f.converged(),
                 qPrintable(QStringLiteral("%1: %2 lost, %3 doubled, %4 stuck:\n  %5")
                                .arg(QLatin1String(when))
                                .arg(f.lost)
                                .arg(f.doubled)
                                .arg(f.stuck)
                                .arg(f.details.join(QStringLiteral("\n  ")))));
    }

private slots:
    void initTestCase()
    {
        bool skipped = false;
        const QString why = m_computers.prepare(Transport::PostOffice, &skipped);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        a = m_computers.a.get();
        b = m_computers.b.get();
        QVERIFY2(start(*a), qPrintable(a->said()));
        QVERIFY2(start(*b), qPrintable(b->said()));
        make(QStringLiteral("A"));
        converge("the share accepted");
    }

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
        const quint32 seed = qEnvironmentVariableIsSet("QUORVEL_CRASH_SEED")
                                 ? quint32(qEnvironmentVariableIntValue("QUORVEL_CRASH_SEED"))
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
