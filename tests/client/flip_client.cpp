// A double-buffered client of the emulated panel for the tests, written the
// way video players and compositors drive a display: legacy page flips and
// atomic commits with events, the events read through libdrm's
// drmHandleEvent after poll or select, and vblank waits. It reports on
// standard error as "client:" lines.
//
// flip_client SCENARIO
//   legacy   SETCRTC on buffer A, then PAGE_FLIP to B with an event, a second
//            flip at once, the event after poll, the flips the kernel refuses
//            (another format, a smaller buffer, no such buffer, a rotated
//            plane with a linear buffer), a nonblocking read with none, and
//            with DPMS off a flip and two nonblocking commits
//   vblank   WAIT_VBLANK: relative, then an event two vblanks on read after
//            select, a query of a CRTC that does not exist, and the count
//            before the CRTC is turned off and after SETCRTC turns it on
//   atomic   an atomic commit of FB_ID with DRM_MODE_PAGE_FLIP_EVENT, one on a
//            plane on no CRTC (without and with an event), another on the
//            CRTC at once, the event with its user data, then an overlay
//            taken off the CRTC and committed again at once
//   two-files  kmssink's descriptors: A shows a buffer by SETCRTC, B (a
//            second open, not master) allocates a dumb buffer, A flips at once
//   overlay  buffer A on the whole CRTC, and an overlay showing buffer B on a
//            part of it (turned 90 degrees, scaled), by one atomic commit
//   setplane the same with SETPLANE, unturned, after the requests the core
//            and omapdrm refuse
//   same legacy|atomic|setplane
//            SETCRTC on buffer A in red, then A painted green and flipped
//            to again, by PAGE_FLIP or a nonblocking atomic commit with an
//            event, or set again by SETPLANE

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <drm_fourcc.h>
#include <omap/omap_drm.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "kit.h"

namespace {

using kit::report;
using kit::report_result;

// The result of a call and the errno it left; libdrm's calls that answer
// -errno count as -1.
#define RESULT(what, call)                                       \
    do {                                                         \
        int result_ = (call);                                    \
        int error_ = errno;                                      \
        report_result(what, result_ < 0 ? -1 : result_, error_); \
    } while (0)

// The output with the panel's mode, as every scenario starts.
kit::Output output_with_mode(int fd) {
    kit::Output out = kit::find_output(fd);
    out.mode = kit::panel_mode(fd, out.connector);
    return out;
}

// A buffer of one colour (0xRRGGBB), as a dumb buffer or a tiled omapdrm one.
std::uint32_t make_fb(int fd, std::uint32_t width, std::uint32_t height, std::uint32_t colour,
                      std::uint32_t format = DRM_FORMAT_XRGB8888, bool tiled = false) {
    std::uint32_t cpp = format == DRM_FORMAT_RGB565 ? 2 : 4;
    std::uint32_t handle = 0;
    std::uint32_t pitch = 0;
    std::uint64_t size = 0;
    if (tiled) {
        drm_omap_gem_new gem{};
        gem.flags = OMAP_BO_SCANOUT | OMAP_BO_WC | OMAP_BO_TILED_32;
        gem.size.tiled.width = 8192;
        gem.size.tiled.height = static_cast<std::uint16_t>(height);
        if (drmIoctl(fd, DRM_IOCTL_OMAP_GEM_NEW, &gem) != 0) {
            report("gem failed errno=%d", errno);
            std::exit(3);
        }
        handle = gem.handle;
        pitch = 8192 * 4;
        size = std::uint64_t{pitch} * height;
    } else {
        drm_mode_create_dumb dumb{};
        dumb.width = width;
        dumb.height = height;
        dumb.bpp = cpp * 8;
        if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb) != 0) {
            report("dumb failed errno=%d", errno);
            std::exit(3);
        }
        handle = dumb.handle;
        pitch = dumb.pitch;
        size = dumb.size;
    }
    drm_mode_map_dumb map{};
    map.handle = handle;
    if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        report("map failed errno=%d", errno);
        std::exit(3);
    }
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(map.offset));
    if (pixels == MAP_FAILED) {
        report("mmap failed errno=%d", errno);
        std::exit(3);
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = static_cast<std::uint8_t*>(pixels) + std::size_t{y} * pitch;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (cpp == 2) {
                auto v = static_cast<std::uint16_t>(((colour >> 19) & 0x1f) << 11 | ((colour >> 10) & 0x3f) << 5 |
                                                    ((colour >> 3) & 0x1f));
                std::memcpy(row + x * 2, &v, 2);
            } else {
                std::memcpy(row + x * 4, &colour, 4);
            }
        }
    }
    munmap(pixels, size);
    std::uint32_t handles[4] = {handle};
    std::uint32_t pitches[4] = {pitch};
    std::uint32_t offsets[4] = {};
    std::uint32_t fb = 0;
    if (drmModeAddFB2(fd, width, height, format, handles, pitches, offsets, &fb, 0) != 0) {
        report("addfb failed errno=%d", errno);
        std::exit(3);
    }
    return fb;
}

void on_flip(int, unsigned sequence, unsigned sec, unsigned usec, unsigned crtc, void* data) {
    report("event type=flip user_data=%llu sequence=%u crtc=%u time=%s",
           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(data)), sequence, crtc,
           sec != 0 || usec != 0 ? "set" : "zero");
}

void on_vblank(int, unsigned sequence, unsigned sec, unsigned usec, void* data) {
    report("event type=vblank user_data=%llu sequence=%u time=%s",
           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(data)), sequence,
           sec != 0 || usec != 0 ? "set" : "zero");
}

// Waits for the descriptor to become readable (poll or select), then lets
// libdrm read and dispatch what is there.
void handle_events(int fd, bool use_select) {
    int ready = 0;
    if (use_select) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval timeout{2, 0};
        ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
        report("select ready=%d readable=%d", ready, ready > 0 && FD_ISSET(fd, &readable) ? 1 : 0);
    } else {
        pollfd p{fd, POLLIN, 0};
        ready = poll(&p, 1, 2000);
        report("poll ready=%d revents=0x%x", ready, static_cast<unsigned>(p.revents));
    }
    if (ready <= 0) {
        return;
    }
    drmEventContext ctx{};
    ctx.version = 3;
    ctx.page_flip_handler2 = on_flip;
    ctx.vblank_handler = on_vblank;
    RESULT("handle", drmHandleEvent(fd, &ctx));
}

int set_crtc(int fd, const kit::Output& kms, std::uint32_t fb) {
    std::uint32_t connector = kms.connector;
    drmModeModeInfo mode = kms.mode;
    return drmModeSetCrtc(fd, kms.crtc, fb, 0, 0, &connector, 1, &mode);
}

struct PlaneIds {
    std::uint32_t primary = 0;
    std::uint32_t overlay = 0;
};

// The last primary plane listed, and the last other one.
PlaneIds find_planes(int fd) {
    PlaneIds ids;
    for (const kit::Plane& plane : kit::planes(fd)) {
        (plane.type == DRM_PLANE_TYPE_PRIMARY ? ids.primary : ids.overlay) = plane.id;
    }
    return ids;
}

// One atomic commit of (object, property name, value) triples.
struct Change {
    std::uint32_t obj;
    const char* prop;
    std::uint64_t value;
};

drmModeAtomicReq* request(int fd, const std::vector<Change>& changes) {
    drmModeAtomicReq* req = drmModeAtomicAlloc();
    for (const Change& c : changes) {
        drmModeAtomicAddProperty(req, c.obj, kit::property_id(fd, c.obj, DRM_MODE_OBJECT_ANY, c.prop), c.value);
    }
    return req;
}

int commit(int fd, drmModeAtomicReq* req, std::uint32_t flags, std::uintptr_t user_data) {
    int ret = drmModeAtomicCommit(fd, req, flags, reinterpret_cast<void*>(user_data));
    int err = errno;
    drmModeAtomicFree(req);
    errno = err;
    return ret;
}

int commit(int fd, const std::vector<Change>& changes, std::uint32_t flags, std::uintptr_t user_data) {
    return commit(fd, request(fd, changes), flags, user_data);
}

int scenario_legacy(const kit::Args&) {
    int fd = kit::open_node();
    kit::Output kms = output_with_mode(fd);
    std::uint32_t w = kms.mode.hdisplay;
    std::uint32_t h = kms.mode.vdisplay;
    std::uint32_t a = make_fb(fd, w, h, 0xff0000);
    std::uint32_t b = make_fb(fd, w, h, 0x00ff00);
    RESULT("setcrtc", set_crtc(fd, kms, a));
    RESULT("flip", drmModePageFlip(fd, kms.crtc, b, DRM_MODE_PAGE_FLIP_EVENT, reinterpret_cast<void*>(7)));
    RESULT("flip-again", drmModePageFlip(fd, kms.crtc, a, DRM_MODE_PAGE_FLIP_EVENT, nullptr));
    handle_events(fd, false);
    // Nothing more to read: a nonblocking read says so.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char buffer[64];
    ssize_t n = read(fd, buffer, sizeof buffer);
    report("read ret=%zd errno=%d", n, n < 0 ? errno : 0);
    fcntl(fd, F_SETFL, flags);

    std::uint32_t other_format = make_fb(fd, w, h, 0x0000ff, DRM_FORMAT_RGB565);
    RESULT("flip-format", drmModePageFlip(fd, kms.crtc, other_format, 0, nullptr));
    std::uint32_t small = make_fb(fd, w / 2, h, 0x0000ff);
    RESULT("flip-small", drmModePageFlip(fd, kms.crtc, small, 0, nullptr));
    RESULT("flip-missing", drmModePageFlip(fd, kms.crtc, 999, 0, nullptr));
    RESULT("flip-flags", drmModePageFlip(fd, kms.crtc, a, 0x80, nullptr));

    // Turned by 180 degrees on a tiled buffer, the plane takes no linear one.
    drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
    PlaneIds planes = find_planes(fd);
    std::uint32_t tiled = make_fb(fd, w, h, 0xffff00, DRM_FORMAT_XRGB8888, true);
    RESULT("rotate", commit(fd, {{planes.primary, "FB_ID", tiled}, {planes.primary, "rotation", 4}}, 0, 0));
    RESULT("flip-linear-rotated", drmModePageFlip(fd, kms.crtc, b, 0, nullptr));
    std::uint32_t tiled2 = make_fb(fd, w, h, 0x00ffff, DRM_FORMAT_XRGB8888, true);
    RESULT("flip-tiled-rotated", drmModePageFlip(fd, kms.crtc, tiled2, 0, nullptr));

    // Dark by DPMS, the CRTC is enabled but not active: no flip, and a
    // commit on its plane has no vblank to wait for.
    std::uint32_t dpms = kit::property_id(fd, kms.connector, DRM_MODE_OBJECT_CONNECTOR, "DPMS");
    RESULT("dpms-off", drmModeConnectorSetProperty(fd, kms.connector, dpms, DRM_MODE_DPMS_OFF));
    RESULT("flip-dark", drmModePageFlip(fd, kms.crtc, tiled, 0, nullptr));
    drmModeAtomicReq* dark = request(fd, {{planes.primary, "alpha", 0xffff}});
    drmModeAtomicReq* dark_again = request(fd, {{planes.primary, "alpha", 0xffff}});
    RESULT("dark-commit", commit(fd, dark, DRM_MODE_ATOMIC_NONBLOCK, 0));
    RESULT("dark-commit-again", commit(fd, dark_again, DRM_MODE_ATOMIC_NONBLOCK, 0));
    return 0;
}

int scenario_vblank(const kit::Args&) {
    int fd = kit::open_node();
    kit::Output kms = output_with_mode(fd);
    std::uint32_t a = make_fb(fd, kms.mode.hdisplay, kms.mode.vdisplay, 0xff0000);
    RESULT("setcrtc", set_crtc(fd, kms, a));
    drmVBlank vbl{};
    vbl.request.type = DRM_VBLANK_RELATIVE;
    vbl.request.sequence = 0;
    RESULT("query", drmWaitVBlank(fd, &vbl));
    unsigned now = vbl.reply.sequence;
    vbl = {};
    vbl.request.type = DRM_VBLANK_RELATIVE;
    vbl.request.sequence = 1;
    int ret = drmWaitVBlank(fd, &vbl);
    report("wait ret=%d errno=%d advanced=%u", ret, ret == 0 ? 0 : errno, vbl.reply.sequence - now);
    vbl = {};
    vbl.request.type = static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | DRM_VBLANK_EVENT);
    vbl.request.sequence = 2;
    vbl.request.signal = 9;
    ret = drmWaitVBlank(fd, &vbl);
    unsigned wanted = vbl.reply.sequence;
    report("wait-event ret=%d errno=%d", ret, ret == 0 ? 0 : errno);
    handle_events(fd, true);
    report("wanted sequence=%u", wanted);
    vbl = {};
    vbl.request.type = static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | DRM_VBLANK_SECONDARY);
    RESULT("second-crtc", drmWaitVBlank(fd, &vbl));
    vbl = {};
    vbl.request.type = DRM_VBLANK_RELATIVE;
    drmWaitVBlank(fd, &vbl);
    const unsigned before_off = vbl.reply.sequence;
    // Off, the counter stops: no vblank to wait for.
    RESULT("off", drmModeSetCrtc(fd, kms.crtc, 0, 0, 0, nullptr, 0, nullptr));
    vbl = {};
    vbl.request.type = DRM_VBLANK_RELATIVE;
    RESULT("query-off", drmWaitVBlank(fd, &vbl));
    // On again: the enabling vblank, then the planes' own.
    RESULT("on", set_crtc(fd, kms, a));
    vbl = {};
    vbl.request.type = DRM_VBLANK_RELATIVE;
    ret = drmWaitVBlank(fd, &vbl);
    report("on-query ret=%d advanced=%u", ret, vbl.reply.sequence - before_off);
    return 0;
}

int scenario_atomic(const kit::Args&) {
    int fd = kit::open_node();
    kit::Output kms = output_with_mode(fd);
    drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
    PlaneIds planes = find_planes(fd);
    std::uint32_t w = kms.mode.hdisplay;
    std::uint32_t h = kms.mode.vdisplay;
    std::uint32_t a = make_fb(fd, w, h, 0xff0000);
    std::uint32_t b = make_fb(fd, w, h, 0x00ff00);
    RESULT("setcrtc", set_crtc(fd, kms, a));
    constexpr std::uint32_t kFlip = DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_ATOMIC_NONBLOCK;
    // Both made ready first, so the second follows the first at once.
    drmModeAtomicReq* to_b = request(fd, {{planes.primary, "FB_ID", b}});
    drmModeAtomicReq* to_a = request(fd, {{planes.primary, "FB_ID", a}});
    drmModeAtomicReq* turn = request(fd, {{planes.overlay, "rotation", 1}});
    drmModeAtomicReq* turn_event = request(fd, {{planes.overlay, "rotation", 1}});
    RESULT("commit", commit(fd, to_b, kFlip, 42));
    // A plane on no CRTC has no vblank to wait for, and no event to send.
    RESULT("commit-off-crtc", commit(fd, turn, DRM_MODE_ATOMIC_NONBLOCK, 0));
    RESULT("event-off-crtc", commit(fd, turn_event, kFlip, 44));
    RESULT("commit-again", commit(fd, to_a, kFlip, 43));
    handle_events(fd, false);
    // A plane a pending commit took off the CRTC is still held by it.
    std::uint32_t small = make_fb(fd, 100, 50, 0x0000ff);
    RESULT("overlay-on", commit(fd,
                                {{planes.overlay, "FB_ID", small},
                                 {planes.overlay, "CRTC_ID", kms.crtc},
                                 {planes.overlay, "CRTC_X", 20},
                                 {planes.overlay, "CRTC_Y", 40},
                                 {planes.overlay, "CRTC_W", 100},
                                 {planes.overlay, "CRTC_H", 50},
                                 {planes.overlay, "SRC_W", 100 << 16},
                                 {planes.overlay, "SRC_H", 50 << 16}},
                                0, 0));
    drmModeAtomicReq* off = request(fd, {{planes.overlay, "FB_ID", 0}, {planes.overlay, "CRTC_ID", 0}});
    drmModeAtomicReq* held = request(fd, {{planes.overlay, "rotation", 1}});
    drmModeAtomicReq* held_blocking = request(fd, {{planes.overlay, "rotation", 1}});
    RESULT("overlay-off", commit(fd, off, DRM_MODE_ATOMIC_NONBLOCK, 0));
    RESULT("held", commit(fd, held, DRM_MODE_ATOMIC_NONBLOCK, 0));
    RESULT("held-blocking", commit(fd, held_blocking, 0, 0));
    pollfd p{fd, POLLIN, 0};
    report("poll-after ready=%d", poll(&p, 1, 100));
    return 0;
}

int scenario_overlay(const kit::Args&) {
    int fd = kit::open_node();
    kit::Output kms = output_with_mode(fd);
    drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
    PlaneIds planes = find_planes(fd);
    std::uint32_t w = kms.mode.hdisplay;
    std::uint32_t h = kms.mode.vdisplay;
    std::uint32_t a = make_fb(fd, w, h, 0xff0000);
    // 100 x 50, turned a quarter turn onto 100 x 200 at (20, 40): scaled 2x down the CRTC's rows.
    std::uint32_t b = make_fb(fd, 100, 50, 0x00ff00, DRM_FORMAT_XRGB8888, true);
    RESULT("setcrtc", set_crtc(fd, kms, a));
    int ret = commit(fd,
                     {{planes.overlay, "FB_ID", b},
                      {planes.overlay, "CRTC_ID", kms.crtc},
                      {planes.overlay, "CRTC_X", 20},
                      {planes.overlay, "CRTC_Y", 40},
                      {planes.overlay, "CRTC_W", 50},
                      {planes.overlay, "CRTC_H", 200},
                      {planes.overlay, "SRC_X", 0},
                      {planes.overlay, "SRC_Y", 0},
                      {planes.overlay, "SRC_W", 100 << 16},
                      {planes.overlay, "SRC_H", 50 << 16},
                      {planes.overlay, "rotation", DRM_MODE_ROTATE_90}},
                     0, 0);
    report_result("overlay", ret, errno);
    return 0;
}

int scenario_setplane(const kit::Args&) {
    int fd = kit::open_node();
    kit::Output kms = output_with_mode(fd);
    drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
    PlaneIds planes = find_planes(fd);
    std::uint32_t a = make_fb(fd, kms.mode.hdisplay, kms.mode.vdisplay, 0xff0000);
    std::uint32_t b = make_fb(fd, 100, 50, 0x00ff00);
    RESULT("setcrtc", set_crtc(fd, kms, a));
    RESULT("past-edge",
           drmModeSetPlane(fd, planes.overlay, kms.crtc, b, 0, 680, 0, 100, 50, 0, 0, 100 << 16, 50 << 16));
    RESULT("past-fb", drmModeSetPlane(fd, planes.overlay, kms.crtc, b, 0, 20, 40, 100, 50, 0, 0, 101 << 16, 50 << 16));
    RESULT("no-fb", drmModeSetPlane(fd, planes.overlay, kms.crtc, 999, 0, 20, 40, 100, 50, 0, 0, 100 << 16, 50 << 16));
    RESULT("part", drmModeSetPlane(fd, planes.overlay, kms.crtc, b, 0, 20, 40, 100, 50, 0, 0, 100 << 16, 50 << 16));
    return 0;
}

// Paints a framebuffer one colour again, through a handle of its own.
void paint(int fd, std::uint32_t fb, std::uint32_t colour) {
    drmModeFB* info = drmModeGetFB(fd, fb);
    drm_mode_map_dumb map{};
    map.handle = info != nullptr ? info->handle : 0;
    if (info == nullptr || drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        report("paint failed errno=%d", errno);
        std::exit(3);
    }
    std::size_t size = std::size_t{info->pitch} * info->height;
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(map.offset));
    if (pixels == MAP_FAILED) {
        report("mmap failed errno=%d", errno);
        std::exit(3);
    }
    for (std::uint32_t y = 0; y < info->height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(pixels) + std::size_t{y} * info->pitch);
        std::fill(row, row + info->width, colour);
    }
    munmap(pixels, size);
    drmModeFreeFB(info);
}

int scenario_same(const kit::Args& args) {
    const std::string how = args.empty() ? "legacy" : args[0];
    int fd = kit::open_node();
    kit::Output kms = output_with_mode(fd);
    const std::uint32_t w = kms.mode.hdisplay;
    const std::uint32_t h = kms.mode.vdisplay;
    const std::uint32_t a = make_fb(fd, w, h, 0xff0000);
    RESULT("setcrtc", set_crtc(fd, kms, a));
    paint(fd, a, 0x00ff00);
    drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
    const PlaneIds planes = find_planes(fd);
    if (how == "legacy") {
        RESULT("again", drmModePageFlip(fd, kms.crtc, a, DRM_MODE_PAGE_FLIP_EVENT, reinterpret_cast<void*>(7)));
        handle_events(fd, false);
    } else if (how == "atomic") {
        RESULT("again",
               commit(fd, {{planes.primary, "FB_ID", a}}, DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_ATOMIC_NONBLOCK, 8));
        handle_events(fd, false);
    } else {
        RESULT("again", drmModeSetPlane(fd, planes.primary, kms.crtc, a, 0, 0, 0, w, h, 0, 0, w << 16, h << 16));
    }
    return 0;
}

// kmssink's two descriptors: A shows a buffer, B, opened after it and so not
// master, allocates one, and A flips at once.
int scenario_two_files(const kit::Args&) {
    int a = kit::open_node();
    kit::Output kms = output_with_mode(a);
    const std::uint32_t w = kms.mode.hdisplay;
    const std::uint32_t h = kms.mode.vdisplay;
    const std::uint32_t first = make_fb(a, w, h, 0xff0000);
    const std::uint32_t second = make_fb(a, w, h, 0x00ff00);
    RESULT("setcrtc", set_crtc(a, kms, first));
    int b = kit::open_node();
    drm_mode_create_dumb dumb{};
    dumb.width = w;
    dumb.height = h;
    dumb.bpp = 32;
    RESULT("allocate", drmIoctl(b, DRM_IOCTL_MODE_CREATE_DUMB, &dumb));
    RESULT("flip", drmModePageFlip(a, kms.crtc, second, DRM_MODE_PAGE_FLIP_EVENT, reinterpret_cast<void*>(5)));
    handle_events(a, false);
    return 0;
}

constexpr kit::Scenario kScenarios[] = {
    {"two-files", scenario_two_files}, {"legacy", scenario_legacy},   {"vblank", scenario_vblank},
    {"atomic", scenario_atomic},       {"overlay", scenario_overlay}, {"setplane", scenario_setplane},
    {"same", scenario_same},
};

}  // namespace

int main(int argc, char** argv) {
    int status = kit::run_scenario("flip_client", kScenarios, {argv + 1, argv + argc});
    kit::report_shim();
    return status;
}
