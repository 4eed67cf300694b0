// The connector's and the CRTC's own properties, with the values the core
// gives them, their part in atomic commits, and property blobs: the CRTC's
// MODE_ID is a blob holding the current mode, the client's own when it set
// the mode by a commit, the device's otherwise, replaced whenever the mode
// changes.
//
// The CRTC is either on (a mode, active, the connector attached) or off;
// a commit that leaves a mode but turns ACTIVE off turns it off.

#include "emu.h"

#include <cerrno>
#include <cstring>

namespace omapemu {

namespace {

// The current mode as a blob; the same blob as long as the mode is the same.
std::uint32_t mode_blob(Device& dev) {
    if (!dev.crtc_active && !dev.crtc_dpms_off) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&dev.crtc_mode);
    std::vector<std::uint8_t> data(bytes, bytes + sizeof dev.crtc_mode);
    auto it = dev.blobs.find(dev.mode_blob);
    if (it != dev.blobs.end() && it->second == data) {
        return dev.mode_blob;
    }
    // The device's own blob of an earlier mode goes; a client's stays its own.
    if (it != dev.blobs.end() && dev.blob_owners.count(dev.mode_blob) == 0) {
        dev.blobs.erase(it);
    }
    dev.mode_blob = dev.new_id();
    dev.blobs[dev.mode_blob] = std::move(data);
    return dev.mode_blob;
}

// dss/dispc.c: has_gamma_table on OMAP4 and OMAP5, not OMAP3; without it
// omap_crtc.c:omap_crtc_init enables no color management.
bool has_gamma_table(const Device& dev) { return dev.settings.soc != "omap3"; }

std::uint32_t primary_rotation_prop(const Device& dev) {
    for (const Plane& plane : dev.planes) {
        if (plane.type == kPlanePrimary) {
            return plane.rotation_prop;
        }
    }
    return 0;
}

// A blob for the CRTC's color management: one that exists, of the length the
// property takes (drm_property.c:drm_property_replace_blob_from_id, EINVAL).
int color_blob(const Device& dev, std::uint64_t value, std::size_t length, std::size_t element) {
    if (value == 0) {
        return 0;
    }
    auto it = value > UINT32_MAX ? dev.blobs.end() : dev.blobs.find(static_cast<std::uint32_t>(value));
    if (it == dev.blobs.end() || (length != 0 && it->second.size() != length) ||
        (element != 0 && it->second.size() % element != 0)) {
        return -EINVAL;
    }
    return 0;
}

std::vector<PropertyValue> current(Device& dev, std::uint32_t type) {
    const ObjectProperties& p = dev.object_props;
    if (type == DRM_MODE_OBJECT_CONNECTOR) {
        std::vector<PropertyValue> props = {
            {p.edid, 0},  // a DSI panel has no EDID
            {p.dpms, connector_dpms(dev)},
            {p.link_status, std::uint64_t{DRM_MODE_LINK_STATUS_GOOD}},
            {p.non_desktop, 0},
            {p.tile, 0},
        };
        const bool bound = dev.crtc_active || dev.crtc_dpms_off;
        if (dev.prop_crtc_id != 0) {
            props.push_back({dev.prop_crtc_id, bound ? dev.crtc_id : 0});
        }
        if (p.panel_orientation != 0) {
            props.push_back({p.panel_orientation, dev.panel_orientation});
        }
        return props;
    }
    if (type == DRM_MODE_OBJECT_CRTC) {
        std::vector<PropertyValue> props = {
            {p.active, dev.crtc_active ? 1U : 0U},
            {p.mode_id, mode_blob(dev)},
            {p.out_fence_ptr, 0},
            {p.vrr_enabled, dev.vrr_enabled},
        };
        if (has_gamma_table(dev)) {
            props.insert(props.end(),
                         {{p.degamma_lut, dev.degamma_lut}, {p.degamma_lut_size, kGammaSize}, {p.ctm, dev.ctm}});
        }
        // The primary plane's own rotation property (the same id), then zorder.
        if (std::uint32_t rotation = primary_rotation_prop(dev); rotation != 0) {
            props.push_back({rotation, dev.crtc_rotation});
        }
        props.push_back({p.zorder, dev.crtc_zorder});
        return props;
    }
    return {};
}

const drm_mode_modeinfo* blob_mode(const Device& dev, std::uint32_t blob) {
    auto it = dev.blobs.find(blob);
    if (it == dev.blobs.end() || it->second.size() != sizeof(drm_mode_modeinfo)) {
        return nullptr;
    }
    return reinterpret_cast<const drm_mode_modeinfo*>(it->second.data());
}

bool same_mode(const drm_mode_modeinfo* a, const drm_mode_modeinfo* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::memcmp(a, b, sizeof *a) == 0;
}

}  // namespace

void setup_objects(Device& dev) {
    ObjectProperties& p = dev.object_props;
    constexpr std::uint32_t kImmutable = DRM_MODE_PROP_IMMUTABLE;
    constexpr std::uint32_t kAtomic = DRM_MODE_PROP_ATOMIC;
    p.edid = add_property(dev, "EDID", DRM_MODE_PROP_BLOB | kImmutable);
    p.dpms = add_property(dev, "DPMS", DRM_MODE_PROP_ENUM, {0, 1, 2, 3},
                          {{0, "On"}, {1, "Standby"}, {2, "Suspend"}, {3, "Off"}});
    p.link_status = add_property(dev, "link-status", DRM_MODE_PROP_ENUM, {0, 1}, {{0, "Good"}, {1, "Bad"}});
    p.non_desktop = add_property(dev, "non-desktop", DRM_MODE_PROP_RANGE | kImmutable, {0, 1});
    p.tile = add_property(dev, "TILE", DRM_MODE_PROP_BLOB | kImmutable);
    p.active = add_property(dev, "ACTIVE", DRM_MODE_PROP_RANGE | kAtomic, {0, 1});
    p.mode_id = add_property(dev, "MODE_ID", DRM_MODE_PROP_BLOB | kAtomic);
    p.out_fence_ptr = add_property(dev, "OUT_FENCE_PTR", DRM_MODE_PROP_RANGE | kAtomic, {0, UINT64_MAX});
    p.vrr_enabled = add_property(dev, "VRR_ENABLED", DRM_MODE_PROP_RANGE, {0, 1});
    // omap_crtc.c:omap_crtc_init: drm_crtc_enable_color_mgmt(crtc, 256, true, 0)
    // where the DSS has a gamma table (OMAP4, OMAP5), and zorder
    // (omap_drv.c:omap_modeset_init_properties: 0 to the overlays less one).
    p.degamma_lut = add_property(dev, "DEGAMMA_LUT", DRM_MODE_PROP_BLOB);
    p.degamma_lut_size = add_property(dev, "DEGAMMA_LUT_SIZE", DRM_MODE_PROP_RANGE | kImmutable, {0, UINT32_MAX});
    p.ctm = add_property(dev, "CTM", DRM_MODE_PROP_BLOB);
    p.zorder = add_property(dev, "zorder", DRM_MODE_PROP_RANGE, {0, dev.planes.empty() ? 0 : dev.planes.size() - 1});
}

int list_properties(Device& dev, const File& file, std::uint32_t type, std::uint32_t* count, std::uint64_t ids_ptr,
                    std::uint64_t values_ptr) {
    std::uint32_t n = 0;
    for (const PropertyValue& pv : current(dev, type)) {
        auto it = dev.properties.find(pv.prop);
        if (it == dev.properties.end() || (it->second.atomic_only && !file.atomic)) {
            continue;
        }
        if (n < *count && (!put_entry(ids_ptr, n, pv.prop) || !put_entry(values_ptr, n, pv.value))) {
            return -EFAULT;
        }
        ++n;
    }
    *count = n;
    return 0;
}

int get_prop_blob(Device& dev, File&, void* arg, Call& call) {
    auto* req = static_cast<drm_mode_get_blob*>(arg);
    auto it = dev.blobs.find(req->blob_id);
    if (it == dev.blobs.end()) {
        return -ENOENT;
    }
    // The data only into a buffer of exactly its length; the length always.
    auto length = static_cast<std::uint32_t>(it->second.size());
    if (req->length == length && !copy_to_client(req->data, it->second.data(), length)) {
        return -EFAULT;
    }
    req->length = length;
    call.add("out_length", length);
    return 0;
}

int create_prop_blob(Device& dev, File& file, void* arg, Call& call) {
    auto* req = static_cast<drm_mode_create_blob*>(arg);
    if (req->length == 0) {
        return -EINVAL;
    }
    std::vector<std::uint8_t> data(req->length);
    if (!copy_from_client(data.data(), req->data, req->length)) {
        return -EFAULT;
    }
    std::uint32_t id = dev.new_id();
    dev.blobs[id] = std::move(data);
    dev.blob_owners[id] = &file;
    req->blob_id = id;
    call.add("new_blob_id", id);
    return 0;
}

int destroy_prop_blob(Device& dev, File& file, void* arg, Call&) {
    auto* req = static_cast<drm_mode_destroy_blob*>(arg);
    auto it = dev.blobs.find(req->blob_id);
    if (it == dev.blobs.end()) {
        return -EINVAL;
    }
    auto owner = dev.blob_owners.find(req->blob_id);
    if (owner == dev.blob_owners.end() || owner->second != &file) {
        return -EPERM;
    }
    dev.blob_owners.erase(owner);
    // The CRTC keeps the mode it shows.
    if (req->blob_id != dev.mode_blob || !dev.crtc_active) {
        dev.blobs.erase(it);
    }
    return 0;
}

void release_blobs(Device& dev, const File& file) {
    for (auto it = dev.blob_owners.begin(); it != dev.blob_owners.end();) {
        if (it->second != &file) {
            ++it;
            continue;
        }
        if (it->first != dev.mode_blob || !dev.crtc_active) {
            dev.blobs.erase(it->first);
        }
        it = dev.blob_owners.erase(it);
    }
}

ObjectsStaged current_objects(Device& dev) {
    ObjectsStaged now;
    now.active = dev.crtc_active;
    now.mode_blob = mode_blob(dev);
    now.connector_crtc = dev.crtc_active || dev.crtc_dpms_off ? dev.crtc_id : 0;
    now.vrr_enabled = dev.vrr_enabled;
    now.degamma_lut = dev.degamma_lut;
    now.ctm = dev.ctm;
    return now;
}

int stage_object_property(Device& dev, ObjectsStaged& staged, std::uint32_t type, std::uint32_t prop,
                          std::uint64_t value) {
    const ObjectProperties& p = dev.object_props;
    staged.touched = true;
    if (type == DRM_MODE_OBJECT_CRTC) {
        if (prop == p.active || prop == p.vrr_enabled) {
            if (value > 1) {
                return -EINVAL;
            }
            if (prop == p.active) {
                staged.active = value != 0;
            } else {
                staged.vrr_enabled = value;
            }
            return 0;
        }
        if (prop == p.mode_id) {
            if (value != 0 && (value > UINT32_MAX || blob_mode(dev, static_cast<std::uint32_t>(value)) == nullptr)) {
                return -EINVAL;
            }
            staged.mode_blob = static_cast<std::uint32_t>(value);
            return 0;
        }
        if (prop == p.out_fence_ptr) {
            // There are no fences to hand out here.
            return value == 0 ? 0 : -EINVAL;
        }
        if (!has_gamma_table(dev) && (prop == p.degamma_lut || prop == p.ctm || prop == p.degamma_lut_size)) {
            return -ENOENT;
        }
        if (prop == p.degamma_lut) {
            // omap_crtc.c:omap_crtc_atomic_check: a table of at least two entries.
            int ret = color_blob(dev, value, 0, sizeof(drm_color_lut));
            if (ret == 0 && value != 0 &&
                dev.blobs.at(static_cast<std::uint32_t>(value)).size() < 2 * sizeof(drm_color_lut)) {
                ret = -EINVAL;
            }
            staged.degamma_lut = static_cast<std::uint32_t>(value);
            return ret;
        }
        if (prop == p.ctm) {
            staged.ctm = static_cast<std::uint32_t>(value);
            return color_blob(dev, value, sizeof(drm_color_ctm), 0);
        }
        // DEGAMMA_LUT_SIZE, and what omap_crtc_atomic_set_property does not know.
        if (prop == p.degamma_lut_size) {
            return -EINVAL;
        }
        return -ENOENT;
    }
    if (type == DRM_MODE_OBJECT_CONNECTOR) {
        if (prop == dev.prop_crtc_id && dev.prop_crtc_id != 0) {
            if (value != 0 && value != dev.crtc_id) {
                return -EINVAL;
            }
            staged.connector_crtc = static_cast<std::uint32_t>(value);
            return 0;
        }
        // drm_atomic_uapi.c: drm_atomic_connector_set_property. Only the
        // hardware makes a link bad: Good is kept, Bad ignored.
        if (prop == p.link_status) {
            return value <= DRM_MODE_LINK_STATUS_BAD ? 0 : -EINVAL;
        }
        // The connector's other properties are not for a commit to set.
        for (std::uint32_t own : {p.edid, p.dpms, p.non_desktop, p.tile, p.panel_orientation}) {
            if (prop == own) {
                return -EINVAL;
            }
        }
        return -ENOENT;
    }
    return -ENOENT;
}

int check_objects(Device& dev, const ObjectsStaged& staged, std::uint32_t flags) {
    if (!staged.touched) {
        return 0;
    }
    ObjectsStaged now = current_objects(dev);
    const drm_mode_modeinfo* mode = blob_mode(dev, staged.mode_blob);
    // A change of mode, of ACTIVE or of the connector's CRTC is a modeset.
    bool modeset = staged.active != now.active || staged.connector_crtc != now.connector_crtc ||
                   !same_mode(mode, blob_mode(dev, now.mode_blob));
    if (modeset && (flags & DRM_MODE_ATOMIC_ALLOW_MODESET) == 0) {
        return -EINVAL;
    }
    if (staged.active && mode == nullptr) {
        return -EINVAL;
    }
    if (mode != nullptr) {
        int ret = check_mode(dev, *mode);
        if (ret != 0) {
            return ret;
        }
    }
    // A CRTC with a mode drives the connector, and only then.
    if ((staged.connector_crtc != 0) != (mode != nullptr)) {
        return -EINVAL;
    }
    return 0;
}

bool crtc_after(const Device& dev, const ObjectsStaged& staged, drm_mode_modeinfo* mode) {
    if (!staged.touched) {
        *mode = dev.crtc_mode;
        return dev.crtc_active;
    }
    const drm_mode_modeinfo* m = blob_mode(dev, staged.mode_blob);
    if (!staged.active || m == nullptr) {
        return false;
    }
    *mode = *m;
    return true;
}

bool apply_objects(Device& dev, const ObjectsStaged& staged) {
    if (!staged.touched) {
        return false;
    }
    bool was_active = dev.crtc_active;
    drm_mode_modeinfo was_mode = dev.crtc_mode;
    // Enabled but inactive as DPMS left it, while nothing wakes or unbinds it.
    const bool dpms_off =
        dev.crtc_dpms_off && !staged.active && staged.mode_blob == dev.mode_blob && staged.connector_crtc != 0;
    dev.vrr_enabled = staged.vrr_enabled;
    dev.degamma_lut = staged.degamma_lut;
    dev.ctm = staged.ctm;
    if (const drm_mode_modeinfo* mode = blob_mode(dev, staged.mode_blob); mode != nullptr) {
        dev.crtc_mode = *mode;
        dev.mode_blob = staged.mode_blob;
    }
    dev.crtc_active = staged.active && staged.mode_blob != 0;
    dev.crtc_dpms_off = dpms_off;
    crtc_switched(dev, was_active);
    return was_active != dev.crtc_active ||
           (dev.crtc_active && std::memcmp(&was_mode, &dev.crtc_mode, sizeof was_mode) != 0);
}

}  // namespace omapemu
