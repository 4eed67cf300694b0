// The stat family and fcntl under the names 32-bit targets give them for
// clients built with 64-bit time_t (_TIME_BITS=64): here the headers map
// stat, fstat, lstat, fstatat and fcntl to __stat64_time64,
// __fstat64_time64, __lstat64_time64, __fstatat64_time64 and __fcntl_time64,
// and struct stat is the layout those take. node.cpp has the default names.
// So too ppoll and select, which become __ppoll64 and __select64 (wait.cpp
// has the default names), and recvmsg, __recvmsg64 (interpose.cpp).

#include "node.h"

#include "next.h"

#include <cstdarg>
#include <cstdint>

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>

#if __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)

#if !defined(__USE_TIME_BITS64)
#error "build this file with _TIME_BITS=64 and _FILE_OFFSET_BITS=64"
#endif

using namespace omapemu;

namespace {

using stat_fn = int (*)(const char*, struct stat*);
using fstat_fn = int (*)(int, struct stat*);
using fstatat_fn = int (*)(int, const char*, struct stat*, int);
using fcntl_fn = int (*)(int, int, ...);
using select_fn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
using recvmsg_fn = ssize_t (*)(int, msghdr*, int);

}  // namespace

OMAPEMU_EXPORT int stat(const char* path, struct stat* st) noexcept {
    OMAPEMU_NEXT(stat_fn, "__stat64_time64");
    return node::stat_path(node::classify(path), st, [&] { return call_next(next, path, st); });
}

OMAPEMU_EXPORT int lstat(const char* path, struct stat* st) noexcept {
    OMAPEMU_NEXT(stat_fn, "__lstat64_time64");
    return node::stat_path(node::classify(path), st, [&] { return call_next(next, path, st); });
}

OMAPEMU_EXPORT int fstat(int fd, struct stat* st) noexcept {
    OMAPEMU_NEXT(fstat_fn, "__fstat64_time64");
    return node::stat_fd(fd, st, [&] { return call_next(next, fd, st); });
}

OMAPEMU_EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
    OMAPEMU_NEXT(fstatat_fn, "__fstatat64_time64");
    return node::stat_at(dirfd, path, st, flags, [&] { return call_next(next, dirfd, path, st, flags); });
}

OMAPEMU_EXPORT int fcntl(int fd, int cmd, ...) {
    std::va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    OMAPEMU_NEXT(fcntl_fn, "__fcntl_time64");
    return node::fcntl_next(fd, cmd, arg, next);
}

OMAPEMU_EXPORT int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
    std::int64_t ns = timeout == nullptr ? -1 : std::int64_t{timeout->tv_sec} * 1'000'000'000 + timeout->tv_nsec;
    return wait_ready(fds, n, ns, mask);
}

OMAPEMU_EXPORT int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* timeout) {
    std::int64_t ns = timeout == nullptr ? -1 : std::int64_t{timeout->tv_sec} * 1'000'000'000 + timeout->tv_usec * 1000;
    bool handled = false;
    int ret = select_emulated(n, r, w, e, ns, nullptr, &handled);
    if (handled) {
        return ret;
    }
    OMAPEMU_NEXT(select_fn, "__select64");
    return call_next(next, n, r, w, e, timeout);
}

OMAPEMU_EXPORT ssize_t recvmsg(int socket, msghdr* message, int flags) {
    OMAPEMU_NEXT(recvmsg_fn, "__recvmsg64");
    const ssize_t ret = next != nullptr ? next(socket, message, flags) : no_next();
    if (ret >= 0) {
        adopt_passed(message, flags);
    }
    return ret;
}

#endif
