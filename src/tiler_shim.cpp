// Preloaded into a display client so its picture scans out rotated by 270
// degrees on omapdrm: dumb buffers become tiled buffers, every plane gets its
// rotation set, and CRTC modes are exchanged between the client's landscape
// view and the panel's own orientation.
//
// This code runs inside someone else's process on the path of every ioctl,
// so it keeps to libc: no heap, no C++ runtime, no constructors, no locks
// beyond the one-time initialisation, and of libc only the oldest symbol
// versions, so it loads on any glibc of its architecture.

#include "drm_commands.h"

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

using ioctl_fn = int (*)(int, unsigned long, ...);

extern "C" {
// Everything the entry reads, in one place: it reaches all of it from one
// address. The three exported variables are fields of it (their symbols are
// set below); the library itself uses the structure, hidden, which binds when
// the library is linked: its accesses need no address from the GOT, and no
// other object that exports a variable of the same name can capture them.
struct ShimState {
    ioctl_fn libc_ioctl;
    int debug_flag;
    int init_done;
    // Only the time64 entry forwards here; kept apart from libc_ioctl so the
    // exported globals stay as documented.
    ioctl_fn next_ioctl_time64;
    // Per DRM command number, 1 once initialisation found ROTATE_DEBUG off
    // and the number has no handler: such a request needs nothing but the
    // forward while the flag stays 0, so the entry reads both without
    // ordering.
    std::array<unsigned char, 256> forward_drm_command;
};
__attribute__((visibility("hidden"))) ShimState shim_state;

TILER_SHIM_EXPORT void init(void);
TILER_SHIM_EXPORT int test_flag(const char* name);
TILER_SHIM_EXPORT int get_rotation_property_key(int fd, std::uint32_t plane_id);
#if TILER_SHIM_HAVE_IOCTL_TIME64
TILER_SHIM_EXPORT int __ioctl_time64(int fd, unsigned long request,
                                     ...) noexcept;  // NOLINT(bugprone-reserved-identifier)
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

namespace {

using namespace drm_commands;

// The library's names for the fields.
constexpr ioctl_fn& shim_libc_ioctl = shim_state.libc_ioctl;
constexpr int& shim_debug_flag = shim_state.debug_flag;
constexpr int& shim_init_done = shim_state.init_done;
#if TILER_SHIM_HAVE_IOCTL_TIME64
constexpr ioctl_fn& next_ioctl_time64 = shim_state.next_ioctl_time64;
#endif
constexpr std::array<unsigned char, 256>& forward_drm_command = shim_state.forward_drm_command;

constexpr unsigned kTiledWidth = 8192;
constexpr unsigned kPlaneCapacity = 16;
constexpr unsigned kPropertyCapacity = 64;
constexpr unsigned kValueCapacity = 64;
constexpr std::size_t kEnumAreaBytes = 512;
constexpr unsigned kEnumCapacity = kEnumAreaBytes / sizeof(drm_mode_property_enum);
static_assert(kEnumCapacity == 12);
constexpr std::uint32_t kMaxTiledHeight = 0xffff;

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

// The entries read the next ioctl on every call without ordering: a pointer
// that is not empty is all a forward needs. Whatever else reads what
// initialisation wrote waits for all of it in ensure_init.
void run_init() {
    // Atomic: the entry reads it without ordering.
    __atomic_store_n(&shim_debug_flag, test_flag("ROTATE_DEBUG"), __ATOMIC_RELAXED);
    __atomic_store_n(&shim_libc_ioctl, reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl")), __ATOMIC_RELAXED);
#if TILER_SHIM_HAVE_IOCTL_TIME64
    __atomic_store_n(&next_ioctl_time64, reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "__ioctl_time64")),
                     __ATOMIC_RELAXED);
#endif
    if (shim_debug_flag == 0) {
        for (unsigned long command = 0; command < forward_drm_command.size(); ++command) {
            if (!command_has_handler(command)) {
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

template <typename T>
std::uint64_t address_of(T* list) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(list));
}

// A 64-bit address field turned back into a pointer. An address that does
// not fit this process's pointers cannot be a list of ours to read.
template <typename T>
const T* list_at(std::uint64_t address) {
    if (address > UINTPTR_MAX) {
        return nullptr;
    }
    // The kernel's own view of these fields: an address in a 64-bit integer.
    return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(address));  // NOLINT(performance-no-int-to-ptr)
}

int to_int(std::uint32_t value) { return static_cast<int>(value); }

// The "rotation" name inside the kernel's fixed 32-byte field, terminator
// included, so a longer name or one with no zero byte never matches.
bool is_rotation_name(const char (&name)[kPropNameLen]) {
    constexpr char kRotation[] = "rotation";
    static_assert(sizeof(kRotation) <= kPropNameLen);
    return std::memcmp(name, kRotation, sizeof(kRotation)) == 0;
}

void rotation_pass(int fd) {
    drm_set_client_cap cap{};
    cap.capability = kClientCapAtomic;
    cap.value = 1;
    shim_libc_ioctl(fd, kSetClientCap, &cap);

    std::array<std::uint32_t, kPlaneCapacity> planes{};
    drm_mode_get_plane_res res{};
    res.count_planes = kPlaneCapacity;
    res.plane_id_ptr = address_of(planes.data());
    if (shim_libc_ioctl(fd, kGetPlaneResources, &res) != 0) {
        res.count_planes = 0;  // a failed query filled nothing
    }
    std::printf("   found %d plane resources\n", to_int(res.count_planes));

    // The kernel fills at most the capacity and reports the full count.
    const std::uint32_t listed = res.count_planes < kPlaneCapacity ? res.count_planes : kPlaneCapacity;
    for (std::uint32_t i = 0; i < listed; ++i) {
        std::uint32_t plane = planes[i];
        std::printf("        setting rotation for plane %d\n", to_int(plane));
        int prop = get_rotation_property_key(fd, plane);
        if (prop < 0) {
            continue;
        }
        std::printf("rotate prop for plane %d: %d\n", to_int(plane), prop);

        std::uint32_t count_props = 1;
        auto prop_id = static_cast<std::uint32_t>(prop);
        std::uint64_t value = kRotate270;
        drm_mode_atomic commit{};
        commit.flags = kAtomicNonblock;
        commit.count_objs = 1;
        commit.objs_ptr = address_of(&plane);
        commit.count_props_ptr = address_of(&count_props);
        commit.props_ptr = address_of(&prop_id);
        commit.prop_values_ptr = address_of(&value);
        int ret = shim_libc_ioctl(fd, kAtomic, &commit);
        if (ret != 0) {
            std::printf("rotate set for plane %d failed: %d %d\n", to_int(plane), ret, errno);
        }
    }
}

int create_dumb(int fd, drm_mode_create_dumb* dumb, int caller_errno) {
    if (shim_libc_ioctl == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    std::printf("intercept create_dumb %ux%ux%u\n", dumb->width, dumb->height, dumb->bpp);

    // The tiled height field has 16 bits; answering with a size for rows
    // that were never allocated would invite writes past the buffer.
    if (dumb->height > kMaxTiledHeight) {
        errno = EINVAL;
        return -1;
    }

    std::uint32_t bytes_per_pixel = 4;
    std::uint32_t flags = kBoTiled32 | kBoWc | kBoScanout;
    if (dumb->bpp == 16) {
        bytes_per_pixel = 2;
        flags = kBoTiled16 | kBoWc | kBoScanout;
    } else if (dumb->bpp != 32) {
        std::printf("unsupported bpp %d!\n", to_int(dumb->bpp));
    }

    drm_omap_gem_new gem{};
    gem.size.tiled.width = kTiledWidth;
    gem.size.tiled.height = static_cast<std::uint16_t>(dumb->height);
    gem.flags = flags;
    errno = caller_errno;
    int ret = shim_libc_ioctl(fd, kOmapGemNew, &gem);
    int gem_errno = errno;

    dumb->handle = gem.handle;
    dumb->pitch = kTiledWidth * bytes_per_pixel;
    dumb->size = static_cast<std::uint32_t>(dumb->pitch * dumb->height);
    std::printf("   created tiled buffer with handle %u\n", dumb->handle);

    rotation_pass(fd);

    // The client sees the allocation's errno, not what the pass left.
    errno = gem_errno;
    return ret;
}

void trace_addfb(const drm_mode_fb_cmd* fb) {
    std::printf("addfb [%d] %dx%d %d %d %d %d\n", to_int(fb->fb_id), to_int(fb->width), to_int(fb->height),
                to_int(fb->pitch), to_int(fb->bpp), to_int(fb->depth), to_int(fb->handle));
}

void trace_get_property(const drm_mode_get_property* prop) {
    std::printf("get_property %.*s\n", static_cast<int>(kPropNameLen), prop->name);
}

// capacity is what the client announced before the call: the kernel wrote
// no more entries than that, whatever count it reports now. After a failed
// call it wrote none, and the addresses may be the very ones it refused.
void trace_obj_get_properties(const drm_mode_obj_get_properties* props, std::uint32_t capacity, int result) {
    std::printf("mode_obj_get_property: [%d %llu %llu]\n", to_int(props->count_props),
                static_cast<unsigned long long>(props->props_ptr),
                static_cast<unsigned long long>(props->prop_values_ptr));
    if (result != 0 || props->props_ptr == 0 || props->prop_values_ptr == 0) {
        return;
    }
    const auto* ids = list_at<std::uint32_t>(props->props_ptr);
    const auto* values = list_at<std::uint64_t>(props->prop_values_ptr);
    if (ids == nullptr || values == nullptr) {
        return;
    }
    const std::uint32_t listed = props->count_props < capacity ? props->count_props : capacity;
    for (std::uint32_t i = 0; i < listed; ++i) {
        std::printf("       %u: %llu\n", ids[i], static_cast<unsigned long long>(values[i]));
    }
}

void exchange_mode(drm_mode_modeinfo* mode) {
    std::uint16_t width = mode->hdisplay;
    mode->hdisplay = mode->vdisplay;
    mode->vdisplay = width;
}

void trace_mode(const char* what, const drm_mode_modeinfo* mode) {
    std::printf("%s: %dx%d %d %d\n", what, mode->hdisplay, mode->vdisplay, mode->htotal, mode->vtotal);
}

// Everything a DRM request may need besides the forward. Kept out of line so
// the pass-through of other requests stays a few instructions.
__attribute__((noinline)) int drm_request(int fd, unsigned long request, void* arg, ioctl_fn next) {
    ensure_init();
    const bool traced = shim_debug_flag != 0 && request != kUntracedRequest;
    if (!traced && !has_handler(request)) {
        return next(fd, request, arg);
    }

    int caller_errno = errno;
    if (traced) {
        std::printf("ioctl %d [%02lx] %lu\n", fd, command_of(request), request);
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
// DRM's costs one comparison before the forward, a DRM request without a
// handler two loads more once initialisation found no trace wanted.
inline int entry(int fd, unsigned long request, void* arg, ioctl_fn next) {
    if (type_of(request) != kDrmType) {
        return next(fd, request, arg);
    }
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

int get_rotation_property_key(int fd, std::uint32_t plane_id) {
    ensure_init();
    if (shim_libc_ioctl == nullptr) {
        errno = ENOSYS;
        return -1;
    }

    std::array<std::uint32_t, kPropertyCapacity> ids{};
    std::array<std::uint64_t, kPropertyCapacity> values{};
    drm_mode_obj_get_properties props{};
    props.obj_id = plane_id;
    props.obj_type = kObjectPlane;
    props.count_props = kPropertyCapacity;
    props.props_ptr = address_of(ids.data());
    props.prop_values_ptr = address_of(values.data());
    int ret = shim_libc_ioctl(fd, kObjGetProperties, &props);
    if (ret != 0) {
        std::printf("get_rotation_property_key DRM_IOCTL_MODE_OBJ_GETPROPERTIES failed: %d\n", ret);
        return ret;
    }

    std::array<std::uint64_t, kValueCapacity> value_area{};
    std::array<drm_mode_property_enum, kEnumCapacity> enum_area{};
    const std::uint32_t listed = props.count_props < kPropertyCapacity ? props.count_props : kPropertyCapacity;
    for (std::uint32_t i = 0; i < listed; ++i) {
        drm_mode_get_property prop{};
        prop.prop_id = ids[i];
        prop.values_ptr = address_of(value_area.data());
        prop.count_values = kValueCapacity;
        prop.enum_blob_ptr = address_of(enum_area.data());
        prop.count_enum_blobs = kEnumCapacity;
        ret = shim_libc_ioctl(fd, kGetProperty, &prop);
        if (ret != 0) {
            std::printf("get_rotation_property_key DRM_IOCTL_MODE_GETPROPERTY failed: %d\n", ret);
            return ret;
        }
        if (is_rotation_name(prop.name)) {
            return static_cast<int>(ids[i]);
        }
    }
    std::puts("get_rotation_property_key: no rotation");
    return -1;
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
