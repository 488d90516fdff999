// The C++ runtime's throw function, replaced so that every throw in the process passes the
// notification service first. A throw expression compiles to a call of __cxa_throw; the executable
// defines and exports it (link options of quorvel_diagnostics), so the dynamic linker binds the
// calls from the C++ library and from modules loaded later to this definition, which then calls
// the runtime's own one.
//
// No <cxxabi.h> here: its declaration of __cxa_throw differs from the compiler's.

#include "diagnostics/ThrowHook.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <typeinfo>

namespace {

// The compiler's own declaration of __cxa_throw, which a definition has to match, takes the type
// information as void *.
using ThrowFunction = void (*)(void *, void *, void (*)(void *));

ThrowFunction runtimeThrow()
{
    static const ThrowFunction function =
        reinterpret_cast<ThrowFunction>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!function) {
        // Linked statically against the C++ runtime: there is nothing to pass the throw to.
        std::fputs("quorvel: the C++ runtime's __cxa_throw was not found\n", stderr);
        std::abort();
    }
    return function;
}

} // namespace

extern "C" __attribute__((visibility("default"), noinline, noreturn)) void
__cxa_throw(void *object, void *type, void (*destructor)(void *))
{
    // The return address lies just after the call in the throwing code; one byte back is inside
    // the call itself, which is what the debug information attributes to the throw's line.
    const auto returnAddress = reinterpret_cast<quintptr>(__builtin_return_address(0));
    ThrowHook::notifyThrow(object, static_cast<const std::type_info *>(type), returnAddress - 1);
    runtimeThrow()(object, type, destructor);
    std::abort(); // the runtime's throw does not return
}
