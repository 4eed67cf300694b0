// A client taking the roads to the mode other than the CRTC: the connector's
// modes, mode blobs, plane positions and plane rotations. Every request is
// repeated on EINTR and EAGAIN with the same structure, as libdrm's drmIoctl
// does, with the client's own structures and lists; after each call the
// client says whether they are still byte for byte what it handed over.
//
// landscape_client SCENARIO [ARGS...]

#include "kit.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

namespace {

using kit::Args;
using kit::report;

// The output, and the first plane an atomic client sees: the primary.
struct Display {
    kit::Output output;
    std::uint32_t plane = 0;
};

Display find_display(int fd) {
    drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
    Display display{kit::find_output(fd)};
    std::vector<std::uint32_t> planes = kit::plane_ids(fd);
    if (planes.empty()) {
        report("no planes errno=%d", errno);
        std::exit(3);
    }
    display.plane = planes[0];
    return display;
}

std::uint32_t prop_id(int fd, std::uint32_t obj, std::uint32_t type, const std::string& name) {
    return kit::property_id(fd, obj, type, name.c_str());
}

// drmIoctl's loop, made here so that a build with 64-bit time_t calls its
// own ioctl (__ioctl_time64 on 32-bit ARM), which libdrm would not.
int repeat_ioctl(int fd, unsigned long request, void* arg) {
    int ret = 0;
    do {
        ret = ioctl(fd, request, arg);
    } while (ret == -1 && (errno == EINTR || errno == EAGAIN));
    return ret;
}

std::uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

std::string mode_text(const drm_mode_modeinfo& m) {
    std::string name(m.name, strnlen(m.name, sizeof m.name));
    return "hdisplay=" + std::to_string(m.hdisplay) + " vdisplay=" + std::to_string(m.vdisplay) +
           " htotal=" + std::to_string(m.htotal) + " name=" + (name.empty() ? "-" : name);
}

// The panel's own timings; landscape exchanges the visible sizes, as the
// library shows them to its client.
drm_mode_modeinfo mode_of(bool landscape, const char* name) {
    drm_mode_modeinfo m{};
    m.hdisplay = landscape ? 1280 : 720;
    m.vdisplay = landscape ? 720 : 1280;
    m.hsync_start = 740;
    m.hsync_end = 750;
    m.htotal = 780;
    m.vsync_start = 1290;
    m.vsync_end = 1292;
    m.vtotal = 1300;
    m.clock = 60840;
    m.vrefresh = 60;
    std::snprintf(m.name, sizeof m.name, "%s", name);
    return m;
}

template <typename T>
bool same(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// GETCONNECTOR with room for ANNOUNCED modes ("auto": as many as a first
// call says), in a list of four filled with a pattern beforehand. ID is the
// connector's ("auto": the first).
int scenario_connector(const Args& args) {
    int fd = kit::open_node();
    Display display = find_display(fd);
    drm_mode_get_connector conn{};
    conn.connector_id =
        args.size() > 1 && args[1] != "auto" ? static_cast<std::uint32_t>(number(args[1])) : display.output.connector;
    std::uint32_t announced = 0;
    if (args.empty() || args[0] == "auto") {
        repeat_ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn);
        announced = conn.count_modes;
    } else {
        announced = static_cast<std::uint32_t>(number(args[0]));
    }
    constexpr std::uint32_t kRoom = 4;
    drm_mode_modeinfo modes[kRoom];
    drm_mode_modeinfo pattern;
    std::memset(&pattern, 0xa5, sizeof pattern);
    for (auto& m : modes) {
        m = pattern;
    }
    drm_mode_get_connector given{};
    given.connector_id = conn.connector_id;
    given.count_modes = announced < kRoom ? announced : kRoom;
    given.modes_ptr = reinterpret_cast<std::uintptr_t>(modes);
    given.mm_width = 7;
    given.mm_height = 9;
    conn = given;
    errno = 0;
    int ret = repeat_ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn);
    report("getconnector ret=%d errno=%d count_modes=%u mm_width=%u mm_height=%u", ret, ret == 0 ? 0 : errno,
           conn.count_modes, conn.mm_width, conn.mm_height);
    for (std::uint32_t i = 0; i < kRoom; ++i) {
        if (same(modes[i], pattern)) {
            report("mode index=%u untouched=1", i);
        } else {
            report("mode index=%u %s", i, mode_text(modes[i]).c_str());
        }
    }
    close(fd);
    return 0;
}

// A blob read back: its length first, then its bytes.
void report_blob(int fd, const char* what, std::uint32_t id) {
    drm_mode_get_blob blob{};
    blob.blob_id = id;
    int ret = repeat_ioctl(fd, DRM_IOCTL_MODE_GETPROPBLOB, &blob);
    std::vector<unsigned char> data(blob.length);
    if (ret == 0 && !data.empty()) {
        blob.data = reinterpret_cast<std::uintptr_t>(data.data());
        ret = repeat_ioctl(fd, DRM_IOCTL_MODE_GETPROPBLOB, &blob);
    }
    if (ret == 0 && data.size() == sizeof(drm_mode_modeinfo)) {
        drm_mode_modeinfo m;
        std::memcpy(&m, data.data(), sizeof m);
        report("%s ret=0 length=%u %s", what, blob.length, mode_text(m).c_str());
    } else {
        report("%s ret=%d length=%u", what, ret, blob.length);
    }
}

// CREATEPROPBLOB of KIND: "landscape" (the mode as the client sees it),
// "portrait" (the panel's own), or "short" (16 bytes, no mode), with the
// mode named NAME; then the blob read back.
int scenario_blob(const Args& args) {
    int fd = kit::open_node();
    const std::string kind = args.empty() ? "landscape" : args[0];
    const char* name = args.size() > 1 ? args[1].c_str() : (kind == "portrait" ? "720x1280" : "1280x720");
    drm_mode_modeinfo mode = mode_of(kind != "portrait", name);
    const drm_mode_modeinfo copy = mode;
    drm_mode_create_blob create{};
    create.data = reinterpret_cast<std::uintptr_t>(&mode);
    create.length = kind == "short" ? 16 : sizeof mode;
    drm_mode_create_blob given = create;
    errno = 0;
    int ret = repeat_ioctl(fd, DRM_IOCTL_MODE_CREATEPROPBLOB, &create);
    given.blob_id = create.blob_id;  // the one field the kernel answers
    report("createblob ret=%d errno=%d unchanged=%d", ret, ret == 0 ? 0 : errno,
           same(mode, copy) && same(create, given) ? 1 : 0);
    if (ret == 0) {
        report_blob(fd, "readblob", create.blob_id);
    }
    close(fd);
    return 0;
}

// The CRTC's MODE_ID blob, found as an atomic client finds it; then a blob
// that does not exist, read into a list filled beforehand.
int scenario_crtc_blob(const Args&) {
    int fd = kit::open_node();
    Display display = find_display(fd);
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, display.output.crtc, DRM_MODE_OBJECT_CRTC);
    const std::uint32_t mode_id = prop_id(fd, display.output.crtc, DRM_MODE_OBJECT_CRTC, "MODE_ID");
    std::uint64_t blob = 0;
    for (std::uint32_t i = 0; props != nullptr && i < props->count_props; ++i) {
        if (props->props[i] == mode_id) {
            blob = props->prop_values[i];
        }
    }
    drmModeFreeObjectProperties(props);
    report_blob(fd, "modeblob", static_cast<std::uint32_t>(blob));

    drm_mode_modeinfo filled;
    std::memset(&filled, 0x5a, sizeof filled);
    const drm_mode_modeinfo copy = filled;
    drm_mode_get_blob missing{};
    missing.blob_id = static_cast<std::uint32_t>(blob) + 1000;
    missing.length = sizeof filled;
    missing.data = reinterpret_cast<std::uintptr_t>(&filled);
    errno = 0;
    int ret = repeat_ioctl(fd, DRM_IOCTL_MODE_GETPROPBLOB, &missing);
    report("missingblob ret=%d errno=%d untouched=%d", ret, ret == 0 ? 0 : errno, same(filled, copy) ? 1 : 0);
    close(fd);
    return 0;
}

// SETPLANE of the first plane on the CRTC at X Y W H, showing W x H of the
// CRTC's framebuffer from its top left.
int scenario_setplane(const Args& args) {
    int fd = kit::open_node();
    Display display = find_display(fd);
    drmModeCrtc* crtc = drmModeGetCrtc(fd, display.output.crtc);
    drm_mode_set_plane plane{};
    plane.plane_id = display.plane;
    plane.crtc_id = display.output.crtc;
    plane.fb_id = crtc != nullptr && crtc->buffer_id != 0 ? crtc->buffer_id : 1;
    drmModeFreeCrtc(crtc);
    plane.crtc_x = static_cast<std::int32_t>(std::strtol(args.at(0).c_str(), nullptr, 0));
    plane.crtc_y = static_cast<std::int32_t>(std::strtol(args.at(1).c_str(), nullptr, 0));
    plane.crtc_w = static_cast<std::uint32_t>(number(args.at(2)));
    plane.crtc_h = static_cast<std::uint32_t>(number(args.at(3)));
    plane.src_w = plane.crtc_w << 16;
    plane.src_h = plane.crtc_h << 16;
    const drm_mode_set_plane copy = plane;
    errno = 0;
    int ret = repeat_ioctl(fd, DRM_IOCTL_MODE_SETPLANE, &plane);
    report("setplane ret=%d errno=%d unchanged=%d", ret, ret == 0 ? 0 : errno, same(plane, copy) ? 1 : 0);
    close(fd);
    return 0;
}

// An atomic commit of NAME=VALUE properties of the first plane, the plane
// listed COUNT times (objects=COUNT, first; 1 by default).
int scenario_atomic(const Args& args) {
    int fd = kit::open_node();
    Display display = find_display(fd);
    std::uint32_t objects = 1;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint64_t> values;
    for (const std::string& arg : args) {
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::uint64_t value = number(arg.substr(eq + 1));
        if (name == "objects") {
            objects = static_cast<std::uint32_t>(value);
            continue;
        }
        ids.push_back(prop_id(fd, display.plane, DRM_MODE_OBJECT_PLANE, name));
        values.push_back(value);
    }
    std::vector<std::uint32_t> objs(objects, display.plane);
    std::vector<std::uint32_t> counts(objects, static_cast<std::uint32_t>(ids.size()));
    std::vector<std::uint32_t> all_ids;
    std::vector<std::uint64_t> all_values;
    for (std::uint32_t i = 0; i < objects; ++i) {
        all_ids.insert(all_ids.end(), ids.begin(), ids.end());
        all_values.insert(all_values.end(), values.begin(), values.end());
    }
    const auto objs_copy = objs;
    const auto counts_copy = counts;
    const auto ids_copy = all_ids;
    const auto values_copy = all_values;
    drm_mode_atomic commit{};
    commit.count_objs = objects;
    commit.objs_ptr = reinterpret_cast<std::uintptr_t>(objs.data());
    commit.count_props_ptr = reinterpret_cast<std::uintptr_t>(counts.data());
    commit.props_ptr = reinterpret_cast<std::uintptr_t>(all_ids.data());
    commit.prop_values_ptr = reinterpret_cast<std::uintptr_t>(all_values.data());
    const drm_mode_atomic copy = commit;
    errno = 0;
    int ret = repeat_ioctl(fd, DRM_IOCTL_MODE_ATOMIC, &commit);
    const bool unchanged = same(commit, copy) && objs == objs_copy && counts == counts_copy && all_ids == ids_copy &&
                           all_values == values_copy;
    report("atomic ret=%d errno=%d unchanged=%d", ret, ret == 0 ? 0 : errno, unchanged ? 1 : 0);
    close(fd);
    return 0;
}

// Where commit places one of its lists: of exactly its size at an
// inaccessible page, one entry short of what the commit announces (the
// last entry would be on that page), or at the page itself.
enum class Placing { exact, short_list, unmapped };

template <typename T>
std::uint64_t place(const std::vector<T>& list, Placing placing, std::uintptr_t high) {
    std::size_t n = list.size();
    if (placing != Placing::exact) {
        n = placing == Placing::unmapped || n == 0 ? 0 : n - 1;
    }
    T* at = kit::guarded_list<T>(n, high);
    std::memcpy(at, list.data(), n * sizeof(T));
    return reinterpret_cast<std::uintptr_t>(at);
}

// An atomic commit of entries, each "plane" or "crtc" followed by its
// NAME=VALUE properties; a VALUE "crtc" is the CRTC's id, "fb" the
// framebuffer it shows and "panel-mode" a blob the client makes of the
// panel's own mode, read back after the commit (modeblob). Each list ends at an inaccessible page; "short=LIST"
// or "unmapped=LIST" (objs, counts, props, values) places that one as
// above; "modeset" allows a modeset.
int scenario_commit(const Args& args) {
    int fd = kit::open_node();
    Display display = find_display(fd);
    drmModeCrtc* shown = drmModeGetCrtc(fd, display.output.crtc);
    const std::uint32_t fb = shown != nullptr ? shown->buffer_id : 0;
    drmModeFreeCrtc(shown);
    std::vector<std::uint32_t> objs;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint64_t> values;
    std::vector<std::uint32_t> blobs;
    std::map<std::string, Placing> placing;
    std::uint32_t flags = 0;
    std::uint32_t type = 0;
    for (const std::string& arg : args) {
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (arg == "plane" || arg == "crtc") {
            objs.push_back(arg == "plane" ? display.plane : display.output.crtc);
            counts.push_back(0);
            type = arg == "plane" ? DRM_MODE_OBJECT_PLANE : DRM_MODE_OBJECT_CRTC;
        } else if (arg == "modeset") {
            flags |= DRM_MODE_ATOMIC_ALLOW_MODESET;
        } else if (name == "short" || name == "unmapped") {
            placing[value] = name == "short" ? Placing::short_list : Placing::unmapped;
        } else if (value == "panel-mode") {
            drm_mode_modeinfo mode = mode_of(false, "720x1280");
            std::uint32_t blob = 0;
            drmModeCreatePropertyBlob(fd, &mode, sizeof mode, &blob);
            blobs.push_back(blob);
            ids.push_back(prop_id(fd, objs.back(), type, name));
            values.push_back(blob);
            ++counts.back();
        } else {
            ids.push_back(prop_id(fd, objs.back(), type, name));
            values.push_back(value == "crtc" ? display.output.crtc : value == "fb" ? fb : number(value));
            ++counts.back();
        }
    }
    drm_mode_atomic commit{};
    commit.flags = flags;
    commit.count_objs = static_cast<std::uint32_t>(objs.size());
    commit.objs_ptr = place(objs, placing["objs"], 0xa0000000U);
    commit.count_props_ptr = place(counts, placing["counts"], 0xa0100000U);
    commit.props_ptr = place(ids, placing["props"], 0xa0200000U);
    commit.prop_values_ptr = place(values, placing["values"], 0xa0300000U);
    const drm_mode_atomic copy = commit;
    errno = 0;
    int ret = repeat_ioctl(fd, DRM_IOCTL_MODE_ATOMIC, &commit);
    report("commit ret=%d errno=%d unchanged=%d", ret, ret == 0 ? 0 : errno, same(commit, copy) ? 1 : 0);
    for (std::uint32_t blob : blobs) {
        report_blob(fd, "modeblob", blob);
    }
    close(fd);
    return 0;
}

// CREATEPROPBLOB of one mode's length whose data is one byte short, ending
// at an inaccessible page, or at that page itself (unmapped).
int scenario_blob_guarded(const Args& args) {
    int fd = kit::open_node();
    const bool unmapped = !args.empty() && args[0] == "unmapped";
    const drm_mode_modeinfo mode = mode_of(true, "1280x720");
    const std::size_t n = unmapped ? 0 : sizeof mode - 1;
    void* data = kit::guarded_bytes(n, 0xa0400000U);
    std::memcpy(data, &mode, n);
    drm_mode_create_blob create{};
    create.data = reinterpret_cast<std::uintptr_t>(data);
    create.length = sizeof mode;
    errno = 0;
    int ret = repeat_ioctl(fd, DRM_IOCTL_MODE_CREATEPROPBLOB, &create);
    report("createblob ret=%d errno=%d", ret, ret == 0 ? 0 : errno);
    close(fd);
    return 0;
}

// OBJ_SETPROPERTY of the first plane's rotation to VALUE, the object's type
// given as the plane's, or "any" (DRM_MODE_OBJECT_ANY); with a third
// argument "crtc", set on the CRTC, which omapdrm gives its primary plane's
// rotation property.
int scenario_setprop_rotation(const Args& args) {
    int fd = kit::open_node();
    Display display = find_display(fd);
    const bool on_crtc = args.size() > 2 && args[2] == "crtc";
    drm_mode_obj_set_property set{};
    set.obj_id = on_crtc ? display.output.crtc : display.plane;
    set.obj_type = on_crtc ? DRM_MODE_OBJECT_CRTC : DRM_MODE_OBJECT_PLANE;
    set.obj_type = args.size() > 1 && args[1] == "any" ? DRM_MODE_OBJECT_ANY : set.obj_type;
    set.prop_id = prop_id(fd, display.plane, DRM_MODE_OBJECT_PLANE, "rotation");
    set.value = number(args.at(0));
    const drm_mode_obj_set_property copy = set;
    errno = 0;
    int ret = repeat_ioctl(fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &set);
    report("setprop ret=%d errno=%d unchanged=%d", ret, ret == 0 ? 0 : errno, same(set, copy) ? 1 : 0);
    close(fd);
    return 0;
}

// The first connector's "panel orientation" as clients read it: through
// libdrm's object properties and its connector (GETCONNECTOR's property
// lists), then by OBJ_GETPROPERTIES and GETCONNECTOR with room for the
// properties before it alone, in lists that end at an inaccessible page.
int scenario_orientation(const Args&) {
    int fd = kit::open_node();
    const std::uint32_t connector = kit::find_output(fd).connector;
    std::uint64_t value = 0;
    const std::uint32_t id = kit::property_id(fd, connector, DRM_MODE_OBJECT_CONNECTOR, "panel orientation", &value);
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, connector, DRM_MODE_OBJECT_CONNECTOR);
    report("object present=%d value=%llu count=%u", id != 0 ? 1 : 0, static_cast<unsigned long long>(value),
           props != nullptr ? props->count_props : 0);
    std::uint32_t before = 0;
    while (props != nullptr && before < props->count_props && props->props[before] != id) {
        ++before;
    }
    drmModeFreeObjectProperties(props);
    drmModeConnector* conn = drmModeGetConnector(fd, connector);
    int listed = 0;
    for (int i = 0; conn != nullptr && i < conn->count_props; ++i) {
        if (conn->props[i] == id && id != 0) {
            listed = 1;
            value = conn->prop_values[i];
        }
    }
    report("connector present=%d value=%llu count=%d", listed, static_cast<unsigned long long>(value),
           conn != nullptr ? conn->count_props : 0);
    drmModeFreeConnector(conn);
    if (id == 0) {
        close(fd);
        return 0;
    }

    drm_mode_obj_get_properties bounded{};
    bounded.obj_id = connector;
    bounded.obj_type = DRM_MODE_OBJECT_CONNECTOR;
    bounded.count_props = before;
    bounded.props_ptr = reinterpret_cast<std::uintptr_t>(kit::guarded_list<std::uint32_t>(before, 0xa0500000U));
    bounded.prop_values_ptr = reinterpret_cast<std::uintptr_t>(kit::guarded_list<std::uint64_t>(before, 0xa0600000U));
    errno = 0;
    int ret = repeat_ioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &bounded);
    report("object-bounded ret=%d errno=%d count=%u", ret, ret == 0 ? 0 : errno, bounded.count_props);
    drm_mode_get_connector get{};
    get.connector_id = connector;
    get.count_props = before;
    get.props_ptr = reinterpret_cast<std::uintptr_t>(kit::guarded_list<std::uint32_t>(before, 0xa0700000U));
    get.prop_values_ptr = reinterpret_cast<std::uintptr_t>(kit::guarded_list<std::uint64_t>(before, 0xa0800000U));
    errno = 0;
    ret = repeat_ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &get);
    report("connector-bounded ret=%d errno=%d count=%u", ret, ret == 0 ? 0 : errno, get.count_props);
    close(fd);
    return 0;
}

// The first overlay showing FB on the CRTC at 640x360, and the landscape
// mode set with FB, as the client sees the display.
drm_mode_set_plane overlay_shown(std::uint32_t overlay, std::uint32_t crtc, std::uint32_t fb) {
    drm_mode_set_plane plane{};
    plane.plane_id = overlay;
    plane.crtc_id = crtc;
    plane.fb_id = fb;
    plane.crtc_w = 640;
    plane.crtc_h = 360;
    plane.src_w = 640U << 16;
    plane.src_h = 360U << 16;
    return plane;
}

drm_mode_crtc landscape_crtc(const kit::Output& output, std::uint32_t fb) {
    drm_mode_crtc crtc{};
    crtc.crtc_id = output.crtc;
    crtc.fb_id = fb;
    crtc.set_connectors_ptr = reinterpret_cast<std::uintptr_t>(&output.connector);
    crtc.count_connectors = 1;
    crtc.mode = mode_of(true, "1280x720");
    crtc.mode_valid = 1;
    return crtc;
}

// Descriptors named by a letter, and the steps taken on them in order:
// "open:X" (the node opened again), "dup:X=Y", "drop:X" and "master:X"
// (DROP_MASTER, SET_MASTER), "fb:X" (a 1280x720 dumb buffer and its
// framebuffer made on X), "show:X" (SETCRTC of the last framebuffer, the
// landscape mode), "plane:X" and "hide:X" (SETPLANE of the first overlay with
// it, and without), "flip:X" (a page flip to it, its event read), "close:X",
// "restore:X" (SETCRTC of the CRTC as GETCRTC read it at the start, as a
// client leaving puts back the console it found). Descriptor "a" is open
// from the start. Each step reports its result and
// the errno the client sees, set to EXDEV before the call.
int scenario_shown(const Args& args) {
    std::map<char, int> fds{{'a', kit::open_node()}};
    const kit::Output output = kit::find_output(fds['a']);
    const kit::Plane overlay = kit::find_plane(fds['a'], DRM_PLANE_TYPE_OVERLAY);
    report("shown crtc=%u overlay=%u", output.crtc, overlay.id);
    drm_mode_crtc found{};
    found.crtc_id = output.crtc;
    repeat_ioctl(fds['a'], DRM_IOCTL_MODE_GETCRTC, &found);
    std::uint32_t fb = 0;
    for (const std::string& step : args) {
        const char name = step.size() > 2 ? step[step.find(':') + 1] : 'a';
        const std::string what = step.substr(0, step.find(':'));
        const int fd = fds.count(name) != 0 ? fds[name] : -1;
        int ret = 0;
        errno = EXDEV;
        if (what == "open") {
            ret = fds[name] = kit::open_node();
        } else if (what == "dup") {
            ret = fds[name] = dup(fds[step.back()]);
        } else if (what == "drop" || what == "master") {
            ret = ioctl(fd, what == "drop" ? DRM_IOCTL_DROP_MASTER : DRM_IOCTL_SET_MASTER, nullptr);
        } else if (what == "fb") {
            drm_mode_create_dumb dumb{};
            dumb.width = 1280;
            dumb.height = 720;
            dumb.bpp = 32;
            ret = repeat_ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb);
            ret = ret == 0 ? drmModeAddFB(fd, 1280, 720, 24, 32, dumb.pitch, dumb.handle, &fb) : ret;
        } else if (what == "show") {
            drm_mode_crtc crtc = landscape_crtc(output, fb);
            ret = repeat_ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
        } else if (what == "plane" || what == "hide") {
            drm_mode_set_plane plane = overlay_shown(overlay.id, output.crtc, fb);
            if (what == "hide") {
                plane = drm_mode_set_plane{};
                plane.plane_id = overlay.id;
            }
            ret = repeat_ioctl(fd, DRM_IOCTL_MODE_SETPLANE, &plane);
        } else if (what == "flip") {
            drm_mode_crtc_page_flip flip{};
            flip.crtc_id = output.crtc;
            flip.fb_id = fb;
            flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
            ret = repeat_ioctl(fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip);
            drm_event_vblank event{};
            const int saved = errno;
            if (ret == 0 && read(fd, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) {
                report("flip event errno=%d", errno);
            }
            errno = saved;
        } else if (what == "close") {
            ret = close(fd);
        } else if (what == "restore") {
            drm_mode_crtc crtc = found;
            crtc.set_connectors_ptr = reinterpret_cast<std::uintptr_t>(&output.connector);
            crtc.count_connectors = found.mode_valid != 0 ? 1 : 0;
            ret = repeat_ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
        } else {
            report("unknown step %s", step.c_str());
            return 2;
        }
        report("%s ret=%d errno=%d fd=%d", what.c_str(), ret < 0 ? -1 : 0, errno,
               fds.count(name) != 0 ? fds[name] : -1);
    }
    return 0;
}

// THREADS threads at once, each showing the first overlay through a copy
// of the first descriptor of its own, then closing it, while the first
// thread flips: the library's turns and closes meet on its one table.
int scenario_shown_threads(const Args& args) {
    const unsigned threads = args.empty() ? 8 : static_cast<unsigned>(std::strtoul(args[0].c_str(), nullptr, 0));
    const int fd = kit::open_node();
    const kit::Output output = kit::find_output(fd);
    const kit::Plane overlay = kit::find_plane(fd, DRM_PLANE_TYPE_OVERLAY);
    drm_mode_create_dumb dumb{};
    dumb.width = 1280;
    dumb.height = 720;
    dumb.bpp = 32;
    std::uint32_t fb = 0;
    bool ready = repeat_ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb) == 0 &&
                 drmModeAddFB(fd, 1280, 720, 24, 32, dumb.pitch, dumb.handle, &fb) == 0;
    drm_mode_crtc crtc = landscape_crtc(output, fb);
    if (!ready || repeat_ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc) != 0) {
        report("shown-threads setup failed errno=%d", errno);
        return 3;
    }
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads + 1);
    std::vector<int> failed(threads, 0);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            pthread_barrier_wait(&barrier);
            const int copy = dup(fd);
            drm_mode_set_plane plane = overlay_shown(overlay.id, output.crtc, fb);
            failed[i] = copy < 0 || repeat_ioctl(copy, DRM_IOCTL_MODE_SETPLANE, &plane) != 0 || close(copy) != 0;
        });
    }
    pthread_barrier_wait(&barrier);
    drm_mode_crtc_page_flip flip{};
    flip.crtc_id = output.crtc;
    flip.fb_id = fb;
    int flips = 0;
    for (int i = 0; i < 4; ++i) {
        flips += repeat_ioctl(fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip) == 0 ? 1 : 0;
    }
    for (std::thread& t : pool) {
        t.join();
    }
    pthread_barrier_destroy(&barrier);
    unsigned failures = 0;
    for (int f : failed) {
        failures += static_cast<unsigned>(f);
    }
    report("shown-threads threads=%u failed=%u flips=%d", threads, failures, flips);
    return 0;
}

constexpr kit::Scenario kScenarios[] = {
    {"connector", scenario_connector},
    {"blob", scenario_blob},
    {"crtc-blob", scenario_crtc_blob},
    {"setplane", scenario_setplane},
    {"atomic", scenario_atomic},
    {"setprop-rotation", scenario_setprop_rotation},
    {"commit", scenario_commit},
    {"blob-guarded", scenario_blob_guarded},
    {"orientation", scenario_orientation},
    {"shown", scenario_shown},
    {"shown-threads", scenario_shown_threads},
};

}  // namespace

int main(int argc, char** argv) {
    int status = kit::run_scenario("landscape_client", kScenarios, {argv + 1, argv + argc});
    kit::report_shim();
    return status;
}
