#include "kit.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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

void report_result(const char* what, int ret, int err) { report("%s ret=%d errno=%d", what, ret, ret == 0 ? 0 : err); }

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
    void* want = sizeof(void*) == 4 ? reinterpret_cast<void*>(high) : nullptr;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (want != nullptr ? MAP_FIXED_NOREPLACE : 0);
    void* p = mmap(want, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) {
        report("mmap failed errno=%d", errno);
        std::exit(3);
    }
    return p;
}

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
    args.erase(args.begin());
    return scenario != nullptr ? scenario->run(args) : 2;
}

void report_shim() {
    const auto* init_done = static_cast<const int*>(dlsym(RTLD_DEFAULT, "init_done"));
    report("shim=%d init_done=%d", init_done != nullptr ? 1 : 0, init_done != nullptr ? *init_done : 0);
}

}  // namespace kit
