// The dispatcher of the emulated device: the table of requests it knows,
// their lookup, and one request on an emulated descriptor from the record's
// first field to its result, as the kernel's drm_ioctl() takes it.

#include "emu.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <asm/ioctl.h>

namespace omapemu {

namespace {

// The size must equal the number of rows: a larger one would add empty rows whose null name
// command_by_name would compare against. A null handler, as for OMAP_GET_PARAM, gives a request
// its name in the record and in injections while it is still answered as unhandled.
constexpr std::array<Command, 46> kCommands{{
    {DRM_IOCTL_VERSION, "VERSION", version},
    {DRM_IOCTL_GET_UNIQUE, "GET_UNIQUE", get_unique},
    {DRM_IOCTL_GET_CAP, "GET_CAP", get_cap},
    {DRM_IOCTL_SET_CLIENT_CAP, "SET_CLIENT_CAP", set_client_cap},
    {DRM_IOCTL_GEM_CLOSE, "GEM_CLOSE", gem_close},
    {DRM_IOCTL_SET_MASTER, "SET_MASTER", set_master},
    {DRM_IOCTL_DROP_MASTER, "DROP_MASTER", drop_master},
    {DRM_IOCTL_GET_MAGIC, "GET_MAGIC", get_magic},
    {DRM_IOCTL_AUTH_MAGIC, "AUTH_MAGIC", auth_magic},
    {DRM_IOCTL_MODE_GETRESOURCES, "MODE_GETRESOURCES", get_resources},
    {DRM_IOCTL_MODE_GETCRTC, "MODE_GETCRTC", get_crtc},
    {DRM_IOCTL_MODE_SETCRTC, "MODE_SETCRTC", set_crtc},
    {DRM_IOCTL_MODE_CURSOR, "MODE_CURSOR", cursor},
    {DRM_IOCTL_MODE_GETGAMMA, "MODE_GETGAMMA", get_gamma},
    {DRM_IOCTL_MODE_SETGAMMA, "MODE_SETGAMMA", set_gamma},
    {DRM_IOCTL_MODE_GETENCODER, "MODE_GETENCODER", get_encoder},
    {DRM_IOCTL_MODE_GETCONNECTOR, "MODE_GETCONNECTOR", get_connector},
    {DRM_IOCTL_MODE_GETPROPERTY, "MODE_GETPROPERTY", get_property},
    {DRM_IOCTL_MODE_SETPROPERTY, "MODE_SETPROPERTY", set_property},
    {DRM_IOCTL_MODE_GETPROPBLOB, "MODE_GETPROPBLOB", get_prop_blob},
    {DRM_IOCTL_MODE_GETFB, "MODE_GETFB", get_fb},
    {DRM_IOCTL_MODE_ADDFB, "MODE_ADDFB", add_fb},
    {DRM_IOCTL_MODE_RMFB, "MODE_RMFB", rm_fb},
    {DRM_IOCTL_MODE_PAGE_FLIP, "MODE_PAGE_FLIP", page_flip},
    {DRM_IOCTL_MODE_DIRTYFB, "MODE_DIRTYFB", dirty_fb},
    {DRM_IOCTL_MODE_CREATE_DUMB, "MODE_CREATE_DUMB", create_dumb},
    {DRM_IOCTL_MODE_MAP_DUMB, "MODE_MAP_DUMB", map_dumb},
    {DRM_IOCTL_MODE_DESTROY_DUMB, "MODE_DESTROY_DUMB", destroy_dumb},
    {DRM_IOCTL_MODE_GETPLANERESOURCES, "MODE_GETPLANERESOURCES", get_plane_resources},
    {DRM_IOCTL_MODE_GETPLANE, "MODE_GETPLANE", get_plane},
    {DRM_IOCTL_MODE_SETPLANE, "MODE_SETPLANE", set_plane},
    {DRM_IOCTL_MODE_ADDFB2, "MODE_ADDFB2", add_fb2},
    {DRM_IOCTL_MODE_OBJ_GETPROPERTIES, "MODE_OBJ_GETPROPERTIES", obj_get_properties},
    {DRM_IOCTL_MODE_OBJ_SETPROPERTY, "MODE_OBJ_SETPROPERTY", obj_set_property},
    {DRM_IOCTL_MODE_CURSOR2, "MODE_CURSOR2", cursor},
    {DRM_IOCTL_MODE_ATOMIC, "MODE_ATOMIC", atomic_commit},
    {DRM_IOCTL_MODE_CREATEPROPBLOB, "MODE_CREATEPROPBLOB", create_prop_blob},
    {DRM_IOCTL_MODE_DESTROYPROPBLOB, "MODE_DESTROYPROPBLOB", destroy_prop_blob},
    {DRM_IOCTL_OMAP_GET_PARAM, "OMAP_GET_PARAM", nullptr},
    {DRM_IOCTL_OMAP_GEM_NEW, "OMAP_GEM_NEW", omap_gem_new},
    {DRM_IOCTL_OMAP_GEM_INFO, "OMAP_GEM_INFO", omap_gem_info},
    {DRM_IOCTL_WAIT_VBLANK, "WAIT_VBLANK", wait_vblank},
    {DRM_IOCTL_MODE_LIST_LESSEES, "MODE_LIST_LESSEES", list_lessees},
    {DRM_IOCTL_MODE_CREATE_LEASE, "MODE_CREATE_LEASE", create_lease},
    {DRM_IOCTL_PRIME_HANDLE_TO_FD, "PRIME_HANDLE_TO_FD", prime_handle_to_fd},
    {DRM_IOCTL_PRIME_FD_TO_HANDLE, "PRIME_FD_TO_HANDLE", prime_fd_to_handle},
}};

}  // namespace

// The whole number is compared, and it encodes the direction and argument size as well as the
// command, so the same command with another struct size is not found. The pointer is into the
// static table and stays valid.
const Command* find_command(unsigned long request) {
    for (const Command& c : kCommands) {
        if (c.request == request) {
            return &c;
        }
    }
    return nullptr;
}

const char* command_name(unsigned long request) {
    const Command* c = find_command(request);
    return c != nullptr ? c->name : "UNKNOWN";
}

unsigned long command_by_name(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) {
            return c.request;
        }
    }
    // Not a name in the table, so perhaps a number, in base 0: "0x10" is 16 and "010" is 8. An
    // empty string or trailing characters, as in "12abc", give 0, which stands for no request.
    char* end = nullptr;
    unsigned long value = std::strtoul(name.c_str(), &end, 0);
    return end != name.c_str() && *end == '\0' ? value : 0;
}

namespace {

// The first injection due for this request, counted down; nullptr when none.
const Injection* due_injection(Device& dev, unsigned long request) {
    // With skip 2 and count 1, two calls pass, the third fails and later ones pass. A skipped
    // entry does not end the search, so one call can count down the skip of several entries for
    // the same request; entries after the one returned are left as they were. A negative count
    // never runs down.
    for (Injection& inj : dev.injections) {
        if (inj.request != request || inj.count == 0) {
            continue;
        }
        if (inj.skip > 0) {
            --inj.skip;
            continue;
        }
        if (inj.count > 0) {
            --inj.count;
        }
        return &inj;
    }
    return nullptr;
}

}  // namespace

// One call goes through fixed stages: its input is described, overdue work is completed, exactly
// one branch decides the result, and the line is written. Refusals and injected failures are
// therefore recorded just as handled requests are.
int emulated_ioctl(Device& dev, File& file, int fd, unsigned long request, void* arg) {
    Call call(fd, request);
    const Command* command = find_command(request);
    // The type byte of the number tells DRM requests from others, such as a terminal query, whose
    // arguments have unknown layouts and must not be read as DRM structs.
    const bool drm = _IOC_TYPE(request) == DRM_IOCTL_BASE;
    // A request that moves no data may come without an argument.
    const bool readable = arg != nullptr || _IOC_SIZE(request) == 0;
    if (arg != nullptr && drm) {
        describe_request(request, arg, call);
    }
    // What fell due since the last entry (commits, vblank events) first.
    advance(dev);
    // This default is what a DRM request without a handler returns, as no branch below changes it.
    int ret = -EINVAL;
    bool unhandled = false;
    // Asked for before the other checks, so an injection is used up even by a request that would
    // have been refused anyway. The handler is then skipped, and the device keeps the state that
    // advance left.
    const Injection* injection = due_injection(dev, request);
    if (injection != nullptr) {
        ret = -injection->error;
    } else if (!drm) {
        ret = -ENOTTY;
        unhandled = true;
    } else if (!readable) {
        ret = -EFAULT;
    } else if (int refused = command != nullptr ? permit(dev, file, request) : 0; refused != 0) {
        ret = refused;  // before the handler, as drm_ioctl_kernel refuses it
    } else if (int unheld = command != nullptr ? lessee_refusal(file, request, arg) : 0; unheld != 0) {
        // Comes after the master check, so a request that both would refuse reports the master's
        // error.
        ret = unheld;
    } else if (command != nullptr && command->handler != nullptr) {
        ret = command->handler(dev, file, arg, call);
    } else {
        unhandled = true;
    }
    if (unhandled) {
        // What a new client needs that the device lacks, for its developer.
        warn("unhandled request %s (0x%08lx) on fd %d: %s", command_name(request), request, fd, errno_name(-ret));
    }

    // The longest name in the table has 22 characters, so the head fits; the fields, whose length
    // varies, are appended to the string instead.
    char head[96];
    std::snprintf(head, sizeof head, "%s fd=%d req=0x%08lx", command_name(request), fd, request);
    std::string line = head;
    line += call.fields();
    if (ret < 0) {
        line += " -> -1 ";
        line += errno_name(-ret);
        if (injection != nullptr) {
            line += " injected";
        }
    } else {
        line += " -> 0";
    }
    write_record(dev, line);
    // errno is set last because writing the record can itself change it. A handler's -ENOENT thus
    // reaches the client as -1 with errno ENOENT, as libc's ioctl reports it.
    if (ret < 0) {
        errno = -ret;
        return -1;
    }
    return ret;
}

}  // namespace omapemu
