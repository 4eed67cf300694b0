// What the library's units share: the entry's settings and next ioctl, the
// small helpers for the kernel's 64-bit address fields, and each unit's
// functions. Internal only; nothing here is exported.
#pragma once

#include "drm_commands.h"

#include <cstdint>

using ioctl_fn = int (*)(int, unsigned long, ...);

extern "C" {
// The library's own names for the exported globals, defined with them in the
// entry (hidden aliases, so no access needs an address from the GOT).
// Declarations only: the check below mistakes them for definitions.
// NOLINTBEGIN(bugprone-dynamic-static-initializers)
extern int shim_debug_flag __attribute__((visibility("hidden")));
extern int shim_init_done __attribute__((visibility("hidden")));
extern ioctl_fn shim_libc_ioctl __attribute__((visibility("hidden")));
// NOLINTEND(bugprone-dynamic-static-initializers)

// Exported; the library calls them too.
__attribute__((visibility("default"))) void init(void);
__attribute__((visibility("default"))) int test_flag(const char* name);
__attribute__((visibility("default"))) int get_rotation_property_key(int fd, std::uint32_t plane_id);
}

namespace shim {

// ROTATE_ALL, read once with the other settings: the landscape mapping of
// connector modes, mode blobs, plane positions and client rotations.
extern int rotate_all __attribute__((visibility("hidden")));  // NOLINT(bugprone-dynamic-static-initializers)

template <typename T>
std::uint64_t address_of(T* list) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(list));
}

// A 64-bit address field turned back into a pointer. An address that does
// not fit this process's pointers cannot be a list of ours to read.
template <typename T>
T* list_at(std::uint64_t address) {
    if (address > UINTPTR_MAX) {
        return nullptr;
    }
    // The kernel's own view of these fields: an address in a 64-bit integer.
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));  // NOLINT(performance-no-int-to-ptr)
}

inline int to_int(std::uint32_t value) { return static_cast<int>(value); }

inline void exchange_mode(drm_mode_modeinfo* mode) {
    std::uint16_t width = mode->hdisplay;
    mode->hdisplay = mode->vdisplay;
    mode->vdisplay = width;
}

// buffers.cpp: dumb buffers become tiled ones, then every plane is rotated.
int create_dumb(int fd, drm_mode_create_dumb* dumb, int caller_errno);

// traces.cpp: the trace lines of the requests the library reads.
void trace_request(int fd, unsigned long request);
void trace_addfb(const drm_mode_fb_cmd* fb);
void trace_get_property(const drm_mode_get_property* prop);
void trace_obj_get_properties(const drm_mode_obj_get_properties* props, std::uint32_t capacity, int result);
void trace_mode(const char* what, const drm_mode_modeinfo* mode);

// landscape.cpp: with ROTATE_ALL on, the requests the entry leaves to it
// (is_landscape_request) and the extra steps of the ones it handles itself.
bool is_landscape_request(unsigned long request);
int landscape_request(int fd, unsigned long request, void* arg, ioctl_fn next, int caller_errno);
int landscape_set_crtc(int fd, unsigned long request, drm_mode_crtc* crtc, ioctl_fn next, int caller_errno);
// The visible sizes exchanged, and a name in the kernel's own form
// ("720x1280", "720x1280i") renamed to match.
void turn_mode(drm_mode_modeinfo* mode);
void landscape_got_properties(int fd, const drm_mode_obj_get_properties* props, std::uint32_t capacity, int result);

}  // namespace shim
