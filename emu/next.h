// The next definition of a libc entry point the device takes over.
#pragma once

#include <dlfcn.h>

namespace omapemu {

template <typename Fn>
Fn next_symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace omapemu

// Declares next_fn, the next definition of NAME, resolved on first use; it
// is nullptr when libc has no such symbol (the caller answers ENOSYS).
#define OMAPEMU_NEXT(type, name)                                   \
    static type next_cache = nullptr;                              \
    type next_fn = __atomic_load_n(&next_cache, __ATOMIC_RELAXED); \
    if (next_fn == nullptr) {                                      \
        next_fn = omapemu::next_symbol<type>(name);                \
        __atomic_store_n(&next_cache, next_fn, __ATOMIC_RELAXED);  \
    }

#define OMAPEMU_EXPORT extern "C" __attribute__((visibility("default")))
