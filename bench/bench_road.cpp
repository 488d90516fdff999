// The road of a change between two running programs through a local post office: ten new
// appointments on A, each timed from its creation on A to its creation on B (the stores' own
// "created" stamps), then a burst of items made on A, timed until the last is on B.
//   build/bin/bench_road [changes [burst]]
// The sender waits ten seconds by design; the goal is under two seconds for everything else.

#include "RoadBench.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    roadbench::Road road{.name = "bench_road",
                         .transport = e2e::Transport::PostOffice,
                         .changes = argc > 1 ? std::max(1, atoi(argv[1])) : 10,
                         .burst = argc > 2 ? std::max(1, atoi(argv[2])) : 200,
                         .goalSeconds = 12};
    return roadbench::run(road);
}
