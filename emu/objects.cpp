// The connector's and the CRTC's own properties, with the values the core
// gives them, and property blobs: the CRTC's MODE_ID is a blob holding the
// current mode, replaced by a new blob whenever the mode changes.

#include "emu.h"

#include <cerrno>
#include <cstring>

namespace omapemu {

namespace {

std::uint32_t add_property(Device& dev, const char* name, std::uint32_t flags, std::vector<std::uint64_t> values = {},
                           std::vector<PropertyEnum> enums = {}) {
    Property prop;
    prop.id = dev.new_id();
    prop.name = name;
    prop.flags = flags;
    prop.values = std::move(values);
    prop.enums = std::move(enums);
    prop.atomic_only = (flags & DRM_MODE_PROP_ATOMIC) != 0;
    dev.properties[prop.id] = prop;
    return prop.id;
}

// The current mode as a blob; the same blob as long as the mode is the same.
std::uint32_t mode_blob(Device& dev) {
    if (!dev.crtc_active) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&dev.crtc_mode);
    std::vector<std::uint8_t> data(bytes, bytes + sizeof dev.crtc_mode);
    auto it = dev.blobs.find(dev.mode_blob);
    if (it != dev.blobs.end() && it->second == data) {
        return dev.mode_blob;
    }
    if (it != dev.blobs.end()) {
        dev.blobs.erase(it);
    }
    dev.mode_blob = dev.new_id();
    dev.blobs[dev.mode_blob] = std::move(data);
    return dev.mode_blob;
}

std::vector<PropertyValue> current(Device& dev, std::uint32_t type) {
    const ObjectProperties& p = dev.object_props;
    if (type == DRM_MODE_OBJECT_CONNECTOR) {
        std::vector<PropertyValue> props = {
            {p.edid, 0},  // a DSI panel has no EDID
            {p.dpms, dev.crtc_active ? std::uint64_t{DRM_MODE_DPMS_ON} : std::uint64_t{DRM_MODE_DPMS_OFF}},
            {p.link_status, std::uint64_t{DRM_MODE_LINK_STATUS_GOOD}},
            {p.non_desktop, 0},
            {p.tile, 0},
        };
        if (dev.prop_crtc_id != 0) {
            props.push_back({dev.prop_crtc_id, dev.crtc_active ? dev.crtc_id : 0});
        }
        return props;
    }
    if (type == DRM_MODE_OBJECT_CRTC) {
        return {
            {p.active, dev.crtc_active ? 1U : 0U},
            {p.mode_id, mode_blob(dev)},
            {p.out_fence_ptr, 0},
            {p.vrr_enabled, 0},
        };
    }
    return {};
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
}

int list_properties(Device& dev, const File& file, std::uint32_t type, std::uint32_t* count, std::uint64_t ids_ptr,
                    std::uint64_t values_ptr) {
    std::uint32_t n = 0;
    for (const PropertyValue& pv : current(dev, type)) {
        auto it = dev.properties.find(pv.prop);
        if (it == dev.properties.end() || (it->second.atomic_only && !file.atomic)) {
            continue;
        }
        if (n < *count) {
            auto* ids = user_list<std::uint32_t>(ids_ptr);
            auto* values = user_list<std::uint64_t>(values_ptr);
            if (ids == nullptr || values == nullptr) {
                return -EFAULT;
            }
            ids[n] = pv.prop;
            values[n] = pv.value;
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
    if (req->length == length) {
        auto* out = user_list<std::uint8_t>(req->data);
        if (out == nullptr) {
            return -EFAULT;
        }
        std::memcpy(out, it->second.data(), length);
    }
    req->length = length;
    call.add("out_length", length);
    return 0;
}

}  // namespace omapemu
