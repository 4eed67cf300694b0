// What a boot console leaves on the kernel bench's display: the panel's
// portrait mode (720x1280, the emulated panel's timings) on the first
// connector, every plane's rotation back at 0, and on the primary plane
// either nothing (none) or the console's own unrotated portrait framebuffer
// (linear). It then drops DRM master and keeps its descriptor, as a console
// does, until it is killed.
//
// kms_console none|linear READY_FILE [WxH]
//
// WxH: another size for the mode, with the same blanking (the app rows'
// landscape panel).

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

#include "panel_timings.h"

#include "kit.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "kms_console: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

drmModeModeInfo panel_mode(std::uint16_t width, std::uint16_t height) {
    drmModeModeInfo m = omapemu::panel_timings<drmModeModeInfo>(width, height, 60);
    m.type = DRM_MODE_TYPE_USERDEF;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned width = 720;
    unsigned height = 1280;
    if ((argc != 3 && argc != 4) || (std::strcmp(argv[1], "none") != 0 && std::strcmp(argv[1], "linear") != 0) ||
        (argc == 4 && (std::sscanf(argv[3], "%ux%u", &width, &height) != 2 || width == 0 || height == 0 ||
                       width > 8192 || height > 8192))) {
        std::fprintf(stderr, "usage: kms_console none|linear READY_FILE [WxH]\n");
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

    const kit::Output output = kit::find_output(fd);
    std::uint32_t connector = output.connector;

    // What an earlier client left: every plane back at rotate-0.
    std::uint32_t primary = 0;
    for (const kit::Plane& plane : kit::planes(fd)) {
        if (plane.type == DRM_PLANE_TYPE_PRIMARY && primary == 0) {
            primary = plane.id;
        }
        if (plane.rotation == 0) {
            continue;
        }
        drmModeAtomicReq* req = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(req, plane.id, plane.rotation, DRM_MODE_ROTATE_0);
        if (drmModeAtomicCommit(fd, req, 0, nullptr) != 0) {
            fail("rotation back to 0");
        }
        drmModeAtomicFree(req);
    }

    drmModeModeInfo mode = panel_mode(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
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
    if (drmModeSetCrtc(fd, output.crtc, fb, 0, 0, &connector, 1, &mode) != 0) {
        fail("console mode");
    }
    if (!linear && drmModeSetPlane(fd, primary, output.crtc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) != 0) {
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
