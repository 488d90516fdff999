// The road of a change from one calendar program to another: two running programs whose folders
// are served over CalDAV (Radicale and vdirsyncer), a local post office between them. Ten new
// events made in a CalDAV client on A, each timed from the client's write on A until a CalDAV
// client on B lists it (its listing polled every 100 ms). The sender waits ten seconds by design;
// the goal for the median is under 12 s, those ten included.
//   tests/support/with-secret-service build/bin/bench_davroad [changes]
// (the programs keep the service's password in a Secret Service: the wrapper gives them one).

#include "RoadBench.h"
#include "support/DavClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdio>

using namespace e2e;

namespace {

const roadbench::Road Road{
    .name = "bench_davroad", .transport = Transport::PostOffice, .goalSeconds = 12};

[[noreturn]] void fail(const QString &why)
{
    roadbench::fail(Road, why);
}

void waitFor(const QString &what, const std::function<bool()> &done)
{
    roadbench::waitFor(Road, what, done, 120);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int changes = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    if (const QString why = davMissing(); !why.isEmpty())
        fail(why);
    TwoComputers two;
    bool skipped = false;
    if (const QString why =
            two.prepare(Transport::PostOffice, &skipped, TwoComputers::VdirStores::Both);
        !why.isEmpty())
        fail(why);
    Computer &a = *two.a;
    Computer &b = *two.b;
    for (Computer *c : {&a, &b}) {
        c->setSessionBus(Computer::SessionBus::TheTests);
        if (const DavAccount account = davAccount(*c); !account.error.isEmpty())
            fail(account.error);
    }
    a.start({shareLine(Calendar, b.address(), "Allow", "Allow", "Allow")});
    b.start({"accept\tyes", "pick\t" + Calendar + "\tAnna's Calendar"});
    waitFor(QStringLiteral("the start of both programs"), [&] { return a.ready() && b.ready(); });
    const DavAccount onA = davAccount(a);
    const QString urlA = onA.addresses.value(Calendar);
    if (urlA.isEmpty())
        fail(QStringLiteral("A does not serve its calendar"));
    // The program starts its calendar service once logged on.
    waitFor(QStringLiteral("A's calendar service"), [&] {
        return davClient(onA, {"list", "event", urlA}).exitCode == 0;
    });

    DavAccount onB;
    QString urlB;
    // The first event comes with the acceptance, and is not timed.
    const auto travel = [&](int i) {
        const QString summary = QStringLiteral("Change %1").arg(i);
        QElapsedTimer timer;
        timer.start();
        const Output put =
            davClient(onA, {"put", "event", urlA, QStringLiteral("bench-%1").arg(i), summary});
        if (put.exitCode != 0)
            fail("the client on A: " + put.error);
        waitFor(summary, [&] {
            if (urlB.isEmpty()) {
                onB = davAccount(b);
                urlB = onB.addresses.value(BensCalendar);
                if (urlB.isEmpty())
                    return false;
            }
            return davSummaries(onB, ItemKind::Event, urlB).contains(summary);
        });
        return timer.elapsed() / 1000.0;
    };
    (void)travel(0);

    std::printf("change  client A to client B (s)\n");
    QList<double> seconds;
    for (int i = 1; i <= changes; ++i) {
        seconds.append(travel(i));
        std::printf("%6d  %10.2f\n", i, seconds.last());
        std::fflush(stdout);
    }
    const qsizetype n = seconds.size();
    const double median = roadbench::medianOf(seconds);
    std::printf("median of %lld changes: %.2f s, %.2f s beyond the sender's 10 s (goal < 12 s, "
                "%s)\n",
                static_cast<long long>(n), median, median - 10.0, median < 12 ? "met" : "missed");
    return 0;
}
