// Counts heap allocations made while the benchmark has armed it, that is
// while a call into the library is under way, and remembers where they went
// so that libc's own stdout buffer can be told apart. Preloaded first, so
// every malloc of the process, libc's included, comes here; it forwards to
// glibc's allocator under its internal names.

#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void __libc_free(void* ptr);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

constexpr int kKept = 16;

// The benchmark arms it from one thread only.
bool armed = false;
unsigned long counted = 0;
void* kept[kKept];
std::size_t kept_size[kKept];

void* note(void* ptr, std::size_t size) {
    if (armed && ptr != nullptr) {
        if (counted < kKept) {
            kept[counted] = ptr;
            kept_size[counted] = size;
        }
        ++counted;
    }
    return ptr;
}

}  // namespace

#define ALLOC_EXPORT extern "C" __attribute__((visibility("default")))

ALLOC_EXPORT void alloc_counter_arm(bool on) { armed = on; }
ALLOC_EXPORT unsigned long alloc_counter_count() { return counted; }
// The I-th allocation counted and its size, for the first few.
ALLOC_EXPORT void* alloc_counter_block(int i, std::size_t* size) {
    if (i < 0 || i >= kKept || static_cast<unsigned long>(i) >= counted) {
        return nullptr;
    }
    *size = kept_size[i];
    return kept[i];
}

ALLOC_EXPORT void* malloc(std::size_t size) { return note(__libc_malloc(size), size); }
ALLOC_EXPORT void* calloc(std::size_t count, std::size_t size) {
    return note(__libc_calloc(count, size), count * size);
}
ALLOC_EXPORT void* realloc(void* ptr, std::size_t size) { return note(__libc_realloc(ptr, size), size); }
ALLOC_EXPORT void free(void* ptr) { __libc_free(ptr); }
ALLOC_EXPORT void* memalign(std::size_t alignment, std::size_t size) {
    return note(__libc_memalign(alignment, size), size);
}
ALLOC_EXPORT void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return note(__libc_memalign(alignment, size), size);
}
ALLOC_EXPORT int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* ptr = note(__libc_memalign(alignment, size), size);
    if (ptr == nullptr) {
        return 12;  // ENOMEM
    }
    *out = ptr;
    return 0;
}
ALLOC_EXPORT void* valloc(std::size_t size) { return note(__libc_valloc(size), size); }
ALLOC_EXPORT void* pvalloc(std::size_t size) { return note(__libc_pvalloc(size), size); }
