/* Preloaded ahead of the library into a program of an older Debian: checks,
 * before the program starts, that the library forwards a request there and
 * that an entry whose next function that glibc lacks answers -1/ENOSYS.
 * Reports on standard error:
 *
 *   probe: fionread=RET pending=N init_done=N time64=RET/ERRNO|none
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <dlfcn.h>

#if defined(__x86_64__)
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
#elif defined(__arm__)
__asm__(".symver dlsym,dlsym@GLIBC_2.4");
#endif

typedef int (*ioctl_fn)(int, unsigned long, ...);

__attribute__((constructor)) static void probe(void) {
    int fds[2];
    int pending = -1;
    if (pipe(fds) != 0 || write(fds[1], "x", 1) != 1) {
        fprintf(stderr, "probe: no pipe\n");
        return;
    }
    int ret = ioctl(fds[0], FIONREAD, &pending);
    const int* init_done = (const int*)dlsym(RTLD_DEFAULT, "init_done");
    fprintf(stderr, "probe: fionread=%d pending=%d init_done=%d", ret, pending, init_done ? *init_done : -1);

    void* entry = dlsym(RTLD_DEFAULT, "__ioctl_time64");
    if (entry != NULL) {
        ioctl_fn time64;
        memcpy(&time64, &entry, sizeof time64);
        errno = 0;
        ret = time64(fds[0], FIONREAD, &pending);
        fprintf(stderr, " time64=%d/%d\n", ret, errno);
    } else {
        fprintf(stderr, " time64=none\n");
    }
    close(fds[0]);
    close(fds[1]);
}
