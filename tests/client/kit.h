// What the test client programs share: their reports on standard error as
// "client:" lines (standard output is the library's trace), the node they
// open, the display found through libdrm, memory placed high or ending at an
// inaccessible page, and the table their main picks a scenario from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <xf86drmMode.h>

namespace kit {

using Args = std::vector<std::string>;

// "client: " and the formatted text, one line.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "client: WHAT ret=RET errno=ERRNO", errno 0 when the call succeeded.
void report_result(const char* what, int ret, int err);

// The node the emulated device takes over: OMAPEMU_NODE, or the first card.
const char* node();
// The node opened read-write; a client that cannot open it ends with status 3.
int open_node();

// The display as a client finds it through libdrm. Each makes the requests
// a plain client makes, in the same order every time, so that the traces and
// records of the tests stay what they say.

// A property of an object by name (type: DRM_MODE_OBJECT_*, or
// DRM_MODE_OBJECT_ANY): its id, 0 when the object has none. Properties are
// queried in order until it is found.
std::uint32_t property_id(int fd, std::uint32_t object, std::uint32_t type, const char* name);

// The output: the first CRTC and the first connector the resources list, and
// the mode when asked for with panel_mode. A client whose device lists none
// ends with status 3.
struct Output {
    std::uint32_t crtc = 0;
    std::uint32_t connector = 0;
    drmModeModeInfo mode{};
};
Output find_output(int fd);
// The connector's first mode, the panel's own; status 3 when it lists none.
drmModeModeInfo panel_mode(int fd, std::uint32_t connector);

// A plane with its type (DRM_PLANE_TYPE_*) and its "rotation" property (0
// for none), read from all of its properties.
struct Plane {
    std::uint32_t id = 0;
    std::uint64_t type = 0;
    std::uint32_t rotation = 0;
};
// The planes this descriptor lists, in order, without their properties.
std::vector<std::uint32_t> plane_ids(int fd);
Plane describe_plane(int fd, std::uint32_t id);
// Every plane listed, described.
std::vector<Plane> planes(int fd);
// The first plane of that type, planes described in order until it is found;
// id 0 when there is none.
Plane find_plane(int fd, std::uint64_t type);

// Memory the test wants high on 32-bit targets, where an address with the
// top bit set shows whether addresses are widened without sign extension.
void* map_high(std::size_t bytes, std::uintptr_t high);
// n bytes that end exactly where an inaccessible page begins.
void* guarded_bytes(std::size_t n, std::uintptr_t high);
// A list of n entries that ends at an inaccessible page: reading one entry
// too far kills the client.
template <typename T>
T* guarded_list(std::size_t n, std::uintptr_t high) {
    return static_cast<T*>(guarded_bytes(n * sizeof(T), high));
}

struct Scenario {
    const char* name;
    int (*run)(const Args& args);
};

// The scenario of that name; nullptr, with a line on standard error, for an
// unknown one.
const Scenario* find_scenario(const char* program, std::span<const Scenario> scenarios, const std::string& name);
// The scenario named by args[0], run with the rest; status 2 for an unknown one.
int run_scenario(const char* program, std::span<const Scenario> scenarios, Args args);

// The positive sign that the library was loaded and initialised.
void report_shim();

}  // namespace kit
