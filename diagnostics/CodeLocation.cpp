#include "diagnostics/CodeLocation.h"

#include <QFileInfo>
#include <QHash>

#include <cstddef>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

QString demangled(const char *name)
{
    if (!name || !*name)
        return {};
    int status = 0;
    char *readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !readable)
        return QString::fromUtf8(name);
    QString result = QString::fromUtf8(readable);
    std::free(readable);
    return result;
}

// The linkage name of a function's DWARF entry, demangled (scope and parameters included); an
// inlined instance has the name of the function it was inlined from. Empty when the compiler
// recorded none, as for functions with internal linkage.
QString linkageName(Dwarf_Die *die)
{
    Dwarf_Attribute attribute;
    for (const int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
        if (const char *linkage = dwarf_formstring(dwarf_attr_integrate(die, name, &attribute)))
            return demangled(linkage);
    }
    return {};
}

// A symbol's name without the suffix that marks a compiler-made part or copy of a function
// ("f() [clone .cold]" is the rarely run part of f()).
QString withoutCloneSuffix(QString name)
{
    const qsizetype clone = name.indexOf(QLatin1String(" [clone "));
    if (clone > 0)
        name.truncate(clone);
    return name;
}

// The file name under which the module at `address` was loaded ("libstdc++.so.6" rather than
// the file that name links to); `fallback` when the dynamic loader does not know the address.
QString moduleFileName(Dwarf_Addr address, const char *fallback)
{
    Dl_info info{};
    const char *name =
        ::dladdr(reinterpret_cast<void *>(address), &info) != 0 && info.dli_fname && *info.dli_fname
            ? info.dli_fname
            : fallback;
    return name ? QFileInfo(QString::fromUtf8(name)).fileName() : QString();
}

// The dynamic loader's counts of modules loaded and unloaded so far: they change exactly when the
// set of modules mapped into the process changes (dlopen, dlclose).
struct LoaderGeneration {
    unsigned long long loaded = 0;
    unsigned long long unloaded = 0;
    bool known = false;
    friend bool operator==(const LoaderGeneration &, const LoaderGeneration &) = default;
};

LoaderGeneration loaderGeneration()
{
    LoaderGeneration generation;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t size, void *data) -> int {
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
                auto *result = static_cast<LoaderGeneration *>(data);
                *result = {info->dlpi_adds, info->dlpi_subs, true};
            }
            return 1; // the counts are the same in every entry
        },
        &generation);
    return generation;
}

struct FreeDeleter {
    void operator()(void *memory) const { std::free(memory); }
};

// One view of the process's modules for the whole run: libdw keeps every module's debug
// information once it has been read, and the locations found are kept per address. Both are
// brought up to date when modules have been loaded or unloaded since the last look-up.
class Symbolizer {
public:
    CodeLocation locate(Dwarf_Addr address)
    {
        const std::lock_guard lock(m_mutex);
        if (!m_dwfl) {
            m_dwfl = dwfl_begin(&s_callbacks);
            if (!m_dwfl)
                return {};
        }
        const LoaderGeneration generation = loaderGeneration();
        // Without the loader's counts (a C library that lacks them) every look-up reads the map.
        if (!m_reported || !generation.known || generation != m_generation) {
            // Modules reported again with the same name and place keep what was read from them.
            dwfl_report_begin(m_dwfl);
            dwfl_linux_proc_report(m_dwfl, ::getpid());
            dwfl_report_end(m_dwfl, nullptr, nullptr);
            m_generation = generation;
            m_reported = true;
            m_cache.clear();
        }
        if (const auto cached = m_cache.constFind(address); cached != m_cache.constEnd())
            return *cached;

        if (m_cache.size() >= kCacheSize)
            m_cache.clear();
        return *m_cache.insert(address, lookUp(address));
    }

private:
    // Throws tend to come from the same few places again and again.
    static constexpr qsizetype kCacheSize = 4096;

    CodeLocation lookUp(Dwarf_Addr address) const
    {
        CodeLocation location;
        Dwfl_Module *module = dwfl_addrmodule(m_dwfl, address);
        if (!module)
            return location;

        location.module =
            moduleFileName(address, dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr));
        location.procedure = procedureAt(module, address);

        if (Dwfl_Line *line = dwfl_module_getsrc(module, address)) {
            int lineNumber = 0;
            const char *file = dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr);
            if (file) {
                location.unit = QString::fromUtf8(file);
                location.line = lineNumber;
            }
        }
        return location;
    }

    // The innermost function at the address, so that procedure and source line agree when code
    // was inlined: from the debug information where it has a linkage name, else the symbol table
    // (which has the full name of a function with internal linkage), else the plain name that
    // the debug information gives.
    static QString procedureAt(Dwfl_Module *module, Dwarf_Addr address)
    {
        QString plainName;
        bool inlined = false;
        Dwarf_Addr bias = 0;
        if (Dwarf_Die *unit = dwfl_module_addrdie(module, address, &bias)) {
            Dwarf_Die *found = nullptr;
            const int count = dwarf_getscopes(unit, address - bias, &found);
            const std::unique_ptr<Dwarf_Die, FreeDeleter> scopes(found);
            for (int i = 0; i < count; ++i) {
                Dwarf_Die *scope = scopes.get() + i;
                const int tag = dwarf_tag(scope);
                if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine)
                    continue;
                if (QString name = linkageName(scope); !name.isEmpty())
                    return name;
                plainName = QString::fromUtf8(dwarf_diename(scope));
                inlined = tag == DW_TAG_inlined_subroutine;
                break;
            }
        }
        if (!inlined) {
            QString symbol = withoutCloneSuffix(demangled(dwfl_module_addrname(module, address)));
            if (!symbol.isEmpty())
                return symbol;
        }
        return plainName;
    }

    static inline char *s_debugInfoPath = nullptr;
    static inline const Dwfl_Callbacks s_callbacks = {
        dwfl_linux_proc_find_elf,
        dwfl_standard_find_debuginfo,
        nullptr,
        &s_debugInfoPath,
    };

    std::mutex m_mutex;
    Dwfl *m_dwfl = nullptr;
    LoaderGeneration m_generation;
    bool m_reported = false;
    QHash<Dwarf_Addr, CodeLocation> m_cache;
};

} // namespace

CodeLocation locateCode(quintptr address)
{
    try {
        // Never destroyed: look-ups may still come from other threads or a fatal-signal handler
        // while static objects are being torn down.
        static Symbolizer *const symbolizer = new Symbolizer;
        return symbolizer->locate(Dwarf_Addr(address));
    } catch (...) {
        return {};
    }
}
