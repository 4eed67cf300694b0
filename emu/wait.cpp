// read() and readiness on the device's descriptors: events come out of
// read() as drm_read hands them out, and poll/ppoll/select see a descriptor
// readable while it has an event, as drm_poll reports it (never writable).
// Other descriptors in the same call are waited on by libc as usual.

#include "emu.h"
#include "next.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#if defined(__USE_FILE_OFFSET64) || defined(__USE_TIME_BITS64)
#error "build the emulated device without _FILE_OFFSET_BITS=64 and _TIME_BITS=64"
#endif

namespace omapemu {
namespace {

using read_fn = ssize_t (*)(int, void*, std::size_t);
using ppoll_fn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
using select_fn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);

// An event queued on the device does not wake a ppoll that libc is running for the other
// descriptors. This bounds how late such an event is noticed, at 50 ms, against waking more often.
constexpr std::uint64_t kSlice = 50'000'000;  // how long a wait goes without looking again

// All waiting that reaches libc from poll, ppoll and the emulated select goes through here. With
// forever set, wait_ns is ignored and a null timeout is passed; otherwise 1,500,000,000 splits
// into 1 s and 500,000,000 ns.
int next_ppoll(pollfd* fds, nfds_t n, std::uint64_t wait_ns, bool forever, const sigset_t* mask) {
    OMAPEMU_NEXT(ppoll_fn, "ppoll");
    timespec ts{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
    return call_next(next, fds, n, forever ? nullptr : &ts, mask);
}

// The lock is released on return, so the answer holds only for that moment; wait_ready looks again
// on each pass. Negative descriptors are skipped, as poll ignores them.
bool any_emulated(const pollfd* fds, nfds_t n) {
    std::unique_lock<std::mutex> guard = device_lock();
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].fd >= 0 && locked_file(fds[i].fd) != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Works out how long to sleep before looking again: the shortest of the slice, the time until due
// and the time left. last is set when the caller's timeout ends with this step. A 120 ms timeout
// with nothing due gives about 50, 50 and then 20 ms with last set.
std::uint64_t wait_step(std::uint64_t start, std::int64_t timeout_ns, std::uint64_t due, bool* last) {
    const std::uint64_t now = monotonic_ns();
    std::uint64_t wait = kSlice;
    // UINT64_MAX stands for no event expected. A due time already past gives a wait of 0.
    if (due != UINT64_MAX) {
        wait = std::min(wait, due > now ? due - now : 0);
    }
    *last = false;
    if (timeout_ns >= 0) {
        const std::uint64_t end = start + static_cast<std::uint64_t>(timeout_ns);
        const std::uint64_t left = end > now ? end - now : 0;
        // A timeout of 0 has nothing left at once, so the first step is also the last and the
        // caller looks exactly once.
        if (left <= wait) {
            wait = left;
            *last = true;
        }
    }
    return wait;
}

// timeout_ns < 0: no limit.
int wait_ready(pollfd* fds, nfds_t n, std::int64_t timeout_ns, const sigset_t* mask) {
    // With no device descriptor in the set, libc gets the whole wait in one call, without slices.
    if (!any_emulated(fds, n)) {
        return next_ppoll(fds, n, timeout_ns < 0 ? 0 : static_cast<std::uint64_t>(timeout_ns), timeout_ns < 0, mask);
    }
    std::uint64_t start = monotonic_ns();
    // libc works on this copy, so the caller's array is written only when there is a result to
    // return.
    std::vector<pollfd> others(fds, fds + n);
    std::vector<bool> emulated(n, false);
    for (;;) {
        int ready = 0;
        std::uint64_t due = UINT64_MAX;
        std::vector<short> revents(n, 0);
        {
            // Held only while the queues are looked at. The block ends before the ppoll below, so
            // other threads can use the device while this one sleeps.
            std::unique_lock<std::mutex> guard = device_lock();
            Device* dev = locked_device();
            if (dev != nullptr) {
                advance(*dev);
            }
            for (nfds_t i = 0; i < n; ++i) {
                File* file = fds[i].fd >= 0 ? locked_file(fds[i].fd) : nullptr;
                // Decided anew on each pass, since a descriptor can be closed or reused during the
                // sleep. Setting fd to -1 makes libc ignore the slot while the indexes of both
                // arrays stay aligned.
                emulated[i] = file != nullptr;
                others[i].fd = file != nullptr ? -1 : fds[i].fd;
                if (file == nullptr || dev == nullptr) {
                    continue;
                }
                if (!file->events.empty()) {
                    revents[i] = static_cast<short>(fds[i].events & (POLLIN | POLLRDNORM));
                }
                ready += revents[i] != 0 ? 1 : 0;
                due = std::min(due, events_due(*dev, *file));
            }
        }
        bool last = false;
        std::uint64_t wait = wait_step(start, timeout_ns, due, &last);
        // Even with an event at hand, libc is asked once without waiting, so that ready
        // descriptors of both kinds are reported together.
        if (ready > 0) {
            wait = 0;
        }
        int r = next_ppoll(others.data(), n, wait, false, mask);
        // This includes EINTR: a signal ends the whole wait, not just the slice, with errno as
        // libc set it.
        if (r < 0) {
            return r;
        }
        if (r + ready > 0 || last) {
            for (nfds_t i = 0; i < n; ++i) {
                fds[i].revents = emulated[i] ? revents[i] : others[i].revents;
            }
            return r + ready;
        }
    }
}

long read_emulated(int fd, void* buffer, std::size_t count, bool* handled) {
    std::unique_lock<std::mutex> guard = device_lock();
    File* file = locked_file(fd);
    Device* dev = locked_device();
    *handled = file != nullptr && dev != nullptr;
    // handled tells the caller whether 0 is a real result or the descriptor belongs to libc.
    if (!*handled) {
        return 0;
    }
    long ret = read_events(*dev, *file, fd, buffer, count, guard);
    // read_events reports failure as a negative errno, which is turned here into the -1 and errno
    // that read promises.
    if (ret < 0) {
        errno = static_cast<int>(-ret);
        return -1;
    }
    return ret;
}

// Does select by way of wait_ready: the sets become a pollfd list, and the results are turned back
// into sets. If no device descriptor is among them, handled is false and the sets are unchanged,
// so the caller can still pass them to libc.
int select_emulated(int n, fd_set* r, fd_set* w, fd_set* e, std::int64_t timeout_ns, const sigset_t* mask,
                    bool* handled) {
    std::vector<pollfd> fds;
    // An fd_set has room for FD_SETSIZE descriptors only, so a larger n must not lead to reading
    // beyond it.
    for (int fd = 0; fd < n && fd < FD_SETSIZE; ++fd) {
        int wanted = 0;
        wanted |= r != nullptr && FD_ISSET(fd, r) ? POLLIN : 0;
        wanted |= w != nullptr && FD_ISSET(fd, w) ? POLLOUT : 0;
        wanted |= e != nullptr && FD_ISSET(fd, e) ? POLLPRI : 0;
        auto events = static_cast<short>(wanted);
        if (events != 0) {
            fds.push_back({fd, events, 0});
        }
    }
    *handled = any_emulated(fds.data(), fds.size());
    if (!*handled) {
        return 0;
    }
    int ret = wait_ready(fds.data(), fds.size(), timeout_ns, mask);
    if (ret < 0) {
        return ret;
    }
    int count = 0;
    // poll marks a bad descriptor in its entry, while select fails as a whole. This is checked
    // before the sets are cleared, so they survive the error.
    for (const pollfd& p : fds) {
        if ((p.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
    }
    for (fd_set* set : {r, w, e}) {
        if (set != nullptr) {
            FD_ZERO(set);
        }
    }
    // count is of bits set, not descriptors: one that is both readable and writable adds 2, as
    // select defines it. Hangup and error count as readable, since a read would not block.
    for (const pollfd& p : fds) {
        if (r != nullptr && (p.events & POLLIN) != 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            FD_SET(p.fd, r);
            ++count;
        }
        if (w != nullptr && (p.events & POLLOUT) != 0 && (p.revents & (POLLOUT | POLLERR)) != 0) {
            FD_SET(p.fd, w);
            ++count;
        }
        if (e != nullptr && (p.events & POLLPRI) != 0 && (p.revents & POLLPRI) != 0) {
            FD_SET(p.fd, e);
            ++count;
        }
    }
    return count;
}

}  // namespace omapemu

using namespace omapemu;

OMAPEMU_EXPORT ssize_t read(int fd, void* buffer, std::size_t count) {
    bool handled = false;
    long ret = read_emulated(fd, buffer, count, &handled);
    if (handled) {
        return ret;
    }
    OMAPEMU_NEXT(read_fn, "read");
    return next != nullptr ? next(fd, buffer, count) : no_next();
}

// Programs built with _FORTIFY_SOURCE may call this name instead of read; without it their reads
// would miss the device.
OMAPEMU_EXPORT ssize_t __read_chk(int fd, void* buffer, std::size_t count, std::size_t) {
    return read(fd, buffer, count);
}

OMAPEMU_EXPORT int poll(pollfd* fds, nfds_t n, int timeout_ms) {
    // The widening comes before the multiplication, because even 3000 ms is 3,000,000,000 ns and
    // does not fit a 32-bit int. Every negative timeout becomes -1, no limit.
    return wait_ready(fds, n, timeout_ms < 0 ? -1 : std::int64_t{timeout_ms} * 1'000'000, nullptr);
}

OMAPEMU_EXPORT int __poll_chk(pollfd* fds, nfds_t n, int timeout_ms, std::size_t) { return poll(fds, n, timeout_ms); }

OMAPEMU_EXPORT int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
    std::int64_t ns = timeout == nullptr ? -1 : std::int64_t{timeout->tv_sec} * 1'000'000'000 + timeout->tv_nsec;
    return wait_ready(fds, n, ns, mask);
}

// The timeout is only read before the device is tried, so libc gets all arguments as the caller
// gave them when no device descriptor is involved.
OMAPEMU_EXPORT int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* timeout) {
    std::int64_t ns = timeout == nullptr ? -1 : std::int64_t{timeout->tv_sec} * 1'000'000'000 + timeout->tv_usec * 1000;
    std::uint64_t start = monotonic_ns();
    bool handled = false;
    int ret = select_emulated(n, r, w, e, ns, nullptr, &handled);
    if (!handled) {
        OMAPEMU_NEXT(select_fn, "select");
        return call_next(next, n, r, w, e, timeout);
    }
    if (timeout != nullptr) {
        // As Linux does, the time that was left.
        auto spent = static_cast<std::int64_t>(monotonic_ns() - start);
        // With a timeout of 2 s and 0.5 s spent, 1,500,000,000 ns are left, stored as 1 s and
        // 500,000 µs. An overrun gives 0, not a negative time.
        std::int64_t left = ns > spent ? ns - spent : 0;
        timeout->tv_sec = static_cast<time_t>(left / 1'000'000'000);
        timeout->tv_usec = static_cast<suseconds_t>(left % 1'000'000'000 / 1000);
    }
    return ret;
}
