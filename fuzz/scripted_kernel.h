// The scripted kernel behind the library in the fuzz target: every request
// that reaches it is answered from the fuzz input, the way the kernel
// answers (results, errno, counts, lists filled in part or up to the
// capacity given), and logged for the target's checks.
#pragma once

#include <cstddef>
#include <cstdint>

class FuzzedDataProvider;

struct KernelCall {
    unsigned long request;
    const void* arg;
    int result;
    int error;
    // SETCRTC: the mode's visible size as received; GETCRTC: as written.
    std::uint16_t hdisplay;
    std::uint16_t vdisplay;
    std::uint32_t handle;  // OMAP_GEM_NEW: the handle written
    // GETPROPERTY: the property asked for, and whether the name written is
    // exactly "rotation"; ATOMIC: the one property committed and its value;
    // OBJ_SETPROPERTY: the property and its value.
    std::uint32_t prop_id;
    bool rotation_name;
    std::uint32_t objects;
    std::uint64_t value;
};

extern "C" {
// Answers from SCRIPT until called again; nullptr forwards to libc.
void scripted_kernel_use(FuzzedDataProvider* script);
// The requests answered since the last scripted_kernel_use.
std::size_t scripted_kernel_log(const KernelCall** calls);
// Until the next scripted_kernel_use, a list at ADDRESS is not the caller's
// memory: a request naming it fails with EFAULT, having written nothing.
void scripted_kernel_refuse(const void* address);
}
