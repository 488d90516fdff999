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

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_ASAN 1
#endif
#ifdef QUORVEL_ASAN
#include <sanitizer/asan_interface.h>
#endif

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

// Named by the link options of quorvel_diagnostics, so that every executable takes this object.
extern "C" const int quorvelThrowHookLinked = 1;

extern "C" __attribute__((visibility("default"), noinline, noreturn)) void
__cxa_throw(void *object, void *type, void (*destructor)(void *))
{
    // The return address lies just after the call in the throwing code; one byte back is inside
    // the call itself, which is what the debug information attributes to the throw's line.
    const auto returnAddress = reinterpret_cast<quintptr>(__builtin_return_address(0));
    ThrowHook::notifyThrow(object, static_cast<const std::type_info *>(type), returnAddress - 1);
#ifdef QUORVEL_ASAN
    // This definition hides the address sanitizer's own __cxa_throw, which tells it that the
    // frames between here and the handler are left without returning; without that their stack
    // is still taken for live and a later frame there is reported as an overflow.
    __asan_handle_no_return();
#endif
    runtimeThrow()(object, type, destructor);
    std::abort(); // the runtime's throw does not return
}
