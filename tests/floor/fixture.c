/* A library that breaks one rule of check_floor.cmake, chosen by the build:
 *   FIXTURE_OLDEST  binds dlsym (and pthread_once) to their oldest versions
 *   FIXTURE_ONCE    also imports pthread_once
 * Without FIXTURE_OLDEST it binds what a plain build on this glibc binds. */
#include <dlfcn.h>
#include <pthread.h>

#ifdef FIXTURE_OLDEST
#if defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver pthread_once,pthread_once@GLIBC_2.2.5");
#elif defined(__arm__)
__asm__(".symver dlsym,dlsym@GLIBC_2.4");
__asm__(".symver pthread_once,pthread_once@GLIBC_2.4");
#endif
#endif

static void* next;

static void look_up(void) { next = dlsym(RTLD_NEXT, "ioctl"); }

__attribute__((visibility("default"))) void* fixture_next(void) {
#ifdef FIXTURE_ONCE
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, look_up);
#else
    if (next == 0) {
        look_up();
    }
#endif
    return next;
}
