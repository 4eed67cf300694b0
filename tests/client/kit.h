// What the test client programs share: their reports on standard error as
// "client:" lines (standard output is the library's trace), the node they
// open, memory placed high or ending at an inaccessible page, and the table
// their main picks a scenario from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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
