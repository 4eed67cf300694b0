// Linked into the demonstration client built with 64-bit time_t: libdrm
// itself is built with the default time_t and calls ioctl, so libdrm's entry
// is taken over here and every request of the client, libdrm's among them,
// enters through the 64-bit time_t ioctl (__ioctl_time64 on 32-bit targets),
// as it does in a distribution built that way throughout.

#include <cerrno>

#include <sys/ioctl.h>
#include <xf86drm.h>

extern "C" int drmIoctl(int fd, unsigned long request, void* arg) {
    int ret = 0;
    do {
        ret = ioctl(fd, request, arg);
    } while (ret == -1 && (errno == EINTR || errno == EAGAIN));
    return ret;
}
