// A scripted display device for the benchmark, preloaded after the library
// so that it is the library's next ioctl. One descriptor, chosen by the
// benchmark, is the device: it answers the requests the library and the
// benchmark make at once, from a table of planes each with the same number
// of properties, "rotation" listed last so that a lookup examines them all.
// It counts the requests it answers, and the system calls made besides
// through syscall() and getpid(), which are how the library makes its own.
// Every other descriptor goes on to libc.

#include "drm_commands.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace drm_commands;
using ioctl_fn = int (*)(int, unsigned long, ...);

constexpr std::uint32_t kFirstPlane = 40;
constexpr std::uint32_t kFirstProperty = 1000;
// The atomic properties of a plane, in the benchmark's order.
constexpr std::uint32_t kFirstAtomicProperty = 2000;
constexpr const char* kAtomicNames[] = {"FB_ID",  "CRTC_ID", "CRTC_X", "CRTC_Y", "CRTC_W",
                                        "CRTC_H", "SRC_X",   "SRC_Y",  "SRC_W",  "SRC_H"};
constexpr std::uint32_t kCrtc = 30;
// The connector's eight properties, "panel orientation" (Right Side Up)
// listed last.
constexpr std::uint32_t kFirstConnectorProperty = 3000;
constexpr std::uint32_t kConnectorProperties = 8;
constexpr std::uint32_t kPanelOrientation = kFirstConnectorProperty + kConnectorProperties - 1;

int device_fd = -1;
std::uint32_t planes = 0;
std::uint32_t properties = 0;
unsigned long answered = 0;
unsigned long system_calls = 0;
std::uint32_t next_handle = 1;
ioctl_fn next_ioctl;
using syscall_fn = long (*)(long, ...);
using getpid_fn = pid_t (*)();
syscall_fn next_syscall;
getpid_fn next_getpid;

template <typename Fn>
Fn next_of(Fn* slot, const char* name) {
    Fn next = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (next == nullptr) {
        next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(slot, next, __ATOMIC_RELAXED);
    }
    return next;
}

template <typename T>
T* list_at(std::uint64_t address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

bool is_rotation(std::uint32_t prop) { return prop == kFirstProperty + properties - 1; }

// The panel's portrait mode and the connector's properties, each list all
// or none as the core fills them. The connector's answers are out of line,
// so that the other requests' cost what they did before its row.
__attribute__((noinline)) int answer_connector(drm_mode_get_connector* conn) {
    if (conn->count_modes >= 1) {
        auto* mode = list_at<drm_mode_modeinfo>(conn->modes_ptr);
        *mode = drm_mode_modeinfo{};
        mode->hdisplay = 720;
        mode->vdisplay = 1280;
    }
    conn->count_modes = 1;
    conn->mm_width = 62;
    conn->mm_height = 110;
    if (conn->count_props >= kConnectorProperties) {
        auto* ids = list_at<std::uint32_t>(conn->props_ptr);
        auto* values = list_at<std::uint64_t>(conn->prop_values_ptr);
        for (std::uint32_t i = 0; i < kConnectorProperties; ++i) {
            ids[i] = kFirstConnectorProperty + i;
            values[i] = ids[i] == kPanelOrientation ? 3 : 0;
        }
    }
    conn->count_props = kConnectorProperties;
    return 0;
}

// A connector's property: "panel orientation" or another name, no values.
__attribute__((noinline)) int describe_connector_property(drm_mode_get_property* prop) {
    static constexpr char kOrientation[kPropNameLen] = "panel orientation";
    static constexpr char kOther[kPropNameLen] = "EDID";
    std::memcpy(prop->name, prop->prop_id == kPanelOrientation ? kOrientation : kOther, kPropNameLen);
    prop->flags = 0;
    prop->count_values = 0;
    prop->count_enum_blobs = 0;
    return 0;
}

int answer(unsigned long request, void* arg) {
    switch (request) {
    case kSetClientCap:
    case kAtomic:
    case kSetCrtc:
        return 0;
    case kGetPlaneResources: {
        auto* res = static_cast<drm_mode_get_plane_res*>(arg);
        if (res->count_planes >= planes) {
            auto* ids = list_at<std::uint32_t>(res->plane_id_ptr);
            for (std::uint32_t i = 0; i < planes; ++i) {
                ids[i] = kFirstPlane + i;
            }
        }
        res->count_planes = planes;
        return 0;
    }
    case kObjGetProperties: {
        auto* props = static_cast<drm_mode_obj_get_properties*>(arg);
        if (props->count_props >= properties) {
            auto* ids = list_at<std::uint32_t>(props->props_ptr);
            auto* values = list_at<std::uint64_t>(props->prop_values_ptr);
            for (std::uint32_t i = 0; i < properties; ++i) {
                ids[i] = kFirstProperty + i;
                values[i] = 0;
            }
        }
        props->count_props = properties;
        return 0;
    }
    case kGetProperty: {
        auto* prop = static_cast<drm_mode_get_property*>(arg);
        static constexpr char kRotation[kPropNameLen] = "rotation";
        static constexpr char kOther[kPropNameLen] = "zpos";
        if (prop->prop_id >= kFirstConnectorProperty) {
            return describe_connector_property(prop);
        }
        std::memcpy(prop->name, is_rotation(prop->prop_id) ? kRotation : kOther, kPropNameLen);
        const std::uint32_t atomic = prop->prop_id - kFirstAtomicProperty;
        if (atomic < sizeof kAtomicNames / sizeof kAtomicNames[0]) {
            std::memset(prop->name, 0, kPropNameLen);
            std::memcpy(prop->name, kAtomicNames[atomic], std::strlen(kAtomicNames[atomic]));
        }
        const std::uint32_t enum_room = prop->count_enum_blobs;
        prop->flags = 0;
        prop->count_values = 0;
        prop->count_enum_blobs = 0;
        if (is_rotation(prop->prop_id)) {
            // rotate-0 to -270 and both reflections, all or none.
            constexpr std::uint32_t kRotations = 6;
            if (enum_room >= kRotations) {
                auto* enums = list_at<drm_mode_property_enum>(prop->enum_blob_ptr);
                for (std::uint32_t i = 0; i < kRotations; ++i) {
                    enums[i] = drm_mode_property_enum{};
                    enums[i].value = i;
                }
            }
            prop->count_enum_blobs = kRotations;
        }
        return 0;
    }
    case kOmapGemNew:
        static_cast<drm_omap_gem_new*>(arg)->handle = next_handle++;
        return 0;
    case kCreateDumb: {
        auto* dumb = static_cast<drm_mode_create_dumb*>(arg);
        dumb->handle = next_handle++;
        dumb->pitch = dumb->width * ((dumb->bpp + 7) / 8);
        dumb->size = static_cast<std::uint64_t>(dumb->pitch) * dumb->height;
        return 0;
    }
    case kGetCrtc: {
        // The panel's portrait mode.
        auto* crtc = static_cast<drm_mode_crtc*>(arg);
        crtc->mode_valid = 1;
        crtc->mode.hdisplay = 720;
        crtc->mode.vdisplay = 1280;
        return 0;
    }
    case kGetConnector:
        return answer_connector(static_cast<drm_mode_get_connector*>(arg));
    case kGetPlane:
        static_cast<drm_mode_get_plane*>(arg)->crtc_id = kCrtc;
        return 0;
    case DRM_IOCTL_GET_CAP:
        static_cast<drm_get_cap*>(arg)->value = 1;
        return 0;
    default:
        return -EINVAL;
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void fake_kernel_setup(int fd, unsigned plane_count, unsigned property_count) {
    device_fd = fd;
    planes = plane_count;
    properties = property_count;
}

__attribute__((visibility("default"))) unsigned long fake_kernel_answered() { return answered; }

__attribute__((visibility("default"))) unsigned long fake_kernel_system_calls() { return system_calls; }

// Counted, then libc's. Every argument a system call can take is passed on.
__attribute__((visibility("default"))) long syscall(long number, ...) noexcept {
    std::va_list args;
    va_start(args, number);
    long a[6];
    for (long& arg : a) {
        arg = va_arg(args, long);
    }
    va_end(args);
    ++system_calls;
    return next_of(&next_syscall, "syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

__attribute__((visibility("default"))) pid_t getpid() noexcept {
    ++system_calls;
    return next_of(&next_getpid, "getpid")();
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (fd == device_fd && fd >= 0) {
        ++answered;
        int ret = arg == nullptr ? -EFAULT : answer(request, arg);
        if (ret < 0) {
            errno = -ret;
            return -1;
        }
        return ret;
    }
    // Relaxed on purpose: racing threads store the same pointer, and the
    // pointer is all the call needs.
    ioctl_fn next = __atomic_load_n(&next_ioctl, __ATOMIC_RELAXED);
    if (next == nullptr) {
        next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
        __atomic_store_n(&next_ioctl, next, __ATOMIC_RELAXED);
    }
    return next(fd, request, arg);
}

}  // extern "C"
