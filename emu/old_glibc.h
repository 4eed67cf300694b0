// Forced into every unit of the copy of the device that runs on glibc before
// 2.34 (the tests on an older Debian): dlsym at its oldest version, which
// libdl.so.2 has there.
#pragma once

#if defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
#elif defined(__arm__)
__asm__(".symver dlsym,dlsym@GLIBC_2.4");
#endif
