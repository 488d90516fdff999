// The whole road between two running programs: a share accepted, items created, changed, moved
// and deleted on either side, through the post office or through Dovecot and SMTP on loopback
// (QUORVEL_E2E_TRANSPORT = "post-office" or "servers"). The slots run in their order and build on
// each other, as a person's day would. Each waits for what it expects, never for a fixed time.

#include "e2e/TwoComputers.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTest>

using namespace e2e;

namespace {

// The sender waits ten seconds before it packs; the rest of a hop is quick. A minute is room
// for a slow machine, and small beside the test's timeout.
constexpr int Hop = 60000;

} // namespace

class TestRoad : public QObject {
    Q_OBJECT

    TwoComputers m_computers;
    Computer *a = nullptr;
    Computer *b = nullptr;
    QTemporaryDir m_files;
    // Entry ids on A and on B of the items the slots pass on to each other.
    QString m_planningA, m_planningB, m_largeA, m_largeB;

    [[nodiscard]] QString add(Computer &c, const QString &folder, const QString &subject,
                              const QStringList &more = {})
    {
        const Output made = c.mailstore(QStringList{"add", "--folder", folder, "--class",
                                                    "IPM.Appointment", "--subject", subject} +
                                        more);
        if (made.exitCode != 0 || made.rows.isEmpty())
            qFatal("mailstore add on %s: %s", qPrintable(c.name()), qPrintable(made.error));
        return made.rows.first().first();
    }

    static void run(Computer &c, const QStringList &args)
    {
        const Output done = c.mailstore(args);
        QVERIFY2(done.exitCode == 0, qPrintable(done.error));
    }

    // Starts a program and waits until it has run its script.
    static void start(Computer &c, const QStringList &script)
    {
        c.start(script);
        QTRY_VERIFY2_WITH_TIMEOUT(c.ready() || !c.running(), qPrintable(c.said()), 30000);
        QVERIFY2(c.running(), qPrintable(c.said()));
    }

    // Waits until `c` has looked at `count` more item files of packages than `before` and has
    // nothing left to import.
    static void waitImported(const Computer &c, int before, int count)
    {
        QTRY_VERIFY2_WITH_TIMEOUT(c.importedItems() >= before + count && c.inboxSettled(),
                                  qPrintable(c.said()), Hop);
    }

private slots:
    void initTestCase()
    {
        const QByteArray name = qgetenv("QUORVEL_E2E_TRANSPORT");
        const Transport transport = name == "servers" ? Transport::Servers : Transport::PostOffice;
        bool skipped = false;
        const QString why = m_computers.prepare(transport, &skipped);
        if (skipped)
            QSKIP(qPrintable(why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        a = m_computers.a.get();
        b = m_computers.b.get();
        QVERIFY(m_files.isValid());
        // B is listed on A's calendar with Write only: B may add items there but not change them.
        start(*a, {shareLine(Calendar, b->address(), "Deny", "Allow", "Allow")});
        start(*b, {"accept\tyes", "pick\t" + Calendar + "\tAnna's Calendar"});
        QVERIFY2(a->said().contains("shared " + Calendar + " with " + b->address()),
                 qPrintable(a->said()));
    }

    void acceptsANewShare()
    {
        QElapsedTimer road;
        road.start();
        m_planningA = add(*a, Calendar, "Planning", {"--set", "Location=Room 4"});
        QTRY_VERIFY2_WITH_TIMEOUT(
            !(m_planningB = findSubject(b->items(BensCalendar), "Planning")).isEmpty(),
            qPrintable(b->said()), Hop);
        qInfo("A to B, with the acceptance: %.1f s", road.elapsed() / 1000.0);
        QTRY_VERIFY2_WITH_TIMEOUT(
            b->said().contains(a->address() + " would like to share Calendar folder with you."),
            qPrintable(b->said()), 5000);
        const Output shown = b->mailstore({"show", m_planningB});
        QVERIFY(shown.rows.contains(QStringList{"folder", BensCalendar}));
    }

    void carriesALargeItemInThreeParts()
    {
        // 2.5 MiB that do not compress: three parts of at most 1 MiB.
        QByteArray bytes(5 * 512 * 1024, Qt::Uninitialized);
        QRandomGenerator(4711).fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                         bytes.size() / 4);
        const QString file = m_files.filePath("survey.bin");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
        out.close();
        m_largeA = add(*a, Calendar, "Survey", {"--attach", file});
        QTRY_VERIFY2_WITH_TIMEOUT(
            !(m_largeB = findSubject(b->items(BensCalendar), "Survey")).isEmpty(),
            qPrintable(b->said()), Hop);
        const Output shown = b->mailstore({"show", m_largeB});
        QVERIFY2(shown.rows.contains(
                     QStringList{"attachment", "survey.bin", QString::number(bytes.size())}),
                 qPrintable(shown.rows.value(shown.rows.size() - 1).join(u' ')));
    }

    void writeOnlyCannotChangeTheOwnersItems()
    {
        const int before = a->importedItems();
        run(*b, {"modify", m_planningB, "--subject", "Planning (by Ben)"});
        waitImported(*a, before, 1);
        QCOMPARE(a->items(Calendar).value(m_planningA), QStringLiteral("Planning"));
    }

    void modifyLetsThemChange()
    {
        // The same share step with other rights: the address is listed already, its rights change.
        a->stop();
        start(*a, {shareLine(Calendar, b->address(), "Allow", "Allow", "Allow")});
        run(*b, {"modify", m_planningB, "--subject", "Planning (moved by Ben)"});
        QTRY_COMPARE_WITH_TIMEOUT(a->items(Calendar).value(m_planningA),
                                  QStringLiteral("Planning (moved by Ben)"), Hop);
    }

    void aRestartedReceiverKeepsItsMap()
    {
        b->stop();
        start(*b, {});
        const int count = b->items(BensCalendar).size();
        run(*a, {"modify", m_largeA, "--subject", "Survey (second look)"});
        QTRY_COMPARE_WITH_TIMEOUT(b->items(BensCalendar).value(m_largeB),
                                  QStringLiteral("Survey (second look)"), Hop);
        QCOMPARE(b->items(BensCalendar).size(), count);
    }

    void deletionsTravelBothWays()
    {
        run(*a, {"delete", m_largeA});
        run(*b, {"delete", m_planningB});
        QTRY_VERIFY2_WITH_TIMEOUT(!b->items(BensCalendar).contains(m_largeB), qPrintable(b->said()),
                                  Hop);
        QTRY_VERIFY2_WITH_TIMEOUT(!a->items(Calendar).contains(m_planningA), qPrintable(a->said()),
                                  Hop);
    }

    void anItemMovedOutLeavesTheShare()
    {
        run(*a, {"mkdir", "Personal Folders/Archive", "--type", "1"});
        const QString movingA = add(*a, Calendar, "Moving");
        QString movingB;
        QTRY_VERIFY2_WITH_TIMEOUT(
            !(movingB = findSubject(b->items(BensCalendar), "Moving")).isEmpty(),
            qPrintable(b->said()), Hop);
        run(*a, {"move", movingA, "--folder", "Personal Folders/Archive"});
        QTRY_VERIFY2_WITH_TIMEOUT(!b->items(BensCalendar).contains(movingB), qPrintable(b->said()),
                                  Hop);
        QVERIFY(findSubject(a->items("Personal Folders/Archive"), "Moving").size());
    }

    void aBurstOf200ItemsArrivesWhole()
    {
        constexpr int Burst = 200;
        const int before = b->items(BensCalendar).size();
        QElapsedTimer made;
        made.start();
        for (int i = 0; i < Burst; ++i)
            (void)add(*a, Calendar, QStringLiteral("Burst %1").arg(i, 3, 10, QLatin1Char('0')));
        const qint64 making = made.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(b->items(BensCalendar).size(), before + Burst, 3 * Hop);
        qInfo("200 items made on A in %.1f s, all on B %.1f s after the first", making / 1000.0,
              made.elapsed() / 1000.0);
        const auto onB = b->items(BensCalendar);
        for (int i = 0; i < Burst; ++i)
            QVERIFY(!findSubject(onB, QStringLiteral("Burst %1").arg(i, 3, 10, QLatin1Char('0')))
                         .isEmpty());
    }

    void cleanupTestCase()
    {
        for (Computer *c : {a, b})
            if (c)
                c->stop();
        // No package was refused on either side. (The log also holds every exception raised,
        // such as an update e-mail's event that comes after the poll has handled the e-mail.)
        for (Computer *c : {a, b}) {
            if (!c)
                continue;
            QFile log(c->settingsDir() + "/error.log");
            const QByteArray errors = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
            QVERIFY2(!errors.contains("Exception PackageError"),
                     qPrintable(c->name() + "'s error.log: " + errors));
        }
    }
};

QTEST_GUILESS_MAIN(TestRoad)
#include "tst_road.moc"
