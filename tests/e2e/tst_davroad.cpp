// Two computers whose folders are served to calendar programs: an event, a task and a contact
// made in a calendar program on A arrive in the calendar program on B, B's change to each comes
// back to A, and A's deletion reaches B. Every hop is the real one: the client, Radicale,
// vdirsyncer, the vdir store, the program's export and import, the post office.

#include "support/DavClient.h"

#include <QElapsedTimer>
#include <QTest>

using namespace e2e;

namespace {

// Long enough for a hop on a loaded machine: the client's write, two synchronisations, the
// export, the mail and the import.
constexpr int Hop = 120000;
const QString Timers = QStringLiteral("timers\t300\t1000");

struct Folder {
    QString path;     // A's folder
    QString accepted; // where B keeps it
};

Folder folderOf(ItemKind kind)
{
    const QString name = kind == ItemKind::Event  ? QStringLiteral("Calendar")
                         : kind == ItemKind::Task ? QStringLiteral("Tasks")
                                                  : QStringLiteral("Contacts");
    const QString path = "Personal Folders/" + name;
    return {path, path + "/Anna's " + name};
}

} // namespace

Q_DECLARE_METATYPE(ItemKind)

class TestDavRoad : public QObject {
    Q_OBJECT

    // A fresh pair for each kind of item: each row starts from a share that is not accepted yet.
    std::unique_ptr<TwoComputers> m_pair;
    [[nodiscard]] TwoComputers &m_computers() const { return *m_pair; }

    // Polls `done` until it holds or `Hop` has passed, failing the test with `what` then.
    [[nodiscard]] bool waitFor(const std::function<bool()> &done)
    {
        QElapsedTimer waited;
        waited.start();
        while (!done()) {
            for (const Computer *c : {m_computers().a.get(), m_computers().b.get()})
                if (!c->running()) {
                    qWarning("%s died: %s", qPrintable(c->name()),
                             qPrintable(c->said().right(3000)));
                    return false;
                }
            if (waited.elapsed() > Hop)
                return false;
            QTest::qWait(250);
        }
        return true;
    }

    [[nodiscard]] QString diagnosis() const
    {
        QString text;
        for (const Computer *c : {m_computers().a.get(), m_computers().b.get()}) {
            QFile log(c->profile() + QStringLiteral("/dav/service.log"));
            (void)log.open(QIODevice::ReadOnly);
            text += "\n" + c->name() + " said: " + c->said().right(3000) + "\n" + c->name() +
                    "'s calendar service logged: " + QString::fromUtf8(log.readAll().right(3000));
        }
        // QTest cuts a failure's message short: the whole of it goes to the log.
        qWarning("%s", qPrintable(text));
        return QStringLiteral(" (what the programs said is in the log above)");
    }

private slots:
    void initTestCase()
    {
        if (const QString why = davMissing(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void init()
    {
        m_pair = std::make_unique<TwoComputers>();
        bool skipped = false;
        const QString why =
            m_computers().prepare(Transport::PostOffice, &skipped, TwoComputers::VdirStores::Both);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        Computer &a = *m_computers().a;
        Computer &b = *m_computers().b;
        for (Computer *c : {&a, &b}) {
            c->setSessionBus(Computer::SessionBus::TheTests);
            // The service's port and password are fixed before the program starts.
            const DavAccount account = davAccount(*c);
            QVERIFY2(account.error.isEmpty(), qPrintable(account.error));
        }
        QStringList shares;
        QStringList picks{"accept\tyes"};
        for (const ItemKind kind : {ItemKind::Event, ItemKind::Task, ItemKind::Contact}) {
            const Folder f = folderOf(kind);
            shares << shareLine(f.path, b.address(), "Allow", "Allow", "Allow");
            picks << "pick\t" + f.path + "\t" + f.accepted.section(u'/', -1);
        }
        a.start(shares << Timers);
        b.start(picks << Timers);
        QVERIFY2(waitFor([&] { return a.ready() && b.ready(); }), qPrintable(diagnosis()));
        // The programs start their calendar services once logged on; a client finds each
        // collection once it answers.
        for (Computer *c : {&a, &b}) {
            const DavAccount account = davAccount(*c);
            const QString url = account.addresses.value(folderOf(ItemKind::Event).path);
            QVERIFY2(waitFor([&] {
                         return davClient(account, {"list", "event", url}).exitCode == 0;
                     }),
                     qPrintable(c->name() + "'s calendar service never answered" + diagnosis()));
        }
    }

    void madeChangedAndDeletedInACalendarProgram_data()
    {
        QTest::addColumn<ItemKind>("kind");
        QTest::newRow("event") << ItemKind::Event;
        QTest::newRow("task") << ItemKind::Task;
        QTest::newRow("contact") << ItemKind::Contact;
    }
    void madeChangedAndDeletedInACalendarProgram()
    {
        QFETCH(ItemKind, kind);
        Computer &a = *m_computers().a;
        Computer &b = *m_computers().b;
        const Folder folder = folderOf(kind);
        const QString uid = "road-" + clientName(kind);
        const QString made = "Planning (" + clientName(kind) + ")";
        const QString changed = made + " moved to 10:00";

        const DavAccount onA = davAccount(a);
        QVERIFY2(onA.error.isEmpty(), qPrintable(onA.error));
        const QString urlA = onA.addresses.value(folder.path);
        QVERIFY2(!urlA.isEmpty(), qPrintable(folder.path + " is not served on A"));
        const Output put = davClient(onA, {"put", clientName(kind), urlA, uid, made});
        QVERIFY2(put.exitCode == 0, qPrintable(put.error));

        // B accepts the share with this first item and serves the new folder.
        DavAccount onB;
        QVERIFY2(waitFor([&] {
                     onB = davAccount(b);
                     const QString url = onB.addresses.value(folder.accepted);
                     return !url.isEmpty() && davSummaries(onB, kind, url).contains(made);
                 }),
                 qPrintable("B's calendar program never listed " + made + diagnosis()));

        const QString urlB = onB.addresses.value(folder.accepted);
        const Output change = davClient(onB, {"put", clientName(kind), urlB, uid, changed});
        QVERIFY2(change.exitCode == 0, qPrintable(change.error));
        QVERIFY2(waitFor([&] { return davSummaries(onA, kind, urlA) == QStringList{changed}; }),
                 qPrintable("A's calendar program never listed B's change alone: " +
                            davSummaries(onA, kind, urlA).join(u',') + diagnosis()));

        const Output removed = davClient(onA, {"delete", clientName(kind), urlA, uid});
        QVERIFY2(removed.exitCode == 0, qPrintable(removed.error));
        QVERIFY2(waitFor([&] { return davSummaries(onB, kind, urlB).isEmpty(); }),
                 qPrintable("B's calendar program still lists " +
                            davSummaries(onB, kind, urlB).join(u',') + diagnosis()));
        // The store of each side agrees with its calendar program.
        QVERIFY(a.items(folder.path).isEmpty());
        QVERIFY(b.items(folder.accepted).isEmpty());
    }

    void cleanup()
    {
        for (Computer *c : {m_computers().a.get(), m_computers().b.get()})
            if (c)
                c->stop();
        m_pair.reset();
    }
};

QTEST_GUILESS_MAIN(TestDavRoad)
#include "tst_davroad.moc"
