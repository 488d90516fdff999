#pragma once

// A calendar that A and B share both ways, the changes each computer makes to its own items, and
// the check that both sides agree with what was made: the model of the crash and disk-full tests.
// Each computer changes only the items it made, so that every difference is a lost or doubled
// change, never a conflict.

#include "support/TwoComputers.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QTest>

#include <functional>

namespace e2e {

// The sender's wait and the poll's interval of this run, in ms: short, so that a burst goes round
// the whole road many times within the test's time.
inline const QString Timers = QStringLiteral("timers\t300\t1000");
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

class SharedCalendar {
public:
    // Makes both computers and their profiles, starts both programs, shares A's calendar with B
    // and lets B accept it with A's first item. Why it could not, or nothing.
    // `beforeStart` may change a computer's home first (its reason for failing, or nothing).
    [[nodiscard]] QString
    prepare(const std::function<QString(const Computer &)> &beforeStart = nullptr)
    {
        bool skipped = false;
        const QString why = computers.prepare(Transport::PostOffice, &skipped);
        if (!why.isEmpty())
            return why;
        a = computers.a.get();
        b = computers.b.get();
        for (Computer *c : {a, b})
            if (beforeStart)
                if (const QString failed = beforeStart(*c); !failed.isEmpty())
                    return failed;
        for (Computer *c : {a, b})
            if (!start(*c))
                return c->name() + QStringLiteral(" did not start: ") + c->said();
        make(QStringLiteral("A"));
        return {};
    }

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

    // prepare() as a test's first step, until both sides agree on A's first item.
    void startSharing(const std::function<QString(const Computer &)> &beforeStart = nullptr)
    {
        const QString why = prepare(beforeStart);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        converge("the share accepted");
    }

    // Makes a new item on `owner`'s computer, with the file `attach` attached if given.
    void make(const QString &owner, const QString &attach = {})
    {
        Item item{
            owner, {}, QStringLiteral("%1-%2").arg(owner).arg(++m_serial, 4, 10, QChar(u'0'))};
        QStringList args{"add",       "--folder", folderOf(owner), "--class", "IPM.Appointment",
                         "--subject", item.base};
        if (!attach.isEmpty())
            args << "--attach" << attach;
        const Output made = side(owner).mailstore(args);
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
        QDirIterator mail(computers.postOffice(), QDir::Files | QDir::Hidden,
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

    TwoComputers computers;
    Computer *a = nullptr;
    Computer *b = nullptr;
    QList<Item> m_items;
    int m_serial = 0;
};

} // namespace e2e
