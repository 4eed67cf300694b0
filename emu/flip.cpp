// Vblanks and what waits for them: commits on the CRTC complete at the next
// vblank (a nonblocking one may not get ahead of the one before it), legacy
// page flips, WAIT_VBLANK, and the events read() hands out, with the DRM
// core's rules.
//
// There is no hardware: the vblank counter is the time since the CRTC went
// on divided by the mode's frame time, and whatever is due is completed
// whenever the device is entered (a request, a read, a poll).

#include "emu.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>

namespace omapemu {

namespace {

// How long a blocked read sleeps before it looks again.
constexpr std::uint64_t kReadSlice = 5'000'000;

// The vblank event of the core: what drmHandleEvent reads.
constexpr std::uint32_t kEventSize = sizeof(drm_event_vblank);

std::uint64_t frame_ns(const Device& dev) {
    const drm_mode_modeinfo& m = dev.crtc_mode;
    if (m.clock == 0 || m.htotal == 0 || m.vtotal == 0) {
        return 16'666'667;
    }
    return std::uint64_t{m.htotal} * m.vtotal * 1'000'000 / m.clock;
}

std::uint64_t running_count(const Device& dev, std::uint64_t now) {
    if (now < dev.vblank_start_ns) {
        return dev.vblank_start_count;
    }
    return dev.vblank_start_count + (now - dev.vblank_start_ns) / frame_ns(dev);
}

std::uint64_t count_at(const Device& dev, std::uint64_t now) {
    return dev.crtc_active ? running_count(dev, now) : dev.vblank_start_count;
}

// The time of vblank number `count` (the CRTC on).
std::uint64_t time_of(const Device& dev, std::uint64_t count) {
    return dev.vblank_start_ns + (count - dev.vblank_start_count) * frame_ns(dev);
}

// The event goes to the file and into the record.
void queue_event(Device& dev, File& file, std::uint32_t type, std::uint64_t user_data, std::uint64_t when,
                 std::uint64_t count, std::uint32_t crtc) {
    drm_event_vblank e{};
    e.base.type = type;
    e.base.length = kEventSize;
    e.user_data = user_data;
    e.tv_sec = static_cast<std::uint32_t>(when / 1'000'000'000);
    e.tv_usec = static_cast<std::uint32_t>(when % 1'000'000'000 / 1000);
    e.sequence = static_cast<std::uint32_t>(count);
    e.crtc_id = crtc;
    file.events.push_back(e);
    write_record(dev, std::string("event type=") + (type == DRM_EVENT_FLIP_COMPLETE ? "flip" : "vblank") +
                          " user_data=" + std::to_string(user_data) + " sequence=" + std::to_string(e.sequence) +
                          " crtc=" + std::to_string(crtc));
}

void complete_commit(Device& dev, std::uint64_t when) {
    PendingCommit done = dev.commit;
    dev.commit = PendingCommit{};
    if (done.file != nullptr) {
        queue_event(dev, *done.file, DRM_EVENT_FLIP_COMPLETE, done.user_data, when, count_at(dev, when), dev.crtc_id);
    }
}

// The time of the first vblank after now.
std::uint64_t next_vblank(const Device& dev, std::uint64_t now) { return time_of(dev, count_at(dev, now) + 1); }

// Sleeps until `when`, completing what falls due meanwhile.
void sleep_until(Device& dev, std::uint64_t when) {
    for (std::uint64_t now = monotonic_ns(); now < when; now = monotonic_ns()) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>((when - now) / 1'000'000'000);
        ts.tv_nsec = static_cast<long>((when - now) % 1'000'000'000);
        ::nanosleep(&ts, nullptr);
    }
    advance(dev);
}

bool wait_passed(std::uint64_t count, std::uint64_t wanted) { return count >= wanted; }

}  // namespace

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(ts.tv_nsec);
}

void advance(Device& dev) {
    std::uint64_t now = monotonic_ns();
    if (dev.commit.pending && now >= dev.commit.due_ns) {
        complete_commit(dev, dev.commit.due_ns);
    }
    if (dev.vblank_waits.empty()) {
        return;
    }
    std::uint64_t count = count_at(dev, now);
    for (auto it = dev.vblank_waits.begin(); it != dev.vblank_waits.end();) {
        if (!dev.crtc_active || !wait_passed(count, it->sequence)) {
            ++it;
            continue;
        }
        queue_event(dev, *it->file, DRM_EVENT_VBLANK, it->user_data, time_of(dev, it->sequence), it->sequence,
                    dev.crtc_id);
        it = dev.vblank_waits.erase(it);
    }
}

void crtc_switched(Device& dev, bool was_active) {
    std::uint64_t now = monotonic_ns();
    if (was_active && !dev.crtc_active) {
        // Off: the counter stops where it is; waits for later vblanks stay
        // queued until it runs again, as drm_crtc_vblank_off leaves them.
        dev.vblank_start_count = running_count(dev, now);
        dev.vblank_start_ns = now;
    } else if (!was_active && dev.crtc_active) {
        dev.vblank_start_ns = now;
        dev.dpms_unbound = DRM_MODE_DPMS_OFF;  // a modeset: DPMS follows the CRTC from now on
        dev.enabling = true;
    }
}

int begin_commit(Device& dev, File& file, bool nonblock, bool event, bool active_after) {
    advance(dev);
    if (event && !dev.crtc_active && !active_after) {
        return -EINVAL;  // an event from a CRTC that is off and stays off
    }
    if (event && file.event_space < kEventSize) {
        return -ENOMEM;
    }
    if (dev.commit.pending) {
        // Userspace may not get ahead of the previous commit with nonblocking ones.
        if (nonblock) {
            return -EBUSY;
        }
        sleep_until(dev, dev.commit.due_ns);
    }
    return 0;
}

// drm_atomic_helper.c: drm_atomic_helper_setup_commit gives a plane on no
// CRTC, before or after, a commit of its own that is done when its hardware
// is (no vblank to wait for), but a plane keeps the last commit it was part
// of: one a pending commit took off the CRTC is still held by it.
int begin_plane_commit(Device& dev, bool nonblock, const std::vector<std::uint32_t>& planes) {
    advance(dev);
    bool held = dev.commit.pending && std::any_of(planes.begin(), planes.end(), [&](std::uint32_t id) {
                    return std::find(dev.commit.planes.begin(), dev.commit.planes.end(), id) != dev.commit.planes.end();
                });
    if (!held) {
        return 0;
    }
    if (nonblock) {
        return -EBUSY;
    }
    // drm_atomic_helper_wait_for_dependencies: a blocking one waits for it.
    sleep_until(dev, dev.commit.due_ns);
    return 0;
}

void end_commit(Device& dev, File& file, bool nonblock, bool event, std::uint64_t user_data,
                std::vector<std::uint32_t> planes) {
    PendingCommit next;
    next.file = event ? &file : nullptr;
    next.user_data = user_data;
    next.planes = std::move(planes);
    const bool enabled = dev.enabling;
    dev.enabling = false;
    if (event) {
        file.event_space -= kEventSize;
    }
    if (!dev.crtc_active) {
        // Turned off: done at once, the event with it.
        dev.commit = next;
        complete_commit(dev, monotonic_ns());
        return;
    }
    next.pending = true;
    next.due_ns = next_vblank(dev, monotonic_ns());
    dev.commit = next;
    if (!nonblock) {
        // omap_drv.c: omap_atomic_commit_tail. On OMAP4 it enables the CRTC
        // and waits for that vblank, which sends the event, before it
        // commits the planes, then waits for theirs: a blocking commit that
        // turns the CRTC on returns a frame after its event. (OMAP3430's
        // planes go first, one wait; the device's omap3 is taken as that.)
        sleep_until(dev, enabled && dev.has_tiler() ? next.due_ns + frame_ns(dev) : next.due_ns);
    }
}

void release_events(Device& dev, const File& file) {
    if (dev.commit.file == &file) {
        dev.commit.file = nullptr;
    }
    dev.vblank_waits.erase(std::remove_if(dev.vblank_waits.begin(), dev.vblank_waits.end(),
                                          [&](const VblankWait& w) { return w.file == &file; }),
                           dev.vblank_waits.end());
}

int page_flip(Device& dev, File& file, void* arg, Call&) {
    auto* flip = static_cast<drm_mode_crtc_page_flip_target*>(arg);
    if ((flip->flags & ~static_cast<std::uint32_t>(DRM_MODE_PAGE_FLIP_FLAGS)) != 0) {
        return -EINVAL;
    }
    if (flip->sequence != 0 && (flip->flags & DRM_MODE_PAGE_FLIP_TARGET) == 0) {
        return -EINVAL;
    }
    if ((flip->flags & DRM_MODE_PAGE_FLIP_TARGET) == DRM_MODE_PAGE_FLIP_TARGET) {
        return -EINVAL;
    }
    // omapdrm has no asynchronous flips.
    if ((flip->flags & DRM_MODE_PAGE_FLIP_ASYNC) != 0) {
        return -EINVAL;
    }
    if (flip->crtc_id != dev.crtc_id) {
        return -ENOENT;
    }
    // Its CRTC flips through the atomic helper, which takes no target vblank.
    if ((flip->flags & DRM_MODE_PAGE_FLIP_TARGET) != 0) {
        return -EINVAL;
    }
    // Nothing on the primary plane: a hotplug user space has not seen yet.
    if (dev.primary_fb == 0) {
        return -EBUSY;
    }
    const Framebuffer* fb = lookup_fb(dev, flip->fb_id);
    if (fb == nullptr) {
        return -ENOENT;
    }
    int ret = check_flip_fb(dev, *fb);
    if (ret != 0) {
        return ret;
    }
    bool event = (flip->flags & DRM_MODE_PAGE_FLIP_EVENT) != 0;
    if (event && file.event_space < kEventSize) {
        return -ENOMEM;
    }
    // drm_atomic_helper.c: page_flip_common. A CRTC kept dark by DPMS is
    // enabled but not active: a legacy flip is refused, with or without an event.
    if (!dev.crtc_active) {
        return -EINVAL;
    }
    ret = check_flip(dev, *fb);
    if (ret != 0) {
        return ret;
    }
    ret = begin_commit(dev, file, true, event, true);
    if (ret != 0) {
        return ret;
    }
    dev.primary_fb = fb->id;
    end_commit(dev, file, true, event, flip->user_data);
    // A new frame even of the buffer already shown: scan-out reads its
    // memory again, with what the client drew since.
    return scanout_changed(dev);
}

int wait_vblank(Device& dev, File& file, void* arg, Call& call) {
    auto* wait = static_cast<drm_wait_vblank*>(arg);
    advance(dev);
    auto type = static_cast<std::uint32_t>(wait->request.type);
    if ((type & _DRM_VBLANK_SIGNAL) != 0) {
        return -EINVAL;
    }
    if ((type & ~static_cast<std::uint32_t>(_DRM_VBLANK_TYPES_MASK | _DRM_VBLANK_FLAGS_MASK |
                                            _DRM_VBLANK_HIGH_CRTC_MASK)) != 0) {
        return -EINVAL;
    }
    std::uint32_t flags = type & _DRM_VBLANK_FLAGS_MASK;
    std::uint32_t high = (type & _DRM_VBLANK_HIGH_CRTC_MASK) >> _DRM_VBLANK_HIGH_CRTC_SHIFT;
    std::uint32_t pipe = high != 0 ? high : ((flags & _DRM_VBLANK_SECONDARY) != 0 ? 1 : 0);
    if (pipe >= 1) {
        return -EINVAL;  // one CRTC
    }
    // The counter runs only while the CRTC is on.
    if (!dev.crtc_active) {
        return -EINVAL;
    }
    std::uint64_t now = monotonic_ns();
    std::uint64_t count = count_at(dev, now);
    std::uint64_t wanted = 0;
    switch (type & _DRM_VBLANK_TYPES_MASK) {
    case _DRM_VBLANK_RELATIVE:
        wanted = count + wait->request.sequence;
        wait->request.sequence = static_cast<unsigned int>(wanted);
        wait->request.type = static_cast<drm_vblank_seq_type>(type & ~std::uint32_t{_DRM_VBLANK_RELATIVE});
        break;
    case _DRM_VBLANK_ABSOLUTE:
        // Widened to 64 bits around the current count.
        wanted = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(count) +
            static_cast<std::int32_t>(wait->request.sequence - static_cast<std::uint32_t>(count)));
        break;
    default:
        return -EINVAL;
    }
    if ((flags & _DRM_VBLANK_NEXTONMISS) != 0 && wait_passed(count, wanted)) {
        wanted = count + 1;
        wait->request.type = static_cast<drm_vblank_seq_type>(static_cast<std::uint32_t>(wait->request.type) &
                                                              ~std::uint32_t{_DRM_VBLANK_NEXTONMISS});
        wait->request.sequence = static_cast<unsigned int>(wanted);
    }
    call.add("wanted", wanted);
    if ((flags & _DRM_VBLANK_EVENT) != 0) {
        if (file.event_space < kEventSize) {
            return -ENOMEM;
        }
        file.event_space -= kEventSize;
        std::uint64_t user_data = wait->request.signal;
        if (wait_passed(count, wanted)) {
            queue_event(dev, file, DRM_EVENT_VBLANK, user_data, time_of(dev, count), count, dev.crtc_id);
            wait->reply.sequence = static_cast<unsigned int>(count);
        } else {
            dev.vblank_waits.push_back({&file, wanted, user_data});
            wait->reply.sequence = static_cast<unsigned int>(wanted);
        }
        return 0;
    }
    if (!wait_passed(count, wanted)) {
        // The core gives up after 3 s with EBUSY.
        std::uint64_t until = time_of(dev, wanted);
        std::uint64_t limit = now + 3'000'000'000ULL;
        if (until > limit) {
            sleep_until(dev, limit);
            count = count_at(dev, monotonic_ns());
            wait->reply.sequence = static_cast<unsigned int>(count);
            wait->reply.tval_sec = static_cast<long>(time_of(dev, count) / 1'000'000'000);
            wait->reply.tval_usec = static_cast<long>(time_of(dev, count) % 1'000'000'000 / 1000);
            return -EBUSY;
        }
        sleep_until(dev, until);
    }
    count = count_at(dev, monotonic_ns());
    wait->reply.sequence = static_cast<unsigned int>(count);
    wait->reply.tval_sec = static_cast<long>(time_of(dev, count) / 1'000'000'000);
    wait->reply.tval_usec = static_cast<long>(time_of(dev, count) % 1'000'000'000 / 1000);
    return 0;
}

std::uint64_t events_due(const Device& dev, const File& file) {
    if (!file.events.empty()) {
        return 0;
    }
    std::uint64_t due = UINT64_MAX;
    if (dev.commit.pending && dev.commit.file == &file) {
        due = dev.commit.due_ns;
    }
    for (const VblankWait& w : dev.vblank_waits) {
        if (w.file == &file && dev.crtc_active) {
            due = std::min(due, time_of(dev, w.sequence));
        }
    }
    return due;
}

long read_events(Device& dev, File& file, int fd, void* buffer, std::size_t count,
                 std::unique_lock<std::mutex>& guard) {
    for (;;) {
        advance(dev);
        if (!file.events.empty()) {
            break;
        }
        if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) {
            return -EAGAIN;
        }
        // Until the next event of this file falls due, or a short while when
        // none is on its way (another thread may queue one), with the
        // device's lock let go meanwhile. No condition variable: the copy of
        // the device for older glibc cannot have pthread_cond_clockwait.
        std::uint64_t due = events_due(dev, file);
        std::uint64_t now = monotonic_ns();
        std::uint64_t slice = std::min<std::uint64_t>(kReadSlice, due > now ? due - now : 0);
        guard.unlock();
        timespec ts{0, static_cast<long>(slice)};
        ::nanosleep(&ts, nullptr);
        guard.lock();
    }
    // Whole events only, as many as fit; the first one that does not fit
    // stays for the next read.
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (!file.events.empty() && file.events.front().base.length <= count - done) {
        if (out == nullptr) {
            return done == 0 ? -EFAULT : static_cast<long>(done);
        }
        std::memcpy(out + done, &file.events.front(), kEventSize);
        done += kEventSize;
        file.event_space += kEventSize;
        file.events.pop_front();
    }
    return static_cast<long>(done);
}

}  // namespace omapemu
