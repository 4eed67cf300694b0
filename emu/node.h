// How the node looks to the stat family: a character device 226:0 (the DRM
// major, the first card) in a directory that exists. Shared by the entry
// points of each structure layout (node.cpp, node_time64.cpp).
#pragma once

#include "emu.h"
#include "next.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace omapemu::node {

constexpr unsigned kDrmMajor = 226;
constexpr unsigned kCardMinor = 0;
constexpr unsigned kVideoGroup = 44;  // Debian's "video", owner of the DRM nodes

enum class Target { node, directory, other };

inline Target classify(const char* path) {
    if (path == nullptr) {
        return Target::other;
    }
    std::string node = node_path();
    if (node == path) {
        return Target::node;
    }
    std::size_t slash = node.rfind('/');
    if (slash != std::string::npos && slash > 0 && node.compare(0, slash, path) == 0 && path[slash] == '\0') {
        return Target::directory;
    }
    return Target::other;
}

// A path as openat resolves it: only absolute ones and those relative to
// the working directory can name the node.
inline Target classify_at(int dirfd, const char* path) {
    if (path == nullptr || (path[0] != '/' && dirfd != AT_FDCWD)) {
        return Target::other;
    }
    return classify(path);
}

template <typename Stat>
void fill(Stat* st, bool directory) {
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(0, 5);  // devtmpfs
    st->st_ino = directory ? 2 : 3;
    st->st_mode = directory ? (S_IFDIR | 0755) : (S_IFCHR | 0660);
    st->st_nlink = directory ? 2 : 1;
    st->st_gid = directory ? 0 : kVideoGroup;
    st->st_rdev = directory ? 0 : makedev(kDrmMajor, kCardMinor);
    st->st_blksize = 4096;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    st->st_atim.tv_sec = now.tv_sec;
    st->st_mtim.tv_sec = now.tv_sec;
    st->st_ctim.tv_sec = now.tv_sec;
}

// The same in statx's structure.
inline void fill(struct statx* st, bool directory) {
    struct stat64 plain {};
    fill(&plain, directory);
    std::memset(st, 0, sizeof *st);
    st->stx_mask = STATX_BASIC_STATS;
    st->stx_blksize = static_cast<std::uint32_t>(plain.st_blksize);
    st->stx_nlink = static_cast<std::uint32_t>(plain.st_nlink);
    st->stx_gid = plain.st_gid;
    st->stx_mode = static_cast<std::uint16_t>(plain.st_mode);
    st->stx_ino = plain.st_ino;
    st->stx_atime.tv_sec = plain.st_atim.tv_sec;
    st->stx_mtime.tv_sec = plain.st_mtim.tv_sec;
    st->stx_ctime.tv_sec = plain.st_ctim.tv_sec;
    st->stx_rdev_major = major(plain.st_rdev);
    st->stx_rdev_minor = minor(plain.st_rdev);
    st->stx_dev_major = major(plain.st_dev);
    st->stx_dev_minor = minor(plain.st_dev);
}

// The answer for a path: the node is always there; its directory is as the
// machine has it, or made up when the machine has none.
template <typename Stat, typename Next>
int stat_path(Target target, Stat* st, Next next) {
    if (target == Target::node) {
        if (st == nullptr) {
            errno = EFAULT;
            return -1;
        }
        fill(st, false);
        return 0;
    }
    int saved = errno;
    int ret = next();
    if (ret != 0 && target == Target::directory && errno == ENOENT && st != nullptr) {
        fill(st, true);
        errno = saved;
        return 0;
    }
    return ret;
}

template <typename Stat, typename Next>
int stat_fd(int fd, Stat* st, Next next) {
    if (is_emulated(fd)) {
        return stat_path(Target::node, st, next);
    }
    return next();
}

template <typename Stat, typename Next>
int stat_at(int dirfd, const char* path, Stat* st, int flags, Next next) {
    if ((flags & AT_EMPTY_PATH) != 0 && path != nullptr && path[0] == '\0') {
        return stat_fd(dirfd, st, next);
    }
    return stat_path(classify_at(dirfd, path), st, next);
}

// Every fcntl command takes one argument of at most pointer size or none;
// it is forwarded as it came. A copy of a device descriptor is one too.
template <typename Fcntl>
int fcntl_next(int fd, int cmd, void* arg, Fcntl next) {
    int ret = call_next(next, fd, cmd, arg);
    if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && ret >= 0) {
        alias(fd, ret);
    }
    return ret;
}

}  // namespace omapemu::node
