// A client that finds the display the way libdrm's drmOpen does and looks at
// the node and its descriptors with the stat family and fcntl. It reports
// on standard error as "client:" lines, like drm_client.
//
// node_client SCENARIO [PATH...]
//   drmopen     drmOpen("omapdrm"), stat and fstat of the node, a copy made
//               with fcntl(F_DUPFD_CLOEXEC) that outlives the original
//   stat PATH.. stat, lstat, fstatat and statx of each path, fstat of an
//               open descriptor of it

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

namespace {

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("client: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

const char* kind(mode_t mode) {
    if (S_ISCHR(mode)) {
        return "chr";
    }
    if (S_ISDIR(mode)) {
        return "dir";
    }
    if (S_ISREG(mode)) {
        return "reg";
    }
    return "other";
}

void report_stat(const char* what, int ret, const struct stat& st) {
    if (ret != 0) {
        report("%s ret=%d errno=%d", what, ret, errno);
        return;
    }
    report("%s ret=0 kind=%s rdev=%u:%u ino=%llu", what, kind(st.st_mode), major(st.st_rdev), minor(st.st_rdev),
           static_cast<unsigned long long>(st.st_ino));
}

// The display's CRTC mode through this descriptor, as a client reads it.
void report_crtc(const char* what, int fd) {
    drmModeRes* res = drmModeGetResources(fd);
    if (res == nullptr || res->count_crtcs < 1) {
        report("%s ret=-1 errno=%d", what, errno);
        drmModeFreeResources(res);
        return;
    }
    drmModeCrtc* crtc = drmModeGetCrtc(fd, res->crtcs[0]);
    drmModeFreeResources(res);
    if (crtc == nullptr) {
        report("%s ret=-1 errno=%d", what, errno);
        return;
    }
    report("%s ret=0 hdisplay=%u vdisplay=%u", what, crtc->mode.hdisplay, crtc->mode.vdisplay);
    drmModeFreeCrtc(crtc);
}

int scenario_drmopen() {
    int fd = drmOpen("omapdrm", nullptr);
    report("drmopen fd=%d errno=%d", fd, fd < 0 ? errno : 0);
    if (fd < 0) {
        return 3;
    }
    drmVersion* version = drmGetVersion(fd);
    report("version name=%s", version != nullptr ? version->name : "-");
    drmFreeVersion(version);

    struct stat st {};
    int ret = fstat(fd, &st);
    report_stat("fstat", ret, st);
    report_crtc("crtc", fd);

    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    report("dupfd fd=%d", copy);
    drmClose(fd);
    // The copy is still a descriptor of the device once the original is closed.
    report_crtc("copy-crtc", copy);
    ret = fstat(copy, &st);
    report_stat("copy-fstat", ret, st);
    close(copy);
    // And a closed descriptor is no longer one.
    ret = fstat(copy, &st);
    report_stat("closed-fstat", ret, st);
    return 0;
}

int scenario_stat(const std::vector<std::string>& paths) {
    // Any request initialises a preloaded library, whose sign is then reported.
    int pending = 0;
    ioctl(STDIN_FILENO, FIONREAD, &pending);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const char* path = paths[i].c_str();
        std::string tag = "[" + std::to_string(i) + "]";
        struct stat st {};
        errno = 0;
        report_stat(("stat" + tag).c_str(), stat(path, &st), st);
        st = {};
        report_stat(("lstat" + tag).c_str(), lstat(path, &st), st);
        st = {};
        report_stat(("fstatat" + tag).c_str(), fstatat(AT_FDCWD, path, &st, 0), st);
        struct statx sx {};
        int ret = statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, &sx);
        if (ret == 0) {
            report("statx%s ret=0 kind=%s rdev=%u:%u", tag.c_str(), kind(sx.stx_mode), sx.stx_rdev_major,
                   sx.stx_rdev_minor);
        } else {
            report("statx%s ret=%d errno=%d", tag.c_str(), ret, errno);
        }
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            st = {};
            report_stat(("fstat" + tag).c_str(), fstat(fd, &st), st);
            st = {};
            report_stat(("fstatat-empty" + tag).c_str(), fstatat(fd, "", &st, AT_EMPTY_PATH), st);
            close(fd);
        } else {
            report("fstat%s open errno=%d", tag.c_str(), errno);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fprintf(stderr, "usage: node_client SCENARIO [PATH...]\n");
        return 2;
    }
    std::string scenario = args[0];
    args.erase(args.begin());
    int status = 2;
    if (scenario == "drmopen") {
        status = scenario_drmopen();
    } else if (scenario == "stat") {
        status = scenario_stat(args);
    } else {
        std::fprintf(stderr, "node_client: unknown scenario %s\n", scenario.c_str());
    }
    // The positive sign that the library was loaded and initialised.
    const auto* init_done = static_cast<const int*>(dlsym(RTLD_DEFAULT, "init_done"));
    report("shim=%d init_done=%d", init_done != nullptr ? 1 : 0, init_done != nullptr ? *init_done : 0);
    return status;
}
