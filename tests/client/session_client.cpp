// A client that handles its device as display servers do: who is master and
// what only the master may do. It reports on standard error as "client:"
// lines, like drm_client; each request is one "step" line in order.
//
// session_client SCENARIO [ARGS...]
//   master [nocap]
//               two descriptors of the node, the first opened master: the
//               second's SET_MASTER, DROP_MASTER and master-only requests,
//               the first's lessees, master dropped, set by the other,
//               released by a close, taken by the next opener, and kept
//               by its opener across a fork; with nocap the
//               client first gives up CAP_SYS_ADMIN
//   connector   a buffer shown, then the connector's DPMS, link-status,
//               CRTC_ID and immutable properties set by SETPROPERTY and
//               OBJ_SETPROPERTY, each step with DPMS, link-status and the
//               CRTC's mode_valid read back; DPMS with the CRTC off; an
//               atomic commit's link-status and DPMS
//   orientation the connector's "panel orientation", if it has one: value,
//               flags, enum names, and that it cannot be set
//   cursor      the legacy cursor requests, both versions: hidden, moved,
//               with no or unknown flags, on an object that is no CRTC
//   seat        what a seat server's client meets: the node opened by a
//               child and passed over a socket; on the descriptor received,
//               drmIsMaster's AUTH_MAGIC of 0, another open's magic
//               authenticated, once, and a closed one's not; the PRIME cap;
//               a vblank event waited for with epoll, level-triggered; a
//               dumb buffer exported as a dma-buf and mapped through it
//               (GStreamer's kmssink draws so), DMA_BUF_IOCTL_SYNC, a
//               read-only export mapped shared for reading only
//   statfs PATH...
//               each PATH's filesystem type, as statfs and fstatfs say it

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/dma-buf.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <drm.h>
#include <drm_fourcc.h>
#include <drm_mode.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "kit.h"

namespace {

using kit::report;

void step(const char* name, int ret, int err) { report("step name=%s ret=%d errno=%d", name, ret, ret == 0 ? 0 : err); }

// A request with a zeroed argument of the size its number encodes.
int zeroed(int fd, unsigned long request) {
    std::vector<unsigned char> arg(_IOC_SIZE(request) + 8, 0);
    errno = 0;
    return ioctl(fd, request, arg.data());
}

void try_request(const char* name, int fd, unsigned long request) {
    int ret = zeroed(fd, request);
    step(name, ret, errno);
}

bool sys_admin(bool drop) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0) {
        return false;
    }
    if (drop) {
        data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
        if (syscall(SYS_capset, &header, data.data()) != 0) {
            report("capset failed errno=%d", errno);
            std::exit(3);
        }
    }
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

// The CRTC off, the one modeset a zeroed request cannot make: who may.
void crtc_off(const char* name, int fd) {
    drm_mode_card_res res{};
    std::uint32_t crtc_id = 0;
    res.count_crtcs = 1;
    res.crtc_id_ptr = reinterpret_cast<std::uintptr_t>(&crtc_id);
    if (ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
        report("getresources failed errno=%d", errno);
        std::exit(3);
    }
    drm_mode_crtc crtc{};
    crtc.crtc_id = crtc_id;
    errno = 0;
    int ret = ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
    step(name, ret, errno);
}

int scenario_master(const kit::Args& args) {
    const bool nocap = !args.empty() && args[0] == "nocap";
    report("caps sys_admin=%d", sys_admin(nocap) ? 1 : 0);
    int a = kit::open_node();
    int b = kit::open_node();
    try_request("b.set_master", b, DRM_IOCTL_SET_MASTER);
    try_request("b.drop_master", b, DRM_IOCTL_DROP_MASTER);
    struct Only {
        const char* name;
        unsigned long request;
    };
    const Only only[] = {
        {"b.setcrtc", DRM_IOCTL_MODE_SETCRTC},
        {"b.setplane", DRM_IOCTL_MODE_SETPLANE},
        {"b.cursor", DRM_IOCTL_MODE_CURSOR},
        {"b.cursor2", DRM_IOCTL_MODE_CURSOR2},
        {"b.setgamma", DRM_IOCTL_MODE_SETGAMMA},
        {"b.setproperty", DRM_IOCTL_MODE_SETPROPERTY},
        {"b.page_flip", DRM_IOCTL_MODE_PAGE_FLIP},
        {"b.dirtyfb", DRM_IOCTL_MODE_DIRTYFB},
        {"b.obj_setproperty", DRM_IOCTL_MODE_OBJ_SETPROPERTY},
        {"b.atomic", DRM_IOCTL_MODE_ATOMIC},
        {"b.list_lessees", DRM_IOCTL_MODE_LIST_LESSEES},
    };
    for (const Only& o : only) {
        try_request(o.name, b, o.request);
    }
    // Reading is everyone's; a copy of the master's descriptor is the master.
    try_request("b.getresources", b, DRM_IOCTL_MODE_GETRESOURCES);
    int a_copy = dup(a);
    crtc_off("a_copy.setcrtc", a_copy);
    close(a_copy);

    std::array<std::uint32_t, 4> ids = {0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee};
    drm_mode_list_lessees lessees{};
    lessees.count_lessees = 4;
    lessees.lessees_ptr = reinterpret_cast<std::uintptr_t>(ids.data());
    int ret = ioctl(a, DRM_IOCTL_MODE_LIST_LESSEES, &lessees);
    step("a.list_lessees", ret, errno);
    report("lessees count=%u first=0x%x", lessees.count_lessees, ids[0]);
    lessees.pad = 1;
    ret = ioctl(a, DRM_IOCTL_MODE_LIST_LESSEES, &lessees);
    step("a.list_lessees_pad", ret, errno);

    try_request("a.drop_master", a, DRM_IOCTL_DROP_MASTER);
    try_request("a.drop_master_again", a, DRM_IOCTL_DROP_MASTER);
    crtc_off("a.setcrtc_dropped", a);
    try_request("b.set_master_free", b, DRM_IOCTL_SET_MASTER);
    try_request("a.set_master_taken", a, DRM_IOCTL_SET_MASTER);
    // A master's close ends its being master; nobody else becomes it.
    close(b);
    crtc_off("a.setcrtc_after_close", a);
    try_request("a.set_master_again", a, DRM_IOCTL_SET_MASTER);
    try_request("a.set_master_while_master", a, DRM_IOCTL_SET_MASTER);
    int c = kit::open_node();
    crtc_off("c.setcrtc", c);

    // The descriptor stays its opener's: a child is not the process that
    // was master.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        try_request("child.drop_master", a, DRM_IOCTL_DROP_MASTER);
        std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(a);
    crtc_off("c.setcrtc_master_closed", c);
    // Who opens the node while nobody is master becomes it.
    int d = kit::open_node();
    crtc_off("d.setcrtc", d);
    try_request("c.set_master", c, DRM_IOCTL_SET_MASTER);
    close(d);
    close(c);
    return 0;
}

struct Display {
    int fd = -1;
    std::uint32_t crtc = 0;
    std::uint32_t connector = 0;
    drmModeModeInfo mode{};
    std::uint32_t fb = 0;
};

Display open_display() {
    Display d;
    d.fd = kit::open_node();
    kit::Output out = kit::find_output(d.fd);
    d.crtc = out.crtc;
    d.connector = out.connector;
    d.mode = kit::panel_mode(d.fd, out.connector);
    return d;
}

// The object's property of that name, its id (0: none) and value; the
// connector's unless told otherwise, the CRTC's for its type.
std::uint32_t object_prop(const Display& d, const char* name, std::uint64_t* value = nullptr,
                          drmModePropertyRes** out = nullptr, std::uint32_t type = DRM_MODE_OBJECT_CONNECTOR) {
    const std::uint32_t object = type == DRM_MODE_OBJECT_CONNECTOR ? d.connector : d.crtc;
    const std::uint32_t id = kit::property_id(d.fd, object, type, name, value);
    if (out != nullptr && id != 0) {
        *out = drmModeGetProperty(d.fd, id);
    }
    return id;
}

void show(Display& d) {
    drm_mode_create_dumb dumb{};
    dumb.width = d.mode.hdisplay;
    dumb.height = d.mode.vdisplay;
    dumb.bpp = 32;
    std::uint32_t handles[4] = {};
    std::uint32_t pitches[4] = {};
    std::uint32_t offsets[4] = {};
    if (drmIoctl(d.fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb) == 0) {
        handles[0] = dumb.handle;
        pitches[0] = dumb.pitch;
    }
    if (drmModeAddFB2(d.fd, dumb.width, dumb.height, DRM_FORMAT_XRGB8888, handles, pitches, offsets, &d.fb, 0) != 0 ||
        drmModeSetCrtc(d.fd, d.crtc, d.fb, 0, 0, &d.connector, 1, &d.mode) != 0) {
        report("show failed errno=%d", errno);
        std::exit(3);
    }
}

// One change and what it left: DPMS, link-status, the CRTC's mode_valid.
void connector_step(const Display& d, const char* name, int ret, int err) {
    std::uint64_t dpms = 99;
    std::uint64_t link = 99;
    object_prop(d, "DPMS", &dpms);
    object_prop(d, "link-status", &link);
    drmModeCrtc* crtc = drmModeGetCrtc(d.fd, d.crtc);
    report("step name=%s ret=%d errno=%d dpms=%llu link=%llu mode_valid=%d", name, ret, ret == 0 ? 0 : err,
           static_cast<unsigned long long>(dpms), static_cast<unsigned long long>(link),
           crtc != nullptr ? crtc->mode_valid : -1);
    drmModeFreeCrtc(crtc);
}

void legacy_set(const Display& d, const char* name, std::uint32_t object, std::uint32_t prop, std::uint64_t value) {
    drm_mode_connector_set_property set{};
    set.value = value;
    set.prop_id = prop;
    set.connector_id = object;
    errno = 0;
    int ret = ioctl(d.fd, DRM_IOCTL_MODE_SETPROPERTY, &set);
    connector_step(d, name, ret, errno);
}

void object_set(const Display& d, const char* name, std::uint32_t prop, std::uint64_t value) {
    errno = 0;
    int ret = drmModeObjectSetProperty(d.fd, d.connector, DRM_MODE_OBJECT_CONNECTOR, prop, value);
    connector_step(d, name, ret, errno);
}

int scenario_connector(const kit::Args&) {
    Display d = open_display();
    show(d);
    const std::uint32_t dpms = object_prop(d, "DPMS");
    const std::uint32_t link = object_prop(d, "link-status");
    connector_step(d, "shown", 0, 0);
    legacy_set(d, "legacy.dpms_off", d.connector, dpms, DRM_MODE_DPMS_OFF);
    legacy_set(d, "legacy.dpms_off_again", d.connector, dpms, DRM_MODE_DPMS_OFF);
    legacy_set(d, "legacy.dpms_on", d.connector, dpms, DRM_MODE_DPMS_ON);
    legacy_set(d, "legacy.not_the_connector", d.crtc, dpms, DRM_MODE_DPMS_OFF);
    object_set(d, "object.dpms_standby", dpms, DRM_MODE_DPMS_STANDBY);
    object_set(d, "object.dpms_on", dpms, DRM_MODE_DPMS_ON);
    object_set(d, "object.dpms_7", dpms, 7);
    object_set(d, "object.dpms_on_again", dpms, DRM_MODE_DPMS_ON);
    object_set(d, "object.link_bad", link, DRM_MODE_LINK_STATUS_BAD);
    object_set(d, "object.link_good", link, DRM_MODE_LINK_STATUS_GOOD);
    object_set(d, "object.link_2", link, 2);
    legacy_set(d, "legacy.link_bad", d.connector, link, DRM_MODE_LINK_STATUS_BAD);
    object_set(d, "object.edid", object_prop(d, "EDID"), 0);
    object_set(d, "object.non_desktop", object_prop(d, "non-desktop"), 1);
    // A property of another object is not the connector's.
    drmModeObjectProperties* crtc_props = drmModeObjectGetProperties(d.fd, d.crtc, DRM_MODE_OBJECT_CRTC);
    std::uint32_t other = crtc_props != nullptr && crtc_props->count_props > 0 ? crtc_props->props[0] : 0;
    drmModeFreeObjectProperties(crtc_props);
    object_set(d, "object.crtc_property", other, 0);

    // The connector's CRTC, a modeset through a legacy property.
    drmSetClientCap(d.fd, DRM_CLIENT_CAP_ATOMIC, 1);
    const std::uint32_t crtc_id = object_prop(d, "CRTC_ID");
    object_set(d, "object.crtc_id_same", crtc_id, d.crtc);
    object_set(d, "object.crtc_id_none", crtc_id, 0);
    object_set(d, "object.crtc_id_unknown", crtc_id, d.connector);
    int ret = 0;
    // An atomic commit may set link-status, never DPMS.
    for (auto [name, prop, value] :
         {std::tuple{"atomic.link_bad", link, 1ULL}, std::tuple{"atomic.dpms", dpms, 3ULL}}) {
        drmModeAtomicReq* req = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(req, d.connector, prop, value);
        errno = 0;
        ret = drmModeAtomicCommit(d.fd, req, 0, nullptr);
        drmModeAtomicFree(req);
        connector_step(d, name, ret, errno);
    }
    // DPMS off, then the CRTC woken by a commit: a modeset. Off, the CRTC is
    // still enabled, and planes are checked against its mode.
    object_set(d, "object.dpms_off_for_commit", dpms, DRM_MODE_DPMS_OFF);
    const std::uint32_t primary = kit::find_plane(d.fd, DRM_PLANE_TYPE_PRIMARY).id;
    const std::uint32_t w = d.mode.hdisplay;
    const std::uint32_t h = d.mode.vdisplay;
    errno = 0;
    ret = drmModeSetPlane(d.fd, primary, d.crtc, d.fb, 0, 100, 0, w, h, 0, 0, w << 16, h << 16);
    connector_step(d, "setplane.past_edge_dpms_off", ret, errno);
    const std::uint32_t active = object_prop(d, "ACTIVE", nullptr, nullptr, DRM_MODE_OBJECT_CRTC);
    for (std::uint32_t flags : {0U, static_cast<std::uint32_t>(DRM_MODE_ATOMIC_ALLOW_MODESET)}) {
        drmModeAtomicReq* req = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(req, d.crtc, active, 1);
        errno = 0;
        ret = drmModeAtomicCommit(d.fd, req, flags, nullptr);
        drmModeAtomicFree(req);
        connector_step(d, flags == 0 ? "atomic.active_no_modeset" : "atomic.active", ret, errno);
    }

    // With the CRTC off DPMS is only kept, until a modeset.
    errno = 0;
    ret = drmModeSetCrtc(d.fd, d.crtc, 0, 0, 0, nullptr, 0, nullptr);
    connector_step(d, "setcrtc.off", ret, errno);
    object_set(d, "object.dpms_on_crtc_off", dpms, DRM_MODE_DPMS_ON);
    errno = 0;
    ret = drmModeSetCrtc(d.fd, d.crtc, d.fb, 0, 0, &d.connector, 1, &d.mode);
    connector_step(d, "setcrtc.on", ret, errno);
    errno = 0;
    ret = drmModeSetCrtc(d.fd, d.crtc, 0, 0, 0, nullptr, 0, nullptr);
    connector_step(d, "setcrtc.off_again", ret, errno);
    close(d.fd);
    return 0;
}

int scenario_orientation(const kit::Args&) {
    Display d = open_display();
    drmModePropertyRes* prop = nullptr;
    std::uint64_t value = 0;
    if (object_prop(d, "panel orientation", &value, &prop) == 0) {
        report("orientation present=0");
        close(d.fd);
        return 0;
    }
    // value:name,... with '_' for the names' spaces, so the report stays one field.
    std::string names;
    for (int i = 0; i < prop->count_enums; ++i) {
        std::string name = prop->enums[i].name;
        for (char& c : name) {
            c = c == ' ' ? '_' : c;
        }
        names += (i == 0 ? "" : ",") + std::to_string(prop->enums[i].value) + ":" + name;
    }
    report("orientation present=1 value=%llu enum=%d immutable=%d names=%s", static_cast<unsigned long long>(value),
           (prop->flags & DRM_MODE_PROP_ENUM) != 0 ? 1 : 0, (prop->flags & DRM_MODE_PROP_IMMUTABLE) != 0 ? 1 : 0,
           names.c_str());
    std::uint32_t id = prop->prop_id;
    drmModeFreeProperty(prop);
    object_set(d, "object.orientation", id, 0);
    close(d.fd);
    return 0;
}

int scenario_cursor(const kit::Args&) {
    Display d = open_display();
    struct Ask {
        const char* name;
        std::uint32_t flags;
        bool crtc;
    };
    const Ask asks[] = {
        {"no_flags", 0, true},
        {"unknown_flag", DRM_MODE_CURSOR_BO | 4, true},
        {"not_a_crtc", DRM_MODE_CURSOR_BO, false},
        {"hide", DRM_MODE_CURSOR_BO, true},
        {"move", DRM_MODE_CURSOR_MOVE, true},
        {"hide_and_move", DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE, true},
    };
    for (const Ask& a : asks) {
        drm_mode_cursor2 req{};
        req.flags = a.flags;
        req.crtc_id = a.crtc ? d.crtc : d.connector;
        req.width = 64;
        req.height = 64;
        for (auto [version, request] :
             {std::tuple{"cursor", DRM_IOCTL_MODE_CURSOR}, std::tuple{"cursor2", DRM_IOCTL_MODE_CURSOR2}}) {
            errno = 0;
            const int ret = ioctl(d.fd, request, &req);
            const std::string name = std::string(version) + "." + a.name;
            step(name.c_str(), ret, errno);
        }
    }
    close(d.fd);
    return 0;
}

// One request as a step: its result and the errno it left.
void ioctl_step(const char* name, int fd, unsigned long request, void* arg) {
    errno = 0;
    int ret = ioctl(fd, request, arg);
    step(name, ret, errno);
}

// A lease of no objects, as wlroots makes one for its buffers, and a buffer
// made on it brought to the master through PRIME: each step's errno.
int scenario_lease(const kit::Args&) {
    int master = kit::open_node();
    std::uint32_t crtc_id = 0;
    drm_mode_card_res res{};
    res.count_crtcs = 1;
    res.crtc_id_ptr = reinterpret_cast<std::uintptr_t>(&crtc_id);
    ioctl(master, DRM_IOCTL_MODE_GETRESOURCES, &res);

    drm_mode_create_lease bad{};
    bad.flags = O_RDWR;
    ioctl_step("lease.bad_flags", master, DRM_IOCTL_MODE_CREATE_LEASE, &bad);
    drm_mode_create_lease lease{};
    lease.flags = O_CLOEXEC;
    ioctl_step("lease", master, DRM_IOCTL_MODE_CREATE_LEASE, &lease);
    const int lessee = static_cast<int>(lease.fd);
    report("lessee id=%u cloexec=%d", lease.lessee_id, (fcntl(lessee, F_GETFD) & FD_CLOEXEC) != 0 ? 1 : 0);
    drm_mode_create_lease sub{};
    ioctl_step("lessee.lease", lessee, DRM_IOCTL_MODE_CREATE_LEASE, &sub);

    // What the lessee sees of the display: nothing it could set.
    drmSetClientCap(lessee, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
    drm_mode_card_res seen{};
    ioctl_step("lessee.resources", lessee, DRM_IOCTL_MODE_GETRESOURCES, &seen);
    drm_mode_get_plane_res planes{};
    ioctl(lessee, DRM_IOCTL_MODE_GETPLANERESOURCES, &planes);
    report("lessee_sees crtcs=%u connectors=%u encoders=%u planes=%u", seen.count_crtcs, seen.count_connectors,
           seen.count_encoders, planes.count_planes);
    drm_mode_crtc crtc{};
    crtc.crtc_id = crtc_id;
    ioctl_step("lessee.getcrtc", lessee, DRM_IOCTL_MODE_GETCRTC, &crtc);
    drm_mode_atomic commit{};
    commit.count_objs = 1;
    commit.objs_ptr = reinterpret_cast<std::uintptr_t>(&crtc_id);
    std::uint32_t no_props = 0;
    commit.count_props_ptr = reinterpret_cast<std::uintptr_t>(&no_props);
    drmSetClientCap(lessee, DRM_CLIENT_CAP_ATOMIC, 1);
    ioctl_step("lessee.atomic", lessee, DRM_IOCTL_MODE_ATOMIC, &commit);

    // A buffer made on the lessee, exported, imported on the master twice.
    drm_mode_create_dumb dumb{};
    dumb.width = 64;
    dumb.height = 64;
    dumb.bpp = 32;
    ioctl_step("lessee.create_dumb", lessee, DRM_IOCTL_MODE_CREATE_DUMB, &dumb);
    drm_prime_handle wrong{};
    wrong.handle = dumb.handle + 1;
    ioctl_step("export.unknown", lessee, DRM_IOCTL_PRIME_HANDLE_TO_FD, &wrong);
    drm_prime_handle exported{};
    exported.handle = dumb.handle;
    exported.flags = DRM_CLOEXEC | DRM_RDWR;
    ioctl_step("export", lessee, DRM_IOCTL_PRIME_HANDLE_TO_FD, &exported);
    drm_prime_handle first{};
    first.fd = exported.fd;
    ioctl_step("import", master, DRM_IOCTL_PRIME_FD_TO_HANDLE, &first);
    drm_prime_handle again{};
    again.fd = exported.fd;
    ioctl(master, DRM_IOCTL_PRIME_FD_TO_HANDLE, &again);
    drm_prime_handle back{};
    back.fd = exported.fd;
    ioctl(lessee, DRM_IOCTL_PRIME_FD_TO_HANDLE, &back);
    report("imported handle=%u again=%u back=%d", first.handle, again.handle, back.handle == dumb.handle ? 1 : 0);
    drm_mode_fb_cmd fb{};
    fb.width = 64;
    fb.height = 64;
    fb.bpp = 32;
    fb.depth = 24;
    fb.pitch = dumb.pitch;
    fb.handle = first.handle;
    ioctl_step("master.addfb", master, DRM_IOCTL_MODE_ADDFB, &fb);
    close(exported.fd);
    drm_prime_handle closed{};
    closed.fd = exported.fd;
    ioctl_step("import.closed", master, DRM_IOCTL_PRIME_FD_TO_HANDLE, &closed);
    std::array<int, 2> pipe_fds{};
    if (pipe(pipe_fds.data()) != 0) {
        return 3;
    }
    drm_prime_handle not_buffer{};
    not_buffer.fd = pipe_fds[0];
    ioctl_step("import.pipe", master, DRM_IOCTL_PRIME_FD_TO_HANDLE, &not_buffer);

    // The lease's master goes with its lessor's.
    ioctl_step("master.drop", master, DRM_IOCTL_DROP_MASTER, nullptr);
    drm_mode_crtc off{};
    ioctl_step("lessee.setcrtc_unmastered", lessee, DRM_IOCTL_MODE_SETCRTC, &off);
    close(lessee);
    close(master);
    return 0;
}

using Control = std::array<char, CMSG_SPACE(sizeof(int))>;

// A message of one byte with room for one descriptor.
msghdr one_descriptor_message(iovec* io, Control* control) {
    msghdr message{};
    message.msg_iov = io;
    message.msg_iovlen = 1;
    message.msg_control = control->data();
    message.msg_controllen = control->size();
    return message;
}

// The node opened in a child and the descriptor passed to this process, as
// libseat's seat server does; -1 when it does not arrive.
int received_node() {
    std::array<int, 2> pair{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
        return -1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        int node = kit::open_node();
        char byte = 'n';
        iovec io{&byte, 1};
        alignas(cmsghdr) Control control{};
        msghdr message = one_descriptor_message(&io, &control);
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &node, sizeof node);
        _exit(sendmsg(pair[1], &message, 0) == 1 ? 0 : 1);
    }
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) Control control{};
    msghdr message = one_descriptor_message(&io, &control);
    int fd = -1;
    if (recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&message) != nullptr) {
        std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof fd);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(pair[0]);
    close(pair[1]);
    return fd;
}

void auth_step(const char* name, int fd, drm_magic_t magic) {
    drm_auth auth{magic};
    errno = 0;
    int ret = ioctl(fd, DRM_IOCTL_AUTH_MAGIC, &auth);
    step(name, ret, errno);
}

drm_magic_t magic_of(const char* name, int fd) {
    drm_auth auth{};
    errno = 0;
    int ret = ioctl(fd, DRM_IOCTL_GET_MAGIC, &auth);
    step(name, ret, errno);
    return auth.magic;
}

void epoll_step(const char* name, int epfd) {
    epoll_event event{};
    errno = 0;
    int ret = epoll_wait(epfd, &event, 1, 0);
    report("step name=%s ret=%d errno=%d data=%llu", name, ret, ret < 0 ? errno : 0,
           ret == 1 ? static_cast<unsigned long long>(event.data.u64) : 0ULL);
}

int scenario_seat(const kit::Args&) {
    int fd = received_node();
    if (fd < 0) {
        report("no descriptor received");
        return 3;
    }
    report("received cloexec=%d", (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 1 : 0);
    try_request("received.getresources", fd, DRM_IOCTL_MODE_GETRESOURCES);
    auth_step("received.auth_zero", fd, 0);
    int other = kit::open_node();
    auth_step("other.auth_zero", other, 0);
    const drm_magic_t magic = magic_of("other.get_magic", other);
    report("magic nonzero=%d same=%d", magic != 0 ? 1 : 0, magic_of("other.get_magic_again", other) == magic ? 1 : 0);
    auth_step("received.auth_other", fd, magic);
    auth_step("received.auth_other_again", fd, magic);
    int closing = kit::open_node();
    const drm_magic_t gone = magic_of("closing.get_magic", closing);
    close(closing);
    auth_step("received.auth_closed", fd, gone);
    close(other);

    drm_get_cap cap{DRM_CAP_PRIME, 0};
    errno = 0;
    int ret = ioctl(fd, DRM_IOCTL_GET_CAP, &cap);
    step("received.cap_prime", ret, errno);
    report("prime value=%llu", static_cast<unsigned long long>(cap.value));

    int epfd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event want{};
    want.events = EPOLLIN | EPOLLOUT;  // never writable (drm_poll)
    want.data.u64 = 42;
    errno = 0;
    ret = epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &want);
    step("epoll.add", ret, errno);
    errno = 0;
    ret = epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &want);
    step("epoll.add_again", ret, errno);
    epoll_step("epoll.before_event", epfd);
    drmVBlank vblank{};
    vblank.request.type = static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | DRM_VBLANK_EVENT);
    vblank.request.sequence = 1;
    errno = 0;
    ret = drmWaitVBlank(fd, &vblank);
    step("vblank.event", ret, errno);
    epoll_event event{};
    errno = 0;
    ret = epoll_wait(epfd, &event, 1, 1000);
    report("step name=epoll.wait ret=%d errno=%d data=%llu", ret, ret < 0 ? errno : 0,
           ret == 1 ? static_cast<unsigned long long>(event.data.u64) : 0ULL);
    epoll_step("epoll.unread", epfd);
    std::array<char, 256> events{};
    report("read bytes=%zd", read(fd, events.data(), events.size()));
    epoll_step("epoll.read", epfd);
    errno = 0;
    ret = epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    step("epoll.del", ret, errno);
    errno = 0;
    ret = epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    step("epoll.del_again", ret, errno);
    close(epfd);

    // What is written through the dumb buffer's mapping is what the
    // dma-buf's mapping reads.
    drm_mode_create_dumb dumb{};
    dumb.width = 64;
    dumb.height = 64;
    dumb.bpp = 32;
    drm_mode_map_dumb map{};
    drm_prime_handle prime{};
    if (ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb) != 0 || (map.handle = dumb.handle) == 0 ||
        ioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0 || (prime.handle = dumb.handle) == 0 ||
        (prime.flags = DRM_CLOEXEC | DRM_RDWR) == 0 || ioctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime) != 0) {
        report("no dma-buf errno=%d", errno);
        return 3;
    }
    void* through_dumb =
        mmap(nullptr, dumb.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(map.offset));
    void* through_dmabuf = mmap(nullptr, dumb.size, PROT_READ | PROT_WRITE, MAP_SHARED, prime.fd, 0);
    if (through_dumb == MAP_FAILED || through_dmabuf == MAP_FAILED) {
        report("no mapping errno=%d", errno);
        return 3;
    }
    static_cast<std::uint32_t*>(through_dumb)[dumb.size / 4 - 1] = 0x12345678;
    static_cast<std::uint32_t*>(through_dmabuf)[0] = 0x9abcdef0;
    report("dmabuf seen=%d back=%d",
           static_cast<std::uint32_t*>(through_dmabuf)[dumb.size / 4 - 1] == 0x12345678 ? 1 : 0,
           static_cast<std::uint32_t*>(through_dumb)[0] == 0x9abcdef0 ? 1 : 0);
    errno = 0;
    void* past = mmap(nullptr, dumb.size + 4096, PROT_READ, MAP_SHARED, prime.fd, 0);
    step("dmabuf.map_past_end", past == MAP_FAILED ? -1 : 0, errno);
    dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_WRITE};
    errno = 0;
    ret = ioctl(prime.fd, DMA_BUF_IOCTL_SYNC, &sync);
    step("dmabuf.sync", ret, errno);
    sync.flags = DMA_BUF_SYNC_START;
    errno = 0;
    ret = ioctl(prime.fd, DMA_BUF_IOCTL_SYNC, &sync);
    step("dmabuf.sync_no_direction", ret, errno);
    // Exported without DRM_RDWR the dma-buf's file is read-only: a shared
    // mapping may read it, not write it.
    drm_prime_handle read_only{};
    read_only.handle = dumb.handle;
    read_only.flags = DRM_CLOEXEC;
    errno = 0;
    ret = ioctl(fd, DRM_IOCTL_PRIME_HANDLE_TO_FD, &read_only);
    step("dmabuf.export_read_only", ret, errno);
    errno = 0;
    void* written = mmap(nullptr, dumb.size, PROT_READ | PROT_WRITE, MAP_SHARED, read_only.fd, 0);
    step("dmabuf.map_read_only_for_writing", written == MAP_FAILED ? -1 : 0, errno);
    errno = 0;
    void* read = mmap(nullptr, dumb.size, PROT_READ, MAP_SHARED, read_only.fd, 0);
    step("dmabuf.map_read_only", read == MAP_FAILED ? -1 : 0, errno);
    if (read != MAP_FAILED) {
        munmap(read, dumb.size);
    }
    close(read_only.fd);
    munmap(through_dumb, dumb.size);
    munmap(through_dmabuf, dumb.size);
    close(prime.fd);
    close(fd);
    return 0;
}

const char* filesystem(unsigned long type) {
    switch (type) {
    case 0x62656572:
        return "sysfs";
    case 0x9fa0:
        return "proc";
    default:
        return "other";
    }
}

int scenario_statfs(const kit::Args& args) {
    for (const std::string& path : args) {
        struct statfs by_path {};
        struct statfs by_fd {};
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool both = statfs(path.c_str(), &by_path) == 0 && fd >= 0 && fstatfs(fd, &by_fd) == 0;
        report("statfs path=%s statfs=%s fstatfs=%s", path.c_str(),
               both ? filesystem(static_cast<unsigned long>(by_path.f_type)) : "error",
               both ? filesystem(static_cast<unsigned long>(by_fd.f_type)) : "error");
        if (fd >= 0) {
            close(fd);
        }
    }
    return 0;
}

const kit::Scenario kScenarios[] = {
    {"lease", scenario_lease},         {"master", scenario_master},
    {"connector", scenario_connector}, {"orientation", scenario_orientation},
    {"cursor", scenario_cursor},       {"seat", scenario_seat},
    {"statfs", scenario_statfs},
};

}  // namespace

int main(int argc, char** argv) {
    int status = kit::run_scenario("session_client", kScenarios, {argv + 1, argv + argc});
    kit::report_shim();
    return status;
}
