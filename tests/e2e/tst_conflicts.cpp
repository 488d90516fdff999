#include "support/RunningPrograms.h"

#include <QRegularExpression>
#include <QTest>

using namespace e2e;

// Concurrent changes between the real programs: Anna (A) shares her calendar with Ben (B) and
// Carl (C), both with Modify rights. Each case stops the programs, changes one item on several
// computers while their changes cannot meet, and starts them again: whatever order the packages
// then cross in, no change is lost and all three end with the same items and versions.
class TestConflicts : public QObject {
    Q_OBJECT
    static constexpr int Settle = 120000;
    inline static const QString Timers = QStringLiteral("timers\t300\t1000");

    TwoComputers m_computers;
    Computer *a = nullptr;
    Computer *b = nullptr;
    std::unique_ptr<Computer> m_c;
    Computer *c = nullptr;

    [[nodiscard]] QList<Computer *> all() const { return {a, b, c}; }
    [[nodiscard]] QString folderOf(const Computer &on) const
    {
        return &on == a ? Calendar : BensCalendar;
    }
    [[nodiscard]] QStringList scriptOf(const Computer &on) const
    {
        if (&on == a)
            return {shareLine(Calendar, b->address(), "Allow", "Allow", "Allow"),
                    shareLine(Calendar, c->address(), "Allow", "Allow", "Allow"), Timers};
        return {"accept\tyes", "pick\t" + Calendar + "\tAnna's Calendar", Timers};
    }
    // The entry id on `on` of its item with this subject, or empty.
    [[nodiscard]] QString idOf(const Computer &on, const QString &subject) const
    {
        return findSubject(on.items(folderOf(on)), subject);
    }

    // The items of `on` whose subject starts with `prefix`: subject and version, sorted.
    [[nodiscard]] QStringList state(const Computer &on, const QString &prefix) const
    {
        QStringList lines;
        const QMap<QString, QString> items = on.items(folderOf(on));
        for (auto it = items.cbegin(); it != items.cend(); ++it) {
            if (!it.value().startsWith(prefix))
                continue;
            QString version = QStringLiteral("(none)");
            for (const QStringList &row : on.mailstore({"show", it.key()}).rows)
                if (row.value(0) == u"version")
                    version = row.mid(1).join(u' ');
            lines << it.value() + QStringLiteral(" | ") + version;
        }
        lines.sort();
        return lines;
    }

    // Waits until every computer holds exactly `subjects` (sorted; conflict copies named by
    // their start) among the items starting with `prefix`, with the same versions, and has
    // nothing left to import; fails with what each holds.
    void converge(const QString &prefix, const QStringList &subjects)
    {
        auto matches = [&](const QStringList &held) {
            if (held.size() != subjects.size())
                return false;
            for (qsizetype i = 0; i < held.size(); ++i)
                if (!held.at(i).startsWith(subjects.at(i)))
                    return false;
            return true;
        };
        QElapsedTimer waited;
        waited.start();
        QString report;
        for (;;) {
            bool done = true;
            report.clear();
            const QStringList first = state(*a, prefix);
            for (Computer *on : all()) {
                QVERIFY2(on->running(),
                         qPrintable(on->name() + " died: " + on->said().right(3000)));
                const QStringList held = state(*on, prefix);
                done = done && on->inboxSettled() && matches(held) && held == first;
                report += on->name() + QStringLiteral(":\n  ") + held.join(QStringLiteral("\n  ")) +
                          u'\n';
            }
            if (done || waited.elapsed() > Settle)
                break;
            QTest::qWait(500);
        }
        QVERIFY2(waited.elapsed() <= Settle,
                 qPrintable(QStringLiteral("expected %1\n%2").arg(subjects.join(", "), report)));
    }

    // Makes an item on A and waits until B and C have it.
    void shareItem(const QString &subject)
    {
        runMailstore(
            *a, {"add", "--folder", Calendar, "--class", "IPM.Appointment", "--subject", subject});
        converge(subject, {subject});
    }
    void stopAll()
    {
        for (Computer *on : all())
            on->stop();
    }
    void startAll()
    {
        for (Computer *on : all())
            startReady(*on, scriptOf(*on));
    }

private slots:
    void initTestCase()
    {
        bool skipped = false;
        const QString why = m_computers.prepare(Transport::PostOffice, &skipped);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        a = m_computers.a.get();
        b = m_computers.b.get();
        m_c = std::make_unique<Computer>(QStringLiteral("carl"), QStringLiteral("carl@demo.test"),
                                         m_computers.scratch(QStringLiteral("third")));
        c = m_c.get();
        const Output made = c->init(Transport::PostOffice, m_computers.postOffice(), nullptr,
                                    TwoComputers::bInVdir() ? Computer::OwnStore::Vdir
                                                            : Computer::OwnStore::Sqlite);
        QVERIFY2(made.exitCode == 0, qPrintable(made.error));
        startAll();
        shareItem(QStringLiteral("Kick-off"));
    }

    // Both change it while neither has the other's change: the later one is the item
    // everywhere, the other one conflict copy.
    void twoChangeOneAppointment()
    {
        shareItem(QStringLiteral("Budget"));
        stopAll();
        runMailstore(*a, {"modify", idOf(*a, "Budget"), "--subject", "Budget (Anna)"});
        runMailstore(*b, {"modify", idOf(*b, "Budget"), "--subject", "Budget (Ben)"});
        startAll();
        converge(QStringLiteral("Budget"),
                 {QStringLiteral("Budget (Anna) (conflict copy from ") + a->address() + u',',
                  QStringLiteral("Budget (Ben)")});
        // The copy names its time in UTC, to the second, as every computer writes it.
        const QRegularExpression copy(QStringLiteral(R"(^Budget \(Anna\) \(conflict copy from %1, )"
                                                     R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\) \|)")
                                          .arg(QRegularExpression::escape(a->address())));
        const QStringList held = state(*b, QStringLiteral("Budget"));
        QVERIFY2(std::any_of(held.cbegin(), held.cend(),
                             [&](const QString &line) { return copy.match(line).hasMatch(); }),
                 qPrintable(held.join(u'\n')));
        const Output listed = b->mailstore({"conflicts"});
        QVERIFY2(!listed.rows.isEmpty() || !a->mailstore({"conflicts"}).rows.isEmpty(),
                 "neither computer listed the conflict");
        for (const QStringList &row : listed.rows)
            QCOMPARE(row.mid(3), (QStringList{"Budget (Ben)", b->address(), a->address()}));
    }

    // B deletes what A has changed meanwhile: the change wins and comes back to B. B's deletion
    // reaches A before A starts (were A's change at B first, B would take it back without ever
    // sending the deletion, which is as right but shows nothing at A).
    void changeAgainstDeletion()
    {
        shareItem(QStringLiteral("Offsite"));
        stopAll();
        runMailstore(*a, {"modify", idOf(*a, "Offsite"), "--subject", "Offsite (moved to May)"});
        runMailstore(*b, {"delete", idOf(*b, "Offsite")});
        startReady(*b, scriptOf(*b));
        startReady(*c, scriptOf(*c));
        QTRY_VERIFY_WITH_TIMEOUT(!m_computers.dropEmpty(*a), Settle);
        startReady(*a, scriptOf(*a));
        converge(QStringLiteral("Offsite"), {QStringLiteral("Offsite (moved to May)")});
        QFile log(a->settingsDir() + QStringLiteral("/error.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("without having seen its last change"));
    }

    // All three change one item at once: the last change is the item everywhere, and each of
    // the two others is one conflict copy everywhere.
    void threeChangeOneItem()
    {
        shareItem(QStringLiteral("Retro"));
        stopAll();
        runMailstore(*a, {"modify", idOf(*a, "Retro"), "--subject", "Retro (Anna)"});
        runMailstore(*b, {"modify", idOf(*b, "Retro"), "--subject", "Retro (Ben)"});
        runMailstore(*c, {"modify", idOf(*c, "Retro"), "--subject", "Retro (Carl)"});
        startAll();
        converge(QStringLiteral("Retro"),
                 {QStringLiteral("Retro (Anna) (conflict copy from ") + a->address() + u',',
                  QStringLiteral("Retro (Ben) (conflict copy from ") + b->address() + u',',
                  QStringLiteral("Retro (Carl)")});
    }

    void cleanupTestCase() { stopAll(); }
};

QTEST_MAIN(TestConflicts)
#include "tst_conflicts.moc"
