// The scripted kernel: an ioctl that comes after the library in lookup
// order, so the library's own lookup of its next ioctl finds it.

#include "scripted_kernel.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include <dlfcn.h>

#include <drm.h>
#include <drm_mode.h>
#include <omap/omap_drm.h>

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

FuzzedDataProvider* script = nullptr;
std::vector<KernelCall> log_entries;
std::vector<std::uint64_t> refused;

bool is_refused(std::uint64_t address) {
    for (std::uint64_t r : refused) {
        if (r == address) {
            return true;
        }
    }
    return false;
}

// Lists the kernel could not copy from or to: the request fails whole.
bool names_refused_list(unsigned long request, const void* arg) {
    if (request != DRM_IOCTL_MODE_OBJ_GETPROPERTIES) {
        return false;
    }
    const auto* props = static_cast<const drm_mode_obj_get_properties*>(arg);
    return is_refused(props->props_ptr) || is_refused(props->prop_values_ptr);
}

template <typename T>
T* user_list(std::uint64_t address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

std::size_t size_of(unsigned long request) { return (request >> 16) & 0x3fff; }

// Writes up to CAPACITY entries of a list the caller announced: none, some,
// or all of them, whatever count the answer then reports.
template <typename T>
void fill(std::uint64_t address, std::uint32_t capacity) {
    if (address == 0) {
        return;
    }
    auto filled = script->ConsumeIntegralInRange<std::uint32_t>(0, capacity);
    T* list = user_list<T>(address);
    for (std::uint32_t i = 0; i < filled; ++i) {
        T entry{};
        script->ConsumeData(&entry, sizeof entry);
        std::memcpy(&list[i], &entry, sizeof entry);
    }
}

// A count as the kernel reports it: often the full count, far above what the
// caller had room for.
std::uint32_t reported_count() {
    switch (script->ConsumeIntegralInRange(0, 3)) {
    case 0:
        return script->ConsumeIntegralInRange<std::uint32_t>(0, 16);
    case 1:
        return script->ConsumeIntegralInRange<std::uint32_t>(0, 128);
    case 2:
        return script->ConsumeIntegral<std::uint32_t>();
    default:
        return UINT32_MAX;
    }
}

// The target built for ROTATE_ALL makes requests the other build leaves to
// the default answer; only there are they answered as the kernel does, so
// the other build reads its inputs as it always did.
bool rotate_all() {
    static const bool on = std::getenv("ROTATE_ALL") != nullptr;
    return on;
}

// The kernel's answers to the requests of the landscape mapping, true when
// REQUEST is one of them.
bool answer_landscape(unsigned long request, void* arg, KernelCall& call) {
    switch (request) {
    case DRM_IOCTL_MODE_GETCONNECTOR: {
        // The modes all or none, as the core copies them.
        auto* conn = static_cast<drm_mode_get_connector*>(arg);
        const std::uint32_t modes =
            script->ConsumeBool() ? script->ConsumeIntegralInRange<std::uint32_t>(0, 4) : reported_count();
        if (modes <= conn->count_modes) {
            fill<drm_mode_modeinfo>(conn->modes_ptr, modes);
        }
        conn->count_modes = modes;
        conn->mm_width = script->ConsumeIntegral<std::uint32_t>();
        conn->mm_height = script->ConsumeIntegral<std::uint32_t>();
        return true;
    }
    case DRM_IOCTL_MODE_GETPROPBLOB: {
        // The data only into a buffer of exactly its length; the length always.
        auto* blob = static_cast<drm_mode_get_blob*>(arg);
        const std::uint32_t length = script->ConsumeBool() ? std::uint32_t{sizeof(drm_mode_modeinfo)}
                                                           : script->ConsumeIntegralInRange<std::uint32_t>(0, 200);
        if (blob->length == length && blob->data != 0) {
            auto* data = user_list<unsigned char>(blob->data);
            for (std::uint32_t i = 0; i < length; ++i) {
                data[i] = script->ConsumeIntegral<unsigned char>();
            }
        }
        blob->length = length;
        return true;
    }
    case DRM_IOCTL_MODE_CREATEPROPBLOB: {
        // Every byte announced is read.
        auto* blob = static_cast<drm_mode_create_blob*>(arg);
        const auto* data = user_list<const unsigned char>(blob->data);
        volatile unsigned char sink = 0;
        for (std::uint32_t i = 0; data != nullptr && i < blob->length; ++i) {
            sink = sink + data[i];
        }
        if (data != nullptr && blob->length == sizeof(drm_mode_modeinfo)) {
            const auto* mode = user_list<const drm_mode_modeinfo>(blob->data);
            call.hdisplay = mode->hdisplay;
            call.vdisplay = mode->vdisplay;
        }
        blob->blob_id = script->ConsumeIntegral<std::uint32_t>();
        return true;
    }
    case DRM_IOCTL_MODE_GETPLANE: {
        auto* plane = static_cast<drm_mode_get_plane*>(arg);
        plane->crtc_id = script->ConsumeIntegral<std::uint32_t>();
        plane->fb_id = script->ConsumeIntegral<std::uint32_t>();
        return true;
    }
    case DRM_IOCTL_MODE_SETPLANE: {
        const auto* plane = static_cast<const drm_mode_set_plane*>(arg);
        call.value = static_cast<std::uint32_t>(plane->crtc_x);
        return true;
    }
    case DRM_IOCTL_MODE_OBJ_SETPROPERTY:
        call.prop_id = static_cast<const drm_mode_obj_set_property*>(arg)->prop_id;
        call.value = static_cast<const drm_mode_obj_set_property*>(arg)->value;
        return true;
    default:
        return false;
    }
}

void answer(unsigned long request, void* arg, KernelCall& call) {
    if (rotate_all() && answer_landscape(request, arg, call)) {
        return;
    }
    switch (request) {
    case DRM_IOCTL_MODE_GETPLANERESOURCES: {
        auto* res = static_cast<drm_mode_get_plane_res*>(arg);
        fill<std::uint32_t>(res->plane_id_ptr, res->count_planes);
        res->count_planes = reported_count();
        break;
    }
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES: {
        auto* props = static_cast<drm_mode_obj_get_properties*>(arg);
        const std::uint32_t capacity = props->count_props;
        fill<std::uint32_t>(props->props_ptr, capacity);
        fill<std::uint64_t>(props->prop_values_ptr, capacity);
        props->count_props = reported_count();
        break;
    }
    case DRM_IOCTL_MODE_GETPROPERTY: {
        auto* prop = static_cast<drm_mode_get_property*>(arg);
        static constexpr char kRotation[] = "rotation";
        // The names the landscape mapping looks for, in the build for it.
        static constexpr const char* kMapped[] = {"CRTC_X", "CRTC_Y", "CRTC_W", "CRTC_H", "CRTC_ID", "MODE_ID"};
        switch (script->ConsumeIntegralInRange(0, rotate_all() ? 4 : 3)) {
        case 0:
        case 1:
            std::memset(prop->name, 0, sizeof prop->name);
            std::memcpy(prop->name, kRotation, sizeof kRotation);
            break;
        case 2:
            // "rotation" going on to fill the field, with no zero byte.
            std::memset(prop->name, 'x', sizeof prop->name);
            std::memcpy(prop->name, kRotation, sizeof kRotation - 1);
            break;
        case 3:
            // Any 32 bytes, with or without a zero among them.
            script->ConsumeData(prop->name, sizeof prop->name);
            break;
        default: {
            const char* name = kMapped[script->ConsumeIntegralInRange<std::size_t>(0, std::size(kMapped) - 1)];
            std::memset(prop->name, 0, sizeof prop->name);
            std::memcpy(prop->name, name, std::strlen(name));
            break;
        }
        }
        call.prop_id = prop->prop_id;
        call.rotation_name = std::memcmp(prop->name, kRotation, sizeof kRotation) == 0;
        prop->flags = script->ConsumeIntegral<std::uint32_t>();
        fill<std::uint64_t>(prop->values_ptr, prop->count_values);
        fill<drm_mode_property_enum>(prop->enum_blob_ptr, prop->count_enum_blobs);
        prop->count_values = reported_count();
        prop->count_enum_blobs = reported_count();
        break;
    }
    case DRM_IOCTL_MODE_ATOMIC: {
        // The kernel reads every list the commit names, as long as it says.
        const auto* commit = static_cast<const drm_mode_atomic*>(arg);
        const auto* objs = user_list<const std::uint32_t>(commit->objs_ptr);
        const auto* counts = user_list<const std::uint32_t>(commit->count_props_ptr);
        std::uint64_t props = 0;
        volatile std::uint32_t sink = 0;
        for (std::uint32_t i = 0; i < commit->count_objs; ++i) {
            sink = sink + objs[i];
            props += counts[i];
        }
        const auto* ids = user_list<const std::uint32_t>(commit->props_ptr);
        const auto* values = user_list<const std::uint64_t>(commit->prop_values_ptr);
        for (std::uint64_t i = 0; i < props; ++i) {
            sink = sink + ids[i] + static_cast<std::uint32_t>(values[i]);
        }
        call.objects = commit->count_objs;
        if (props == 1) {
            call.prop_id = ids[0];
            call.value = values[0];
        }
        break;
    }
    case DRM_IOCTL_OMAP_GEM_NEW:
        call.handle = script->ConsumeIntegral<std::uint32_t>();
        static_cast<drm_omap_gem_new*>(arg)->handle = call.handle;
        break;
    case DRM_IOCTL_MODE_SETCRTC: {
        const auto* crtc = static_cast<const drm_mode_crtc*>(arg);
        call.hdisplay = crtc->mode.hdisplay;
        call.vdisplay = crtc->mode.vdisplay;
        break;
    }
    case DRM_IOCTL_MODE_GETCRTC: {
        auto* crtc = static_cast<drm_mode_crtc*>(arg);
        script->ConsumeData(&crtc->mode, sizeof crtc->mode);
        crtc->fb_id = script->ConsumeIntegral<std::uint32_t>();
        crtc->mode_valid = script->ConsumeIntegral<std::uint32_t>();
        call.hdisplay = crtc->mode.hdisplay;
        call.vdisplay = crtc->mode.vdisplay;
        break;
    }
    case DRM_IOCTL_MODE_ADDFB:
        static_cast<drm_mode_fb_cmd*>(arg)->fb_id = script->ConsumeIntegral<std::uint32_t>();
        break;
    case DRM_IOCTL_SET_CLIENT_CAP:
        break;
    case DRM_IOCTL_MODE_OBJ_SETPROPERTY:
        call.prop_id = static_cast<const drm_mode_obj_set_property*>(arg)->prop_id;
        call.value = static_cast<const drm_mode_obj_set_property*>(arg)->value;
        break;
    default:
        // Any other request that hands the kernel a structure to write:
        // written over, every byte the request number says.
        if ((request >> 30) & 2U) {
            script->ConsumeData(arg, size_of(request));
        }
        break;
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void scripted_kernel_use(FuzzedDataProvider* next_script) {
    script = next_script;
    log_entries.clear();
    refused.clear();
}

__attribute__((visibility("default"))) void scripted_kernel_refuse(const void* address) {
    refused.push_back(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)));
}

__attribute__((visibility("default"))) std::size_t scripted_kernel_log(const KernelCall** calls) {
    *calls = log_entries.data();
    return log_entries.size();
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (script == nullptr) {
        static ioctl_fn next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
        return next != nullptr ? next(fd, request, arg) : (errno = ENOSYS, -1);
    }
    KernelCall call{};
    call.request = request;
    call.arg = arg;
    if ((arg == nullptr && size_of(request) != 0) || (arg != nullptr && names_refused_list(request, arg))) {
        call.result = -1;
        call.error = EFAULT;
    } else {
        if (arg != nullptr) {
            answer(request, arg, call);
        }
        // Mostly success; a failure may still have filled in part.
        if ((script->ConsumeIntegral<std::uint8_t>() & 3U) == 3U) {
            call.result = -1;
            call.error = script->ConsumeIntegralInRange(1, 133);
        }
    }
    log_entries.push_back(call);
    errno = call.error;
    return call.result;
}

}  // extern "C"
