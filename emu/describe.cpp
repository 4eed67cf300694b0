// What the device received: the input fields of each request, recorded
// before anything else happens to it, injected failures included.

#include "emu.h"

namespace omapemu {

namespace {

// At most this many entries of a list are recorded.
constexpr std::uint64_t kRecordedEntries = 64;

// A list of the client's, as far as its address can be read, comma-separated.
template <typename T>
void list_field(Call& call, const char* key, std::uint64_t address, std::uint64_t count) {
    // The loop ends at the first of three limits: the client's count, the 64-entry cap, or an
    // entry that cannot be read. The entries read up to then are kept, so a bad address costs the
    // rest of the list and not the record line.
    std::string text;
    std::uint64_t i = 0;
    T entry{};
    for (; i < count && i < kRecordedEntries && get_entry(address, static_cast<std::size_t>(i), &entry); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(entry);
    }
    // Nothing was read: the count was 0, or the address was null or unmapped at its start. The key
    // is then left out altogether, not written with an empty value.
    if (i == 0) {
        return;
    }
    // The dots mark both a list cut at the cap and one whose tail could not be read. A count of 70
    // gives 64 values and ",..."; a count of 3 with an unreadable second entry gives "7,..." if
    // the first is 7.
    if (count > i) {
        text += ",...";
    }
    call.add_text(key, text.c_str(), text.size());
}

// An atomic commit carries four lists. objs and count_props run in parallel, one entry per object;
// props and values run in parallel too, but flat, with the properties of the first object followed
// by those of the second. Their length is not in the struct and has to be summed from count_props.
void atomic_fields(Call& call, const drm_mode_atomic& commit) {
    call.add_hex("flags", commit.flags);
    call.add("count_objs", commit.count_objs);
    list_field<std::uint32_t>(call, "objs", commit.objs_ptr, commit.count_objs);
    list_field<std::uint32_t>(call, "count_props", commit.count_props_ptr, commit.count_objs);
    // Counts of 3 and 2 make a total of 5, so five property ids and five values are listed. The
    // sum is 64 bits wide because the counts are the client's own 32-bit numbers, unchecked here,
    // and could wrap a narrower one. It covers the counts that can be read, up to the cap.
    std::uint64_t total = 0;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0;
         i < commit.count_objs && i < kRecordedEntries && get_entry(commit.count_props_ptr, i, &count); ++i) {
        total += count;
    }
    list_field<std::uint32_t>(call, "props", commit.props_ptr, total);
    list_field<std::uint64_t>(call, "values", commit.prop_values_ptr, total);
    // The kernel refuses a commit whose reserved field is not zero, so the field shows up in the
    // record exactly when it explains a refusal.
    if (commit.reserved != 0) {
        call.add("reserved", commit.reserved);
    }
}

// Shared by SETCRTC and by mode blobs, so both spell a mode with the same keys. The clock is in
// kHz, and the refresh rate follows from the fields here: 62400 with totals of 800 by 1300 is
// 62400000 / 1040000 = 60 frames a second.
void mode_fields(Call& call, const drm_mode_modeinfo& m) {
    call.add("hdisplay", m.hdisplay);
    call.add("vdisplay", m.vdisplay);
    call.add("htotal", m.htotal);
    call.add("vtotal", m.vtotal);
    call.add("hsync_start", m.hsync_start);
    call.add("vsync_start", m.vsync_start);
    call.add("clock", m.clock);
}

}  // namespace

// ARG must not be null and must point to the whole struct that the request number implies: it is
// read directly, while lists it points to go through get_entry. Call this before the handler runs,
// since handlers answer in the same struct and would overwrite the input.
void describe_request(unsigned long request, const void* arg, Call& call) {
    switch (request) {
    case DRM_IOCTL_SET_CLIENT_CAP: {
        const auto* cap = static_cast<const drm_set_client_cap*>(arg);
        call.add("capability", cap->capability);
        call.add("value", cap->value);
        break;
    }
    case DRM_IOCTL_GET_CAP:
        call.add("capability", static_cast<const drm_get_cap*>(arg)->capability);
        break;
    case DRM_IOCTL_MODE_GETCONNECTOR:
        call.add("connector_id", static_cast<const drm_mode_get_connector*>(arg)->connector_id);
        break;
    case DRM_IOCTL_MODE_GETENCODER:
        call.add("encoder_id", static_cast<const drm_mode_get_encoder*>(arg)->encoder_id);
        break;
    case DRM_IOCTL_MODE_GETCRTC:
        call.add("crtc_id", static_cast<const drm_mode_crtc*>(arg)->crtc_id);
        break;
    case DRM_IOCTL_MODE_SETCRTC: {
        const auto* crtc = static_cast<const drm_mode_crtc*>(arg);
        call.add("crtc_id", crtc->crtc_id);
        call.add("fb_id", crtc->fb_id);
        call.add("x", crtc->x);
        call.add("y", crtc->y);
        call.add("count_connectors", crtc->count_connectors);
        call.add("mode_valid", crtc->mode_valid);
        // Recorded whatever mode_valid says, so with mode_valid 0 these are just the bytes the
        // client left there.
        mode_fields(call, crtc->mode);
        break;
    }
    case DRM_IOCTL_MODE_CREATE_DUMB: {
        const auto* dumb = static_cast<const drm_mode_create_dumb*>(arg);
        call.add("width", dumb->width);
        call.add("height", dumb->height);
        call.add("bpp", dumb->bpp);
        call.add_hex("flags", dumb->flags);
        break;
    }
    case DRM_IOCTL_MODE_MAP_DUMB:
        call.add("handle", static_cast<const drm_mode_map_dumb*>(arg)->handle);
        break;
    case DRM_IOCTL_MODE_DESTROY_DUMB:
        call.add("handle", static_cast<const drm_mode_destroy_dumb*>(arg)->handle);
        break;
    case DRM_IOCTL_GEM_CLOSE:
        call.add("handle", static_cast<const drm_gem_close*>(arg)->handle);
        break;
    case DRM_IOCTL_OMAP_GEM_NEW: {
        const auto* gem = static_cast<const drm_omap_gem_new*>(arg);
        call.add_hex("flags", gem->flags);
        // size is a union, and the tiling flags tell which member the client filled. Read the
        // wrong way, a tiled 720 by 1280 would show on a little-endian machine as 1280 * 65536 +
        // 720 = 83886800 bytes.
        if ((gem->flags & OMAP_BO_TILED_MASK) != 0) {
            call.add("width", gem->size.tiled.width);
            call.add("height", gem->size.tiled.height);
        } else {
            call.add("bytes", gem->size.bytes);
        }
        break;
    }
    case DRM_IOCTL_OMAP_GEM_INFO:
        call.add("handle", static_cast<const drm_omap_gem_info*>(arg)->handle);
        break;
    case DRM_IOCTL_MODE_ADDFB: {
        const auto* fb = static_cast<const drm_mode_fb_cmd*>(arg);
        // For ADDFB this field is where the new id is returned, so what is recorded is whatever
        // the client had in it before the call.
        call.add("fb_id", fb->fb_id);
        call.add("width", fb->width);
        call.add("height", fb->height);
        call.add("pitch", fb->pitch);
        call.add("bpp", fb->bpp);
        call.add("depth", fb->depth);
        call.add("handle", fb->handle);
        break;
    }
    case DRM_IOCTL_MODE_ADDFB2: {
        const auto* fb = static_cast<const drm_mode_fb_cmd2*>(arg);
        call.add("width", fb->width);
        call.add("height", fb->height);
        // A fourcc packs four characters, lowest byte first, which hex keeps legible: XR24 is
        // 0x34325258. Of the handles, pitches and offsets the first plane's alone are recorded, so
        // NV12's second plane does not appear.
        call.add_hex("pixel_format", fb->pixel_format);
        call.add("handle", fb->handles[0]);
        call.add("pitch", fb->pitches[0]);
        call.add("offset", fb->offsets[0]);
        break;
    }
    case DRM_IOCTL_MODE_GETPLANERESOURCES: {
        const auto* res = static_cast<const drm_mode_get_plane_res*>(arg);
        // Clients commonly ask twice, first with a count of 0 to learn the size and then with room
        // for the list; the count and the address tell the two calls apart.
        call.add("count_planes", res->count_planes);
        call.add("plane_id_ptr", res->plane_id_ptr);
        break;
    }
    case DRM_IOCTL_MODE_GETPLANE: {
        const auto* plane = static_cast<const drm_mode_get_plane*>(arg);
        call.add("plane_id", plane->plane_id);
        call.add("count_format_types", plane->count_format_types);
        break;
    }
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES: {
        const auto* props = static_cast<const drm_mode_obj_get_properties*>(arg);
        call.add("obj_id", props->obj_id);
        // The kernel's object types are repeated-digit constants, such as 0xcccccccc for a CRTC,
        // easy to recognise in hex.
        call.add_hex("obj_type", props->obj_type);
        call.add("count_props", props->count_props);
        call.add("props_ptr", props->props_ptr);
        call.add("prop_values_ptr", props->prop_values_ptr);
        break;
    }
    case DRM_IOCTL_MODE_GETPROPERTY: {
        const auto* prop = static_cast<const drm_mode_get_property*>(arg);
        call.add("prop_id", prop->prop_id);
        call.add("count_values", prop->count_values);
        call.add("count_enum_blobs", prop->count_enum_blobs);
        call.add("values_ptr", prop->values_ptr);
        call.add("enum_blob_ptr", prop->enum_blob_ptr);
        break;
    }
    case DRM_IOCTL_MODE_OBJ_SETPROPERTY: {
        const auto* set = static_cast<const drm_mode_obj_set_property*>(arg);
        call.add("obj_id", set->obj_id);
        call.add_hex("obj_type", set->obj_type);
        call.add("prop_id", set->prop_id);
        call.add("value", set->value);
        break;
    }
    case DRM_IOCTL_MODE_ATOMIC:
        atomic_fields(call, *static_cast<const drm_mode_atomic*>(arg));
        break;
    case DRM_IOCTL_MODE_PAGE_FLIP: {
        // The plain flip struct has the same layout, with a reserved field where this one has
        // sequence, so one cast serves flips with and without a target.
        const auto* flip = static_cast<const drm_mode_crtc_page_flip_target*>(arg);
        call.add("crtc_id", flip->crtc_id);
        call.add("fb_id", flip->fb_id);
        call.add_hex("flags", flip->flags);
        call.add("sequence", flip->sequence);
        call.add("user_data", flip->user_data);
        break;
    }
    case DRM_IOCTL_WAIT_VBLANK: {
        const auto* wait = static_cast<const drm_wait_vblank*>(arg);
        // The request and the reply share one union, so type and sequence must be taken before the
        // reply replaces them. The type also carries flag bits, hence hex.
        call.add_hex("type", static_cast<std::uint32_t>(wait->request.type));
        call.add("sequence", wait->request.sequence);
        break;
    }
    case DRM_IOCTL_MODE_GETGAMMA:
    case DRM_IOCTL_MODE_SETGAMMA: {
        const auto* lut = static_cast<const drm_mode_crtc_lut*>(arg);
        call.add("crtc_id", lut->crtc_id);
        call.add("gamma_size", lut->gamma_size);
        break;
    }
    case DRM_IOCTL_MODE_DIRTYFB: {
        const auto* dirty = static_cast<const drm_mode_fb_dirty_cmd*>(arg);
        call.add("fb_id", dirty->fb_id);
        call.add_hex("flags", dirty->flags);
        call.add("num_clips", dirty->num_clips);
        break;
    }
    case DRM_IOCTL_MODE_GETFB:
        call.add("fb_id", static_cast<const drm_mode_fb_cmd*>(arg)->fb_id);
        break;
    case DRM_IOCTL_MODE_CREATEPROPBLOB: {
        const auto* blob = static_cast<const drm_mode_create_blob*>(arg);
        call.add("length", blob->length);
        // A blob of a mode's size, as the mode it would be.
        drm_mode_modeinfo mode{};
        // The length is the only test of what the blob holds: a 72-byte color matrix does not
        // match the 68 bytes of a mode. When the data cannot be read, the length stands alone in
        // the record.
        if (blob->length == sizeof mode && get_entry(blob->data, 0, &mode)) {
            mode_fields(call, mode);
            // A name that fills its array has no zero byte at the end, so the array's size is
            // passed as the limit.
            call.add_text("name", mode.name, sizeof mode.name);
        }
        break;
    }
    case DRM_IOCTL_MODE_SETPLANE: {
        const auto* plane = static_cast<const drm_mode_set_plane*>(arg);
        call.add("plane_id", plane->plane_id);
        call.add("crtc_id", plane->crtc_id);
        call.add("fb_id", plane->fb_id);
        // The position is signed, as a plane may start left of or above the screen. Through add,
        // which takes an unsigned value, -10 would become 18446744073709551606.
        call.add_signed("crtc_x", plane->crtc_x);
        call.add_signed("crtc_y", plane->crtc_y);
        call.add("crtc_w", plane->crtc_w);
        call.add("crtc_h", plane->crtc_h);
        // The source rectangle is in 16.16 fixed point and recorded raw: a width of 720 pixels
        // reads 47185920, which is 720 * 65536.
        call.add("src_x", plane->src_x);
        call.add("src_y", plane->src_y);
        call.add("src_w", plane->src_w);
        call.add("src_h", plane->src_h);
        break;
    }
    case DRM_IOCTL_MODE_DESTROYPROPBLOB:
        call.add("blob_id", static_cast<const drm_mode_destroy_blob*>(arg)->blob_id);
        break;
    case DRM_IOCTL_MODE_GETPROPBLOB: {
        const auto* blob = static_cast<const drm_mode_get_blob*>(arg);
        call.add("blob_id", blob->blob_id);
        call.add("length", blob->length);
        break;
    }
    case DRM_IOCTL_MODE_CURSOR:
    case DRM_IOCTL_MODE_CURSOR2: {
        const auto* req = static_cast<const drm_mode_cursor*>(arg);
        call.add_hex("flags", req->flags);
        call.add("crtc_id", req->crtc_id);
        call.add("handle", req->handle);
        break;
    }
    case DRM_IOCTL_MODE_LIST_LESSEES: {
        const auto* list = static_cast<const drm_mode_list_lessees*>(arg);
        call.add("count_lessees", list->count_lessees);
        // The kernel refuses a nonzero pad, so the record keeps it to account for that.
        call.add("pad", list->pad);
        break;
    }
    case DRM_IOCTL_MODE_RMFB:
        // RMFB passes a bare 32-bit id, with no struct around it.
        call.add("fb_id", *static_cast<const std::uint32_t*>(arg));
        break;
    // Other requests add no fields; their record line still has the name, descriptor, number and
    // result.
    default:
        break;
    }
}

}  // namespace omapemu
