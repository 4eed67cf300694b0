// Preloaded into a display client so its picture scans out rotated by 270
// degrees on omapdrm: dumb buffers become tiled buffers, every plane gets its
// rotation set, and CRTC modes are exchanged between the client's landscape
// view and the panel's own orientation.
//
// This unit is the entry: the exported ioctl, the one-time initialisation and
// the dispatch of DRM requests to the units that handle them (buffers.cpp,
// traces.cpp, landscape.cpp).
//
// This code runs inside someone else's process on the path of every ioctl,
// so it keeps to libc: no heap, no C++ runtime, no constructors, no locks
// beyond the one-time initialisation.

#include "shim.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/ioctl.h>

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
// sys/ioctl.h would rename our ioctl to __ioctl_time64; both are defined below.
#error "build the library without _TIME_BITS=64"
#endif

#if __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)
#define TILER_SHIM_HAVE_IOCTL_TIME64 1
#else
#define TILER_SHIM_HAVE_IOCTL_TIME64 0
#endif

#define TILER_SHIM_EXPORT __attribute__((visibility("default")))

extern "C" {
TILER_SHIM_EXPORT int debug_flag;
TILER_SHIM_EXPORT int init_done;
TILER_SHIM_EXPORT ioctl_fn libc_ioctl;

// The library's own names for the same three variables. Hidden, they bind
// when the library is linked: its accesses need no address from the GOT, and
// no other object that exports a variable of the same name can capture them.
extern int shim_debug_flag __attribute__((alias("debug_flag"), visibility("hidden")));
extern int shim_init_done __attribute__((alias("init_done"), visibility("hidden")));
extern ioctl_fn shim_libc_ioctl __attribute__((alias("libc_ioctl"), visibility("hidden")));

#if TILER_SHIM_HAVE_IOCTL_TIME64
TILER_SHIM_EXPORT int __ioctl_time64(int fd, unsigned long request,
                                     ...) noexcept;  // NOLINT(bugprone-reserved-identifier)
#endif
}

namespace shim {
int rotate_all;
}  // namespace shim

namespace {
// Non-zero when tracing or ROTATE_ALL may take more requests than the ones
// the library always handles: one test keeps both off the path of the rest.
int inspect_more;
}  // namespace

namespace {

using namespace drm_commands;
using namespace shim;

#if TILER_SHIM_HAVE_IOCTL_TIME64
// Only the time64 entry forwards here; kept apart from libc_ioctl so the
// exported globals stay as documented.
ioctl_fn next_ioctl_time64;
#endif

pthread_once_t init_once = PTHREAD_ONCE_INIT;

// The entries read the next ioctl on every call without ordering: a pointer
// that is not empty is all a forward needs. Whatever else reads what
// initialisation wrote waits for all of it in ensure_init.
void run_init() {
    shim_debug_flag = test_flag("ROTATE_DEBUG");
    rotate_all = test_flag("ROTATE_ALL");
    inspect_more = shim_debug_flag | rotate_all;
    __atomic_store_n(&shim_libc_ioctl, reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl")), __ATOMIC_RELAXED);
#if TILER_SHIM_HAVE_IOCTL_TIME64
    __atomic_store_n(&next_ioctl_time64, reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "__ioctl_time64")),
                     __ATOMIC_RELAXED);
#endif
    // Release pairs with the acquire in ensure_init: a thread that sees 1
    // also sees the pointers and the flag.
    __atomic_store_n(&shim_init_done, 1, __ATOMIC_RELEASE);
}

// Steady state is one acquire load; the first callers meet in pthread_once.
inline void ensure_init() {
    if (__atomic_load_n(&shim_init_done, __ATOMIC_ACQUIRE) != 0) {
        return;
    }
    pthread_once(&init_once, run_init);
}

// The requests the library reads or changes.
bool has_handler(unsigned long request) {
    switch (request) {
    case kAddFb:
    case kCreateDumb:
    case kSetCrtc:
    case kGetCrtc:
    case kGetProperty:
    case kObjGetProperties:
        return true;
    default:
        return false;
    }
}

// Everything a DRM request may need besides the forward. Kept out of line so
// the pass-through of other requests stays a few instructions.
__attribute__((noinline)) int drm_request(int fd, unsigned long request, void* arg, ioctl_fn next) {
    ensure_init();
    if (inspect_more == 0 && !has_handler(request)) {
        return next(fd, request, arg);
    }
    const bool traced = shim_debug_flag != 0 && request != kUntracedRequest;
    if (!traced && !has_handler(request) && (rotate_all == 0 || !is_landscape_request(request))) {
        return next(fd, request, arg);
    }

    int caller_errno = errno;
    if (traced) {
        trace_request(fd, request);
    }

    // A null argument is the kernel's to refuse (EFAULT); the library only
    // reads and writes structures that are there.
    if (arg == nullptr) {
        if (request == kCreateDumb) {
            errno = EFAULT;
            return -1;
        }
        errno = caller_errno;
        return next(fd, request, arg);
    }

    if (rotate_all != 0) {
        if (is_landscape_request(request)) {
            return landscape_request(fd, request, arg, next, caller_errno);
        }
        if (request == kSetCrtc) {
            return landscape_set_crtc(fd, request, static_cast<drm_mode_crtc*>(arg), next, caller_errno);
        }
    }

    std::uint32_t props_capacity = 0;
    drm_mode_modeinfo given_mode{};
    switch (request) {
    case kAddFb:
        trace_addfb(static_cast<const drm_mode_fb_cmd*>(arg));
        break;
    case kCreateDumb:
        return create_dumb(fd, static_cast<drm_mode_create_dumb*>(arg), caller_errno);
    case kSetCrtc: {
        auto* crtc = static_cast<drm_mode_crtc*>(arg);
        given_mode = crtc->mode;
        trace_mode("mode_setcrtc", &crtc->mode);
        exchange_mode(&crtc->mode);
        break;
    }
    case kObjGetProperties:
        props_capacity = static_cast<const drm_mode_obj_get_properties*>(arg)->count_props;
        break;
    default:
        break;
    }

    // Trace output may have failed and set errno; the kernel's answer is
    // what the caller must see.
    errno = caller_errno;
    int ret = next(fd, request, arg);
    int kernel_errno = errno;

    switch (request) {
    case kGetProperty:
        trace_get_property(static_cast<const drm_mode_get_property*>(arg));
        break;
    case kObjGetProperties:
        trace_obj_get_properties(static_cast<const drm_mode_obj_get_properties*>(arg), props_capacity, ret);
        if (rotate_all != 0) {
            landscape_got_properties(fd, static_cast<const drm_mode_obj_get_properties*>(arg), props_capacity, ret);
        }
        break;
    case kGetCrtc: {
        auto* crtc = static_cast<drm_mode_crtc*>(arg);
        trace_mode("mode_getcrtc", &crtc->mode);
        if (rotate_all != 0 && ret == 0) {
            turn_mode(&crtc->mode);
        } else {
            exchange_mode(&crtc->mode);
        }
        break;
    }
    case kSetCrtc:
        // libdrm repeats a failed call with the same structure (EINTR,
        // EAGAIN); leaving it exchanged would hand the kernel the client's
        // orientation on the repeat.
        if (ret != 0) {
            auto* crtc = static_cast<drm_mode_crtc*>(arg);
            crtc->mode.hdisplay = given_mode.hdisplay;
            crtc->mode.vdisplay = given_mode.vdisplay;
        }
        break;
    default:
        break;
    }

    errno = kernel_errno;
    return ret;
}

// Every call once the next ioctl is known: a request of any other type than
// DRM's costs one comparison before the forward.
inline int entry(int fd, unsigned long request, void* arg, ioctl_fn next) {
    if (type_of(request) != kDrmType) {
        return next(fd, request, arg);
    }
    return drm_request(fd, request, arg, next);
}

// The first calls, and every call of a process in which no next ioctl was
// found. Cold: the compiler lays the steady state out as the straight path.
__attribute__((noinline, cold)) int first_entry(int fd, unsigned long request, void* arg, ioctl_fn* next_slot) {
    ensure_init();
    ioctl_fn next = __atomic_load_n(next_slot, __ATOMIC_RELAXED);
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return entry(fd, request, arg, next);
}

inline int enter(int fd, unsigned long request, void* arg, ioctl_fn* next_slot) {
    ioctl_fn next = __atomic_load_n(next_slot, __ATOMIC_RELAXED);
    if (next == nullptr) {
        return first_entry(fd, request, arg, next_slot);
    }
    return entry(fd, request, arg, next);
}

}  // namespace

extern "C" {

void init(void) { ensure_init(); }

int test_flag(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? 0 : std::atoi(text);
}

// Defined exactly as libc declares it, so callers need no change.
TILER_SHIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    return enter(fd, request, arg, &shim_libc_ioctl);
}

#if TILER_SHIM_HAVE_IOCTL_TIME64
// Clients built with 64-bit time_t on 32-bit targets call this name instead
// of ioctl; they get the same entry and reach the next __ioctl_time64.
int __ioctl_time64(int fd, unsigned long request, ...) noexcept {  // NOLINT(bugprone-reserved-identifier)
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    return enter(fd, request, arg, &next_ioctl_time64);
}
#endif

}  // extern "C"
