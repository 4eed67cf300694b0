// The libc entry points the emulated device takes over: opens of the device
// node give emulated descriptors, requests on them are answered here, and
// everything else goes on to libc untouched.

#include "emu.h"
#include "next.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__USE_FILE_OFFSET64) || defined(__USE_TIME_BITS64)
// The headers would rename the entry points below to their 64-bit names.
#error "build the emulated device without _FILE_OFFSET_BITS=64 and _TIME_BITS=64"
#endif

namespace omapemu {
namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);
using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat2_fn = int (*)(int, const char*, int);
using close_fn = int (*)(int);
using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using recvmsg_fn = ssize_t (*)(int, struct msghdr*, int);
using fcntl_fn = int (*)(int, int, ...);
using mmap_fn = void* (*)(void*, std::size_t, int, int, int, off_t);
using mmap64_fn = void* (*)(void*, std::size_t, int, int, int, off64_t);

std::mutex lock;
std::unique_ptr<Device> device;
std::map<int, std::shared_ptr<File>> files;

int next_fcntl_dup(int fd, bool cloexec) {
    OMAPEMU_NEXT(fcntl_fn, "fcntl");
    return call_next(next, fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
}

// Each open of the node is an open file of its own (drm_file.c:drm_open
// makes a struct drm_file per open), as the process sees it too: kcmp tells
// it from a copy made by dup. The memory file opened again through /proc,
// or duplicated where /proc is not there.
int reopen_memory(int fd, bool cloexec) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    OMAPEMU_NEXT(open_fn, "open");
    int opened = call_next(next, path, O_RDWR | (cloexec ? O_CLOEXEC : 0), 0);
    return opened >= 0 ? opened : next_fcntl_dup(fd, cloexec);
}

int next_close(int fd) {
    OMAPEMU_NEXT(close_fn, "close");
    return call_next(next, fd);
}

bool create_device() {
    auto dev = std::make_unique<Device>();
    dev->settings = read_settings();
    std::string error;
    dev->injections = parse_injections(dev->settings.fail, &error);
    if (!error.empty()) {
        warn("OMAPEMU_FAIL: %s", error.c_str());
    }
    dev->memfd = move_high(memfd_create("omapemu", MFD_CLOEXEC));
    if (dev->memfd < 0) {
        return false;
    }
    if (!dev->settings.record.empty()) {
        dev->record_fd =
            move_high(::open(dev->settings.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (dev->record_fd < 0) {
            warn("OMAPEMU_RECORD: cannot open %s: %s; no record is kept", dev->settings.record.c_str(),
                 std::strerror(errno));
        }
    }
    setup_kms(*dev);
    setup_planes(*dev);
    setup_objects(*dev);
    setup_connector(*dev);
    setup_console(*dev);
    scanout_started(*dev);
    device = std::move(dev);
    return true;
}

void destroy_device() {
    if (device->record_fd >= 0) {
        next_close(device->record_fd);
    }
    next_close(device->memfd);
    device.reset();
}

// A new open file of the device at FD, master when nobody is (the lock held).
void register_open(int fd, const std::string& how) {
    files[fd] = std::make_shared<File>();
    files[fd]->serial = device->next_serial++;
    open_master(*device, *files[fd]);
    write_record(*device, "open fd=" + std::to_string(fd) + how);
}

// The node is opened as a fresh descriptor of the device's memory file, so a
// plain mmap of it at a buffer's offset maps that buffer.
int open_node(int flags) {
    std::lock_guard<std::mutex> guard(lock);
    if (device == nullptr && !create_device()) {
        return -1;
    }
    int fd = reopen_memory(device->memfd, (flags & O_CLOEXEC) != 0);
    if (fd < 0) {
        if (files.empty()) {
            destroy_device();
        }
        return -1;
    }
    register_open(fd, " node=" + device->settings.node);
    return fd;
}

void forget(int fd) {
    if (device != nullptr) {
        device->dmabufs.erase(fd);
        device->read_only_dmabufs.erase(fd);
    }
    auto it = files.find(fd);
    if (it == files.end()) {
        return;
    }
    std::shared_ptr<File> file = it->second;
    files.erase(it);
    write_record(*device, "close fd=" + std::to_string(fd));
    if (file.use_count() == 1) {
        release_master(*device, *file);
        release_events(*device, *file);
        release_file(*device, *file);
    }
    if (files.empty()) {
        destroy_device();
    }
}

std::shared_ptr<File> file_of(int fd) {
    auto it = files.find(fd);
    return it == files.end() ? nullptr : it->second;
}

// A descriptor of the device received over a socket: libseat's seat server
// opens the node in a process of its own and passes it on. In the kernel it
// is the open file the sender made (drm_file.c: one struct drm_file per
// open, whoever holds it). The device here lives in each process that opens
// it, so the sender's memory file is replaced, at the same number, by an open
// of this process's device, master as the first open is (drm_auth.c:
// drm_master_open), as the seat server made the sender's.
void adopt_received(int fd, bool cloexec) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    std::array<char, 64> target{};
    const ssize_t length = ::readlink(path, target.data(), target.size() - 1);
    static constexpr char kMemoryFile[] = "/memfd:omapemu (deleted)";
    if (length != sizeof kMemoryFile - 1 || std::memcmp(target.data(), kMemoryFile, sizeof kMemoryFile - 1) != 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (files.count(fd) != 0 || (device == nullptr && !create_device())) {
        return;
    }
    const int own = reopen_memory(device->memfd, cloexec);
    OMAPEMU_NEXT(dup3_fn, "dup3");
    if (own < 0 || call_next(next, own, fd, cloexec ? O_CLOEXEC : 0) != fd) {
        if (own >= 0) {
            next_close(own);
        }
        if (files.empty()) {
            destroy_device();
        }
        return;
    }
    next_close(own);
    register_open(fd, " received");
}

}  // namespace

void adopt_passed(const msghdr* message, int flags) {
    if (message == nullptr || message->msg_control == nullptr) {
        return;
    }
    const int saved_errno = errno;
    for (const cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            adopt_received(fd, (flags & MSG_CMSG_CLOEXEC) != 0);
        }
    }
    errno = saved_errno;
}

namespace {

int ioctl_common(int fd, unsigned long request, void* arg, ioctl_fn next) {
    {
        std::lock_guard<std::mutex> guard(lock);
        std::shared_ptr<File> file = file_of(fd);
        if (file != nullptr) {
            return emulated_ioctl(*device, *file, fd, request, arg);
        }
        // dma-buf.c: dma_buf_ioctl, DMA_BUF_IOCTL_SYNC around the CPU's
        // access to an exported buffer: its flags checked, nothing to flush.
        if (device != nullptr && device->dmabufs.count(fd) != 0 && request == DMA_BUF_IOCTL_SYNC) {
            dma_buf_sync sync{};
            if (!copy_from_client(&sync, reinterpret_cast<std::uintptr_t>(arg), sizeof sync)) {
                errno = EFAULT;
                return -1;
            }
            if ((sync.flags & ~std::uint64_t{DMA_BUF_SYNC_VALID_FLAGS_MASK}) != 0 ||
                (sync.flags & DMA_BUF_SYNC_RW) == 0) {
                errno = EINVAL;
                return -1;
            }
            return 0;
        }
    }
    return call_next(next, fd, request, arg);
}

int open_common(const char* path, int flags, mode_t mode, open_fn next) {
    if (is_node(path)) {
        return open_node(flags);
    }
    return call_next(next, path, flags, mode);
}

int openat_common(int dirfd, const char* path, int flags, mode_t mode, openat_fn next) {
    if (path != nullptr && (path[0] == '/' || dirfd == AT_FDCWD) && is_node(path)) {
        return open_node(flags);
    }
    return call_next(next, dirfd, path, flags, mode);
}

mode_t mode_arg(int flags, std::va_list args) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        return static_cast<mode_t>(va_arg(args, int));
    }
    return 0;
}

}  // namespace

// The device's own descriptors sit high, so the client's numbering is the
// one it would get from the kernel.
int move_high(int fd) {
    if (fd < 0) {
        return fd;
    }
    OMAPEMU_NEXT(fcntl_fn, "fcntl");
    int high = call_next(next, fd, F_DUPFD_CLOEXEC, 900);
    if (high < 0) {
        return fd;
    }
    next_close(fd);
    return high;
}

std::string node_path() {
    if (device != nullptr) {
        return device->settings.node;
    }
    const char* node = std::getenv("OMAPEMU_NODE");
    return node != nullptr && node[0] != '\0' ? node : kDefaultNode;
}

bool is_node(const char* path) { return path != nullptr && node_path() == path; }

int add_file(Device& dev, const std::shared_ptr<File>& file, bool cloexec) {
    int fd = next_fcntl_dup(dev.memfd, cloexec);
    if (fd < 0) {
        return -1;
    }
    file->serial = dev.next_serial++;
    files[fd] = file;
    write_record(dev, "open fd=" + std::to_string(fd) + " lessee=" + std::to_string(file->lessee_id));
    return fd;
}

std::unique_lock<std::mutex> device_lock() { return std::unique_lock<std::mutex>(lock); }

Device* locked_device() { return device.get(); }

File* locked_file(int fd) { return files.count(fd) != 0 ? files[fd].get() : nullptr; }

bool is_emulated(int fd) {
    std::lock_guard<std::mutex> guard(lock);
    return files.count(fd) != 0;
}

void alias(int from, int to) {
    if (to < 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<File> file = file_of(from);
    if (to != from) {
        forget(to);
    }
    if (file != nullptr && device != nullptr) {
        files[to] = file;
        write_record(*device, "dup fd=" + std::to_string(from) + " to=" + std::to_string(to));
    }
}

}  // namespace omapemu

using namespace omapemu;

OMAPEMU_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    OMAPEMU_NEXT(ioctl_fn, "ioctl");
    return ioctl_common(fd, request, arg, next);
}

#if __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)
OMAPEMU_EXPORT int __ioctl_time64(int fd, unsigned long request, ...) noexcept {
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    OMAPEMU_NEXT(ioctl_fn, "__ioctl_time64");
    return ioctl_common(fd, request, arg, next);
}
#endif

#define OMAPEMU_OPEN(name)                                      \
    OMAPEMU_EXPORT int name(const char* path, int flags, ...) { \
        std::va_list args;                                      \
        va_start(args, flags);                                  \
        mode_t mode = mode_arg(flags, args);                    \
        va_end(args);                                           \
        OMAPEMU_NEXT(open_fn, #name);                           \
        return open_common(path, flags, mode, next);            \
    }
#define OMAPEMU_OPENAT(name)                                               \
    OMAPEMU_EXPORT int name(int dirfd, const char* path, int flags, ...) { \
        std::va_list args;                                                 \
        va_start(args, flags);                                             \
        mode_t mode = mode_arg(flags, args);                               \
        va_end(args);                                                      \
        OMAPEMU_NEXT(openat_fn, #name);                                    \
        return openat_common(dirfd, path, flags, mode, next);              \
    }

OMAPEMU_OPEN(open)
OMAPEMU_OPEN(open64)
OMAPEMU_OPENAT(openat)
OMAPEMU_OPENAT(openat64)

// Fortified forms: the compiler uses them when it cannot see a mode argument.
#define OMAPEMU_OPEN_2(name)                               \
    OMAPEMU_EXPORT int name(const char* path, int flags) { \
        if (is_node(path)) {                               \
            return open_node(flags);                       \
        }                                                  \
        OMAPEMU_NEXT(open2_fn, #name);                     \
        return call_next(next, path, flags);               \
    }
#define OMAPEMU_OPENAT_2(name)                                                           \
    OMAPEMU_EXPORT int name(int dirfd, const char* path, int flags) {                    \
        if (path != nullptr && (path[0] == '/' || dirfd == AT_FDCWD) && is_node(path)) { \
            return open_node(flags);                                                     \
        }                                                                                \
        OMAPEMU_NEXT(openat2_fn, #name);                                                 \
        return call_next(next, dirfd, path, flags);                                      \
    }

OMAPEMU_OPEN_2(__open_2)
OMAPEMU_OPEN_2(__open64_2)
OMAPEMU_OPENAT_2(__openat_2)
OMAPEMU_OPENAT_2(__openat64_2)

namespace {

// drm_gem.c: drm_gem_mmap, the kernel's answer to a mapping of the device,
// 0 when it maps; the memory file behind the descriptor would map anything.
int mmap_refusal(int fd, std::uint64_t offset, std::size_t length) {
    std::lock_guard<std::mutex> guard(lock);
    File* file = locked_file(fd);
    return file != nullptr && device != nullptr ? -check_mmap(*device, *file, offset, length) : 0;
}

// A mapping of a dma-buf the device exported is its buffer object's memory
// (omap_gem_dmabuf.c: omap_gem_dmabuf_mmap), at the object's place in the
// device's memory file; past its size it is EINVAL (dma-buf.c:
// dma_buf_mmap_internal), and a shared mapping that writes is EACCES for one
// exported read-only (mm/mmap.c:do_mmap, the file's FMODE_WRITE). False for
// any other descriptor.
bool dmabuf_mapping(int fd, std::uint64_t offset, std::size_t length, bool shared_write, int* memory, std::uint64_t* at,
                    int* refused) {
    std::lock_guard<std::mutex> guard(lock);
    if (device == nullptr) {
        return false;
    }
    auto exported = device->dmabufs.find(fd);
    if (exported == device->dmabufs.end()) {
        return false;
    }
    auto bo = device->bos.find(exported->second);
    *refused = bo == device->bos.end() || offset > bo->second.size || length > bo->second.size - offset ? EINVAL : 0;
    if (*refused == 0 && shared_write && device->read_only_dmabufs.count(fd) != 0) {
        *refused = EACCES;
    }
    *memory = device->memfd;
    *at = bo != device->bos.end() ? bo->second.offset + offset : 0;
    return true;
}

}  // namespace

void* omapemu::next_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    OMAPEMU_NEXT(mmap_fn, "mmap");
    if (next == nullptr) {
        errno = ENOSYS;
        return MAP_FAILED;
    }
    return next(addr, length, prot, flags, fd, offset);
}

namespace {

// Both mmap entry points: a dma-buf's mapping goes to its buffer's memory,
// the device's own is checked as the kernel checks it, the rest goes on.
template <typename Offset, typename Next>
void* map_common(void* addr, std::size_t length, int prot, int flags, int fd, Offset offset, Next next) {
    int memory = -1;
    std::uint64_t at = 0;
    int bad = 0;
    const bool shared_write = (prot & PROT_WRITE) != 0 && (flags & MAP_TYPE) != MAP_PRIVATE;
    if (dmabuf_mapping(fd, static_cast<std::uint64_t>(offset), length, shared_write, &memory, &at, &bad)) {
        if (bad != 0) {
            errno = bad;
            return MAP_FAILED;
        }
        return next(addr, length, prot, flags, memory, static_cast<Offset>(at));
    }
    if (int refused = mmap_refusal(fd, static_cast<std::uint64_t>(offset), length); refused != 0) {
        errno = refused;
        return MAP_FAILED;
    }
    return next(addr, length, prot, flags, fd, offset);
}

}  // namespace

OMAPEMU_EXPORT void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) noexcept {
    return map_common(addr, length, prot, flags, fd, offset, next_mmap);
}

OMAPEMU_EXPORT void* mmap64(void* addr, std::size_t length, int prot, int flags, int fd, off64_t offset) noexcept {
    OMAPEMU_NEXT(mmap64_fn, "mmap64");
    if (next == nullptr) {
        errno = ENOSYS;
        return MAP_FAILED;
    }
    return map_common(addr, length, prot, flags, fd, offset, next);
}

OMAPEMU_EXPORT int close(int fd) {
    forget_watches(fd);
    {
        std::lock_guard<std::mutex> guard(lock);
        forget(fd);
    }
    return next_close(fd);
}

OMAPEMU_EXPORT ssize_t recvmsg(int socket, struct msghdr* message, int flags) {
    OMAPEMU_NEXT(recvmsg_fn, "recvmsg");
    const ssize_t ret = next != nullptr ? next(socket, message, flags) : no_next();
    if (ret >= 0) {
        adopt_passed(message, flags);
    }
    return ret;
}

OMAPEMU_EXPORT int dup(int fd) noexcept {
    OMAPEMU_NEXT(dup_fn, "dup");
    int to = call_next(next, fd);
    alias(fd, to);
    return to;
}

OMAPEMU_EXPORT int dup2(int fd, int to) noexcept {
    OMAPEMU_NEXT(dup2_fn, "dup2");
    int ret = call_next(next, fd, to);
    if (ret >= 0 && ret != fd) {
        alias(fd, ret);
    }
    return ret;
}

OMAPEMU_EXPORT int dup3(int fd, int to, int flags) noexcept {
    OMAPEMU_NEXT(dup3_fn, "dup3");
    int ret = call_next(next, fd, to, flags);
    alias(fd, ret);
    return ret;
}
