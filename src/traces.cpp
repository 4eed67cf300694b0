// The trace lines of the requests the library reads, on the client's
// standard output. Their formats are documented in the man page.

#include "shim.h"

#include <cstdio>

namespace shim {

using namespace drm_commands;

void trace_request(int fd, unsigned long request) {
    std::printf("ioctl %d [%02lx] %lu\n", fd, command_of(request), request);
}

void trace_addfb(const drm_mode_fb_cmd* fb) {
    std::printf("addfb [%d] %dx%d %d %d %d %d\n", to_int(fb->fb_id), to_int(fb->width), to_int(fb->height),
                to_int(fb->pitch), to_int(fb->bpp), to_int(fb->depth), to_int(fb->handle));
}

void trace_get_property(const drm_mode_get_property* prop) {
    std::printf("get_property %.*s\n", static_cast<int>(kPropNameLen), prop->name);
}

// capacity is what the client announced before the call: the kernel wrote
// no more entries than that, whatever count it reports now. After a failed
// call it wrote none, and the addresses may be the very ones it refused.
void trace_obj_get_properties(const drm_mode_obj_get_properties* props, std::uint32_t capacity, int result) {
    std::printf("mode_obj_get_property: [%d %llu %llu]\n", to_int(props->count_props),
                static_cast<unsigned long long>(props->props_ptr),
                static_cast<unsigned long long>(props->prop_values_ptr));
    if (result != 0 || props->props_ptr == 0 || props->prop_values_ptr == 0) {
        return;
    }
    const auto* ids = list_at<const std::uint32_t>(props->props_ptr);
    const auto* values = list_at<const std::uint64_t>(props->prop_values_ptr);
    if (ids == nullptr || values == nullptr) {
        return;
    }
    const std::uint32_t listed = props->count_props < capacity ? props->count_props : capacity;
    for (std::uint32_t i = 0; i < listed; ++i) {
        std::printf("       %u: %llu\n", ids[i], static_cast<unsigned long long>(values[i]));
    }
}

void trace_mode(const char* what, const drm_mode_modeinfo* mode) {
    std::printf("%s: %dx%d %d %d\n", what, mode->hdisplay, mode->vdisplay, mode->htotal, mode->vtotal);
}

}  // namespace shim
