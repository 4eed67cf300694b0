// Watches the library's one-time lookups from inside a client process.
//
// Preloaded ahead of the library, it defines dlsym and getenv, so the
// library's own calls of them arrive here. It counts the library's lookups of
// the next ioctl and its reads of ROTATE_DEBUG, and with PROBE_HIDE_NEXT=1 it
// answers the library's lookups of the next ioctl with nothing, as in a
// process where no later object defines one. Everything else goes on to
// libc's dlsym unchanged. With PROBE_HOLD_LOOKUP=1 the library's first
// lookup of the next ioctl waits until probe_release_lookup() is called,
// probe_lookup_held() telling whether one waits (the first only, once per
// process and its children). At exit it reports on standard error:
//
//   client: lookups ioctl=N time64=N debug-reads=N
//
// dlsym(RTLD_NEXT, ...) answers relative to the object that called it, which
// glibc finds from the return address. So the entry below is a few
// instructions of assembly that ask probe_dlsym_target what to do and then
// jump, not call, to libc's dlsym: it sees the original caller's return
// address, not ours, and the sanitizer runtimes and the emulated device,
// which look up their next functions the same way, still get the right ones.

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

extern char** environ;

namespace {

// The sanitizer runtimes look up their own next functions through dlsym
// before their string interceptors can forward, so no libc string function
// is called on the way.
bool same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The value of NAME in an environment entry NAME=VALUE, or nullptr.
char* value_of(char* entry, const char* name) {
    while (*name != '\0' && *entry == *name) {
        ++entry;
        ++name;
    }
    return *name == '\0' && *entry == '=' ? entry + 1 : nullptr;
}

using dlsym_fn = void* (*)(void*, const char*);

int ioctl_lookups;
int time64_lookups;
int debug_reads;

dlsym_fn real_dlsym() {
    static dlsym_fn cached;
    dlsym_fn fn = __atomic_load_n(&cached, __ATOMIC_ACQUIRE);
    if (fn == nullptr) {
        static const char* const kVersions[] = {"GLIBC_2.34", "GLIBC_2.2.5", "GLIBC_2.4"};
        for (const char* version : kVersions) {
            fn = reinterpret_cast<dlsym_fn>(dlvsym(RTLD_NEXT, "dlsym", version));
            if (fn != nullptr) {
                break;
            }
        }
        __atomic_store_n(&cached, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

// The library is the object that defines init_done.
bool called_by_library(const void* caller) {
    static const void* library_base;
    const void* base = __atomic_load_n(&library_base, __ATOMIC_ACQUIRE);
    if (base == nullptr) {
        Dl_info info{};
        void* marker = real_dlsym()(RTLD_DEFAULT, "init_done");
        if (marker == nullptr || dladdr(marker, &info) == 0) {
            return false;
        }
        base = info.dli_fbase;
        __atomic_store_n(&library_base, base, __ATOMIC_RELEASE);
    }
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fbase == base;
}

int lookup_held;
int lookup_released;
int hold_used;

// Holds the library inside its first initialisation, until released.
void hold_lookup() {
    const char* value = std::getenv("PROBE_HOLD_LOOKUP");
    if (value == nullptr || !same(value, "1") || __atomic_exchange_n(&hold_used, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    __atomic_store_n(&lookup_held, 1, __ATOMIC_RELEASE);
    while (__atomic_load_n(&lookup_released, __ATOMIC_ACQUIRE) == 0) {
        usleep(1000);
    }
    __atomic_store_n(&lookup_held, 0, __ATOMIC_RELEASE);
}

bool hide_next() {
    const char* value = std::getenv("PROBE_HIDE_NEXT");
    return value != nullptr && same(value, "1");
}

// True when the lookup is to be answered with nothing.
__attribute__((noinline)) bool watch_lookup(const void* caller, const char* name) {
    if (name == nullptr) {
        return false;
    }
    int* counter = nullptr;
    if (same(name, "ioctl")) {
        counter = &ioctl_lookups;
    } else if (same(name, "__ioctl_time64")) {
        counter = &time64_lookups;
    }
    if (counter == nullptr || !called_by_library(caller)) {
        return false;
    }
    __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
    if (counter == &ioctl_lookups) {
        hold_lookup();
    }
    return hide_next();
}

__attribute__((destructor)) void report() {
    char line[128];
    int n = std::snprintf(line, sizeof line, "client: lookups ioctl=%d time64=%d debug-reads=%d\n",
                          __atomic_load_n(&ioctl_lookups, __ATOMIC_RELAXED),
                          __atomic_load_n(&time64_lookups, __ATOMIC_RELAXED),
                          __atomic_load_n(&debug_reads, __ATOMIC_RELAXED));
    if (n > 0) {
        ssize_t ignored = write(2, line, static_cast<std::size_t>(n));
        (void)ignored;
    }
}

}  // namespace

extern "C" {

// What dlsym is to do for this caller: the function to continue in, or
// nothing for an answer of nothing.
__attribute__((visibility("hidden"), used)) void* probe_dlsym_target(void* handle, const char* name,
                                                                     const void* caller) {
    (void)handle;
    if (watch_lookup(caller, name)) {
        return nullptr;
    }
    return reinterpret_cast<void*>(real_dlsym());
}

__attribute__((visibility("default"))) int probe_lookup_held() {
    return __atomic_load_n(&lookup_held, __ATOMIC_ACQUIRE);
}

__attribute__((visibility("default"))) void probe_release_lookup() {
    __atomic_store_n(&lookup_released, 1, __ATOMIC_RELEASE);
}

// Read straight from the environment, so it needs nothing resolved first.
__attribute__((visibility("default"))) char* getenv(const char* name) noexcept {
    if (environ == nullptr) {
        return nullptr;
    }
    if (same(name, "ROTATE_DEBUG") && called_by_library(__builtin_return_address(0))) {
        __atomic_add_fetch(&debug_reads, 1, __ATOMIC_RELAXED);
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (char* value = value_of(*entry, name)) {
            return value;
        }
    }
    return nullptr;
}

}  // extern "C"

// void* dlsym(void* handle, const char* name)
#if defined(__x86_64__)
asm(R"(
    .text
    .globl dlsym
    .type dlsym, @function
dlsym:
    push %rdi
    push %rsi
    sub $8, %rsp
    mov 24(%rsp), %rdx
    call probe_dlsym_target
    add $8, %rsp
    pop %rsi
    pop %rdi
    test %rax, %rax
    jz 1f
    jmp *%rax
1:  ret
    .size dlsym, .-dlsym
)");
#elif defined(__arm__)
asm(R"(
    .text
    .arm
    .globl dlsym
    .type dlsym, %function
dlsym:
    push {r0, r1, r2, lr}
    mov r2, lr
    bl probe_dlsym_target
    mov ip, r0
    pop {r0, r1, r2, lr}
    cmp ip, #0
    moveq r0, #0
    bxeq lr
    bx ip
    .size dlsym, .-dlsym
)");
#else
#error "no dlsym entry for this architecture"
#endif
