// The least any ioctl interposer can cost: it looks the next ioctl up once,
// keeps it, and forwards every call to it. The library's figures are
// measured against this one.
//
// Built with BENCH_STAND_IN_LOOP=N it is the stand-in whose extra cost is
// known: before each forward a loop of N rounds that saves and restores its
// own register, 2N + 3 instructions on ARM and 2N + 5 on x86-64 (which steps
// past the red zone first), which the instruction counts must find exactly.

#include <cstdarg>

#include <dlfcn.h>
#include <sys/ioctl.h>

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

ioctl_fn next_ioctl;

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
#ifdef BENCH_STAND_IN_LOOP
#define BENCH_TEXT(x) #x
#define BENCH_ROUNDS(x) BENCH_TEXT(x)
#if defined(__x86_64__)
    __asm__ volatile("lea -128(%%rsp), %%rsp\n\tpush %%rcx\n\tmov $" BENCH_ROUNDS(BENCH_STAND_IN_LOOP) ", %%ecx\n"
                     "1:\tdec %%ecx\n\tjnz 1b\n\tpop %%rcx\n\tlea 128(%%rsp), %%rsp" ::: "cc");
#elif defined(__arm__)
    __asm__ volatile("push {r4}\n\tmov r4, #" BENCH_ROUNDS(BENCH_STAND_IN_LOOP) "\n"
                     "1:\tsubs r4, r4, #1\n\tbne 1b\n\tpop {r4}" ::: "cc");
#else
#error "no stand-in loop for this architecture"
#endif
#endif
    // Relaxed on purpose: racing threads store the same pointer, and the
    // pointer is all the call needs.
    ioctl_fn next = __atomic_load_n(&next_ioctl, __ATOMIC_RELAXED);
    if (__builtin_expect(next == nullptr, 0)) {
        next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
        __atomic_store_n(&next_ioctl, next, __ATOMIC_RELAXED);
    }
    return next(fd, request, arg);
}
