// The road of a change between two running programs through a local post office: ten changes of
// one appointment on A, each timed from its save on A to its save on B (the stores' own
// "modified" stamps), then a burst of items made on A, timed until the last is on B.
//   build/bin/bench_road [changes [burst]]
// The sender waits ten seconds by design; the goal is under two seconds for everything else.

#include "support/TwoComputers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace e2e;

namespace {

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "bench_road: %s\n", qPrintable(why));
    std::exit(1);
}

// Lets the programs' output in and checks `done` every 50 ms, for at most `seconds`.
void waitFor(const QString &what, const std::function<bool()> &done, int seconds = 90)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000)
            fail(what + QStringLiteral(": not seen within %1 s").arg(seconds));
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
}

QString checked(const Output &out, const QString &what)
{
    if (out.exitCode != 0 || out.rows.isEmpty())
        fail(what + QStringLiteral(": ") + out.error);
    return out.rows.first().first();
}

QDateTime stamp(const Computer &c, const QString &entryId, const QString &field)
{
    for (const QStringList &row : c.mailstore({"show", entryId}).rows)
        if (row.size() == 2 && row.at(0) == field)
            return QDateTime::fromString(row.at(1), Qt::ISODateWithMs);
    fail(QStringLiteral("no %1 stamp for %2").arg(field, entryId));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int changes = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int burst = argc > 2 ? std::max(1, atoi(argv[2])) : 200;

    TwoComputers two;
    bool skipped = false;
    if (const QString why = two.prepare(Transport::PostOffice, &skipped); !why.isEmpty())
        fail(why);
    Computer &a = *two.a;
    Computer &b = *two.b;
    a.start({shareLine(Calendar, b.address(), "Allow", "Allow", "Allow")});
    b.start({"accept\tyes", "pick\t" + Calendar + "\tAnna's Calendar"});
    waitFor("the start of both programs", [&] { return a.ready() && b.ready(); });

    const QString onA = checked(a.mailstore({"add", "--folder", Calendar, "--class",
                                             "IPM.Appointment", "--subject", "Change 0"}),
                                "add on A");
    QString onB;
    waitFor("the first item on B (with the acceptance)",
            [&] { return !(onB = findSubject(b.items(BensCalendar), "Change 0")).isEmpty(); });

    std::printf("change  A to B (s)  beyond the sender's 10 s\n");
    QList<double> seconds;
    for (int i = 1; i <= changes; ++i) {
        const QString subject = QStringLiteral("Change %1").arg(i);
        (void)a.mailstore({"modify", onA, "--subject", subject});
        waitFor(subject, [&] { return b.items(BensCalendar).value(onB) == subject; });
        const double s = stamp(a, onA, "modified").msecsTo(stamp(b, onB, "modified")) / 1000.0;
        seconds.append(s);
        std::printf("%6d  %10.2f  %+8.2f\n", i, s, s - 10.0);
        std::fflush(stdout);
    }
    std::sort(seconds.begin(), seconds.end());
    const qsizetype n = seconds.size();
    const double median =
        n % 2 ? seconds.at(n / 2) : (seconds.at(n / 2 - 1) + seconds.at(n / 2)) / 2;
    std::printf("median of %lld changes: %.2f s, %.2f s beyond the sender's 10 s (goal < 2)\n",
                static_cast<long long>(n), median, median - 10.0);

    const qsizetype before = b.items(BensCalendar).size();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < burst; ++i)
        (void)checked(a.mailstore({"add", "--folder", Calendar, "--class", "IPM.Appointment",
                                   "--subject", QStringLiteral("Burst %1").arg(i)}),
                      "add on A");
    const double making = timer.elapsed() / 1000.0;
    waitFor(
        "the burst on B", [&] { return b.items(BensCalendar).size() >= before + burst; }, 300);
    std::printf("burst of %d items: made on A in %.1f s, all on B %.1f s after the first\n", burst,
                making, timer.elapsed() / 1000.0);
    return 0;
}
