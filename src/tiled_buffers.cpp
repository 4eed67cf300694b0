// Dumb buffers: every CREATE_DUMB is served with a tiled omapdrm scan-out
// buffer, and each allocation is followed by the rotation pass, which sets
// every plane's "rotation" to 270 degrees.

#include "shim.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace shim {

namespace {

using namespace drm_commands;

constexpr unsigned kTiledWidth = 8192;
// omapdrm rounds a tiled height up to its 32-row slots in a 16-bit field
// (omap_dmm_tiler.c:tiler_align): above this it wraps to 0 rows and the
// object to 0 bytes.
constexpr std::uint32_t kMaxTiledHeight = 0x10000 - 32;

// One plane's rotation set to 270 degrees: an atomic commit of its own, or,
// where the kernel refused the atomic cap, the legacy property request.
int set_rotation(int fd, std::uint32_t plane, std::uint32_t prop_id, bool atomic) {
    if (!atomic) {
        drm_mode_obj_set_property set{};
        set.value = kRotate270;
        set.prop_id = prop_id;
        set.obj_id = plane;
        set.obj_type = kObjectPlane;
        return own_request(fd, kObjSetProperty, &set);
    }
    std::uint32_t count_props = 1;
    std::uint64_t value = kRotate270;
    drm_mode_atomic commit{};
    commit.flags = kAtomicNonblock;
    commit.count_objs = 1;
    commit.objs_ptr = address_of(&plane);
    commit.count_props_ptr = address_of(&count_props);
    commit.props_ptr = address_of(&prop_id);
    commit.prop_values_ptr = address_of(&value);
    return own_request(fd, kAtomic, &commit);
}

void rotation_pass(int fd) {
    drm_set_client_cap cap{};
    cap.capability = kClientCapAtomic;
    cap.value = 1;
    // The core refuses the atomic cap to a process named like an X server
    // (EOPNOTSUPP); without it every commit would fail, so the pass lists
    // the planes with the universal-planes cap and sets each property alone.
    const bool atomic = own_request(fd, kSetClientCap, &cap) == 0;
    if (!atomic) {
        cap.capability = kClientCapUniversalPlanes;
        own_request(fd, kSetClientCap, &cap);
    }

    std::array<std::uint32_t, kPlaneCapacity> planes{};
    drm_mode_get_plane_res res{};
    res.count_planes = kPlaneCapacity;
    res.plane_id_ptr = address_of(planes.data());
    if (own_request(fd, kGetPlaneResources, &res) != 0) {
        res.count_planes = 0;  // a failed query filled nothing
    }
    std::printf("   found %d plane resources\n", to_int(res.count_planes));

    // The kernel fills at most the capacity and reports the full count.
    const std::uint32_t listed = res.count_planes < kPlaneCapacity ? res.count_planes : kPlaneCapacity;
    for (std::uint32_t i = 0; i < listed; ++i) {
        std::uint32_t plane = planes[i];
        std::printf("        setting rotation for plane %d\n", to_int(plane));
        std::uint64_t was = 0;
        std::uint64_t fb = 1;  // shown, unless the plane says otherwise
        int prop = rotation_property(fd, plane, &was, &fb);
        if (prop < 0) {
            continue;
        }
        std::printf("rotate prop for plane %d: %d\n", to_int(plane), prop);
        // With ROTATE_ALL a plane is turned where it is shown (SETCRTC,
        // SETPLANE, page flips, commits), so the pass commits only for a
        // plane that shows something and is not at the turn: a nonblocking
        // commit holds its CRTC until the next frame even when it changes
        // nothing, so a program allocating while it shows (kmssink) would
        // have its next flip refused (EBUSY); and a plane turned that
        // nothing shows keeps the turn after a client killed by a signal,
        // where the library cannot give it back.
        if (rotate_all != 0 && (was == kRotate270 || fb == 0)) {
            continue;
        }
        int ret = set_rotation(fd, plane, static_cast<std::uint32_t>(prop), atomic);
        if (ret != 0) {
            std::printf("rotate set for plane %d failed: %d %d\n", to_int(plane), -1, -ret);
        } else if (!has_quarter_turn(was)) {
            note_turned(fd, plane, 0, was);
        }
    }
}

}  // namespace

int serve_create_dumb(int fd, drm_mode_create_dumb* dumb, int caller_errno) {
    if (shim_libc_ioctl == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    std::printf("intercept create_dumb %ux%ux%u\n", dumb->width, dumb->height, dumb->bpp);

    // Answering with a size for rows that were never allocated would invite
    // writes past the buffer.
    if (dumb->height > kMaxTiledHeight) {
        errno = EINVAL;
        return -1;
    }

    std::uint32_t bytes_per_pixel = 4;
    std::uint32_t flags = kBoTiled32 | kBoWc | kBoScanout;
    if (dumb->bpp == 16) {
        bytes_per_pixel = 2;
        flags = kBoTiled16 | kBoWc | kBoScanout;
    } else if (dumb->bpp != 32) {
        std::printf("unsupported bpp %d!\n", to_int(dumb->bpp));
    }

    drm_omap_gem_new gem{};
    gem.size.tiled.width = kTiledWidth;
    gem.size.tiled.height = static_cast<std::uint16_t>(dumb->height);
    gem.flags = flags;
    const int gem_result = own_request(fd, kOmapGemNew, &gem);

    dumb->handle = gem.handle;
    dumb->pitch = kTiledWidth * bytes_per_pixel;
    dumb->size = static_cast<std::uint32_t>(dumb->pitch * dumb->height);
    std::printf("   created tiled buffer with handle %u\n", dumb->handle);

    rotation_pass(fd);

    // The client sees the allocation's own answer; the pass leaves errno alone.
    errno = gem_result == 0 ? caller_errno : -gem_result;
    return gem_result == 0 ? 0 : -1;
}

}  // namespace shim

// get_rotation_property_key, and the value the property has (VALUE).
int shim::rotation_property(int fd, std::uint32_t plane_id, std::uint64_t* value, std::uint64_t* fb) {
    using namespace drm_commands;
    init();
    if (shim_libc_ioctl == nullptr) {
        errno = ENOSYS;
        return -1;
    }

    int found = -1;
    auto match = [&found, value, fb](std::uint32_t id, std::uint64_t has, const drm_mode_get_property& prop,
                                     const drm_mode_property_enum*) {
        if (fb != nullptr && name_is(prop.name, "FB_ID")) {
            *fb = has;
        }
        if (!name_is(prop.name, "rotation")) {
            return false;
        }
        found = static_cast<int>(id);
        *value = has;
        return true;
    };
    int ret = 0;
    PropertyWalk walk = walk_plane_properties(fd, plane_id, &ret, match);
    // A failed query answers as libc's ioctl did: -1 with the kernel's errno.
    if (walk == PropertyWalk::list_failed || walk == PropertyWalk::query_failed) {
        std::printf(
            "get_rotation_property_key %s failed: %d\n",
            walk == PropertyWalk::list_failed ? "DRM_IOCTL_MODE_OBJ_GETPROPERTIES" : "DRM_IOCTL_MODE_GETPROPERTY", -1);
        errno = -ret;
        return -1;
    }
    if (found >= 0) {
        return found;
    }
    std::puts("get_rotation_property_key: no rotation");
    return -1;
}

extern "C" int get_rotation_property_key(int fd, std::uint32_t plane_id) {
    std::uint64_t value = 0;
    return shim::rotation_property(fd, plane_id, &value);
}
