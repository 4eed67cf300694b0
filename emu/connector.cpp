// The connector's own properties as clients set them, with SETPROPERTY and
// OBJ_SETPROPERTY, as the core takes them on an atomic driver such as
// omapdrm (drm_mode_object.c: set_property_atomic), and the panel's
// orientation when the panel says how it is mounted.
//
// DPMS off leaves the CRTC enabled but inactive: its mode, its connector and
// its planes stay, the panel is dark, and DPMS on lights it again.

#include "emu.h"

#include <array>
#include <cerrno>

namespace omapemu {

namespace {

// drm_connector.c: drm_panel_orientation_enum_list.
const std::array<PropertyEnum, 4> kOrientations{{
    {0, "Normal"},
    {1, "Upside Down"},
    {2, "Left Side Up"},
    {3, "Right Side Up"},
}};

bool crtc_bound(const Device& dev) { return dev.crtc_active || dev.crtc_dpms_off; }

// A commit of the connector's state alone: it takes the CRTC it drives
// along (drm_atomic_get_connector_state), and is blocking.
int connector_commit(Device& dev, File& file) {
    int ret = begin_commit(dev, file, false, false, dev.crtc_active);
    if (ret != 0) {
        return ret;
    }
    end_commit(dev, file, false, false, 0);
    return 0;
}

// drm_atomic_uapi.c: drm_atomic_connector_commit_dpms. The value is not
// checked against the enum: whatever is not On is Off.
int set_dpms(Device& dev, File& file, std::uint64_t value) {
    const std::uint64_t mode =
        static_cast<std::uint32_t>(value) == DRM_MODE_DPMS_ON ? DRM_MODE_DPMS_ON : DRM_MODE_DPMS_OFF;
    if (connector_dpms(dev) == mode) {
        return 0;
    }
    if (!crtc_bound(dev)) {
        // Kept, with no CRTC to turn on or off, until a modeset.
        dev.dpms_unbound = mode;
        return 0;
    }
    const bool on = mode == DRM_MODE_DPMS_ON;
    int ret = begin_commit(dev, file, false, false, on);
    if (ret != 0) {
        return ret;
    }
    bool was_active = dev.crtc_active;
    dev.crtc_active = on;
    dev.crtc_dpms_off = !on;
    crtc_switched(dev, was_active);
    ret = scanout_changed(dev);
    end_commit(dev, file, false, false, 0);
    return ret;
}

}  // namespace

void setup_connector(Device& dev) {
    // drm_connector.c: drm_connector_set_panel_orientation attaches the
    // property only when the orientation is known, after the core's own.
    const std::string& name = dev.settings.panel_orientation;
    if (name.empty()) {
        return;
    }
    for (const PropertyEnum& e : kOrientations) {
        if (e.name == name) {
            std::vector<PropertyEnum> enums(kOrientations.begin(), kOrientations.end());
            dev.object_props.panel_orientation = add_property(
                dev, "panel orientation", DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE, {0, 1, 2, 3}, enums);
            dev.panel_orientation = e.value;
            return;
        }
    }
    warn(
        "OMAPEMU_PANEL_ORIENTATION=%s is none of Normal, Upside Down, Left Side Up, Right Side Up; the panel "
        "has no orientation",
        name.c_str());
}

std::uint64_t connector_dpms(const Device& dev) {
    // drm_atomic_helper.c: drm_atomic_helper_update_legacy_modeset_state
    // sets it from the CRTC at every modeset.
    if (dev.crtc_active) {
        return DRM_MODE_DPMS_ON;
    }
    return dev.crtc_dpms_off ? DRM_MODE_DPMS_OFF : dev.dpms_unbound;
}

int set_connector_property(Device& dev, File& file, std::uint32_t prop, std::uint64_t value) {
    const ObjectProperties& p = dev.object_props;
    // drm_mode_object.c: drm_mode_obj_find_prop_id, the connector's own only.
    bool attached = prop == p.edid || prop == p.dpms || prop == p.link_status || prop == p.non_desktop ||
                    prop == p.tile || (prop != 0 && (prop == dev.prop_crtc_id || prop == p.panel_orientation));
    if (!attached) {
        return -EINVAL;
    }
    if (prop == p.dpms) {
        return set_dpms(dev, file, value);
    }
    // drm_property.c: drm_property_change_valid_get. Nothing immutable; an
    // enum's listed values; an object's id of a CRTC.
    const Property& property = dev.properties.at(prop);
    if ((property.flags & DRM_MODE_PROP_IMMUTABLE) != 0) {
        return -EINVAL;
    }
    if (prop == p.link_status) {
        // drm_atomic_uapi.c: drm_atomic_connector_set_property. Only the
        // hardware makes a link bad, and this one never is: Good stays
        // Good, Bad is ignored.
        if (value != DRM_MODE_LINK_STATUS_GOOD && value != DRM_MODE_LINK_STATUS_BAD) {
            return -EINVAL;
        }
        return connector_commit(dev, file);
    }
    // CRTC_ID: a modeset allowed, as every legacy property change is.
    if (value != 0 && value != dev.crtc_id) {
        return -EINVAL;
    }
    ObjectsStaged staged = current_objects(dev);
    int ret = stage_object_property(dev, staged, DRM_MODE_OBJECT_CONNECTOR, prop, value);
    if (ret == 0) {
        ret = check_objects(dev, staged, DRM_MODE_ATOMIC_ALLOW_MODESET);
    }
    return ret != 0 ? ret : connector_commit(dev, file);
}

int set_property(Device& dev, File& file, void* arg, Call&) {
    // drm_connector.c: drm_connector_property_set_ioctl, OBJ_SETPROPERTY of
    // a connector.
    auto* req = static_cast<drm_mode_connector_set_property*>(arg);
    if (req->connector_id != dev.connector_id) {
        return -ENOENT;
    }
    return set_connector_property(dev, file, req->prop_id, req->value);
}

}  // namespace omapemu
