// The emulated panel's mode around its size: the device's own, and the
// kernel bench's console (tests/kernel/kms_console.cpp) sets the same on
// vkms. Mode is drm_mode_modeinfo or libdrm's drmModeModeInfo, which share
// their fields; the caller gives the type flags.
#pragma once

#include <cstdint>
#include <cstdio>

#include <drm_mode.h>

namespace omapemu {

template <typename Mode>
Mode panel_timings(std::uint16_t width, std::uint16_t height, std::uint32_t refresh) {
    Mode m{};
    m.hdisplay = width;
    m.hsync_start = static_cast<std::uint16_t>(width + 20);
    m.hsync_end = static_cast<std::uint16_t>(width + 30);
    m.htotal = static_cast<std::uint16_t>(width + 60);
    m.vdisplay = height;
    m.vsync_start = static_cast<std::uint16_t>(height + 10);
    m.vsync_end = static_cast<std::uint16_t>(height + 12);
    m.vtotal = static_cast<std::uint16_t>(height + 20);
    m.vrefresh = refresh;
    m.clock = static_cast<std::uint32_t>(std::uint64_t{m.htotal} * m.vtotal * refresh / 1000);
    m.flags = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC;
    std::snprintf(m.name, sizeof m.name, "%ux%u", unsigned{width}, unsigned{height});
    return m;
}

}  // namespace omapemu
