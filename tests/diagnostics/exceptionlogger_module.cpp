// A module that tst_exceptionlogger loads with dlopen: it throws with the C++ runtime as the
// module sees it, so the throw reaches the logger only if the program's throw hook is exported.

#include "platform/Exception.h"
#include "tests/diagnostics/ThrowNotingLine.h"

namespace {
int g_throwLine = 0;
}

extern "C" __attribute__((visibility("default"))) void throwFromModule()
{
    THROW_NOTING_LINE(g_throwLine, Exception(QStringLiteral("thrown in a module")));
}

extern "C" __attribute__((visibility("default"))) int moduleThrowLine()
{
    return g_throwLine;
}
