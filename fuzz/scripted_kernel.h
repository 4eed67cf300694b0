// The scripted kernel behind the library in the fuzz target: every request
// that reaches it is answered from the fuzz input, the way the kernel
// answers (results, errno, counts, lists filled in part or up to the
// capacity given), and logged for the target's checks.
#pragma once

#include <cstddef>
#include <cstdint>

class FuzzedDataProvider;
struct drm_mode_modeinfo;

// The device the build for ROTATE_ALL answers for, so that a request asked
// twice in one input gets the same answer: planes and CRTCs of fixed ids,
// and property N named by N % kPropertyCycle (CRTC_X at 1 to CRTC_H at 4,
// CRTC_ID at 5, rotation at 6 and 10, MODE_ID at 7, "panel orientation" at
// 15; the others are other names, a name with no zero byte, 32 bytes of
// anything, or no property). Every connector lists the properties
// kConnectorProperties on, one of each name but the first.
// What a CRTC, a plane or a blob holds is drawn from the input the first
// time it is asked for, then kept until the input ends.
constexpr std::uint32_t kPlanes[] = {31, 32, 33};
constexpr std::uint32_t kCrtcs[] = {50, 51};
constexpr std::uint32_t kPropertyCycle = 16;
constexpr std::uint32_t kModeIdProperty = 7;
constexpr std::uint32_t kPanelOrientationProperty = 15;
constexpr std::uint32_t kConnectorProperties = 8 * kPropertyCycle + 1;

// A property's value as a commit leaves it: entries applied in turn, the
// last value of each object's property kept.
struct Applied {
    std::uint32_t object;
    std::uint32_t prop;
    std::uint64_t value;
};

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
    // ATOMIC: the values list the kernel read, and what it applied (a range
    // of scripted_kernel_applied), when it could read every list.
    std::uint64_t values_ptr;
    std::size_t applied_first;
    std::size_t applied_count;
};

extern "C" {
// Answers from SCRIPT until called again; nullptr forwards to libc.
void scripted_kernel_use(FuzzedDataProvider* script);
// The requests answered since the last scripted_kernel_use.
std::size_t scripted_kernel_log(const KernelCall** calls);
// Until the next scripted_kernel_use, a list at ADDRESS is not the caller's
// memory: a request naming it fails with EFAULT, having written nothing.
void scripted_kernel_refuse(const void* address);
// The applied values the log's ATOMIC entries point into.
const Applied* scripted_kernel_applied();
// Until the input ends, blob ID holds MODE and is read without failing.
void scripted_kernel_set_blob(std::uint32_t id, const drm_mode_modeinfo& mode);
// Ends the input: what the device holds is forgotten.
void scripted_kernel_forget();
}
