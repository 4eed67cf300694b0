// A client of the emulated panel for the tests. It reports on standard
// error as "client:" lines, like drm_client.
//
// panel_client SCENARIO [ARGS...]
//   drmopen     drmOpen("omapdrm"), stat and fstat of the node, a copy made
//               with fcntl(F_DUPFD_CLOEXEC) that outlives the original
//   stat PATH.. stat, lstat, fstatat and statx of each path, fstat of an
//               open descriptor of it
//   show ROTATION WIDTH HEIGHT [xrgb8888|rgb565] [tiled|linear] [late]
//               an omapdrm buffer of WIDTH x HEIGHT with four corners of
//               distinct colours, the primary plane's rotation set to
//               ROTATION by an atomic commit, then shown with SETCRTC in
//               the mode the CRTC has; "late" draws the corners only after
//               SETCRTC, then says so with DIRTYFB
//   modeset FAULT
//               an atomic modeset of the connector's own mode with a tiled
//               buffer of corners on the primary plane, as atomic clients
//               do it; FAULT is none, on-off (and then all off again), or
//               one mistake: no-allow-modeset, active-without-mode,
//               short-blob, landscape-mode, detached-connector, out-fence,
//               dpms

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <omap/omap_drm.h>
#include <sys/mman.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "kit.h"

namespace {

using kit::report;
using kit::report_result;

const char* kind(mode_t mode) {
    if (S_ISCHR(mode)) {
        return "chr";
    }
    if (S_ISDIR(mode)) {
        return "dir";
    }
    if (S_ISREG(mode)) {
        return "reg";
    }
    return "other";
}

template <typename Stat>
void report_stat(const char* what, int ret, const Stat& st) {
    if (ret != 0) {
        report("%s ret=%d errno=%d", what, ret, errno);
        return;
    }
    report("%s ret=0 kind=%s rdev=%u:%u ino=%llu", what, kind(st.st_mode), major(st.st_rdev), minor(st.st_rdev),
           static_cast<unsigned long long>(st.st_ino));
}

// The display's CRTC mode through this descriptor, as a client reads it.
void report_crtc(const char* what, int fd) {
    drmModeRes* res = drmModeGetResources(fd);
    if (res == nullptr || res->count_crtcs < 1) {
        report("%s ret=-1 errno=%d", what, errno);
        drmModeFreeResources(res);
        return;
    }
    drmModeCrtc* crtc = drmModeGetCrtc(fd, res->crtcs[0]);
    drmModeFreeResources(res);
    if (crtc == nullptr) {
        report("%s ret=-1 errno=%d", what, errno);
        return;
    }
    report("%s ret=0 hdisplay=%u vdisplay=%u", what, crtc->mode.hdisplay, crtc->mode.vdisplay);
    drmModeFreeCrtc(crtc);
}

int scenario_drmopen(const kit::Args&) {
    int fd = drmOpen("omapdrm", nullptr);
    report("drmopen fd=%d errno=%d", fd, fd < 0 ? errno : 0);
    if (fd < 0) {
        return 3;
    }
    drmVersion* version = drmGetVersion(fd);
    report("version name=%s", version != nullptr ? version->name : "-");
    drmFreeVersion(version);

    struct stat st {};
    int ret = fstat(fd, &st);
    report_stat("fstat", ret, st);
    report_crtc("crtc", fd);

    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    report("dupfd fd=%d", copy);
    drmClose(fd);
    // The copy is still a descriptor of the device once the original is closed.
    report_crtc("copy-crtc", copy);
    ret = fstat(copy, &st);
    report_stat("copy-fstat", ret, st);
    close(copy);
    // And a closed descriptor is no longer one.
    ret = fstat(copy, &st);
    report_stat("closed-fstat", ret, st);
    return 0;
}

int scenario_stat(const std::vector<std::string>& paths) {
    // Any request initialises a preloaded library, whose sign is then reported.
    int pending = 0;
    ioctl(STDIN_FILENO, FIONREAD, &pending);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const char* path = paths[i].c_str();
        std::string tag = "[" + std::to_string(i) + "]";
        struct stat st {};
        errno = 0;
        report_stat(("stat" + tag).c_str(), stat(path, &st), st);
        st = {};
        report_stat(("lstat" + tag).c_str(), lstat(path, &st), st);
        st = {};
        report_stat(("fstatat" + tag).c_str(), fstatat(AT_FDCWD, path, &st, 0), st);
        // The large-file names libdrm calls (the same entry points with 64-bit time_t).
        struct stat64 st64 {};
        report_stat(("stat64" + tag).c_str(), stat64(path, &st64), st64);
        st64 = {};
        report_stat(("lstat64" + tag).c_str(), lstat64(path, &st64), st64);
        st64 = {};
        report_stat(("fstatat64" + tag).c_str(), fstatat64(AT_FDCWD, path, &st64, 0), st64);
        struct statx sx {};
        int ret = statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &sx);
        if (ret == 0) {
            report("statx%s ret=0 kind=%s rdev=%u:%u", tag.c_str(), kind(sx.stx_mode), sx.stx_rdev_major,
                   sx.stx_rdev_minor);
        } else {
            report("statx%s ret=%d errno=%d", tag.c_str(), ret, errno);
        }
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            st = {};
            report_stat(("fstat" + tag).c_str(), fstat(fd, &st), st);
            st = {};
            report_stat(("fstatat-empty" + tag).c_str(), fstatat(fd, "", &st, AT_EMPTY_PATH), st);
            st64 = {};
            report_stat(("fstat64" + tag).c_str(), fstat64(fd, &st64), st64);
            close(fd);
        } else {
            report("fstat%s open errno=%d", tag.c_str(), errno);
        }
    }
    return 0;
}

// Red, green, blue and yellow corners from the top left, row by row, on a
// dark background.
void draw_corners(void* map, std::uint32_t width, std::uint32_t height, std::uint32_t pitch, bool rgb565) {
    const std::uint32_t corner = (width < height ? width : height) / 4;
    for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = static_cast<std::uint8_t*>(map) + std::size_t{y} * pitch;
        for (std::uint32_t x = 0; x < width; ++x) {
            bool left = x < corner;
            bool right = x >= width - corner;
            bool top = y < corner;
            bool bottom = y >= height - corner;
            std::uint32_t colour = top && left       ? 0xff0000
                                   : top && right    ? 0x00ff00
                                   : bottom && left  ? 0x0000ff
                                   : bottom && right ? 0xffff00
                                                     : 0x202020;
            if (rgb565) {
                auto v = static_cast<std::uint16_t>((colour >> 8 & 0xf800) | (colour >> 5 & 0x07e0) |
                                                    (colour >> 3 & 0x001f));
                std::memcpy(row + x * 2, &v, 2);
            } else {
                std::memcpy(row + x * 4, &colour, 4);
            }
        }
    }
}

// Allocates the omapdrm buffer GEM describes and maps it through the
// descriptor, its mapped size in SIZE; nullptr (after a report) when either
// step fails.
void* map_new_buffer(int fd, drm_omap_gem_new* gem, std::size_t* size) {
    drm_omap_gem_info info{};
    if (drmIoctl(fd, DRM_IOCTL_OMAP_GEM_NEW, gem) != 0 ||
        (info.handle = gem->handle, drmIoctl(fd, DRM_IOCTL_OMAP_GEM_INFO, &info)) != 0) {
        report("buffer errno=%d", errno);
        return nullptr;
    }
    void* map = mmap(nullptr, info.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(info.offset));
    if (map == MAP_FAILED) {
        report("mmap errno=%d", errno);
        return nullptr;
    }
    *size = info.size;
    return map;
}

int scenario_modeset(const std::vector<std::string>& args) {
    const std::string fault = args.empty() ? "none" : args[0];
    int fd = open(kit::node(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1) != 0) {
        report("atomic errno=%d", errno);
        return 3;
    }
    const kit::Output output = kit::find_output(fd);
    std::uint32_t crtc = output.crtc;
    std::uint32_t connector = output.connector;
    drmModeModeInfo mode = kit::panel_mode(fd, connector);
    if (fault == "landscape-mode") {
        std::swap(mode.hdisplay, mode.vdisplay);
    }

    drm_omap_gem_new gem{};
    gem.size.tiled.width = 8192;
    gem.size.tiled.height = mode.vdisplay;
    gem.flags = OMAP_BO_TILED_32 | OMAP_BO_SCANOUT | OMAP_BO_WC;
    std::size_t map_size = 0;
    void* map = map_new_buffer(fd, &gem, &map_size);
    if (map == nullptr) {
        return 3;
    }
    draw_corners(map, mode.hdisplay, mode.vdisplay, 8192 * 4, false);
    munmap(map, map_size);
    std::uint32_t fb = 0;
    int ret = drmModeAddFB(fd, mode.hdisplay, mode.vdisplay, 24, 32, 8192 * 4, gem.handle, &fb);
    report_result("addfb", ret, errno);

    std::uint32_t blob = 0;
    std::size_t length = fault == "short-blob" ? sizeof mode - 4 : sizeof mode;
    ret = drmModeCreatePropertyBlob(fd, &mode, length, &blob);
    report_result("blob", ret, errno);

    std::uint32_t plane = kit::find_plane(fd, DRM_PLANE_TYPE_PRIMARY).id;
    drmModeAtomicReq* req = nullptr;
    auto set = [&](std::uint32_t object, std::uint32_t type, const char* name, std::uint64_t value) {
        drmModeAtomicAddProperty(req, object, kit::property_id(fd, object, type, name), value);
    };
    // Everything off: the connector detached, no mode, the plane empty.
    auto turn_off = [&](const char* what) {
        req = drmModeAtomicAlloc();
        set(connector, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID", 0);
        set(crtc, DRM_MODE_OBJECT_CRTC, "MODE_ID", 0);
        set(crtc, DRM_MODE_OBJECT_CRTC, "ACTIVE", 0);
        set(plane, DRM_MODE_OBJECT_PLANE, "FB_ID", 0);
        set(plane, DRM_MODE_OBJECT_PLANE, "CRTC_ID", 0);
        int off = drmModeAtomicCommit(fd, req, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr);
        report_result(what, off, errno);
        drmModeAtomicFree(req);
    };
    // These two need a CRTC that is off to begin with.
    if (fault == "no-allow-modeset" || fault == "active-without-mode") {
        turn_off("off-first");
    }
    req = drmModeAtomicAlloc();
    set(connector, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID", fault == "detached-connector" ? 0 : crtc);
    if (fault != "active-without-mode") {
        set(crtc, DRM_MODE_OBJECT_CRTC, "MODE_ID", blob);
    }
    set(crtc, DRM_MODE_OBJECT_CRTC, "ACTIVE", 1);
    if (fault == "out-fence") {
        set(crtc, DRM_MODE_OBJECT_CRTC, "OUT_FENCE_PTR", 0x1000);
    }
    if (fault == "dpms") {
        set(connector, DRM_MODE_OBJECT_CONNECTOR, "DPMS", DRM_MODE_DPMS_ON);
    }
    set(plane, DRM_MODE_OBJECT_PLANE, "FB_ID", fb);
    set(plane, DRM_MODE_OBJECT_PLANE, "CRTC_ID", crtc);
    set(plane, DRM_MODE_OBJECT_PLANE, "SRC_W", std::uint64_t{mode.hdisplay} << 16);
    set(plane, DRM_MODE_OBJECT_PLANE, "SRC_H", std::uint64_t{mode.vdisplay} << 16);
    set(plane, DRM_MODE_OBJECT_PLANE, "CRTC_W", mode.hdisplay);
    set(plane, DRM_MODE_OBJECT_PLANE, "CRTC_H", mode.vdisplay);
    std::uint32_t flags = fault == "no-allow-modeset" ? 0 : DRM_MODE_ATOMIC_ALLOW_MODESET;
    ret = drmModeAtomicCommit(fd, req, flags, nullptr);
    report_result("commit", ret, errno);
    drmModeAtomicFree(req);
    if (fault == "on-off") {
        turn_off("off");
    }
    // What the CRTC holds now, and the blob it reads back as its mode.
    drmModeCrtc* now = drmModeGetCrtc(fd, crtc);
    std::uint32_t mode_id = 0;
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, crtc, DRM_MODE_OBJECT_CRTC);
    std::uint32_t mode_prop = kit::property_id(fd, crtc, DRM_MODE_OBJECT_CRTC, "MODE_ID");
    for (std::uint32_t i = 0; props != nullptr && i < props->count_props; ++i) {
        if (props->props[i] == mode_prop) {
            mode_id = static_cast<std::uint32_t>(props->prop_values[i]);
        }
    }
    drmModeFreeObjectProperties(props);
    report("crtc mode_valid=%d hdisplay=%u fb=%u mode_id_is_blob=%d", now != nullptr ? now->mode_valid : -1,
           now != nullptr ? now->mode.hdisplay : 0, now != nullptr ? now->buffer_id : 0,
           mode_id != 0 && mode_id == blob ? 1 : 0);
    drmModeFreeCrtc(now);
    close(fd);
    return 0;
}

int scenario_show(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        return 2;
    }
    std::uint64_t rotation = std::strtoull(args[0].c_str(), nullptr, 0);
    auto width = static_cast<std::uint32_t>(std::strtoul(args[1].c_str(), nullptr, 0));
    auto height = static_cast<std::uint32_t>(std::strtoul(args[2].c_str(), nullptr, 0));
    bool rgb565 = args.size() > 3 && args[3] == "rgb565";
    bool linear = args.size() > 4 && args[4] == "linear";
    bool late = args.size() > 5 && args[5] == "late";
    const std::uint32_t cpp = rgb565 ? 2 : 4;

    int fd = kit::open_node();
    const kit::Output output = kit::find_output(fd);
    std::uint32_t crtc_id = output.crtc;
    std::uint32_t connector = output.connector;
    drmModeCrtc* crtc = drmModeGetCrtc(fd, crtc_id);
    if (crtc == nullptr) {
        return 3;
    }
    drmModeModeInfo mode = crtc->mode;
    drmModeFreeCrtc(crtc);

    // A buffer of the TILER (8192 pixels a row) or a plain one.
    drm_omap_gem_new gem{};
    std::uint32_t pitch = linear ? width * cpp : 8192 * cpp;
    if (linear) {
        gem.size.bytes = pitch * height;
        gem.flags = OMAP_BO_SCANOUT | OMAP_BO_WC;
    } else {
        gem.size.tiled.width = 8192;
        gem.size.tiled.height = static_cast<std::uint16_t>(height);
        gem.flags = (rgb565 ? OMAP_BO_TILED_16 : OMAP_BO_TILED_32) | OMAP_BO_SCANOUT | OMAP_BO_WC;
    }
    std::size_t map_size = 0;
    void* map = map_new_buffer(fd, &gem, &map_size);
    if (map == nullptr) {
        return 3;
    }
    if (!late) {
        draw_corners(map, width, height, pitch, rgb565);
    }

    std::uint32_t fb = 0;
    int ret = drmModeAddFB(fd, width, height, rgb565 ? 16 : 24, rgb565 ? 16 : 32, pitch, gem.handle, &fb);
    report_result("addfb", ret, errno);
    // The framebuffer as the device describes it back.
    if (drmModeFBPtr got = drmModeGetFB(fd, fb); got != nullptr) {
        report("getfb width=%u height=%u pitch=%u bpp=%u depth=%u handle=%u", got->width, got->height, got->pitch,
               got->bpp, got->depth, got->handle);
        drmModeFreeFB(got);
    }

    drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
    kit::Plane primary = kit::find_plane(fd, DRM_PLANE_TYPE_PRIMARY);
    drmModeAtomicReq* req = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(req, primary.id, primary.rotation, rotation);
    ret = drmModeAtomicCommit(fd, req, 0, nullptr);
    report_result("rotation", ret, errno);
    drmModeAtomicFree(req);

    ret = drmModeSetCrtc(fd, crtc_id, fb, 0, 0, &connector, 1, &mode);
    report_result("setcrtc", ret, errno);
    if (late) {
        draw_corners(map, width, height, pitch, rgb565);
        ret = drmModeDirtyFB(fd, fb, nullptr, 0);
        report_result("dirtyfb", ret, errno);
    }
    munmap(map, map_size);
    close(fd);
    return 0;
}

constexpr kit::Scenario kScenarios[] = {
    {"drmopen", scenario_drmopen},
    {"stat", scenario_stat},
    {"show", scenario_show},
    {"modeset", scenario_modeset},
};

}  // namespace

int main(int argc, char** argv) {
    int status = kit::run_scenario("panel_client", kScenarios, {argv + 1, argv + argc});
    kit::report_shim();
    return status;
}
