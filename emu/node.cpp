// The node as the stat family and fcntl see it. libdrm's drmOpen checks
// that the node's directory and the node exist before it opens the node, and
// reads the node's device number from fstat when it closes it; a descriptor
// copied with fcntl(F_DUPFD) stays a descriptor of the device. Every other
// path and descriptor goes on to libc.
//
// The names here are those of the default time_t; node_time64.cpp has the
// 64-bit time_t ones of 32-bit targets.

#include "node.h"

#include "next.h"

#include <cstdarg>

#include <sys/stat.h>

#if defined(__USE_FILE_OFFSET64) || defined(__USE_TIME_BITS64)
#error "build this file without _FILE_OFFSET_BITS=64 and _TIME_BITS=64"
#endif

using namespace omapemu;

namespace {

using stat_fn = int (*)(const char*, struct stat*);
using stat64_fn = int (*)(const char*, struct stat64*);
using fstat_fn = int (*)(int, struct stat*);
using fstat64_fn = int (*)(int, struct stat64*);
using fstatat_fn = int (*)(int, const char*, struct stat*, int);
using fstatat64_fn = int (*)(int, const char*, struct stat64*, int);
using statx_fn = int (*)(int, const char*, int, unsigned, struct statx*);
using fcntl_fn = int (*)(int, int, ...);

}  // namespace

#define OMAPEMU_STAT_PATH(name, type, fn)                                                            \
    OMAPEMU_EXPORT int name(const char* path, type* st) noexcept {                                   \
        OMAPEMU_NEXT(fn, #name);                                                                     \
        return node::stat_path(node::classify(path), st, [&] { return call_next(next, path, st); }); \
    }
#define OMAPEMU_STAT_FD(name, type, fn)                                        \
    OMAPEMU_EXPORT int name(int fd, type* st) noexcept {                       \
        OMAPEMU_NEXT(fn, #name);                                               \
        return node::stat_fd(fd, st, [&] { return call_next(next, fd, st); }); \
    }
#define OMAPEMU_STAT_AT(name, type, fn)                                                                        \
    OMAPEMU_EXPORT int name(int dirfd, const char* path, type* st, int flags) noexcept {                       \
        OMAPEMU_NEXT(fn, #name);                                                                               \
        return node::stat_at(dirfd, path, st, flags, [&] { return call_next(next, dirfd, path, st, flags); }); \
    }

OMAPEMU_STAT_PATH(stat, struct stat, stat_fn)
OMAPEMU_STAT_PATH(stat64, struct stat64, stat64_fn)
OMAPEMU_STAT_PATH(lstat, struct stat, stat_fn)
OMAPEMU_STAT_PATH(lstat64, struct stat64, stat64_fn)
OMAPEMU_STAT_FD(fstat, struct stat, fstat_fn)
OMAPEMU_STAT_FD(fstat64, struct stat64, fstat64_fn)
OMAPEMU_STAT_AT(fstatat, struct stat, fstatat_fn)
OMAPEMU_STAT_AT(fstatat64, struct stat64, fstatat64_fn)

// The entry points of glibc before 2.33, with a structure version first:
// what binaries built against an older glibc call, and what some runtimes
// (ThreadSanitizer's stat interceptors) call in turn. Every version glibc
// accepts here takes the structure of the same name.
using xstat_fn = int (*)(int, const char*, struct stat*);
using xstat64_fn = int (*)(int, const char*, struct stat64*);
using fxstat_fn = int (*)(int, int, struct stat*);
using fxstat64_fn = int (*)(int, int, struct stat64*);
using fxstatat_fn = int (*)(int, int, const char*, struct stat*, int);
using fxstatat64_fn = int (*)(int, int, const char*, struct stat64*, int);

#define OMAPEMU_XSTAT_PATH(name, type, fn)                                                                \
    OMAPEMU_EXPORT int name(int ver, const char* path, type* st) noexcept {                               \
        OMAPEMU_NEXT(fn, #name);                                                                          \
        return node::stat_path(node::classify(path), st, [&] { return call_next(next, ver, path, st); }); \
    }
#define OMAPEMU_XSTAT_FD(name, type, fn)                                            \
    OMAPEMU_EXPORT int name(int ver, int fd, type* st) noexcept {                   \
        OMAPEMU_NEXT(fn, #name);                                                    \
        return node::stat_fd(fd, st, [&] { return call_next(next, ver, fd, st); }); \
    }
#define OMAPEMU_XSTAT_AT(name, type, fn)                                                                            \
    OMAPEMU_EXPORT int name(int ver, int dirfd, const char* path, type* st, int flags) noexcept {                   \
        OMAPEMU_NEXT(fn, #name);                                                                                    \
        return node::stat_at(dirfd, path, st, flags, [&] { return call_next(next, ver, dirfd, path, st, flags); }); \
    }

OMAPEMU_XSTAT_PATH(__xstat, struct stat, xstat_fn)
OMAPEMU_XSTAT_PATH(__xstat64, struct stat64, xstat64_fn)
OMAPEMU_XSTAT_PATH(__lxstat, struct stat, xstat_fn)
OMAPEMU_XSTAT_PATH(__lxstat64, struct stat64, xstat64_fn)
OMAPEMU_XSTAT_FD(__fxstat, struct stat, fxstat_fn)
OMAPEMU_XSTAT_FD(__fxstat64, struct stat64, fxstat64_fn)
OMAPEMU_XSTAT_AT(__fxstatat, struct stat, fxstatat_fn)
OMAPEMU_XSTAT_AT(__fxstatat64, struct stat64, fxstatat64_fn)

// The same answers as the stat entry points give, in statx's structure.
OMAPEMU_EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) noexcept {
    OMAPEMU_NEXT(statx_fn, "statx");
    return node::stat_at(dirfd, path, st, flags, [&] { return call_next(next, dirfd, path, flags, mask, st); });
}

#define OMAPEMU_FCNTL(name)                          \
    OMAPEMU_EXPORT int name(int fd, int cmd, ...) {  \
        std::va_list args;                           \
        va_start(args, cmd);                         \
        void* arg = va_arg(args, void*);             \
        va_end(args);                                \
        OMAPEMU_NEXT(fcntl_fn, #name);               \
        return node::fcntl_next(fd, cmd, arg, next); \
    }

OMAPEMU_FCNTL(fcntl)
OMAPEMU_FCNTL(fcntl64)
