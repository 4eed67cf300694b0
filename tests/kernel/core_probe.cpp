// Asks the DRM core one question and prints its answer as one line, in a
// form that does not depend on the device's layout (how many planes, which
// ids): results and errno names, whether a count is the full one or the
// capacity the caller gave, and how many entries were filled. The kernel
// bench runs it on vkms and on the emulated device, and the answers must
// agree.
//
// core_probe CASE     (core_probe without arguments lists the cases)
//
// It starts from the display as the boot console leaves it: a mode on the
// CRTC, nothing on the primary plane.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <omap/omap_drm.h>

#include <drm_fourcc.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "kit.h"

namespace {

constexpr std::uint32_t kMark32 = 0xdeadbeef;
constexpr std::uint64_t kMark64 = 0xdeadbeefdeadbeefULL;

int fd = -1;

const char* err(int ret, int error) {
    if (ret == 0) {
        return "0";
    }
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : "?";
}

int call(unsigned long request, void* arg) { return drmIoctl(fd, request, arg) == 0 ? 0 : -1; }

// A page that is no longer mapped: the kernel answers EFAULT for it.
std::uint64_t unmapped() {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(page, 4096);
    return reinterpret_cast<std::uintptr_t>(page);
}

template <typename T>
std::uint64_t ptr(std::vector<T>& v) {
    return reinterpret_cast<std::uintptr_t>(v.data());
}

template <typename T>
unsigned filled(const std::vector<T>& v, T mark) {
    unsigned n = 0;
    for (const T& x : v) {
        n += x != mark ? 1 : 0;
    }
    return n;
}

// "full" when the count is the one a count-only query gives, "asked" when it
// is the caller's capacity, else the number.
std::string count(std::uint32_t got, std::uint32_t full, std::uint32_t asked) {
    if (got == full) {
        return "full";
    }
    if (got == asked) {
        return "asked";
    }
    return std::to_string(got);
}

std::uint32_t primary() { return kit::find_plane(fd, DRM_PLANE_TYPE_PRIMARY).id; }

// The first CRTC and connector, with the CRTC's mode.
kit::Output output() {
    kit::Output out = kit::find_output(fd);
    out.mode = kit::crtc_mode(fd, out.crtc);
    return out;
}

// A framebuffer of this size, linear, XRGB8888.
std::uint32_t framebuffer(std::uint32_t width, std::uint32_t height) {
    drm_mode_create_dumb dumb{};
    dumb.width = width;
    dumb.height = height;
    dumb.bpp = 32;
    std::uint32_t fb = 0;
    if (call(DRM_IOCTL_MODE_CREATE_DUMB, &dumb) != 0 ||
        drmModeAddFB(fd, width, height, 24, 32, dumb.pitch, dumb.handle, &fb) != 0) {
        return 0;
    }
    return fb;
}

// The primary plane showing a framebuffer of the mode's size, by SETCRTC.
std::uint32_t show(kit::Output& out) {
    std::uint32_t fb = framebuffer(out.mode.hdisplay, out.mode.vdisplay);
    if (fb == 0 || drmModeSetCrtc(fd, out.crtc, fb, 0, 0, &out.connector, 1, &out.mode) != 0) {
        return 0;
    }
    return fb;
}

struct Setting {
    std::uint32_t object;
    std::uint32_t prop;
    std::uint64_t value;
};

int commit(std::initializer_list<Setting> settings, std::uint32_t flags, int* error, int on = fd) {
    drmModeAtomicReq* req = drmModeAtomicAlloc();
    for (const Setting& s : settings) {
        drmModeAtomicAddProperty(req, s.object, s.prop, s.value);
    }
    int ret = drmModeAtomicCommit(on, req, flags, nullptr) == 0 ? 0 : -1;
    *error = errno;
    drmModeAtomicFree(req);
    return ret;
}

int commit(std::uint32_t object, std::uint32_t prop, std::uint64_t value, std::uint32_t flags, int* error) {
    return commit({{object, prop, value}}, flags, error);
}

// The first overlay plane, which shows nothing at the start.
std::uint32_t overlay() { return kit::find_plane(fd, DRM_PLANE_TYPE_OVERLAY).id; }

// One atomic commit of the overlay's property NAME (or, with a number, of
// that property id) and its answer.
void overlay_commit(const char* name, const char* prop_name, std::uint64_t value, std::uint32_t flags) {
    std::uint32_t plane = overlay();
    std::uint32_t prop = kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, prop_name);
    int error = 0;
    int ret = commit(plane, prop, value, flags, &error);
    std::printf("%s: %s\n", name, err(ret, error));
}

// main() leaves the atomic cap off for this one: the descriptor must stay
// the DRM master, which a second one would not be (EACCES first).
void commit_without_cap() {
    std::uint32_t plane = overlay();
    std::uint32_t prop = kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "rotation");
    int error = 0;
    int ret = commit({{plane, prop, DRM_MODE_ROTATE_270}}, 0, &error);
    std::printf("commit.without-atomic-cap: %s\n", err(ret, error));
}

void commit_no_object() {
    std::uint32_t prop = kit::property_id(fd, overlay(), DRM_MODE_OBJECT_PLANE, "rotation");
    int error = 0;
    int ret = commit(999999, prop, DRM_MODE_ROTATE_270, 0, &error);
    std::printf("commit.no-such-object: %s\n", err(ret, error));
}

// The primary plane's own rotation property set on the overlay.
void commit_other_planes_property() {
    std::uint32_t prop = kit::property_id(fd, primary(), DRM_MODE_OBJECT_PLANE, "rotation");
    int error = 0;
    int ret = commit(overlay(), prop, DRM_MODE_ROTATE_270, 0, &error);
    std::printf("commit.another-planes-property: %s\n", err(ret, error));
}

// A framebuffer on the overlay, with or without a CRTC; FB: 0 for one of the
// mode's size, else that id.
void commit_framebuffer(const char* name, std::uint32_t fb, bool with_crtc) {
    kit::Output out = output();
    if (fb == 0) {
        fb = framebuffer(out.mode.hdisplay, out.mode.vdisplay);
    }
    std::uint32_t plane = overlay();
    std::uint32_t fb_prop = kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "FB_ID");
    std::uint32_t crtc_prop = kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "CRTC_ID");
    int error = 0;
    int ret = with_crtc ? commit({{plane, fb_prop, fb}, {plane, crtc_prop, out.crtc}}, 0, &error)
                        : commit({{plane, fb_prop, fb}}, 0, &error);
    std::printf("%s: %s\n", name, err(ret, error));
}

void setprop_rotation() {
    std::uint32_t plane = overlay();
    std::uint32_t prop = kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "rotation");
    int ret = drmModeObjectSetProperty(fd, plane, DRM_MODE_OBJECT_PLANE, prop, DRM_MODE_ROTATE_180);
    int error = errno;
    std::uint64_t after = 0;
    kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "rotation", &after);
    std::printf("setprop.rotate-180: %s now %llu\n", err(ret, error), static_cast<unsigned long long>(after));
}

void resources_partial() {
    drm_mode_card_res full{};
    call(DRM_IOCTL_MODE_GETRESOURCES, &full);
    std::vector<std::uint32_t> crtcs(2, kMark32), encoders(2, kMark32), connectors(2, kMark32);
    drm_mode_card_res res{};
    res.count_crtcs = res.count_encoders = res.count_connectors = 1;
    res.crtc_id_ptr = ptr(crtcs);
    res.encoder_id_ptr = ptr(encoders);
    res.connector_id_ptr = ptr(connectors);
    int ret = call(DRM_IOCTL_MODE_GETRESOURCES, &res);
    std::printf("resources.partial: %s crtcs=%s/%u encoders=%s/%u connectors=%s/%u fbs=%s\n", err(ret, errno),
                count(res.count_crtcs, full.count_crtcs, 1).c_str(), filled(crtcs, kMark32),
                count(res.count_encoders, full.count_encoders, 1).c_str(), filled(encoders, kMark32),
                count(res.count_connectors, full.count_connectors, 1).c_str(), filled(connectors, kMark32),
                count(res.count_fbs, full.count_fbs, 0).c_str());
}

void resources_fault() {
    drm_mode_card_res full{};
    call(DRM_IOCTL_MODE_GETRESOURCES, &full);
    // Capacities above the full counts, so that a count left as asked shows.
    std::vector<std::uint32_t> crtcs(full.count_crtcs + 2, kMark32), connectors(full.count_connectors + 2, kMark32);
    drm_mode_card_res res{};
    res.count_crtcs = full.count_crtcs + 1;
    res.count_encoders = full.count_encoders + 1;
    res.count_connectors = full.count_connectors + 1;
    res.crtc_id_ptr = ptr(crtcs);
    res.encoder_id_ptr = unmapped();
    res.connector_id_ptr = ptr(connectors);
    int ret = call(DRM_IOCTL_MODE_GETRESOURCES, &res);
    std::printf("resources.fault: %s crtcs=%s/%s encoders=%s connectors=%s/%u\n", err(ret, errno),
                count(res.count_crtcs, full.count_crtcs, full.count_crtcs + 1).c_str(),
                filled(crtcs, kMark32) == full.count_crtcs ? "all" : "some",
                count(res.count_encoders, full.count_encoders, full.count_encoders + 1).c_str(),
                count(res.count_connectors, full.count_connectors, full.count_connectors + 1).c_str(),
                filled(connectors, kMark32));
}

void writeback_hidden() {
    drmModeRes* res = drmModeGetResources(fd);
    bool writeback = false;
    for (int i = 0; res != nullptr && i < res->count_connectors; ++i) {
        drmModeConnector* conn = drmModeGetConnector(fd, res->connectors[i]);
        writeback = writeback || (conn != nullptr && conn->connector_type == DRM_MODE_CONNECTOR_WRITEBACK);
        drmModeFreeConnector(conn);
    }
    drmModeFreeResources(res);
    std::printf("writeback.hidden: %s\n", writeback ? "listed" : "not listed");
}

// GETPLANERESOURCES with capacity 1 and the list at LIST (0: a list of its own).
void planes_query(const char* name, std::uint64_t list) {
    drm_mode_get_plane_res full{};
    call(DRM_IOCTL_MODE_GETPLANERESOURCES, &full);
    std::vector<std::uint32_t> ids(2, kMark32);
    drm_mode_get_plane_res res{};
    res.count_planes = 1;
    res.plane_id_ptr = list == 1 ? ptr(ids) : list;
    int ret = call(DRM_IOCTL_MODE_GETPLANERESOURCES, &res);
    std::printf("%s: %s count=%s filled=%u\n", name, err(ret, errno),
                count(res.count_planes, full.count_planes, 1).c_str(), filled(ids, kMark32));
}

void planes_legacy() {
    unsigned overlays = 0;
    for (const kit::Plane& plane : kit::planes(fd)) {
        overlays += plane.type == DRM_PLANE_TYPE_OVERLAY ? 1 : 0;
    }
    int legacy = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    const std::vector<std::uint32_t> listed = kit::plane_ids(legacy);
    std::set<std::string> types;
    for (std::uint32_t id : listed) {
        const std::uint64_t type = kit::describe_plane(fd, id).type;
        types.insert(type == DRM_PLANE_TYPE_OVERLAY   ? "overlay"
                     : type == DRM_PLANE_TYPE_PRIMARY ? "primary"
                                                      : "cursor");
    }
    close(legacy);
    std::string list;
    for (const std::string& t : types) {
        list += (list.empty() ? "" : ",") + t;
    }
    std::printf("planes.legacy: %s, %s\n", listed.size() == overlays ? "every overlay" : "not the overlays alone",
                list.empty() ? "none" : list.c_str());
}

// OBJ_GETPROPERTIES of the primary plane with capacity 1; IDS, VALUES: 1 for
// lists of its own, else the address.
void props_query(const char* name, std::uint64_t ids_at, std::uint64_t values_at) {
    std::uint32_t plane = primary();
    drm_mode_obj_get_properties full{};
    full.obj_id = plane;
    full.obj_type = DRM_MODE_OBJECT_PLANE;
    call(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &full);
    std::vector<std::uint32_t> ids(2, kMark32);
    std::vector<std::uint64_t> values(2, kMark64);
    drm_mode_obj_get_properties props{};
    props.obj_id = plane;
    props.obj_type = DRM_MODE_OBJECT_PLANE;
    props.count_props = 1;
    props.props_ptr = ids_at == 1 ? ptr(ids) : ids_at;
    props.prop_values_ptr = values_at == 1 ? ptr(values) : values_at;
    int ret = call(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props);
    std::printf("%s: %s count=%s ids=%u values=%u\n", name, err(ret, errno),
                count(props.count_props, full.count_props, 1).c_str(), filled(ids, kMark32), filled(values, kMark64));
}

// GETPROPERTY of the primary plane's property PROP with capacity 1 for
// values and enums; the lists as for props_query.
void property_query(const char* name, const char* prop_name, std::uint64_t values_at, std::uint64_t enums_at) {
    drm_mode_get_property full{};
    full.prop_id = kit::property_id(fd, primary(), DRM_MODE_OBJECT_PLANE, prop_name);
    call(DRM_IOCTL_MODE_GETPROPERTY, &full);
    std::vector<std::uint64_t> values(2, kMark64);
    std::vector<drm_mode_property_enum> enums(2);
    for (auto& e : enums) {
        e.value = kMark64;
    }
    drm_mode_get_property prop{};
    prop.prop_id = full.prop_id;
    prop.count_values = 1;
    prop.count_enum_blobs = 1;
    prop.values_ptr = values_at == 1 ? ptr(values) : values_at;
    prop.enum_blob_ptr = enums_at == 1 ? ptr(enums) : enums_at;
    int ret = call(DRM_IOCTL_MODE_GETPROPERTY, &prop);
    unsigned enums_filled = 0;
    for (const auto& e : enums) {
        enums_filled += e.value != kMark64 ? 1 : 0;
    }
    std::printf("%s: %s values=%s/%u enums=%s/%u\n", name, err(ret, errno),
                count(prop.count_values, full.count_values, 1).c_str(), filled(values, kMark64),
                count(prop.count_enum_blobs, full.count_enum_blobs, 1).c_str(), enums_filled);
}

void commits_nonblocking(const char* name, std::uint32_t first_flags) {
    kit::Output out = output();
    std::uint32_t fb = show(out);
    std::uint32_t plane = primary();
    std::uint32_t fb_prop = kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "FB_ID");
    int e1 = 0;
    int e2 = 0;
    int r1 = 0;
    int r2 = 0;
    // Two nonblocking commits ask whether the second finds the first still
    // pending; a guest slow enough to let a frame pass between them did not
    // ask. So the pair is asked again, a quarter second apart (every commit
    // done by then), until the second is refused or five pairs have run.
    const int pairs = (first_flags & DRM_MODE_ATOMIC_NONBLOCK) != 0 ? 5 : 1;
    for (int i = 0; i < pairs; ++i) {
        if (i > 0) {
            usleep(250000);
        }
        r1 = commit(plane, fb_prop, fb, first_flags, &e1);
        r2 = commit(plane, fb_prop, fb, DRM_MODE_ATOMIC_NONBLOCK, &e2);
        if (r1 != 0 || r2 != 0) {
            break;
        }
    }
    std::printf("%s: %s %s%s\n", name, err(r1, e1), err(r2, e2), fb == 0 ? " (no framebuffer shown)" : "");
}

void setcrtc_landscape() {
    kit::Output out = output();
    std::uint32_t fb = framebuffer(out.mode.vdisplay, out.mode.hdisplay);
    int ret = drmModeSetCrtc(fd, out.crtc, fb, 0, 0, &out.connector, 1, &out.mode);
    std::printf("setcrtc.landscape-on-portrait: %s\n", err(ret, errno));
}

void rotate_portrait() {
    kit::Output out = output();
    std::uint32_t fb = show(out);
    std::uint32_t plane = primary();
    int error = 0;
    int ret =
        commit(plane, kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "rotation"), DRM_MODE_ROTATE_270, 0, &error);
    std::printf("commit.rotate-270-portrait: %s%s\n", err(ret, error), fb == 0 ? " (no framebuffer shown)" : "");
}

// Whether a descriptor lists a primary plane (only with universal planes).
const char* primary_listed(int on) {
    bool found = false;
    for (std::uint32_t id : kit::plane_ids(on)) {
        found = found || kit::describe_plane(fd, id).type == DRM_PLANE_TYPE_PRIMARY;
    }
    return found ? "listed" : "not-listed";
}

const char* cap_answer(int on, std::uint64_t cap, std::uint64_t value) {
    int ret = drmSetClientCap(on, cap, value);
    return err(ret, errno);
}

// drm_ioctl.c:drm_setclientcap: a process whose name begins with X gets no
// atomic cap of value 1, and universal planes still.
void cap_x_process() {
    prctl(PR_SET_NAME, "Xprobe", 0, 0, 0);
    int x = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    const char* atomic = cap_answer(x, DRM_CLIENT_CAP_ATOMIC, 1);
    const char* universal = cap_answer(x, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
    const char* listed = primary_listed(x);
    std::printf("cap.x-process: atomic=%s universal=%s primary=%s atomic2=%s\n", atomic, universal, listed,
                cap_answer(x, DRM_CLIENT_CAP_ATOMIC, 2));
    close(x);
}

// drm_auth.c: drm_getmagic and drm_authmagic (DRM_MASTER). libdrm's
// drmIsMaster asks AUTH_MAGIC of 0: EINVAL for the master, EACCES for
// another file. A magic is authenticated once; a closed file's is gone.
void auth_magic() {
    auto auth = [](int on, drm_magic_t magic) {
        drm_auth a{magic};
        int ret = drmIoctl(on, DRM_IOCTL_AUTH_MAGIC, &a);
        return err(ret, errno);
    };
    auto magic_of = [](int of) {
        drm_auth a{};
        return drmIoctl(of, DRM_IOCTL_GET_MAGIC, &a) == 0 ? a.magic : 0U;
    };
    int other = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    const char* master_zero = auth(fd, 0);
    const char* other_zero = auth(other, 0);
    const drm_magic_t magic = magic_of(other);
    const bool same = magic_of(other) == magic;
    const char* first = auth(fd, magic);
    const char* again = auth(fd, magic);
    int closing = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    const drm_magic_t gone = magic_of(closing);
    close(closing);
    std::printf("auth.magic: master=%s other=%s magic=%s auth=%s again=%s closed=%s\n", master_zero, other_zero,
                magic != 0 && same ? "kept" : "none", first, again, auth(fd, gone));
    close(other);
}

// Clearing the atomic cap clears universal planes with it.
void cap_atomic_cleared() {
    int c = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    drmSetClientCap(c, DRM_CLIENT_CAP_ATOMIC, 1);
    const char* cleared = cap_answer(c, DRM_CLIENT_CAP_ATOMIC, 0);
    std::printf("cap.atomic-cleared: %s primary=%s\n", cleared, primary_listed(c));
    close(c);
}

void cap_writeback_without_atomic() {
    int c = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    std::printf("cap.writeback-without-atomic: %s\n", cap_answer(c, DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1));
    close(c);
}

// drm_framebuffer.c:atomic_remove_fb: the planes showing it go off; the CRTC
// keeps its mode where the driver takes a CRTC without a primary plane.
void rmfb_shown() {
    kit::Output out = output();
    std::uint32_t fb = show(out);
    int ret = drmModeRmFB(fd, fb);
    int error = errno;
    drmModeCrtc* crtc = drmModeGetCrtc(fd, out.crtc);
    std::printf("rmfb.shown: %s mode=%s fb=%s%s\n", err(ret, error),
                crtc != nullptr && crtc->mode_valid != 0 ? "kept" : "none",
                crtc != nullptr && crtc->buffer_id != 0 ? "shown" : "none", fb == 0 ? " (no framebuffer shown)" : "");
    drmModeFreeCrtc(crtc);
}

// SETCRTC without a mode: the connector's encoder and the encoder's CRTC go.
void setcrtc_off_routing() {
    kit::Output out = output();
    int ret = drmModeSetCrtc(fd, out.crtc, 0, 0, 0, nullptr, 0, nullptr);
    int error = errno;
    drmModeConnector* conn = drmModeGetConnector(fd, out.connector);
    drmModeEncoder* enc =
        conn != nullptr && conn->count_encoders > 0 ? drmModeGetEncoder(fd, conn->encoders[0]) : nullptr;
    std::printf("setcrtc.off-routing: %s encoder=%s crtc=%s\n", err(ret, error),
                conn != nullptr && conn->encoder_id != 0 ? "set" : "none",
                enc != nullptr && enc->crtc_id != 0 ? "set" : "none");
    drmModeFreeEncoder(enc);
    drmModeFreeConnector(conn);
}

// A framebuffer of the mode's size that omapdrm can turn: a TILER buffer
// where the driver has one, a dumb buffer elsewhere.
std::uint32_t turnable_framebuffer(std::uint32_t width, std::uint32_t height) {
    drm_omap_gem_new gem{};
    gem.size.tiled.width = 8192;
    gem.size.tiled.height = static_cast<std::uint16_t>(height);
    gem.flags = OMAP_BO_TILED_32 | OMAP_BO_WC | OMAP_BO_SCANOUT;
    std::uint32_t fb = 0;
    if (call(DRM_IOCTL_OMAP_GEM_NEW, &gem) != 0) {
        return framebuffer(width, height);
    }
    return drmModeAddFB(fd, width, height, 24, 32, 8192 * 4, gem.handle, &fb) == 0 ? fb : 0;
}

// The primary shown turned 180 degrees, then turned off (SETCRTC without a
// framebuffer, or RMFB of the one it shows): its rotation after.
void rotation_after_off(const char* name, bool rmfb) {
    kit::Output out = output();
    std::uint32_t plane = primary();
    std::uint32_t rotation = kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "rotation");
    int error = 0;
    int turned = commit(plane, rotation, DRM_MODE_ROTATE_180, 0, &error);
    std::uint32_t fb = turnable_framebuffer(out.mode.hdisplay, out.mode.vdisplay);
    int shown = drmModeSetCrtc(fd, out.crtc, fb, 0, 0, &out.connector, 1, &out.mode);
    int off = rmfb ? drmModeRmFB(fd, fb) : drmModeSetCrtc(fd, out.crtc, 0, 0, 0, nullptr, 0, nullptr);
    std::uint64_t after = 0;
    kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "rotation", &after);
    std::printf("%s: turned=%s shown=%s off=%s rotation=%llu\n", name, err(turned, error), err(shown, errno),
                off == 0 ? "0" : "failed", static_cast<unsigned long long>(after));
}

// The CRTC's rotation beside the primary's own, after the primary was shown
// turned 180 degrees and turned off: omapdrm's CRTC answers the copy it took
// when the last commit checked both (omap_crtc.c:omap_crtc_atomic_check).
void crtc_rotation_copy() {
    kit::Output out = output();
    std::uint32_t plane = primary();
    int error = 0;
    commit(plane, kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "rotation"), DRM_MODE_ROTATE_180, 0, &error);
    std::uint32_t fb = turnable_framebuffer(out.mode.hdisplay, out.mode.vdisplay);
    drmModeSetCrtc(fd, out.crtc, fb, 0, 0, &out.connector, 1, &out.mode);
    drmModeSetCrtc(fd, out.crtc, 0, 0, 0, nullptr, 0, nullptr);
    std::uint64_t on_crtc = 0;
    std::uint64_t on_plane = 0;
    bool has = kit::property_id(fd, out.crtc, DRM_MODE_OBJECT_CRTC, "rotation", &on_crtc) != 0;
    kit::property_id(fd, plane, DRM_MODE_OBJECT_PLANE, "rotation", &on_plane);
    std::printf("crtc.rotation-copy: crtc=%s primary=%llu\n", has ? std::to_string(on_crtc).c_str() : "none",
                static_cast<unsigned long long>(on_plane));
}

// The CRTC's properties as an atomic client sees them, by name.
void crtc_properties() {
    kit::Output out = output();
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, out.crtc, DRM_MODE_OBJECT_CRTC);
    std::string names;
    std::uint32_t rotation = 0;
    for (std::uint32_t i = 0; props != nullptr && i < props->count_props; ++i) {
        drmModePropertyRes* prop = drmModeGetProperty(fd, props->props[i]);
        if (prop != nullptr) {
            names += (names.empty() ? "" : ",") + std::string(prop->name);
            rotation = std::strcmp(prop->name, "rotation") == 0 ? prop->prop_id : rotation;
        }
        drmModeFreeProperty(prop);
    }
    drmModeFreeObjectProperties(props);
    const char* same = rotation == 0 ? "none"
                       : rotation == kit::property_id(fd, primary(), DRM_MODE_OBJECT_PLANE, "rotation")
                           ? "the primary's"
                           : "its own";
    std::printf("crtc.properties: %s rotation=%s\n", names.c_str(), same);
}

struct Case {
    const char* name;
    void (*run)();
};

const Case kCases[] = {
    {"resources.partial", resources_partial},
    {"resources.fault", resources_fault},
    {"writeback.hidden", writeback_hidden},
    {"planes.partial", [] { planes_query("planes.partial", 1); }},
    {"planes.null", [] { planes_query("planes.null", 0); }},
    {"planes.unmapped", [] { planes_query("planes.unmapped", unmapped()); }},
    {"planes.legacy", planes_legacy},
    {"props.partial", [] { props_query("props.partial", 1, 1); }},
    {"props.unmapped-ids", [] { props_query("props.unmapped-ids", unmapped(), 1); }},
    {"props.unmapped-values", [] { props_query("props.unmapped-values", 1, unmapped()); }},
    {"property.enum-partial", [] { property_query("property.enum-partial", "type", 1, 1); }},
    {"property.bitmask-partial", [] { property_query("property.bitmask-partial", "rotation", 1, 1); }},
    {"property.unmapped-values", [] { property_query("property.unmapped-values", "type", unmapped(), 1); }},
    {"property.unmapped-enums", [] { property_query("property.unmapped-enums", "type", 1, unmapped()); }},
    {"property.null-enums", [] { property_query("property.null-enums", "type", 1, 0); }},
    {"commit.nonblocking-twice", [] { commits_nonblocking("commit.nonblocking-twice", DRM_MODE_ATOMIC_NONBLOCK); }},
    {"commit.blocking-then-nonblocking", [] { commits_nonblocking("commit.blocking-then-nonblocking", 0); }},
    {"setcrtc.landscape-on-portrait", setcrtc_landscape},
    {"commit.rotate-270-portrait", rotate_portrait},
    {"commit.without-atomic-cap", commit_without_cap},
    {"commit.unknown-flag", [] { overlay_commit("commit.unknown-flag", "rotation", DRM_MODE_ROTATE_270, 0x1000); }},
    {"commit.test-with-event",
     [] {
         overlay_commit("commit.test-with-event", "rotation", DRM_MODE_ROTATE_270,
                        DRM_MODE_ATOMIC_TEST_ONLY | DRM_MODE_PAGE_FLIP_EVENT);
     }},
    {"commit.test-only",
     [] { overlay_commit("commit.test-only", "rotation", DRM_MODE_ROTATE_270, DRM_MODE_ATOMIC_TEST_ONLY); }},
    {"commit.no-such-object", commit_no_object},
    {"commit.another-planes-property", commit_other_planes_property},
    {"commit.two-rotations", [] { overlay_commit("commit.two-rotations", "rotation", 3, 0); }},
    {"commit.reflect-x",
     [] { overlay_commit("commit.reflect-x", "rotation", DRM_MODE_ROTATE_0 | DRM_MODE_REFLECT_X, 0); }},
    {"commit.not-a-rotation", [] { overlay_commit("commit.not-a-rotation", "rotation", 0x40, 0); }},
    {"commit.immutable-type", [] { overlay_commit("commit.immutable-type", "type", DRM_PLANE_TYPE_OVERLAY, 0); }},
    {"commit.framebuffer-without-crtc", [] { commit_framebuffer("commit.framebuffer-without-crtc", 0, false); }},
    {"commit.missing-framebuffer", [] { commit_framebuffer("commit.missing-framebuffer", 12345, true); }},
    {"setprop.rotate-180", setprop_rotation},
    {"cap.x-process", cap_x_process},
    {"cap.atomic-cleared", cap_atomic_cleared},
    {"cap.writeback-without-atomic", cap_writeback_without_atomic},
    {"auth.magic", auth_magic},
    {"rmfb.shown", rmfb_shown},
    {"setcrtc.off-routing", setcrtc_off_routing},
    {"rotation.setcrtc-off", [] { rotation_after_off("rotation.setcrtc-off", false); }},
    {"rotation.rmfb", [] { rotation_after_off("rotation.rmfb", true); }},
    {"crtc.properties", crtc_properties},
    {"crtc.rotation-copy", crtc_rotation_copy},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        for (const Case& c : kCases) {
            std::printf("%s\n", c.name);
        }
        return argc == 1 ? 0 : 2;
    }
    fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    const bool atomic = std::strcmp(argv[1], "commit.without-atomic-cap") != 0;
    if (fd < 0 || drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1) != 0 ||
        (atomic && drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1) != 0)) {
        std::printf("%s: no device: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    for (const Case& c : kCases) {
        if (std::strcmp(c.name, argv[1]) == 0) {
            std::fflush(stdout);
            c.run();
            return 0;
        }
    }
    std::fprintf(stderr, "core_probe: no case %s\n", argv[1]);
    return 2;
}
