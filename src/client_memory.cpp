// Reads of a client's lists that fail where the kernel's copy_from_user
// fails: a list the client names may be unmapped or end early, and the
// kernel answers that with EFAULT while the client carries on. So the
// library never dereferences such an address before the kernel has written
// there; the kernel copies for it, with process_vm_readv on this very
// process, which answers EFAULT without a signal. Where that call is refused
// (qemu's user mode, a seccomp filter) a pipe does the same: its write checks
// the address as the kernel's own copies do.
//
// Straight system calls only: every glibc has syscall(), not every one has
// the wrappers, and the emulated device takes over libc's read and write.

#include "shim.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace shim {

namespace {

constexpr std::size_t kMostPieces = 4;
constexpr std::size_t kPipeChunk = 4096;  // well under a pipe's capacity

// Set once process_vm_readv is known to be refused here; read without
// ordering, a lost race costs one refused call more.
int no_process_vm;

// The piece's address as a pointer; false for one the kernel would refuse
// whatever is mapped: null, or past what this process's pointers reach.
bool fits(const ClientRead& piece) {
    return piece.from != 0 && piece.from <= UINTPTR_MAX && piece.size <= UINTPTR_MAX - piece.from;
}

void* pointer_of(std::uint64_t address) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));  // NOLINT(performance-no-int-to-ptr)
}

// 1: all copied, 0: not all readable, -1: the call is refused here.
int by_process_vm(long pid, const ClientRead* pieces, std::size_t count, std::size_t total) {
    if (__atomic_load_n(&no_process_vm, __ATOMIC_RELAXED) != 0) {
        return -1;
    }
    iovec local[kMostPieces];
    iovec remote[kMostPieces];
    for (std::size_t i = 0; i < count; ++i) {
        local[i] = {pieces[i].to, pieces[i].size};
        remote[i] = {pointer_of(pieces[i].from), pieces[i].size};
    }
    const long done = syscall(SYS_process_vm_readv, pid, local, count, remote, count, 0UL);
    if (done >= 0) {
        return static_cast<std::size_t>(done) == total ? 1 : 0;
    }
    if (errno == EFAULT) {
        return 0;
    }
    if (errno == ENOSYS || errno == EPERM) {
        __atomic_store_n(&no_process_vm, 1, __ATOMIC_RELAXED);
    }
    return -1;
}

bool by_pipe(const ClientRead* pieces, std::size_t count) {
    int ends[2];
    if (syscall(SYS_pipe2, ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    bool ok = true;
    for (std::size_t i = 0; ok && i < count; ++i) {
        auto* to = static_cast<unsigned char*>(pieces[i].to);
        const auto* from = static_cast<const unsigned char*>(pointer_of(pieces[i].from));
        for (std::size_t at = 0; ok && at < pieces[i].size; at += kPipeChunk) {
            const std::size_t n = pieces[i].size - at < kPipeChunk ? pieces[i].size - at : kPipeChunk;
            ok = syscall(SYS_write, ends[1], from + at, n) == static_cast<long>(n) &&
                 syscall(SYS_read, ends[0], to + at, n) == static_cast<long>(n);
        }
    }
    syscall(SYS_close, ends[0]);
    syscall(SYS_close, ends[1]);
    return ok;
}

}  // namespace

// A fork gives the child another id and the parent's memory at the same
// addresses: the id is never kept past the request.
long this_process() { return static_cast<long>(getpid()); }

bool read_client(long pid, const ClientRead* pieces, std::size_t count) {
    // Empty pieces are left out: the kernel reads nothing of an empty list,
    // wherever it points.
    ClientRead wanted[kMostPieces];
    std::size_t n = 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (pieces[i].size == 0) {
            continue;
        }
        if (n == kMostPieces || !fits(pieces[i])) {
            return false;
        }
        wanted[n++] = pieces[i];
        total += pieces[i].size;
    }
    if (n == 0) {
        return true;
    }
    const int saved_errno = errno;
    int done = by_process_vm(pid, wanted, n, total);
    const bool ok = done < 0 ? by_pipe(wanted, n) : done == 1;
    errno = saved_errno;
    return ok;
}

}  // namespace shim
