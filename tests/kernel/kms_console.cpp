// What a boot console leaves on the kernel bench's display: the panel's
// portrait mode (720x1280, the emulated panel's timings) on the first
// connector, every plane's rotation back at 0, and on the primary plane
// either nothing (none) or the console's own unrotated portrait framebuffer
// (linear). It then drops DRM master and keeps its descriptor, as a console
// does, until it is killed.
//
// kms_console none|linear READY_FILE

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "kms_console: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

drmModeModeInfo panel_mode() {
    drmModeModeInfo m{};
    m.hdisplay = 720;
    m.hsync_start = 740;
    m.hsync_end = 750;
    m.htotal = 780;
    m.vdisplay = 1280;
    m.vsync_start = 1290;
    m.vsync_end = 1292;
    m.vtotal = 1300;
    m.vrefresh = 60;
    m.clock = 780 * 1300 * 60 / 1000;
    m.flags = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC;
    m.type = DRM_MODE_TYPE_USERDEF;
    std::snprintf(m.name, sizeof m.name, "720x1280");
    return m;
}

// The id of the object's property NAME, and its value, or 0.
std::uint32_t find_property(int fd, std::uint32_t object, std::uint32_t type, const char* name,
                            std::uint64_t* value = nullptr) {
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, object, type);
    std::uint32_t id = 0;
    for (std::uint32_t i = 0; props != nullptr && i < props->count_props && id == 0; ++i) {
        drmModePropertyRes* prop = drmModeGetProperty(fd, props->props[i]);
        if (prop != nullptr && std::strcmp(prop->name, name) == 0) {
            id = prop->prop_id;
            if (value != nullptr) {
                *value = props->prop_values[i];
            }
        }
        drmModeFreeProperty(prop);
    }
    drmModeFreeObjectProperties(props);
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "none") != 0 && std::strcmp(argv[1], "linear") != 0)) {
        std::fprintf(stderr, "usage: kms_console none|linear READY_FILE\n");
        return 2;
    }
    const bool linear = std::strcmp(argv[1], "linear") == 0;
    int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fail("/dev/dri/card0");
    }
    if (drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1) != 0 || drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1)) {
        fail("client caps");
    }

    drmModeRes* res = drmModeGetResources(fd);
    if (res == nullptr || res->count_connectors < 1 || res->count_crtcs < 1) {
        fail("resources");
    }
    std::uint32_t connector = res->connectors[0];
    std::uint32_t crtc = res->crtcs[0];
    drmModeFreeResources(res);

    // What an earlier client left: every plane back at rotate-0.
    std::uint32_t primary = 0;
    drmModePlaneRes* planes = drmModeGetPlaneResources(fd);
    for (std::uint32_t i = 0; planes != nullptr && i < planes->count_planes; ++i) {
        std::uint32_t plane = planes->planes[i];
        std::uint64_t type = 0;
        if (find_property(fd, plane, DRM_MODE_OBJECT_PLANE, "type", &type) != 0 && type == DRM_PLANE_TYPE_PRIMARY) {
            primary = plane;
        }
        std::uint32_t rotation = find_property(fd, plane, DRM_MODE_OBJECT_PLANE, "rotation");
        if (rotation == 0) {
            continue;
        }
        drmModeAtomicReq* req = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(req, plane, rotation, DRM_MODE_ROTATE_0);
        if (drmModeAtomicCommit(fd, req, 0, nullptr) != 0) {
            fail("rotation back to 0");
        }
        drmModeAtomicFree(req);
    }
    drmModeFreePlaneResources(planes);

    drmModeModeInfo mode = panel_mode();
    drm_mode_create_dumb create{};
    create.width = mode.hdisplay;
    create.height = mode.vdisplay;
    create.bpp = 32;
    if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
        fail("console buffer");
    }
    drm_mode_map_dumb map{};
    map.handle = create.handle;
    if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        fail("console buffer map");
    }
    void* pixels = mmap(nullptr, create.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(map.offset));
    if (pixels == MAP_FAILED) {
        fail("console buffer mmap");
    }
    auto* words = static_cast<std::uint32_t*>(pixels);
    for (std::size_t i = 0; i < create.size / 4; ++i) {
        words[i] = 0x0000aa;  // a plain blue screen
    }
    std::uint32_t fb = 0;
    if (drmModeAddFB(fd, mode.hdisplay, mode.vdisplay, 24, 32, create.pitch, create.handle, &fb) != 0) {
        fail("console framebuffer");
    }
    if (drmModeSetCrtc(fd, crtc, fb, 0, 0, &connector, 1, &mode) != 0) {
        fail("console mode");
    }
    if (!linear && drmModeSetPlane(fd, primary, crtc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) != 0) {
        fail("primary plane off");
    }
    if (drmDropMaster(fd) != 0) {
        fail("drop master");
    }
    FILE* ready = std::fopen(argv[2], "we");
    if (ready == nullptr || std::fclose(ready) != 0) {
        fail(argv[2]);
    }
    for (;;) {
        pause();
    }
}
