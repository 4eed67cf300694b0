// A display client for the tests, written as the library's users write
// theirs: it knows nothing of the library. Each scenario makes a few requests
// and reports what it saw on standard error as "client:" lines, leaving
// standard output to the library's trace.
//
// drm_client [--unbuffered] SCENARIO [ARGS...]

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

namespace {

const char* node() {
    const char* path = std::getenv("OMAPEMU_NODE");
    return path != nullptr && path[0] != '\0' ? path : "/dev/dri/card0";
}

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("client: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

int open_node() {
    int fd = open(node(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        report("open failed errno=%d", errno);
        std::exit(3);
    }
    report("fd=%d", fd);
    return fd;
}

void report_mode(const char* what, const drm_mode_modeinfo& m) {
    report("%s hdisplay=%u vdisplay=%u htotal=%u vtotal=%u hsync_start=%u vsync_start=%u", what, m.hdisplay, m.vdisplay,
           m.htotal, m.vtotal, m.hsync_start, m.vsync_start);
}

void report_result(const char* what, int ret, int err) { report("%s ret=%d errno=%d", what, ret, ret == 0 ? 0 : err); }

struct Kms {
    std::uint32_t crtc = 0;
    std::uint32_t connector = 0;
};

Kms find_kms(int fd) {
    Kms kms;
    drmModeRes* res = drmModeGetResources(fd);
    if (res == nullptr || res->count_crtcs < 1 || res->count_connectors < 1) {
        report("no resources errno=%d", errno);
        std::exit(3);
    }
    kms.crtc = res->crtcs[0];
    kms.connector = res->connectors[0];
    drmModeFreeResources(res);
    return kms;
}

std::uint16_t arg16(const std::vector<std::string>& args, std::size_t i, std::uint16_t fallback) {
    return i < args.size() ? static_cast<std::uint16_t>(std::strtoul(args[i].c_str(), nullptr, 0)) : fallback;
}

// A mode from the command line: W H HSYNC_START HSYNC_END HTOTAL VSYNC_START
// VSYNC_END VTOTAL. The default is the panel's mode as the library shows it.
drm_mode_modeinfo make_mode(const std::vector<std::string>& args) {
    drm_mode_modeinfo m{};
    m.hdisplay = arg16(args, 0, 1280);
    m.vdisplay = arg16(args, 1, 720);
    m.hsync_start = arg16(args, 2, 740);
    m.hsync_end = arg16(args, 3, 750);
    m.htotal = arg16(args, 4, 780);
    m.vsync_start = arg16(args, 5, 1290);
    m.vsync_end = arg16(args, 6, 1292);
    m.vtotal = arg16(args, 7, 1300);
    m.clock = 60840;
    m.vrefresh = 60;
    std::snprintf(m.name, sizeof m.name, "%ux%u", m.hdisplay, m.vdisplay);
    return m;
}

// A request the library does not handle, on something that is not DRM.
int scenario_pipe() {
    int fds[2];
    if (pipe(fds) != 0) {
        return 3;
    }
    ssize_t written = write(fds[1], "hello", 5);
    int pending = -1;
    int ret = ioctl(fds[0], FIONREAD, &pending);
    report("fionread written=%zd ret=%d pending=%d", written, ret, pending);
    return 0;
}

int scenario_getcrtc_raw(bool prefill) {
    int fd = open_node();
    Kms kms = find_kms(fd);
    drm_mode_crtc crtc{};
    crtc.crtc_id = kms.crtc;
    if (prefill) {
        // What a failed request leaves behind is whatever was there before.
        crtc.mode = make_mode({"111", "222", "230", "240", "333", "250", "260", "444"});
    }
    errno = 0;
    int ret = ioctl(fd, DRM_IOCTL_MODE_GETCRTC, &crtc);
    int err = errno;
    report_result("getcrtc", ret, err);
    report_mode("getcrtc-mode", crtc.mode);
    close(fd);
    return 0;
}

int scenario_getcrtc_libdrm() {
    int fd = open_node();
    Kms kms = find_kms(fd);
    drmModeCrtc* crtc = drmModeGetCrtc(fd, kms.crtc);
    if (crtc == nullptr) {
        report("drmModeGetCrtc failed errno=%d", errno);
        return 0;
    }
    report("libdrm-crtc width=%u height=%u mode_valid=%d hdisplay=%u vdisplay=%u htotal=%u vtotal=%u", crtc->width,
           crtc->height, crtc->mode_valid, crtc->mode.hdisplay, crtc->mode.vdisplay, crtc->mode.htotal,
           crtc->mode.vtotal);
    drmModeFreeCrtc(crtc);
    close(fd);
    return 0;
}

// Set a mode with raw requests; the client's structure is reported after.
int scenario_setcrtc_raw(const std::vector<std::string>& args) {
    int fd = open_node();
    Kms kms = find_kms(fd);
    drm_mode_crtc crtc{};
    crtc.crtc_id = kms.crtc;
    crtc.fb_id = UINT32_MAX;  // keep the framebuffer being shown
    std::uint32_t connector = kms.connector;
    crtc.set_connectors_ptr = reinterpret_cast<std::uintptr_t>(&connector);
    crtc.count_connectors = 1;
    crtc.mode_valid = 1;
    crtc.mode = make_mode(args);
    report_mode("setcrtc-given", crtc.mode);
    errno = 0;
    int ret = ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
    int err = errno;
    report_result("setcrtc", ret, err);
    report_mode("setcrtc-after", crtc.mode);
    close(fd);
    return 0;
}

// Read the CRTC and set it back with the same structure.
int scenario_readset_raw() {
    int fd = open_node();
    Kms kms = find_kms(fd);
    drm_mode_crtc crtc{};
    crtc.crtc_id = kms.crtc;
    int ret = ioctl(fd, DRM_IOCTL_MODE_GETCRTC, &crtc);
    report_result("getcrtc", ret, errno);
    report_mode("getcrtc-mode", crtc.mode);
    std::uint32_t connector = kms.connector;
    crtc.set_connectors_ptr = reinterpret_cast<std::uintptr_t>(&connector);
    crtc.count_connectors = 1;
    ret = ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
    report_result("setcrtc", ret, errno);
    report_mode("setcrtc-after", crtc.mode);
    close(fd);
    return 0;
}

// The same through libdrm, whose drmIoctl repeats on EINTR and EAGAIN.
int scenario_readset_libdrm() {
    int fd = open_node();
    Kms kms = find_kms(fd);
    drmModeCrtc* crtc = drmModeGetCrtc(fd, kms.crtc);
    if (crtc == nullptr) {
        report("drmModeGetCrtc failed errno=%d", errno);
        return 0;
    }
    report("libdrm-crtc hdisplay=%u vdisplay=%u", crtc->mode.hdisplay, crtc->mode.vdisplay);
    std::uint32_t connector = kms.connector;
    int ret = drmModeSetCrtc(fd, crtc->crtc_id, crtc->buffer_id, crtc->x, crtc->y, &connector, 1, &crtc->mode);
    report_result("setcrtc", ret, errno);
    drmModeFreeCrtc(crtc);
    close(fd);
    return 0;
}

// Any request number with a zeroed argument of the size the number encodes.
int scenario_request(const std::vector<std::string>& args) {
    int fd = open_node();
    unsigned long request = args.empty() ? 0 : std::strtoul(args[0].c_str(), nullptr, 0);
    std::vector<unsigned char> buffer(((request >> 16) & 0x3fff) + 8, 0);
    errno = 0;
    int ret = ioctl(fd, request, buffer.data());
    report_result("request", ret, errno);
    close(fd);
    return 0;
}

}  // namespace

#ifdef DRM_CLIENT_HOSTILE
// A host program that happens to export the library's function names. The
// library must keep calling its own.
extern "C" int test_flag(const char*) { return 1; }
extern "C" void init() {
    std::fputs("client: host init called\n", stderr);
    std::exit(4);
}
extern "C" int get_rotation_property_key(int, std::uint32_t) { return -7; }
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--unbuffered") {
        // Every trace line is written at once, so a failing standard output
        // fails inside the library's own printf.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        args.erase(args.begin());
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: drm_client [--unbuffered] SCENARIO [ARGS...]\n");
        return 2;
    }
    std::string scenario = args[0];
    args.erase(args.begin());

    int status = 2;
    if (scenario == "pipe") {
        status = scenario_pipe();
    } else if (scenario == "getcrtc") {
        status = scenario_getcrtc_raw(false);
    } else if (scenario == "getcrtc-prefilled") {
        status = scenario_getcrtc_raw(true);
    } else if (scenario == "getcrtc-libdrm") {
        status = scenario_getcrtc_libdrm();
    } else if (scenario == "setcrtc") {
        status = scenario_setcrtc_raw(args);
    } else if (scenario == "readset") {
        status = scenario_readset_raw();
    } else if (scenario == "readset-libdrm") {
        status = scenario_readset_libdrm();
    } else if (scenario == "request") {
        status = scenario_request(args);
    } else {
        std::fprintf(stderr, "drm_client: unknown scenario %s\n", scenario.c_str());
        return 2;
    }

    // The positive sign that the library was loaded and initialised.
    const auto* init_done = static_cast<const int*>(dlsym(RTLD_DEFAULT, "init_done"));
    report("shim=%d init_done=%d", init_done != nullptr ? 1 : 0, init_done != nullptr ? *init_done : 0);
    return status;
}
