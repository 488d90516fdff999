// The road of a change between two running programs through a local post office: ten changes of
// one appointment on A, each timed from its save on A to its save on B (the stores' own
// "modified" stamps), then a burst of items made on A, timed until the last is on B.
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
