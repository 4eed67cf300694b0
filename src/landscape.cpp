// With ROTATE_ALL on, one landscape display on every road a client takes:
// connector modes, mode blobs, plane positions and the client's own plane
// rotations are mapped between the client's landscape view and the panel's
// own orientation, turned 270 degrees counter-clockwise by the rotation pass,
// and a connector's panel orientation reads Normal, as that display is.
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
constexpr unsigned kKnownPlanes = 16;
constexpr unsigned kKnownWidths = 16;
constexpr std::uint32_t kPlaneIdBits = 24;
constexpr std::uint8_t kUnknownMask = 0xff;

// What the mapping needs to know of a property, by its name.
enum class Kind : std::uint8_t {
    other = 1,
    crtc_x,
    crtc_y,
    crtc_w,
    crtc_h,
    crtc_id,
    rotation,
    mode_id,
    fb_id,
    panel_orientation,
};

struct Property {
    Kind kind;
    std::uint8_t rotations;  // bits the plane supports, for a rotation
};

// Properties seen, one word each so that threads need no lock: the id, the
// descriptor (ids are the device's), the kind and the supported rotations.
// The caches below are read and written relaxed: a word is whole on its own,
// and a lost or late one costs one more query, never a wrong answer.
std::array<std::uint64_t, kKnownProperties> known_properties{};
unsigned next_property_slot;
// Mode blobs: the id and the descriptor.
std::array<std::uint64_t, kKnownBlobs> known_blobs{};
unsigned next_blob_slot;
// Planes' rotation properties: the descriptor, the plane's id and the
// property's (0 for none), 16, 24 and 24 bits; larger ids are not kept.
std::array<std::uint64_t, kKnownPlanes> known_planes{};
unsigned next_plane_slot;

constexpr std::uint64_t property_key(int fd, std::uint32_t id) {
    return (static_cast<std::uint64_t>(id) << 16) | static_cast<std::uint64_t>(fd);
}

Kind kind_of(const char (&name)[kPropNameLen]) {
    struct Named {
        const char* name;
        std::size_t size;
        Kind kind;
    };
    static constexpr std::array<Named, 9> kNames{{
        {"CRTC_X", sizeof "CRTC_X", Kind::crtc_x},
        {"CRTC_Y", sizeof "CRTC_Y", Kind::crtc_y},
        {"CRTC_W", sizeof "CRTC_W", Kind::crtc_w},
        {"CRTC_H", sizeof "CRTC_H", Kind::crtc_h},
        {"CRTC_ID", sizeof "CRTC_ID", Kind::crtc_id},
        {"rotation", sizeof "rotation", Kind::rotation},
        {"MODE_ID", sizeof "MODE_ID", Kind::mode_id},
        {"FB_ID", sizeof "FB_ID", Kind::fb_id},
        {"panel orientation", sizeof "panel orientation", Kind::panel_orientation},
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
    int ret = own_request(fd, kGetProperty, &query);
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

// Panel widths of the modes rectangles are turned on, so that plane moves
// and commits in a steady state make no request of the library's own: a
// CRTC's, as its last SETCRTC or GETCRTC through the library left it, and
// a mode blob's that the client created here (it cannot change until the
// client destroys it). Unlike the caches above, a word kept too long would
// be wrong, so a CRTC's is dropped wherever its mode may change: a commit
// naming its MODE_ID, and SET_MASTER (another master may have set a mode
// meanwhile). Each word: the descriptor (15 bits), CRTC or blob (1), the id
// (32), the width (16).
enum class Sized : std::uint8_t { crtc, blob };
std::array<std::uint64_t, kKnownWidths> known_widths{};
unsigned next_width_slot;

constexpr std::uint64_t width_key(int fd, Sized what, std::uint32_t id) {
    return (static_cast<std::uint64_t>(fd) << 33) | (static_cast<std::uint64_t>(what) << 32) | id;
}
bool width_keyable(int fd, std::uint32_t id) { return fd >= 0 && fd <= 0x7fff && id != 0; }

std::uint32_t known_width(int fd, Sized what, std::uint32_t id) {
    if (!width_keyable(fd, id)) {
        return 0;
    }
    const std::uint64_t key = width_key(fd, what, id);
    for (const std::uint64_t& slot : known_widths) {
        const std::uint64_t entry = __atomic_load_n(&slot, __ATOMIC_RELAXED);
        if (entry != 0 && (entry >> 16) == key) {
            return static_cast<std::uint32_t>(entry & 0xffff);
        }
    }
    return 0;
}

void forget_width(int fd, Sized what, std::uint32_t id) {
    if (!width_keyable(fd, id)) {
        return;
    }
    const std::uint64_t key = width_key(fd, what, id);
    for (std::uint64_t& slot : known_widths) {
        std::uint64_t entry = __atomic_load_n(&slot, __ATOMIC_RELAXED);
        if (entry != 0 && (entry >> 16) == key) {
            __atomic_compare_exchange_n(&slot, &entry, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        }
    }
}

// A width of 0 (no mode) or past 16 bits is not kept, and drops the old one.
void remember_width(int fd, Sized what, std::uint32_t id, std::uint32_t width) {
    forget_width(fd, what, id);
    if (!width_keyable(fd, id) || width == 0 || width > 0xffff) {
        return;
    }
    unsigned slot = __atomic_fetch_add(&next_width_slot, 1U, __ATOMIC_RELAXED) % kKnownWidths;
    __atomic_store_n(&known_widths[slot], (width_key(fd, what, id) << 16) | width, __ATOMIC_RELAXED);
}

void forget_crtc_widths(int fd) {
    for (std::uint64_t& slot : known_widths) {
        std::uint64_t entry = __atomic_load_n(&slot, __ATOMIC_RELAXED);
        const std::uint64_t key = entry >> 16;
        if (entry != 0 && (key >> 33) == static_cast<std::uint64_t>(fd) && ((key >> 32) & 1) == 0) {
            __atomic_compare_exchange_n(&slot, &entry, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        }
    }
}

// The plane rectangle's width on the panel, turned: the CRTC's own mode
// width. 0 when the CRTC has no mode or cannot be read.
std::uint32_t crtc_panel_width(int fd, std::uint32_t crtc_id) {
    const std::uint32_t known = known_width(fd, Sized::crtc, crtc_id);
    if (known != 0) {
        return known;
    }
    drm_mode_crtc crtc{};
    crtc.crtc_id = crtc_id;
    int ret = own_request(fd, kGetCrtc, &crtc);
    const std::uint32_t width = ret == 0 && crtc.mode_valid != 0 ? crtc.mode.hdisplay : 0;
    remember_width(fd, Sized::crtc, crtc_id, width);
    return width;
}

// The width of a blob's mode as it reaches the kernel. 0 when it is no mode.
std::uint32_t blob_panel_width(int fd, std::uint32_t blob_id) {
    const std::uint32_t known = known_width(fd, Sized::blob, blob_id);
    if (known != 0) {
        return known;
    }
    drm_mode_modeinfo mode{};
    drm_mode_get_blob blob{};
    blob.blob_id = blob_id;
    blob.length = sizeof mode;
    blob.data = address_of(&mode);
    int ret = own_request(fd, kGetPropBlob, &blob);
    return ret == 0 && blob.length == sizeof mode && well_formed(mode) ? mode.hdisplay : 0;
}

std::uint32_t plane_crtc(int fd, std::uint32_t plane_id) {
    drm_mode_get_plane plane{};
    plane.plane_id = plane_id;
    int ret = own_request(fd, kGetPlane, &plane);
    return ret == 0 ? plane.crtc_id : 0;
}

// The id of a plane's rotation property, 0 when it has none or its
// properties cannot be listed: from the kernel the first time.
std::uint32_t plane_rotation(int fd, std::uint32_t plane_id) {
    constexpr std::uint64_t kIdMask = (std::uint64_t{1} << kPlaneIdBits) - 1;
    const bool cacheable = fd >= 0 && fd <= 0xffff && plane_id <= kIdMask;
    const std::uint64_t key = (static_cast<std::uint64_t>(fd) << kPlaneIdBits) | plane_id;
    if (cacheable) {
        for (const std::uint64_t& slot : known_planes) {
            const std::uint64_t entry = __atomic_load_n(&slot, __ATOMIC_RELAXED);
            if (entry != 0 && (entry >> kPlaneIdBits) == key) {
                return static_cast<std::uint32_t>(entry & kIdMask);
            }
        }
    }
    std::array<std::uint32_t, kValueCapacity> ids{};
    std::array<std::uint64_t, kValueCapacity> values{};
    drm_mode_obj_get_properties props{};
    props.obj_id = plane_id;
    props.obj_type = kObjectPlane;
    props.count_props = kValueCapacity;
    props.props_ptr = address_of(ids.data());
    props.prop_values_ptr = address_of(values.data());
    if (own_request(fd, kObjGetProperties, &props) != 0) {
        return 0;
    }
    std::uint32_t found = 0;
    const std::uint32_t listed = props.count_props < kValueCapacity ? props.count_props : kValueCapacity;
    for (std::uint32_t i = 0; i < listed && found == 0; ++i) {
        found = property(fd, ids[i]).kind == Kind::rotation ? ids[i] : 0;
    }
    if (cacheable && found <= kIdMask) {
        unsigned slot = __atomic_fetch_add(&next_plane_slot, 1U, __ATOMIC_RELAXED) % kKnownPlanes;
        __atomic_store_n(&known_planes[slot], (key << kPlaneIdBits) | found, __ATOMIC_RELAXED);
    }
    return found;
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

bool is_plane(int fd, std::uint32_t id) {
    drm_mode_get_plane plane{};
    plane.plane_id = id;
    return own_request(fd, kGetPlane, &plane) == 0;
}

bool is_crtc(int fd, std::uint32_t id) {
    drm_mode_crtc crtc{};
    crtc.crtc_id = id;
    return own_request(fd, kGetCrtc, &crtc) == 0;
}

constexpr unsigned kKinds = static_cast<unsigned>(Kind::panel_orientation) + 1;

// An object of a commit as the kernel leaves it: every entry that lists it
// is set in turn on the same state, so of each property the value listed
// last wins, whichever entry it is in.
struct CommitObject {
    std::uint32_t id;
    std::uint32_t last_entry;    // the last entry that lists it
    std::array<int, kKinds> at;  // index of each Kind's last value, -1 when not set
};

int index_of(const CommitObject& o, Kind k) { return o.at[static_cast<unsigned>(k)]; }

// A commit as the library reads it, in its own storage: the client's lists,
// the values as they will reach the kernel, and the objects they set.
struct Commit {
    std::uint32_t entries;
    std::uint32_t total;
    std::array<std::uint32_t, kCommitObjects> objs;
    std::array<std::uint32_t, kCommitObjects> counts;
    std::array<std::uint32_t, kCommitProperties> props;
    std::array<std::uint64_t, kCommitProperties> values;
    std::array<std::uint8_t, kCommitProperties> rotations;
    std::uint32_t count_objects;
    std::array<CommitObject, kCommitObjects> objects;
};

// The client's lists, as far as the kernel reads them: two reads, since the
// property lists' length is the sum of the counts, and the process id once. False when they are more
// than the storage holds or not all readable, for the kernel to answer.
bool read_commit(const drm_mode_atomic& arg, Commit* c) {
    if (arg.count_objs == 0 || arg.count_objs > kCommitObjects) {
        return false;
    }
    c->entries = arg.count_objs;
    const long self = this_process();
    const std::size_t list = c->entries * sizeof(std::uint32_t);
    const ClientRead objects[] = {{c->objs.data(), arg.objs_ptr, list}, {c->counts.data(), arg.count_props_ptr, list}};
    if (!read_client(self, objects, 2)) {
        return false;
    }
    c->total = 0;
    for (std::uint32_t i = 0; i < c->entries; ++i) {
        if (c->counts[i] > kCommitProperties - c->total) {
            return false;
        }
        c->total += c->counts[i];
    }
    const ClientRead properties[] = {{c->props.data(), arg.props_ptr, c->total * sizeof(std::uint32_t)},
                                     {c->values.data(), arg.prop_values_ptr, c->total * sizeof(std::uint64_t)}};
    return read_client(self, properties, 2);
}

// Each entry's properties looked up and gathered on its object. Every
// MODE_ID value is remembered here, whatever becomes of the rest.
void gather_objects(int fd, Commit* c) {
    c->count_objects = 0;
    std::uint32_t j = 0;
    for (std::uint32_t i = 0; i < c->entries; ++i) {
        std::uint32_t k = 0;
        while (k < c->count_objects && c->objects[k].id != c->objs[i]) {
            ++k;
        }
        CommitObject& o = c->objects[k];
        if (k == c->count_objects) {
            o.id = c->objs[i];
            o.at.fill(-1);
            ++c->count_objects;
        }
        o.last_entry = i;
        for (const std::uint32_t end = j + c->counts[i]; j < end; ++j) {
            const Property p = property(fd, c->props[j]);
            o.at[static_cast<unsigned>(p.kind)] = static_cast<int>(j);
            c->rotations[j] = p.rotations;
            if (p.kind == Kind::mode_id) {
                remember_mode_blob(fd, c->values[j]);
            }
        }
    }
}

const CommitObject* find_object(const Commit& c, std::uint32_t id) {
    for (std::uint32_t k = 0; k < c.count_objects; ++k) {
        if (c.objects[k].id == id) {
            return &c.objects[k];
        }
    }
    return nullptr;
}

// The panel width of the mode a CRTC has once the commit is applied: its
// MODE_ID in the commit, else the one it has. 0 for none.
std::uint32_t commit_crtc_width(int fd, const Commit& c, std::uint32_t crtc) {
    const CommitObject* o = find_object(c, crtc);
    if (o == nullptr || index_of(*o, Kind::mode_id) < 0) {
        return crtc_panel_width(fd, crtc);
    }
    const std::uint64_t blob = c.values[static_cast<unsigned>(index_of(*o, Kind::mode_id))];
    return blob != 0 && blob <= UINT32_MAX ? blob_panel_width(fd, static_cast<std::uint32_t>(blob)) : 0;
}

bool in_range(std::int64_t v, std::int64_t low, std::int64_t high) { return v >= low && v <= high; }

enum class RectTurn : std::uint8_t { none, turned, unmapped };

// An object's CRTC_X, _Y, _W and _H turned on the mode of the CRTC it will
// be on. Unmapped when the commit must go untouched: part of a rectangle
// (the rest is the plane's, not guessed), no mode to turn it on, or values
// the kernel refuses.
RectTurn turn_commit_rect(int fd, Commit* c, const CommitObject& o) {
    const std::array<int, 4> at{index_of(o, Kind::crtc_x), index_of(o, Kind::crtc_y), index_of(o, Kind::crtc_w),
                                index_of(o, Kind::crtc_h)};
    const bool any = at[0] >= 0 || at[1] >= 0 || at[2] >= 0 || at[3] >= 0;
    const bool all = at[0] >= 0 && at[1] >= 0 && at[2] >= 0 && at[3] >= 0;
    if (!any) {
        return RectTurn::none;
    }
    if (!all) {
        return RectTurn::unmapped;
    }
    std::uint32_t crtc = 0;
    if (index_of(o, Kind::crtc_id) >= 0) {
        const std::uint64_t value = c->values[static_cast<unsigned>(index_of(o, Kind::crtc_id))];
        crtc = value <= UINT32_MAX ? static_cast<std::uint32_t>(value) : 0;
    } else {
        crtc = plane_crtc(fd, o.id);
    }
    if (crtc == 0) {
        return RectTurn::none;  // a plane off: its rectangle means nothing
    }
    std::array<std::int64_t, 4> v{};
    for (unsigned n = 0; n < 4; ++n) {
        v[n] = static_cast<std::int64_t>(c->values[static_cast<unsigned>(at[n])]);
    }
    Rect r{v[0], v[1], v[2], v[3]};
    const std::uint32_t width = commit_crtc_width(fd, *c, crtc);
    if (width == 0 || !in_range(r.x, INT32_MIN, INT32_MAX) || !in_range(r.y, INT32_MIN, INT32_MAX) ||
        !in_range(r.w, 0, UINT32_MAX) || !in_range(r.h, 0, UINT32_MAX) || !turn_rect(&r, width)) {
        return RectTurn::unmapped;
    }
    c->values[static_cast<unsigned>(at[0])] = static_cast<std::uint64_t>(r.x);
    c->values[static_cast<unsigned>(at[1])] = static_cast<std::uint64_t>(r.y);
    c->values[static_cast<unsigned>(at[2])] = static_cast<std::uint64_t>(r.w);
    c->values[static_cast<unsigned>(at[3])] = static_cast<std::uint64_t>(r.h);
    return RectTurn::turned;
}

bool set_nonzero(const Commit& c, const CommitObject& o, Kind k) {
    return index_of(o, k) >= 0 && c.values[static_cast<unsigned>(index_of(o, k))] != 0;
}

// A plane the commit shows (a framebuffer and a CRTC) with no rotation named
// gets the library's turn, composed with nothing: omapdrm puts a plane it
// turns off back at rotate-0, and setting the value it has changes nothing.
// The property goes at the end of the plane's last entry. Added only where
// the plane supports the turn and the storage holds it.
bool add_rotations(int fd, Commit* c) {
    bool added = false;
    for (std::uint32_t k = 0; k < c->count_objects; ++k) {
        const CommitObject& o = c->objects[k];
        if (!set_nonzero(*c, o, Kind::fb_id) || !set_nonzero(*c, o, Kind::crtc_id) ||
            index_of(o, Kind::rotation) >= 0 || c->total == kCommitProperties) {
            continue;
        }
        const std::uint32_t prop = plane_rotation(fd, o.id);
        const std::uint8_t supported = prop != 0 ? property(fd, prop).rotations : kUnknownMask;
        std::uint64_t turn = 0;
        if (supported == kUnknownMask || !compose_rotation(kRotate0, supported, &turn) ||
            (turn & ~std::uint64_t{supported}) != 0) {
            continue;
        }
        std::uint32_t end = 0;
        for (std::uint32_t i = 0; i <= o.last_entry; ++i) {
            end += c->counts[i];
        }
        const std::size_t after = c->total - end;
        // memmove: see turn_mode.
        std::memmove(c->props.data() + end + 1, c->props.data() + end, after * sizeof c->props[0]);
        std::memmove(c->values.data() + end + 1, c->values.data() + end, after * sizeof c->values[0]);
        c->props[end] = prop;
        c->values[end] = turn;
        ++c->counts[o.last_entry];
        ++c->total;
        added = true;
    }
    return added;
}

// The connector's "panel orientation" in a property list the kernel has just
// filled (LISTED entries) reads Normal: the client is shown the landscape
// display the library presents, and must not turn the picture once more.
// The core attaches the property to connectors only, and only where the panel
// says how it is mounted; where it is not listed nothing is added.
void show_panel_upright(int fd, std::uint64_t ids_at, std::uint64_t values_at, std::uint32_t listed) {
    const auto* ids = list_at<const std::uint32_t>(ids_at);
    // Bytes: the kernel takes a value list at any alignment.
    auto* values = list_at<unsigned char>(values_at);
    if (ids == nullptr || values == nullptr) {
        return;
    }
    for (std::uint32_t i = 0; i < listed; ++i) {
        if (property(fd, ids[i]).kind == Kind::panel_orientation) {
            const std::uint64_t normal = kPanelOrientationNormal;
            std::memcpy(values + std::size_t{i} * sizeof normal, &normal, sizeof normal);
        }
    }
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
        // memmove: a copy of a size known only now would bind memcpy, whose
        // symbol version on x86-64 is newer than the oldest glibc's.
        std::memmove(mode->name, own.data(), n + (interlaced ? 2 : 1));
    }
}

int map_connector_modes(int fd, unsigned long request, void* arg, ioctl_fn next) {
    auto* conn = static_cast<drm_mode_get_connector*>(arg);
    const std::uint32_t announced = conn->count_modes;
    const std::uint32_t announced_props = conn->count_props;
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
    // The kernel fills the properties up to the capacity the client gave.
    show_panel_upright(fd, conn->props_ptr, conn->prop_values_ptr,
                       conn->count_props < announced_props ? conn->count_props : announced_props);
    errno = kernel_errno;
    return ret;
}

int map_blob_read(int fd, unsigned long request, void* arg, ioctl_fn next) {
    auto* blob = static_cast<drm_mode_get_blob*>(arg);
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

int map_blob_creation(int fd, unsigned long request, void* arg, ioctl_fn next) {
    auto* blob = static_cast<drm_mode_create_blob*>(arg);
    if (blob->length != sizeof(drm_mode_modeinfo)) {
        return next(fd, request, blob);
    }
    drm_mode_modeinfo mode;
    const ClientRead data{&mode, blob->data, sizeof mode};
    if (!read_client(this_process(), &data, 1)) {
        return next(fd, request, blob);  // the kernel's EFAULT
    }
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
        remember_width(fd, Sized::blob, blob->blob_id, mode.hdisplay);
    }
    errno = kernel_errno;
    return ret;
}

// The id of a blob destroyed may name another blob next.
int map_blob_destruction(int fd, unsigned long request, void* arg, ioctl_fn next) {
    const std::uint32_t id = static_cast<const drm_mode_destroy_blob*>(arg)->blob_id;
    const int ret = next(fd, request, arg);
    const int kernel_errno = errno;
    if (ret == 0) {
        forget_width(fd, Sized::blob, id);
    }
    errno = kernel_errno;
    return ret;
}

// While another file was master it may have set other modes.
int map_set_master(int fd, unsigned long request, void* arg, ioctl_fn next) {
    const int ret = next(fd, request, arg);
    const int kernel_errno = errno;
    if (ret == 0) {
        forget_crtc_widths(fd);
    }
    errno = kernel_errno;
    return ret;
}

int map_plane_rect(int fd, unsigned long request, void* arg, ioctl_fn next) {
    auto* plane = static_cast<drm_mode_set_plane*>(arg);
    if (plane->fb_id == 0) {
        forget_shown_planes();
    } else {
        const int caller_errno = errno;
        turn_named_plane(fd, plane->plane_id, true);
        errno = caller_errno;
    }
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

// A plane's rotation, and a CRTC's (omapdrm's CRTC carries its primary
// plane's rotation property, which sets that plane's).
int map_set_property(int fd, unsigned long request, void* arg, ioctl_fn next) {
    auto* set = static_cast<drm_mode_obj_set_property*>(arg);
    if (set->obj_type != kObjectPlane && set->obj_type != kObjectCrtc && set->obj_type != kObjectAny) {
        return next(fd, request, set);
    }
    const Property prop = property(fd, set->prop_id);
    std::uint64_t value = 0;
    if (prop.kind != Kind::rotation || !compose_rotation(set->value, prop.rotations, &value)) {
        return next(fd, request, set);
    }
    // The kernel finds an object of any type by its id alone.
    if (set->obj_type == kObjectAny && !is_plane(fd, set->obj_id) && !is_crtc(fd, set->obj_id)) {
        return next(fd, request, set);
    }
    drm_mode_obj_set_property composed = *set;
    composed.value = value;
    const int ret = next(fd, request, &composed);
    // The client's own rotation: no turn of the library's goes over it. A
    // CRTC's sets a primary whose id is not at hand.
    const int kernel_errno = errno;
    if (ret == 0 && set->obj_type == kObjectPlane) {
        note_client_rotation(fd, set->obj_id);
    } else if (ret == 0) {
        forget_shown_planes();
    }
    errno = kernel_errno;
    return ret;
}

int map_page_flip(int fd, unsigned long request, void* arg, ioctl_fn next) {
    const int caller_errno = errno;
    // The picture it shows is the one there now: nothing is taken off.
    turn_crtc_primary(fd, static_cast<drm_mode_crtc_page_flip*>(arg)->crtc_id, false);
    errno = caller_errno;
    return next(fd, request, arg);
}

int map_remove_fb(int fd, unsigned long request, void* arg, ioctl_fn next) {
    const int ret = next(fd, request, arg);
    // The planes it showed are off, and omapdrm put them back at rotate-0.
    if (ret == 0) {
        forget_shown_planes();
    }
    return ret;
}

int map_commit(int fd, unsigned long request, void* request_arg, ioctl_fn next) {
    auto* arg = static_cast<drm_mode_atomic*>(request_arg);
    // The lists in the library's storage: what cannot be read is the kernel's to answer.
    Commit c;
    if (!read_commit(*arg, &c)) {
        forget_crtc_widths(fd);  // it may set any mode
        return next(fd, request, arg);
    }
    // The objects as the entries leave them, their MODE_IDs remembered.
    gather_objects(fd, &c);
    for (std::uint32_t k = 0; k < c.count_objects; ++k) {
        if (index_of(c.objects[k], Kind::mode_id) >= 0) {
            forget_width(fd, Sized::crtc, c.objects[k].id);
        }
    }

    // Each object mapped: its rotation composed, its rectangle turned, then
    // the turn added to the planes shown with none.
    bool changed = false;
    for (std::uint32_t k = 0; k < c.count_objects; ++k) {
        const CommitObject& o = c.objects[k];
        if (index_of(o, Kind::rotation) >= 0) {
            const auto j = static_cast<unsigned>(index_of(o, Kind::rotation));
            changed = compose_rotation(c.values[j], c.rotations[j], &c.values[j]) || changed;
        }
        const RectTurn turn = turn_commit_rect(fd, &c, o);
        if (turn == RectTurn::unmapped) {
            return next(fd, request, arg);
        }
        changed = changed || turn == RectTurn::turned;
    }
    const bool added = add_rotations(fd, &c);
    if (!changed && !added) {
        return next(fd, request, arg);
    }

    // The kernel reads the lists from here; the client's pointers are put back.
    const drm_mode_atomic given = *arg;
    arg->prop_values_ptr = address_of(c.values.data());
    if (added) {
        arg->count_props_ptr = address_of(c.counts.data());
        arg->props_ptr = address_of(c.props.data());
    }
    int ret = next(fd, request, arg);
    int kernel_errno = errno;
    arg->count_props_ptr = given.count_props_ptr;
    arg->props_ptr = given.props_ptr;
    arg->prop_values_ptr = given.prop_values_ptr;
    errno = kernel_errno;
    return ret;
}

bool is_landscape_request(unsigned long request) {
    for (const LandscapeMapping& m : kLandscapeMappings) {
        if (m.request == request) {
            return true;
        }
    }
    return false;
}

int landscape_request(int fd, unsigned long request, void* arg, ioctl_fn next, int caller_errno) {
    errno = caller_errno;
    for (const LandscapeMapping& m : kLandscapeMappings) {
        if (m.request == request) {
            return m.map(fd, request, arg, next);
        }
    }
    return next(fd, request, arg);
}

int landscape_set_crtc(int fd, unsigned long request, drm_mode_crtc* crtc, ioctl_fn next, int caller_errno) {
    trace_mode("mode_setcrtc", &crtc->mode);
    drm_mode_crtc turned = *crtc;
    turn_mode(&turned.mode);
    if (crtc->mode_valid == 0 || crtc->fb_id == 0) {
        forget_shown_planes();
    } else {
        // The framebuffer it brings replaces what the primary shows, unless
        // it is the one shown now (-1).
        turn_crtc_primary(fd, crtc->crtc_id, crtc->fb_id != UINT32_MAX);
    }
    errno = caller_errno;
    const int ret = forward_set_crtc(fd, request, &turned, next, caller_errno);
    const int kernel_errno = errno;
    if (ret == 0) {
        remember_width(fd, Sized::crtc, crtc->crtc_id, crtc->mode_valid != 0 ? turned.mode.hdisplay : 0);
    }
    errno = kernel_errno;
    return ret;
}

void landscape_got_crtc(int fd, const drm_mode_crtc* crtc) {
    remember_width(fd, Sized::crtc, crtc->crtc_id, crtc->mode_valid != 0 ? crtc->mode.hdisplay : 0);
}

void landscape_got_properties(int fd, const drm_mode_obj_get_properties* props, std::uint32_t capacity, int result) {
    if (result != 0) {
        return;
    }
    const std::uint32_t listed = props->count_props < capacity ? props->count_props : capacity;
    // The kernel finds an object of any type by its id alone.
    if (props->obj_type == kObjectConnector || props->obj_type == kObjectAny) {
        show_panel_upright(fd, props->props_ptr, props->prop_values_ptr, listed);
        return;
    }
    if (props->obj_type != kObjectCrtc) {
        return;
    }
    const auto* ids = list_at<const std::uint32_t>(props->props_ptr);
    const auto* values = list_at<const std::uint64_t>(props->prop_values_ptr);
    if (ids == nullptr || values == nullptr) {
        return;
    }
    for (std::uint32_t i = 0; i < listed; ++i) {
        if (property(fd, ids[i]).kind == Kind::mode_id) {
            remember_mode_blob(fd, values[i]);
        }
    }
}

}  // namespace shim
