// What the panel shows.

#include "emu.h"

#include <cerrno>

namespace omapemu {

namespace {

bool quarter_turn(std::uint64_t rotation) { return (rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) != 0; }

}  // namespace

int check_viewport(const Device& dev, const Framebuffer& fb, const drm_mode_modeinfo& mode, std::uint32_t x,
                   std::uint32_t y) {
    std::uint64_t width = mode.hdisplay;
    std::uint64_t height = mode.vdisplay;
    if (quarter_turn(dev.primary_rotation)) {
        std::swap(width, height);
    }
    if (x + width > fb.width || y + height > fb.height) {
        return -ENOSPC;
    }
    return 0;
}

int check_plane_fb(const Device& dev, const File&, const Framebuffer& fb) {
    return check_rotated_fb(dev, fb, dev.primary_rotation);
}

// Any value but rotate-0 alone, a reflection included, needs the TILER.
int check_rotated_fb(const Device& dev, const Framebuffer& fb, std::uint64_t rotation) {
    if (rotation == DRM_MODE_ROTATE_0) {
        return 0;
    }
    auto bo = dev.bos.find(fb.bo);
    if (bo == dev.bos.end() || !bo->second.tiled()) {
        return -EINVAL;
    }
    return 0;
}

int scanout_changed(Device&) { return 0; }

}  // namespace omapemu
