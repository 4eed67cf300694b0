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
// made (a SETCRTC made again but after ENOSPC, a recovery request of
// another kind, a commit the descriptor's caps do not call for), or a mode
// not exchanged.
//
// Built with SHIM_FUZZ_ROTATE_ALL (shim_fuzzer_all) it runs the library with
// ROTATE_ALL on and also makes the requests that setting maps: there the
// client's structures and lists must be byte for byte as it handed them
// over after every call, the answer must be that of the request's own call,
// and what the kernel is handed must be read from fixed storage without
// reading past what the client announced. The client's lists may also end
// at an inaccessible page, in full or short of what the request says, or
// point at that page: a list the kernel cannot read gets its EFAULT. A
// commit, its objects in any order and listed any number of times, must
// leave the kernel with what the same commit does with one entry per
// object in the order of their ids (the scripted kernel answers the same
// questions the same way within an input), and must leave its last MODE_ID
// known as a mode blob. A plane's property set with the object type ANY
// must reach the kernel as the same set with the type PLANE. A connector's
// "panel orientation", where the kernel listed it, must read Normal.

#include "scripted_kernel.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <drm.h>
#include <drm_mode.h>
#include <omap/omap_drm.h>

namespace {

#ifdef SHIM_FUZZ_ROTATE_ALL
constexpr bool kRotateAll = true;
#else
constexpr bool kRotateAll = false;
#endif

using lookup_fn = int (*)(int, std::uint32_t);

// A mode's visible size as the client gave it.
struct ModeSize {
    std::uint16_t hdisplay;
    std::uint16_t vdisplay;
};

int* debug_flag = nullptr;
lookup_fn get_rotation_property_key = nullptr;

constexpr int kFd = 7;  // the script answers for any descriptor

// The largest number of kernel calls one allocation may make: the buffer,
// the atomic capability and, refused, the universal-planes one, the plane
// list, then per plane (at most 16 are listed) its property list, a query
// per property (at most 64) and a commit.
constexpr std::size_t kMostCallsPerAllocation = 4 + 16 * (1 + 64 + 1);
// The tallest buffer the TILER's 16-bit height holds once rounded to its
// 32-row slots.
constexpr std::uint32_t kMostTiledRows = 65504;
// A refused SETCRTC's recovery: the CRTC list, the plane list with per plane
// (16) its description, property list and queries (64), again after lending
// the universal-planes cap, the cap lent and taken back, the plane taken
// off, turned, and the SETCRTC again.
constexpr std::size_t kMostCallsPerSetCrtc = 1 + 1 + 2 * (1 + 16 * (2 + 64)) + 2 + 2 + 1;
// With ROTATE_ALL the same reads, the plane's turn, taken off and turned
// again, come first, before the client's SETCRTC; and a refused SETCRTC
// whose framebuffer fits unturned has its size read (GETFB, the handle
// closed), the reads again, the plane taken off and set back unturned.
constexpr std::size_t kMostCallsPerShow =
    kMostCallsPerSetCrtc + 1 + 1 + 2 * (1 + 16 * (2 + 64)) + 2 + 3 + 2 + 1 + 2 * (1 + 16 * (2 + 64)) + 2 + 2;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "shim_fuzzer: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// The library's own requests before a show (ROTATE_ALL): reads, the cap
// lent, the plane off (only where the request brings a framebuffer), its turn.
void check_turn_first(const KernelCall& c, bool may_take_off) {
    check(c.request == DRM_IOCTL_MODE_GETRESOURCES || c.request == DRM_IOCTL_MODE_GETPLANERESOURCES ||
              c.request == DRM_IOCTL_MODE_GETPLANE || c.request == DRM_IOCTL_MODE_OBJ_GETPROPERTIES ||
              c.request == DRM_IOCTL_MODE_GETPROPERTY || c.request == DRM_IOCTL_SET_CLIENT_CAP ||
              (may_take_off && c.request == DRM_IOCTL_MODE_SETPLANE) || c.request == DRM_IOCTL_MODE_OBJ_SETPROPERTY,
          "the turn before a show made a request of another kind");
    check(c.request != DRM_IOCTL_MODE_OBJ_SETPROPERTY ||
              (c.value & ~std::uint64_t{DRM_MODE_REFLECT_MASK}) == DRM_MODE_ROTATE_270,
          "the turn before a show set something else than 270 degrees");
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

// Where a client's list lives: a heap block of exactly its size, or at the
// end of pages followed by an inaccessible one, in full, one entry short of
// what is announced, or not at all (the address is the inaccessible page's).
enum class Place { heap, guarded, short_by_one, unmapped };

struct List {
    std::unique_ptr<unsigned char[]> heap;
    void* pages = nullptr;
    std::size_t pages_size = 0;
    unsigned char* bytes = nullptr;
    std::size_t size = 0;  // the bytes there
    Place place = Place::heap;

    List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    ~List() {
        if (pages != nullptr) {
            munmap(pages, pages_size);
        }
    }
    std::uint64_t address() const { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(bytes)); }
    // Whether the kernel reads all the request says is there.
    bool readable(std::size_t announced) const { return announced == 0 || announced <= size; }
};

Place drawn_place(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 11)) {
    case 0:
        return Place::guarded;
    case 1:
        return Place::short_by_one;
    case 2:
        return Place::unmapped;
    default:
        return Place::heap;
    }
}

// COUNT entries of ENTRY bytes from DATA, placed as PLACE says.
std::unique_ptr<List> place_list(Place place, const void* data, std::size_t count, std::size_t entry) {
    auto list = std::make_unique<List>();
    list->place = place;
    std::size_t n = count;
    if (place == Place::unmapped) {
        n = 0;
    } else if (place == Place::short_by_one && n != 0) {
        n -= 1;
    }
    list->size = n * entry;
    if (place == Place::heap) {
        list->heap.reset(new unsigned char[list->size == 0 ? 1 : list->size]);
        list->bytes = list->heap.get();
    } else {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t data_pages = (list->size + page - 1) / page;
        list->pages_size = (data_pages + 1) * page;
        list->pages = mmap(nullptr, list->pages_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (list->pages == MAP_FAILED ||
            mprotect(static_cast<unsigned char*>(list->pages) + data_pages * page, page, PROT_NONE) != 0) {
            fail("cannot map a guarded list");
        }
        list->bytes = static_cast<unsigned char*>(list->pages) + data_pages * page - list->size;
    }
    if (list->size != 0) {
        std::memcpy(list->bytes, data, list->size);
    }
    return list;
}

// COUNT entries of SIZE bytes from the input, placed anywhere.
std::unique_ptr<List> placed_for(FuzzedDataProvider& in, std::uint32_t count, std::size_t size) {
    const Place place = drawn_place(in);
    std::vector<std::uint8_t> data = in.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(count) * size);
    data.resize(static_cast<std::size_t>(count) * size);
    return place_list(place, data.data(), count, size);
}

bool same_bytes(const List& list, const std::vector<unsigned char>& copy) {
    return copy.size() == list.size && (list.size == 0 || std::memcmp(list.bytes, copy.data(), copy.size()) == 0);
}

std::vector<unsigned char> bytes_of(const List& list) { return {list.bytes, list.bytes + list.size}; }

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
    if (dumb == nullptr || given.height > kMostTiledRows) {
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
    // named "rotation", and turns it to 270 degrees: an atomic commit, or
    // where the atomic cap was refused the legacy property request. Ids past
    // INT_MAX, which no kernel hands out, are the lookup's "not found".
    const bool atomic = out.count < 2 || out.calls[1].result == 0;
    const unsigned long by = atomic ? DRM_IOCTL_MODE_ATOMIC : DRM_IOCTL_MODE_OBJ_SETPROPERTY;
    for (std::size_t i = 1; i < out.count; ++i) {
        const KernelCall& query = out.calls[i - 1];
        const bool found = query.request == DRM_IOCTL_MODE_GETPROPERTY && query.result == 0 && query.rotation_name &&
                           query.prop_id <= INT32_MAX;
        const bool commit = out.calls[i].request == by;
        check(found == commit, "a commit without its rotation property, or a rotation property not committed");
        check(out.calls[i].request != (atomic ? DRM_IOCTL_MODE_OBJ_SETPROPERTY : DRM_IOCTL_MODE_ATOMIC),
              "a commit the descriptor's caps do not call for");
        if (commit) {
            check((!atomic || out.calls[i].objects == 1) && out.calls[i].prop_id == query.prop_id &&
                      out.calls[i].value == DRM_MODE_ROTATE_270,
                  "the commit is not the plane's rotation at 270 degrees");
        }
    }
    const std::uint32_t pitch = 8192 * (given.bpp == 16 ? 2 : 4);
    check(dumb->pitch == pitch && dumb->size == static_cast<std::uint64_t>(pitch) * given.height,
          "pitch or size does not match the tiled buffer");
}

// The client's SETCRTC as the kernel got it: the mode exchanged, once, or
// refused with ENOSPC and followed by the recovery's own requests (its reads,
// the plane off, its turn) and, when they turned the plane, made again as
// the last call; the client gets the answer to the last SETCRTC.
void check_set_crtc_calls(const Outcome& out, const ModeSize& given) {
    std::size_t first = 0;
    while (kRotateAll && first < out.count && out.calls[first].request != DRM_IOCTL_MODE_SETCRTC) {
        check_turn_first(out.calls[first], true);
        ++first;
    }
    check(out.count >= first + 1 && out.count <= (kRotateAll ? kMostCallsPerShow : kMostCallsPerSetCrtc) &&
              out.calls[first].request == DRM_IOCTL_MODE_SETCRTC,
          "SETCRTC was not answered by its own call");
    const KernelCall& last =
        out.calls[out.count - 1].request == DRM_IOCTL_MODE_SETCRTC ? out.calls[out.count - 1] : out.calls[first];
    if (out.count > first + 1) {
        check(out.calls[first].result != 0 && out.calls[first].error == ENOSPC,
              "a SETCRTC recovered that was not refused for room");
    }
    // With ROTATE_ALL, only after the framebuffer's size was read: the turn
    // taken off (rotate-0) for one that fits the mode unturned.
    bool size_read = false;
    for (std::size_t i = first; i < out.count; ++i) {
        const KernelCall& c = out.calls[i];
        if (c.request == DRM_IOCTL_MODE_SETCRTC) {
            check(i == first || (i == out.count - 1 && c.arg == out.calls[first].arg),
                  "SETCRTC made again out of turn");
            check(c.hdisplay == given.vdisplay && c.vdisplay == given.hdisplay,
                  "the kernel did not receive the exchanged mode");
            continue;
        }
        const bool size_request = c.request == DRM_IOCTL_MODE_GETFB || c.request == DRM_IOCTL_GEM_CLOSE;
        check(c.request == DRM_IOCTL_MODE_GETRESOURCES || c.request == DRM_IOCTL_MODE_GETPLANERESOURCES ||
                  c.request == DRM_IOCTL_MODE_GETPLANE || c.request == DRM_IOCTL_MODE_OBJ_GETPROPERTIES ||
                  c.request == DRM_IOCTL_MODE_GETPROPERTY || c.request == DRM_IOCTL_SET_CLIENT_CAP ||
                  c.request == DRM_IOCTL_MODE_SETPLANE || c.request == DRM_IOCTL_MODE_OBJ_SETPROPERTY ||
                  (kRotateAll && size_request),
              "the recovery made a request of another kind");
        size_read = size_read || c.request == DRM_IOCTL_MODE_GETFB;
        const std::uint64_t turn = c.value & ~std::uint64_t{DRM_MODE_REFLECT_MASK};
        check(c.request != DRM_IOCTL_MODE_OBJ_SETPROPERTY || turn == DRM_MODE_ROTATE_270 ||
                  (size_read && turn == DRM_MODE_ROTATE_0),
              "the recovery turned the plane to something else than 270 degrees, or unturned it unasked");
    }
    check(out.ret == last.result && (out.ret == 0 || out.error == last.error),
          "the client did not get the kernel's answer to its last SETCRTC");
}

void set_crtc(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_crtc));
    auto* crtc = block != nullptr ? block->as<drm_mode_crtc>() : nullptr;
    const drm_mode_modeinfo given = crtc != nullptr ? crtc->mode : drm_mode_modeinfo{};
    Outcome out = call(in, DRM_IOCTL_MODE_SETCRTC, crtc);
    if (crtc == nullptr) {
        check_forwarded(out, DRM_IOCTL_MODE_SETCRTC, crtc);
        return;
    }
    check_set_crtc_calls(out, {given.hdisplay, given.vdisplay});
    if (kRotateAll) {
        // The kernel gets a turned copy; the client's structure stays.
        check(std::memcmp(&crtc->mode, &given, sizeof given) == 0, "the client's mode changed");
        return;
    }
    check(out.calls[0].arg == crtc, "the request was not forwarded as made");
    const bool exchanged = crtc->mode.hdisplay == given.vdisplay && crtc->mode.vdisplay == given.hdisplay;
    const bool restored = crtc->mode.hdisplay == given.hdisplay && crtc->mode.vdisplay == given.vdisplay;
    check(out.ret == 0 ? exchanged : restored, "the client's mode after SETCRTC");
}

void get_crtc(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_crtc));
    auto* crtc = block != nullptr ? block->as<drm_mode_crtc>() : nullptr;
    if (kRotateAll && crtc != nullptr && in.ConsumeBool()) {
        crtc->crtc_id = kCrtcs[in.ConsumeIntegralInRange<std::size_t>(0, 1)];
    }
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

// A connector's property lists as the client reads them with ROTATE_ALL:
// each entry the kernel listed (within both its count and the client's
// room) as "panel orientation" reads Normal. A failed request is not looked
// at.
void check_panel_upright(const Outcome& out, std::uint32_t listed, std::uint64_t ids_at, std::uint64_t values_at) {
    if (out.ret != 0) {
        check(out.count == 1, "a failed request's lists were looked at");
        return;
    }
    const auto* ids = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(ids_at));
    const auto* values = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(values_at));
    for (std::uint32_t i = 0; ids != nullptr && values != nullptr && i < listed; ++i) {
        std::uint32_t id = 0;
        std::uint64_t value = 0;
        std::memcpy(&id, ids + std::size_t{i} * sizeof id, sizeof id);
        std::memcpy(&value, values + std::size_t{i} * sizeof value, sizeof value);
        check(id % kPropertyCycle != kPanelOrientationProperty || value == 0,
              "a connector's panel orientation does not read Normal");
    }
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
        if (kRotateAll && in.ConsumeIntegralInRange(0, 3) == 0) {
            props->obj_type = in.ConsumeBool() ? DRM_MODE_OBJECT_CONNECTOR : DRM_MODE_OBJECT_ANY;
        }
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
    const std::uint32_t announced = props != nullptr ? props->count_props : 0;
    Outcome out = call(in, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, props, true);
    if (kRotateAll && props != nullptr &&
        (props->obj_type == DRM_MODE_OBJECT_CONNECTOR || props->obj_type == DRM_MODE_OBJECT_ANY)) {
        check_panel_upright(out, std::min(announced, props->count_props), props->props_ptr, props->prop_values_ptr);
    }
    if (kRotateAll && out.count > 1) {
        // A CRTC's properties are looked up, to know its MODE_ID, and a
        // connector's, to find its panel orientation.
        for (std::size_t i = 1; i < out.count; ++i) {
            check(out.calls[i].request == DRM_IOCTL_MODE_GETPROPERTY, "a lookup made a call other than a query");
        }
        out.count = 1;
    }
    check_forwarded(out, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, props);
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
    case DRM_IOCTL_MODE_GETCONNECTOR:
    case DRM_IOCTL_MODE_GETPROPBLOB:
    case DRM_IOCTL_MODE_CREATEPROPBLOB:
    case DRM_IOCTL_MODE_SETPLANE:
    case DRM_IOCTL_MODE_OBJ_SETPROPERTY:
    case DRM_IOCTL_MODE_PAGE_FLIP:
        if (kRotateAll) {
            return;  // made below with their own checks
        }
        break;
    default:
        break;
    }
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, (request >> 16) & 0x3fff);
    void* arg = block != nullptr ? block->bytes.get() : nullptr;
    check_forwarded(call(in, request, arg), request, arg);
}

// A request the library forwards and reads after (RMFB, with ROTATE_ALL).
void other_request_of(FuzzedDataProvider& in, bool null, unsigned long request) {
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

// The requests ROTATE_ALL maps. Each checks that the client's memory is as
// it was, apart from what the kernel answers in it, and that the client got
// the answer of the request's own call, the last one made.

// The client got the answer of the last call, which was REQUEST.
void check_answered(const Outcome& out, unsigned long request) {
    check(out.count >= 1 && out.calls[out.count - 1].request == request, "the request did not reach the kernel last");
    const KernelCall& last = out.calls[out.count - 1];
    check(out.ret == last.result, "the client did not get the kernel's result");
    check(out.ret == 0 || out.error == last.error, "the client did not get the kernel's errno");
}

bool same_bytes(const Block& block, const std::vector<unsigned char>& copy) {
    return copy.size() == block.size &&
           (block.size == 0 || std::memcmp(block.bytes.get(), copy.data(), copy.size()) == 0);
}

std::vector<unsigned char> bytes_of(const Block& block) { return {block.bytes.get(), block.bytes.get() + block.size}; }

void get_connector(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_get_connector));
    auto* conn = block != nullptr ? block->as<drm_mode_get_connector>() : nullptr;
    std::unique_ptr<List> modes;
    std::unique_ptr<List> ids;
    std::unique_ptr<List> values;
    if (conn != nullptr) {
        conn->count_modes = announced_count(in);
        modes = placed_for(in, conn->count_modes, sizeof(drm_mode_modeinfo));
        conn->modes_ptr = in.ConsumeIntegralInRange(0, 7) != 0 ? modes->address() : 0;
        // A list the mapping never reads, which the kernel is not asked to fill.
        conn->encoders_ptr = 0;
        conn->count_encoders = 0;
        conn->count_props = announced_count(in);
        ids = placed_for(in, conn->count_props, sizeof(std::uint32_t));
        values = placed_for(in, conn->count_props, sizeof(std::uint64_t));
        conn->props_ptr = in.ConsumeIntegralInRange(0, 7) != 0 ? ids->address() : 0;
        conn->prop_values_ptr = in.ConsumeIntegralInRange(0, 7) != 0 ? values->address() : 0;
    }
    const drm_mode_get_connector given = conn != nullptr ? *conn : drm_mode_get_connector{};
    Outcome out = call(in, DRM_IOCTL_MODE_GETCONNECTOR, conn);
    if (conn != nullptr) {
        check_panel_upright(out, std::min(given.count_props, conn->count_props), conn->props_ptr,
                            conn->prop_values_ptr);
    }
    // The connector's properties are looked up, to find its panel orientation.
    for (std::size_t i = 1; i < out.count; ++i) {
        check(out.calls[i].request == DRM_IOCTL_MODE_GETPROPERTY, "a lookup made a call other than a query");
    }
    out.count = std::min<std::size_t>(out.count, 1);
    check_forwarded(out, DRM_IOCTL_MODE_GETCONNECTOR, conn);
    if (conn != nullptr) {
        check(conn->modes_ptr == given.modes_ptr && conn->connector_id == given.connector_id &&
                  conn->props_ptr == given.props_ptr && conn->prop_values_ptr == given.prop_values_ptr,
              "the client's request fields changed");
    }
}

void get_prop_blob(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_get_blob));
    auto* blob = block != nullptr ? block->as<drm_mode_get_blob>() : nullptr;
    std::unique_ptr<List> data;
    if (blob != nullptr) {
        blob->length = in.ConsumeBool() ? std::uint32_t{sizeof(drm_mode_modeinfo)} : announced_count(in);
        data = placed_for(in, blob->length, 1);
        blob->data = in.ConsumeIntegralInRange(0, 7) != 0 ? data->address() : 0;
    }
    check_forwarded(call(in, DRM_IOCTL_MODE_GETPROPBLOB, blob), DRM_IOCTL_MODE_GETPROPBLOB, blob);
}

void create_prop_blob(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_create_blob));
    auto* blob = block != nullptr ? block->as<drm_mode_create_blob>() : nullptr;
    std::unique_ptr<List> data;
    if (blob != nullptr) {
        blob->length = in.ConsumeBool() ? std::uint32_t{sizeof(drm_mode_modeinfo)} : announced_count(in);
        data = placed_for(in, blob->length, 1);
        blob->data = data->address();
    }
    const drm_mode_create_blob given = blob != nullptr ? *blob : drm_mode_create_blob{};
    const std::vector<unsigned char> bytes = data != nullptr ? bytes_of(*data) : std::vector<unsigned char>{};
    Outcome out = call(in, DRM_IOCTL_MODE_CREATEPROPBLOB, blob);
    if (blob == nullptr) {
        check_forwarded(out, DRM_IOCTL_MODE_CREATEPROPBLOB, blob);
        return;
    }
    check(out.count == 1 && out.calls[0].arg == blob, "the blob was not created with the client's structure");
    check_answered(out, DRM_IOCTL_MODE_CREATEPROPBLOB);
    check(blob->data == given.data && blob->length == given.length, "the client's blob request changed");
    check(same_bytes(*data, bytes), "the client's blob data changed");
    check(data->readable(blob->length) || (out.ret == -1 && out.error == EFAULT),
          "blob data the kernel cannot read did not get its EFAULT");
}

void set_plane(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_set_plane));
    const std::vector<unsigned char> bytes = block != nullptr ? bytes_of(*block) : std::vector<unsigned char>{};
    Outcome out = call(in, DRM_IOCTL_MODE_SETPLANE, block != nullptr ? block->bytes.get() : nullptr);
    check_answered(out, DRM_IOCTL_MODE_SETPLANE);
    check(block == nullptr || same_bytes(*block, bytes), "the client's plane request changed");
    for (std::size_t i = 0; i + 1 < out.count; ++i) {
        if (out.calls[i].request != DRM_IOCTL_MODE_GETCRTC) {
            check_turn_first(out.calls[i], true);
        }
    }
}

// A page flip: at most the primary's turn before it, never a plane taken
// off (the flip needs what is shown), then the flip with the client's own
// structure.
void page_flip(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_crtc_page_flip));
    void* arg = block != nullptr ? block->bytes.get() : nullptr;
    Outcome out = call(in, DRM_IOCTL_MODE_PAGE_FLIP, arg);
    check_answered(out, DRM_IOCTL_MODE_PAGE_FLIP);
    check(out.calls[out.count - 1].arg == arg, "the flip was not made with the client's structure");
    for (std::size_t i = 0; i + 1 < out.count; ++i) {
        check_turn_first(out.calls[i], false);
    }
}

// The descriptor closed: the library may give the planes it turned back
// first, with reads and rotation sets of values the kernel takes (a
// rotation's bits), and the client's errno stays. The descriptor is opened
// again for the next requests.
void close_descriptor(FuzzedDataProvider& in) {
    scripted_kernel_use(&in);
    errno = EXDEV;
    const int ret = close(kFd);
    const int error = errno;
    const KernelCall* calls = nullptr;
    const std::size_t count = scripted_kernel_log(&calls);
    check(ret == 0 && error == EXDEV, "close did not answer as libc's");
    for (std::size_t i = 0; i < count; ++i) {
        const KernelCall& c = calls[i];
        check(c.request == DRM_IOCTL_MODE_GETPLANE || c.request == DRM_IOCTL_MODE_OBJ_GETPROPERTIES ||
                  c.request == DRM_IOCTL_MODE_GETPROPERTY || c.request == DRM_IOCTL_MODE_OBJ_SETPROPERTY,
              "giving the planes back made a request of another kind");
        check(c.request != DRM_IOCTL_MODE_OBJ_SETPROPERTY || (c.value != 0 && c.value < 0x40),
              "a plane given back a value that is no rotation");
    }
    const int again = open("/dev/null", O_RDWR);
    if (again < 0 || (again != kFd && (dup2(again, kFd) != kFd || close(again) != 0))) {
        fail("cannot open the descriptor again");
    }
}

std::uint32_t drawn_object(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
    case 1:
    case 2:
        return kPlanes[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
    case 3:
    case 4:
        return kCrtcs[in.ConsumeIntegralInRange<std::size_t>(0, 1)];
    default:
        return in.ConsumeIntegral<std::uint32_t>();
    }
}

// Mostly the ids the scripted kernel names (see scripted_kernel.h).
std::uint32_t drawn_prop(FuzzedDataProvider& in) {
    return in.ConsumeIntegralInRange(0, 7) != 0 ? in.ConsumeIntegralInRange<std::uint32_t>(1, 3 * kPropertyCycle)
                                                : in.ConsumeIntegral<std::uint32_t>();
}

bool is_plane(std::uint32_t id) { return std::find(std::begin(kPlanes), std::end(kPlanes), id) != std::end(kPlanes); }

// The value of the last OBJ_SETPROPERTY that reached the kernel.
std::uint64_t set_value(const Outcome& out) { return out.calls[out.count - 1].value; }

void obj_set_property(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_obj_set_property));
    auto* set = block != nullptr ? block->as<drm_mode_obj_set_property>() : nullptr;
    if (set != nullptr && in.ConsumeBool()) {
        set->obj_type = DRM_MODE_OBJECT_PLANE;
        set->value = in.ConsumeIntegralInRange<std::uint64_t>(0, 0x7f);
        if (kRotateAll && in.ConsumeBool()) {
            const std::uint32_t types[] = {DRM_MODE_OBJECT_ANY, DRM_MODE_OBJECT_PLANE, DRM_MODE_OBJECT_CRTC};
            set->obj_type = types[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
            set->obj_id = drawn_object(in);
            set->prop_id = drawn_prop(in);
        }
    }
    const std::vector<unsigned char> bytes = block != nullptr ? bytes_of(*block) : std::vector<unsigned char>{};
    Outcome out = call(in, DRM_IOCTL_MODE_OBJ_SETPROPERTY, set);
    check_answered(out, DRM_IOCTL_MODE_OBJ_SETPROPERTY);
    check(block == nullptr || same_bytes(*block, bytes), "the client's property request changed");
    for (std::size_t i = 0; i + 1 < out.count; ++i) {
        const unsigned long r = out.calls[i].request;
        check(r == DRM_IOCTL_MODE_GETPROPERTY || r == DRM_IOCTL_MODE_GETPLANE || r == DRM_IOCTL_MODE_GETCRTC,
              "OBJ_SETPROPERTY made a call other than a query");
    }
    const bool crtc =
        std::find(std::begin(kCrtcs), std::end(kCrtcs), set != nullptr ? set->obj_id : 0) != std::end(kCrtcs);
    if (set == nullptr || set->obj_type != DRM_MODE_OBJECT_ANY || (!is_plane(set->obj_id) && !crtc)) {
        return;
    }
    // The kernel finds the object whatever type the client names.
    const std::uint64_t reached = set_value(out);
    drm_mode_obj_set_property typed = *set;
    typed.obj_type = crtc ? DRM_MODE_OBJECT_CRTC : DRM_MODE_OBJECT_PLANE;
    Outcome as_typed = call(in, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &typed);
    check_answered(as_typed, DRM_IOCTL_MODE_OBJ_SETPROPERTY);
    check(set_value(as_typed) == reached, "a property set through the type ANY is not mapped as its object's");
}

// A commit's value for its property: often one the mapping acts on.
std::uint64_t drawn_value(FuzzedDataProvider& in, std::uint32_t prop) {
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
        return in.ConsumeIntegral<std::uint64_t>();
    }
    switch (prop % kPropertyCycle) {
    case 1:
    case 2:
    case 3:
    case 4:
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(in.ConsumeIntegralInRange(-3000, 5000)));
    case 5: {
        const std::uint64_t crtcs[] = {0, kCrtcs[0], kCrtcs[1]};
        return crtcs[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
    }
    case 6:
    case 10:
        return in.ConsumeIntegralInRange<std::uint64_t>(0, 0x7f);
    case kModeIdProperty:
        return in.ConsumeIntegralInRange<std::uint64_t>(0, 4) + 60;
    default:
        return in.ConsumeIntegral<std::uint32_t>();
    }
}

struct CommitEntry {
    std::uint32_t object;
    std::vector<std::uint32_t> props;
    std::vector<std::uint64_t> values;
};

// The same commit with one entry per object, in the order of their ids,
// each property once with the value listed last, the properties in the
// order of their last listing.
std::vector<CommitEntry> one_entry_per_object(const std::vector<CommitEntry>& entries) {
    std::map<std::uint32_t, std::map<std::uint32_t, std::pair<std::size_t, std::uint64_t>>> objects;
    std::size_t at = 0;
    for (const CommitEntry& e : entries) {
        auto& props = objects[e.object];
        for (std::size_t j = 0; j < e.props.size(); ++j) {
            props[e.props[j]] = {at++, e.values[j]};
        }
    }
    std::vector<CommitEntry> merged;
    for (const auto& [object, props] : objects) {
        std::vector<std::tuple<std::size_t, std::uint32_t, std::uint64_t>> listed;
        for (const auto& [prop, last] : props) {
            listed.emplace_back(last.first, prop, last.second);
        }
        std::sort(listed.begin(), listed.end());
        CommitEntry e{object, {}, {}};
        for (const auto& [index, prop, value] : listed) {
            e.props.push_back(prop);
            e.values.push_back(value);
        }
        merged.push_back(std::move(e));
    }
    return merged;
}

// A commit's four lists.
struct CommitLists {
    std::vector<std::uint32_t> objs;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> props;
    std::vector<std::uint64_t> values;
};

CommitLists lists_of(const std::vector<CommitEntry>& entries) {
    CommitLists l;
    for (const CommitEntry& e : entries) {
        l.objs.push_back(e.object);
        l.counts.push_back(static_cast<std::uint32_t>(e.props.size()));
        l.props.insert(l.props.end(), e.props.begin(), e.props.end());
        l.values.insert(l.values.end(), e.values.begin(), e.values.end());
    }
    return l;
}

using AppliedState = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>>;

// What the kernel's last ATOMIC applied, in the order of objects and properties.
AppliedState applied_by(const Outcome& out) {
    const KernelCall& last = out.calls[out.count - 1];
    AppliedState state;
    const Applied* applied = scripted_kernel_applied();
    for (std::size_t i = 0; i < last.applied_count; ++i) {
        const Applied& a = applied[last.applied_first + i];
        state.emplace_back(a.object, a.prop, a.value);
    }
    std::sort(state.begin(), state.end());
    return state;
}

// Commits the library can hold: at most 32 objects and 128 properties, with
// room for the rotation it adds to each plane shown.
bool within_storage(const CommitLists& l) { return l.objs.size() <= 32 && l.props.size() + l.objs.size() <= 128; }

// A commit of objects in any order, some listed more than once, its lists
// placed anywhere (see Place).
void atomic(FuzzedDataProvider& in, bool null) {
    std::unique_ptr<Block> block = null ? nullptr : std::make_unique<Block>(in, sizeof(drm_mode_atomic));
    auto* commit = block != nullptr ? block->as<drm_mode_atomic>() : nullptr;
    std::vector<CommitEntry> entries;
    const std::uint32_t count_objs = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 6)
                                                      : in.ConsumeIntegralInRange<std::uint32_t>(0, 40);
    for (std::uint32_t i = 0; commit != nullptr && i < count_objs; ++i) {
        CommitEntry e{drawn_object(in), {}, {}};
        const auto n = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 5)
                                        : in.ConsumeIntegralInRange<std::uint32_t>(0, 12);
        for (std::uint32_t j = 0; j < n; ++j) {
            e.props.push_back(drawn_prop(in));
            e.values.push_back(drawn_value(in, e.props.back()));
        }
        entries.push_back(std::move(e));
    }
    const CommitLists l = lists_of(entries);
    std::unique_ptr<List> lists[4];
    if (commit != nullptr) {
        lists[0] = place_list(drawn_place(in), l.objs.data(), l.objs.size(), sizeof(std::uint32_t));
        lists[1] = place_list(drawn_place(in), l.counts.data(), l.counts.size(), sizeof(std::uint32_t));
        lists[2] = place_list(drawn_place(in), l.props.data(), l.props.size(), sizeof(std::uint32_t));
        lists[3] = place_list(drawn_place(in), l.values.data(), l.values.size(), sizeof(std::uint64_t));
        commit->count_objs = count_objs;
        commit->objs_ptr = lists[0]->address();
        commit->count_props_ptr = lists[1]->address();
        commit->props_ptr = lists[2]->address();
        commit->prop_values_ptr = lists[3]->address();
    }
    const bool readable = commit != nullptr && lists[0]->readable(l.objs.size() * 4) &&
                          lists[1]->readable(l.counts.size() * 4) && lists[2]->readable(l.props.size() * 4) &&
                          lists[3]->readable(l.values.size() * 8);

    // The same commit as the kernel applies it, one entry per object, first:
    // the last MODE_ID of the client's own commit is then the last one seen.
    AppliedState expected;
    const bool compared = readable && within_storage(l);
    if (compared) {
        const CommitLists m = lists_of(one_entry_per_object(entries));
        drm_mode_atomic merged = *commit;
        merged.count_objs = static_cast<std::uint32_t>(m.objs.size());
        merged.objs_ptr = reinterpret_cast<std::uintptr_t>(m.objs.data());
        merged.count_props_ptr = reinterpret_cast<std::uintptr_t>(m.counts.data());
        merged.props_ptr = reinterpret_cast<std::uintptr_t>(m.props.data());
        merged.prop_values_ptr = reinterpret_cast<std::uintptr_t>(m.values.data());
        Outcome out = call(in, DRM_IOCTL_MODE_ATOMIC, &merged);
        check_answered(out, DRM_IOCTL_MODE_ATOMIC);
        expected = applied_by(out);
    }

    const std::vector<unsigned char> bytes = block != nullptr ? bytes_of(*block) : std::vector<unsigned char>{};
    std::vector<std::vector<unsigned char>> given;
    for (const auto& list : lists) {
        given.push_back(list != nullptr ? bytes_of(*list) : std::vector<unsigned char>{});
    }
    Outcome out = call(in, DRM_IOCTL_MODE_ATOMIC, commit);
    check_answered(out, DRM_IOCTL_MODE_ATOMIC);
    check(out.calls[out.count - 1].arg == commit, "the commit was not made with the client's structure");
    check(block == nullptr || same_bytes(*block, bytes), "the client's commit changed");
    for (std::size_t i = 0; i < 4; ++i) {
        check(lists[i] == nullptr || same_bytes(*lists[i], given[i]), "a list of the client's commit changed");
    }
    if (commit == nullptr) {
        return;
    }
    if (!readable) {
        check(out.calls[out.count - 1].error == EFAULT, "a commit the kernel cannot read did not get its EFAULT");
        return;
    }
    if (!compared) {
        return;
    }
    check(applied_by(out) == expected, "the commit is not mapped as the kernel applies it");

    // Its last MODE_ID is a mode blob: read back, the mode is turned.
    std::uint64_t mode_id = 0;
    for (std::size_t j = 0; j < l.props.size(); ++j) {
        mode_id = l.props[j] % kPropertyCycle == kModeIdProperty ? l.values[j] : mode_id;
    }
    if (mode_id == 0 || mode_id > UINT32_MAX) {
        return;
    }
    drm_mode_modeinfo portrait{};
    portrait.hdisplay = 720;
    portrait.hsync_start = 740;
    portrait.hsync_end = 750;
    portrait.htotal = 780;
    portrait.vdisplay = 1280;
    portrait.vsync_start = 1290;
    portrait.vsync_end = 1292;
    portrait.vtotal = 1300;
    std::memcpy(portrait.name, "720x1280", 9);
    scripted_kernel_set_blob(static_cast<std::uint32_t>(mode_id), portrait);
    drm_mode_modeinfo read{};
    drm_mode_get_blob blob{};
    blob.blob_id = static_cast<std::uint32_t>(mode_id);
    blob.length = sizeof read;
    blob.data = reinterpret_cast<std::uintptr_t>(&read);
    Outcome back = call(in, DRM_IOCTL_MODE_GETPROPBLOB, &blob);
    check_forwarded(back, DRM_IOCTL_MODE_GETPROPBLOB, &blob);
    check(back.ret == 0 && read.hdisplay == 1280 && read.vdisplay == 720,
          "a commit's MODE_ID blob does not read back turned");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library's trace goes nowhere; the fuzzer's own output is on stderr.
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) {
        fail("cannot send standard output to /dev/null");
    }
    close(null);
    // The descriptor every request is made on, opened, so that closing it
    // closes nothing of the fuzzer's own.
    if (fcntl(kFd, F_GETFD) != -1) {
        fail("the requests' descriptor is taken");
    }
    int device = open("/dev/null", O_RDWR);
    if (device < 0 || (device != kFd && (dup2(device, kFd) != kFd || close(device) != 0))) {
        fail("cannot open the requests' descriptor");
    }
    unsetenv("ROTATE_DEBUG");
    if (kRotateAll) {
        setenv("ROTATE_ALL", "1", 1);
    } else {
        unsetenv("ROTATE_ALL");
    }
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
        // The build without ROTATE_ALL reads its inputs as it always did.
        const int choice = in.ConsumeIntegralInRange(0, kRotateAll ? 17 : 8);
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
        case 8:
            rotation_lookup(in);
            break;
        case 9:
            get_connector(in, null);
            break;
        case 10:
            get_prop_blob(in, null);
            break;
        case 11:
            create_prop_blob(in, null);
            break;
        case 12:
            set_plane(in, null);
            break;
        case 13:
            obj_set_property(in, null);
            break;
        case 15:
            page_flip(in, null);
            break;
        case 16:
            other_request_of(in, null, DRM_IOCTL_MODE_RMFB);
            break;
        case 17:
            close_descriptor(in);
            break;
        default:
            atomic(in, null);
            break;
        }
    }
    scripted_kernel_use(nullptr);
    scripted_kernel_forget();
    return 0;
}
