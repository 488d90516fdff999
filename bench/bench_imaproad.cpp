// The road of a change between two running programs through Dovecot and SMTP on loopback, with
// the profiles' own send/receive interval (a minute): ten new appointments on A, each timed
// from its creation on A to its creation on B (the stores' own "created" stamps), and their
// median. Only IDLE makes a change arrive before the next poll.
//   build/bin/bench_imaproad [changes]
// The sender waits ten seconds by design; the goal is a median under 11 s in all.

#include "RoadBench.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The profiles keep the default interval (tests/support/TwoComputers.h).
    qputenv("QUORVEL_E2E_INTERVAL", "default");
    roadbench::Road road{.name = "bench_imaproad",
                         .transport = e2e::Transport::Servers,
                         .changes = argc > 1 ? std::max(1, atoi(argv[1])) : 10,
                         .burst = 0,
                         .goalSeconds = 11};
    return roadbench::run(road);
}
