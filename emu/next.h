// The next definition of a libc entry point the device takes over: what the
// entry point forwards to when the call is not the device's.
#pragma once

#include <cerrno>

#include <dlfcn.h>

namespace omapemu {

template <typename Fn>
Fn next_symbol(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The answer when libc has no next definition.
inline int no_next() {
    errno = ENOSYS;
    return -1;
}

// Forwards to the next definition, or answers ENOSYS when there is none.
template <typename Fn, typename... Args>
int call_next(Fn next, Args... args) {
    return next != nullptr ? next(args...) : no_next();
}

}  // namespace omapemu

// Declares `next`, the next definition of NAME, resolved on first use; it is
// nullptr when libc has no such symbol (call_next answers ENOSYS then).
// Relaxed on purpose: threads that race here look up the same symbol and
// store the same pointer, and the pointer is all a call needs.
#define OMAPEMU_NEXT(type, name)                                \
    static type next_cache = nullptr;                           \
    type next = __atomic_load_n(&next_cache, __ATOMIC_RELAXED); \
    if (next == nullptr) {                                      \
        next = omapemu::next_symbol<type>(name);                \
        __atomic_store_n(&next_cache, next, __ATOMIC_RELAXED);  \
    }

#define OMAPEMU_EXPORT extern "C" __attribute__((visibility("default")))
