// The node's place in sysfs. Programs that find their DRM device through
// udev (weston, wlroots, Qt's device discovery) read it from /sys, and
// libudev takes a directory for a device only where statfs says sysfs. A
// private mount namespace can hold a tmpfs at /sys with the node's entry
// (emu/omapemu-sysfs builds it); with OMAPEMU_SYSFS naming that mount
// point, every file of that filesystem is reported as sysfs, as the kernel
// reports its own (fs/sysfs/mount.c, SYSFS_MAGIC). Without it nothing here
// changes an answer.

#include "next.h"

#include <cstdlib>
#include <cstring>

#include <linux/magic.h>
#include <sys/statfs.h>

namespace {

using statfs_fn = int (*)(const char*, struct statfs*);
using statfs64_fn = int (*)(const char*, struct statfs64*);
using fstatfs_fn = int (*)(int, struct statfs*);
using fstatfs64_fn = int (*)(int, struct statfs64*);

// The filesystem id of the mount OMAPEMU_SYSFS names, read once.
// 0: not read yet, 1: read and valid, 2: not set or not readable.
int sysfs_state;
fsid_t sysfs_id;

bool is_stand_in(const fsid_t& id) {
    int state = __atomic_load_n(&sysfs_state, __ATOMIC_ACQUIRE);
    if (state == 0) {
        const char* root = std::getenv("OMAPEMU_SYSFS");
        struct statfs64 st {};
        OMAPEMU_NEXT(statfs64_fn, "statfs64");
        state = 2;
        if (root != nullptr && root[0] != '\0' && omapemu::call_next(next, root, &st) == 0) {
            sysfs_id = st.f_fsid;
            state = 1;
        }
        __atomic_store_n(&sysfs_state, state, __ATOMIC_RELEASE);
    }
    return state == 1 && std::memcmp(&id, &sysfs_id, sizeof id) == 0;
}

template <typename Stat>
int as_sysfs(int ret, Stat* st) {
    if (ret == 0 && st != nullptr && is_stand_in(st->f_fsid)) {
        st->f_type = SYSFS_MAGIC;
    }
    return ret;
}

}  // namespace

OMAPEMU_EXPORT int statfs(const char* path, struct statfs* st) noexcept {
    OMAPEMU_NEXT(statfs_fn, "statfs");
    return as_sysfs(omapemu::call_next(next, path, st), st);
}

OMAPEMU_EXPORT int statfs64(const char* path, struct statfs64* st) noexcept {
    OMAPEMU_NEXT(statfs64_fn, "statfs64");
    return as_sysfs(omapemu::call_next(next, path, st), st);
}

OMAPEMU_EXPORT int fstatfs(int fd, struct statfs* st) noexcept {
    OMAPEMU_NEXT(fstatfs_fn, "fstatfs");
    return as_sysfs(omapemu::call_next(next, fd, st), st);
}

OMAPEMU_EXPORT int fstatfs64(int fd, struct statfs64* st) noexcept {
    OMAPEMU_NEXT(fstatfs64_fn, "fstatfs64");
    return as_sysfs(omapemu::call_next(next, fd, st), st);
}
