// A client whose first ioctl is held inside the library's initialisation (by
// the lookup probe, PROBE_HOLD_LOOKUP=1) while another thread forks. The
// child makes a DRM request of its own: the initialiser is not in its process,
// so it must not wait for it. Reports on standard error:
//
//   client: fork-child state=done|stuck ret=N value=N init_done=N
//   client: fork-parent ret=N value=N
//
// fork_client SECONDS   how long the child is given

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <dlfcn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <drm.h>

#include "kit.h"

namespace {

template <typename Fn>
Fn probe_function(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

int get_cap(int fd, drm_get_cap* cap) {
    cap->capability = DRM_CAP_DUMB_PREFERRED_DEPTH;
    cap->value = 0;
    return ioctl(fd, DRM_IOCTL_GET_CAP, cap);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int fd = kit::open_node();
    auto held = probe_function<int (*)()>("probe_lookup_held");
    auto release = probe_function<void (*)()>("probe_release_lookup");
    if (held == nullptr || release == nullptr) {
        kit::report("fork needs the lookup probe");
        return 3;
    }

    drm_get_cap parent_cap{};
    int parent_ret = -2;
    std::thread first([&] { parent_ret = get_cap(fd, &parent_cap); });
    for (int waited = 0; held() == 0; ++waited) {
        if (waited > seconds * 1000) {
            kit::report("fork the first call was never held");
            return 3;
        }
        usleep(1000);
    }

    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        drm_get_cap cap{};
        int ret = get_cap(fd, &cap);
        const auto* init_done = static_cast<const int*>(dlsym(RTLD_DEFAULT, "init_done"));
        std::fflush(stdout);
        kit::report("fork-child state=done ret=%d value=%llu init_done=%d", ret,
                    static_cast<unsigned long long>(cap.value), init_done != nullptr ? *init_done : -1);
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    bool exited = false;
    for (int waited = 0; waited < seconds * 100 && !exited; ++waited) {
        pid_t got = waitpid(child, &status, WNOHANG);
        exited = got == child;
        if (!exited) {
            usleep(10000);
        }
    }
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        kit::report("fork-child state=stuck");
    }

    release();
    first.join();
    kit::report("fork-parent ret=%d value=%llu", parent_ret, static_cast<unsigned long long>(parent_cap.value));
    close(fd);
    return 0;
}
