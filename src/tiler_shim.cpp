// Preloaded into a display client so its picture scans out rotated by 270
// degrees on omapdrm: dumb buffers become tiled buffers, every plane gets its
// rotation set, and CRTC modes are exchanged between the client's landscape
// view and the panel's own orientation.
//
// This unit is the entry: the exported ioctl, the one-time initialisation and
// the dispatch of DRM requests to the units that handle them
// (tiled_buffers.cpp, kept_turn.cpp, traces.cpp, landscape.cpp).
//
// This code runs inside someone else's process on the path of every ioctl,
// so it keeps to libc: no heap, no C++ runtime, no constructors, no locks
// beyond the one-time initialisation, and of libc only the oldest symbol
// versions, so it loads on any glibc of its architecture.

#include "shim.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Bind dlsym to the oldest version glibc has, so the library loads on every
// glibc of the architecture: before 2.34 that version lives in libdl.so.2,
// which the link keeps in the library's needed list for that reason.
#if defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
#elif defined(__arm__)
__asm__(".symver dlsym,dlsym@GLIBC_2.4");
#endif

extern "C" {
ShimState shim_state;

#if TILER_SHIM_HAVE_IOCTL_TIME64
TILER_SHIM_EXPORT int __ioctl_time64(int fd, unsigned long request, ...) noexcept;
#endif
}

// The exported variables' symbols, at their fields' offsets in shim_state,
// with the type and size a loader and a copying executable expect.
#define TILER_SHIM_TEXT(x) #x
#define TILER_SHIM_NUMBER(x) TILER_SHIM_TEXT(x)
#define TILER_SHIM_FIELD(name, offset, size)                                                   \
    ".globl " #name "\n\t.type " #name ", %object\n\t.size " #name ", " size "\n\t.set " #name \
    ", shim_state + " offset "\n\t"
static_assert(offsetof(ShimState, libc_ioctl) == 0 && sizeof(ioctl_fn) == __SIZEOF_POINTER__);
static_assert(offsetof(ShimState, debug_flag) == __SIZEOF_POINTER__ && sizeof(int) == 4);
static_assert(offsetof(ShimState, init_done) == __SIZEOF_POINTER__ + 4);
__asm__(TILER_SHIM_FIELD(libc_ioctl, "0", TILER_SHIM_NUMBER(__SIZEOF_POINTER__))
            TILER_SHIM_FIELD(debug_flag, TILER_SHIM_NUMBER(__SIZEOF_POINTER__), "4")
                TILER_SHIM_FIELD(init_done, TILER_SHIM_NUMBER(__SIZEOF_POINTER__) " + 4", "4"));

namespace shim {
int rotate_all;

void* next_definition(const char* name) { return dlsym(RTLD_NEXT, name); }
}  // namespace shim

namespace {

using namespace drm_commands;
using namespace shim;

// The entry's own names for the fields the other units do not use.
#if TILER_SHIM_HAVE_IOCTL_TIME64
constexpr ioctl_fn& next_ioctl_time64 = shim_state.next_ioctl_time64;
#endif
constexpr std::array<unsigned char, 256>& forward_drm_command = shim_state.forward_drm_command;

// Who runs the one-time initialisation: nobody yet (0), finished
// (kInitFinished), or in between the thread id of the thread running it.
// A thread id names a thread of one process only: a child forked while
// another thread was inside finds no such thread of its own and starts over.
constexpr int kInitFinished = -1;
int init_owner;

// The requests the library reads or changes.
constexpr std::array<unsigned long, 6> kHandled = {kAddFb,   kCreateDumb,  kSetCrtc,
                                                   kGetCrtc, kGetProperty, kObjGetProperties};

bool has_handler(unsigned long request) {
    for (unsigned long handled : kHandled) {
        if (request == handled) {
            return true;
        }
    }
    return false;
}

constexpr bool command_has_handler(unsigned long command) {
    for (unsigned long handled : kHandled) {
        if (command_of(handled) == command) {
            return true;
        }
    }
    return false;
}

// Only with ROTATE_ALL on do the mapping's requests need more than the forward.
bool command_is_mapped(unsigned long command) {
    if (rotate_all == 0) {
        return false;
    }
    for (unsigned long mapped : kLandscapeRequests) {
        if (command_of(mapped) == command) {
            return true;
        }
    }
    return false;
}

// The entries read the next ioctl on every call without ordering: a pointer
// that is not empty is all a forward needs. Whatever else reads what
// initialisation wrote waits for all of it in ensure_init.
void run_init() {
    // Atomic: the entry reads it without ordering.
    __atomic_store_n(&shim_debug_flag, test_flag("ROTATE_DEBUG"), __ATOMIC_RELAXED);
    rotate_all = test_flag("ROTATE_ALL");
    __atomic_store_n(&shim_libc_ioctl, reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl")), __ATOMIC_RELAXED);
#if TILER_SHIM_HAVE_IOCTL_TIME64
    __atomic_store_n(&next_ioctl_time64, reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "__ioctl_time64")),
                     __ATOMIC_RELAXED);
#endif
    resolve_close();
    if (shim_debug_flag == 0) {
        for (unsigned long command = 0; command < forward_drm_command.size(); ++command) {
            if (!command_has_handler(command) && !command_is_mapped(command)) {
                __atomic_store_n(&forward_drm_command[command], 1, __ATOMIC_RELAXED);
            }
        }
    }
    // Release pairs with the acquire in ensure_init: a thread that sees 1
    // also sees the pointers and the flag.
    __atomic_store_n(&shim_init_done, 1, __ATOMIC_RELEASE);
}

int this_thread() { return static_cast<int>(syscall(SYS_gettid)); }

// Signal 0 only asks whether the thread is one of this process's.
bool runs_here(int thread) { return syscall(SYS_tgkill, getpid(), thread, 0) == 0; }

// The first callers: one claims the initialisation, the others of the same
// process sleep on the owner word until it is finished. Only system calls
// every glibc has, through syscall().
__attribute__((noinline, cold)) void first_init() {
    const int saved_errno = errno;
    const int self = this_thread();
    for (;;) {
        int owner = __atomic_load_n(&init_owner, __ATOMIC_ACQUIRE);
        if (owner == kInitFinished) {
            break;
        }
        // Nobody, or a thread that is not ours (we are a child forked while
        // it was inside) or is this one (a call made from inside): claim it.
        if (owner == 0 || owner == self || !runs_here(owner)) {
            if (__atomic_compare_exchange_n(&init_owner, &owner, self, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
                run_init();
                __atomic_store_n(&init_owner, kInitFinished, __ATOMIC_RELEASE);
                syscall(SYS_futex, &init_owner, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
                break;
            }
            continue;
        }
        // Returns at once if the owner word has changed meanwhile.
        syscall(SYS_futex, &init_owner, FUTEX_WAIT_PRIVATE, owner, nullptr, nullptr, 0);
    }
    errno = saved_errno;
}

// Steady state is one acquire load; the first callers meet in first_init.
inline void ensure_init() {
    if (__atomic_load_n(&shim_init_done, __ATOMIC_ACQUIRE) != 0) {
        return;
    }
    first_init();
}

// The client's structure before the forward, for what the steps after it need.
struct Before {
    std::uint32_t props_capacity = 0;  // OBJ_GETPROPERTIES: what the lists hold
    drm_mode_modeinfo given_mode{};    // SETCRTC: the mode as the client gave it
};

// Trace output may have failed and set errno; the kernel's answer is what the
// caller must see.
int forward(int fd, unsigned long request, void* arg, ioctl_fn next, int caller_errno) {
    errno = caller_errno;
    return next(fd, request, arg);
}

// The requests the library handles by default: traced, served tiled, or
// exchanged around the forward.
int default_road(int fd, unsigned long request, void* arg, ioctl_fn next, int caller_errno) {
    Before before;
    switch (request) {
    case kAddFb:
        trace_addfb(static_cast<const drm_mode_fb_cmd*>(arg));
        break;
    case kCreateDumb:
        return serve_create_dumb(fd, static_cast<drm_mode_create_dumb*>(arg), caller_errno);
    case kSetCrtc: {
        auto* crtc = static_cast<drm_mode_crtc*>(arg);
        before.given_mode = crtc->mode;
        trace_mode("mode_setcrtc", &crtc->mode);
        exchange_mode(&crtc->mode);
        break;
    }
    case kObjGetProperties:
        before.props_capacity = static_cast<const drm_mode_obj_get_properties*>(arg)->count_props;
        break;
    default:
        break;
    }

    errno = caller_errno;
    int ret = request == kSetCrtc ? forward_set_crtc(fd, request, static_cast<drm_mode_crtc*>(arg), next, caller_errno)
                                  : next(fd, request, arg);
    int kernel_errno = errno;

    switch (request) {
    case kGetProperty:
        trace_get_property(static_cast<const drm_mode_get_property*>(arg));
        break;
    case kObjGetProperties:
        trace_obj_get_properties(static_cast<const drm_mode_obj_get_properties*>(arg), before.props_capacity, ret);
        break;
    case kGetCrtc: {
        auto* crtc = static_cast<drm_mode_crtc*>(arg);
        trace_mode("mode_getcrtc", &crtc->mode);
        exchange_mode(&crtc->mode);
        break;
    }
    case kSetCrtc:
        // libdrm repeats a failed call with the same structure (EINTR,
        // EAGAIN); leaving it exchanged would hand the kernel the client's
        // orientation on the repeat.
        if (ret != 0) {
            auto* crtc = static_cast<drm_mode_crtc*>(arg);
            crtc->mode.hdisplay = before.given_mode.hdisplay;
            crtc->mode.vdisplay = before.given_mode.vdisplay;
        }
        break;
    default:
        break;
    }

    errno = kernel_errno;
    return ret;
}

// With ROTATE_ALL: the mapped requests and the CRTC's mode take the
// landscape mapping, and the CRTC's MODE_ID is remembered where the client
// lists its properties; everything else takes the default road.
int landscape_road(int fd, unsigned long request, void* arg, ioctl_fn next, int caller_errno) {
    if (is_landscape_request(request)) {
        return landscape_request(fd, request, arg, next, caller_errno);
    }
    switch (request) {
    case kSetCrtc:
        return landscape_set_crtc(fd, request, static_cast<drm_mode_crtc*>(arg), next, caller_errno);
    case kGetCrtc: {
        auto* crtc = static_cast<drm_mode_crtc*>(arg);
        int ret = forward(fd, request, arg, next, caller_errno);
        int kernel_errno = errno;
        trace_mode("mode_getcrtc", &crtc->mode);
        // A failed call answered nothing to name: only the sizes are exchanged.
        if (ret == 0) {
            landscape_got_crtc(fd, crtc);
            turn_mode(&crtc->mode);
        } else {
            exchange_mode(&crtc->mode);
        }
        errno = kernel_errno;
        return ret;
    }
    case kObjGetProperties: {
        auto* props = static_cast<drm_mode_obj_get_properties*>(arg);
        const std::uint32_t capacity = props->count_props;
        int ret = forward(fd, request, arg, next, caller_errno);
        int kernel_errno = errno;
        trace_obj_get_properties(props, capacity, ret);
        landscape_got_properties(fd, props, capacity, ret);
        errno = kernel_errno;
        return ret;
    }
    default:
        return default_road(fd, request, arg, next, caller_errno);
    }
}

// Everything a DRM request may need besides the forward. Kept out of line so
// the pass-through of other requests stays a few instructions.
__attribute__((noinline)) int drm_request(int fd, unsigned long request, void* arg, ioctl_fn next) {
    ensure_init();
    const bool traced = shim_debug_flag != 0 && request != kUntracedRequest;
    const bool landscape = rotate_all != 0;
    if (!traced && !has_handler(request) && !(landscape && is_landscape_request(request))) {
        return next(fd, request, arg);
    }

    int caller_errno = errno;
    if (traced) {
        trace_request(fd, request);
    }

    // A null argument is the kernel's to refuse (EFAULT); the library only
    // reads and writes structures that are there.
    if (arg == nullptr) {
        if (landscape && request == kSetMaster) {
            return landscape_request(fd, request, arg, next, caller_errno);  // it takes no argument
        }
        if (request == kCreateDumb) {
            errno = EFAULT;
            return -1;
        }
        return forward(fd, request, arg, next, caller_errno);
    }
    return landscape ? landscape_road(fd, request, arg, next, caller_errno)
                     : default_road(fd, request, arg, next, caller_errno);
}

// Every call once the next ioctl is known: a request of any other type than
// DRM's costs one comparison before the forward, a DRM request without a
// handler two loads more once initialisation found no trace wanted.
inline int entry(int fd, unsigned long request, void* arg, ioctl_fn next) {
    if (type_of(request) != kDrmType) {
        return next(fd, request, arg);
    }
    // Relaxed: a 1 is only ever written for a command that needs nothing but
    // the forward; a 0 seen early takes the full path, which waits for
    // initialisation.
    if (__atomic_load_n(&forward_drm_command[command_of(request)], __ATOMIC_RELAXED) != 0 &&
        __atomic_load_n(&shim_debug_flag, __ATOMIC_RELAXED) == 0) {
        return next(fd, request, arg);
    }
    return drm_request(fd, request, arg, next);
}

// The first calls, and every call of a process in which no next ioctl was
// found. Cold: the compiler lays the steady state out as the straight path.
__attribute__((noinline, cold)) int first_entry(int fd, unsigned long request, void* arg, ioctl_fn* next_slot) {
    ensure_init();
    // Relaxed: ensure_init's acquire has ordered it.
    ioctl_fn next = __atomic_load_n(next_slot, __ATOMIC_RELAXED);
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return entry(fd, request, arg, next);
}

inline int enter(int fd, unsigned long request, void* arg, ioctl_fn* next_slot) {
    // Relaxed: a pointer that is not empty is all the forward needs.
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
int __ioctl_time64(int fd, unsigned long request, ...) noexcept {
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    return enter(fd, request, arg, &next_ioctl_time64);
}
#endif

}  // extern "C"
