// A display client for the tests, written as the library's users write
// theirs: it knows nothing of the library. Each scenario makes a few requests
// and reports what it saw on standard error as "client:" lines, leaving
// standard output to the library's trace.
//
// drm_client [--unbuffered] [--high-stack] [--name NAME] SCENARIO [ARGS...]

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <drm_fourcc.h>
#include <omap/omap_drm.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "kit.h"

namespace {

using kit::report;
using kit::report_result;

// The node opened, its descriptor announced: the tests match it with the trace.
int open_node() {
    int fd = kit::open_node();
    report("fd=%d", fd);
    return fd;
}

void report_mode(const char* what, const drm_mode_modeinfo& m) {
    report("%s hdisplay=%u vdisplay=%u htotal=%u vtotal=%u hsync_start=%u vsync_start=%u", what, m.hdisplay, m.vdisplay,
           m.htotal, m.vtotal, m.hsync_start, m.vsync_start);
}

// GETCRTC of the first CRTC, reported as "getcrtc".
drm_mode_crtc read_crtc(int fd, const kit::Output& kms) {
    drm_mode_crtc crtc{};
    crtc.crtc_id = kms.crtc;
    int ret = ioctl(fd, DRM_IOCTL_MODE_GETCRTC, &crtc);
    report_result("getcrtc", ret, errno);
    return crtc;
}

std::uint16_t arg16(const std::vector<std::string>& args, std::size_t i, std::uint16_t fallback) {
    return i < args.size() ? static_cast<std::uint16_t>(std::strtoul(args[i].c_str(), nullptr, 0)) : fallback;
}

// A mode from the command line: W H HSYNC_START HSYNC_END HTOTAL VSYNC_START
// VSYNC_END VTOTAL. The default is the panel's mode as the library shows it.
drm_mode_modeinfo make_mode(const std::vector<std::string>& args) {
    drm_mode_modeinfo m{};
    m.hdisplay = arg16(args, 0, 1280);
    m.vdisplay = arg16(args, 1, 720);
    m.hsync_start = arg16(args, 2, 740);
    m.hsync_end = arg16(args, 3, 750);
    m.htotal = arg16(args, 4, 780);
    m.vsync_start = arg16(args, 5, 1290);
    m.vsync_end = arg16(args, 6, 1292);
    m.vtotal = arg16(args, 7, 1300);
    m.clock = 60840;
    m.vrefresh = 60;
    std::snprintf(m.name, sizeof m.name, "%ux%u", m.hdisplay, m.vdisplay);
    return m;
}

// SETCRTC of the first output with fb (UINT32_MAX: the one shown) and mode;
// its result reported as "setcrtc".
void set_crtc(int fd, std::uint32_t fb, const drm_mode_modeinfo& mode) {
    kit::Output kms = kit::find_output(fd);
    drm_mode_crtc crtc{};
    crtc.crtc_id = kms.crtc;
    crtc.fb_id = fb;
    std::uint32_t connector = kms.connector;
    crtc.set_connectors_ptr = reinterpret_cast<std::uintptr_t>(&connector);
    crtc.count_connectors = 1;
    crtc.mode_valid = 1;
    crtc.mode = mode;
    int ret = ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
    report_result("setcrtc", ret, errno);
}

// A request the library does not handle, on something that is not DRM.
int scenario_pipe(const kit::Args&) {
    int fds[2];
    if (pipe(fds) != 0) {
        return 3;
    }
    ssize_t written = write(fds[1], "hello", 5);
    int pending = -1;
    int ret = ioctl(fds[0], FIONREAD, &pending);
    report("fionread written=%zd ret=%d pending=%d", written, ret, pending);
    return 0;
}

int scenario_getcrtc_raw(bool prefill) {
    int fd = open_node();
    kit::Output kms = kit::find_output(fd);
    drm_mode_crtc crtc{};
    crtc.crtc_id = kms.crtc;
    if (prefill) {
        // What a failed request leaves behind is whatever was there before.
        crtc.mode = make_mode({"111", "222", "230", "240", "333", "250", "260", "444"});
    }
    errno = 0;
    int ret = ioctl(fd, DRM_IOCTL_MODE_GETCRTC, &crtc);
    int err = errno;
    report_result("getcrtc", ret, err);
    report_mode("getcrtc-mode", crtc.mode);
    close(fd);
    return 0;
}

int scenario_getcrtc_libdrm(const kit::Args&) {
    int fd = open_node();
    kit::Output kms = kit::find_output(fd);
    drmModeCrtc* crtc = drmModeGetCrtc(fd, kms.crtc);
    if (crtc == nullptr) {
        report("drmModeGetCrtc failed errno=%d", errno);
        return 0;
    }
    report("libdrm-crtc width=%u height=%u mode_valid=%d hdisplay=%u vdisplay=%u htotal=%u vtotal=%u", crtc->width,
           crtc->height, crtc->mode_valid, crtc->mode.hdisplay, crtc->mode.vdisplay, crtc->mode.htotal,
           crtc->mode.vtotal);
    drmModeFreeCrtc(crtc);
    close(fd);
    return 0;
}

// Set a mode with raw requests; the client's structure is reported after.
int scenario_setcrtc_raw(const std::vector<std::string>& args) {
    int fd = open_node();
    kit::Output kms = kit::find_output(fd);
    drm_mode_crtc crtc{};
    crtc.crtc_id = kms.crtc;
    crtc.fb_id = UINT32_MAX;  // keep the framebuffer being shown
    std::uint32_t connector = kms.connector;
    crtc.set_connectors_ptr = reinterpret_cast<std::uintptr_t>(&connector);
    crtc.count_connectors = 1;
    crtc.mode_valid = 1;
    crtc.mode = make_mode(args);
    report_mode("setcrtc-given", crtc.mode);
    errno = 0;
    int ret = ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
    int err = errno;
    report_result("setcrtc", ret, err);
    report_mode("setcrtc-after", crtc.mode);
    close(fd);
    return 0;
}

// Read the CRTC and set it back with the same structure.
int scenario_readset_raw(const kit::Args&) {
    int fd = open_node();
    kit::Output kms = kit::find_output(fd);
    drm_mode_crtc crtc = read_crtc(fd, kms);
    report_mode("getcrtc-mode", crtc.mode);
    std::uint32_t connector = kms.connector;
    crtc.set_connectors_ptr = reinterpret_cast<std::uintptr_t>(&connector);
    crtc.count_connectors = 1;
    int ret = ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
    report_result("setcrtc", ret, errno);
    report_mode("setcrtc-after", crtc.mode);
    close(fd);
    return 0;
}

// The same through libdrm, whose drmIoctl repeats on EINTR and EAGAIN.
int scenario_readset_libdrm(const kit::Args&) {
    int fd = open_node();
    kit::Output kms = kit::find_output(fd);
    drmModeCrtc* crtc = drmModeGetCrtc(fd, kms.crtc);
    if (crtc == nullptr) {
        report("drmModeGetCrtc failed errno=%d", errno);
        return 0;
    }
    report("libdrm-crtc hdisplay=%u vdisplay=%u", crtc->mode.hdisplay, crtc->mode.vdisplay);
    std::uint32_t connector = kms.connector;
    int ret = drmModeSetCrtc(fd, crtc->crtc_id, crtc->buffer_id, crtc->x, crtc->y, &connector, 1, &crtc->mode);
    report_result("setcrtc", ret, errno);
    drmModeFreeCrtc(crtc);
    close(fd);
    return 0;
}

// Any request number with a zeroed argument of the size the number encodes.
int scenario_request(const std::vector<std::string>& args) {
    int fd = open_node();
    unsigned long request = args.empty() ? 0 : std::strtoul(args[0].c_str(), nullptr, 0);
    std::vector<unsigned char> buffer(_IOC_SIZE(request) + 8, 0);
    errno = 0;
    int ret = ioctl(fd, request, buffer.data());
    report_result("request", ret, errno);
    close(fd);
    return 0;
}

// What errno holds before a call whose errno the client then reports, so a
// call that leaves errno alone is told from one that sets it.
constexpr int kErrnoBefore = EXDEV;

std::uint32_t arg32(const std::vector<std::string>& args, std::size_t i, std::uint32_t fallback) {
    return i < args.size() ? static_cast<std::uint32_t>(std::strtoul(args[i].c_str(), nullptr, 0)) : fallback;
}

// An object id, "crtc" for the CRTC, or planeN: the N-th plane the
// descriptor lists.
std::uint32_t object_id(int fd, const std::string& text) {
    if (text == "crtc") {
        return kit::find_output(fd).crtc;
    }
    if (text.rfind("plane", 0) == 0) {
        std::vector<std::uint32_t> planes = kit::plane_ids(fd);
        std::size_t n = std::strtoul(text.c_str() + 5, nullptr, 10);
        return n < planes.size() ? planes[n] : 0;
    }
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

std::uint32_t object_type(const std::string& name) {
    if (name == "plane") {
        return DRM_MODE_OBJECT_PLANE;
    }
    if (name == "crtc") {
        return DRM_MODE_OBJECT_CRTC;
    }
    if (name == "connector") {
        return DRM_MODE_OBJECT_CONNECTOR;
    }
    return static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 0));
}

// Text with anything outside printable ASCII escaped, so a report stays one token.
std::string escaped(const char* text, std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c >= 0x7f || c == '\\') {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

template <typename T>
std::string joined(const T* list, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(list[i]);
    }
    return out;
}

void report_properties(int fd, std::uint32_t obj, std::uint32_t type) {
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, obj, type);
    if (props == nullptr) {
        report("objprops failed errno=%d", errno);
        return;
    }
    report("objprops count=%u ids=%s values=%s", props->count_props, joined(props->props, props->count_props).c_str(),
           joined(props->prop_values, props->count_props).c_str());
    drmModeFreeObjectProperties(props);
}

// Dumb buffers through the library, WIDTH HEIGHT BPP at a time, then with
// "props" the properties of every plane as libdrm reads them. The answer
// fields start as garbage, so what the library wrote shows.
int scenario_dumb(const std::vector<std::string>& args) {
    int fd = open_node();
    std::size_t i = 0;
    for (; i + 2 < args.size() && args[i] != "props"; i += 3) {
        drm_mode_create_dumb dumb{};
        dumb.width = arg32(args, i, 0);
        dumb.height = arg32(args, i + 1, 0);
        dumb.bpp = arg32(args, i + 2, 0);
        dumb.handle = 0xdeadbeef;
        dumb.pitch = 0xdeadbeef;
        dumb.size = 0xdeadbeefdeadbeefULL;
        errno = kErrnoBefore;
        int ret = ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb);
        int err = errno;
        report("dumb ret=%d errno=%d handle=%u pitch=%u size=%llu", ret, err, dumb.handle, dumb.pitch,
               static_cast<unsigned long long>(dumb.size));
    }
    if (i < args.size() && args[i] == "props") {
        for (std::uint32_t plane : kit::plane_ids(fd)) {
            report_properties(fd, plane, DRM_MODE_OBJECT_PLANE);
        }
    }
    close(fd);
    return 0;
}

int scenario_dumb_libdrm(const std::vector<std::string>& args) {
    int fd = open_node();
    std::uint32_t handle = 0;
    std::uint32_t pitch = 0;
    std::uint64_t size = 0;
    errno = kErrnoBefore;
    int ret = drmModeCreateDumbBuffer(fd, arg32(args, 0, 640), arg32(args, 1, 480), arg32(args, 2, 32), 0, &handle,
                                      &pitch, &size);
    report("dumb ret=%d errno=%d handle=%u pitch=%u size=%llu", ret, errno, handle, pitch,
           static_cast<unsigned long long>(size));
    close(fd);
    return 0;
}

// The library's exported lookup, asked by a caller for each plane listed.
int scenario_rotation_key(const std::vector<std::string>&) {
    int fd = open_node();
    using lookup_fn = int (*)(int, std::uint32_t);
    auto lookup = reinterpret_cast<lookup_fn>(dlsym(RTLD_DEFAULT, "get_rotation_property_key"));
    if (lookup == nullptr) {
        report("no get_rotation_property_key");
        return 3;
    }
    for (std::uint32_t plane : kit::plane_ids(fd)) {
        report("key plane=%u key=%d", plane, lookup(fd, plane));
    }
    close(fd);
    return 0;
}

// Framebuffers on a tiled buffer of the client's own: through libdrm, raw
// with an fb_id of the client's choosing, and with a handle that does not exist.
int scenario_addfb(const kit::Args&) {
    int fd = open_node();
    drm_omap_gem_new gem{};
    gem.size.tiled.width = 8192;
    gem.size.tiled.height = 480;
    gem.flags = OMAP_BO_SCANOUT | OMAP_BO_WC | OMAP_BO_TILED_32;
    if (ioctl(fd, DRM_IOCTL_OMAP_GEM_NEW, &gem) != 0) {
        report("gem_new failed errno=%d", errno);
        return 3;
    }
    std::uint32_t fb_id = 0;
    int ret = drmModeAddFB(fd, 640, 480, 24, 32, 8192 * 4, gem.handle, &fb_id);
    report("libdrm-addfb ret=%d fb_id=%u", ret, fb_id);

    drm_mode_fb_cmd fb{};
    fb.fb_id = 777;
    fb.width = 320;
    fb.height = 240;
    fb.pitch = 8192 * 4;
    fb.bpp = 32;
    fb.depth = 24;
    fb.handle = gem.handle;
    ret = ioctl(fd, DRM_IOCTL_MODE_ADDFB, &fb);
    report("addfb ret=%d errno=%d fb_id=%u width=%u height=%u pitch=%u bpp=%u depth=%u handle=%u", ret,
           ret == 0 ? 0 : errno, fb.fb_id, fb.width, fb.height, fb.pitch, fb.bpp, fb.depth, fb.handle);

    fb_id = 0;
    ret = drmModeAddFB(fd, 64, 32, 16, 16, 128, gem.handle + 100, &fb_id);
    report("bad-addfb ret=%d errno=%d fb_id=%u", ret, ret == 0 ? 0 : errno, fb_id);
    close(fd);
    return 0;
}

void set_atomic(int fd, const std::vector<std::string>& args, std::size_t i) {
    if (i < args.size() && args[i] == "atomic") {
        int ret = drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
        report_result("atomic-cap", ret, errno);
    }
}

// An object's properties through libdrm, then each property: OBJ TYPE
// [atomic], OBJ as object_id takes it.
int scenario_props_libdrm(const std::vector<std::string>& args) {
    int fd = open_node();
    set_atomic(fd, args, 2);
    std::uint32_t obj = object_id(fd, args.empty() ? "" : args[0]);
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, obj, object_type(args.size() > 1 ? args[1] : ""));
    if (props == nullptr) {
        report("objprops failed errno=%d", errno);
        close(fd);
        return 0;
    }
    report("objprops count=%u ids=%s values=%s", props->count_props, joined(props->props, props->count_props).c_str(),
           joined(props->prop_values, props->count_props).c_str());
    for (std::uint32_t i = 0; i < props->count_props; ++i) {
        drmModePropertyRes* prop = drmModeGetProperty(fd, props->props[i]);
        if (prop == nullptr) {
            report("property id=%u failed errno=%d", props->props[i], errno);
            continue;
        }
        report("property id=%u name=%s flags=0x%x count_values=%d count_enums=%d", prop->prop_id,
               escaped(prop->name, std::strlen(prop->name)).c_str(), prop->flags, prop->count_values,
               prop->count_enums);
        drmModeFreeProperty(prop);
    }
    drmModeFreeObjectProperties(props);
    close(fd);
    return 0;
}

// OBJ TYPE CAPACITY [atomic] [refused]: lists of CAPACITY entries against
// guard pages, filled beforehand with 1000+i and 2000+i. With "refused" the
// addresses are the guard pages themselves, which the kernel would refuse
// and any read of crashes.
int scenario_objprops_raw(const std::vector<std::string>& args) {
    int fd = open_node();
    set_atomic(fd, args, 3);
    std::uint32_t capacity = arg32(args, 2, 0);
    bool refused = args.size() > 4 && args[4] == "refused";
    auto* ids = kit::guarded_list<std::uint32_t>(capacity, 0x90000000U);
    auto* values = kit::guarded_list<std::uint64_t>(capacity, 0x90100000U);
    for (std::uint32_t i = 0; i < capacity; ++i) {
        ids[i] = 1000 + i;
        values[i] = 2000 + i;
    }
    if (refused) {
        ids += capacity;
        values += capacity;
    }
    drm_mode_obj_get_properties props{};
    props.obj_id = object_id(fd, args.empty() ? "" : args[0]);
    props.obj_type = object_type(args.size() > 1 ? args[1] : "");
    props.count_props = capacity;
    props.props_ptr = reinterpret_cast<std::uintptr_t>(ids);
    props.prop_values_ptr = reinterpret_cast<std::uintptr_t>(values);
    report("objprops-lists props_ptr=%llu prop_values_ptr=%llu", static_cast<unsigned long long>(props.props_ptr),
           static_cast<unsigned long long>(props.prop_values_ptr));
    errno = kErrnoBefore;
    int ret = ioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props);
    int err = errno;
    report(
        "objprops ret=%d errno=%d count=%u obj_id=%u obj_type=0x%x props_ptr=%llu prop_values_ptr=%llu ids=%s "
        "values=%s",
        ret, err, props.count_props, props.obj_id, props.obj_type, static_cast<unsigned long long>(props.props_ptr),
        static_cast<unsigned long long>(props.prop_values_ptr), refused ? "-" : joined(ids, capacity).c_str(),
        refused ? "-" : joined(values, capacity).c_str());
    close(fd);
    return 0;
}

// PROP: one raw query. The name starts as 32 bytes of Z with no zero byte,
// and the capacity after it reads "AAAA", so a name read past its field shows.
int scenario_getprop_raw(const std::vector<std::string>& args) {
    int fd = open_node();
    std::uint64_t value_list[16] = {};
    drm_mode_get_property prop{};
    prop.prop_id = arg32(args, 0, 0);
    std::memset(prop.name, 'Z', sizeof prop.name);
    prop.values_ptr = reinterpret_cast<std::uintptr_t>(value_list);
    prop.count_values = 0x41414141;  // larger than any list the device has
    errno = kErrnoBefore;
    int ret = ioctl(fd, DRM_IOCTL_MODE_GETPROPERTY, &prop);
    int err = errno;
    report("getprop ret=%d errno=%d prop_id=%u name=%s flags=0x%x count_values=%u count_enum_blobs=%u", ret, err,
           prop.prop_id, escaped(prop.name, sizeof prop.name).c_str(), prop.flags, prop.count_values,
           prop.count_enum_blobs);
    close(fd);
    return 0;
}

// A framebuffer of 64x64 on a tiled or a linear buffer of the client's own.
std::uint32_t make_fb(int fd, bool tiled) {
    drm_omap_gem_new gem{};
    gem.flags = OMAP_BO_SCANOUT | OMAP_BO_WC;
    if (tiled) {
        gem.flags |= OMAP_BO_TILED_32;
        gem.size.tiled.width = 8192;
        gem.size.tiled.height = 64;
    } else {
        gem.size.bytes = 64 * 64 * 4;
    }
    std::uint32_t fb_id = 0;
    if (ioctl(fd, DRM_IOCTL_OMAP_GEM_NEW, &gem) != 0 ||
        drmModeAddFB(fd, 64, 64, 24, 32, tiled ? 8192 * 4 : 64 * 4, gem.handle, &fb_id) != 0) {
        report("fb failed errno=%d", errno);
        std::exit(3);
    }
    return fb_id;
}

// A property of an object by name, or a property id.
std::uint32_t property_id(int fd, std::uint32_t obj, const std::string& text) {
    if (std::isdigit(static_cast<unsigned char>(text[0])) != 0) {
        return arg32({text}, 0, 0);
    }
    return kit::property_id(fd, obj, DRM_MODE_OBJECT_ANY, text.c_str());
}

std::uint64_t current_value(int fd, std::uint32_t obj, std::uint32_t prop) {
    std::uint64_t value = ~0ULL;
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, obj, DRM_MODE_OBJECT_ANY);
    for (std::uint32_t i = 0; props != nullptr && i < props->count_props; ++i) {
        if (props->props[i] == prop) {
            value = props->prop_values[i];
        }
    }
    drmModeFreeObjectProperties(props);
    return value;
}

// [nocap] FLAGS (OBJ PROP VALUE)... [setcrtc]: one raw atomic commit, each
// triple an object of its own; OBJ as object_id takes it, PROP a name on
// it or an id, VALUE a number, "crtc", or fb:tiled / fb:linear for a new
// framebuffer. Then each value as the device holds it, and with "setcrtc"
// the panel's mode set again on the framebuffer shown.
int scenario_commit(const std::vector<std::string>& args) {
    int fd = open_node();
    std::size_t i = 0;
    if (i < args.size() && args[i] == "nocap") {
        ++i;
    } else {
        drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
    }
    drm_mode_atomic commit{};
    commit.flags = arg32(args, i++, 0);
    std::vector<std::uint32_t> objs, counts, props;
    std::vector<std::uint64_t> values;
    for (; i + 2 < args.size(); i += 3) {
        objs.push_back(object_id(fd, args[i]));
        counts.push_back(1);
        props.push_back(property_id(fd, objs.back(), args[i + 1]));
        const std::string& value = args[i + 2];
        values.push_back(value == "crtc"        ? kit::find_output(fd).crtc
                         : value == "fb:tiled"  ? make_fb(fd, true)
                         : value == "fb:linear" ? make_fb(fd, false)
                                                : std::strtoull(value.c_str(), nullptr, 0));
    }
    commit.count_objs = static_cast<std::uint32_t>(objs.size());
    commit.objs_ptr = reinterpret_cast<std::uintptr_t>(objs.data());
    commit.count_props_ptr = reinterpret_cast<std::uintptr_t>(counts.data());
    commit.props_ptr = reinterpret_cast<std::uintptr_t>(props.data());
    commit.prop_values_ptr = reinterpret_cast<std::uintptr_t>(values.data());
    int ret = ioctl(fd, DRM_IOCTL_MODE_ATOMIC, &commit);
    report_result("commit", ret, errno);
    for (std::size_t k = 0; k < objs.size(); ++k) {
        report("value obj=%u prop=%u value=%llu", objs[k], props[k],
               static_cast<unsigned long long>(current_value(fd, objs[k], props[k])));
    }
    if (i < args.size() && args[i] == "setcrtc") {
        set_crtc(fd, UINT32_MAX, make_mode({}));
    }
    close(fd);
    return 0;
}

// The display as the device booted: the CRTC's mode and framebuffer, that
// framebuffer's geometry, the connector's encoder, and the primary plane's
// rotation.
int scenario_boot(const kit::Args&) {
    int fd = open_node();
    drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
    kit::Output kms = kit::find_output(fd);
    drmModeCrtc* crtc = drmModeGetCrtc(fd, kms.crtc);
    drmModeFB* fb = crtc != nullptr && crtc->buffer_id != 0 ? drmModeGetFB(fd, crtc->buffer_id) : nullptr;
    drmModeConnector* conn = drmModeGetConnector(fd, kms.connector);
    kit::Plane primary = kit::find_plane(fd, DRM_PLANE_TYPE_PRIMARY);
    std::uint64_t rotation = primary.rotation != 0 ? current_value(fd, primary.id, primary.rotation) : 0;
    report(
        "boot mode_valid=%d hdisplay=%u vdisplay=%u fb=%d width=%u height=%u pitch=%u bpp=%u depth=%u encoder=%d "
        "rotation=%llu",
        crtc != nullptr ? crtc->mode_valid : -1, crtc != nullptr ? crtc->mode.hdisplay : 0U,
        crtc != nullptr ? crtc->mode.vdisplay : 0U, fb != nullptr ? 1 : 0, fb != nullptr ? fb->width : 0U,
        fb != nullptr ? fb->height : 0U, fb != nullptr ? fb->pitch : 0U, fb != nullptr ? fb->bpp : 0U,
        fb != nullptr ? fb->depth : 0U, conn != nullptr && conn->encoder_id != 0 ? 1 : 0,
        static_cast<unsigned long long>(rotation));
    drmModeFreeConnector(conn);
    drmModeFreeFB(fb);
    drmModeFreeCrtc(crtc);
    close(fd);
    return 0;
}

// The CRTC road with two framebuffers of one dumb buffer of the mode's size,
// then each STEP: "show:I" (SETCRTC of framebuffer I), "off" (SETCRTC
// without one), "rmfb:I". Each step reports its result and errno as seen by a
// client whose errno held kErrnoBefore.
int scenario_kept(const kit::Args& args) {
    int fd = open_node();
    kit::Output kms = kit::find_output(fd);
    drm_mode_crtc crtc = read_crtc(fd, kms);
    drm_mode_modeinfo mode = crtc.mode;
    if (crtc.mode_valid == 0) {
        report("no mode");
        close(fd);
        return 0;
    }
    // "gem" first: the client makes its TILER buffer itself, so no dumb
    // request, and no pass, ever gives its descriptor a client cap.
    const bool gem = !args.empty() && args[0] == "gem";
    std::uint32_t handle = 0;
    std::uint32_t pitch = 0;
    int ret = 0;
    if (gem) {
        drm_omap_gem_new tiled{};
        tiled.size.tiled.width = 8192;
        tiled.size.tiled.height = mode.vdisplay;
        tiled.flags = OMAP_BO_TILED_32 | OMAP_BO_WC | OMAP_BO_SCANOUT;
        ret = ioctl(fd, DRM_IOCTL_OMAP_GEM_NEW, &tiled);
        handle = tiled.handle;
        pitch = 8192 * 4;
    } else {
        drm_mode_create_dumb dumb{};
        dumb.width = mode.hdisplay;
        dumb.height = mode.vdisplay;
        dumb.bpp = 32;
        ret = ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb);
        handle = dumb.handle;
        pitch = dumb.pitch;
    }
    report_result("buffer", ret, errno);
    std::uint32_t fbs[2] = {};
    for (std::uint32_t& fb : fbs) {
        ret = drmModeAddFB(fd, mode.hdisplay, mode.vdisplay, 24, 32, pitch, handle, &fb);
        report_result("addfb", ret, errno);
    }
    for (std::size_t i = gem ? 1 : 0; i < args.size(); ++i) {
        const std::string& step = args[i];
        std::uint32_t fb = step.size() > 2 && step[step.size() - 2] == ':' ? fbs[step.back() == '1' ? 1 : 0] : 0;
        errno = kErrnoBefore;
        if (step.rfind("rmfb:", 0) == 0) {
            ret = ioctl(fd, DRM_IOCTL_MODE_RMFB, &fb);
        } else {
            drm_mode_crtc set{};
            set.crtc_id = kms.crtc;
            std::uint32_t connector = kms.connector;
            if (step != "off") {
                set.fb_id = fb;
                set.set_connectors_ptr = reinterpret_cast<std::uintptr_t>(&connector);
                set.count_connectors = 1;
                set.mode_valid = 1;
                set.mode = mode;
            }
            ret = ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &set);
        }
        int err = errno;
        report("%s ret=%d errno=%d", step.c_str(), ret, err);
    }
    close(fd);
    return 0;
}

// OBJ PROP VALUE through libdrm's legacy property call, then the value.
int scenario_setprop(const std::vector<std::string>& args) {
    int fd = open_node();
    drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
    std::uint32_t obj = object_id(fd, args.empty() ? "" : args[0]);
    std::uint32_t prop = property_id(fd, obj, args.size() > 1 ? args[1] : "0");
    int ret = drmModeObjectSetProperty(fd, obj, DRM_MODE_OBJECT_PLANE, prop,
                                       args.size() > 2 ? std::strtoull(args[2].c_str(), nullptr, 0) : 0);
    report_result("setprop", ret, errno);
    report("value obj=%u prop=%u value=%llu", obj, prop, static_cast<unsigned long long>(current_value(fd, obj, prop)));
    close(fd);
    return 0;
}

// gem FLAGS A [B]: one OMAP_GEM_NEW, tiled A x B or A bytes; the handle and
// the size field as the device left them, then what OMAP_GEM_INFO says.
int scenario_gem(const std::vector<std::string>& args) {
    int fd = open_node();
    drm_omap_gem_new gem{};
    gem.flags = arg32(args, 0, 0);
    gem.handle = 0xdeadbeef;
    if ((gem.flags & OMAP_BO_TILED_MASK) != 0) {
        gem.size.tiled.width = static_cast<std::uint16_t>(arg32(args, 1, 0));
        gem.size.tiled.height = static_cast<std::uint16_t>(arg32(args, 2, 0));
    } else {
        gem.size.bytes = arg32(args, 1, 0);
    }
    int ret = ioctl(fd, DRM_IOCTL_OMAP_GEM_NEW, &gem);
    int err = errno;
    report("gem ret=%d errno=%d handle=%u size=%u", ret, ret == 0 ? 0 : err, gem.handle, gem.size.bytes);
    if (ret == 0) {
        drm_omap_gem_info info{};
        info.handle = gem.handle;
        // Before the offset is asked for, nothing of it maps.
        void* early = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        int early_errno = early == MAP_FAILED ? errno : 0;
        ret = ioctl(fd, DRM_IOCTL_OMAP_GEM_INFO, &info);
        report("gem-info ret=%d size=%u", ret, info.size);
        // The whole object, a page more, from its second page, and from
        // another open of the node, which holds no handle to it.
        auto try_map = [&](int on, std::size_t length, std::uint64_t offset) {
            void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, on, static_cast<off_t>(offset));
            if (map == MAP_FAILED) {
                return errno;
            }
            munmap(map, length);
            return 0;
        };
        if (info.size != 0) {
            int other = open_node();
            report("gem-mmap early=%d whole=%d more=%d inside=%d other=%d", early_errno,
                   try_map(fd, info.size, info.offset), try_map(fd, info.size + 4096, info.offset),
                   try_map(fd, 4096, info.offset + 4096), try_map(other, info.size, info.offset));
            close(other);
        }
    }
    close(fd);
    return 0;
}

// handles: dumb buffers and omapdrm objects take the lowest free handle; a
// dumb request's flags are not looked at.
int scenario_handles(const std::vector<std::string>&) {
    int fd = open_node();
    std::string handles;
    auto dumb = [&](std::uint32_t flags) {
        drm_mode_create_dumb d{};
        d.width = 64;
        d.height = 64;
        d.bpp = 32;
        d.flags = flags;
        int ret = ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &d);
        handles += (handles.empty() ? "" : ",") + (ret == 0 ? std::to_string(d.handle) : "E" + std::to_string(errno));
        return d.handle;
    };
    dumb(0xffffffff);
    std::uint32_t second = dumb(0);
    dumb(0);
    drm_gem_close close_req{};
    close_req.handle = second;
    ioctl(fd, DRM_IOCTL_GEM_CLOSE, &close_req);
    drm_omap_gem_new gem{};
    gem.flags = OMAP_BO_WC;
    gem.size.bytes = 4096;
    int ret = ioctl(fd, DRM_IOCTL_OMAP_GEM_NEW, &gem);
    handles += "," + (ret == 0 ? std::to_string(gem.handle) : "E" + std::to_string(errno));
    dumb(0);
    report("handles list=%s", handles.c_str());
    close(fd);
    return 0;
}

// fb OBJECT FOURCC WIDTH HEIGHT PITCH OFFSET [MODIFIER] [paint] [show]: a
// framebuffer of a new object (bytes:N, or tiledBPP:W:H), made with ADDFB2
// (with the modifier flag when MODIFIER is not "-"); "paint" first fills
// the object through its mapping as a client holding PITCH would, its top
// half red and its bottom half blue (XRGB8888); "show" sets it on the CRTC
// with the panel's own mode.
int scenario_fb(const std::vector<std::string>& args) {
    int fd = open_node();
    const std::string& object = args.at(0);
    drm_omap_gem_new gem{};
    gem.flags = OMAP_BO_SCANOUT | OMAP_BO_WC;
    if (object.rfind("bytes:", 0) == 0) {
        gem.size.bytes = static_cast<std::uint32_t>(std::strtoul(object.c_str() + 6, nullptr, 0));
    } else {
        unsigned bpp = 0, w = 0, h = 0;
        std::sscanf(object.c_str(), "tiled%u:%u:%u", &bpp, &w, &h);
        gem.flags |= bpp == 8 ? OMAP_BO_TILED_8 : bpp == 16 ? OMAP_BO_TILED_16 : OMAP_BO_TILED_32;
        gem.size.tiled.width = static_cast<std::uint16_t>(w);
        gem.size.tiled.height = static_cast<std::uint16_t>(h);
    }
    if (ioctl(fd, DRM_IOCTL_OMAP_GEM_NEW, &gem) != 0) {
        report("fb failed errno=%d", errno);
        return 3;
    }
    drm_mode_fb_cmd2 fb{};
    std::string fourcc = args.at(1);
    fb.pixel_format = fourcc_code(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
    fb.width = arg32(args, 2, 0);
    fb.height = arg32(args, 3, 0);
    fb.handles[0] = gem.handle;
    fb.pitches[0] = arg32(args, 4, 0);
    fb.offsets[0] = arg32(args, 5, 0);
    if (fourcc == "NV12") {
        fb.handles[1] = gem.handle;
        fb.pitches[1] = fb.pitches[0];
        fb.offsets[1] = fb.offsets[0] + fb.pitches[0] * fb.height;
    }
    std::size_t i = 6;
    if (i < args.size() && args[i] != "paint" && args[i] != "show") {
        if (args[i] != "-") {
            fb.flags = DRM_MODE_FB_MODIFIERS;
            fb.modifier[0] = std::strtoull(args[i].c_str(), nullptr, 0);
            fb.modifier[1] = fourcc == "NV12" ? fb.modifier[0] : 0;
        }
        ++i;
    }
    if (i < args.size() && args[i] == "paint") {
        ++i;
        drm_omap_gem_info info{};
        info.handle = gem.handle;
        void* map =
            ioctl(fd, DRM_IOCTL_OMAP_GEM_INFO, &info) == 0
                ? mmap(nullptr, info.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(info.offset))
                : MAP_FAILED;
        if (map == MAP_FAILED) {
            report("paint failed errno=%d", errno);
            return 3;
        }
        auto* bytes = static_cast<std::uint8_t*>(map);
        for (std::uint32_t y = 0; y < fb.height; ++y) {
            for (std::uint32_t x = 0; x < fb.width; ++x) {
                std::size_t at = std::size_t{fb.offsets[0]} + std::size_t{y} * fb.pitches[0] + std::size_t{x} * 4;
                if (at + 4 <= info.size) {
                    std::uint32_t colour = y < fb.height / 2 ? 0xff0000 : 0x0000ff;
                    std::memcpy(bytes + at, &colour, 4);
                }
            }
        }
        munmap(map, info.size);
    }
    int ret = ioctl(fd, DRM_IOCTL_MODE_ADDFB2, &fb);
    report_result("fb", ret, errno);
    if (ret == 0 && i < args.size() && args[i] == "show") {
        set_crtc(fd, fb.fb_id, make_mode({"720", "1280", "740", "750", "780", "1290", "1292", "1300"}));
    }
    close(fd);
    return 0;
}

// plane-formats PLANE: the formats GETPLANE lists, and the IN_FORMATS blob's
// counts, its modifier and the formats it says that modifier takes.
int scenario_plane_formats(const std::vector<std::string>& args) {
    int fd = open_node();
    drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
    std::uint32_t id = object_id(fd, args.at(0));
    drmModePlane* plane = drmModeGetPlane(fd, id);
    std::string formats;
    for (std::uint32_t i = 0; plane != nullptr && i < plane->count_formats; ++i) {
        char name[5] = {};
        std::memcpy(name, &plane->formats[i], 4);
        formats += (i == 0 ? "" : ",") + std::string(name);
    }
    report("plane-formats count=%u list=%s", plane != nullptr ? plane->count_formats : 0U, formats.c_str());
    drmModeFreePlane(plane);
    std::uint32_t prop = property_id(fd, id, "IN_FORMATS");
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, id, DRM_MODE_OBJECT_PLANE);
    std::uint64_t blob_id = 0;
    for (std::uint32_t i = 0; props != nullptr && i < props->count_props; ++i) {
        if (props->props[i] == prop) {
            blob_id = props->prop_values[i];
        }
    }
    drmModeFreeObjectProperties(props);
    drmModePropertyBlobRes* blob = drmModeGetPropertyBlob(fd, static_cast<std::uint32_t>(blob_id));
    if (blob != nullptr && blob->length >= sizeof(drm_format_modifier_blob)) {
        drm_format_modifier_blob head{};
        std::memcpy(&head, blob->data, sizeof head);
        drm_format_modifier mod{};
        if (head.count_modifiers == 1 && head.modifiers_offset + sizeof mod <= blob->length) {
            std::memcpy(&mod, static_cast<const std::uint8_t*>(blob->data) + head.modifiers_offset, sizeof mod);
        }
        report("in-formats version=%u formats=%u modifiers=%u modifier=%llu mask=0x%llx", head.version,
               head.count_formats, head.count_modifiers, static_cast<unsigned long long>(mod.modifier),
               static_cast<unsigned long long>(mod.formats));
    }
    drmModeFreePropertyBlob(blob);
    close(fd);
    return 0;
}

struct Job {
    int (*run)(const kit::Args&) = nullptr;
    std::vector<std::string> args;
    int status = 2;
};

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    job->status = job->run(job->args);
    return nullptr;
}

// The scenario on a thread whose stack lies high (on 32-bit targets above
// 2 GiB), so the library's own lists do too.
int run_on_high_stack(Job& job) {
    constexpr std::size_t kStack = 1 << 20;
    void* stack = kit::map_high(kStack, 0x90800000U);
    report("high-stack address=%llu", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(stack)));
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstack(&attr, stack, kStack) != 0 ||
        pthread_create(&thread, &attr, run_job, &job) != 0 || pthread_join(thread, nullptr) != 0) {
        report("thread failed");
        return 3;
    }
    return job.status;
}

constexpr kit::Scenario kScenarios[] = {
    {"pipe", scenario_pipe},
    {"getcrtc", [](const kit::Args&) { return scenario_getcrtc_raw(false); }},
    {"getcrtc-prefilled", [](const kit::Args&) { return scenario_getcrtc_raw(true); }},
    {"getcrtc-libdrm", scenario_getcrtc_libdrm},
    {"setcrtc", scenario_setcrtc_raw},
    {"readset", scenario_readset_raw},
    {"readset-libdrm", scenario_readset_libdrm},
    {"request", scenario_request},
    {"addfb", scenario_addfb},
    {"commit", scenario_commit},
    {"dumb", scenario_dumb},
    {"dumb-libdrm", scenario_dumb_libdrm},
    {"rotation-key", scenario_rotation_key},
    {"props-libdrm", scenario_props_libdrm},
    {"objprops-raw", scenario_objprops_raw},
    {"getprop-raw", scenario_getprop_raw},
    {"setprop", scenario_setprop},
    {"kept", scenario_kept},
    {"boot", scenario_boot},
    {"gem", scenario_gem},
    {"handles", scenario_handles},
    {"fb", scenario_fb},
    {"plane-formats", scenario_plane_formats},
};

}  // namespace

#ifdef DRM_CLIENT_HOSTILE
// A host program that happens to export the library's function names. The
// library must keep calling its own.
extern "C" int test_flag(const char*) { return 1; }
extern "C" void init() {
    std::fputs("client: host init called\n", stderr);
    std::exit(4);
}
extern "C" int get_rotation_property_key(int, std::uint32_t) { return -7; }
// And a variable: the library must keep its own. Two definitions of one name
// are the point here, so AddressSanitizer is told not to object.
extern "C" {
int debug_flag = 42;
const char* __asan_default_options() { return "detect_odr_violation=0"; }
}
__attribute__((destructor)) static void report_host_variable() {
    std::fprintf(stderr, "client: host debug_flag=%d\n", debug_flag);
}
#endif

int main(int argc, char** argv) {
    kit::Args args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--unbuffered") {
        // Every trace line is written at once, so a failing standard output
        // fails inside the library's own printf.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        args.erase(args.begin());
    }
    bool high_stack = false;
    if (!args.empty() && args[0] == "--high-stack") {
        high_stack = true;
        args.erase(args.begin());
    }
    if (args.size() > 1 && args[0] == "--name") {
        // The process's name as the kernel sees it (an X server's, say).
        prctl(PR_SET_NAME, args[1].c_str(), 0, 0, 0);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: drm_client [--unbuffered] [--high-stack] [--name NAME] SCENARIO [ARGS...]\n");
        return 2;
    }
    const kit::Scenario* scenario = kit::find_scenario("drm_client", kScenarios, args[0]);
    if (scenario == nullptr) {
        return 2;
    }
    args.erase(args.begin());
    Job job{scenario->run, args};
    int status = high_stack ? run_on_high_stack(job) : scenario->run(args);

    kit::report_shim();
    return status;
}
