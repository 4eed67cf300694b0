// The scripted kernel: an ioctl that comes after the library in lookup
// order, so the library's own lookup of its next ioctl finds it.

#include "scripted_kernel.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <drm.h>
#include <drm_mode.h>
#include <omap/omap_drm.h>

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

FuzzedDataProvider* script = nullptr;
std::vector<KernelCall> log_entries;
std::vector<std::uint64_t> refused;
std::vector<Applied> applied;

// answer's verdict: the call may still fail at random, as most do.
constexpr int kMayFail = -1;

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

// The kernel's copy_from_user and copy_to_user: false where the caller's
// memory is not there, never a fault. The bytes are then copied once more
// directly, so that AddressSanitizer still sees a list shorter than its
// request says.
bool copy_in(void* to, std::uint64_t from, std::size_t size) {
    if (size == 0) {
        return true;
    }
    iovec local{to, size};
    iovec remote{user_list<void>(from), size};
    if (from == 0 || process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
        return false;
    }
    std::memcpy(to, user_list<const void>(from), size);
    return true;
}

bool copy_out(std::uint64_t to, const void* from, std::size_t size) {
    if (size == 0) {
        return true;
    }
    iovec local{const_cast<void*>(from), size};
    iovec remote{user_list<void>(to), size};
    if (to == 0 || process_vm_writev(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
        return false;
    }
    std::memcpy(user_list<void>(to), from, size);
    return true;
}

// What the device holds, drawn when first asked for (see the header).
struct CrtcHeld {
    int error;
    drm_mode_modeinfo mode;
    std::uint32_t fb_id;
    std::uint32_t mode_valid;
};
struct PlaneHeld {
    int error;
    std::uint32_t crtc_id;
    std::uint32_t fb_id;
};
struct BlobHeld {
    int error;
    std::vector<unsigned char> data;
};
std::map<std::uint32_t, CrtcHeld> crtcs;
std::map<std::uint32_t, PlaneHeld> planes;
std::map<std::uint32_t, BlobHeld> blobs;

template <std::size_t N>
bool is_one_of(std::uint32_t id, const std::uint32_t (&ids)[N]) {
    for (std::uint32_t known : ids) {
        if (id == known) {
            return true;
        }
    }
    return false;
}

int drawn_error() {
    return (script->ConsumeIntegral<std::uint8_t>() & 7U) == 7U ? script->ConsumeIntegralInRange(1, 133) : 0;
}

// Any 68 bytes, or a mode with ordered timings.
drm_mode_modeinfo drawn_mode() {
    drm_mode_modeinfo m{};
    if (script->ConsumeBool()) {
        script->ConsumeData(&m, sizeof m);
        return m;
    }
    auto more = [](std::uint16_t from) {
        return static_cast<std::uint16_t>(from + script->ConsumeIntegralInRange<std::uint16_t>(0, 64));
    };
    m.hdisplay = script->ConsumeIntegralInRange<std::uint16_t>(1, 4096);
    m.vdisplay = script->ConsumeIntegralInRange<std::uint16_t>(1, 4096);
    m.hsync_start = more(m.hdisplay);
    m.hsync_end = more(m.hsync_start);
    m.htotal = more(m.hsync_end);
    m.vsync_start = more(m.vdisplay);
    m.vsync_end = more(m.vsync_start);
    m.vtotal = more(m.vsync_end);
    std::memcpy(m.name, "fuzz", 5);
    return m;
}

// A CRTC the kernel has is always found; its mode may be none.
CrtcHeld drawn_crtc() {
    CrtcHeld held{};
    held.mode = drawn_mode();
    held.fb_id = script->ConsumeIntegral<std::uint32_t>();
    held.mode_valid = script->ConsumeBool() ? 1 : script->ConsumeIntegral<std::uint32_t>();
    return held;
}

// A plane the kernel has is always found.
PlaneHeld drawn_plane() {
    PlaneHeld held{};
    const std::uint32_t on[] = {0, kCrtcs[0], kCrtcs[1], script->ConsumeIntegral<std::uint32_t>()};
    held.crtc_id = on[script->ConsumeIntegralInRange<std::size_t>(0, 3)];
    held.fb_id = script->ConsumeIntegral<std::uint32_t>();
    return held;
}

BlobHeld drawn_blob() {
    BlobHeld held{};
    held.error = drawn_error();
    if (script->ConsumeBool()) {
        const drm_mode_modeinfo mode = drawn_mode();
        held.data.assign(reinterpret_cast<const unsigned char*>(&mode),
                         reinterpret_cast<const unsigned char*>(&mode) + sizeof mode);
    } else {
        held.data = script->ConsumeBytes<unsigned char>(script->ConsumeIntegralInRange<std::size_t>(0, 200));
    }
    return held;
}

// What the device holds of ID, drawn the first time it is asked for.
template <typename Held>
const Held& held_of(std::map<std::uint32_t, Held>& all, std::uint32_t id, Held (*draw)()) {
    auto found = all.find(id);
    if (found == all.end()) {
        found = all.emplace(id, draw()).first;
    }
    return found->second;
}

// A mix of the property id and a salt: what the device says of a property
// is the same every time it is asked.
std::uint32_t mix(std::uint32_t id, std::uint32_t salt) {
    std::uint32_t h = (id ^ (salt * 0x9e3779b9U)) * 0x85ebca6bU;
    h ^= h >> 13;
    h *= 0xc2b2ae35U;
    return h ^ (h >> 16);
}

// GETPROPERTY in the build for ROTATE_ALL: the property's name by its id
// (see the header), its values and enums all or none, as the core copies
// them.
int describe_property(drm_mode_get_property* prop, KernelCall& call) {
    static constexpr const char* kNames[kPropertyCycle] = {
        "FB_ID", "CRTC_X", "CRTC_Y",   "CRTC_W", "CRTC_H", "CRTC_ID", "rotation", "MODE_ID",
        "SRC_X", "ACTIVE", "rotation", nullptr,  nullptr,  nullptr,   "type",     "panel orientation"};
    const std::uint32_t id = prop->prop_id;
    const std::uint32_t slot = id % kPropertyCycle;
    call.prop_id = id;
    if (slot == 13) {
        return ENOENT;
    }
    if (slot == 11) {
        // "rotation" going on to fill the field, with no zero byte.
        std::memset(prop->name, 'x', sizeof prop->name);
        std::memcpy(prop->name, "rotation", 8);
    } else if (slot == 12) {
        for (std::size_t i = 0; i < sizeof prop->name; ++i) {
            prop->name[i] = static_cast<char>(mix(id, static_cast<std::uint32_t>(i)));
        }
    } else {
        std::memset(prop->name, 0, sizeof prop->name);
        std::memcpy(prop->name, kNames[slot], std::strlen(kNames[slot]));
    }
    call.rotation_name = std::memcmp(prop->name, "rotation", sizeof "rotation") == 0;
    prop->flags = mix(id, 100);
    const std::uint32_t values = mix(id, 101) % 8;
    if (prop->count_values >= values) {
        for (std::uint32_t i = 0; i < values; ++i) {
            const std::uint64_t value = mix(id, 200 + i);
            if (!copy_out(prop->values_ptr + i * sizeof value, &value, sizeof value)) {
                return EFAULT;
            }
        }
    }
    prop->count_values = values;
    // A rotation's enums are the bits it supports, rotate-0 always.
    std::uint32_t bits = (mix(id, 102) & 0x3fU) | 1U;
    std::uint32_t enums = 0;
    std::uint64_t numbers[32] = {};
    if (slot == 6 || slot == 10) {
        for (std::uint32_t b = 0; b < 6; ++b) {
            if ((bits & (1U << b)) != 0) {
                numbers[enums++] = b;
            }
        }
    } else {
        enums = mix(id, 103) % 20;
        for (std::uint32_t i = 0; i < enums; ++i) {
            numbers[i] = mix(id, 300 + i);
        }
    }
    if (prop->count_enum_blobs >= enums) {
        for (std::uint32_t i = 0; i < enums; ++i) {
            drm_mode_property_enum entry{};
            entry.value = numbers[i];
            if (!copy_out(prop->enum_blob_ptr + i * sizeof entry, &entry, sizeof entry)) {
                return EFAULT;
            }
        }
    }
    prop->count_enum_blobs = enums;
    return 0;
}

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

// An object's properties in the build for ROTATE_ALL, one of each name but
// the first, ids FIRST on, as the core lists them (up to the room given, the
// full count reported).
int list_properties(std::uint32_t first, std::uint32_t* count_props, std::uint64_t ids_at, std::uint64_t values_at) {
    const std::uint32_t count = kPropertyCycle - 1;
    for (std::uint32_t i = 0; i < count && i < *count_props; ++i) {
        const std::uint32_t id = first + i;
        const std::uint64_t value = mix(id, 400);
        if (!copy_out(ids_at + i * sizeof id, &id, sizeof id) ||
            !copy_out(values_at + i * sizeof value, &value, sizeof value)) {
            return EFAULT;
        }
    }
    *count_props = count;
    return 0;
}

// Plane K of kPlanes has ids K * kPropertyCycle + 1 on.
int list_plane_properties(drm_mode_obj_get_properties* props) {
    const std::uint32_t first = static_cast<std::uint32_t>(
        (std::find(std::begin(kPlanes), std::end(kPlanes), props->obj_id) - std::begin(kPlanes)) * kPropertyCycle + 1);
    return list_properties(first, &props->count_props, props->props_ptr, props->prop_values_ptr);
}

// The build for ROTATE_ALL: the answers to the requests of the landscape
// mapping and to the queries it makes, from what the device holds. Returns
// what answer does, or 0 for a request it leaves to the common answers.
int answer_landscape(unsigned long request, void* arg, KernelCall& call, bool* answered) {
    *answered = true;
    switch (request) {
    case DRM_IOCTL_MODE_GETCONNECTOR: {
        // The modes all or none, as the core copies them: a success has
        // written every one.
        auto* conn = static_cast<drm_mode_get_connector*>(arg);
        const std::uint32_t modes =
            script->ConsumeBool() ? script->ConsumeIntegralInRange<std::uint32_t>(0, 4) : reported_count();
        if (modes <= conn->count_modes) {
            for (std::uint32_t i = 0; i < modes; ++i) {
                drm_mode_modeinfo mode{};
                script->ConsumeData(&mode, sizeof mode);
                if (!copy_out(conn->modes_ptr + i * sizeof mode, &mode, sizeof mode)) {
                    return EFAULT;
                }
            }
        }
        conn->count_modes = modes;
        conn->mm_width = script->ConsumeIntegral<std::uint32_t>();
        conn->mm_height = script->ConsumeIntegral<std::uint32_t>();
        const int listed =
            list_properties(kConnectorProperties, &conn->count_props, conn->props_ptr, conn->prop_values_ptr);
        return listed != 0 ? listed : kMayFail;
    }
    case DRM_IOCTL_MODE_GETPROPBLOB: {
        // The data only into a buffer of exactly its length; the length always.
        auto* blob = static_cast<drm_mode_get_blob*>(arg);
        const BlobHeld& held = held_of(blobs, blob->blob_id, drawn_blob);
        if (held.error != 0) {
            return held.error;
        }
        if (blob->length == held.data.size() && !copy_out(blob->data, held.data.data(), held.data.size())) {
            return EFAULT;
        }
        blob->length = static_cast<std::uint32_t>(held.data.size());
        return 0;
    }
    case DRM_IOCTL_MODE_CREATEPROPBLOB: {
        // Every byte announced is read.
        auto* blob = static_cast<drm_mode_create_blob*>(arg);
        std::vector<unsigned char> data(blob->length);
        if (!copy_in(data.data(), blob->data, data.size())) {
            return EFAULT;
        }
        if (data.size() == sizeof(drm_mode_modeinfo)) {
            drm_mode_modeinfo mode;
            std::memcpy(&mode, data.data(), sizeof mode);
            call.hdisplay = mode.hdisplay;
            call.vdisplay = mode.vdisplay;
        }
        blob->blob_id = script->ConsumeIntegral<std::uint32_t>();
        return kMayFail;
    }
    case DRM_IOCTL_MODE_GETCRTC: {
        auto* crtc = static_cast<drm_mode_crtc*>(arg);
        int error = ENOENT;
        if (is_one_of(crtc->crtc_id, kCrtcs)) {
            const CrtcHeld& held = held_of(crtcs, crtc->crtc_id, drawn_crtc);
            error = held.error;
            if (error == 0) {
                crtc->mode = held.mode;
                crtc->fb_id = held.fb_id;
                crtc->mode_valid = held.mode_valid;
            }
        }
        call.hdisplay = crtc->mode.hdisplay;
        call.vdisplay = crtc->mode.vdisplay;
        return error;
    }
    case DRM_IOCTL_MODE_GETPLANE: {
        auto* plane = static_cast<drm_mode_get_plane*>(arg);
        if (!is_one_of(plane->plane_id, kPlanes)) {
            return ENOENT;
        }
        const PlaneHeld& held = held_of(planes, plane->plane_id, drawn_plane);
        if (held.error == 0) {
            plane->crtc_id = held.crtc_id;
            plane->fb_id = held.fb_id;
        }
        return held.error;
    }
    case DRM_IOCTL_MODE_GETPROPERTY:
        return describe_property(static_cast<drm_mode_get_property*>(arg), call);
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES: {
        // A plane's, or none for what is not one; anything else as before.
        auto* props = static_cast<drm_mode_obj_get_properties*>(arg);
        if (names_refused_list(request, arg) ||
            (props->obj_type != DRM_MODE_OBJECT_PLANE && !is_one_of(props->obj_id, kPlanes))) {
            *answered = false;
            return kMayFail;
        }
        return is_one_of(props->obj_id, kPlanes) ? list_plane_properties(props) : ENOENT;
    }
    case DRM_IOCTL_MODE_SETPLANE: {
        const auto* plane = static_cast<const drm_mode_set_plane*>(arg);
        call.value = static_cast<std::uint32_t>(plane->crtc_x);
        return kMayFail;
    }
    case DRM_IOCTL_MODE_OBJ_SETPROPERTY:
        call.prop_id = static_cast<const drm_mode_obj_set_property*>(arg)->prop_id;
        call.value = static_cast<const drm_mode_obj_set_property*>(arg)->value;
        return kMayFail;
    default:
        *answered = false;
        return kMayFail;
    }
}

// The commit's lists read as the core reads them, every entry set in turn
// on one state: EFAULT when a list is not all there.
int apply_commit(const drm_mode_atomic* commit, KernelCall& call) {
    call.objects = commit->count_objs;
    call.values_ptr = commit->prop_values_ptr;
    std::vector<std::uint32_t> objs(commit->count_objs);
    std::vector<std::uint32_t> counts(commit->count_objs);
    if (!copy_in(objs.data(), commit->objs_ptr, objs.size() * sizeof objs[0]) ||
        !copy_in(counts.data(), commit->count_props_ptr, counts.size() * sizeof counts[0])) {
        return EFAULT;
    }
    std::size_t total = 0;
    for (std::uint32_t count : counts) {
        total += count;
    }
    std::vector<std::uint32_t> ids(total);
    std::vector<std::uint64_t> values(total);
    if (!copy_in(ids.data(), commit->props_ptr, ids.size() * sizeof ids[0]) ||
        !copy_in(values.data(), commit->prop_values_ptr, values.size() * sizeof values[0])) {
        return EFAULT;
    }
    call.applied_first = applied.size();
    std::size_t at = 0;
    for (std::size_t i = 0; i < objs.size(); ++i) {
        for (std::uint32_t j = 0; j < counts[i]; ++j, ++at) {
            bool set = false;
            for (std::size_t k = call.applied_first; k < applied.size() && !set; ++k) {
                if (applied[k].object == objs[i] && applied[k].prop == ids[at]) {
                    applied[k].value = values[at];
                    set = true;
                }
            }
            if (!set) {
                applied.push_back({objs[i], ids[at], values[at]});
            }
        }
    }
    call.applied_count = applied.size() - call.applied_first;
    if (total == 1) {
        call.prop_id = ids[0];
        call.value = values[0];
    }
    return kMayFail;
}

// 0 or an errno the call ends with, or kMayFail.
int answer(unsigned long request, void* arg, KernelCall& call) {
    if (rotate_all()) {
        bool answered = false;
        const int verdict = answer_landscape(request, arg, call, &answered);
        if (answered) {
            return verdict;
        }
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
    case DRM_IOCTL_MODE_ATOMIC:
        return apply_commit(static_cast<const drm_mode_atomic*>(arg), call);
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
    return kMayFail;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void scripted_kernel_use(FuzzedDataProvider* next_script) {
    script = next_script;
    log_entries.clear();
    refused.clear();
    applied.clear();
}

__attribute__((visibility("default"))) const Applied* scripted_kernel_applied() { return applied.data(); }

__attribute__((visibility("default"))) void scripted_kernel_set_blob(std::uint32_t id, const drm_mode_modeinfo& mode) {
    BlobHeld held{};
    held.data.assign(reinterpret_cast<const unsigned char*>(&mode),
                     reinterpret_cast<const unsigned char*>(&mode) + sizeof mode);
    blobs[id] = held;
}

__attribute__((visibility("default"))) void scripted_kernel_forget() {
    crtcs.clear();
    planes.clear();
    blobs.clear();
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
        const int verdict = arg != nullptr ? answer(request, arg, call) : kMayFail;
        // Mostly success; a failure may still have filled in part.
        if (verdict == kMayFail && (script->ConsumeIntegral<std::uint8_t>() & 3U) == 3U) {
            call.result = -1;
            call.error = script->ConsumeIntegralInRange(1, 133);
        } else if (verdict > 0) {
            call.result = -1;
            call.error = verdict;
        }
    }
    log_entries.push_back(call);
    errno = call.error;
    return call.result;
}

}  // extern "C"
