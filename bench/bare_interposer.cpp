// The least any ioctl interposer can cost: it looks the next ioctl up once,
// keeps it, and forwards every call to it. The library's figures are
// measured against this one.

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
    ioctl_fn next = __atomic_load_n(&next_ioctl, __ATOMIC_RELAXED);
    if (__builtin_expect(next == nullptr, 0)) {
        next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
        __atomic_store_n(&next_ioctl, next, __ATOMIC_RELAXED);
    }
    return next(fd, request, arg);
}
