// Preloaded after the library on a kernel without omapdrm (vkms on the
// kernel bench): answers DRM_IOCTL_OMAP_GEM_NEW with a dumb buffer of the
// same geometry, so the library's road runs on to the real core. Everything
// else goes to the next ioctl unchanged.
//
// With KBENCH_CAPTURE=PATH it also takes the picture the kernel composes
// after the client's first accepted DRM_IOCTL_MODE_SETCRTC, or its first
// accepted atomic modeset: the client is the DRM master, so the capture runs
// inside it. The writeback connector takes
// the panel connector's place on the CRTC for one frame (the core refuses
// both on it at once), then the panel connector is routed back.
//
// With KBENCH_CAPTURE_REQUEST=FILE a picture is taken whenever it is asked
// while the client runs (tests/apps/capture): once the client has shown
// something, a thread of the stand-in waits for FILE to appear, naming the
// picture's path, and captures on the descriptor the client showed through
// (its master descriptor), asking again while the core answers EBUSY. The
// picture is written beside its path and renamed onto it, or PATH.failed
// says why.
//
// With KBENCH_RECORD=PATH it appends a line per request it passes on, with
// the result, and what the library's property trace of it implies: the
// count and the two list addresses as the kernel left them, and how many
// entries it filled. Put after the library, it shows what the kernel saw.
//
// Its own requests go straight to the next ioctl, past the library, so they
// leave no trace.

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <drm.h>
#include <drm_fourcc.h>
#include <drm_mode.h>
#include <omap/omap_drm.h>

#if __TIMESIZE == 32 && __GLIBC_PREREQ(2, 34)
#define KBENCH_HAVE_IOCTL_TIME64 1
#else
#define KBENCH_HAVE_IOCTL_TIME64 0
#endif

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

ioctl_fn next_ioctl = nullptr;

int call(int fd, unsigned long request, void* arg) {
    int ret = 0;
    do {
        ret = next_ioctl(fd, request, arg);
    } while (ret != 0 && (errno == EINTR || errno == EAGAIN));
    return ret;
}

void say(const char* what) { std::fprintf(stderr, "gem_standin: %s: %s\n", what, std::strerror(errno)); }

// The bits per pixel omapdrm would give the tiled buffer of these flags.
std::uint32_t tiled_bpp(std::uint32_t flags) {
    switch (flags & OMAP_BO_TILED_MASK) {
    case OMAP_BO_TILED_8:
        return 8;
    case OMAP_BO_TILED_16:
        return 16;
    default:
        return 32;
    }
}

int gem_new(int fd, drm_omap_gem_new* gem) {
    drm_mode_create_dumb dumb{};
    if ((gem->flags & OMAP_BO_TILED_MASK) != 0) {
        dumb.width = gem->size.tiled.width;
        dumb.height = gem->size.tiled.height;
        dumb.bpp = tiled_bpp(gem->flags);
    } else {
        dumb.width = 4096;
        dumb.height = (gem->size.bytes + 4095) / 4096;
        dumb.bpp = 8;
    }
    int ret = call(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb);
    if (ret == 0) {
        gem->handle = dumb.handle;
    }
    return ret;
}

std::uint32_t property_id(int fd, std::uint32_t object, std::uint32_t type, const char* name) {
    std::uint32_t ids[64];
    std::uint64_t values[64];
    drm_mode_obj_get_properties props{};
    props.obj_id = object;
    props.obj_type = type;
    props.count_props = 64;
    props.props_ptr = reinterpret_cast<std::uintptr_t>(ids);
    props.prop_values_ptr = reinterpret_cast<std::uintptr_t>(values);
    if (call(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props) != 0) {
        return 0;
    }
    for (std::uint32_t i = 0; i < props.count_props && i < 64; ++i) {
        drm_mode_get_property prop{};
        prop.prop_id = ids[i];
        if (call(fd, DRM_IOCTL_MODE_GETPROPERTY, &prop) == 0 && std::strcmp(prop.name, name) == 0) {
            return ids[i];
        }
    }
    return 0;
}

std::uint32_t writeback_connector(int fd) {
    std::uint32_t connectors[32];
    drm_mode_card_res res{};
    res.count_connectors = 32;
    res.connector_id_ptr = reinterpret_cast<std::uintptr_t>(connectors);
    if (call(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
        return 0;
    }
    for (std::uint32_t i = 0; i < res.count_connectors && i < 32; ++i) {
        drm_mode_get_connector conn{};
        conn.connector_id = connectors[i];
        if (call(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) == 0 && conn.connector_type == DRM_MODE_CONNECTOR_WRITEBACK) {
            return connectors[i];
        }
    }
    return 0;
}

// One atomic commit setting up to four properties.
struct Commit {
    std::uint32_t objects[2] = {};
    std::uint32_t counts[2] = {};
    std::uint32_t props[4] = {};
    std::uint64_t values[4] = {};
    std::uint32_t count_objects = 0;
    std::uint32_t count_props = 0;

    void add(std::uint32_t object, std::uint32_t prop, std::uint64_t value) {
        if (count_objects == 0 || objects[count_objects - 1] != object) {
            objects[count_objects++] = object;
        }
        ++counts[count_objects - 1];
        props[count_props] = prop;
        values[count_props++] = value;
    }

    int run(int fd) {
        drm_mode_atomic atomic{};
        atomic.flags = DRM_MODE_ATOMIC_ALLOW_MODESET;
        atomic.count_objs = count_objects;
        atomic.objs_ptr = reinterpret_cast<std::uintptr_t>(objects);
        atomic.count_props_ptr = reinterpret_cast<std::uintptr_t>(counts);
        atomic.props_ptr = reinterpret_cast<std::uintptr_t>(props);
        atomic.prop_values_ptr = reinterpret_cast<std::uintptr_t>(values);
        return call(fd, DRM_IOCTL_MODE_ATOMIC, &atomic);
    }
};

bool save(const char* path, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
          std::uint32_t pitch) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = width;
    png.height = height;
    png.format = PNG_FORMAT_BGRA;  // XRGB8888 in memory, little-endian; alpha is don't-care
    std::uint8_t* rgb = static_cast<std::uint8_t*>(std::malloc(std::size_t{width} * height * 3));
    if (rgb == nullptr) {
        return false;
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = pixels + std::size_t{y} * pitch + std::size_t{x} * 4;
            std::uint8_t* q = rgb + (std::size_t{y} * width + x) * 3;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    }
    png.format = PNG_FORMAT_RGB;
    bool ok = png_image_write_to_file(&png, path, 0, rgb, 0, nullptr) != 0;
    std::free(rgb);
    return ok;
}

// What is shown: the CRTC, the connector on it and the size of its mode.
struct Shown {
    std::uint32_t crtc = 0;
    std::uint32_t panel = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// An atomic modeset names its objects by properties: what it left is read
// back from the kernel, the first connector driving a CRTC with a mode.
Shown shown_now(int fd) {
    std::uint32_t connectors[32];
    drm_mode_card_res res{};
    res.count_connectors = 32;
    res.connector_id_ptr = reinterpret_cast<std::uintptr_t>(connectors);
    if (call(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
        return {};
    }
    for (std::uint32_t i = 0; i < res.count_connectors && i < 32; ++i) {
        drm_mode_get_connector conn{};
        conn.connector_id = connectors[i];
        if (call(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) != 0 || conn.connector_type == DRM_MODE_CONNECTOR_WRITEBACK ||
            conn.encoder_id == 0) {
            continue;
        }
        drm_mode_get_encoder enc{};
        enc.encoder_id = conn.encoder_id;
        if (call(fd, DRM_IOCTL_MODE_GETENCODER, &enc) != 0 || enc.crtc_id == 0) {
            continue;
        }
        drm_mode_crtc crtc{};
        crtc.crtc_id = enc.crtc_id;
        if (call(fd, DRM_IOCTL_MODE_GETCRTC, &crtc) == 0 && crtc.mode_valid != 0) {
            return {crtc.crtc_id, connectors[i], crtc.mode.hdisplay, crtc.mode.vdisplay};
        }
    }
    return {};
}

// True once the picture is in PATH; else errno says why (EBUSY: the core
// was busy with the client's own commit, and may be asked again).
bool capture(int fd, const Shown& shown, const char* path) {
    if (shown.panel == 0 || shown.width == 0 || shown.height == 0) {
        errno = EINVAL;
        say("capture needs one connector and a mode");
        return false;
    }
    const std::uint32_t panel = shown.panel;
    const std::uint32_t width = shown.width;
    const std::uint32_t height = shown.height;
    drm_set_client_cap cap{DRM_CLIENT_CAP_ATOMIC, 1};
    int refused = call(fd, DRM_IOCTL_SET_CLIENT_CAP, &cap);
    if (refused != 0 && errno == EOPNOTSUPP) {
        // The core refuses the atomic cap to a process named like an X
        // server; the capture is the bench's own, so it asks under another.
        char name[17] = {};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        prctl(PR_SET_NAME, "kbench-capture", 0, 0, 0);
        refused = call(fd, DRM_IOCTL_SET_CLIENT_CAP, &cap);
        prctl(PR_SET_NAME, name, 0, 0, 0);
    }
    if (refused != 0) {
        say("atomic cap");
        return false;
    }
    cap = {DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1};
    if (call(fd, DRM_IOCTL_SET_CLIENT_CAP, &cap) != 0) {
        say("writeback cap");
        return false;
    }
    const std::uint32_t writeback = writeback_connector(fd);
    const std::uint32_t panel_crtc = property_id(fd, panel, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID");
    const std::uint32_t wb_crtc = property_id(fd, writeback, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID");
    const std::uint32_t wb_fb = property_id(fd, writeback, DRM_MODE_OBJECT_CONNECTOR, "WRITEBACK_FB_ID");
    const std::uint32_t wb_fence = property_id(fd, writeback, DRM_MODE_OBJECT_CONNECTOR, "WRITEBACK_OUT_FENCE_PTR");
    if (writeback == 0 || panel_crtc == 0 || wb_crtc == 0 || wb_fb == 0 || wb_fence == 0) {
        errno = ENOENT;
        say("writeback connector and its properties");
        return false;
    }

    drm_mode_create_dumb dumb{};
    dumb.width = width;
    dumb.height = height;
    dumb.bpp = 32;
    if (call(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb) != 0) {
        say("writeback buffer");
        return false;
    }
    drm_mode_fb_cmd2 fb{};
    fb.width = width;
    fb.height = height;
    fb.pixel_format = DRM_FORMAT_XRGB8888;
    fb.handles[0] = dumb.handle;
    fb.pitches[0] = dumb.pitch;
    bool saved = false;
    int error = 0;
    if (call(fd, DRM_IOCTL_MODE_ADDFB2, &fb) != 0) {
        say("writeback framebuffer");
        drm_mode_destroy_dumb destroy{dumb.handle};
        call(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
        return false;
    }

    std::int32_t fence = -1;
    Commit take;
    take.add(panel, panel_crtc, 0);
    take.add(writeback, wb_crtc, shown.crtc);
    take.add(writeback, wb_fb, fb.fb_id);
    take.add(writeback, wb_fence, reinterpret_cast<std::uintptr_t>(&fence));
    if (take.run(fd) != 0) {
        error = errno;
        say("writeback commit");
    } else {
        pollfd done{fence, POLLIN, 0};
        if (poll(&done, 1, 10000) != 1) {
            errno = ETIMEDOUT;
            say("writeback fence");
        } else {
            drm_mode_map_dumb map{};
            map.handle = dumb.handle;
            void* pixels = MAP_FAILED;
            if (call(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) == 0) {
                pixels = mmap(nullptr, dumb.size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(map.offset));
            }
            if (pixels == MAP_FAILED) {
                say("writeback buffer map");
            } else {
                saved = save(path, static_cast<const std::uint8_t*>(pixels), width, height, dumb.pitch);
                if (saved) {
                    std::fprintf(stderr, "gem_standin: captured %ux%u to %s\n", width, height, path);
                } else {
                    say("writeback picture");
                }
                munmap(pixels, dumb.size);
            }
        }
        close(fence);
    }
    Commit restore;
    restore.add(panel, panel_crtc, shown.crtc);
    restore.add(writeback, wb_crtc, 0);
    if (restore.run(fd) != 0) {
        say("panel connector back on the CRTC");
    }
    call(fd, DRM_IOCTL_MODE_RMFB, &fb.fb_id);
    drm_mode_destroy_dumb destroy{dumb.handle};
    call(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    errno = saved ? 0 : (error != 0 ? error : EIO);
    return saved;
}

// The descriptor the client last showed through, for captures asked later.
std::atomic<int> shown_fd{-1};

// Held by a capture asked while the client runs, from its writeback commit
// until its picture is read back, and by the client's own requests that
// commit: vkms keeps the writeback job in the CRTC's state, and a commit of
// the client's before the frame is composed would replace that state and
// lose the job (its fence never signalled, and every later one a job late).
pthread_mutex_t committing = PTHREAD_MUTEX_INITIALIZER;

bool commits(unsigned long request) {
    switch (request) {
    case DRM_IOCTL_MODE_SETCRTC:
    case DRM_IOCTL_MODE_SETPLANE:
    case DRM_IOCTL_MODE_PAGE_FLIP:
    case DRM_IOCTL_MODE_ATOMIC:
    case DRM_IOCTL_MODE_CURSOR:
    case DRM_IOCTL_MODE_CURSOR2:
    case DRM_IOCTL_MODE_SETPROPERTY:
    case DRM_IOCTL_MODE_OBJ_SETPROPERTY:
    case DRM_IOCTL_MODE_DIRTYFB:
    case DRM_IOCTL_MODE_RMFB:
    case DRM_IOCTL_MODE_SETGAMMA:
        return true;
    default:
        return false;
    }
}

// Waits for the request file and answers each request (the file names the
// picture's path): the picture beside it, renamed onto it, or PATH.failed.
void* answer_requests(void* request) {
    const char* file = static_cast<const char*>(request);
    for (;;) {
        char path[4096] = {};
        const int in = open(file, O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            usleep(20000);
            continue;
        }
        const ssize_t n = read(in, path, sizeof path - 16);
        close(in);
        unlink(file);
        if (n <= 0) {
            continue;
        }
        path[n] = '\0';
        path[std::strcspn(path, "\n")] = '\0';
        char part[4096 + 16];
        std::snprintf(part, sizeof part, "%s.part", path);
        bool saved = false;
        // The client's own commit may hold the CRTC: asked again, for up to
        // about five seconds.
        for (int tries = 0; tries < 250 && !saved; ++tries) {
            pthread_mutex_lock(&committing);
            saved = capture(shown_fd.load(), shown_now(shown_fd.load()), part);
            const int error = errno;
            pthread_mutex_unlock(&committing);
            errno = error;
            if (!saved && errno != EBUSY) {
                break;
            }
            if (!saved) {
                usleep(20000);
            }
        }
        if (!saved || std::rename(part, path) != 0) {
            char failed[4096 + 16];
            std::snprintf(failed, sizeof failed, "%s.failed", path);
            const int out = open(failed, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out >= 0) {
                const char* why = std::strerror(errno);
                (void)!write(out, why, std::strlen(why));
                close(out);
            }
        }
    }
    return nullptr;
}

// Called after each request the kernel accepted: the first one that shows
// something starts the thread that answers capture requests.
void note_shown(int fd, unsigned long request, const void* arg) {
    if (request != DRM_IOCTL_MODE_SETCRTC && request != DRM_IOCTL_MODE_SETPLANE &&
        request != DRM_IOCTL_MODE_PAGE_FLIP && request != DRM_IOCTL_MODE_ATOMIC) {
        return;
    }
    if (request == DRM_IOCTL_MODE_ATOMIC &&
        (static_cast<const drm_mode_atomic*>(arg)->flags & DRM_MODE_ATOMIC_TEST_ONLY) != 0) {
        return;
    }
    static const char* const file = std::getenv("KBENCH_CAPTURE_REQUEST");
    if (file == nullptr || file[0] == '\0') {
        return;
    }
    if (shown_fd.exchange(fd) >= 0) {
        return;
    }
    // The thread takes none of the client's signals.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, answer_requests, const_cast<char*>(file)) == 0) {
        pthread_detach(thread);
    } else {
        say("capture thread");
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void record(unsigned long request, const void* arg, std::uint32_t asked, int ret, int error) {
    static int out = -2;
    if (out == -2) {
        const char* path = std::getenv("KBENCH_RECORD");
        out = path != nullptr && path[0] != '\0' ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (out < 0) {
        return;
    }
    char line[256];
    int n = std::snprintf(line, sizeof line, "ioctl %#lx -> %d %d\n", request, ret, ret == 0 ? 0 : error);
    if (request == DRM_IOCTL_MODE_OBJ_GETPROPERTIES) {
        const auto* props = static_cast<const drm_mode_obj_get_properties*>(arg);
        const bool listed = ret == 0 && props->props_ptr != 0 && props->prop_values_ptr != 0;
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "  props %u %llu %llu %u\n",
                           props->count_props, static_cast<unsigned long long>(props->props_ptr),
                           static_cast<unsigned long long>(props->prop_values_ptr),
                           listed ? (asked < props->count_props ? asked : props->count_props) : 0);
    } else if (request == DRM_IOCTL_MODE_GETPROPERTY) {
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "  property %.*s\n", DRM_PROP_NAME_LEN,
                           static_cast<const drm_mode_get_property*>(arg)->name);
    }
    if (write(out, line, static_cast<std::size_t>(n)) != n) {
        out = -1;
    }
}

int serve(int fd, unsigned long request, void* arg, ioctl_fn next) {
    next_ioctl = next;
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (request == DRM_IOCTL_OMAP_GEM_NEW) {
        return gem_new(fd, static_cast<drm_omap_gem_new*>(arg));
    }
    const std::uint32_t asked =
        request == DRM_IOCTL_MODE_OBJ_GETPROPERTIES ? static_cast<drm_mode_obj_get_properties*>(arg)->count_props : 0;
    const bool locked = shown_fd.load() >= 0 && commits(request);
    if (locked) {
        pthread_mutex_lock(&committing);
    }
    int ret = next(fd, request, arg);
    const int error = errno;
    if (locked) {
        pthread_mutex_unlock(&committing);
    }
    record(request, arg, asked, ret, error);
    if (ret == 0) {
        note_shown(fd, request, arg);
    }
    errno = error;
    static bool captured = false;
    const char* path = std::getenv("KBENCH_CAPTURE");
    if (ret != 0 || captured || path == nullptr || path[0] == '\0') {
        return ret;
    }
    if (request == DRM_IOCTL_MODE_SETCRTC) {
        const auto* crtc = static_cast<const drm_mode_crtc*>(arg);
        Shown shown;
        if (crtc->count_connectors == 1 && crtc->mode_valid != 0) {
            shown = {crtc->crtc_id, *reinterpret_cast<const std::uint32_t*>(crtc->set_connectors_ptr),
                     crtc->mode.hdisplay, crtc->mode.vdisplay};
        }
        captured = true;
        capture(fd, shown, path);
        errno = error;
    } else if (request == DRM_IOCTL_MODE_ATOMIC) {
        // The library's own rotation commits are no modesets.
        const std::uint32_t flags = static_cast<const drm_mode_atomic*>(arg)->flags;
        if ((flags & DRM_MODE_ATOMIC_ALLOW_MODESET) != 0 && (flags & DRM_MODE_ATOMIC_TEST_ONLY) == 0) {
            captured = true;
            capture(fd, shown_now(fd), path);
            errno = error;
        }
    }
    return ret;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    static ioctl_fn next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return serve(fd, request, arg, next);
}

#if KBENCH_HAVE_IOCTL_TIME64
extern "C" __attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long request,
                                                                     ...) noexcept {  // NOLINT
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    static ioctl_fn next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "__ioctl_time64"));
    return serve(fd, request, arg, next);
}
#endif
