// A client for the robustness tests: requests with null arguments, calls in a
// process where the library finds no next ioctl, and many threads whose first
// ioctl comes at the same moment. Like drm_client it knows nothing of the
// library beyond its exported symbols, and reports on standard error as
// "client:" lines.
//
// probe_client null REQUEST...     each request with a null argument
// probe_client no-next             a pipe request, DRM requests, the exported lookup
// probe_client first-call THREADS  every thread's first ioctl at once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <drm.h>
#include <drm_mode.h>

#include "kit.h"

namespace {

using kit::open_node;

int scenario_null(const std::vector<std::string>& args) {
    int fd = open_node();
    for (const std::string& text : args) {
        unsigned long request = std::strtoul(text.c_str(), nullptr, 0);
        errno = 0;
        int ret = ioctl(fd, request, nullptr);
        int err = errno;
        std::fprintf(stderr, "client: null req=0x%lX ret=%d errno=%d\n", request, ret, err);
    }
    close(fd);
    return 0;
}

void report_call(const char* what, int ret, int err) {
    std::fprintf(stderr, "client: no-next call=%s ret=%d errno=%d\n", what, ret, err);
}

int scenario_no_next(const kit::Args&) {
    int fds[2];
    if (pipe(fds) != 0) {
        return 3;
    }
    int pending = -1;
    errno = 0;
    int ret = ioctl(fds[0], FIONREAD, &pending);
    report_call("fionread", ret, errno);

    int fd = open_node();
    drm_mode_create_dumb dumb{};
    dumb.width = 64;
    dumb.height = 64;
    dumb.bpp = 32;
    errno = 0;
    ret = ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb);
    report_call("create_dumb", ret, errno);

    drm_mode_crtc crtc{};
    errno = 0;
    ret = ioctl(fd, DRM_IOCTL_MODE_GETCRTC, &crtc);
    report_call("getcrtc", ret, errno);

    drm_get_cap cap{};
    errno = 0;
    ret = ioctl(fd, DRM_IOCTL_GET_CAP, &cap);
    report_call("get_cap", ret, errno);

    using lookup_fn = int (*)(int, std::uint32_t);
    auto lookup = reinterpret_cast<lookup_fn>(dlsym(RTLD_DEFAULT, "get_rotation_property_key"));
    if (lookup != nullptr) {
        errno = 0;
        ret = lookup(fd, 1);
        report_call("get_rotation_property_key", ret, errno);
    }
    close(fd);
    return 0;
}

// Half the threads make a request on a pipe that is no DRM request, half a
// DRM request on the device: either answer can only have come from the
// kernel (or the device).
int scenario_first_call(const std::vector<std::string>& args) {
    const unsigned threads = args.empty() ? 64 : static_cast<unsigned>(std::strtoul(args[0].c_str(), nullptr, 0));
    const int fd = open_node();
    int fds[2];
    if (pipe(fds) != 0 || write(fds[1], "hello", 5) != 5) {
        return 3;
    }
    const auto* init_done = static_cast<const int*>(dlsym(RTLD_DEFAULT, "init_done"));
    const int before = init_done != nullptr ? *init_done : -1;

    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    std::vector<int> answered(threads, 0);
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            int pending = -1;
            drm_get_cap cap{};
            cap.capability = DRM_CAP_DUMB_PREFERRED_DEPTH;
            pthread_barrier_wait(&barrier);
            if (i % 2 == 0) {
                answered[i] = ioctl(fds[0], FIONREAD, &pending) == 0 && pending == 5;
            } else {
                answered[i] = ioctl(fd, DRM_IOCTL_GET_CAP, &cap) == 0 && cap.value == 24;
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    pthread_barrier_destroy(&barrier);
    unsigned total = 0;
    for (int a : answered) {
        total += static_cast<unsigned>(a);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "client: first-call fd=%d threads=%u init-before=%d answered=%u drm=%u\n", fd, threads, before,
                 total, threads / 2);
    return 0;
}

constexpr kit::Scenario kScenarios[] = {
    {"null", scenario_null},
    {"no-next", scenario_no_next},
    {"first-call", scenario_first_call},
};

}  // namespace

int main(int argc, char** argv) { return kit::run_scenario("probe_client", kScenarios, {argv + 1, argv + argc}); }
