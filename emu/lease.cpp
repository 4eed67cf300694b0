// Leases and PRIME, as far as a display server that makes its buffers on a
// lease of no objects needs them: CREATE_LEASE (drm_lease.c), and a buffer
// exported from one file as a descriptor and imported on another
// (drm_prime.c, omap_gem_dmabuf.c).
//
// A lease of objects is not emulated: such a request is refused with
// EINVAL and a warning for the developer, never answered as a success.

#include "emu.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <array>
#include <cerrno>

namespace omapemu {

namespace {

// The requests whose first step looks up a CRTC, connector or plane by the
// id the client gives (drm_mode_object.c: __drm_mode_object_find, which
// finds none of them for a lessee that does not hold it, _drm_lease_held).
// Every object with properties here is one of the three.
constexpr std::array<unsigned long, 15> kLeasedLookups{{
    DRM_IOCTL_MODE_GETCRTC,
    DRM_IOCTL_MODE_SETCRTC,
    DRM_IOCTL_MODE_CURSOR,
    DRM_IOCTL_MODE_CURSOR2,
    DRM_IOCTL_MODE_GETGAMMA,
    DRM_IOCTL_MODE_SETGAMMA,
    DRM_IOCTL_MODE_GETCONNECTOR,
    DRM_IOCTL_MODE_SETPROPERTY,
    DRM_IOCTL_MODE_PAGE_FLIP,
    DRM_IOCTL_MODE_GETPLANE,
    DRM_IOCTL_MODE_SETPLANE,
    DRM_IOCTL_MODE_OBJ_GETPROPERTIES,
    DRM_IOCTL_MODE_OBJ_SETPROPERTY,
    DRM_IOCTL_WAIT_VBLANK,
    DRM_IOCTL_MODE_ATOMIC,
}};

}  // namespace

bool holds_all_objects(const File& file) { return file.lessor_serial == 0; }

int lessee_refusal(const File& file, unsigned long request, const void* arg) {
    if (holds_all_objects(file)) {
        return 0;
    }
    // drm_mode_atomic_ioctl refuses a file without the atomic cap and
    // unknown flags first, then looks its objects up one by one: a commit of
    // none names nothing to refuse.
    if (request == DRM_IOCTL_MODE_ATOMIC) {
        const auto* commit = static_cast<const drm_mode_atomic*>(arg);
        if (!file.atomic || (commit->flags & ~static_cast<std::uint32_t>(DRM_MODE_ATOMIC_FLAGS)) != 0 ||
            commit->count_objs == 0) {
            return 0;
        }
    }
    // drm_vblank.c: drm_wait_vblank_ioctl takes a CRTC's index, not an id,
    // and asks nothing of the lease.
    if (request == DRM_IOCTL_WAIT_VBLANK) {
        return 0;
    }
    for (unsigned long lookup : kLeasedLookups) {
        if (lookup == request) {
            return -ENOENT;
        }
    }
    return 0;
}

int create_lease(Device& dev, File& file, void* arg, Call& call) {
    auto* cl = static_cast<drm_mode_create_lease*>(arg);
    // drm_lease.c: drm_mode_create_lease_ioctl.
    if (cl->flags != 0 && (cl->flags & ~static_cast<std::uint32_t>(O_CLOEXEC | O_NONBLOCK)) != 0) {
        return -EINVAL;
    }
    if (!holds_all_objects(file)) {
        return -EINVAL;  // no sub-leases
    }
    if (cl->object_count != 0) {
        warn("CREATE_LEASE of %u objects: only leases of none are emulated", cl->object_count);
        return -EINVAL;
    }
    auto lessee = std::make_shared<File>();
    // drm_lease.c: the clone of the lessor's file is made a master of its own,
    // authenticated; idr_alloc from 1 numbers the lessees.
    lessee->is_master = true;
    lessee->pid = file.pid;
    lessee->lessor_serial = file.serial;
    lessee->lessee_id = dev.next_lessee_id++;
    int fd = add_file(dev, lessee, (cl->flags & O_CLOEXEC) != 0);
    if (fd < 0) {
        return -errno;
    }
    cl->fd = static_cast<std::uint32_t>(fd);
    cl->lessee_id = lessee->lessee_id;
    call.add("out_fd", cl->fd);
    call.add("out_lessee_id", cl->lessee_id);
    return 0;
}

bool lessor_is_master(const Device& dev, const File& file) {
    // drm_auth.c: drm_is_current_master_locked, drm_lease_owner: a lessee's
    // master is current while its lessor's is.
    return file.is_master && !holds_all_objects(file) && dev.master != nullptr &&
           dev.master->serial == file.lessor_serial;
}

int prime_handle_to_fd(Device& dev, File& file, void* arg, Call& call) {
    auto* prime = static_cast<drm_prime_handle*>(arg);
    // drm_prime.c: drm_prime_handle_to_fd_ioctl, drm_gem_prime_handle_to_fd.
    if ((prime->flags & ~static_cast<std::uint32_t>(DRM_CLOEXEC | DRM_RDWR)) != 0) {
        return -EINVAL;
    }
    auto it = file.handles.find(prime->handle);
    if (it == file.handles.end()) {
        return -ENOENT;
    }
    // A descriptor of its own stands for the dma-buf; each export gives a new one.
    int fd = memfd_create("omapemu-dmabuf", (prime->flags & DRM_CLOEXEC) != 0 ? MFD_CLOEXEC : 0U);
    if (fd < 0) {
        return -errno;
    }
    fd = move_high(fd);
    dev.dmabufs[fd] = it->second;
    if ((prime->flags & DRM_RDWR) == 0) {
        dev.read_only_dmabufs.insert(fd);
    } else {
        dev.read_only_dmabufs.erase(fd);
    }
    file.prime[it->second] = prime->handle;
    prime->fd = fd;
    call.add("out_fd", static_cast<std::uint32_t>(fd));
    return 0;
}

int prime_fd_to_handle(Device& dev, File& file, void* arg, Call& call) {
    auto* prime = static_cast<drm_prime_handle*>(arg);
    // drm_prime.c: drm_gem_prime_fd_to_handle. dma_buf_get: EBADF for a
    // descriptor that is not open; EINVAL for one that is no dma-buf.
    auto it = dev.dmabufs.find(prime->fd);
    if (it == dev.dmabufs.end()) {
        return fcntl(prime->fd, F_GETFD) < 0 ? -EBADF : -EINVAL;
    }
    // The handle this file already has for it (drm_prime_lookup_buf_handle),
    // else a new one: omap_gem_dmabuf.c: omap_gem_prime_import takes the
    // device's own object back as it is, tiled or not.
    auto known = file.prime.find(it->second);
    if (known != file.prime.end()) {
        prime->handle = known->second;
    } else {
        prime->handle = new_handle(file, it->second);
        file.prime[it->second] = prime->handle;
    }
    call.add("out_handle", prime->handle);
    return 0;
}

}  // namespace omapemu
