// A module that tst_exceptionlogger loads with dlopen: it throws with the C++ runtime as the
// module sees it, so the throw reaches the logger only if the program's throw hook is exported.

#include "platform/Exception.h"

namespace {
int g_throwLine = 0;
}

// The line of the throw as the debug information records it: the macro's whole expansion is on
// the line where it is used.
#define THROW_NOTING_LINE(object)                                                                  \
    do {                                                                                           \
        g_throwLine = __LINE__;                                                                    \
        throw object;                                                                              \
    } while (false)

extern "C" __attribute__((visibility("default"))) void throwFromModule()
{
    THROW_NOTING_LINE(Exception(QStringLiteral("thrown in a module")));
}

extern "C" __attribute__((visibility("default"))) int moduleThrowLine()
{
    return g_throwLine;
}
