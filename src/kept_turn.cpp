// The turn kept through a refused SETCRTC. omapdrm puts a plane that was
// shown and is turned off back at rotate-0 (SETCRTC without a framebuffer,
// RMFB, a client's exit), and a console's linear buffer on the primary plane
// holds it there: the kernel's viewport check then refuses the client's
// landscape framebuffer (ENOSPC). Only then, when the primary plane is found
// without its quarter turn, the library takes that plane off, sets it to 270
// degrees and makes the client's SETCRTC once more. A SETCRTC the kernel
// accepts costs one comparison more; this path only runs where the library
// would otherwise leave the client's picture unshown.
//
// With ROTATE_ALL, the other way too: a client that leaves puts back the
// framebuffer it found (a console's, made for the panel as it stands), and
// the primary the library turned refuses it (ENOSPC). When that framebuffer
// fits the mode unturned, the turn is taken off the plane and the SETCRTC
// made again, so the display is left as the client found it.

#include "shim.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace shim {

namespace {

using namespace drm_commands;

constexpr unsigned kCrtcCapacity = 16;

// The index of the CRTC in the kernel's list, as possible_crtcs counts it; -1
// when it is not among the first kCrtcCapacity.
int crtc_index(int fd, std::uint32_t crtc_id) {
    std::array<std::uint32_t, kCrtcCapacity> crtcs{};
    drm_mode_card_res res{};
    res.crtc_id_ptr = address_of(crtcs.data());
    res.count_crtcs = kCrtcCapacity;
    if (own_request(fd, kGetResources, &res) != 0) {
        return -1;
    }
    const std::uint32_t listed = res.count_crtcs < kCrtcCapacity ? res.count_crtcs : kCrtcCapacity;
    for (std::uint32_t i = 0; i < listed; ++i) {
        if (crtcs[i] == crtc_id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The first primary plane the CRTC can drive: its id, 0 for none listed.
// *overlays_only: the list was read whole and held overlays only, which is
// all a descriptor without the universal-planes cap is shown.
std::uint32_t find_primary(int fd, std::uint32_t crtc_bit, PlaneState* state, bool* overlays_only) {
    *overlays_only = false;
    std::array<std::uint32_t, kPlaneCapacity> planes{};
    drm_mode_get_plane_res res{};
    res.count_planes = kPlaneCapacity;
    res.plane_id_ptr = address_of(planes.data());
    if (own_request(fd, kGetPlaneResources, &res) != 0) {
        return 0;
    }
    // The kernel fills at most the capacity and reports the full count.
    const std::uint32_t listed = res.count_planes < kPlaneCapacity ? res.count_planes : kPlaneCapacity;
    bool only = listed == res.count_planes;
    for (std::uint32_t i = 0; i < listed; ++i) {
        PlaneState plane{};
        if (!read_plane(fd, planes[i], &plane)) {
            return 0;
        }
        if (plane.primary && (plane.possible_crtcs & crtc_bit) != 0) {
            *state = plane;
            return planes[i];
        }
        only = only && plane.overlay;
    }
    *overlays_only = only;
    return 0;
}

bool set_universal_planes(int fd, std::uint64_t value) {
    drm_set_client_cap cap{};
    cap.capability = kClientCapUniversalPlanes;
    cap.value = value;
    return own_request(fd, kSetClientCap, &cap) == 0;
}

// Returns true when the primary plane lacked its turn and has it now.
bool restore_turn(int fd, std::uint32_t crtc_id) {
    PlaneState state{};
    bool lent_cap = false;
    const std::uint32_t plane = crtc_primary(fd, crtc_id, &state, &lent_cap);
    bool turned = false;
    // A primary with its quarter turn was refused for another reason.
    if (plane != 0 && state.rotation_prop != 0 && !has_quarter_turn(state.rotation)) {
        const int ret = turn_plane(fd, plane, state, TakeOff::first);
        if (ret == 0) {
            std::printf("setcrtc refused: primary plane %d was at rotation %llu, turned to 270\n", to_int(plane),
                        static_cast<unsigned long long>(state.rotation));
            note_turned(fd, plane, crtc_id, state.rotation);
            turned = true;
        } else {
            std::printf("setcrtc refused: turning primary plane %d to 270 failed: %d %d\n", to_int(plane), -1, -ret);
        }
    }
    give_back_cap(fd, lent_cap);
    return turned;
}

// The framebuffer's size, the handle GETFB makes for the caller closed at once.
bool framebuffer_size(int fd, std::uint32_t fb_id, std::uint32_t* width, std::uint32_t* height) {
    drm_mode_fb_cmd fb{};
    fb.fb_id = fb_id;
    if (own_request(fd, kGetFb, &fb) != 0) {
        return false;
    }
    if (fb.handle != 0) {
        drm_gem_close gem{};
        gem.handle = fb.handle;
        own_request(fd, kGemClose, &gem);
    }
    *width = fb.width;
    *height = fb.height;
    return true;
}

// Returns true when the primary had the turn, the framebuffer fits CRTC's
// mode without it, and the turn is off now.
bool take_turn_off(int fd, const drm_mode_crtc* crtc) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (!framebuffer_size(fd, crtc->fb_id, &width, &height) || std::uint64_t{crtc->x} + crtc->mode.hdisplay > width ||
        std::uint64_t{crtc->y} + crtc->mode.vdisplay > height) {
        return false;
    }
    PlaneState state{};
    bool lent_cap = false;
    const std::uint32_t plane = crtc_primary(fd, crtc->crtc_id, &state, &lent_cap);
    bool off = false;
    if (plane != 0 && state.rotation_prop != 0 && has_quarter_turn(state.rotation)) {
        // Off first: what it shows now is what the turn was for.
        off = set_plane_rotation(fd, plane, state, kRotate0 | (state.rotation & kReflectMask), TakeOff::first) == 0;
        if (off) {
            std::printf(
                "setcrtc refused: framebuffer %d fits the mode unturned, primary plane %d set from rotation "
                "%llu to %llu\n",
                to_int(crtc->fb_id), to_int(plane), static_cast<unsigned long long>(state.rotation),
                static_cast<unsigned long long>(kRotate0 | (state.rotation & kReflectMask)));
            forget_shown_planes();
        }
    }
    give_back_cap(fd, lent_cap);
    return off;
}

}  // namespace

// The plane's type ("Primary" by its enumeration's name), CRTCs, framebuffer
// and rotation, as the kernel has them now. The plane's own rotation: the
// CRTC's, on omapdrm, is a copy that keeps the turn after the plane lost it.
bool read_plane(int fd, std::uint32_t plane, PlaneState* state) {
    drm_mode_get_plane get{};
    get.plane_id = plane;
    if (own_request(fd, kGetPlane, &get) != 0) {
        return false;
    }
    state->possible_crtcs = get.possible_crtcs;
    state->fb_id = get.fb_id;

    auto note = [state](std::uint32_t id, std::uint64_t value, const drm_mode_get_property& prop,
                        const drm_mode_property_enum* enums) {
        if (name_is(prop.name, "type")) {
            const std::uint32_t count = prop.count_enum_blobs < kEnumCapacity ? prop.count_enum_blobs : kEnumCapacity;
            for (std::uint32_t e = 0; e < count; ++e) {
                state->primary = state->primary || (name_is(enums[e].name, "Primary") && enums[e].value == value);
                state->overlay = state->overlay || (name_is(enums[e].name, "Overlay") && enums[e].value == value);
            }
        } else if (name_is(prop.name, "rotation") && state->rotation_prop == 0) {
            state->rotation_prop = id;
            state->rotation = value;
            // A bitmask's enumerations are bit numbers; all or none are listed.
            if (prop.count_enum_blobs <= kEnumCapacity) {
                for (std::uint32_t e = 0; e < prop.count_enum_blobs; ++e) {
                    if (enums[e].value < 8) {
                        state->supported = static_cast<std::uint8_t>(state->supported | (1U << enums[e].value));
                    }
                }
            }
        }
        return false;
    };
    int ret = 0;
    return walk_plane_properties(fd, plane, &ret, note) == PropertyWalk::done;
}

// Legacy requests only: they need no atomic cap (which the core refuses to
// some processes), and list the primary with the universal-planes cap alone.
std::uint32_t crtc_primary(int fd, std::uint32_t crtc_id, PlaneState* state, bool* lent_cap) {
    *lent_cap = false;
    const int index = crtc_index(fd, crtc_id);
    if (index < 0 || index >= 32) {
        return 0;
    }
    const std::uint32_t crtc_bit = std::uint32_t{1} << static_cast<unsigned>(index);
    bool overlays_only = false;
    std::uint32_t plane = find_primary(fd, crtc_bit, state, &overlays_only);
    // Overlays only: the descriptor has no universal-planes cap (the pass
    // never ran on it). It gets the cap for this, and loses it after; a
    // descriptor that may have it keeps it as it is.
    if (plane == 0 && overlays_only && set_universal_planes(fd, 1)) {
        *lent_cap = true;
        plane = find_primary(fd, crtc_bit, state, &overlays_only);
    }
    return plane;
}

void give_back_cap(int fd, bool lent_cap) {
    if (lent_cap) {
        set_universal_planes(fd, 0);
    }
}

int set_plane_rotation(int fd, std::uint32_t plane, const PlaneState& state, std::uint64_t value, TakeOff take_off) {
    drm_mode_obj_set_property set{};
    set.value = value;
    set.prop_id = state.rotation_prop;
    set.obj_id = plane;
    set.obj_type = kObjectPlane;
    const bool shown = state.fb_id != 0;
    int ret = take_off == TakeOff::first && shown ? -1 : own_request(fd, kObjSetProperty, &set);
    if (ret == 0 || take_off == TakeOff::never || !shown) {
        return ret;
    }
    // Off, then set: a shown linear buffer refuses the turn (omapdrm), or
    // a buffer its turned source does not fit (the helpers' viewport), and
    // omapdrm resets the turn of a plane it turns off.
    drm_mode_set_plane off{};
    off.plane_id = plane;
    ret = own_request(fd, kSetPlane, &off);
    return ret == 0 ? own_request(fd, kObjSetProperty, &set) : ret;
}

int turn_plane(int fd, std::uint32_t plane, const PlaneState& state, TakeOff take_off) {
    return set_plane_rotation(fd, plane, state, kRotate270 | (state.rotation & kReflectMask), take_off);
}

__attribute__((noinline, cold)) int set_crtc_refused(int fd, unsigned long request, drm_mode_crtc* crtc, ioctl_fn next,
                                                     int caller_errno, int ret) {
    // fb_id -1 (the framebuffer shown now) would be gone with the plane taken off.
    if (errno != ENOSPC || crtc->mode_valid == 0 || crtc->fb_id == 0 || crtc->fb_id == UINT32_MAX ||
        shim_libc_ioctl == nullptr) {
        return ret;
    }
    const int kernel_errno = errno;
    if (!restore_turn(fd, crtc->crtc_id) && (rotate_all == 0 || !take_turn_off(fd, crtc))) {
        errno = kernel_errno;
        return ret;
    }
    errno = caller_errno;
    return next(fd, request, crtc);
}

}  // namespace shim
