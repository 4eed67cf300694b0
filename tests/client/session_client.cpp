// A client that handles its device as display servers do: who is master and
// what only the master may do. It reports on standard error as "client:"
// lines, like drm_client; each request is one "step" line in order.
//
// session_client SCENARIO [ARGS...]
//   master [nocap]
//               two descriptors of the node, the first opened master: the
//               second's SET_MASTER, DROP_MASTER and master-only requests,
//               the first's lessees, master dropped, set by the other,
//               released by a close, taken by the next opener, and kept
//               by its opener across a fork; with nocap the
//               client first gives up CAP_SYS_ADMIN

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <drm.h>
#include <drm_mode.h>

#include "kit.h"

namespace {

using kit::report;

void step(const char* name, int ret, int err) { report("step name=%s ret=%d errno=%d", name, ret, ret == 0 ? 0 : err); }

// A request with a zeroed argument of the size its number encodes.
int zeroed(int fd, unsigned long request) {
    std::vector<unsigned char> arg(_IOC_SIZE(request) + 8, 0);
    errno = 0;
    return ioctl(fd, request, arg.data());
}

void try_request(const char* name, int fd, unsigned long request) {
    int ret = zeroed(fd, request);
    step(name, ret, errno);
}

bool sys_admin(bool drop) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0) {
        return false;
    }
    if (drop) {
        data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
        if (syscall(SYS_capset, &header, data.data()) != 0) {
            report("capset failed errno=%d", errno);
            std::exit(3);
        }
    }
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

// The CRTC off, the one modeset a zeroed request cannot make: who may.
void crtc_off(const char* name, int fd) {
    drm_mode_card_res res{};
    std::uint32_t crtc_id = 0;
    res.count_crtcs = 1;
    res.crtc_id_ptr = reinterpret_cast<std::uintptr_t>(&crtc_id);
    if (ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
        report("getresources failed errno=%d", errno);
        std::exit(3);
    }
    drm_mode_crtc crtc{};
    crtc.crtc_id = crtc_id;
    errno = 0;
    int ret = ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
    step(name, ret, errno);
}

int scenario_master(const kit::Args& args) {
    const bool nocap = !args.empty() && args[0] == "nocap";
    report("caps sys_admin=%d", sys_admin(nocap) ? 1 : 0);
    int a = kit::open_node();
    int b = kit::open_node();
    try_request("b.set_master", b, DRM_IOCTL_SET_MASTER);
    try_request("b.drop_master", b, DRM_IOCTL_DROP_MASTER);
    struct Only {
        const char* name;
        unsigned long request;
    };
    const Only only[] = {
        {"b.setcrtc", DRM_IOCTL_MODE_SETCRTC},
        {"b.setplane", DRM_IOCTL_MODE_SETPLANE},
        {"b.cursor", DRM_IOCTL_MODE_CURSOR},
        {"b.cursor2", DRM_IOCTL_MODE_CURSOR2},
        {"b.setgamma", DRM_IOCTL_MODE_SETGAMMA},
        {"b.setproperty", DRM_IOCTL_MODE_SETPROPERTY},
        {"b.page_flip", DRM_IOCTL_MODE_PAGE_FLIP},
        {"b.dirtyfb", DRM_IOCTL_MODE_DIRTYFB},
        {"b.obj_setproperty", DRM_IOCTL_MODE_OBJ_SETPROPERTY},
        {"b.atomic", DRM_IOCTL_MODE_ATOMIC},
        {"b.list_lessees", DRM_IOCTL_MODE_LIST_LESSEES},
    };
    for (const Only& o : only) {
        try_request(o.name, b, o.request);
    }
    // Reading is everyone's; a copy of the master's descriptor is the master.
    try_request("b.getresources", b, DRM_IOCTL_MODE_GETRESOURCES);
    int a_copy = dup(a);
    crtc_off("a_copy.setcrtc", a_copy);
    close(a_copy);

    std::array<std::uint32_t, 4> ids = {0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee};
    drm_mode_list_lessees lessees{};
    lessees.count_lessees = 4;
    lessees.lessees_ptr = reinterpret_cast<std::uintptr_t>(ids.data());
    int ret = ioctl(a, DRM_IOCTL_MODE_LIST_LESSEES, &lessees);
    step("a.list_lessees", ret, errno);
    report("lessees count=%u first=0x%x", lessees.count_lessees, ids[0]);
    lessees.pad = 1;
    ret = ioctl(a, DRM_IOCTL_MODE_LIST_LESSEES, &lessees);
    step("a.list_lessees_pad", ret, errno);

    try_request("a.drop_master", a, DRM_IOCTL_DROP_MASTER);
    try_request("a.drop_master_again", a, DRM_IOCTL_DROP_MASTER);
    crtc_off("a.setcrtc_dropped", a);
    try_request("b.set_master_free", b, DRM_IOCTL_SET_MASTER);
    try_request("a.set_master_taken", a, DRM_IOCTL_SET_MASTER);
    // A master's close ends its being master; nobody else becomes it.
    close(b);
    crtc_off("a.setcrtc_after_close", a);
    try_request("a.set_master_again", a, DRM_IOCTL_SET_MASTER);
    try_request("a.set_master_while_master", a, DRM_IOCTL_SET_MASTER);
    int c = kit::open_node();
    crtc_off("c.setcrtc", c);

    // The descriptor stays its opener's: a child is not the process that
    // was master.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        try_request("child.drop_master", a, DRM_IOCTL_DROP_MASTER);
        std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(a);
    crtc_off("c.setcrtc_master_closed", c);
    // Who opens the node while nobody is master becomes it.
    int d = kit::open_node();
    crtc_off("d.setcrtc", d);
    try_request("c.set_master", c, DRM_IOCTL_SET_MASTER);
    close(d);
    close(c);
    return 0;
}

const kit::Scenario kScenarios[] = {
    {"master", scenario_master},
};

}  // namespace

int main(int argc, char** argv) {
    int status = kit::run_scenario("session_client", kScenarios, {argv + 1, argv + argc});
    kit::report_shim();
    return status;
}
