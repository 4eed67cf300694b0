// The legacy cursor requests. omapdrm's CRTC has no cursor plane and no
// cursor functions (omap_crtc.c:omap_crtc_init passes no cursor to
// drm_crtc_init_with_planes; omap_crtc_funcs has no cursor_set or
// cursor_move), so the core's drm_plane.c:drm_mode_cursor_common refuses
// whatever is asked once the request itself is sound. X's modesetting
// driver hides the cursor so at start, and draws it itself after a refusal.

#include "emu.h"

#include <cerrno>

namespace omapemu {

int cursor(Device& dev, File&, void* arg, Call&) {
    // drm_mode_cursor is the head of drm_mode_cursor2: both read the same.
    const auto* req = static_cast<const drm_mode_cursor*>(arg);
    if (req->flags == 0 || (req->flags & ~static_cast<std::uint32_t>(DRM_MODE_CURSOR_FLAGS)) != 0) {
        return -EINVAL;
    }
    if (req->crtc_id != dev.crtc_id) {
        return -ENOENT;
    }
    // No cursor_set, or for a move alone no cursor_move, which the core
    // answers with EFAULT.
    return (req->flags & DRM_MODE_CURSOR_BO) != 0 ? -ENXIO : -EFAULT;
}

}  // namespace omapemu
