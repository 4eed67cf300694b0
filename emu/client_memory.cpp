// The client's memory as the kernel reaches it. The emulated device runs
// inside the client, but a list address the client hands over may be
// unmapped or read-only, and the kernel answers that with EFAULT. So the
// device never dereferences such an address: the kernel itself copies, by
// process_vm_readv/process_vm_writev on this process, or where those are
// missing (qemu's user mode) through a pipe, whose read and write check the
// address the same way.

#include "client_memory.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace omapemu {

namespace {

constexpr std::size_t kChunk = 4096;  // well under a pipe's capacity

// Relaxed on purpose: it only goes from true to false, and a thread that
// still sees true makes one more call that fails the same way.
bool have_process_vm = true;

// nullptr for an address this process's pointers cannot hold (a
// sign-extended 32-bit pointer, say), which the kernel would refuse too.
void* as_pointer(std::uint64_t address) {
    if (address == 0 || address > UINTPTR_MAX) {
        return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));  // NOLINT(performance-no-int-to-ptr)
}

// -1: the system call is not there; else whether all was copied.
int by_process_vm(void* to, const void* from, std::size_t size, bool to_client) {
    if (!__atomic_load_n(&have_process_vm, __ATOMIC_RELAXED)) {
        return -1;
    }
    iovec local{const_cast<void*>(to_client ? from : to), size};
    iovec remote{const_cast<void*>(to_client ? to : from), size};
    ssize_t done = to_client ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                             : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
        __atomic_store_n(&have_process_vm, false, __ATOMIC_RELAXED);
        return -1;
    }
    return done == static_cast<ssize_t>(size) ? 1 : 0;
}

// Straight system calls: the device takes over libc's read, write and
// close, which wait for the device's lock, held here.
bool by_pipe(void* to, const void* from, std::size_t size) {
    int ends[2];
    if (syscall(SYS_pipe2, ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    bool ok = true;
    auto* out = static_cast<std::uint8_t*>(to);
    const auto* in = static_cast<const std::uint8_t*>(from);
    for (std::size_t at = 0; ok && at < size; at += kChunk) {
        std::size_t n = size - at < kChunk ? size - at : kChunk;
        ok = syscall(SYS_write, ends[1], in + at, n) == static_cast<long>(n) &&
             syscall(SYS_read, ends[0], out + at, n) == static_cast<long>(n);
    }
    syscall(SYS_close, ends[0]);
    syscall(SYS_close, ends[1]);
    return ok;
}

// The client's errno stays as it was: the device sets it only to answer.
bool copy(void* to, const void* from, std::size_t size, bool to_client) {
    if (to == nullptr || from == nullptr) {
        return false;
    }
    const int saved = errno;
    int done = by_process_vm(to, from, size, to_client);
    bool ok = done < 0 ? by_pipe(to, from, size) : done == 1;
    errno = saved;
    return ok;
}

}  // namespace

bool copy_to_client(std::uint64_t to, const void* from, std::size_t size) {
    return size == 0 || copy(as_pointer(to), from, size, true);
}

bool copy_from_client(void* to, std::uint64_t from, std::size_t size) {
    return size == 0 || copy(to, as_pointer(from), size, false);
}

}  // namespace omapemu
