// Planes and their properties: plane and property queries, property changes
// and atomic commits, answered per descriptor with the DRM core's rules, and
// omapdrm's rule that only tiled buffers are rotated.

#include "emu.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <drm_fourcc.h>

namespace omapemu {

namespace {

constexpr const char* kRotationNames[] = {"rotate-0",   "rotate-90", "rotate-180",
                                          "rotate-270", "reflect-x", "reflect-y"};
constexpr std::uint32_t kCursorFormats[] = {DRM_FORMAT_ARGB8888};
constexpr std::uint64_t kAlphaOpaque = 0xffff;  // DRM_BLEND_ALPHA_OPAQUE
constexpr std::uint64_t kBlendPremulti = 1;     // DRM_MODE_BLEND_PREMULTI
constexpr std::uint64_t kBt601 = 0;             // DRM_COLOR_YCBCR_BT601
constexpr std::uint64_t kFullRange = 1;         // DRM_COLOR_YCBCR_FULL_RANGE

// omap_plane_init: omap_plane_install_properties (rotation, only with the
// TILER, then zorder), zpos, alpha, pixel blend mode, and the colour
// properties where the plane's overlay fetches YUV (the video overlays).
std::vector<Item> omap_items(const Device& dev, std::uint32_t type) {
    std::vector<Item> items;
    if (dev.has_tiler()) {
        items.push_back({Item::Kind::kRotation, kAllRotations, ""});
    }
    for (Item::Kind kind : {Item::Kind::kZorder, Item::Kind::kZpos, Item::Kind::kAlpha, Item::Kind::kBlend}) {
        items.push_back({kind, 0, ""});
    }
    if (type == kPlaneOverlay) {
        items.push_back({Item::Kind::kColor, 0, ""});
    }
    return items;
}

// The planes OMAPEMU_PLANES asks for, with the properties omapdrm gives a
// plane where it lists none; when it asks for nothing, the SoC's own: a
// primary and an overlay per further DSS overlay (omap_modeset_init).
std::vector<PlaneWanted> wanted_planes(const Device& dev) {
    std::vector<PlaneWanted> wanted = dev.settings.planes;
    if (dev.settings.soc_planes) {
        wanted.assign(1, PlaneWanted{kPlanePrimary, {}, false});
        wanted.insert(wanted.end(), dss_overlays(dev).size() - 1, PlaneWanted{kPlaneOverlay, {}, false});
    }
    for (PlaneWanted& want : wanted) {
        if (!want.listed) {
            want.items = omap_items(dev, want.type);
        }
    }
    return wanted;
}

// The kernel's rotation property: a bitmask whose enumerations carry bit
// indices, only for the bits the plane supports.
std::uint32_t add_rotation_property(Device& dev, std::uint64_t supported) {
    std::vector<std::uint64_t> bits;
    std::vector<PropertyEnum> enums;
    for (std::uint64_t bit = 0; bit < 6; ++bit) {
        if ((supported & (std::uint64_t{1} << bit)) != 0) {
            bits.push_back(bit);
            enums.push_back({bit, kRotationNames[bit]});
        }
    }
    return add_property(dev, "rotation", DRM_MODE_PROP_BITMASK, bits, enums);
}

const char* type_name(std::uint32_t type) {
    return type == kPlanePrimary ? "primary" : type == kPlaneCursor ? "cursor" : "overlay";
}

// The plane SETCRTC drives: the first primary plane.
bool is_crtc_primary(const Device& dev, const Plane& plane) {
    for (const Plane& p : dev.planes) {
        if (p.type == kPlanePrimary) {
            return &p == &plane;
        }
    }
    return false;
}

std::uint32_t object_type(const Device& dev, std::uint64_t id) {
    if (id == 0 || id > UINT32_MAX) {
        return 0;
    }
    if (id == dev.crtc_id) {
        return DRM_MODE_OBJECT_CRTC;
    }
    if (id == dev.encoder_id) {
        return DRM_MODE_OBJECT_ENCODER;
    }
    if (id == dev.connector_id) {
        return DRM_MODE_OBJECT_CONNECTOR;
    }
    for (const Plane& plane : dev.planes) {
        if (plane.id == id) {
            return DRM_MODE_OBJECT_PLANE;
        }
    }
    if (dev.properties.count(static_cast<std::uint32_t>(id)) != 0) {
        return DRM_MODE_OBJECT_PROPERTY;
    }
    if (dev.fbs.count(static_cast<std::uint32_t>(id)) != 0) {
        return DRM_MODE_OBJECT_FB;
    }
    return 0;
}

// Objects that carry properties; the CRTC's and the connector's are in objects.cpp.
bool has_properties(std::uint32_t type) {
    return type == DRM_MODE_OBJECT_CRTC || type == DRM_MODE_OBJECT_CONNECTOR || type == DRM_MODE_OBJECT_PLANE;
}

Plane* find_plane(Device& dev, std::uint32_t id) {
    for (Plane& plane : dev.planes) {
        if (plane.id == id) {
            return &plane;
        }
    }
    return nullptr;
}

int find_prop(const Plane& plane, std::uint32_t prop) {
    for (std::size_t i = 0; i < plane.props.size(); ++i) {
        if (plane.props[i].prop == prop) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The CRTC has a mode, lit or not (DPMS off): omapdrm gives a plane on it a
// hardware overlay, which is what a plane turned off gives back.
bool crtc_enabled(const Device& dev) { return dev.crtc_active || dev.crtc_dpms_off; }

int find_named(const Device& dev, const Plane& plane, const char* name) {
    for (std::size_t i = 0; i < plane.props.size(); ++i) {
        if (dev.properties.at(plane.props[i].prop).name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// omap_plane.c:omap_plane_init: the primary's zpos starts at 0, an overlay's
// at its index.
std::uint64_t default_zpos(const Device& dev, const Plane& plane) {
    return plane.type == kPlanePrimary ? 0 : static_cast<std::uint64_t>(&plane - dev.planes.data());
}

std::uint64_t value_of(const Device& dev, const Plane& plane, std::size_t index) {
    const PropertyValue& pv = plane.props[index];
    if (is_crtc_primary(dev, plane)) {
        if (pv.prop == dev.prop_fb_id) {
            return dev.primary_fb;
        }
        if (pv.prop == dev.prop_crtc_id) {
            return dev.primary_fb != 0 ? dev.crtc_id : 0;
        }
        if (pv.prop == plane.rotation_prop) {
            return dev.primary_rotation;
        }
    }
    return pv.value;
}

void store_value(Device& dev, Plane& plane, std::size_t index, std::uint64_t value) {
    PropertyValue& pv = plane.props[index];
    pv.value = value;
    bool primary = is_crtc_primary(dev, plane);
    if (pv.prop == dev.prop_fb_id) {
        (primary ? dev.primary_fb : plane.fb) = static_cast<std::uint32_t>(value);
    } else if (primary && pv.prop == plane.rotation_prop) {
        dev.primary_rotation = value;
    }
}

std::uint64_t value_by_prop(const Plane& plane, const std::vector<std::uint64_t>& values, std::uint32_t prop,
                            std::uint64_t fallback) {
    int index = find_prop(plane, prop);
    return index < 0 ? fallback : values[static_cast<std::size_t>(index)];
}

// The core's check of a new value against the property's type.
bool value_allowed(const Device& dev, const Property& prop, std::uint64_t value) {
    if ((prop.flags & DRM_MODE_PROP_IMMUTABLE) != 0) {
        return false;
    }
    switch (prop.flags & (DRM_MODE_PROP_LEGACY_TYPE | DRM_MODE_PROP_EXTENDED_TYPE)) {
    case DRM_MODE_PROP_RANGE:
        return value >= prop.values[0] && value <= prop.values[1];
    case DRM_MODE_PROP_SIGNED_RANGE: {
        auto v = static_cast<std::int64_t>(value);
        return v >= static_cast<std::int64_t>(prop.values[0]) && v <= static_cast<std::int64_t>(prop.values[1]);
    }
    case DRM_MODE_PROP_BITMASK: {
        std::uint64_t mask = 0;
        for (std::uint64_t bit : prop.values) {
            mask |= std::uint64_t{1} << bit;
        }
        return (value & ~mask) == 0;
    }
    case DRM_MODE_PROP_OBJECT:
        return value == 0 || object_type(dev, value) == prop.values[0];
    default:
        for (std::uint64_t v : prop.values) {
            if (v == value) {
                return true;
            }
        }
        return false;
    }
}

// A commit under way: each plane it touches, with every value as it will be.
struct Staged {
    Plane* plane = nullptr;
    std::vector<std::uint64_t> values;
};

int stage_value(Device& dev, std::vector<Staged>& staging, Plane& plane, std::size_t index, std::uint64_t value) {
    const Property& prop = dev.properties.at(plane.props[index].prop);
    if (!value_allowed(dev, prop, value)) {
        return -EINVAL;
    }
    // drm_atomic_uapi.c: drm_atomic_plane_set_property, a fence needs a
    // sync file and this device makes none.
    if (prop.id == dev.prop_in_fence_fd && value != static_cast<std::uint64_t>(std::int64_t{-1})) {
        return -EINVAL;
    }
    // Exactly one rotate-* bit, reflections aside.
    std::uint64_t rotate = value & DRM_MODE_ROTATE_MASK;
    if (prop.id == plane.rotation_prop && (rotate == 0 || (rotate & (rotate - 1)) != 0)) {
        return -EINVAL;
    }
    Staged* staged = nullptr;
    for (Staged& s : staging) {
        if (s.plane == &plane) {
            staged = &s;
        }
    }
    if (staged == nullptr) {
        staging.push_back({&plane, {}});
        staged = &staging.back();
        for (std::size_t i = 0; i < plane.props.size(); ++i) {
            staged->values.push_back(value_of(dev, plane, i));
        }
    }
    staged->values[index] = value;
    // omap_plane_atomic_set_property: zorder is the plane's zpos by another name.
    if (prop.id == dev.prop_zorder || prop.name == "zpos") {
        for (std::size_t i = 0; i < plane.props.size(); ++i) {
            const std::string& name = dev.properties.at(plane.props[i].prop).name;
            if (name == "zpos" || plane.props[i].prop == dev.prop_zorder) {
                staged->values[i] = value;
            }
        }
    }
    return 0;
}

std::int64_t as_signed(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// A plane's state as the given values (in the plane's order) have it.
PlaneRects rects_of(const Device& dev, const Plane& plane, const std::vector<std::uint64_t>& values) {
    PlaneRects r;
    r.plane = plane.id;
    r.fb = static_cast<std::uint32_t>(value_by_prop(plane, values, dev.prop_fb_id, 0));
    r.crtc = static_cast<std::uint32_t>(value_by_prop(plane, values, dev.prop_crtc_id, 0));
    r.crtc_x = as_signed(value_by_prop(plane, values, dev.prop_rect[0], 0));
    r.crtc_y = as_signed(value_by_prop(plane, values, dev.prop_rect[1], 0));
    r.crtc_w = value_by_prop(plane, values, dev.prop_rect[2], 0);
    r.crtc_h = value_by_prop(plane, values, dev.prop_rect[3], 0);
    r.src_x = value_by_prop(plane, values, dev.prop_rect[4], 0);
    r.src_y = value_by_prop(plane, values, dev.prop_rect[5], 0);
    r.src_w = value_by_prop(plane, values, dev.prop_rect[6], 0);
    r.src_h = value_by_prop(plane, values, dev.prop_rect[7], 0);
    r.rotation = value_by_prop(plane, values, plane.rotation_prop, DRM_MODE_ROTATE_0);
    for (std::size_t i = 0; i < plane.props.size(); ++i) {
        if (dev.properties.at(plane.props[i].prop).name == "zpos" || plane.props[i].prop == dev.prop_zorder) {
            r.zpos = values[i];
            break;
        }
    }
    return r;
}

std::vector<std::uint64_t> current_values(const Device& dev, const Plane& plane) {
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i < plane.props.size(); ++i) {
        values.push_back(value_of(dev, plane, i));
    }
    return values;
}

// drm_plane.c: drm_plane_has_format, a format of the plane's list and the
// one modifier omapdrm's planes take.
bool format_supported(const Plane& plane, const Framebuffer& fb) {
    return std::find(plane.formats.begin(), plane.formats.end(), fb.format) != plane.formats.end() &&
           fb.modifier == DRM_FORMAT_MOD_LINEAR;
}

// omap_plane_atomic_check for each plane the commit checks, in the planes'
// order as drm_atomic_helper_check_planes goes, with the overlays each gets.
// A modeset brings in every plane on the CRTC (drm_atomic_helper_check_modeset).
int check_omap_planes(const Device& dev, const std::vector<Staged>& staging, bool modeset, bool crtc_on,
                      const drm_mode_modeinfo& mode, OverlayMap* map) {
    *map = current_overlays(dev);
    // A plane turned off since (SETCRTC off, its framebuffer removed) held
    // nothing from then on.
    for (std::size_t i = 0; i < dev.planes.size(); ++i) {
        PlaneRects now = rects_of(dev, dev.planes[i], current_values(dev, dev.planes[i]));
        if (now.fb == 0 || now.crtc == 0) {
            release_overlays(*map, i);
        }
    }
    for (std::size_t i = 0; i < dev.planes.size(); ++i) {
        const Plane& plane = dev.planes[i];
        const Staged* staged = nullptr;
        for (const Staged& s : staging) {
            if (s.plane == &plane) {
                staged = &s;
            }
        }
        PlaneRects now = rects_of(dev, plane, current_values(dev, plane));
        if (staged == nullptr && !(modeset && now.crtc != 0)) {
            continue;
        }
        PlaneRects r = staged != nullptr ? rects_of(dev, plane, staged->values) : now;
        // No CRTC before or after: nothing to check, nothing released.
        if (r.crtc == 0 && now.crtc == 0) {
            continue;
        }
        const Framebuffer* framebuffer = lookup_fb(dev, r.fb);
        OverlayNeed need;
        if (framebuffer != nullptr) {
            int ret = check_plane_omap(dev, *framebuffer, r, crtc_on, mode, &need);
            if (ret != 0) {
                return ret;
            }
        }
        int ret = assign_overlays(dev, *map, i, need, framebuffer != nullptr ? framebuffer->format : 0);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

// The core's checks of each plane (a framebuffer needs a CRTC and the other
// way round, a format the plane takes, rectangles that fit), then omapdrm's
// with the CRTC as the commit leaves it.
int check_staged(const Device& dev, const std::vector<Staged>& staging, bool modeset, bool crtc_on,
                 const drm_mode_modeinfo& mode, OverlayMap* map) {
    for (const Staged& s : staging) {
        PlaneRects r = rects_of(dev, *s.plane, s.values);
        if ((r.fb == 0) != (r.crtc == 0)) {
            return -EINVAL;
        }
        const Framebuffer* framebuffer = lookup_fb(dev, r.fb);
        if (r.fb == 0 || framebuffer == nullptr) {
            continue;
        }
        if (!format_supported(*s.plane, *framebuffer)) {
            return -EINVAL;
        }
        int ret = check_plane_core(*framebuffer, r);
        if (ret != 0) {
            return ret;
        }
    }
    return check_omap_planes(dev, staging, modeset, crtc_on, mode, map);
}

void apply_overlays(Device& dev, const OverlayMap& map) {
    for (std::size_t i = 0; i < dev.planes.size() && i < map.held.size(); ++i) {
        dev.planes[i].overlay = map.held[i].first;
        dev.planes[i].r_overlay = map.held[i].second;
    }
}

// Whether the commit involves the CRTC: its own properties, or a plane that
// is or will be on it.
bool involves_crtc(const Device& dev, const std::vector<Staged>& staging, const ObjectsStaged& objects) {
    if (objects.touched) {
        return true;
    }
    for (const Staged& s : staging) {
        if (value_by_prop(*s.plane, s.values, dev.prop_crtc_id, 0) != 0 ||
            rects_of(dev, *s.plane, current_values(dev, *s.plane)).crtc != 0) {
            return true;
        }
    }
    return false;
}

// Returns true when something shown changed.
bool apply_staged(Device& dev, const std::vector<Staged>& staging) {
    bool shown = false;
    for (const Staged& s : staging) {
        Plane& plane = *s.plane;
        std::vector<std::uint64_t> before;
        for (std::size_t i = 0; i < plane.props.size(); ++i) {
            before.push_back(value_of(dev, plane, i));
        }
        bool changed = false;
        for (std::size_t i = 0; i < plane.props.size(); ++i) {
            if (s.values[i] != before[i]) {
                store_value(dev, plane, i, s.values[i]);
                changed = true;
            }
        }
        // A plane the commit names that shows a buffer is a new frame of it,
        // of the one already shown too (scan-out reads the memory again);
        // one that stops showing a buffer changes the picture.
        if (value_by_prop(plane, s.values, dev.prop_fb_id, 0) != 0 ||
            (changed && value_by_prop(plane, before, dev.prop_fb_id, 0) != 0)) {
            shown = true;
        }
        // Runs before the CRTC's own values change: crtc_active is the old one.
        bool was_shown = crtc_enabled(dev) && value_by_prop(plane, before, dev.prop_fb_id, 0) != 0 &&
                         value_by_prop(plane, before, dev.prop_crtc_id, 0) != 0;
        if (was_shown && value_by_prop(plane, s.values, dev.prop_crtc_id, 0) == 0) {
            plane_turned_off(dev, plane.id);
        }
    }
    return shown;
}

// The planes' values and the CRTC's and connector's (objects.cpp) together.
int commit(Device& dev, File& file, const std::vector<Staged>& staging, const ObjectsStaged& objects,
           std::uint32_t flags, std::uint64_t user_data) {
    // drm_atomic_uapi.c: prepare_signaling, before the checks: an event
    // needs a CRTC in the commit to come from, and room on the file.
    if ((flags & DRM_MODE_PAGE_FLIP_EVENT) != 0) {
        if (!involves_crtc(dev, staging, objects)) {
            return -EINVAL;
        }
        if (file.event_space < sizeof(drm_event_vblank)) {
            return -ENOMEM;
        }
    }
    drm_mode_modeinfo mode{};
    bool crtc_on = crtc_after(dev, objects, &mode);
    OverlayMap map;
    // The helpers check planes on an enabled CRTC, one DPMS left dark too.
    int ret =
        check_staged(dev, staging, objects.touched, crtc_on || (!objects.touched && dev.crtc_dpms_off), mode, &map);
    if (ret == 0) {
        ret = check_objects(dev, objects, flags);
    }
    if (ret != 0 || (flags & DRM_MODE_ATOMIC_TEST_ONLY) != 0) {
        return ret;
    }
    bool on_crtc = involves_crtc(dev, staging, objects);
    bool nonblock = (flags & DRM_MODE_ATOMIC_NONBLOCK) != 0;
    bool event = (flags & DRM_MODE_PAGE_FLIP_EVENT) != 0;
    std::vector<std::uint32_t> planes;
    for (const Staged& s : staging) {
        planes.push_back(s.plane->id);
    }
    ret = on_crtc ? begin_commit(dev, file, nonblock, event, crtc_on) : begin_plane_commit(dev, nonblock, planes);
    if (ret != 0) {
        return ret;
    }
    // The CRTC's copy of the primary's rotation and zpos is taken at the check.
    for (const Staged& s : staging) {
        if (on_crtc && is_crtc_primary(dev, *s.plane)) {
            PlaneRects r = rects_of(dev, *s.plane, s.values);
            dev.crtc_rotation = r.rotation;
            dev.crtc_zorder = r.zpos;
        }
    }
    bool shown = apply_staged(dev, staging);
    apply_overlays(dev, map);
    shown = apply_objects(dev, objects) || shown;
    ret = shown ? scanout_changed(dev) : 0;
    if (on_crtc) {
        end_commit(dev, file, nonblock, event, user_data, planes);
    }
    return ret;
}

// omap_crtc.c:omap_crtc_atomic_set_property: the CRTC's rotation and zorder
// are the primary plane's rotation and zpos, set in the primary's state (the
// primary joins the commit). Returns 1 when prop is neither.
int stage_crtc_property(Device& dev, std::vector<Staged>& staging, ObjectsStaged& objects, std::uint32_t prop,
                        std::uint64_t value) {
    Plane* primary = find_plane(dev, crtc_primary(dev));
    if (primary == nullptr) {
        return 1;
    }
    int index = -1;
    if (primary->rotation_prop != 0 && prop == primary->rotation_prop) {
        index = find_prop(*primary, prop);
    } else if (prop == dev.object_props.zorder) {
        if (!value_allowed(dev, dev.properties.at(prop), value)) {
            return -EINVAL;
        }
        index = find_named(dev, *primary, "zpos");
    } else {
        return 1;
    }
    objects.touched = true;
    return index < 0 ? -EINVAL : stage_value(dev, staging, *primary, static_cast<std::size_t>(index), value);
}

void add_list(Call& call, const char* key, const std::string& text) {
    if (!text.empty()) {
        call.add_text(key, text.c_str(), text.size());
    }
}

void append(std::string* list, std::uint64_t value) {
    if (!list->empty()) {
        *list += ',';
    }
    *list += std::to_string(value);
}

// drm_plane.c: create_in_format_blob. Each format once, and the one
// modifier omapdrm's planes take, LINEAR, for all of them.
std::uint32_t add_in_formats_blob(Device& dev, const std::vector<std::uint32_t>& formats) {
    drm_format_modifier_blob head{};
    head.version = FORMAT_BLOB_CURRENT;
    head.count_formats = static_cast<std::uint32_t>(formats.size());
    head.formats_offset = sizeof head;
    head.count_modifiers = 1;
    head.modifiers_offset = (head.formats_offset + head.count_formats * 4 + 7) & ~7U;
    drm_format_modifier linear{};
    linear.formats = formats.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << formats.size()) - 1;
    linear.modifier = DRM_FORMAT_MOD_LINEAR;
    std::vector<std::uint8_t> data(head.modifiers_offset + sizeof linear);
    std::memcpy(data.data(), &head, sizeof head);
    std::memcpy(data.data() + head.formats_offset, formats.data(), formats.size() * 4);
    std::memcpy(data.data() + head.modifiers_offset, &linear, sizeof linear);
    std::uint32_t id = dev.new_id();
    dev.blobs[id] = std::move(data);
    return id;
}

// The formats of a plane: omap_plane_init takes those of the DSS overlay of
// the plane's own index (dss/dispc.c); a cursor, which omapdrm never makes,
// ARGB8888 only.
std::vector<std::uint32_t> formats_for(const Device& dev, std::uint32_t type, std::size_t index) {
    const std::vector<DssOverlay>& overlays = dss_overlays(dev);
    if (type == kPlaneCursor) {
        return {std::begin(kCursorFormats), std::end(kCursorFormats)};
    }
    std::size_t overlay =
        type == kPlanePrimary ? 0 : std::min<std::size_t>(std::max<std::size_t>(index, 1), overlays.size() - 1);
    return overlays[overlay].formats;
}

}  // namespace

std::uint32_t add_property(Device& dev, const std::string& name, std::uint32_t flags, std::vector<std::uint64_t> values,
                           std::vector<PropertyEnum> enums) {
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

void setup_planes(Device& dev) {
    std::vector<PlaneWanted> wanted = wanted_planes(dev);

    // The core's plane properties exist once and every plane lists them.
    std::uint32_t type = add_property(dev, "type", DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE, {0, 1, 2},
                                      {{0, "Overlay"}, {1, "Primary"}, {2, "Cursor"}});
    constexpr std::uint32_t kAtomic = DRM_MODE_PROP_ATOMIC;
    dev.prop_fb_id = add_property(dev, "FB_ID", DRM_MODE_PROP_OBJECT | kAtomic, {DRM_MODE_OBJECT_FB});
    // drm_mode_config.c: IN_FENCE_FD, -1 for no fence.
    dev.prop_in_fence_fd = add_property(dev, "IN_FENCE_FD", DRM_MODE_PROP_SIGNED_RANGE | kAtomic,
                                        {static_cast<std::uint64_t>(std::int64_t{-1}), INT_MAX});
    dev.prop_crtc_id = add_property(dev, "CRTC_ID", DRM_MODE_PROP_OBJECT | kAtomic, {DRM_MODE_OBJECT_CRTC});
    std::vector<std::uint32_t> geometry;
    for (const char* name : {"CRTC_X", "CRTC_Y"}) {
        geometry.push_back(add_property(dev, name, DRM_MODE_PROP_SIGNED_RANGE | kAtomic,
                                        {static_cast<std::uint64_t>(std::int64_t{INT_MIN}), INT_MAX}));
    }
    for (const char* name : {"CRTC_W", "CRTC_H"}) {
        geometry.push_back(add_property(dev, name, DRM_MODE_PROP_RANGE | kAtomic, {0, INT_MAX}));
    }
    for (const char* name : {"SRC_X", "SRC_Y", "SRC_W", "SRC_H"}) {
        geometry.push_back(add_property(dev, name, DRM_MODE_PROP_RANGE | kAtomic, {0, UINT_MAX}));
    }
    std::copy(geometry.begin(), geometry.end(), std::begin(dev.prop_rect));
    std::uint32_t in_formats = add_property(dev, "IN_FORMATS", DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE);
    // omap_drv.c: omap_modeset_init_properties, one zorder for all planes.
    std::uint64_t last_z = wanted.empty() ? 0 : wanted.size() - 1;
    dev.prop_zorder = add_property(dev, "zorder", DRM_MODE_PROP_RANGE, {0, last_z});

    for (std::size_t index = 0; index < wanted.size(); ++index) {
        const PlaneWanted& want = wanted[index];
        Plane plane;
        plane.id = dev.new_id();
        plane.type = want.type;
        plane.formats = formats_for(dev, want.type, index);
        // drm_plane.c: __drm_universal_plane_init, in its order.
        plane.props.push_back({type, want.type});
        plane.props.push_back({dev.prop_fb_id, 0});
        plane.props.push_back({dev.prop_in_fence_fd, static_cast<std::uint64_t>(std::int64_t{-1})});
        plane.props.push_back({dev.prop_crtc_id, 0});
        for (std::uint32_t prop : geometry) {
            plane.props.push_back({prop, 0});
        }
        plane.props.push_back({in_formats, add_in_formats_blob(dev, plane.formats)});
        std::size_t core = plane.props.size();
        // omap_plane_init: the primary's zpos starts at 0, an overlay's at its index.
        std::uint64_t zpos = want.type == kPlanePrimary ? 0 : index;
        for (const Item& item : want.items) {
            switch (item.kind) {
            case Item::Kind::kRotation: {
                std::uint32_t prop = add_rotation_property(dev, item.rotations);
                if (plane.rotation_prop == 0) {
                    plane.rotation_prop = prop;
                }
                plane.props.push_back({prop, DRM_MODE_ROTATE_0});
                break;
            }
            case Item::Kind::kZorder:
                plane.props.push_back({dev.prop_zorder, zpos});
                break;
            case Item::Kind::kZpos:
                plane.props.push_back({add_property(dev, "zpos", DRM_MODE_PROP_RANGE, {0, last_z}), zpos});
                break;
            // drm_blend.c: drm_plane_create_alpha_property, drm_plane_create_blend_mode_property.
            case Item::Kind::kAlpha:
                plane.props.push_back(
                    {add_property(dev, "alpha", DRM_MODE_PROP_RANGE, {0, kAlphaOpaque}), kAlphaOpaque});
                break;
            case Item::Kind::kBlend:
                plane.props.push_back({add_property(dev, "pixel blend mode", DRM_MODE_PROP_ENUM, {1, 2},
                                                    {{1, "Pre-multiplied"}, {2, "Coverage"}}),
                                       kBlendPremulti});
                break;
            // drm_color_mgmt.c: drm_plane_create_color_properties, BT.601 and BT.709, both ranges.
            case Item::Kind::kColor:
                plane.props.push_back({add_property(dev, "COLOR_ENCODING", DRM_MODE_PROP_ENUM, {0, 1},
                                                    {{0, "ITU-R BT.601 YCbCr"}, {1, "ITU-R BT.709 YCbCr"}}),
                                       kBt601});
                plane.props.push_back({add_property(dev, "COLOR_RANGE", DRM_MODE_PROP_ENUM, {0, 1},
                                                    {{0, "YCbCr limited range"}, {1, "YCbCr full range"}}),
                                       kFullRange});
                break;
            case Item::Kind::kNamed:
                plane.props.push_back({add_property(dev, item.name, DRM_MODE_PROP_RANGE, {0, 1}), 0});
                break;
            }
        }
        // What the device has, ahead of any request: the plane, its
        // "rotation", how many properties an atomic client sees, and the
        // ids of the plane's own properties after the core's.
        std::string own;
        for (std::size_t i = core; i < plane.props.size(); ++i) {
            append(&own, plane.props[i].prop);
        }
        write_record(dev, "plane id=" + std::to_string(plane.id) + " type=" + type_name(plane.type) +
                              " rotation=" + std::to_string(plane.rotation_prop) +
                              " props=" + std::to_string(plane.props.size()) + (own.empty() ? "" : " own=" + own));
        dev.planes.push_back(plane);
    }
}

// drm_framebuffer.c:atomic_remove_fb: every plane showing it is turned off,
// and omapdrm takes that with the CRTC left on.
bool detach_fb(Device& dev, std::uint32_t fb) {
    bool detached = false;
    if (fb != 0 && dev.primary_fb == fb) {
        bool was_shown = crtc_enabled(dev);
        dev.primary_fb = 0;
        if (std::uint32_t primary = crtc_primary(dev); was_shown && primary != 0) {
            plane_turned_off(dev, primary);
        }
        detached = true;
    }
    for (Plane& plane : dev.planes) {
        if (is_crtc_primary(dev, plane) || plane.fb != fb) {
            continue;
        }
        bool was_shown = crtc_enabled(dev) && rects_of(dev, plane, current_values(dev, plane)).crtc != 0;
        for (std::size_t i = 0; i < plane.props.size(); ++i) {
            if (plane.props[i].prop == dev.prop_fb_id || plane.props[i].prop == dev.prop_crtc_id) {
                store_value(dev, plane, i, 0);
            }
        }
        if (was_shown) {
            plane_turned_off(dev, plane.id);
        }
        detached = true;
    }
    return detached;
}

std::uint32_t crtc_primary(const Device& dev) {
    for (const Plane& plane : dev.planes) {
        if (plane.type == kPlanePrimary) {
            return plane.id;
        }
    }
    return 0;
}

void crtc_copies_primary(Device& dev) {
    Plane* plane = find_plane(dev, crtc_primary(dev));
    if (plane == nullptr) {
        return;
    }
    PlaneRects r = rects_of(dev, *plane, current_values(dev, *plane));
    dev.crtc_rotation = r.rotation;
    dev.crtc_zorder = r.zpos;
}

void plane_turned_off(Device& dev, std::uint32_t id) {
    Plane* plane = find_plane(dev, id);
    if (plane == nullptr) {
        return;
    }
    // The commit that turns the primary off checked it with the CRTC first.
    if (is_crtc_primary(dev, *plane)) {
        crtc_copies_primary(dev);
    }
    if (int index = find_prop(*plane, plane->rotation_prop); plane->rotation_prop != 0 && index >= 0) {
        store_value(dev, *plane, static_cast<std::size_t>(index), DRM_MODE_ROTATE_0);
    }
    if (int index = find_named(dev, *plane, "zpos"); index >= 0) {
        store_value(dev, *plane, static_cast<std::size_t>(index), default_zpos(dev, *plane));
    }
}

std::vector<PlaneRects> shown_planes(const Device& dev) {
    std::vector<PlaneRects> shown;
    for (const Plane& plane : dev.planes) {
        PlaneRects r = rects_of(dev, plane, current_values(dev, plane));
        const Framebuffer* fb = lookup_fb(dev, r.fb);
        if (fb == nullptr || r.crtc == 0) {
            continue;
        }
        // Only what an overlay fetches is shown; one that cannot fetch the
        // plane as asked was turned off by omap_plane_atomic_update.
        if (!overlay_shows(dev, *fb, r, plane.overlay) ||
            (plane.r_overlay >= 0 && !overlay_shows(dev, *fb, r, plane.r_overlay))) {
            continue;
        }
        shown.push_back(r);
    }
    std::stable_sort(shown.begin(), shown.end(), [](const PlaneRects& a, const PlaneRects& b) {
        return a.zpos != b.zpos ? a.zpos < b.zpos : a.plane < b.plane;
    });
    return shown;
}

namespace {

// The primary plane as SETCRTC sets it: the whole mode, its source the mode
// turned by the plane's rotation from (x, y), as the atomic helpers set it.
void primary_values(const Device& dev, const Plane& plane, std::vector<std::uint64_t>& values, std::uint32_t fb,
                    const drm_mode_modeinfo& mode, std::uint32_t x, std::uint32_t y) {
    std::uint64_t w = mode.hdisplay;
    std::uint64_t h = mode.vdisplay;
    bool turned = (dev.primary_rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) != 0;
    const std::uint64_t rect[8] = {
        0, 0, w, h, std::uint64_t{x} << 16, std::uint64_t{y} << 16, (turned ? h : w) << 16, (turned ? w : h) << 16};
    for (std::size_t k = 0; k < 8; ++k) {
        int index = find_prop(plane, dev.prop_rect[k]);
        if (index >= 0) {
            values[static_cast<std::size_t>(index)] = rect[k];
        }
    }
    for (std::uint32_t prop : {dev.prop_fb_id, dev.prop_crtc_id}) {
        int index = find_prop(plane, prop);
        if (index >= 0) {
            values[static_cast<std::size_t>(index)] = prop == dev.prop_fb_id ? fb : dev.crtc_id;
        }
    }
}

Plane* crtc_primary(Device& dev) {
    for (Plane& plane : dev.planes) {
        if (is_crtc_primary(dev, plane)) {
            return &plane;
        }
    }
    return nullptr;
}

}  // namespace

int check_plane_fb(Device& dev, const Framebuffer& fb, const drm_mode_modeinfo& mode, std::uint32_t x,
                   std::uint32_t y) {
    Plane* plane = crtc_primary(dev);
    if (plane == nullptr) {
        return check_rotated_fb(dev, fb, dev.primary_rotation);
    }
    // drm_crtc.c: drm_mode_setcrtc checks the primary's format and modifier
    // first; then the commit drm_atomic_helper_set_config makes is checked.
    if (!format_supported(*plane, fb)) {
        return -EINVAL;
    }
    std::vector<Staged> staging{{plane, current_values(dev, *plane)}};
    primary_values(dev, *plane, staging[0].values, fb.id, mode, x, y);
    OverlayMap map;
    return check_staged(dev, staging, true, true, mode, &map);
}

void set_primary_rects(Device& dev, const drm_mode_modeinfo& mode, std::uint32_t x, std::uint32_t y) {
    Plane* plane = crtc_primary(dev);
    if (plane == nullptr) {
        return;
    }
    std::vector<std::uint64_t> values = current_values(dev, *plane);
    primary_values(dev, *plane, values, dev.primary_fb, mode, x, y);
    for (std::size_t k = 0; k < 8; ++k) {
        int index = find_prop(*plane, dev.prop_rect[k]);
        if (index >= 0) {
            store_value(dev, *plane, static_cast<std::size_t>(index), values[static_cast<std::size_t>(index)]);
        }
    }
    // The overlays as the check before chose them: the state is the same.
    OverlayMap map;
    if (check_omap_planes(dev, {}, true, dev.crtc_active, mode, &map) == 0) {
        apply_overlays(dev, map);
    }
}

int check_flip_fb(Device& dev, const Framebuffer& fb) {
    const Framebuffer* old_fb = lookup_fb(dev, dev.primary_fb);
    for (Plane& plane : dev.planes) {
        if (!is_crtc_primary(dev, plane)) {
            continue;
        }
        PlaneRects r = rects_of(dev, plane, current_values(dev, plane));
        // The source must lie inside the new framebuffer.
        std::uint64_t fb_w = std::uint64_t{fb.width} << 16;
        std::uint64_t fb_h = std::uint64_t{fb.height} << 16;
        if (r.src_w > fb_w || r.src_x > fb_w - r.src_w || r.src_h > fb_h || r.src_y > fb_h - r.src_h) {
            return -ENOSPC;
        }
        // Only the fourcc is compared, not the modifier.
        return old_fb != nullptr && old_fb->format != fb.format ? -EINVAL : 0;
    }
    // A device without planes: the CRTC's viewport, as legacy drivers check it.
    int ret = check_viewport(dev, fb, dev.crtc_mode, dev.crtc_x, dev.crtc_y);
    if (ret != 0) {
        return ret;
    }
    return old_fb != nullptr && old_fb->format != fb.format ? -EINVAL : 0;
}

int check_flip(Device& dev, const Framebuffer& fb) {
    for (Plane& plane : dev.planes) {
        if (!is_crtc_primary(dev, plane)) {
            continue;
        }
        std::vector<Staged> staging{{&plane, current_values(dev, plane)}};
        staging[0].values[static_cast<std::size_t>(find_prop(plane, dev.prop_fb_id))] = fb.id;
        OverlayMap map;
        return check_staged(dev, staging, false, dev.crtc_active || dev.crtc_dpms_off, dev.crtc_mode, &map);
    }
    return 0;
}

int get_plane_resources(Device& dev, File& file, void* arg, Call& call) {
    auto* res = static_cast<drm_mode_get_plane_res*>(arg);
    // Without the universal-planes cap a client sees overlays only.
    std::uint32_t count = 0;
    std::string listed;
    for (const Plane& plane : dev.planes) {
        if (plane.type != kPlaneOverlay && !file.universal_planes) {
            continue;
        }
        // drm_plane.c: drm_mode_getplane_res lists a lessee's own planes only.
        if (!holds_all_objects(file)) {
            continue;
        }
        if (count < res->count_planes) {
            if (!put_entry(res->plane_id_ptr, count, plane.id)) {
                return -EFAULT;
            }
            append(&listed, plane.id);
        }
        ++count;
    }
    res->count_planes = count;
    call.add("out_count_planes", count);
    add_list(call, "out_planes", listed);
    return 0;
}

int get_plane(Device& dev, File&, void* arg, Call& call) {
    auto* req = static_cast<drm_mode_get_plane*>(arg);
    Plane* plane = find_plane(dev, req->plane_id);
    if (plane == nullptr) {
        return -ENOENT;
    }
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i < plane->props.size(); ++i) {
        values.push_back(value_of(dev, *plane, i));
    }
    req->crtc_id = static_cast<std::uint32_t>(value_by_prop(*plane, values, dev.prop_crtc_id, 0));
    req->fb_id = static_cast<std::uint32_t>(value_by_prop(*plane, values, dev.prop_fb_id, 0));
    req->possible_crtcs = 1;
    req->gamma_size = 0;
    // Formats are copied all or nothing.
    const std::uint32_t* formats = plane->formats.data();
    auto n = static_cast<std::uint32_t>(plane->formats.size());
    if (req->count_format_types >= n && !copy_to_client(req->format_type_ptr, formats, n * sizeof *formats)) {
        return -EFAULT;
    }
    req->count_format_types = n;
    call.add("out_fb_id", req->fb_id);
    call.add("out_crtc_id", req->crtc_id);
    return 0;
}

int obj_get_properties(Device& dev, File& file, void* arg, Call& call) {
    auto* req = static_cast<drm_mode_obj_get_properties*>(arg);
    std::uint32_t type = object_type(dev, req->obj_id);
    if (type == 0 || (req->obj_type != DRM_MODE_OBJECT_ANY && req->obj_type != type)) {
        return -ENOENT;
    }
    if (!has_properties(type)) {
        return -EINVAL;
    }
    std::uint32_t count = 0;
    if (const Plane* plane = find_plane(dev, req->obj_id); plane != nullptr) {
        for (std::size_t i = 0; i < plane->props.size(); ++i) {
            // Atomic properties are for atomic clients only.
            if (dev.properties.at(plane->props[i].prop).atomic_only && !file.atomic) {
                continue;
            }
            // The id, then the value, as the core copies them.
            if (count < req->count_props && (!put_entry(req->props_ptr, count, plane->props[i].prop) ||
                                             !put_entry(req->prop_values_ptr, count, value_of(dev, *plane, i)))) {
                return -EFAULT;
            }
            ++count;
        }
    } else {
        // The connector's and the CRTC's (objects.cpp).
        count = req->count_props;
        int ret = list_properties(dev, file, type, &count, req->props_ptr, req->prop_values_ptr);
        if (ret != 0) {
            return ret;
        }
    }
    req->count_props = count;
    call.add("out_count_props", count);
    return 0;
}

int get_property(Device& dev, File&, void* arg, Call& call) {
    auto* req = static_cast<drm_mode_get_property*>(arg);
    auto it = dev.properties.find(req->prop_id);
    if (it == dev.properties.end()) {
        return -ENOENT;
    }
    const Property& prop = it->second;
    // The name padded with zero bytes; one of 32 bytes fills the field.
    std::memset(req->name, 0, sizeof req->name);
    std::memcpy(req->name, prop.name.data(), prop.name.size() < sizeof req->name ? prop.name.size() : sizeof req->name);
    req->flags = prop.flags;

    // Values and enumerations: at most the announced capacity, the full count back.
    auto count_values = static_cast<std::uint32_t>(prop.values.size());
    for (std::uint32_t i = 0; i < count_values && i < req->count_values; ++i) {
        if (!put_entry(req->values_ptr, i, prop.values[i])) {
            return -EFAULT;
        }
    }
    req->count_values = count_values;
    std::uint32_t type = prop.flags & (DRM_MODE_PROP_LEGACY_TYPE | DRM_MODE_PROP_EXTENDED_TYPE);
    if (type == DRM_MODE_PROP_ENUM || type == DRM_MODE_PROP_BITMASK) {
        auto count_enums = static_cast<std::uint32_t>(prop.enums.size());
        for (std::uint32_t i = 0; i < count_enums && i < req->count_enum_blobs; ++i) {
            drm_mode_property_enum entry{};
            entry.value = prop.enums[i].value;
            std::memcpy(entry.name, prop.enums[i].name.data(), prop.enums[i].name.size());
            if (!put_entry(req->enum_blob_ptr, i, entry)) {
                return -EFAULT;
            }
        }
        req->count_enum_blobs = count_enums;
    } else if (type == DRM_MODE_PROP_BLOB) {
        req->count_enum_blobs = 0;
    }
    call.add_text("out_name", req->name, sizeof req->name);
    call.add_hex("out_flags", req->flags);
    call.add("out_count_values", req->count_values);
    call.add("out_count_enum_blobs", req->count_enum_blobs);
    return 0;
}

// One property of one object, committed at once.
int obj_set_property(Device& dev, File& file, void* arg, Call&) {
    auto* req = static_cast<drm_mode_obj_set_property*>(arg);
    std::uint32_t type = object_type(dev, req->obj_id);
    if (type == 0 || (req->obj_type != DRM_MODE_OBJECT_ANY && req->obj_type != type)) {
        return -ENOENT;
    }
    if (!has_properties(type)) {
        return -EINVAL;
    }
    if (type == DRM_MODE_OBJECT_CONNECTOR) {
        return set_connector_property(dev, file, req->prop_id, req->value);
    }
    Plane* plane = find_plane(dev, req->obj_id);
    if (type == DRM_MODE_OBJECT_CRTC) {
        // drm_mode_object.c:set_property_atomic: one commit, a modeset allowed.
        std::vector<Staged> staging;
        ObjectsStaged objects = current_objects(dev);
        int ret = stage_crtc_property(dev, staging, objects, req->prop_id, req->value);
        if (ret == 1) {
            ret = stage_object_property(dev, objects, type, req->prop_id, req->value);
            ret = ret == -ENOENT ? -EINVAL : ret;
        }
        return ret != 0 ? ret : commit(dev, file, staging, objects, DRM_MODE_ATOMIC_ALLOW_MODESET, 0);
    }
    int index = plane != nullptr ? find_prop(*plane, req->prop_id) : -1;
    if (index < 0) {
        return -EINVAL;
    }
    std::vector<Staged> staging;
    int ret = stage_value(dev, staging, *plane, static_cast<std::size_t>(index), req->value);
    return ret != 0 ? ret : commit(dev, file, staging, ObjectsStaged{}, 0, 0);
}

// The legacy plane request, a blocking commit of the plane's framebuffer,
// CRTC and rectangles after the core's own checks.
int set_plane(Device& dev, File& file, void* arg, Call&) {
    auto* req = static_cast<drm_mode_set_plane*>(arg);
    Plane* plane = find_plane(dev, req->plane_id);
    if (plane == nullptr) {
        return -ENOENT;
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> values;
    if (req->fb_id == 0) {
        values = {{dev.prop_fb_id, 0}, {dev.prop_crtc_id, 0}};
    } else {
        if (req->crtc_id != dev.crtc_id) {
            return -ENOENT;
        }
        const Framebuffer* fb = lookup_fb(dev, req->fb_id);
        if (fb == nullptr) {
            return -ENOENT;
        }
        if (!format_supported(*plane, *fb)) {
            return -EINVAL;
        }
        PlaneRects r;
        r.crtc_x = req->crtc_x;
        r.crtc_y = req->crtc_y;
        r.crtc_w = req->crtc_w;
        r.crtc_h = req->crtc_h;
        r.src_x = req->src_x;
        r.src_y = req->src_y;
        r.src_w = req->src_w;
        r.src_h = req->src_h;
        int ret = check_plane_core(*fb, r);
        if (ret != 0) {
            return ret;
        }
        values = {{dev.prop_fb_id, req->fb_id},
                  {dev.prop_crtc_id, req->crtc_id},
                  {dev.prop_rect[0], static_cast<std::uint64_t>(std::int64_t{req->crtc_x})},
                  {dev.prop_rect[1], static_cast<std::uint64_t>(std::int64_t{req->crtc_y})},
                  {dev.prop_rect[2], req->crtc_w},
                  {dev.prop_rect[3], req->crtc_h},
                  {dev.prop_rect[4], req->src_x},
                  {dev.prop_rect[5], req->src_y},
                  {dev.prop_rect[6], req->src_w},
                  {dev.prop_rect[7], req->src_h}};
    }
    std::vector<Staged> staging;
    for (const auto& [prop, value] : values) {
        int index = find_prop(*plane, prop);
        int ret = index < 0 ? -EINVAL : stage_value(dev, staging, *plane, static_cast<std::size_t>(index), value);
        if (ret != 0) {
            return ret;
        }
    }
    return commit(dev, file, staging, ObjectsStaged{}, 0, 0);
}

int atomic_commit(Device& dev, File& file, void* arg, Call&) {
    auto* req = static_cast<drm_mode_atomic*>(arg);
    if (!file.atomic) {
        return -EINVAL;
    }
    if ((req->flags & ~static_cast<std::uint32_t>(DRM_MODE_ATOMIC_FLAGS)) != 0 || req->reserved != 0) {
        return -EINVAL;
    }
    // omapdrm has no asynchronous flips.
    if ((req->flags & DRM_MODE_PAGE_FLIP_ASYNC) != 0) {
        return -EINVAL;
    }
    // A test cannot send an event.
    if ((req->flags & DRM_MODE_ATOMIC_TEST_ONLY) != 0 && (req->flags & DRM_MODE_PAGE_FLIP_EVENT) != 0) {
        return -EINVAL;
    }
    std::vector<Staged> staging;
    ObjectsStaged objects = current_objects(dev);
    std::size_t k = 0;
    // Each entry read as the core reads it: the object, its count, then per
    // property its id and its value.
    for (std::uint32_t i = 0; i < req->count_objs; ++i) {
        std::uint32_t obj = 0;
        if (!get_entry(req->objs_ptr, i, &obj)) {
            return -EFAULT;
        }
        if (!has_properties(object_type(dev, obj))) {
            return -ENOENT;
        }
        std::uint32_t count = 0;
        if (!get_entry(req->count_props_ptr, i, &count)) {
            return -EFAULT;
        }
        Plane* plane = find_plane(dev, obj);
        for (std::uint32_t j = 0; j < count; ++j, ++k) {
            std::uint32_t prop = 0;
            std::uint64_t value = 0;
            if (!get_entry(req->props_ptr, k, &prop)) {
                return -EFAULT;
            }
            if (plane == nullptr) {
                if (!get_entry(req->prop_values_ptr, k, &value)) {
                    return -EFAULT;
                }
                int ret = object_type(dev, obj) == DRM_MODE_OBJECT_CRTC
                              ? stage_crtc_property(dev, staging, objects, prop, value)
                              : 1;
                if (ret == 1) {
                    ret = stage_object_property(dev, objects, object_type(dev, obj), prop, value);
                }
                if (ret != 0) {
                    return ret;
                }
                continue;
            }
            int index = find_prop(*plane, prop);
            if (index < 0) {
                return -ENOENT;
            }
            if (!get_entry(req->prop_values_ptr, k, &value)) {
                return -EFAULT;
            }
            int ret = stage_value(dev, staging, *plane, static_cast<std::size_t>(index), value);
            if (ret != 0) {
                return ret;
            }
        }
    }
    return commit(dev, file, staging, objects, req->flags, req->user_data);
}

}  // namespace omapemu
