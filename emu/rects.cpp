// A plane's rectangles, checked as the DRM core and omapdrm check them: the
// source inside the framebuffer, the source turned by the plane's rotation
// before it is compared with the CRTC rectangle for scaling, the
// destination clipped to the mode to find whether the plane is visible, and
// omapdrm's refusal of a visible plane that reaches past the mode.

#include "emu.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace omapemu {

namespace {

// omapdrm's sanity limits on scaling, in 16.16: 1/8 to 8.
constexpr std::int64_t kMinScale = 1 << 13;
constexpr std::int64_t kMaxScale = 8 << 16;
// What one DSS overlay fetches at most; two together fetch twice as wide.
constexpr std::int64_t kOverlayMax = 2048;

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

int check_plane_omap(const Device& dev, const Framebuffer& fb, const PlaneRects& p, bool crtc_on,
                     const drm_mode_modeinfo& mode, bool* visible) {
    *visible = false;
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
    *visible = std::max<std::int64_t>(dst.x1, 0) < std::min(dst.x2, clip_w) &&
               std::max<std::int64_t>(dst.y1, 0) < std::min(dst.y2, clip_h);
    if (!*visible) {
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
    if ((p.src_w > static_cast<std::uint64_t>(kOverlayMax << 16) ||
         p.crtc_w > static_cast<std::uint64_t>(kOverlayMax)) &&
        (p.src_w > static_cast<std::uint64_t>(2 * (kOverlayMax << 16)) ||
         p.crtc_w > static_cast<std::uint64_t>(2 * kOverlayMax))) {
        return -EINVAL;
    }
    return check_rotated_fb(dev, fb, p.rotation);
}

}  // namespace omapemu
