// With ROTATE_ALL on, one landscape display on every road a client takes:
// connector modes, mode blobs, plane positions and the client's own plane
// rotations are mapped between the client's landscape view and the panel's
// own orientation, turned 270 degrees counter-clockwise by the rotation pass.
//
// The client's memory stays the client's. What must change on the way to the
// kernel is copied into fixed storage on this stack and the request points at
// the copy for the call; the client's pointer is put back after it, failed or
// not, since libdrm repeats a request with the same structure on EINTR and
// EAGAIN. Only what the kernel answers is changed in place. Whatever cannot
// be mapped soundly (more than the fixed storage holds, an object or a
// property the kernel does not describe, a mode that is not well formed) is
// forwarded untouched.
//
// A blob holds a mode when the library saw its id as the value of a CRTC's
// MODE_ID property (in the client's property list of a CRTC or in its atomic
// commit) or made it itself from a mode the client created, and it is exactly
// one struct drm_mode_modeinfo long with ordered timings. A blob the client
// creates is taken for a mode when it is exactly that long and, with its
// visible sizes exchanged, is a well-formed mode: a landscape mode of this
// display, which the panel only takes turned back.

#include "shim.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace shim {

namespace {

using namespace drm_commands;

constexpr unsigned kCommitObjects = 32;
constexpr unsigned kCommitProperties = 128;
constexpr unsigned kKnownProperties = 64;
constexpr unsigned kKnownBlobs = 16;
constexpr std::uint8_t kUnknownMask = 0xff;

// What the mapping needs to know of a property, by its name.
enum class Kind : std::uint8_t { other = 1, crtc_x, crtc_y, crtc_w, crtc_h, crtc_id, rotation, mode_id };

struct Property {
    Kind kind;
    std::uint8_t rotations;  // bits the plane supports, for a rotation
};

// Properties seen, one word each so that threads need no lock: the id, the
// descriptor (ids are the device's), the kind and the supported rotations.
// A lost race costs one more query.
std::array<std::uint64_t, kKnownProperties> known_properties{};
unsigned next_property_slot;
// Mode blobs: the id and the descriptor.
std::array<std::uint64_t, kKnownBlobs> known_blobs{};
unsigned next_blob_slot;

constexpr std::uint64_t property_key(int fd, std::uint32_t id) {
    return (static_cast<std::uint64_t>(id) << 16) | static_cast<std::uint64_t>(fd);
}

Kind kind_of(const char (&name)[kPropNameLen]) {
    struct Named {
        const char* name;
        std::size_t size;
        Kind kind;
    };
    static constexpr std::array<Named, 7> kNames{{
        {"CRTC_X", sizeof "CRTC_X", Kind::crtc_x},
        {"CRTC_Y", sizeof "CRTC_Y", Kind::crtc_y},
        {"CRTC_W", sizeof "CRTC_W", Kind::crtc_w},
        {"CRTC_H", sizeof "CRTC_H", Kind::crtc_h},
        {"CRTC_ID", sizeof "CRTC_ID", Kind::crtc_id},
        {"rotation", sizeof "rotation", Kind::rotation},
        {"MODE_ID", sizeof "MODE_ID", Kind::mode_id},
    }};
    // Terminator included: a longer name, or one with no zero byte, is another.
    for (const Named& n : kNames) {
        if (std::memcmp(name, n.name, n.size) == 0) {
            return n.kind;
        }
    }
    return Kind::other;
}

// The kind of a property, from the kernel the first time. An id the kernel
// does not describe is other: a request naming it is the kernel's to refuse.
Property property(int fd, std::uint32_t id) {
    const bool cacheable = fd >= 0 && fd <= 0xffff && id != 0;
    if (cacheable) {
        const std::uint64_t key = property_key(fd, id);
        for (const std::uint64_t& slot : known_properties) {
            std::uint64_t entry = __atomic_load_n(&slot, __ATOMIC_RELAXED);
            if ((entry >> 16) == key) {
                return {static_cast<Kind>((entry >> 8) & 0xff), static_cast<std::uint8_t>(entry & 0xff)};
            }
        }
    }

    std::array<std::uint64_t, kValueCapacity> values{};
    std::array<drm_mode_property_enum, kEnumCapacity> enums{};
    drm_mode_get_property query{};
    query.prop_id = id;
    query.values_ptr = address_of(values.data());
    query.count_values = kValueCapacity;
    query.enum_blob_ptr = address_of(enums.data());
    query.count_enum_blobs = kEnumCapacity;
    int ret = own_ioctl(fd, kGetProperty, &query);
    if (ret != 0) {
        return {Kind::other, kUnknownMask};
    }
    Property found{kind_of(query.name), kUnknownMask};
    // The kernel lists the enums all or none; a rotation's are bit numbers.
    if (found.kind == Kind::rotation && query.count_enum_blobs <= kEnumCapacity) {
        found.rotations = 0;
        for (std::uint32_t i = 0; i < query.count_enum_blobs; ++i) {
            if (enums[i].value < 8) {
                found.rotations = static_cast<std::uint8_t>(found.rotations | (1U << enums[i].value));
            }
        }
    }
    if (cacheable) {
        unsigned slot = __atomic_fetch_add(&next_property_slot, 1U, __ATOMIC_RELAXED) % kKnownProperties;
        std::uint64_t entry =
            (property_key(fd, id) << 16) | (static_cast<std::uint64_t>(found.kind) << 8) | found.rotations;
        __atomic_store_n(&known_properties[slot], entry, __ATOMIC_RELAXED);
    }
    return found;
}

constexpr std::uint64_t blob_key(int fd, std::uint32_t id) {
    return (static_cast<std::uint64_t>(id) << 32) | static_cast<std::uint32_t>(fd);
}

bool is_mode_blob_key(std::uint64_t key) {
    for (const std::uint64_t& slot : known_blobs) {
        if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == key) {
            return true;
        }
    }
    return false;
}

void remember_mode_blob(int fd, std::uint64_t id) {
    if (id == 0 || id > UINT32_MAX || fd < 0 || is_mode_blob_key(blob_key(fd, static_cast<std::uint32_t>(id)))) {
        return;
    }
    unsigned slot = __atomic_fetch_add(&next_blob_slot, 1U, __ATOMIC_RELAXED) % kKnownBlobs;
    __atomic_store_n(&known_blobs[slot], blob_key(fd, static_cast<std::uint32_t>(id)), __ATOMIC_RELAXED);
}

bool is_mode_blob(int fd, std::uint32_t id) { return fd >= 0 && id != 0 && is_mode_blob_key(blob_key(fd, id)); }

// Timings in the order the kernel requires, and a terminated name.
bool well_formed(const drm_mode_modeinfo& m) {
    return m.hdisplay != 0 && m.vdisplay != 0 && m.hdisplay <= m.hsync_start && m.hsync_start <= m.hsync_end &&
           m.hsync_end <= m.htotal && m.vdisplay <= m.vsync_start && m.vsync_start <= m.vsync_end &&
           m.vsync_end <= m.vtotal && std::memchr(m.name, '\0', sizeof m.name) != nullptr;
}

// The plane rectangle's width on the panel, turned: the CRTC's own mode
// width. 0 when the CRTC has no mode or cannot be read.
std::uint32_t crtc_panel_width(int fd, std::uint32_t crtc_id) {
    drm_mode_crtc crtc{};
    crtc.crtc_id = crtc_id;
    int ret = own_ioctl(fd, kGetCrtc, &crtc);
    return ret == 0 && crtc.mode_valid != 0 ? crtc.mode.hdisplay : 0;
}

// The width of a blob's mode as it reaches the kernel. 0 when it is no mode.
std::uint32_t blob_panel_width(int fd, std::uint32_t blob_id) {
    drm_mode_modeinfo mode{};
    drm_mode_get_blob blob{};
    blob.blob_id = blob_id;
    blob.length = sizeof mode;
    blob.data = address_of(&mode);
    int ret = own_ioctl(fd, kGetPropBlob, &blob);
    return ret == 0 && blob.length == sizeof mode && well_formed(mode) ? mode.hdisplay : 0;
}

std::uint32_t plane_crtc(int fd, std::uint32_t plane_id) {
    drm_mode_get_plane plane{};
    plane.plane_id = plane_id;
    int ret = own_ioctl(fd, kGetPlane, &plane);
    return ret == 0 ? plane.crtc_id : 0;
}

// A rectangle in the client's landscape coordinates, on a CRTC whose mode is
// width wide on the panel, turned 270 degrees counter-clockwise with the
// picture: the client's top left corner is the panel's top right.
struct Rect {
    std::int64_t x;
    std::int64_t y;
    std::int64_t w;
    std::int64_t h;
};

bool turn_rect(Rect* r, std::uint32_t panel_width) {
    Rect turned{static_cast<std::int64_t>(panel_width) - r->y - r->h, r->x, r->h, r->w};
    if (turned.x < INT32_MIN || turned.x > INT32_MAX || turned.y < INT32_MIN || turned.y > INT32_MAX || turned.w < 0 ||
        turned.w > UINT32_MAX || turned.h < 0 || turned.h > UINT32_MAX) {
        return false;
    }
    *r = turned;
    return true;
}

// The client's rotation composed with the library's turn, which comes after
// it: reflections first and unchanged, the angle 270 degrees further. Of the
// two equal forms (a half turn is both reflections) the one the plane
// supports; the first if it supports neither, for the kernel to refuse.
// False for what is no rotation (no single angle, unknown bits).
bool compose_rotation(std::uint64_t value, std::uint8_t supported, std::uint64_t* composed) {
    const std::uint64_t angle = value & kRotateMask;
    if ((value & ~(kRotateMask | kReflectMask)) != 0 || angle == 0 || (angle & (angle - 1)) != 0) {
        return false;
    }
    const unsigned quarter = static_cast<unsigned>(__builtin_ctzll(angle));
    const std::uint64_t reflect = value & kReflectMask;
    const std::uint64_t first = (std::uint64_t{1} << ((quarter + 3) % 4)) | reflect;
    const std::uint64_t second = (std::uint64_t{1} << ((quarter + 1) % 4)) | (reflect ^ kReflectMask);
    *composed = first;
    if (supported != kUnknownMask && (first & ~std::uint64_t{supported}) != 0 &&
        (second & ~std::uint64_t{supported}) == 0) {
        *composed = second;
    }
    return true;
}

int get_connector(int fd, unsigned long request, drm_mode_get_connector* conn, ioctl_fn next) {
    const std::uint32_t announced = conn->count_modes;
    int ret = next(fd, request, conn);
    if (ret != 0) {
        return ret;
    }
    int kernel_errno = errno;
    std::uint32_t width_mm = conn->mm_width;
    conn->mm_width = conn->mm_height;
    conn->mm_height = width_mm;
    // The kernel copies the modes all or none: none when there are more than
    // the client made room for.
    auto* modes = list_at<drm_mode_modeinfo>(conn->modes_ptr);
    if (modes != nullptr && conn->count_modes <= announced) {
        for (std::uint32_t i = 0; i < conn->count_modes; ++i) {
            drm_mode_modeinfo mode;
            std::memcpy(&mode, &modes[i], sizeof mode);
            turn_mode(&mode);
            std::memcpy(&modes[i], &mode, sizeof mode);
        }
    }
    errno = kernel_errno;
    return ret;
}

int get_prop_blob(int fd, unsigned long request, drm_mode_get_blob* blob, ioctl_fn next) {
    const std::uint32_t announced = blob->length;
    int ret = next(fd, request, blob);
    if (ret != 0 || announced != sizeof(drm_mode_modeinfo) || blob->length != announced ||
        !is_mode_blob(fd, blob->blob_id)) {
        return ret;
    }
    auto* data = list_at<drm_mode_modeinfo>(blob->data);
    if (data == nullptr) {
        return ret;
    }
    drm_mode_modeinfo mode;
    std::memcpy(&mode, data, sizeof mode);
    if (well_formed(mode)) {
        turn_mode(&mode);
        std::memcpy(data, &mode, sizeof mode);
    }
    return ret;
}

int create_prop_blob(int fd, unsigned long request, drm_mode_create_blob* blob, ioctl_fn next) {
    const auto* data = list_at<const drm_mode_modeinfo>(blob->data);
    if (blob->length != sizeof(drm_mode_modeinfo) || data == nullptr) {
        return next(fd, request, blob);
    }
    drm_mode_modeinfo mode;
    std::memcpy(&mode, data, sizeof mode);
    turn_mode(&mode);
    if (!well_formed(mode)) {
        return next(fd, request, blob);
    }
    const std::uint64_t given = blob->data;
    blob->data = address_of(&mode);
    int ret = next(fd, request, blob);
    int kernel_errno = errno;
    blob->data = given;
    if (ret == 0) {
        remember_mode_blob(fd, blob->blob_id);
    }
    errno = kernel_errno;
    return ret;
}

int set_plane(int fd, unsigned long request, drm_mode_set_plane* plane, ioctl_fn next) {
    if (plane->fb_id == 0 || plane->crtc_id == 0) {
        return next(fd, request, plane);
    }
    const std::uint32_t width = crtc_panel_width(fd, plane->crtc_id);
    Rect r{plane->crtc_x, plane->crtc_y, plane->crtc_w, plane->crtc_h};
    if (width == 0 || !turn_rect(&r, width)) {
        return next(fd, request, plane);
    }
    drm_mode_set_plane turned = *plane;
    turned.crtc_x = static_cast<std::int32_t>(r.x);
    turned.crtc_y = static_cast<std::int32_t>(r.y);
    turned.crtc_w = static_cast<std::uint32_t>(r.w);
    turned.crtc_h = static_cast<std::uint32_t>(r.h);
    return next(fd, request, &turned);
}

int obj_set_property(int fd, unsigned long request, drm_mode_obj_set_property* set, ioctl_fn next) {
    if (set->obj_type != kObjectPlane) {
        return next(fd, request, set);
    }
    const Property prop = property(fd, set->prop_id);
    std::uint64_t value = 0;
    if (prop.kind != Kind::rotation || !compose_rotation(set->value, prop.rotations, &value)) {
        return next(fd, request, set);
    }
    drm_mode_obj_set_property composed = *set;
    composed.value = value;
    return next(fd, request, &composed);
}

// One object of a commit: where its properties are in the lists, and the
// ones the mapping reads.
struct CommitObject {
    std::uint32_t first;
    std::uint32_t count;
    std::array<int, 9> at;  // index of each Kind's value, -1 when not set
};

int atomic_commit(int fd, unsigned long request, drm_mode_atomic* commit, ioctl_fn next) {
    const auto* objs = list_at<const std::uint32_t>(commit->objs_ptr);
    const auto* counts = list_at<const std::uint32_t>(commit->count_props_ptr);
    const auto* props = list_at<const std::uint32_t>(commit->props_ptr);
    const auto* values = list_at<const std::uint64_t>(commit->prop_values_ptr);
    if (commit->count_objs == 0 || commit->count_objs > kCommitObjects || objs == nullptr || counts == nullptr ||
        props == nullptr || values == nullptr) {
        return next(fd, request, commit);
    }
    std::array<std::uint32_t, kCommitObjects> ids{};
    std::array<CommitObject, kCommitObjects> objects{};
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < commit->count_objs; ++i) {
        std::memcpy(&ids[i], &objs[i], sizeof ids[i]);
        std::uint32_t count = 0;
        std::memcpy(&count, &counts[i], sizeof count);
        if (count > kCommitProperties - total) {
            return next(fd, request, commit);
        }
        objects[i].first = total;
        objects[i].count = count;
        objects[i].at.fill(-1);
        total += count;
    }
    std::array<std::uint64_t, kCommitProperties> mapped{};
    // memmove: a copy of a size known only now would bind memcpy, whose
    // symbol version on x86-64 is newer than the oldest glibc's.
    std::memmove(mapped.data(), values, total * sizeof(std::uint64_t));
    std::array<std::uint8_t, kCommitProperties> rotations{};

    for (std::uint32_t i = 0; i < commit->count_objs; ++i) {
        CommitObject& o = objects[i];
        for (std::uint32_t j = o.first; j < o.first + o.count; ++j) {
            std::uint32_t prop_id = 0;
            std::memcpy(&prop_id, &props[j], sizeof prop_id);
            const Property p = property(fd, prop_id);
            o.at[static_cast<unsigned>(p.kind)] = static_cast<int>(j);
            rotations[j] = p.rotations;
        }
    }

    bool changed = false;
    for (std::uint32_t i = 0; i < commit->count_objs; ++i) {
        const CommitObject& o = objects[i];
        auto at = [&o](Kind k) { return o.at[static_cast<unsigned>(k)]; };
        if (at(Kind::mode_id) >= 0) {
            remember_mode_blob(fd, mapped[static_cast<unsigned>(at(Kind::mode_id))]);
        }
        if (at(Kind::rotation) >= 0) {
            auto j = static_cast<unsigned>(at(Kind::rotation));
            changed = compose_rotation(mapped[j], rotations[j], &mapped[j]) || changed;
        }
        const int xi = at(Kind::crtc_x);
        const int yi = at(Kind::crtc_y);
        const int wi = at(Kind::crtc_w);
        const int hi = at(Kind::crtc_h);
        if (xi < 0 && yi < 0 && wi < 0 && hi < 0) {
            continue;
        }
        // Part of a rectangle is turned with the rest of it, which only the
        // plane's state holds: not guessed.
        if (xi < 0 || yi < 0 || wi < 0 || hi < 0) {
            return next(fd, request, commit);
        }
        std::uint32_t crtc = 0;
        if (at(Kind::crtc_id) >= 0) {
            const std::uint64_t value = mapped[static_cast<unsigned>(at(Kind::crtc_id))];
            crtc = value <= UINT32_MAX ? static_cast<std::uint32_t>(value) : 0;
        } else {
            crtc = plane_crtc(fd, ids[i]);
        }
        if (crtc == 0) {
            continue;  // a plane off: its rectangle means nothing
        }
        // The CRTC's mode in this commit, or the one it has.
        std::uint32_t width = 0;
        bool mode_in_commit = false;
        for (std::uint32_t k = 0; k < commit->count_objs; ++k) {
            const int mi = objects[k].at[static_cast<unsigned>(Kind::mode_id)];
            if (ids[k] == crtc && mi >= 0) {
                mode_in_commit = true;
                const std::uint64_t blob = mapped[static_cast<unsigned>(mi)];
                width = blob != 0 && blob <= UINT32_MAX ? blob_panel_width(fd, static_cast<std::uint32_t>(blob)) : 0;
            }
        }
        if (!mode_in_commit) {
            width = crtc_panel_width(fd, crtc);
        }
        const auto x = static_cast<std::int64_t>(mapped[static_cast<unsigned>(xi)]);
        const auto y = static_cast<std::int64_t>(mapped[static_cast<unsigned>(yi)]);
        const auto w = static_cast<std::int64_t>(mapped[static_cast<unsigned>(wi)]);
        const auto h = static_cast<std::int64_t>(mapped[static_cast<unsigned>(hi)]);
        Rect r{x, y, w, h};
        if (width == 0 || x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX || w < 0 || w > UINT32_MAX ||
            h < 0 || h > UINT32_MAX || !turn_rect(&r, width)) {
            return next(fd, request, commit);
        }
        mapped[static_cast<unsigned>(xi)] = static_cast<std::uint64_t>(r.x);
        mapped[static_cast<unsigned>(yi)] = static_cast<std::uint64_t>(r.y);
        mapped[static_cast<unsigned>(wi)] = static_cast<std::uint64_t>(r.w);
        mapped[static_cast<unsigned>(hi)] = static_cast<std::uint64_t>(r.h);
        changed = true;
    }
    if (!changed) {
        return next(fd, request, commit);
    }

    const std::uint64_t given = commit->prop_values_ptr;
    commit->prop_values_ptr = address_of(mapped.data());
    int ret = next(fd, request, commit);
    int kernel_errno = errno;
    commit->prop_values_ptr = given;
    errno = kernel_errno;
    return ret;
}

}  // namespace

void turn_mode(drm_mode_modeinfo* mode) {
    std::array<char, kDisplayModeLen> own{};
    int length = std::snprintf(own.data(), own.size(), "%ux%u", mode->hdisplay, mode->vdisplay);
    const auto n = static_cast<std::size_t>(length);
    bool named =
        std::memcmp(mode->name, own.data(), n) == 0 &&
        (mode->name[n] == '\0' || (mode->name[n] == 'i' && n + 1 < kDisplayModeLen && mode->name[n + 1] == '\0'));
    const bool interlaced = named && mode->name[n] == 'i';
    exchange_mode(mode);
    if (named) {
        // The same digits in another order: the name keeps its length.
        std::snprintf(own.data(), own.size(), "%ux%u%s", mode->hdisplay, mode->vdisplay, interlaced ? "i" : "");
        std::memmove(mode->name, own.data(), n + (interlaced ? 2 : 1));  // see atomic_commit
    }
}

bool is_landscape_request(unsigned long request) {
    switch (request) {
    case kGetConnector:
    case kGetPropBlob:
    case kCreatePropBlob:
    case kSetPlane:
    case kAtomic:
    case kObjSetProperty:
        return true;
    default:
        return false;
    }
}

int landscape_request(int fd, unsigned long request, void* arg, ioctl_fn next, int caller_errno) {
    errno = caller_errno;
    switch (request) {
    case kGetConnector:
        return get_connector(fd, request, static_cast<drm_mode_get_connector*>(arg), next);
    case kGetPropBlob:
        return get_prop_blob(fd, request, static_cast<drm_mode_get_blob*>(arg), next);
    case kCreatePropBlob:
        return create_prop_blob(fd, request, static_cast<drm_mode_create_blob*>(arg), next);
    case kSetPlane:
        return set_plane(fd, request, static_cast<drm_mode_set_plane*>(arg), next);
    case kAtomic:
        return atomic_commit(fd, request, static_cast<drm_mode_atomic*>(arg), next);
    case kObjSetProperty:
        return obj_set_property(fd, request, static_cast<drm_mode_obj_set_property*>(arg), next);
    default:
        return next(fd, request, arg);
    }
}

int landscape_set_crtc(int fd, unsigned long request, drm_mode_crtc* crtc, ioctl_fn next, int caller_errno) {
    trace_mode("mode_setcrtc", &crtc->mode);
    drm_mode_crtc turned = *crtc;
    turn_mode(&turned.mode);
    errno = caller_errno;
    return forward_set_crtc(fd, request, &turned, next, caller_errno);
}

void landscape_got_properties(int fd, const drm_mode_obj_get_properties* props, std::uint32_t capacity, int result) {
    if (result != 0 || props->obj_type != kObjectCrtc) {
        return;
    }
    const auto* ids = list_at<const std::uint32_t>(props->props_ptr);
    const auto* values = list_at<const std::uint64_t>(props->prop_values_ptr);
    if (ids == nullptr || values == nullptr) {
        return;
    }
    const std::uint32_t listed = props->count_props < capacity ? props->count_props : capacity;
    for (std::uint32_t i = 0; i < listed; ++i) {
        if (property(fd, ids[i]).kind == Kind::mode_id) {
            remember_mode_blob(fd, values[i]);
        }
    }
}

}  // namespace shim
