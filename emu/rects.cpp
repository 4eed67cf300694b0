// A plane's rectangles, checked as the DRM core and omapdrm check them: the
// source inside the framebuffer, the source turned by the plane's rotation
// before it is compared with the CRTC rectangle for scaling, the
// destination clipped to the mode to find whether the plane is visible, and
// omapdrm's refusal of a visible plane that reaches past the mode; the DSS
// overlays omapdrm gives the planes it shows, and what an overlay can fetch.

#include "emu.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include <drm_fourcc.h>

namespace omapemu {

namespace {

// omapdrm's sanity limits on scaling, in 16.16: 1/8 to 8.
constexpr std::int64_t kMinScale = 1 << 13;
constexpr std::int64_t kMaxScale = 8 << 16;
// What one DSS overlay fetches at most; two together fetch twice as wide.
constexpr std::int64_t kOverlayMax = 2048;

// dss/dispc.c: omap4_dispc_supported_color_modes (the graphics overlay,
// then the video overlays), omap3_dispc_supported_color_modes.
const std::vector<std::uint32_t> kOmap4Gfx = {DRM_FORMAT_RGBX4444, DRM_FORMAT_ARGB4444, DRM_FORMAT_RGB565,
                                              DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB888,   DRM_FORMAT_ARGB8888,
                                              DRM_FORMAT_RGBA8888, DRM_FORMAT_RGBX8888, DRM_FORMAT_ARGB1555,
                                              DRM_FORMAT_XRGB4444, DRM_FORMAT_RGBA4444, DRM_FORMAT_XRGB1555};
const std::vector<std::uint32_t> kOmap4Video = {
    DRM_FORMAT_RGB565,   DRM_FORMAT_RGBX4444, DRM_FORMAT_YUYV,     DRM_FORMAT_ARGB1555, DRM_FORMAT_RGBA8888,
    DRM_FORMAT_NV12,     DRM_FORMAT_RGBA4444, DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB888,   DRM_FORMAT_UYVY,
    DRM_FORMAT_ARGB4444, DRM_FORMAT_XRGB1555, DRM_FORMAT_ARGB8888, DRM_FORMAT_XRGB4444, DRM_FORMAT_RGBX8888};
const std::vector<std::uint32_t> kOmap3Gfx = {DRM_FORMAT_RGBX4444, DRM_FORMAT_ARGB4444, DRM_FORMAT_RGB565,
                                              DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB888,   DRM_FORMAT_ARGB8888,
                                              DRM_FORMAT_RGBA8888, DRM_FORMAT_RGBX8888};
const std::vector<std::uint32_t> kOmap3Video1 = {DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB888, DRM_FORMAT_RGBX4444,
                                                 DRM_FORMAT_RGB565,   DRM_FORMAT_YUYV,   DRM_FORMAT_UYVY};
const std::vector<std::uint32_t> kOmap3Video2 = {
    DRM_FORMAT_RGBX4444, DRM_FORMAT_ARGB4444, DRM_FORMAT_RGB565,   DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB888,
    DRM_FORMAT_YUYV,     DRM_FORMAT_UYVY,     DRM_FORMAT_ARGB8888, DRM_FORMAT_RGBA8888, DRM_FORMAT_RGBX8888};
// dss/dispc.c: omap3_dispc_supported_scaler_color_modes; OMAP4 scales all.
const std::vector<std::uint32_t> kOmap3Scaler = {DRM_FORMAT_XRGB8888, DRM_FORMAT_RGB565, DRM_FORMAT_YUYV,
                                                 DRM_FORMAT_UYVY};

// dss/dispc.c: omap4_dispc_overlay_caps, omap3630_dispc_overlay_caps (the
// graphics overlay cannot scale), in omap_hwoverlays_init's order.
const std::vector<DssOverlay> kOmap4 = {
    {"gfx", false, kOmap4Gfx}, {"vid1", true, kOmap4Video}, {"vid2", true, kOmap4Video}, {"vid3", true, kOmap4Video}};
const std::vector<DssOverlay> kOmap3 = {
    {"gfx", false, kOmap3Gfx}, {"vid1", true, kOmap3Video1}, {"vid2", true, kOmap3Video2}};

bool fetches(const DssOverlay& overlay, std::uint32_t fourcc) {
    return std::find(overlay.formats.begin(), overlay.formats.end(), fourcc) != overlay.formats.end();
}

struct Rect {
    std::int64_t x1, y1, x2, y2;
    std::int64_t width() const { return x2 - x1; }
    std::int64_t height() const { return y2 - y1; }
};

// drm_rect_rotate: the source rectangle as the rotation shows it, within a
// framebuffer of width x height.
Rect rotate(Rect r, std::int64_t width, std::int64_t height, std::uint64_t rotation) {
    Rect t = r;
    if ((rotation & DRM_MODE_REFLECT_X) != 0) {
        r.x1 = width - t.x2;
        r.x2 = width - t.x1;
    }
    if ((rotation & DRM_MODE_REFLECT_Y) != 0) {
        r.y1 = height - t.y2;
        r.y2 = height - t.y1;
    }
    t = r;
    switch (rotation & DRM_MODE_ROTATE_MASK) {
    case DRM_MODE_ROTATE_90:
        r = {t.y1, width - t.x2, t.y2, width - t.x1};
        break;
    case DRM_MODE_ROTATE_180:
        r = {width - t.x2, height - t.y2, width - t.x1, height - t.y1};
        break;
    case DRM_MODE_ROTATE_270:
        r = {height - t.y2, t.x1, height - t.y1, t.x2};
        break;
    default:
        break;
    }
    return r;
}

// drm_calc_scale and the helper's limits: the scale, or -1 when out of range.
std::int64_t scale(std::int64_t src, std::int64_t dst) {
    if (src < 0 || dst < 0) {
        return -1;
    }
    if (dst == 0) {
        return 0;
    }
    std::int64_t s = src > (dst << 16) ? (src + dst - 1) / dst : src / dst;
    return s < kMinScale || s > kMaxScale ? -1 : s;
}

}  // namespace

int check_plane_core(const Framebuffer& fb, const PlaneRects& p) {
    // Against integer overflows, as the core guards its drivers.
    if (p.crtc_w > INT_MAX || p.crtc_x > INT_MAX - static_cast<std::int64_t>(p.crtc_w) || p.crtc_h > INT_MAX ||
        p.crtc_y > INT_MAX - static_cast<std::int64_t>(p.crtc_h)) {
        return -ERANGE;
    }
    std::uint64_t fb_w = std::uint64_t{fb.width} << 16;
    std::uint64_t fb_h = std::uint64_t{fb.height} << 16;
    if (p.src_w > fb_w || p.src_x > fb_w - p.src_w || p.src_h > fb_h || p.src_y > fb_h - p.src_h) {
        return -ENOSPC;
    }
    return 0;
}

const std::vector<DssOverlay>& dss_overlays(const Device& dev) { return dev.has_tiler() ? kOmap4 : kOmap3; }

int check_plane_omap(const Device& dev, const Framebuffer& fb, const PlaneRects& p, bool crtc_on,
                     const drm_mode_modeinfo& mode, OverlayNeed* need) {
    *need = OverlayNeed{};
    Rect src{static_cast<std::int64_t>(p.src_x), static_cast<std::int64_t>(p.src_y),
             static_cast<std::int64_t>(p.src_x + p.src_w), static_cast<std::int64_t>(p.src_y + p.src_h)};
    Rect dst{p.crtc_x, p.crtc_y, p.crtc_x + static_cast<std::int64_t>(p.crtc_w),
             p.crtc_y + static_cast<std::int64_t>(p.crtc_h)};
    Rect turned = rotate(src, std::int64_t{fb.width} << 16, std::int64_t{fb.height} << 16, p.rotation);
    if (scale(turned.width(), dst.width()) < 0 || scale(turned.height(), dst.height()) < 0) {
        return -ERANGE;
    }
    // Visible when any of the destination is inside the mode (a CRTC that is
    // off clips everything away).
    std::int64_t clip_w = crtc_on ? mode.hdisplay : 0;
    std::int64_t clip_h = crtc_on ? mode.vdisplay : 0;
    need->visible = std::max<std::int64_t>(dst.x1, 0) < std::min(dst.x2, clip_w) &&
                    std::max<std::int64_t>(dst.y1, 0) < std::min(dst.y2, clip_h);
    if (!need->visible) {
        return 0;
    }
    // omapdrm positions planes but does not clip them.
    if (p.crtc_x < 0 || p.crtc_y < 0 || dst.x2 > mode.hdisplay || dst.y2 > mode.vdisplay) {
        return -EINVAL;
    }
    if (p.src_h > static_cast<std::uint64_t>(kOverlayMax << 16) || p.crtc_h > static_cast<std::uint64_t>(kOverlayMax)) {
        return -EINVAL;
    }
    // Wider than one overlay: two side by side.
    if (p.src_w > static_cast<std::uint64_t>(kOverlayMax << 16) || p.crtc_w > static_cast<std::uint64_t>(kOverlayMax)) {
        if (p.src_w > static_cast<std::uint64_t>(2 * (kOverlayMax << 16)) ||
            p.crtc_w > static_cast<std::uint64_t>(2 * kOverlayMax)) {
            return -EINVAL;
        }
        need->dual = true;
    }
    int ret = check_rotated_fb(dev, fb, p.rotation);
    if (ret != 0) {
        return ret;
    }
    // omap_plane_atomic_check: a scaler is asked for when the source, as
    // the property has it and not as the rotation turns it, differs in size
    // from the CRTC rectangle. A quarter-turned plane that is not square
    // asks for one even when the DSS, which sees the turned source, has
    // nothing to scale.
    need->scale = (p.src_w >> 16) != p.crtc_w || (p.src_h >> 16) != p.crtc_h;
    return 0;
}

OverlayMap current_overlays(const Device& dev) {
    OverlayMap map;
    map.owner.assign(dss_overlays(dev).size(), -1);
    for (std::size_t i = 0; i < dev.planes.size(); ++i) {
        const Plane& plane = dev.planes[i];
        map.held.emplace_back(plane.overlay, plane.r_overlay);
        for (int o : {plane.overlay, plane.r_overlay}) {
            if (o >= 0) {
                map.owner[static_cast<std::size_t>(o)] = static_cast<int>(i);
            }
        }
    }
    return map;
}

void release_overlays(OverlayMap& map, std::size_t plane) {
    auto& [main, right] = map.held[plane];
    for (int o : {main, right}) {
        if (o >= 0) {
            map.owner[static_cast<std::size_t>(o)] = -1;
        }
    }
    main = -1;
    right = -1;
}

namespace {

// omap_overlay.c: omap_plane_find_free_overlay, the first free overlay in
// the SoC's order with the caps and the format.
int find_free_overlay(const Device& dev, const OverlayMap& map, bool scale, std::uint32_t fourcc) {
    const std::vector<DssOverlay>& overlays = dss_overlays(dev);
    for (std::size_t o = 0; o < overlays.size(); ++o) {
        if (map.owner[o] < 0 && (!scale || overlays[o].scale) && fetches(overlays[o], fourcc)) {
            return static_cast<int>(o);
        }
    }
    return -1;
}

}  // namespace

int assign_overlays(const Device& dev, OverlayMap& map, std::size_t plane, const OverlayNeed& need,
                    std::uint32_t fourcc) {
    if (!need.visible) {
        release_overlays(map, plane);
        return 0;
    }
    const std::vector<DssOverlay>& overlays = dss_overlays(dev);
    auto [main, right] = map.held[plane];
    // omap_plane_atomic_check keeps the overlay it has unless the caps, the
    // format or the need for a second overlay changed.
    bool renew = main < 0 || (need.scale && !overlays[static_cast<std::size_t>(main)].scale) ||
                 !fetches(overlays[static_cast<std::size_t>(main)], fourcc) || need.dual != (right >= 0);
    if (!renew) {
        return 0;
    }
    release_overlays(map, plane);
    // omap_overlay.c: omap_overlay_assign, ENOMEM when none is free.
    int found = find_free_overlay(dev, map, need.scale, fourcc);
    if (found < 0) {
        return -ENOMEM;
    }
    map.owner[static_cast<std::size_t>(found)] = static_cast<int>(plane);
    int found_right = -1;
    if (need.dual) {
        found_right = find_free_overlay(dev, map, need.scale, fourcc);
        if (found_right < 0) {
            map.owner[static_cast<std::size_t>(found)] = -1;
            return -ENOMEM;
        }
        map.owner[static_cast<std::size_t>(found_right)] = static_cast<int>(plane);
    }
    map.held[plane] = {found, found_right};
    return 0;
}

bool overlay_shows(const Device& dev, const Framebuffer& fb, const PlaneRects& p, int overlay) {
    const std::vector<DssOverlay>& overlays = dss_overlays(dev);
    if (overlay < 0 || static_cast<std::size_t>(overlay) >= overlays.size()) {
        return false;
    }
    // omap_framebuffer_update_scanout hands the DSS the source as the
    // rotation turns it.
    std::uint64_t width = p.src_w >> 16;
    std::uint64_t height = p.src_h >> 16;
    if ((p.rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) != 0) {
        std::swap(width, height);
    }
    // dss/dispc.c: dispc_ovl_calc_scaling, nothing to check when the sizes agree.
    if (width == p.crtc_w && height == p.crtc_h) {
        return true;
    }
    const DssOverlay& o = overlays[static_cast<std::size_t>(overlay)];
    if (!o.scale) {
        return false;
    }
    if (!dev.has_tiler() && std::find(kOmap3Scaler.begin(), kOmap3Scaler.end(), fb.format) == kOmap3Scaler.end()) {
        return false;
    }
    // More than four times down needs decimation: at most 2 lines through
    // the TILER (FEAT_BURST_2D), 16 otherwise; up, at most 8 times.
    auto bo = dev.bos.find(fb.bo);
    bool tiled = bo != dev.bos.end() && bo->second.tiled() && dev.has_tiler();
    std::uint64_t decim_y = (((height + p.crtc_h - 1) / p.crtc_h) + 3) / 4;
    std::uint64_t decim_x = (((width + p.crtc_w - 1) / p.crtc_w) + 3) / 4;
    if (decim_x > 16 || p.crtc_w > width * 8 || decim_y > (tiled ? 2U : 16U) || p.crtc_h > height * 8) {
        return false;
    }
    // dispc_ovl_calc_scaling_44xx: no horizontal decimation beyond 4 but for NV12.
    return dev.has_tiler() ? decim_x <= 4 || fb.format == DRM_FORMAT_NV12 : true;
}

}  // namespace omapemu
