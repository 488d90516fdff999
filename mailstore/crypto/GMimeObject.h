#pragma once

// What every user of GMime here shares: the library set up once per process, and an owner of
// one GObject reference. Include <gmime/gmime.h> before this (and before Qt's headers, whose
// macros clash with GLib's words).

#include <mutex>

namespace mailstore::gmime {

// Sets GMime up, once for the process, from any thread.
inline void initialise()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference (none when null).
template<class T> struct GObjectPtr {
    T *p = nullptr;
    explicit GObjectPtr(T *object = nullptr) : p(object) {}
    ~GObjectPtr()
    {
        if (p)
            g_object_unref(p);
    }
    GObjectPtr(const GObjectPtr &) = delete;
    GObjectPtr &operator=(const GObjectPtr &) = delete;
    [[nodiscard]] T *get() const { return p; }
    // Lets go of the reference held and takes over `object`'s.
    void reset(T *object)
    {
        if (p)
            g_object_unref(p);
        p = object;
    }
};

} // namespace mailstore::gmime
