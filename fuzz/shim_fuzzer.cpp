// Drives the library with arbitrary client requests and arbitrary kernel
// answers, under AddressSanitizer and UndefinedBehaviorSanitizer.
//
// The executable links the library and then the scripted kernel, so the
// library's lookup of its next ioctl (RTLD_NEXT) finds the script. Each
// input is a few client calls; the bytes that follow each choice are the
// kernel's answers to whatever reaches it. Every structure and list the
// client hands over is a heap block of exactly the size the client
// announced, so a read or write past it is caught, and null arguments are
// among the choices. Besides memory errors, the checks below stop on an
// answer that is not the kernel's, a kernel call that should not have been
// made, or a mode not exchanged.

#include "scripted_kernel.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <drm.h>
#include <drm_mode.h>
#include <omap/omap_drm.h>

namespace {

using lookup_fn = int (*)(int, std::uint32_t);

int* debug_flag = nullptr;
lookup_fn get_rotation_property_key = nullptr;

constexpr int kFd = 7;  // the script answers for any descriptor

// The largest number of kernel calls one allocation may make: the buffer,
// the capability, the plane list, then per plane (at most 16 are listed) its
// property list, a query per property (at most 64) and a commit.
constexpr std::size_t kMostCallsPerAllocation = 3 + 16 * (1 + 64 + 1);

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "shim_fuzzer: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// A heap block of exactly BYTES, filled from the input.
struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;

    Block(FuzzedDataProvider& in, std::size_t n) : bytes(new unsigned char[n == 0 ? 1 : n]), size(n) {
        std::vector<std::uint8_t> data = in.ConsumeBytes<std::uint8_t>(n);
        data.resize(n);
        if (n != 0) {
            std::memcpy(bytes.get(), data.data(), n);
        }
    }
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(bytes.get());
    }
    std::uint64_t address() const { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(bytes.get())); }
};

// A list of COUNT entries of SIZE bytes for the client to announce; a
// zero-size block still has an address no access may touch.
std::unique_ptr<Block> list_for(FuzzedDataProvider& in, std::uint32_t count, std::size_t size) {
    return std::make_unique<Block>(in, static_cast<std::size_t>(count) * size);
}

std::uint32_t announced_count(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 8)
                            : in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
}

struct Outcome {
    int ret;
    int error;
    std::size_t count;
    const KernelCall* calls;
};

// Makes the request, with the kernel answering from IN (set up by the
// caller with scripted_kernel_use, or here).
Outcome call(FuzzedDataProvider& in, unsigned long request, void* arg, bool kernel_ready = false) {
    if (!kernel_ready) {
        scripted_kernel_use(&in);
    }
    errno = 0;
    int ret = ioctl(kFd, request, arg);
    Outcome out{ret, errno, 0, nullptr};
    out.count = scripted_kernel_log(&out.calls);
    return out;
}

// A request the library only forwards, or forwards and reads: the client
// gets the kernel's own answer, from its one call with the client's own
// structure.
void check_forwarded(const Outcome& out, unsigned long request, const void* arg) {
    check(out.count == 1, "a forwarded request made other kernel calls");
    check(out.calls[0].request == request && out.calls[0].arg == arg, "the request was not forwarded as made");
    check(out.ret == out.calls[0].result, "the client did not get the kernel's result");
    check(out.ret == 0 || out.error == out.calls[0].error, "the client did not get the kernel's errno");
}

void create_dumb(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_create_dumb));
    auto* dumb = block != nullptr ? block->as<drm_mode_create_dumb>() : nullptr;
    const drm_mode_create_dumb given = dumb != nullptr ? *dumb : drm_mode_create_dumb{};
    Outcome out = call(in, DRM_IOCTL_MODE_CREATE_DUMB, dumb);
    for (std::size_t i = 0; i < out.count; ++i) {
        check(out.calls[i].request != DRM_IOCTL_MODE_CREATE_DUMB, "a dumb allocation reached the kernel");
    }
    if (dumb == nullptr || given.height > 0xffff) {
        check(out.ret == -1 && out.error == (dumb == nullptr ? EFAULT : EINVAL), "a refused allocation's answer");
        check(out.count == 0, "a refused allocation made kernel calls");
        return;
    }
    check(out.count >= 1 && out.calls[0].request == DRM_IOCTL_OMAP_GEM_NEW, "no tiled allocation first");
    check(out.count <= kMostCallsPerAllocation, "more kernel calls than the rotation pass can need");
    check(out.ret == out.calls[0].result, "the client did not get the allocation's result");
    check(out.ret == 0 || out.error == out.calls[0].error, "the client did not get the allocation's errno");
    check(dumb->handle == out.calls[0].handle, "the handle is not the tiled buffer's");
    // A plane's commit follows exactly the query that found its property
    // named "rotation", and turns it to 270 degrees. Ids past INT_MAX, which
    // no kernel hands out, are the lookup's "not found".
    for (std::size_t i = 1; i < out.count; ++i) {
        const KernelCall& query = out.calls[i - 1];
        const bool found = query.request == DRM_IOCTL_MODE_GETPROPERTY && query.result == 0 && query.rotation_name &&
                           query.prop_id <= INT32_MAX;
        const bool commit = out.calls[i].request == DRM_IOCTL_MODE_ATOMIC;
        check(found == commit, "a commit without its rotation property, or a rotation property not committed");
        if (commit) {
            check(out.calls[i].objects == 1 && out.calls[i].prop_id == query.prop_id &&
                      out.calls[i].value == DRM_MODE_ROTATE_270,
                  "the commit is not the plane's rotation at 270 degrees");
        }
    }
    const std::uint32_t pitch = 8192 * (given.bpp == 16 ? 2 : 4);
    check(dumb->pitch == pitch && dumb->size == static_cast<std::uint64_t>(pitch) * given.height,
          "pitch or size does not match the tiled buffer");
}

void set_crtc(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_crtc));
    auto* crtc = block != nullptr ? block->as<drm_mode_crtc>() : nullptr;
    const drm_mode_modeinfo given = crtc != nullptr ? crtc->mode : drm_mode_modeinfo{};
    Outcome out = call(in, DRM_IOCTL_MODE_SETCRTC, crtc);
    check_forwarded(out, DRM_IOCTL_MODE_SETCRTC, crtc);
    if (crtc == nullptr) {
        return;
    }
    check(out.calls[0].hdisplay == given.vdisplay && out.calls[0].vdisplay == given.hdisplay,
          "the kernel did not receive the exchanged mode");
    const bool exchanged = crtc->mode.hdisplay == given.vdisplay && crtc->mode.vdisplay == given.hdisplay;
    const bool restored = crtc->mode.hdisplay == given.hdisplay && crtc->mode.vdisplay == given.vdisplay;
    check(out.ret == 0 ? exchanged : restored, "the client's mode after SETCRTC");
}

void get_crtc(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_crtc));
    auto* crtc = block != nullptr ? block->as<drm_mode_crtc>() : nullptr;
    Outcome out = call(in, DRM_IOCTL_MODE_GETCRTC, crtc);
    check_forwarded(out, DRM_IOCTL_MODE_GETCRTC, crtc);
    if (crtc != nullptr) {
        check(crtc->mode.hdisplay == out.calls[0].vdisplay && crtc->mode.vdisplay == out.calls[0].hdisplay,
              "the client did not get the kernel's mode exchanged");
    }
}

void get_property(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_get_property));
    auto* prop = block != nullptr ? block->as<drm_mode_get_property>() : nullptr;
    std::unique_ptr<Block> values;
    std::unique_ptr<Block> enums;
    if (prop != nullptr) {
        prop->count_values = announced_count(in);
        prop->count_enum_blobs = announced_count(in);
        values = list_for(in, prop->count_values, sizeof(std::uint64_t));
        enums = list_for(in, prop->count_enum_blobs, sizeof(drm_mode_property_enum));
        prop->values_ptr = in.ConsumeBool() ? values->address() : 0;
        prop->enum_blob_ptr = in.ConsumeBool() ? enums->address() : 0;
    }
    check_forwarded(call(in, DRM_IOCTL_MODE_GETPROPERTY, prop), DRM_IOCTL_MODE_GETPROPERTY, prop);
}

void obj_get_properties(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_obj_get_properties));
    auto* props = block != nullptr ? block->as<drm_mode_obj_get_properties>() : nullptr;
    std::unique_ptr<Block> ids;
    std::unique_ptr<Block> values;
    // Lists that are not the client's memory: the kernel refuses them with
    // EFAULT, and nothing may read them after. Stood for here by blocks of
    // no size, which no access may touch.
    const bool bad_lists = in.ConsumeIntegralInRange(0, 7) == 0;
    if (props != nullptr) {
        props->count_props = announced_count(in);
        ids = list_for(in, bad_lists ? 0 : props->count_props, sizeof(std::uint32_t));
        values = list_for(in, bad_lists ? 0 : props->count_props, sizeof(std::uint64_t));
        props->props_ptr = in.ConsumeIntegralInRange(0, 7) != 0 ? ids->address() : 0;
        props->prop_values_ptr = in.ConsumeIntegralInRange(0, 7) != 0 ? values->address() : 0;
    }
    scripted_kernel_use(&in);
    if (bad_lists && props != nullptr) {
        scripted_kernel_refuse(ids->bytes.get());
        scripted_kernel_refuse(values->bytes.get());
    }
    check_forwarded(call(in, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, props, true), DRM_IOCTL_MODE_OBJ_GETPROPERTIES, props);
}

// Any other request: DRM or not, with a structure of the size its number
// encodes (or none).
void other_request(FuzzedDataProvider& in, bool null, bool drm) {
    unsigned long request = in.ConsumeIntegral<std::uint32_t>();
    unsigned long type = 0x64;
    if (!drm) {
        type = in.ConsumeIntegral<std::uint8_t>();
        type = type == 0x64 ? 0x54 : type;  // 'T', the terminal's
    }
    request = (request & ~(0xffUL << 8)) | (type << 8);
    if (drm && in.ConsumeBool()) {
        request = 0x401C6440UL;  // never traced
    }
    switch (request) {
    case DRM_IOCTL_MODE_ADDFB:
    case DRM_IOCTL_MODE_CREATE_DUMB:
    case DRM_IOCTL_MODE_SETCRTC:
    case DRM_IOCTL_MODE_GETCRTC:
    case DRM_IOCTL_MODE_GETPROPERTY:
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES:
        return;  // made above with their own checks
    case DRM_IOCTL_MODE_GETPLANERESOURCES:
    case DRM_IOCTL_MODE_ATOMIC:
        return;  // their structures hold list addresses, which random bytes are not
    default:
        break;
    }
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, (request >> 16) & 0x3fff);
    void* arg = block != nullptr ? block->bytes.get() : nullptr;
    check_forwarded(call(in, request, arg), request, arg);
}

void add_fb(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_fb_cmd));
    void* arg = block != nullptr ? block->bytes.get() : nullptr;
    check_forwarded(call(in, DRM_IOCTL_MODE_ADDFB, arg), DRM_IOCTL_MODE_ADDFB, arg);
}

void rotation_lookup(FuzzedDataProvider& in) {
    const std::uint32_t plane = in.ConsumeIntegral<std::uint32_t>();
    scripted_kernel_use(&in);
    get_rotation_property_key(kFd, plane);
    const KernelCall* calls = nullptr;
    const std::size_t count = scripted_kernel_log(&calls);
    check(count >= 1 && count <= 1 + 64, "the lookup made more calls than its lists allow");
    check(calls[0].request == DRM_IOCTL_MODE_OBJ_GETPROPERTIES, "the lookup did not list the properties first");
    for (std::size_t i = 1; i < count; ++i) {
        check(calls[i].request == DRM_IOCTL_MODE_GETPROPERTY, "the lookup made a call other than a query");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library's trace goes nowhere; the fuzzer's own output is on stderr.
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) {
        fail("cannot send standard output to /dev/null");
    }
    close(null);
    unsetenv("ROTATE_DEBUG");
    debug_flag = static_cast<int*>(dlsym(RTLD_DEFAULT, "debug_flag"));
    get_rotation_property_key = reinterpret_cast<lookup_fn>(dlsym(RTLD_DEFAULT, "get_rotation_property_key"));
    auto init = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "init"));
    if (debug_flag == nullptr || get_rotation_property_key == nullptr || init == nullptr) {
        fail("the library is not loaded");
    }
    init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    *debug_flag = in.ConsumeBool() ? 1 : 0;
    const int steps = in.ConsumeIntegralInRange(1, 4);
    for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
        const int choice = in.ConsumeIntegralInRange(0, 8);
        // About one argument in eight is null.
        const bool null = in.ConsumeIntegralInRange(0, 7) == 0;
        switch (choice) {
        case 0:
            create_dumb(in, null);
            break;
        case 1:
            set_crtc(in, null);
            break;
        case 2:
            get_crtc(in, null);
            break;
        case 3:
            add_fb(in, null);
            break;
        case 4:
            get_property(in, null);
            break;
        case 5:
            obj_get_properties(in, null);
            break;
        case 6:
            other_request(in, null, true);
            break;
        case 7:
            other_request(in, null, false);
            break;
        default:
            rotation_lookup(in);
            break;
        }
    }
    scripted_kernel_use(nullptr);
    return 0;
}
