// What the library's units share: the entry's settings and next ioctl, the
// small helpers for the kernel's 64-bit address fields, and each unit's
// functions. Internal only; nothing here is exported.
#pragma once

#include "drm_commands.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

using ioctl_fn = int (*)(int, unsigned long, ...);

extern "C" {
// Everything the entry reads, in one place: it reaches all of it from one
// address. The three exported variables are fields of it (their symbols are
// set in the entry); the library itself uses the structure, hidden, which
// binds when the library is linked: its accesses need no address from the
// GOT, and no other object that exports a variable of the same name can
// capture them.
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
extern ShimState shim_state __attribute__((visibility("hidden")));  // NOLINT(bugprone-dynamic-static-initializers)

// Exported; the library calls them too.
__attribute__((visibility("default"))) void init(void);
__attribute__((visibility("default"))) int test_flag(const char* name);
__attribute__((visibility("default"))) int get_rotation_property_key(int fd, std::uint32_t plane_id);
}

// The library's names for the fields.
inline constexpr ioctl_fn& shim_libc_ioctl = shim_state.libc_ioctl;
inline constexpr int& shim_debug_flag = shim_state.debug_flag;
inline constexpr int& shim_init_done = shim_state.init_done;

namespace shim {

// ROTATE_ALL, read once with the other settings: the landscape mapping of
// connector modes, mode blobs, plane positions and client rotations.
extern int rotate_all __attribute__((visibility("hidden")));  // NOLINT(bugprone-dynamic-static-initializers)

template <typename T>
std::uint64_t address_of(T* list) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(list));
}

// A 64-bit address field turned back into a pointer. An address that does
// not fit this process's pointers cannot be a list of ours to read.
template <typename T>
T* list_at(std::uint64_t address) {
    if (address > UINTPTR_MAX) {
        return nullptr;
    }
    // The kernel's own view of these fields: an address in a 64-bit integer.
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));  // NOLINT(performance-no-int-to-ptr)
}

inline int to_int(std::uint32_t value) { return static_cast<int>(value); }

// The value and enumeration areas of the library's own property queries: the
// enumerations stay inside a 512-byte area at 40 bytes an entry.
inline constexpr unsigned kValueCapacity = 64;
inline constexpr std::size_t kEnumAreaBytes = 512;
inline constexpr unsigned kEnumCapacity = kEnumAreaBytes / sizeof(drm_mode_property_enum);
static_assert(kEnumCapacity == 12);

// One of the library's own requests, made while a client's call is in
// progress, in libdrm's DRM_IOCTL shape: 0, or the kernel's errno negated.
// The client's errno is left as it was.
inline int own_request(int fd, unsigned long request, void* arg) {
    const int saved_errno = errno;
    int ret = shim_libc_ioctl(fd, request, arg) == 0 ? 0 : -errno;
    errno = saved_errno;
    return ret;
}

// A name in the kernel's fixed 32-byte field compared with WANTED,
// terminator included, so a longer name or one with no zero byte never
// matches.
template <std::size_t N>
bool name_is(const char (&name)[drm_commands::kPropNameLen], const char (&wanted)[N]) {
    static_assert(N <= drm_commands::kPropNameLen);
    return std::memcmp(name, wanted, N) == 0;
}

inline void exchange_mode(drm_mode_modeinfo* mode) {
    std::uint16_t width = mode->hdisplay;
    mode->hdisplay = mode->vdisplay;
    mode->vdisplay = width;
}

// client_memory.cpp: a piece of the client's memory, copied into the
// library's own storage.
struct ClientRead {
    void* to;
    std::uint64_t from;
    std::size_t size;
};
// This process's id, asked once per request that reads (a system call).
long this_process();
// Copies all of at most four pieces of process PID (this one), in one system
// call where the kernel allows it, or answers false where the kernel's own
// copy would fail with EFAULT (an address that is null, past this process's
// pointers, or not readable all along), never with a signal. Empty pieces
// are not read. errno is kept.
bool read_client(long pid, const ClientRead* pieces, std::size_t count);

// The library's own lists of planes and of one object's properties.
inline constexpr unsigned kPlaneCapacity = 16;
inline constexpr unsigned kPropertyCapacity = 64;

// Where a walk over a plane's properties stopped.
enum class PropertyWalk { done, list_failed, query_failed };

// A plane's properties (at most kPropertyCapacity) listed and each read in
// the kernel's order: visit(id, value, the kernel's answer, its area of
// kEnumCapacity enumerations) until it returns true. *result is the failed
// request's result.
template <typename Visit>
PropertyWalk walk_plane_properties(int fd, std::uint32_t plane, int* result, Visit visit) {
    std::array<std::uint32_t, kPropertyCapacity> ids{};
    std::array<std::uint64_t, kPropertyCapacity> values{};
    drm_mode_obj_get_properties props{};
    props.obj_id = plane;
    props.obj_type = drm_commands::kObjectPlane;
    props.count_props = kPropertyCapacity;
    props.props_ptr = address_of(ids.data());
    props.prop_values_ptr = address_of(values.data());
    *result = own_request(fd, drm_commands::kObjGetProperties, &props);
    if (*result != 0) {
        return PropertyWalk::list_failed;
    }
    // Only the name and the enumerations' names are looked at; the areas
    // are there for the kernel to fill.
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
        int ret = own_request(fd, drm_commands::kGetProperty, &prop);
        if (ret != 0) {
            *result = ret;
            return PropertyWalk::query_failed;
        }
        if (visit(ids[i], values[i], prop, enum_area.data())) {
            break;
        }
    }
    return PropertyWalk::done;
}

// tiled_buffers.cpp: dumb buffers become tiled ones, then every plane is rotated.
int serve_create_dumb(int fd, drm_mode_create_dumb* dumb, int caller_errno);
// get_rotation_property_key, with the value the plane's rotation has and,
// where the plane lists FB_ID before it (the core lists it among its own,
// first), the framebuffer it shows; fb is left as it is otherwise.
int rotation_property(int fd, std::uint32_t plane_id, std::uint64_t* value, std::uint64_t* fb = nullptr);

// kept_turn.cpp: a refused SETCRTC (ret, errno as the kernel left it): when
// the primary plane lacked its turn, the turn is put back and the SETCRTC
// made again. Returns the answer the client gets.
int set_crtc_refused(int fd, unsigned long request, drm_mode_crtc* crtc, ioctl_fn next, int caller_errno, int ret);

// What turning a plane needs of it.
struct PlaneState {
    bool primary = false;
    bool overlay = false;
    std::uint32_t possible_crtcs = 0;
    std::uint32_t fb_id = 0;
    std::uint32_t rotation_prop = 0;  // 0: none
    std::uint64_t rotation = 0;
    std::uint8_t supported = 0;  // the rotation's bits the plane takes
};
// The plane as the kernel has it now; false when it cannot be read.
bool read_plane(int fd, std::uint32_t plane, PlaneState* state);
// The CRTC's primary plane (0 for none found), with the universal-planes cap
// lent where the descriptor is shown overlays only: give_back_cap after.
std::uint32_t crtc_primary(int fd, std::uint32_t crtc_id, PlaneState* state, bool* lent_cap);
void give_back_cap(int fd, bool lent_cap);
// The plane's rotation set to VALUE with legacy requests. A plane that
// shows a framebuffer is taken off first, only where that one refuses the
// value, or never (the framebuffer must stay). 0, or the errno negated.
enum class TakeOff : std::uint8_t { first, if_refused, never };
int set_plane_rotation(int fd, std::uint32_t plane, const PlaneState& state, std::uint64_t value, TakeOff take_off);
// The same to 270 degrees, its reflection kept.
int turn_plane(int fd, std::uint32_t plane, const PlaneState& state, TakeOff take_off);
inline bool has_quarter_turn(std::uint64_t rotation) {
    return (rotation & (drm_commands::kRotate90 | drm_commands::kRotate270)) != 0;
}

// shown_planes.cpp, with ROTATE_ALL: the planes a SETCRTC, SETPLANE or page
// flip shows turned first, remembered per descriptor; the planes the library
// turned given back when the client leaves the device.
// The library set the plane to 270 from ORIGINAL on FD (the CRTC's primary,
// or crtc 0): remembered at the turn, and given back later.
void note_turned(int fd, std::uint32_t plane, std::uint32_t crtc, std::uint64_t original);
// The client set the plane's rotation itself: it is where the client wants it.
void note_client_rotation(int fd, std::uint32_t plane);
// A plane turned off loses its turn on omapdrm: nothing is known any more.
void forget_shown_planes();
// Before the kernel shows them: the CRTC's primary (a SETCRTC with a
// framebuffer, a page flip) and a plane a SETPLANE names. REPLACES: the
// request brings the framebuffer the plane will show, so what it shows now
// may be taken off for the turn.
void turn_crtc_primary(int fd, std::uint32_t crtc_id, bool replaces);
void turn_named_plane(int fd, std::uint32_t plane, bool replaces);
// The descriptor is being closed, libc's close next.
void descriptor_closing(int fd);
// libc's close looked up, at initialisation.
void resolve_close();
// dlsym(RTLD_NEXT, NAME), bound to the oldest dlsym (tiler_shim.cpp).
void* next_definition(const char* name);

// The client's SETCRTC forwarded: an accepted one costs a test more.
inline int forward_set_crtc(int fd, unsigned long request, drm_mode_crtc* crtc, ioctl_fn next, int caller_errno) {
    int ret = next(fd, request, crtc);
    return ret == 0 ? 0 : set_crtc_refused(fd, request, crtc, next, caller_errno, ret);
}

// traces.cpp: the trace lines of the requests the library reads.
void trace_request(int fd, unsigned long request);
void trace_addfb(const drm_mode_fb_cmd* fb);
void trace_get_property(const drm_mode_get_property* prop);
void trace_obj_get_properties(const drm_mode_obj_get_properties* props, std::uint32_t capacity, int result);
void trace_mode(const char* what, const drm_mode_modeinfo* mode);

// landscape.cpp: with ROTATE_ALL on, the requests the entry leaves to it,
// each with what maps it (kLandscapeMappings), and the extra steps of the
// ones it handles itself.
using mapping_fn = int (*)(int fd, unsigned long request, void* arg, ioctl_fn next);
// A connector's modes, sizes and panel orientation, read back.
int map_connector_modes(int fd, unsigned long request, void* arg, ioctl_fn next);
// A mode blob read back, and one the client creates.
int map_blob_read(int fd, unsigned long request, void* arg, ioctl_fn next);
int map_blob_creation(int fd, unsigned long request, void* arg, ioctl_fn next);
int map_blob_destruction(int fd, unsigned long request, void* arg, ioctl_fn next);
// SET_MASTER: the CRTCs' modes known may have changed meanwhile.
int map_set_master(int fd, unsigned long request, void* arg, ioctl_fn next);
// SETPLANE's rectangle.
int map_plane_rect(int fd, unsigned long request, void* arg, ioctl_fn next);
// A plane's rotation set alone.
int map_set_property(int fd, unsigned long request, void* arg, ioctl_fn next);
// An atomic commit: its mode blobs, rectangles and rotations.
int map_commit(int fd, unsigned long request, void* arg, ioctl_fn next);
// A page flip: the primary turned first. A framebuffer removed: planes off.
int map_page_flip(int fd, unsigned long request, void* arg, ioctl_fn next);
int map_remove_fb(int fd, unsigned long request, void* arg, ioctl_fn next);
struct LandscapeMapping {
    unsigned long request;
    mapping_fn map;
};
inline constexpr std::array<LandscapeMapping, 10> kLandscapeMappings{{
    {drm_commands::kGetConnector, map_connector_modes},
    {drm_commands::kGetPropBlob, map_blob_read},
    {drm_commands::kCreatePropBlob, map_blob_creation},
    {drm_commands::kSetPlane, map_plane_rect},
    {drm_commands::kAtomic, map_commit},
    {drm_commands::kObjSetProperty, map_set_property},
    {drm_commands::kPageFlip, map_page_flip},
    {drm_commands::kRmFb, map_remove_fb},
    {drm_commands::kDestroyPropBlob, map_blob_destruction},
    {drm_commands::kSetMaster, map_set_master},
}};
// The same requests alone, for the entry's table of command numbers.
inline constexpr std::array<unsigned long, kLandscapeMappings.size()> kLandscapeRequests = [] {
    std::array<unsigned long, kLandscapeMappings.size()> requests{};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        requests[i] = kLandscapeMappings[i].request;
    }
    return requests;
}();
bool is_landscape_request(unsigned long request);
int landscape_request(int fd, unsigned long request, void* arg, ioctl_fn next, int caller_errno);
int landscape_set_crtc(int fd, unsigned long request, drm_mode_crtc* crtc, ioctl_fn next, int caller_errno);
// The visible sizes exchanged, and a name in the kernel's own form
// ("720x1280", "720x1280i") renamed to match.
void turn_mode(drm_mode_modeinfo* mode);
// An object's properties read back: a CRTC's MODE_ID remembered, a
// connector's panel orientation read as Normal.
void landscape_got_properties(int fd, const drm_mode_obj_get_properties* props, std::uint32_t capacity, int result);
// A CRTC read back: its mode's width kept for the rectangles turned on it.
void landscape_got_crtc(int fd, const drm_mode_crtc* crtc);

}  // namespace shim
