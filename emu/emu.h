// omapemu: an emulated omapdrm device for tests and demonstrations.
//
// Preloaded after the library under test, it takes over opens of the device
// node, answers DRM and omapdrm requests on the descriptors it handed out the
// way the kernel does, records every request it receives on a channel of its
// own, and forwards everything else to libc.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <drm.h>
#include <drm_mode.h>
#include <omap/omap_drm.h>

namespace omapemu {

// One open of the node: the kernel's drm_file. Descriptors made by dup share it.
struct File {
    bool universal_planes = false;
    bool atomic = false;
    std::map<std::uint32_t, std::uint32_t> handles;  // GEM handle -> buffer object id
    std::uint32_t next_handle = 1;
};

struct BufferObject {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;  // in the device's memory file; also the mmap offset
    std::uint64_t size = 0;
    std::uint32_t flags = 0;  // omap flags; dumb buffers are SCANOUT|WC
    std::uint32_t width = 0;  // tiled: pixels; dumb: as asked
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    bool tiled() const { return (flags & OMAP_BO_TILED_MASK) != 0; }
};

struct Framebuffer {
    std::uint32_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    std::uint32_t offset = 0;
    std::uint32_t format = 0;  // fourcc
    std::uint32_t bo = 0;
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
};

struct Settings {
    std::string node = "/dev/dri/card0";
    std::string record;
    std::string fail;
    std::uint16_t panel_width = 720;
    std::uint16_t panel_height = 1280;
    std::string console = "none";  // framebuffer on the primary plane at start: none, linear, tiled
    std::string planes;            // the planes and their properties; empty: a primary and an overlay
};

struct Injection {
    unsigned long request = 0;
    unsigned skip = 0;  // matching calls let through first
    int count = -1;     // failures to inject, -1 for every call
    int error = 0;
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

    std::map<std::uint32_t, BufferObject> bos;
    std::uint32_t next_bo = 1;
    std::map<std::uint32_t, Framebuffer> fbs;
    std::map<std::uint32_t, Property> properties;
    std::vector<Plane> planes;
    std::uint32_t prop_fb_id = 0;  // the properties every plane shares
    std::uint32_t prop_crtc_id = 0;

    std::uint32_t new_id() { return next_id++; }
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

const Command* find_command(unsigned long request);
const char* command_name(unsigned long request);
unsigned long command_by_name(const std::string& name);

// describe.cpp
void describe_request(unsigned long request, const void* arg, Call& call);

// settings.cpp
Settings read_settings();
std::vector<Injection> parse_injections(const std::string& text, std::string* error);
int errno_by_name(const std::string& name);
const char* errno_name(int error);
void write_record(Device& dev, const std::string& line);

// kms.cpp
void setup_kms(Device& dev);
int get_resources(Device&, File&, void*, Call&);
int get_connector(Device&, File&, void*, Call&);
int get_encoder(Device&, File&, void*, Call&);
int get_crtc(Device&, File&, void*, Call&);
int set_crtc(Device&, File&, void*, Call&);
int set_client_cap(Device&, File&, void*, Call&);
int get_cap(Device&, File&, void*, Call&);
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
const BufferObject* lookup_bo(const Device& dev, const File& file, std::uint32_t handle);
const Framebuffer* lookup_fb(const Device& dev, std::uint32_t id);
void release_file(Device& dev, const File& file);
void setup_console(Device& dev);

// planes.cpp
void setup_planes(Device& dev);
int get_plane_resources(Device&, File&, void*, Call&);
int get_plane(Device&, File&, void*, Call&);
int obj_get_properties(Device&, File&, void*, Call&);
int get_property(Device&, File&, void*, Call&);
int obj_set_property(Device&, File&, void*, Call&);
int atomic_commit(Device&, File&, void*, Call&);
// A framebuffer went away: the planes other than the primary that showed it
// are turned off, as the core does. Returns true when one was.
bool detach_fb(Device& dev, std::uint32_t fb);

// scanout.cpp
// The CRTC viewport check: the framebuffer, as the primary plane's rotation
// turns it, must cover the mode (ENOSPC otherwise).
int check_viewport(const Device& dev, const Framebuffer& fb, const drm_mode_modeinfo& mode, std::uint32_t x,
                   std::uint32_t y);
// omapdrm rotates only tiled buffers on a visible plane (EINVAL otherwise).
int check_plane_fb(const Device& dev, const File& file, const Framebuffer& fb);
// The same rule for any plane showing fb with the given rotation value.
int check_rotated_fb(const Device& dev, const Framebuffer& fb, std::uint64_t rotation);
// What is shown changed: compose the panel.
int scanout_changed(Device& dev);

// A user address as the kernel reads it: an address that does not fit this
// process's pointers (a sign-extended 32-bit pointer, say) is a fault, not a
// truncated pointer. nullptr means the kernel would answer EFAULT.
template <typename T>
T* user_list(std::uint64_t address) {
    if (address == 0 || address > UINTPTR_MAX) {
        return nullptr;
    }
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace omapemu
