#include "app/Program.h"
#include "app/scripted/Unattended.h"
#include "platform/CrashPoints.h"
#include "platform/Exception.h"

#include <cstdio>

// The program as the demonstration and the end-to-end tests run it: the script named by
// QUORVEL_UNATTENDED answers for the person (see Unattended.h).
int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QUORVEL_UNATTENDED")) {
        std::fprintf(stderr, "quorvel-scripted: set QUORVEL_UNATTENDED to the script to run\n");
        return 2;
    }
    if (qEnvironmentVariableIsSet("QUORVEL_CRASH_AT") &&
        !CrashPoints::arm(qEnvironmentVariable("QUORVEL_CRASH_AT"))) {
        std::fprintf(stderr, "quorvel-scripted: QUORVEL_CRASH_AT is not \"<name>[=<n>]\"\n");
        return 2;
    }
    TUnattended script;
    try {
        script = TUnattended::load(qEnvironmentVariable("QUORVEL_UNATTENDED"));
    } catch (const Exception &e) {
        std::fprintf(stderr, "Quorvel: %s\n", qPrintable(e.message()));
        return 2;
    }
    const TUnattended::Answers answers(script);
    return RunQuorvel(argc, argv, [&script](TMainForm &form) { script.runShares(form); });
}
