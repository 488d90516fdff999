#pragma once

// The road of a change between two running programs (tests/support/TwoComputers.h), timed as
// bench_road and bench_imaproad print it: ten new appointments on A, one after the other, each
// from its creation on A to its creation on B (the stores' own "created" stamps, which each store
// sets itself), their median, and optionally a burst of items made on A, timed until the last is
// on B. Exits with status 1, saying why, when a step is not seen in time.

#include "support/TwoComputers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace roadbench {

using namespace e2e;

struct Road {
    const char *name;    // the benchmark, for its messages
    Transport transport; // the post office, or Dovecot and SMTP
    int changes = 10;    // timed one by one
    int burst = 0;       // items made at once after them; 0: none
    double goalSeconds;  // for the median, the sender's ten seconds included
};

[[noreturn]] inline void fail(const Road &road, const QString &why)
{
    std::fprintf(stderr, "%s: %s\n", road.name, qPrintable(why));
    std::exit(1);
}

// Lets the programs' output in and checks `done` every 50 ms, for at most `seconds`.
inline void waitFor(const Road &road, const QString &what, const std::function<bool()> &done,
                    int seconds = 90)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000)
            fail(road, what + QStringLiteral(": not seen within %1 s").arg(seconds));
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
}

inline QString checked(const Road &road, const Output &out, const QString &what)
{
    if (out.exitCode != 0 || out.rows.isEmpty())
        fail(road, what + QStringLiteral(": ") + out.error);
    return out.rows.first().first();
}

inline QDateTime stamp(const Road &road, const Computer &c, const QString &entryId,
                       const QString &field)
{
    for (const QStringList &row : c.mailstore({"show", entryId}).rows)
        if (row.size() == 2 && row.at(0) == field)
            return QDateTime::fromString(row.at(1), Qt::ISODateWithMs);
    fail(road, QStringLiteral("no %1 stamp for %2").arg(field, entryId));
}

// The median of at least one figure.
[[nodiscard]] inline double medianOf(QList<double> figures)
{
    std::sort(figures.begin(), figures.end());
    const qsizetype n = figures.size();
    return n % 2 ? figures.at(n / 2) : (figures.at(n / 2 - 1) + figures.at(n / 2)) / 2;
}

// Runs the road and prints its figures; returns the process's exit status.
inline int run(const Road &road)
{
    TwoComputers two;
    bool skipped = false;
    if (const QString why = two.prepare(road.transport, &skipped); !why.isEmpty())
        fail(road, why);
    Computer &a = *two.a;
    Computer &b = *two.b;
    a.start({shareLine(Calendar, b.address(), "Allow", "Allow", "Allow")});
    b.start({"accept\tyes", "pick\t" + Calendar + "\tAnna's Calendar"});
    waitFor(road, "the start of both programs", [&] { return a.ready() && b.ready(); });

    // The first item comes with the acceptance, and is not timed.
    const auto travel = [&](const QString &subject) {
        const QString onA = checked(road,
                                    a.mailstore({"add", "--folder", Calendar, "--class",
                                                 "IPM.Appointment", "--subject", subject}),
                                    "add on A");
        QString onB;
        waitFor(road, subject,
                [&] { return !(onB = findSubject(b.items(BensCalendar), subject)).isEmpty(); });
        return stamp(road, a, onA, "created").msecsTo(stamp(road, b, onB, "created")) / 1000.0;
    };
    (void)travel(QStringLiteral("Change 0"));

    std::printf("change  A to B (s)  beyond the sender's 10 s\n");
    QList<double> seconds;
    for (int i = 1; i <= road.changes; ++i) {
        const double s = travel(QStringLiteral("Change %1").arg(i));
        seconds.append(s);
        std::printf("%6d  %10.2f  %+8.2f\n", i, s, s - 10.0);
        std::fflush(stdout);
    }
    const qsizetype n = seconds.size();
    const double median = medianOf(seconds);
    std::printf("median of %lld changes: %.2f s, %.2f s beyond the sender's 10 s (goal < %.0f s, "
                "%s)\n",
                static_cast<long long>(n), median, median - 10.0, road.goalSeconds,
                median < road.goalSeconds ? "met" : "missed");

    if (road.burst > 0) {
        const qsizetype before = b.items(BensCalendar).size();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < road.burst; ++i)
            (void)checked(road,
                          a.mailstore({"add", "--folder", Calendar, "--class", "IPM.Appointment",
                                       "--subject", QStringLiteral("Burst %1").arg(i)}),
                          "add on A");
        const double making = timer.elapsed() / 1000.0;
        waitFor(
            road, "the burst on B",
            [&] { return b.items(BensCalendar).size() >= before + road.burst; }, 300);
        std::printf("burst of %d items: made on A in %.1f s, all on B %.1f s after the first\n",
                    road.burst, making, timer.elapsed() / 1000.0);
    }
    return 0;
}

} // namespace roadbench
