// Mode objects of the emulated panel: one connector, one encoder, one CRTC,
// answered with the DRM core's counting rules and checks.

#include "emu.h"
#include "panel_timings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/prctl.h>

namespace omapemu {

namespace {

drm_mode_modeinfo panel_mode(std::uint16_t width, std::uint16_t height, std::uint32_t refresh) {
    drm_mode_modeinfo m = panel_timings<drm_mode_modeinfo>(width, height, refresh);
    m.type = DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
    return m;
}

// The core's basic checks on a mode handed in by user space.
bool timings_consistent(const drm_mode_modeinfo& m) {
    return m.clock != 0 && m.hdisplay != 0 && m.vdisplay != 0 && m.hsync_start >= m.hdisplay &&
           m.hsync_end >= m.hsync_start && m.htotal >= m.hsync_end && m.vsync_start >= m.vdisplay &&
           m.vsync_end >= m.vsync_start && m.vtotal >= m.vsync_end;
}

// The kernel's partial fill: at most the announced capacity is written, the
// full count is returned.
int fill_ids(std::uint64_t address, std::uint32_t* count, const std::vector<std::uint32_t>& ids) {
    auto n = static_cast<std::uint32_t>(ids.size());
    for (std::uint32_t i = 0; i < n && i < *count; ++i) {
        if (!put_entry(address, i, ids[i])) {
            return -EFAULT;
        }
    }
    *count = n;
    return 0;
}

}  // namespace

void setup_kms(Device& dev) {
    dev.crtc_id = dev.new_id();
    dev.encoder_id = dev.new_id();
    dev.connector_id = dev.new_id();
    dev.panel_mode = panel_mode(dev.settings.panel_width, dev.settings.panel_height, dev.settings.refresh);
    // The console sets the panel's own mode (omap_fbdev.c), and so did the
    // client before us; booted without the console nothing sets one
    // (omap_drv.c:omap_modeset_init leaves the CRTC off).
    if (dev.settings.console != "off") {
        dev.crtc_mode = dev.panel_mode;
        dev.crtc_active = true;
    }
}

int check_mode(const Device& dev, const drm_mode_modeinfo& mode) {
    if (!timings_consistent(mode)) {
        return -EINVAL;
    }
    // A fixed panel takes its own timings only (the bridge's mode check).
    if (mode.hdisplay != dev.panel_mode.hdisplay || mode.vdisplay != dev.panel_mode.vdisplay) {
        return -EINVAL;
    }
    return 0;
}

int get_resources(Device& dev, File& file, void* arg, Call& call) {
    auto* res = static_cast<drm_mode_card_res*>(arg);
    // Only the caller's own framebuffers, not the console's or other clients'.
    std::vector<std::uint32_t> fbs;
    for (const auto& [id, fb] : dev.fbs) {
        if (fb.owner == &file) {
            fbs.push_back(id);
        }
    }
    // In the core's order: a fault stops the lists after it.
    int ret = 0;
    // A lessee sees only the CRTCs and connectors it holds (drm_mode_config.c:
    // drm_mode_getresources, drm_lease_held); every encoder.
    const bool all = holds_all_objects(file);
    if ((ret = fill_ids(res->fb_id_ptr, &res->count_fbs, fbs)) != 0 ||
        (ret = fill_ids(res->crtc_id_ptr, &res->count_crtcs,
                        all ? std::vector{dev.crtc_id} : std::vector<std::uint32_t>{})) != 0 ||
        (ret = fill_ids(res->encoder_id_ptr, &res->count_encoders, {dev.encoder_id})) != 0 ||
        (ret = fill_ids(res->connector_id_ptr, &res->count_connectors,
                        all ? std::vector{dev.connector_id} : std::vector<std::uint32_t>{})) != 0) {
        return ret;
    }
    res->min_width = 32;
    res->min_height = 32;
    res->max_width = 8192;
    res->max_height = 8192;
    call.add("crtcs", res->count_crtcs);
    return 0;
}

int get_connector(Device& dev, File& file, void* arg, Call&) {
    auto* conn = static_cast<drm_mode_get_connector*>(arg);
    if (conn->connector_id != dev.connector_id) {
        return -ENOENT;
    }
    // Encoders and modes are copied all or nothing, as the core does.
    if (conn->count_encoders >= 1 && !put_entry(conn->encoders_ptr, 0, dev.encoder_id)) {
        return -EFAULT;
    }
    conn->count_encoders = 1;
    if (conn->count_modes >= 1 && !put_entry(conn->modes_ptr, 0, dev.panel_mode)) {
        return -EFAULT;
    }
    conn->count_modes = 1;
    int ret = list_properties(dev, file, DRM_MODE_OBJECT_CONNECTOR, &conn->count_props, conn->props_ptr,
                              conn->prop_values_ptr);
    if (ret != 0) {
        return ret;
    }
    // The encoder the connector's state names, none while nothing drives it.
    conn->encoder_id = dev.crtc_active || dev.crtc_dpms_off ? dev.encoder_id : 0;
    conn->connector_type = DRM_MODE_CONNECTOR_DSI;
    conn->connector_type_id = 1;
    conn->connection = 1;  // connected
    // A 62x110 mm panel, mounted as its mode is: a landscape mode's panel
    // is wider than high (a client's DPI comes from these).
    const bool landscape = dev.settings.panel_width > dev.settings.panel_height;
    conn->mm_width = landscape ? 110 : 62;
    conn->mm_height = landscape ? 62 : 110;
    conn->subpixel = 1;  // unknown
    return 0;
}

int get_encoder(Device& dev, File&, void* arg, Call&) {
    auto* enc = static_cast<drm_mode_get_encoder*>(arg);
    if (enc->encoder_id != dev.encoder_id) {
        return -ENOENT;
    }
    enc->encoder_type = DRM_MODE_ENCODER_DSI;
    enc->crtc_id = dev.crtc_active || dev.crtc_dpms_off ? dev.crtc_id : 0;
    enc->possible_crtcs = 1;
    enc->possible_clones = 0;
    return 0;
}

int get_crtc(Device& dev, File&, void* arg, Call& call) {
    auto* crtc = static_cast<drm_mode_crtc*>(arg);
    if (crtc->crtc_id != dev.crtc_id) {
        return -ENOENT;
    }
    crtc->gamma_size = kGammaSize;
    crtc->x = dev.crtc_x;
    crtc->y = dev.crtc_y;
    crtc->fb_id = dev.primary_fb;
    if (dev.crtc_active || dev.crtc_dpms_off) {
        crtc->mode = dev.crtc_mode;
        crtc->mode_valid = 1;
    } else {
        std::memset(&crtc->mode, 0, sizeof crtc->mode);
        crtc->mode_valid = 0;
    }
    call.add("out_fb_id", crtc->fb_id);
    call.add("out_mode_valid", crtc->mode_valid);
    call.add("out_hdisplay", crtc->mode.hdisplay);
    call.add("out_vdisplay", crtc->mode.vdisplay);
    return 0;
}

int set_crtc(Device& dev, File& file, void* arg, Call&) {
    auto* crtc = static_cast<drm_mode_crtc*>(arg);
    if (crtc->crtc_id != dev.crtc_id) {
        return -ENOENT;
    }
    if (crtc->mode_valid == 0) {
        if (crtc->count_connectors != 0 || (crtc->fb_id != 0 && crtc->fb_id != UINT32_MAX)) {
            return -EINVAL;
        }
        int off = begin_commit(dev, file, false, false, false);
        if (off != 0) {
            return off;
        }
        bool was_active = dev.crtc_active;
        // drm_atomic.c:__drm_atomic_helper_set_config turns the primary off with the CRTC.
        crtc_copies_primary(dev);
        if (std::uint32_t primary = crtc_primary(dev);
            (was_active || dev.crtc_dpms_off) && dev.primary_fb != 0 && primary != 0) {
            plane_turned_off(dev, primary);
        }
        dev.crtc_dpms_off = false;
        dev.primary_fb = 0;
        dev.crtc_active = false;
        crtc_switched(dev, was_active);
        off = scanout_changed(dev);
        end_commit(dev, file, false, false, 0);
        return off;
    }
    int ret = check_mode(dev, crtc->mode);
    if (ret != 0) {
        return ret;
    }
    if (crtc->count_connectors == 0) {
        return -EINVAL;
    }
    for (std::uint32_t i = 0; i < crtc->count_connectors; ++i) {
        std::uint32_t connector = 0;
        if (!get_entry(crtc->set_connectors_ptr, i, &connector)) {
            return -EFAULT;
        }
        if (connector != dev.connector_id) {
            return -ENOENT;
        }
    }
    std::uint32_t fb_id = crtc->fb_id == UINT32_MAX ? dev.primary_fb : crtc->fb_id;
    const Framebuffer* fb = lookup_fb(dev, fb_id);
    if (fb == nullptr) {
        return crtc->fb_id == UINT32_MAX ? -EINVAL : -ENOENT;
    }
    ret = check_viewport(dev, *fb, crtc->mode, crtc->x, crtc->y);
    if (ret != 0) {
        return ret;
    }
    ret = check_plane_fb(dev, *fb, crtc->mode, crtc->x, crtc->y);
    if (ret != 0) {
        return ret;
    }
    ret = begin_commit(dev, file, false, false, true);
    if (ret != 0) {
        return ret;
    }
    bool was_active = dev.crtc_active;
    dev.crtc_mode = crtc->mode;
    dev.crtc_active = true;
    dev.crtc_dpms_off = false;
    dev.crtc_x = crtc->x;
    dev.crtc_y = crtc->y;
    dev.primary_fb = fb->id;
    set_primary_rects(dev, crtc->mode, crtc->x, crtc->y);
    crtc_copies_primary(dev);
    crtc_switched(dev, was_active);
    ret = scanout_changed(dev);
    end_commit(dev, file, false, false, 0);
    return ret;
}

// The legacy gamma ramp: three lists of exactly the CRTC's size. It is kept
// and read back; the picture does not depend on it.
int get_gamma(Device& dev, File&, void* arg, Call&) {
    auto* lut = static_cast<drm_mode_crtc_lut*>(arg);
    if (lut->crtc_id != dev.crtc_id) {
        return -ENOENT;
    }
    if (lut->gamma_size != kGammaSize) {
        return -EINVAL;
    }
    if (dev.gamma.empty()) {
        for (std::uint32_t channel = 0; channel < 3; ++channel) {
            for (std::uint32_t i = 0; i < kGammaSize; ++i) {
                dev.gamma.push_back(static_cast<std::uint16_t>(i * 0x101));
            }
        }
    }
    std::uint64_t lists[] = {lut->red, lut->green, lut->blue};
    for (std::uint32_t channel = 0; channel < 3; ++channel) {
        if (!copy_to_client(lists[channel], dev.gamma.data() + channel * kGammaSize,
                            kGammaSize * sizeof(std::uint16_t))) {
            return -EFAULT;
        }
    }
    return 0;
}

int set_gamma(Device& dev, File&, void* arg, Call&) {
    auto* lut = static_cast<drm_mode_crtc_lut*>(arg);
    if (lut->crtc_id != dev.crtc_id) {
        return -ENOENT;
    }
    if (lut->gamma_size != kGammaSize) {
        return -EINVAL;
    }
    std::vector<std::uint16_t> gamma(3 * kGammaSize);
    std::uint64_t lists[] = {lut->red, lut->green, lut->blue};
    for (std::uint32_t channel = 0; channel < 3; ++channel) {
        if (!copy_from_client(gamma.data() + channel * kGammaSize, lists[channel],
                              kGammaSize * sizeof(std::uint16_t))) {
            return -EFAULT;
        }
    }
    dev.gamma = std::move(gamma);
    return 0;
}

// DRM_CLIENT_CAP_CURSOR_PLANE_HOTSPOT, newer than the headers here.
constexpr std::uint64_t kClientCapCursorPlaneHotspot = 6;

// The process's name as the core reads it (current->comm): the calling thread's.
bool named_like_x_server() {
    char name[17] = {};
    return ::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] == 'X';
}

// drm_ioctl.c:drm_setclientcap.
int set_client_cap(Device&, File& file, void* arg, Call& call) {
    auto* cap = static_cast<drm_set_client_cap*>(arg);
    switch (cap->capability) {
    case DRM_CLIENT_CAP_STEREO_3D:
        return cap->value > 1 ? -EINVAL : 0;
    case DRM_CLIENT_CAP_UNIVERSAL_PLANES:
        if (cap->value > 1) {
            return -EINVAL;
        }
        file.universal_planes = cap->value != 0;
        return 0;
    case DRM_CLIENT_CAP_ATOMIC:
        // "The modesetting DDX has a totally broken idea of atomic": value 1
        // is refused to a process whose name begins with X; 2 is not.
        if (cap->value == 1 && named_like_x_server()) {
            call.add("x_process", 1);
            return -EOPNOTSUPP;
        }
        if (cap->value > 2) {
            return -EINVAL;
        }
        // Both follow the value: clearing atomic clears universal planes too.
        file.atomic = cap->value != 0;
        file.universal_planes = cap->value != 0;
        return 0;
    case DRM_CLIENT_CAP_ASPECT_RATIO:
        return cap->value > 1 ? -EINVAL : 0;
    case DRM_CLIENT_CAP_WRITEBACK_CONNECTORS:
        return !file.atomic || cap->value > 1 ? -EINVAL : 0;
    case kClientCapCursorPlaneHotspot:
        // For virtualised cursors only (DRIVER_CURSOR_HOTSPOT), which omapdrm is not.
        return -EOPNOTSUPP;
    default:
        return -EINVAL;
    }
}

int get_cap(Device&, File&, void* arg, Call&) {
    auto* cap = static_cast<drm_get_cap*>(arg);
    switch (cap->capability) {
    case DRM_CAP_DUMB_BUFFER:
    case DRM_CAP_VBLANK_HIGH_CRTC:
    case DRM_CAP_TIMESTAMP_MONOTONIC:
    case DRM_CAP_ADDFB2_MODIFIERS:
    case DRM_CAP_CRTC_IN_VBLANK_EVENT:
        cap->value = 1;
        return 0;
    case DRM_CAP_DUMB_PREFERRED_DEPTH:
        cap->value = 24;
        return 0;
    case DRM_CAP_PRIME:
        // drm_ioctl.c:drm_getcap from the driver's hooks: omap_drv.c's
        // omap_drm_driver has prime_handle_to_fd and prime_fd_to_handle.
        cap->value = DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT;
        return 0;
    case DRM_CAP_DUMB_PREFER_SHADOW:
    case DRM_CAP_ASYNC_PAGE_FLIP:
    case DRM_CAP_SYNCOBJ:
    case DRM_CAP_SYNCOBJ_TIMELINE:
        cap->value = 0;
        return 0;
    case DRM_CAP_CURSOR_WIDTH:
    case DRM_CAP_CURSOR_HEIGHT:
        cap->value = 64;
        return 0;
    default:
        return -EINVAL;
    }
}

namespace {

// The core's copy-out of a version string: at most the capacity, full length back.
int copy_string(const char* text, std::uint64_t address, __kernel_size_t* len) {
    std::size_t n = std::strlen(text);
    if (*len > 0 && n > 0 && !copy_to_client(address, text, *len < n ? *len : n)) {
        return -EFAULT;
    }
    *len = n;
    return 0;
}

}  // namespace

int version(Device&, File&, void* arg, Call&) {
    auto* v = static_cast<drm_version*>(arg);
    v->version_major = 1;
    v->version_minor = 0;
    v->version_patchlevel = 0;
    int ret = 0;
    if ((ret = copy_string("omapdrm", reinterpret_cast<std::uintptr_t>(v->name), &v->name_len)) != 0 ||
        (ret = copy_string("20110917", reinterpret_cast<std::uintptr_t>(v->date), &v->date_len)) != 0 ||
        (ret = copy_string("OMAP DRM", reinterpret_cast<std::uintptr_t>(v->desc), &v->desc_len)) != 0) {
        return ret;
    }
    return 0;
}

int get_unique(Device&, File&, void* arg, Call&) {
    // The unique string of a platform device is empty.
    auto* u = static_cast<drm_unique*>(arg);
    u->unique_len = 0;
    return 0;
}

}  // namespace omapemu
