// epoll on the device's descriptors. The event loops of the Wayland
// compositors (libwayland's wl_event_loop) wait for the device's events with
// epoll, which a memory file cannot be added to. A descriptor of the device
// added to an epoll set is stood in for by an eventfd registered with the
// caller's events and data, kept readable while the descriptor has an event
// (drm_file.c:drm_poll: readable while an event is queued, never writable);
// a wait on a set that holds one looks at the device as poll does, at least
// once a slice and when its next event is due.

#include "emu.h"
#include "next.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace omapemu {
namespace {

using epoll_ctl_fn = int (*)(int, int, int, epoll_event*);
using epoll_pwait_fn = int (*)(int, epoll_event*, int, int, const sigset_t*);
using close_fn = int (*)(int);
using read_fn = ssize_t (*)(int, void*, std::size_t);
using write_fn = ssize_t (*)(int, const void*, std::size_t);

struct Watch {
    int epfd;
    int fd;
    int stand_in;   // the eventfd in the set in the descriptor's place
    bool readable;  // what the eventfd says now
    std::uint32_t events;
};

std::mutex watches_lock;
std::vector<Watch> watches;

int next_epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    OMAPEMU_NEXT(epoll_ctl_fn, "epoll_ctl");
    return call_next(next, epfd, op, fd, event);
}

void close_stand_in(int fd) {
    OMAPEMU_NEXT(close_fn, "close");
    call_next(next, fd);
}

// What the stand-in is registered for: the caller's events but writability,
// which an eventfd always has and drm_poll never reports.
epoll_event asked_readable(const epoll_event* event) {
    epoll_event readable = event != nullptr ? *event : epoll_event{};
    readable.events &= ~static_cast<std::uint32_t>(EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
    return readable;
}

std::vector<Watch>::iterator find_watch(int epfd, int fd) {
    return std::find_if(watches.begin(), watches.end(), [&](const Watch& w) { return w.epfd == epfd && w.fd == fd; });
}

// The stand-ins of EPFD made to say what their descriptors have; the time
// the first of their next events is due. Called with the device's lock held.
std::uint64_t sync_set(Device& dev, int epfd, bool* any) {
    std::uint64_t due = UINT64_MAX;
    std::lock_guard<std::mutex> guard(watches_lock);
    for (Watch& w : watches) {
        if (w.epfd != epfd) {
            continue;
        }
        File* file = locked_file(w.fd);
        if (file == nullptr) {
            continue;
        }
        *any = true;
        const bool readable = !file->events.empty() && (w.events & (EPOLLIN | EPOLLRDNORM)) != 0;
        if (readable != w.readable) {
            std::uint64_t value = 1;
            if (readable) {
                OMAPEMU_NEXT(write_fn, "write");
                w.readable = next != nullptr && next(w.stand_in, &value, sizeof value) == sizeof value;
            } else {
                OMAPEMU_NEXT(read_fn, "read");
                w.readable = !(next != nullptr && next(w.stand_in, &value, sizeof value) == sizeof value);
            }
        }
        due = std::min(due, events_due(dev, *file));
    }
    return due;
}

bool watched_set(int epfd) {
    std::lock_guard<std::mutex> guard(watches_lock);
    return std::any_of(watches.begin(), watches.end(), [&](const Watch& w) { return w.epfd == epfd; });
}

int wait_set(int epfd, epoll_event* events, int max, std::int64_t timeout_ns, const sigset_t* mask,
             epoll_pwait_fn next) {
    if (next == nullptr) {
        return no_next();
    }
    const std::uint64_t start = monotonic_ns();
    for (;;) {
        std::uint64_t due = UINT64_MAX;
        bool any = false;
        {
            std::unique_lock<std::mutex> guard = device_lock();
            Device* dev = locked_device();
            if (dev != nullptr) {
                advance(*dev);
                due = sync_set(*dev, epfd, &any);
            }
        }
        if (!any) {
            const std::int64_t spent = static_cast<std::int64_t>(monotonic_ns() - start);
            const std::int64_t left = timeout_ns < 0 ? -1 : std::max<std::int64_t>(timeout_ns - spent, 0);
            return next(epfd, events, max, left < 0 ? -1 : static_cast<int>((left + 999'999) / 1'000'000), mask);
        }
        bool last = false;
        const std::uint64_t wait = wait_step(start, timeout_ns, due, &last);
        const int r = next(epfd, events, max, static_cast<int>((wait + 999'999) / 1'000'000), mask);
        if (r != 0 || last) {
            return r;
        }
    }
}

}  // namespace

void forget_watches(int fd) {
    std::lock_guard<std::mutex> guard(watches_lock);
    // A closed descriptor leaves every set: the kernel drops a file's entries
    // at its last close, which this one is unless a copy made by dup is
    // still open. A closed set takes its stand-ins with it.
    for (auto it = watches.begin(); it != watches.end();) {
        if (it->fd == fd || it->epfd == fd) {
            close_stand_in(it->stand_in);
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace omapemu

using namespace omapemu;

OMAPEMU_EXPORT int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
    if (!is_emulated(fd)) {
        return next_epoll_ctl(epfd, op, fd, event);
    }
    std::lock_guard<std::mutex> guard(watches_lock);
    auto it = find_watch(epfd, fd);
    switch (op) {
    case EPOLL_CTL_ADD: {
        if (it != watches.end()) {
            errno = EEXIST;
            return -1;
        }
        const int stand_in = move_high(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (stand_in < 0) {
            return -1;
        }
        epoll_event readable = asked_readable(event);
        if (next_epoll_ctl(epfd, op, stand_in, event != nullptr ? &readable : nullptr) != 0) {
            const int saved = errno;
            close_stand_in(stand_in);
            errno = saved;
            return -1;
        }
        watches.push_back({epfd, fd, stand_in, false, event != nullptr ? event->events : 0U});
        return 0;
    }
    case EPOLL_CTL_MOD: {
        if (it == watches.end()) {
            errno = ENOENT;
            return -1;
        }
        epoll_event readable = asked_readable(event);
        if (next_epoll_ctl(epfd, op, it->stand_in, event != nullptr ? &readable : nullptr) != 0) {
            return -1;
        }
        it->events = event != nullptr ? event->events : 0U;
        return 0;
    }
    case EPOLL_CTL_DEL:
        if (it == watches.end()) {
            errno = ENOENT;
            return -1;
        }
        next_epoll_ctl(epfd, op, it->stand_in, event);
        close_stand_in(it->stand_in);
        watches.erase(it);
        return 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

OMAPEMU_EXPORT int epoll_pwait(int epfd, epoll_event* events, int max, int timeout_ms, const sigset_t* mask) {
    OMAPEMU_NEXT(epoll_pwait_fn, "epoll_pwait");
    if (!watched_set(epfd)) {
        return call_next(next, epfd, events, max, timeout_ms, mask);
    }
    return wait_set(epfd, events, max, timeout_ms < 0 ? -1 : std::int64_t{timeout_ms} * 1'000'000, mask, next);
}

OMAPEMU_EXPORT int epoll_wait(int epfd, epoll_event* events, int max, int timeout_ms) {
    return epoll_pwait(epfd, events, max, timeout_ms, nullptr);
}
