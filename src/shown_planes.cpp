// With ROTATE_ALL, the turn set where the picture is shown. Programs make
// their buffers on one descriptor and show them on another, or allocate
// before they are master, so the rotation pass at allocation may have run
// where it could not help. Before a SETCRTC with a framebuffer, a SETPLANE
// with one or a page flip reaches the kernel, the plane it shows is put at
// the library's turn on that descriptor: vkms shows an unturned primary
// sideways without a word, omapdrm refuses it. What is known of each plane
// is remembered per descriptor, so a steady state makes no request of the
// library's own.
//
// And the device left as found: a plane the library turned keeps its 270
// after the client (omapdrm resets only the planes that were shown, vkms
// none), and a later program's linear buffer there is refused. When the
// client closes the last descriptor of the file it turned planes on, or
// exits, the planes the library turned that show nothing get back the
// rotation they had. Silently: the client is done with the device by then.
//
// Each plane known is one 64-bit word, read and written whole, so threads
// and signal handlers need no lock; a word lost to a race costs a request.

#include "shim.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

// atexit itself is libc's only from glibc 2.34; this is what it calls.
extern "C" int __cxa_atexit(void (*run)(void*), void* arg, void* dso);  // NOLINT(bugprone-reserved-identifier)
extern "C" void* __dso_handle;                                          // NOLINT(bugprone-reserved-identifier)

namespace shim {

namespace {

using namespace drm_commands;

// Descriptors and object ids above these are not remembered (the turn is
// still set, at the cost of its lookups on every show).
constexpr int kDescriptorLimit = 4096;
constexpr std::uint32_t kIdLimit = 0x10000;
constexpr unsigned kKnownPlanes = 32;

enum class Known : std::uint8_t { unknown, at_turn, cannot, refused };

// A plane as one descriptor knows it.
struct Plane {
    int fd;
    std::uint32_t plane;
    std::uint32_t crtc;      // the CRTC it is the primary of, 0 when not known
    std::uint64_t original;  // the rotation before the library turned it
    bool ours;               // the library turned it: given back at the end
    Known known;
};

// fd 12 bits, plane 16, crtc 16, original 6, ours 1, known 2; bit 63 marks
// a slot in use.
constexpr std::uint64_t kInUse = std::uint64_t{1} << 63;

std::uint64_t pack(const Plane& p) {
    return kInUse | static_cast<std::uint64_t>(p.fd) | (std::uint64_t{p.plane} << 12) | (std::uint64_t{p.crtc} << 28) |
           ((p.original & 0x3f) << 44) | (std::uint64_t{p.ours ? 1U : 0U} << 50) |
           (static_cast<std::uint64_t>(p.known) << 51);
}

Plane unpack(std::uint64_t word) {
    return {static_cast<int>(word & 0xfff),
            static_cast<std::uint32_t>((word >> 12) & 0xffff),
            static_cast<std::uint32_t>((word >> 28) & 0xffff),
            (word >> 44) & 0x3f,
            ((word >> 50) & 1) != 0,
            static_cast<Known>((word >> 51) & 3)};
}

std::array<std::uint64_t, kKnownPlanes> known_planes{};
// One bit per descriptor that has a word above: close looks at nothing else.
constexpr unsigned kWordBits = sizeof(unsigned long) * 8;
std::array<unsigned long, kDescriptorLimit / kWordBits> marked{};
// The process the words belong to: a forked child inherits them, not the
// duty to give the planes back.
int owner;
int exit_registered;

using close_fn = int (*)(int);
close_fn next_close;

long this_pid() { return syscall(SYS_getpid); }

bool rememberable(int fd, std::uint32_t id) { return fd >= 0 && fd < kDescriptorLimit && id < kIdLimit; }

std::uint64_t load(unsigned i) { return __atomic_load_n(&known_planes[i], __ATOMIC_RELAXED); }
void store(unsigned i, std::uint64_t word) { __atomic_store_n(&known_planes[i], word, __ATOMIC_RELAXED); }

void mark(int fd) {
    __atomic_fetch_or(&marked[static_cast<unsigned>(fd) / kWordBits], 1UL << (static_cast<unsigned>(fd) % kWordBits),
                      __ATOMIC_RELAXED);
}

bool is_marked(int fd) {
    return fd >= 0 && fd < kDescriptorLimit &&
           ((__atomic_load_n(&marked[static_cast<unsigned>(fd) / kWordBits], __ATOMIC_RELAXED) >>
             (static_cast<unsigned>(fd) % kWordBits)) &
            1UL) != 0;
}

void unmark(int fd) {
    __atomic_fetch_and(&marked[static_cast<unsigned>(fd) / kWordBits],
                       ~(1UL << (static_cast<unsigned>(fd) % kWordBits)), __ATOMIC_RELAXED);
}

// The slot of the descriptor's plane (or, with plane 0, of the CRTC's
// primary); -1 when it has none.
int find(int fd, std::uint32_t plane, std::uint32_t crtc) {
    for (unsigned i = 0; i < kKnownPlanes; ++i) {
        const std::uint64_t word = load(i);
        if (word == 0) {
            continue;
        }
        const Plane p = unpack(word);
        if (p.fd == fd && (plane != 0 ? p.plane == plane : p.crtc == crtc)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void leave_device(void*);

// The words of another process (we are its forked child) are dropped.
void claim() {
    const int self = static_cast<int>(this_pid());
    if (__atomic_load_n(&owner, __ATOMIC_RELAXED) == self) {
        return;
    }
    for (unsigned i = 0; i < kKnownPlanes; ++i) {
        store(i, 0);
    }
    for (unsigned long& word : marked) {
        __atomic_store_n(&word, 0UL, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&owner, self, __ATOMIC_RELAXED);
}

// What is now known of the descriptor's plane; ours and the original of a
// word already there are kept.
void remember(Plane p) {
    if (rotate_all == 0 || !rememberable(p.fd, p.plane) || !rememberable(p.fd, p.crtc)) {
        return;
    }
    claim();
    const int at = p.plane != 0 ? find(p.fd, p.plane, 0) : find(p.fd, 0, p.crtc);
    if (at >= 0) {
        const Plane was = unpack(load(static_cast<unsigned>(at)));
        p.crtc = p.crtc != 0 ? p.crtc : was.crtc;
        if (was.ours && !p.ours) {
            p.ours = true;
            p.original = was.original;
        }
        store(static_cast<unsigned>(at), pack(p));
        return;
    }
    for (unsigned i = 0; i < kKnownPlanes; ++i) {
        std::uint64_t empty = 0;
        if (__atomic_compare_exchange_n(&known_planes[i], &empty, pack(p), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            mark(p.fd);
            return;
        }
    }
}

// Once, at the first plane the library turns: a process that never does
// leaves nothing to run at its exit.
void give_back_at_exit() {
    if (__atomic_exchange_n(&exit_registered, 1, __ATOMIC_RELAXED) == 0) {
        __cxa_atexit(leave_device, nullptr, &__dso_handle);
    }
}

// The rotation a plane had before the library first turned it, on any
// descriptor: a later descriptor finds the library's own turn, or omapdrm's
// reset of it.
std::uint64_t original_of(std::uint32_t plane, std::uint64_t found) {
    for (unsigned i = 0; i < kKnownPlanes; ++i) {
        const std::uint64_t word = load(i);
        if (word != 0 && unpack(word).plane == plane && unpack(word).ours) {
            return unpack(word).original;
        }
    }
    return found < 0x40 ? found : kRotate0;
}

// The plane put at the turn, if it lacks it, and what became of it remembered.
void settle(int fd, std::uint32_t plane, std::uint32_t crtc, const PlaneState& state, bool replaces) {
    Plane p{fd, plane, crtc, 0, false, Known::at_turn};
    const std::uint64_t turned = kRotate270 | (state.rotation & kReflectMask);
    if (state.rotation_prop == 0 || (turned & ~std::uint64_t{state.supported}) != 0) {
        p.known = Known::cannot;
    } else if (!has_quarter_turn(state.rotation)) {
        const int ret = turn_plane(fd, plane, state, replaces ? TakeOff::if_refused : TakeOff::never);
        if (ret == 0) {
            std::printf("plane %d turned from rotation %llu to %llu before it is shown\n", to_int(plane),
                        static_cast<unsigned long long>(state.rotation), static_cast<unsigned long long>(turned));
            p.ours = true;
            p.original = original_of(plane, state.rotation);
        } else {
            std::printf("turning plane %d to 270 before it is shown failed: %d %d\n", to_int(plane), -1, -ret);
            p.known = Known::refused;
        }
    }
    remember(p);
    if (p.ours) {
        give_back_at_exit();
    }
}

// Known well enough to show the plane as it is: at the turn, without one to
// take, or refused where only a request that brings a new picture tries again.
bool settled(int slot, bool replaces) {
    if (slot < 0) {
        return false;
    }
    const Known known = unpack(load(static_cast<unsigned>(slot))).known;
    return known == Known::at_turn || known == Known::cannot || (known == Known::refused && !replaces);
}

// The planes the library turned through FD that show nothing get their
// rotation back. Legacy requests, as for the turn.
void give_back(int fd) {
    bool changed = false;
    for (unsigned i = 0; i < kKnownPlanes; ++i) {
        const std::uint64_t word = load(i);
        if (word == 0 || unpack(word).fd != fd || !unpack(word).ours) {
            continue;
        }
        const Plane p = unpack(word);
        PlaneState state{};
        if (!read_plane(fd, p.plane, &state) || state.fb_id != 0 || state.rotation_prop == 0 ||
            !has_quarter_turn(state.rotation)) {
            continue;
        }
        changed = set_plane_rotation(fd, p.plane, state, p.original, TakeOff::never) == 0 || changed;
    }
    if (changed) {
        forget_shown_planes();
    }
}

// Another descriptor of this process on the same open file as FD (a copy
// made by dup, dup2, fcntl or received), -1 for none, -2 when it cannot be
// told (no /proc, no kcmp). Raw system calls: this runs inside close.
int other_descriptor(int fd) {
    const long dir = syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -2;
    }
    const long pid = this_pid();
    int found = -1;
    alignas(8) std::array<char, 1024> entries{};
    while (found == -1) {
        const long got = syscall(SYS_getdents64, dir, entries.data(), entries.size());
        if (got <= 0) {
            found = got < 0 ? -2 : -1;
            break;
        }
        // struct linux_dirent64: d_ino 8, d_off 8, d_reclen 2, d_type 1, d_name.
        for (long at = 0; at + 19 < got && found == -1;) {
            std::uint16_t length = 0;
            __builtin_memcpy(&length, entries.data() + at + 16, sizeof length);
            if (length == 0) {
                found = -2;
                break;
            }
            const char* name = entries.data() + at + 19;
            int n = 0;
            bool number = *name != '\0';
            for (const char* c = name; *c != '\0' && number; ++c) {
                number = *c >= '0' && *c <= '9' && n < 0x1000000;
                n = n * 10 + (*c - '0');
            }
            if (number && n != fd && n != dir) {
                const long same = syscall(SYS_kcmp, pid, pid, KCMP_FILE, fd, n);
                // EBADF: a descriptor closed since it was listed.
                found = same == 0 ? n : (same < 0 && errno != EBADF ? -2 : -1);
            }
            at += length;
        }
    }
    syscall(SYS_close, dir);
    return found;
}

// Every process's exit, once the library turned a plane: each descriptor
// still open gives its planes back.
void leave_device(void*) {
    if (__atomic_load_n(&owner, __ATOMIC_RELAXED) != this_pid()) {
        return;
    }
    const int saved_errno = errno;
    for (unsigned i = 0; i < kKnownPlanes; ++i) {
        const std::uint64_t word = load(i);
        bool first = word != 0 && unpack(word).ours;
        for (unsigned j = 0; j < i && first; ++j) {
            first = load(j) == 0 || !unpack(load(j)).ours || unpack(load(j)).fd != unpack(word).fd;
        }
        if (first) {
            give_back(unpack(word).fd);
        }
    }
    errno = saved_errno;
}

}  // namespace

void note_turned(int fd, std::uint32_t plane, std::uint32_t crtc, std::uint64_t original) {
    if (rotate_all == 0) {
        return;
    }
    remember({fd, plane, crtc, original_of(plane, original), true, Known::at_turn});
    give_back_at_exit();
}

void note_client_rotation(int fd, std::uint32_t plane) { remember({fd, plane, 0, 0, false, Known::at_turn}); }

void forget_shown_planes() {
    for (unsigned i = 0; i < kKnownPlanes; ++i) {
        const std::uint64_t word = load(i);
        if (word == 0) {
            continue;
        }
        Plane p = unpack(word);
        p.known = Known::unknown;
        // Only what must be given back is kept.
        std::uint64_t expected = word;
        __atomic_compare_exchange_n(&known_planes[i], &expected, p.ours ? pack(p) : 0, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
    }
}

void turn_crtc_primary(int fd, std::uint32_t crtc_id, bool replaces) {
    if (crtc_id == 0 || settled(rememberable(fd, crtc_id) ? find(fd, 0, crtc_id) : -1, replaces)) {
        return;
    }
    PlaneState state{};
    bool lent_cap = false;
    const std::uint32_t plane = crtc_primary(fd, crtc_id, &state, &lent_cap);
    if (plane != 0) {
        settle(fd, plane, crtc_id, state, replaces);
    } else {
        // No primary this descriptor can find (a lease without it): the
        // next flips need not ask again.
        remember({fd, 0, crtc_id, 0, false, Known::cannot});
    }
    give_back_cap(fd, lent_cap);
}

void turn_named_plane(int fd, std::uint32_t plane, bool replaces) {
    if (plane == 0 || settled(rememberable(fd, plane) ? find(fd, plane, 0) : -1, replaces)) {
        return;
    }
    PlaneState state{};
    if (read_plane(fd, plane, &state)) {
        settle(fd, plane, 0, state, replaces);
    }
}

// Before the close: the planes of the last descriptor of its file given
// back, or its words handed to a copy that keeps the file open. Whatever the
// descriptor knew is forgotten: its number may come back as another file.
__attribute__((noinline, cold)) void descriptor_closing(int fd) {
    const int saved_errno = errno;
    if (__atomic_load_n(&owner, __ATOMIC_RELAXED) == this_pid()) {
        const int other = other_descriptor(fd);
        if (other >= 0 && other < kDescriptorLimit) {
            for (unsigned i = 0; i < kKnownPlanes; ++i) {
                const std::uint64_t word = load(i);
                if (word != 0 && unpack(word).fd == fd && unpack(word).ours && find(other, unpack(word).plane, 0) < 0) {
                    Plane p = unpack(word);
                    p.fd = other;
                    p.known = Known::unknown;
                    store(i, pack(p));
                    mark(other);
                }
            }
        } else {
            // None, or none that can be told: an early give-back is only
            // undone by the next show through a copy, which turns again.
            give_back(fd);
        }
    }
    for (unsigned i = 0; i < kKnownPlanes; ++i) {
        const std::uint64_t word = load(i);
        if (word != 0 && unpack(word).fd == fd) {
            std::uint64_t expected = word;
            __atomic_compare_exchange_n(&known_planes[i], &expected, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        }
    }
    unmark(fd);
    errno = saved_errno;
}

void resolve_close() {
    __atomic_store_n(&next_close, reinterpret_cast<close_fn>(next_definition("close")), __ATOMIC_RELAXED);
}

namespace {

// The first close of a process that has made no ioctl yet, and a descriptor
// the library knows planes of.
__attribute__((noinline, cold)) int close_slow(int fd) {
    close_fn next = __atomic_load_n(&next_close, __ATOMIC_RELAXED);
    if (next == nullptr) {
        // Initialisation looks it up too; only a close before any ioctl comes here.
        resolve_close();
        next = __atomic_load_n(&next_close, __ATOMIC_RELAXED);
        if (next == nullptr) {
            errno = ENOSYS;
            return -1;
        }
    }
    if (is_marked(fd)) {
        descriptor_closing(fd);
    }
    return next(fd);
}

}  // namespace

}  // namespace shim

// Defined as libc declares it. A descriptor the library knows no plane of
// costs a load and a bit test before libc's close.
extern "C" __attribute__((visibility("default"))) int close(int fd) {
    using namespace shim;
    const close_fn next = __atomic_load_n(&next_close, __ATOMIC_RELAXED);
    if (next != nullptr && !is_marked(fd)) {
        return next(fd);
    }
    return close_slow(fd);
}
