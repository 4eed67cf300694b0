/*
 * Helpers the test clients share: they find what to drive on a DRM device, allocate memory at
 * chosen places and print results as "client:" lines on standard error. A client normally opens
 * the node, takes the output and its mode, then looks up planes and property ids through the same
 * descriptor. Setup steps that cannot go on report errno and exit with status 3, while lookups
 * that find nothing return zero or an empty value for the caller to check. The scenario runner
 * picks an entry from the client's table by the first argument.
 */
#include "kit.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kit {

void report(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("client: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// A ret of 0 prints errno=0, so a stale errno never shows beside it; a nonzero ret prints err as
// passed.
void report_result(const char* what, int ret, int err) { report("%s ret=%d errno=%d", what, ret, ret == 0 ? 0 : err); }

// Stops at the first property of that name and returns 0 if there is none or the object cannot be
// read.
std::uint32_t property_id(int fd, std::uint32_t object, std::uint32_t type, const char* name) {
    std::uint32_t id = 0;
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, object, type);
    for (std::uint32_t i = 0; props != nullptr && i < props->count_props && id == 0; ++i) {
        drmModePropertyRes* prop = drmModeGetProperty(fd, props->props[i]);
        if (prop != nullptr && std::strcmp(prop->name, name) == 0) {
            id = prop->prop_id;
        }
        drmModeFreeProperty(prop);
    }
    drmModeFreeObjectProperties(props);
    return id;
}

Output find_output(int fd) {
    Output out;
    drmModeRes* res = drmModeGetResources(fd);
    if (res == nullptr || res->count_crtcs < 1 || res->count_connectors < 1) {
        report("no resources errno=%d", errno);
        std::exit(3);
    }
    out.crtc = res->crtcs[0];
    out.connector = res->connectors[0];
    drmModeFreeResources(res);
    return out;
}

drmModeModeInfo panel_mode(int fd, std::uint32_t connector) {
    drmModeConnector* conn = drmModeGetConnector(fd, connector);
    if (conn == nullptr || conn->count_modes < 1) {
        report("connector failed errno=%d", errno);
        std::exit(3);
    }
    // Copied out before the connector that owns the mode list is freed.
    drmModeModeInfo mode = conn->modes[0];
    drmModeFreeConnector(conn);
    return mode;
}

// The kernel lists primary and cursor planes only after the descriptor has set the universal
// planes or atomic capability; before that, only overlays come back.
std::vector<std::uint32_t> plane_ids(int fd) {
    std::vector<std::uint32_t> ids;
    drmModePlaneRes* res = drmModeGetPlaneResources(fd);
    if (res != nullptr) {
        ids.assign(res->planes, res->planes + res->count_planes);
        drmModeFreePlaneResources(res);
    }
    return ids;
}

Plane describe_plane(int fd, std::uint32_t id) {
    Plane plane{id, 0, 0};
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, id, DRM_MODE_OBJECT_PLANE);
    for (std::uint32_t i = 0; props != nullptr && i < props->count_props; ++i) {
        drmModePropertyRes* prop = drmModeGetProperty(fd, props->props[i]);
        if (prop != nullptr && std::strcmp(prop->name, "type") == 0) {
            // The type is kept as the property's value, but rotation as the property's id, ready
            // for setting it later.
            plane.type = props->prop_values[i];
        } else if (prop != nullptr && std::strcmp(prop->name, "rotation") == 0) {
            plane.rotation = prop->prop_id;
        }
        drmModeFreeProperty(prop);
    }
    drmModeFreeObjectProperties(props);
    return plane;
}

std::vector<Plane> planes(int fd) {
    std::vector<Plane> all;
    for (std::uint32_t id : plane_ids(fd)) {
        all.push_back(describe_plane(fd, id));
    }
    return all;
}

Plane find_plane(int fd, std::uint64_t type) {
    for (std::uint32_t id : plane_ids(fd)) {
        Plane plane = describe_plane(fd, id);
        if (plane.type == type) {
            return plane;
        }
    }
    // Overlay is type 0, so a caller should not tell a miss from the type alone.
    return {};
}

const char* node() {
    const char* path = std::getenv("OMAPEMU_NODE");
    return path != nullptr && path[0] != '\0' ? path : "/dev/dri/card0";
}

int open_node() {
    int fd = open(node(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        report("open failed errno=%d", errno);
        std::exit(3);
    }
    return fd;
}

void* map_high(std::size_t bytes, std::uintptr_t high) {
    // Only a 32-bit process asks for the address; MAP_FIXED_NOREPLACE then makes mmap fail rather
    // than replace a mapping already there. Elsewhere the kernel chooses.
    void* want = sizeof(void*) == 4 ? reinterpret_cast<void*>(high) : nullptr;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (want != nullptr ? MAP_FIXED_NOREPLACE : 0);
    void* p = mmap(want, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) {
        report("mmap failed errno=%d", errno);
        std::exit(3);
    }
    return p;
}

// Returns n bytes that end right against an unreadable page, so an access one byte past them
// faults. With 4096-byte pages and n = 100, two pages are mapped and the result is base + 3996.
// The pointer is only as aligned as n allows.
void* guarded_bytes(std::size_t n, std::uintptr_t high) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t pages = (n + page - 1) / page;
    auto* base = static_cast<unsigned char*>(map_high((pages + 1) * page, high));
    unsigned char* guard = base + pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
        report("mprotect failed errno=%d", errno);
        std::exit(3);
    }
    return guard - n;
}

const Scenario* find_scenario(const char* program, std::span<const Scenario> scenarios, const std::string& name) {
    for (const Scenario& s : scenarios) {
        if (name == s.name) {
            return &s;
        }
    }
    std::fprintf(stderr, "%s: unknown scenario %s\n", program, name.c_str());
    return nullptr;
}

int run_scenario(const char* program, std::span<const Scenario> scenarios, Args args) {
    if (args.empty()) {
        std::fprintf(stderr, "usage: %s SCENARIO [ARGS...]\n", program);
        return 2;
    }
    const Scenario* scenario = find_scenario(program, scenarios, args[0]);
    // Drops the name, so the scenario's own arguments start at index 0.
    args.erase(args.begin());
    return scenario != nullptr ? scenario->run(args) : 2;
}

void report_shim() {
    // Looked up at run time, so the client links and runs without the library that exports it.
    const auto* init_done = static_cast<const int*>(dlsym(RTLD_DEFAULT, "init_done"));
    report("shim=%d init_done=%d", init_done != nullptr ? 1 : 0, init_done != nullptr ? *init_done : 0);
}

}  // namespace kit
