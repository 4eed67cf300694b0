// Who may change what the display shows: the DRM core's master, as
// drm_auth.c keeps it, the requests drm_ioctl.c's table marks DRM_MASTER,
// and the lessees a master can list (drm_lease.c). The leases a master
// makes (lease.cpp) are not listed: MODE_LIST_LESSEES answers none.

#include "emu.h"

#include <array>
#include <cerrno>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace omapemu {

namespace {

// drm_ioctl.c: drm_ioctls[], the requests flagged DRM_MASTER. omapdrm's own
// (omap_drv.c: ioctls[]) are DRM_RENDER_ALLOW but OMAP_SET_PARAM, which the
// device does not know.
constexpr std::array<unsigned long, 13> kMasterOnly{{
    DRM_IOCTL_AUTH_MAGIC,
    DRM_IOCTL_MODE_SETCRTC,
    DRM_IOCTL_MODE_SETPLANE,
    DRM_IOCTL_MODE_CURSOR,
    DRM_IOCTL_MODE_CURSOR2,
    DRM_IOCTL_MODE_SETGAMMA,
    DRM_IOCTL_MODE_SETPROPERTY,
    DRM_IOCTL_MODE_PAGE_FLIP,
    DRM_IOCTL_MODE_DIRTYFB,
    DRM_IOCTL_MODE_OBJ_SETPROPERTY,
    DRM_IOCTL_MODE_ATOMIC,
    DRM_IOCTL_MODE_LIST_LESSEES,
    DRM_IOCTL_MODE_CREATE_LEASE,
}};

// capable(CAP_SYS_ADMIN), as the kernel asks it of the calling process.
bool capable_sys_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0) {
        return false;
    }
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

// drm_auth.c: drm_is_current_master_locked. A file that is master holds a
// master of its own, so "its master is the device's" is "it is the device's".
bool current_master(const Device& dev, const File& file) { return file.is_master && dev.master == &file; }

// drm_auth.c: drm_set_master, drm_new_set_master.
void make_master(Device& dev, File& file) {
    dev.master = &file;
    file.is_master = true;
    file.was_master = true;
}

// drm_auth.c: drm_master_check_perm. Who was master may set and drop it
// again from the process that opened it; anyone else needs CAP_SYS_ADMIN.
int check_perm(const File& file) {
    if (file.was_master && file.pid == getpid()) {
        return 0;
    }
    return capable_sys_admin() ? 0 : -EACCES;
}

}  // namespace

void open_master(Device& dev, File& file) {
    file.pid = getpid();
    // drm_auth.c: drm_master_open. The first opener, while nobody is master, is.
    if (dev.master == nullptr) {
        make_master(dev, file);
    }
}

void release_master(Device& dev, const File& file) {
    // drm_auth.c: drm_master_release, which takes the file's magic out too.
    if (file.magic != 0) {
        auto it = dev.magics.find(file.magic);
        if (it != dev.magics.end() && it->second == &file) {
            dev.magics.erase(it);
        }
    }
    if (current_master(dev, file)) {
        dev.master = nullptr;
    }
}

int permit(Device& dev, File& file, unsigned long request) {
    // drm_file.c: drm_file_update_pid. A descriptor handed on belongs to its
    // new process from its next request, but a master's stays its opener's.
    if (!file.was_master) {
        file.pid = getpid();
    }
    // drm_ioctl.c: drm_ioctl_permit, DRM_MASTER.
    for (unsigned long only : kMasterOnly) {
        if (only == request) {
            return current_master(dev, file) || lessor_is_master(dev, file) ? 0 : -EACCES;
        }
    }
    return 0;
}

int set_master(Device& dev, File& file, void*, Call&) {
    // drm_auth.c: drm_setmaster_ioctl.
    int ret = check_perm(file);
    if (ret != 0 || current_master(dev, file) || lessor_is_master(dev, file)) {
        return ret;
    }
    if (dev.master != nullptr) {
        return -EBUSY;
    }
    make_master(dev, file);
    return 0;
}

int drop_master(Device& dev, File& file, void*, Call&) {
    // drm_auth.c: drm_dropmaster_ioctl.
    int ret = check_perm(file);
    if (ret != 0) {
        return ret;
    }
    // A lessee may not drop its lease's master.
    if (!current_master(dev, file) || !holds_all_objects(file)) {
        return -EINVAL;
    }
    dev.master = nullptr;
    return 0;
}

int get_magic(Device& dev, File& file, void* arg, Call& call) {
    // drm_auth.c: drm_getmagic. One magic per file, kept once it has one.
    auto* auth = static_cast<drm_auth*>(arg);
    if (file.magic == 0) {
        file.magic = dev.next_magic++;
        dev.magics[file.magic] = &file;
    }
    auth->magic = file.magic;
    call.add("magic", file.magic);
    return 0;
}

int auth_magic(Device& dev, File&, void* arg, Call&) {
    // drm_auth.c: drm_authmagic. The master takes a magic out of its map;
    // one it does not hold (0 among them) is EINVAL. libdrm's drmIsMaster
    // asks with 0: EINVAL for the master, EACCES (drm_ioctl_permit) for
    // anyone else.
    const auto* auth = static_cast<const drm_auth*>(arg);
    auto it = dev.magics.find(auth->magic);
    if (it == dev.magics.end()) {
        return -EINVAL;
    }
    dev.magics.erase(it);
    return 0;
}

int list_lessees(Device&, File&, void* arg, Call& call) {
    // drm_lease.c: drm_mode_list_lessees_ioctl. Nothing is written to the
    // list when there is nobody to list.
    auto* req = static_cast<drm_mode_list_lessees*>(arg);
    if (req->pad != 0) {
        return -EINVAL;
    }
    req->count_lessees = 0;
    call.add("out_count_lessees", 0);
    return 0;
}

}  // namespace omapemu
