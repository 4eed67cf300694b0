// The three names newer than glibc 2.31 and its libstdc++ that this
// toolchain's headers make the device import, defined in the copy of the
// device that runs on glibc before 2.34. Each does what the original does,
// or the safe form of it.

#include <cstdint>
#include <cstdlib>
#include <ctime>

extern "C" {

// libstdc++ skips atomic reference counts when this says one thread; never
// saying so is always right.
char __libc_single_threaded = 0;

#if __TIMESIZE == 32
// What units built with 64-bit time_t call for clock_gettime.
struct timespec64 {
    std::int64_t tv_sec;
    std::int32_t tv_nsec;
    std::int32_t padding;
};

int __clock_gettime64(clockid_t clock, timespec64* time) {
    timespec now{};
    int ret = clock_gettime(clock, &now);
    time->tv_sec = now.tv_sec;
    time->tv_nsec = static_cast<std::int32_t>(now.tv_nsec);
    time->padding = 0;
    return ret;
}
#endif
}

namespace std {
// A new[] of a negative length: the device never asks for one.
[[noreturn]] void __throw_bad_array_new_length() { std::abort(); }
}  // namespace std
