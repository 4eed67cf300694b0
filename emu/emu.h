// omapemu: an emulated omapdrm device for tests and demonstrations.
//
// Preloaded after the library under test, it takes over opens of the device
// node, answers DRM and omapdrm requests on the descriptors it handed out the
// way the kernel does, records every request it receives on a channel of its
// own, and forwards everything else to libc.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <drm.h>
#include <drm_mode.h>
#include <omap/omap_drm.h>

#include "client_memory.h"

namespace omapemu {

// One open of the node: the kernel's drm_file. Descriptors made by dup share it.
struct File {
    bool universal_planes = false;
    bool atomic = false;
    std::map<std::uint32_t, std::uint32_t> handles;  // GEM handle -> buffer object id
    // Events for read(), and the room the core sets aside for them (flip.cpp).
    std::deque<drm_event_vblank> events;
    std::uint32_t event_space = 4096;
    // Its part in who is master (master.cpp); pid: the process it belongs to.
    bool is_master = false;
    bool was_master = false;
    int pid = 0;
    std::uint32_t magic = 0;  // GET_MAGIC's answer, 0 until it is asked
    // Which open this is (from 1), and a lessee's lease (lease.cpp): the
    // lessor's serial, 0 for a file that is no lessee, and its id.
    std::uint64_t serial = 0;
    std::uint64_t lessor_serial = 0;
    std::uint32_t lessee_id = 0;
    // Buffer object -> handle, of what this file exported or imported
    // (drm_prime.c: the file's drm_prime_file_private).
    std::map<std::uint32_t, std::uint32_t> prime;
};

struct BufferObject {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;  // in the device's memory file; also the mmap offset
    std::uint64_t size = 0;
    std::uint32_t flags = 0;  // omap flags; dumb buffers are SCANOUT|WC
    std::uint32_t width = 0;  // tiled: pixels; dumb: as asked
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;  // tiled: the CPU's row stride, a whole number of pages
    bool tiled() const { return (flags & OMAP_BO_TILED_MASK) != 0; }
    bool mappable = false;  // given an mmap offset (MAP_DUMB, OMAP_GEM_INFO)
};

struct Framebuffer {
    std::uint32_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    std::uint32_t offset = 0;
    std::uint32_t format = 0;    // fourcc
    std::uint64_t modifier = 0;  // DRM_FORMAT_MOD_LINEAR unless ADDFB2 gave one
    std::uint32_t bo = 0;
    std::uint32_t uv_bo = 0;  // NV12's second plane
    std::uint32_t uv_offset = 0;
    const File* owner = nullptr;
};

struct PropertyEnum {
    std::uint64_t value = 0;
    std::string name;
};

struct Property {
    std::uint32_t id = 0;
    std::string name;                   // up to 32 bytes; exactly 32 means no zero byte
    std::uint32_t flags = 0;            // DRM_MODE_PROP_*
    std::vector<std::uint64_t> values;  // range limits or enum values, as the kernel lists them
    std::vector<PropertyEnum> enums;
    bool atomic_only = false;
};

struct PropertyValue {
    std::uint32_t prop = 0;
    std::uint64_t value = 0;
};

// The values of the "type" property, as the kernel numbers plane types.
constexpr std::uint32_t kPlaneOverlay = 0;
constexpr std::uint32_t kPlanePrimary = 1;
constexpr std::uint32_t kPlaneCursor = 2;

struct Plane {
    std::uint32_t id = 0;
    std::uint32_t type = 0;  // kPlane*
    // The framebuffer of an overlay or cursor plane. The primary plane's
    // framebuffer and rotation are Device::primary_fb and
    // Device::primary_rotation, whatever changes them (SETCRTC or a commit).
    std::uint32_t fb = 0;
    std::uint32_t rotation_prop = 0;   // 0: the plane has no "rotation"
    std::vector<PropertyValue> props;  // the order the kernel lists them in
    std::vector<std::uint32_t> formats;
    // The DSS overlays the plane's last checked state holds (omap_overlay.c),
    // indices into the SoC's overlays; -1: none.
    int overlay = -1;
    int r_overlay = -1;
};

// The connector's and the CRTC's own properties (objects.cpp); 0 until set up.
struct ObjectProperties {
    std::uint32_t edid = 0;
    std::uint32_t dpms = 0;
    std::uint32_t link_status = 0;
    std::uint32_t non_desktop = 0;
    std::uint32_t tile = 0;
    std::uint32_t active = 0;
    std::uint32_t mode_id = 0;
    std::uint32_t out_fence_ptr = 0;
    std::uint32_t vrr_enabled = 0;
    // omapdrm's color management and the primary plane's rotation and zorder
    // on the CRTC (omap_crtc.c:omap_crtc_init).
    std::uint32_t degamma_lut = 0;
    std::uint32_t degamma_lut_size = 0;
    std::uint32_t ctm = 0;
    std::uint32_t zorder = 0;
    std::uint32_t panel_orientation = 0;  // 0: the panel does not say (connector.cpp)
};

constexpr std::uint32_t kGammaSize = 256;  // the CRTC's legacy gamma ramp

// The node the device takes over unless OMAPEMU_NODE names another.
constexpr const char* kDefaultNode = "/dev/dri/card0";

// Every rotation and reflection the kernel names.
constexpr std::uint64_t kAllRotations = 0x3f;

// One property a plane has beyond those of the core (OMAPEMU_PLANES).
struct Item {
    enum class Kind { kRotation, kZorder, kZpos, kAlpha, kBlend, kColor, kNamed };
    Kind kind = Kind::kNamed;
    std::uint64_t rotations = kAllRotations;
    std::string name;
};

// A plane as OMAPEMU_PLANES asks for it: its type and, when listed, exactly
// its own properties; unlisted, the ones omapdrm gives such a plane.
struct PlaneWanted {
    std::uint32_t type = kPlaneOverlay;
    std::vector<Item> items;
    bool listed = false;
};

struct Settings {
    std::string node = kDefaultNode;
    std::string record;
    std::string fail;
    std::uint16_t panel_width = 720;
    std::uint16_t panel_height = 1280;
    std::uint32_t refresh = 60;  // the panel mode's frames a second
    // How the device booted (kms.cpp, buffers.cpp): linear (the console on),
    // off, none (after a client), tiled.
    std::string console = "linear";
    // OMAPEMU_PLANES: the planes and their properties (planes.cpp gives an
    // unlisted plane omapdrm's); soc_planes: the SoC's own planes instead.
    std::vector<PlaneWanted> planes;
    bool soc_planes = true;
    std::string png;            // where the panel's raster goes as a PNG on every change
    std::string view_png;       // the same turned back by the panel's mounting: what a person sees
    std::string soc = "omap4";  // omap4: DSS with four overlays and a TILER; omap3: three, no TILER
    // The kernel's name of how the panel is mounted; empty: it does not say.
    std::string panel_orientation;
};

struct Injection {
    unsigned long request = 0;
    unsigned skip = 0;  // matching calls let through first
    int count = -1;     // failures to inject, -1 for every call
    int error = 0;
};

// A commit on the CRTC that completes at a vblank still to come (flip.cpp).
struct PendingCommit {
    bool pending = false;
    std::uint64_t due_ns = 0;  // CLOCK_MONOTONIC of the vblank that completes it
    File* file = nullptr;      // whom the event goes to; nullptr: no event
    std::uint64_t user_data = 0;
    std::vector<std::uint32_t> planes;  // the planes it holds until then, on the CRTC or taken off it
};

// Vblank events a client asked for with WAIT_VBLANK.
struct VblankWait {
    File* file = nullptr;
    std::uint64_t sequence = 0;
    std::uint64_t user_data = 0;
};

struct Device {
    Settings settings;
    int memfd = -1;
    int record_fd = -1;
    std::uint64_t mem_used = 0;
    std::vector<Injection> injections;

    std::uint32_t next_id = 30;  // mode object ids share one space, as in the kernel
    std::uint32_t crtc_id = 0;
    std::uint32_t encoder_id = 0;
    std::uint32_t connector_id = 0;
    drm_mode_modeinfo panel_mode{};
    drm_mode_modeinfo crtc_mode{};
    bool crtc_active = false;
    std::uint32_t crtc_x = 0;
    std::uint32_t crtc_y = 0;
    std::uint32_t primary_fb = 0;  // framebuffer on the primary plane
    std::uint64_t primary_rotation = DRM_MODE_ROTATE_0;
    // What the CRTC's rotation and zorder answer: omapdrm's copy of the
    // primary plane's, taken when a commit checks both (omap_crtc.c:
    // omap_crtc_atomic_check), so it can lag behind the plane's own.
    std::uint64_t crtc_rotation = DRM_MODE_ROTATE_0;
    std::uint64_t crtc_zorder = 0;
    std::uint32_t degamma_lut = 0;  // the CRTC's blobs, 0 for none
    std::uint32_t ctm = 0;

    std::map<std::uint32_t, BufferObject> bos;
    std::uint32_t next_bo = 1;
    std::map<std::uint32_t, Framebuffer> fbs;
    std::map<std::uint32_t, Property> properties;
    std::vector<Plane> planes;
    std::uint32_t prop_fb_id = 0;  // the properties every plane shares
    std::uint32_t prop_crtc_id = 0;
    std::uint32_t prop_in_fence_fd = 0;
    std::uint32_t prop_zorder = 0;  // omapdrm's own, another name for each plane's zpos
    ObjectProperties object_props;
    std::map<std::uint32_t, std::vector<std::uint8_t>> blobs;  // property blobs by id
    std::uint32_t mode_blob = 0;                               // the CRTC's current mode as a blob
    std::vector<std::uint16_t> gamma;                          // red, green, blue ramps of kGammaSize
    std::map<std::uint32_t, const File*> blob_owners;          // blobs a client made, until it destroys them
    std::uint64_t vrr_enabled = 0;
    // CRTC_X, CRTC_Y, CRTC_W, CRTC_H, SRC_X, SRC_Y, SRC_W, SRC_H, as every plane lists them.
    std::uint32_t prop_rect[8] = {};

    // The CRTC's vblank counter: it runs while the CRTC is on, from the
    // count it had when it went off.
    std::uint64_t vblank_start_ns = 0;
    std::uint64_t vblank_start_count = 0;
    PendingCommit commit;
    bool enabling = false;  // the commit under way turned the CRTC on (flip.cpp)
    std::vector<VblankWait> vblank_waits;
    const File* master = nullptr;  // the file that is master now, if any
    // DPMS (connector.cpp): off leaves the CRTC enabled, inactive; a value
    // set while the connector drives no CRTC is kept until a modeset.
    bool crtc_dpms_off = false;
    std::uint64_t dpms_unbound = DRM_MODE_DPMS_OFF;
    std::uint64_t panel_orientation = 0;

    // Exported buffers: the descriptor standing for the dma-buf -> the
    // buffer object (lease.cpp); the serial of the next open, the next lessee's id.
    std::map<int, std::uint32_t> dmabufs;
    // Those exported without DRM_RDWR: their file is read-only
    // (drm_prime.c:drm_prime_handle_to_fd_ioctl), so no shared mapping of
    // them may write.
    std::set<int> read_only_dmabufs;
    std::uint64_t next_serial = 1;
    // drm_auth.c: the master's magic_map, magic -> the file that asked for
    // it, until the master authenticates it or the file closes.
    std::map<std::uint32_t, const File*> magics;
    std::uint32_t next_magic = 1;
    std::uint32_t next_lessee_id = 1;

    std::uint32_t new_id() { return next_id++; }
    // omapdrm's has_dmm: OMAP4 and later have the DMM/TILER, OMAP3 not.
    bool has_tiler() const { return settings.soc != "omap3"; }
};

// One request as the record will show it.
class Call {
public:
    Call(int fd, unsigned long request);
    void add(const char* key, std::uint64_t value);
    void add_signed(const char* key, std::int64_t value);
    void add_hex(const char* key, std::uint64_t value);
    void add_text(const char* key, const char* text, std::size_t max_len);
    const std::string& fields() const { return fields_; }
    int fd() const { return fd_; }
    unsigned long request() const { return request_; }

private:
    int fd_;
    unsigned long request_;
    std::string fields_;
};

// Handlers return 0 or a negative errno, as the kernel's do.
using Handler = int (*)(Device&, File&, void* arg, Call&);

struct Command {
    unsigned long request;
    const char* name;
    Handler handler;  // nullptr: known by name, answered as unsupported
};

// dispatch.cpp: the table of requests and the dispatcher.
const Command* find_command(unsigned long request);
const char* command_name(unsigned long request);
unsigned long command_by_name(const std::string& name);
// One request on an emulated descriptor: injected failure or handler, then
// the record line. Returns the handler's result, or -1 with errno set.
int emulated_ioctl(Device& dev, File& file, int fd, unsigned long request, void* arg);

// interpose.cpp: the node and the descriptors the device handed out.
std::string node_path();
bool is_node(const char* path);
bool is_emulated(int fd);
// The device's lock, and with it held the device and the file behind an
// emulated descriptor (nullptr: not one).
std::unique_lock<std::mutex> device_lock();
Device* locked_device();
File* locked_file(int fd);
// Descriptor `to` now refers to what `from` does (dup, dup2, F_DUPFD).
void alias(int from, int to);
// A descriptor of the device's own moved out of the client's numbering.
int move_high(int fd);
// libc's mmap, for the device's own mappings of its memory file.
void* next_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset);

// describe.cpp
void describe_request(unsigned long request, const void* arg, Call& call);

// settings.cpp
Settings read_settings();
std::vector<Injection> parse_injections(const std::string& text, std::string* error);
int errno_by_name(const std::string& name);
const char* errno_name(int error);
void write_record(Device& dev, const std::string& line);
// One "omapemu: ..." line for the developer: on standard error, or appended to
// the file OMAPEMU_LOG names (the tests' harness does, to keep the client's
// own output as it was).
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// kms.cpp
void setup_kms(Device& dev);
int get_resources(Device&, File&, void*, Call&);
int get_connector(Device&, File&, void*, Call&);
int get_encoder(Device&, File&, void*, Call&);
int get_crtc(Device&, File&, void*, Call&);
int set_crtc(Device&, File&, void*, Call&);
// A mode the panel can show: consistent timings, the panel's own size (EINVAL).
int check_mode(const Device& dev, const drm_mode_modeinfo& mode);
int set_client_cap(Device&, File&, void*, Call&);
int get_cap(Device&, File&, void*, Call&);
int get_gamma(Device&, File&, void*, Call&);
int set_gamma(Device&, File&, void*, Call&);
int version(Device&, File&, void*, Call&);
int get_unique(Device&, File&, void*, Call&);

// buffers.cpp
int create_dumb(Device&, File&, void*, Call&);
int map_dumb(Device&, File&, void*, Call&);
int destroy_dumb(Device&, File&, void*, Call&);
int gem_close(Device&, File&, void*, Call&);
int omap_gem_new(Device&, File&, void*, Call&);
int omap_gem_info(Device&, File&, void*, Call&);
int add_fb(Device&, File&, void*, Call&);
int add_fb2(Device&, File&, void*, Call&);
int rm_fb(Device&, File&, void*, Call&);
int get_fb(Device&, File&, void*, Call&);
// Bytes of one pixel of a framebuffer format's first plane (of two pixels for
// YUYV and UYVY); 0 for one omapdrm makes no framebuffer of.
std::uint32_t bytes_per_pixel(std::uint32_t format);
const BufferObject* lookup_bo(const Device& dev, const File& file, std::uint32_t handle);
const Framebuffer* lookup_fb(const Device& dev, std::uint32_t id);
void release_file(Device& dev, const File& file);
// drm_gem.c: drm_gem_mmap: 0, or the kernel's negative errno for a mapping
// of the device at that offset and length.
int check_mmap(const Device& dev, const File& file, std::uint64_t offset, std::uint64_t length);
void setup_console(Device& dev);

// rects.cpp: a plane's place on the CRTC as the atomic helpers check it.
struct PlaneRects {
    std::uint32_t fb = 0;
    std::uint32_t crtc = 0;
    std::int64_t crtc_x = 0;  // CRTC_X, CRTC_Y: signed
    std::int64_t crtc_y = 0;
    std::uint64_t crtc_w = 0;
    std::uint64_t crtc_h = 0;
    std::uint64_t src_x = 0;  // SRC_*: 16.16 fixed point
    std::uint64_t src_y = 0;
    std::uint64_t src_w = 0;
    std::uint64_t src_h = 0;
    std::uint64_t rotation = DRM_MODE_ROTATE_0;
    std::uint64_t zpos = 0;
    std::uint32_t plane = 0;
};
// The core's plane check (drm_atomic_plane_check): ERANGE, ENOSPC.
int check_plane_core(const Framebuffer& fb, const PlaneRects& plane);
// What a plane's new state asks of the DSS overlays (omap_plane_atomic_check).
struct OverlayNeed {
    bool visible = false;  // any of it on the CRTC
    bool scale = false;    // OMAP_DSS_OVL_CAP_SCALE
    bool dual = false;     // wider than one overlay fetches: two side by side
};
// omapdrm's plane check with the helper's (drm_atomic_helper_check_plane_state):
// scaling within 1/8..8 (ERANGE), and a visible plane inside the mode
// (EINVAL), no larger than the overlays can fetch, rotated only when tiled.
int check_plane_omap(const Device& dev, const Framebuffer& fb, const PlaneRects& plane, bool crtc_on,
                     const drm_mode_modeinfo& mode, OverlayNeed* need);
// One of the SoC's DSS overlays (dss/dispc.c).
struct DssOverlay {
    const char* name;
    bool scale;  // OMAP_DSS_OVL_CAP_SCALE
    std::vector<std::uint32_t> formats;
};
const std::vector<DssOverlay>& dss_overlays(const Device& dev);
// The overlays of a commit under way (omap_global_state): the plane index
// holding each overlay, and each plane's pair (main, right; -1 for none).
struct OverlayMap {
    std::vector<int> owner;
    std::vector<std::pair<int, int>> held;
};
OverlayMap current_overlays(const Device& dev);
void release_overlays(OverlayMap& map, std::size_t plane);
// omap_plane_atomic_check's choice for the plane at index `plane`: keep its
// overlays or take the first free ones that fit (ENOMEM when none does).
int assign_overlays(const Device& dev, OverlayMap& map, std::size_t plane, const OverlayNeed& need,
                    std::uint32_t fourcc);
// Whether the overlay can fetch the plane as its state asks (dispc_ovl_setup);
// when not, omap_plane_atomic_update turns the overlay off, the commit still 0.
bool overlay_shows(const Device& dev, const Framebuffer& fb, const PlaneRects& plane, int overlay);

// planes.cpp
void setup_planes(Device& dev);
int get_plane_resources(Device&, File&, void*, Call&);
int get_plane(Device&, File&, void*, Call&);
int obj_get_properties(Device&, File&, void*, Call&);
int get_property(Device&, File&, void*, Call&);
int obj_set_property(Device&, File&, void*, Call&);
int atomic_commit(Device&, File&, void*, Call&);
int set_plane(Device&, File&, void*, Call&);
// A framebuffer went away: the planes that showed it are turned off, as the
// core does, the CRTC left as it is. Returns true when one was.
bool detach_fb(Device& dev, std::uint32_t fb);
// A plane that was shown is turned off (its CRTC_ID cleared): omapdrm puts its
// rotation back to rotate-0 and its zpos to its default
// (omap_plane.c:omap_plane_atomic_disable). The primary with the CRTC's copy.
void plane_turned_off(Device& dev, std::uint32_t plane);
// The primary plane SETCRTC drives, 0 when there is none.
std::uint32_t crtc_primary(const Device& dev);
// A commit checked the primary plane with the CRTC: the CRTC's copy of its
// rotation and zpos is taken (omap_crtc.c:omap_crtc_atomic_check).
void crtc_copies_primary(Device& dev);
// The planes the panel shows now, bottom first (zpos, then id).
std::vector<PlaneRects> shown_planes(const Device& dev);
// The primary plane after SETCRTC: the whole mode, its source the mode turned
// by the plane's rotation from (x, y), as the atomic helpers set it.
void set_primary_rects(Device& dev, const drm_mode_modeinfo& mode, std::uint32_t x, std::uint32_t y);
// The primary plane as SETCRTC would set it, checked as its commit is: the
// format and modifier (EINVAL), the planes' checks, the overlays (ENOMEM).
int check_plane_fb(Device& dev, const Framebuffer& fb, const drm_mode_modeinfo& mode, std::uint32_t x, std::uint32_t y);
// The primary plane's rotation and rectangles with another framebuffer, as a
// legacy page flip commits it: first the flip request's own checks (the
// source inside it, ENOSPC; the same format, EINVAL), then, in the commit,
// the core's and omapdrm's.
int check_flip_fb(Device& dev, const Framebuffer& fb);
int check_flip(Device& dev, const Framebuffer& fb);

// A new property in the device's one id space, as the core creates them.
std::uint32_t add_property(Device& dev, const std::string& name, std::uint32_t flags,
                           std::vector<std::uint64_t> values = {}, std::vector<PropertyEnum> enums = {});

// objects.cpp
void setup_objects(Device& dev);
// The properties of the connector or the CRTC with their values now, as
// OBJ_GETPROPERTIES and GETCONNECTOR list them: at most *count entries
// written, the full count back; atomic-only ones for atomic clients only.
int list_properties(Device& dev, const File& file, std::uint32_t type, std::uint32_t* count, std::uint64_t ids_ptr,
                    std::uint64_t values_ptr);
int get_prop_blob(Device&, File&, void*, Call&);
int create_prop_blob(Device&, File&, void*, Call&);
int destroy_prop_blob(Device&, File&, void*, Call&);
// A file closed: the blobs it made go, but for the one holding the current mode.
void release_blobs(Device& dev, const File& file);

// An atomic commit's new values for the CRTC and the connector, as they will
// be; begun from the current ones.
struct ObjectsStaged {
    bool touched = false;
    bool active = false;
    std::uint32_t mode_blob = 0;
    std::uint32_t connector_crtc = 0;
    std::uint64_t vrr_enabled = 0;
    std::uint32_t degamma_lut = 0;
    std::uint32_t ctm = 0;
};
ObjectsStaged current_objects(Device& dev);
// One property of the CRTC or the connector in a commit: ENOENT when the
// object has no such property, EINVAL for a value it cannot take.
int stage_object_property(Device& dev, ObjectsStaged& staged, std::uint32_t type, std::uint32_t prop,
                          std::uint64_t value);
// The core's checks of the new CRTC and connector state (EINVAL).
int check_objects(Device& dev, const ObjectsStaged& staged, std::uint32_t flags);
// The CRTC as the commit leaves it: on, with *mode, or off.
bool crtc_after(const Device& dev, const ObjectsStaged& staged, drm_mode_modeinfo* mode);
// Returns true when what the panel shows changed.
bool apply_objects(Device& dev, const ObjectsStaged& staged);

// flip.cpp: vblanks, commits that complete at one, and the events they send.
std::uint64_t monotonic_ns();
// Completes what is due by now: commits, vblank events. Every entry calls it first.
void advance(Device& dev);
// The CRTC went on or off: its counter starts or stops.
void crtc_switched(Device& dev, bool was_active);
// Before a commit that involves the CRTC: a nonblocking one while another is
// still pending gets EBUSY; a blocking one waits for it. An event needs room
// on the file (ENOMEM) and a CRTC that is on before or after (EINVAL).
int begin_commit(Device& dev, File& file, bool nonblock, bool event, bool active_after);
// Before a commit that involves no CRTC: a plane the pending commit still
// holds makes a nonblocking one EBUSY and a blocking one wait for it.
int begin_plane_commit(Device& dev, bool nonblock, const std::vector<std::uint32_t>& planes);
// After it was applied: it completes at the next vblank, with its event; a
// blocking commit returns only then. The planes it names are held till then.
void end_commit(Device& dev, File& file, bool nonblock, bool event, std::uint64_t user_data,
                std::vector<std::uint32_t> planes = {});
// The file is closing: nothing more is sent to it.
void release_events(Device& dev, const File& file);
int page_flip(Device&, File&, void*, Call&);
int wait_vblank(Device&, File&, void*, Call&);
// read() on a descriptor of the device: whole events, as drm_read hands them out.
long read_events(Device& dev, File& file, int fd, void* buffer, std::size_t count, std::unique_lock<std::mutex>& guard);
// When the file will have an event, if nothing else happens: 0 now, UINT64_MAX never.
std::uint64_t events_due(const Device& dev, const File& file);

// connector.cpp: the connector's DPMS, link-status and CRTC_ID set by
// SETPROPERTY or OBJ_SETPROPERTY, and its "panel orientation".
void setup_connector(Device& dev);
std::uint64_t connector_dpms(const Device& dev);
int set_connector_property(Device& dev, File& file, std::uint32_t prop, std::uint64_t value);
int set_property(Device&, File&, void*, Call&);

// lease.cpp: leases of no objects, PRIME export and import.
// False for a lessee: it holds no CRTC, connector or plane.
bool holds_all_objects(const File& file);
// Before the handler: ENOENT for a lessee's lookup of an object it does not hold.
int lessee_refusal(const File& file, unsigned long request, const void* arg);
// A lessee's requests that need the master: its lessor is master.
bool lessor_is_master(const Device& dev, const File& file);
int create_lease(Device&, File&, void*, Call&);
int prime_handle_to_fd(Device&, File&, void*, Call&);
int prime_fd_to_handle(Device&, File&, void*, Call&);
// buffers.cpp: the lowest free handle of FILE for object BO, and a handle closed.
std::uint32_t new_handle(File& file, std::uint32_t bo);
int close_handle(Device& dev, File& file, std::uint32_t handle);
// interpose.cpp, with the device's lock held: a descriptor for another file
// of the device (a lessee), or -1 with errno.
int add_file(Device& dev, const std::shared_ptr<File>& file, bool cloexec);

// master.cpp: the core's master and the requests only it may make.
// A new file is master when nobody is; a closing one stops being.
void open_master(Device& dev, File& file);
void release_master(Device& dev, const File& file);
// Before the handler: EACCES for a master's request from another file.
int permit(Device& dev, File& file, unsigned long request);
int set_master(Device&, File&, void*, Call&);
int drop_master(Device&, File&, void*, Call&);
int list_lessees(Device&, File&, void*, Call&);
int get_magic(Device&, File&, void*, Call&);
int auth_magic(Device&, File&, void*, Call&);

// cursor.cpp: the legacy cursor, which omapdrm's CRTC does not have.
int cursor(Device&, File&, void*, Call&);

// wait.cpp: readiness of the device's descriptors, for poll, ppoll and
// select under either time_t (wait.cpp, node_time64.cpp).
// Waits as ppoll does, timeout_ns < 0 for no limit; a descriptor of the
// device is readable while its file has an event.
int wait_ready(pollfd* fds, nfds_t n, std::int64_t timeout_ns, const sigset_t* mask);
// How long a wait that began at START (timeout_ns < 0: no limit) sleeps
// next: a slice at most, to the next event DUE (UINT64_MAX: none), to its
// end; *last when it reaches the end.
std::uint64_t wait_step(std::uint64_t start, std::int64_t timeout_ns, std::uint64_t due, bool* last);
// The device's descriptors among those a recvmsg received, made opens of
// this process's device (interpose.cpp).
void adopt_passed(const msghdr* message, int flags);
// The epoll stand-ins of a descriptor, or of a set, being closed (epoll.cpp).
void forget_watches(int fd);
// select on top of wait_ready; *handled is false, and nothing is done, when
// none of the descriptors is the device's.
int select_emulated(int n, fd_set* r, fd_set* w, fd_set* e, std::int64_t timeout_ns, const sigset_t* mask,
                    bool* handled);

// scanout.cpp
// The CRTC viewport check: the framebuffer, as the primary plane's rotation
// turns it, must cover the mode (ENOSPC otherwise).
int check_viewport(const Device& dev, const Framebuffer& fb, const drm_mode_modeinfo& mode, std::uint32_t x,
                   std::uint32_t y);
// omapdrm turns or reflects only tiled buffers (EINVAL otherwise).
int check_rotated_fb(const Device& dev, const Framebuffer& fb, std::uint64_t rotation);
// What is shown changed: compose the panel (the pictures, and a record line).
int scanout_changed(Device& dev);
// The device was set up: the pictures of what the panel shows at start.
void scanout_started(Device& dev);
int dirty_fb(Device&, File&, void*, Call&);

}  // namespace omapemu
