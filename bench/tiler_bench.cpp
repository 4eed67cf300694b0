// What the library costs a client per ioctl, side by side with libc's ioctl
// and with a bare forwarding interposer.
//
// Run without a --child option it is the driver: the preload is fixed per
// process, so it runs itself once per row, round and measurement with the
// row's LD_PRELOAD, and prints one table on standard output.
//
//   tiler_bench [--rounds=N] [--min-time=SECONDS] [--no-callgrind] [--armhf=BUILD]
//
// Each row is one request made by the benchmark with one preload:
//   - time: Google Benchmark, CPU time per call, the median of every
//     repetition of every round, rounds interleaved across rows, each child
//     pinned to the same CPU. The pipe rows make a real system call, whose
//     cost on a virtual machine drifts by a tenth over seconds, far more
//     than the differences to be measured; so they are timed in one process
//     that holds all three entries at once (libc's, and the interposer's and
//     the library's, opened with dlopen, each forwarding to libc) and
//     alternates between them in random order;
//   - instructions: callgrind's total for 2N calls less that for N calls,
//     divided by N, so that start-up and set-up cancel; with --armhf, the
//     same for the armhf build in BUILD (the bench-armhf preset's) under
//     qemu-arm, counted by the plugin qemu_insn_count.cpp. A stand-in row
//     (the bare interposer with a loop of known length) proves both counts
//     exact;
//   - kernel calls: requests the scripted device (fake_kernel.cpp) answered
//     for one call of the client, once its property lookups are cached, and
//     the system calls the library made besides (the device counts its
//     syscall() and getpid()).
// A last child makes every row's request with the library and
// alloc_counter.cpp preloaded, and counts the heap allocations made while a
// call was in the library.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <drm.h>
#include <drm_mode.h>

extern char** environ;

namespace {

enum class Request { kFionread, kGetCap, kSetCrtc, kCreateDumb, kFlip, kPlaneCommit, kConnector, kClose };

enum Preload : unsigned { kShim = 1, kBare = 2, kFake = 4, kStandIn = 8 };

// What the stand-in adds to the bare interposer, by construction
// (bare_interposer.cpp).
#if defined(__x86_64__)
constexpr long kStandInExtra = 2L * BENCH_STAND_IN_LOOP + 5;
#else
constexpr long kStandInExtra = 2L * BENCH_STAND_IN_LOOP + 3;
#endif
constexpr long kStandInExtraArm = 2L * BENCH_STAND_IN_LOOP + 3;

struct Row {
    std::string id;
    Request request;
    unsigned preload;
    const char* setting;  // ROTATE_DEBUG=1, ROTATE_ALL=1 or nothing
    unsigned planes;
    unsigned props;
    std::string request_label;
    std::string preload_label;
    std::string floor;  // the bare interposer's row for the same request
    long calls;         // N for the instruction count
};

std::vector<Row> make_rows() {
    std::vector<Row> rows = {
        {"pipe-libc", Request::kFionread, 0, "", 0, 0, "FIONREAD on a pipe", "libc only", "pipe-bare", 20000},
        {"pipe-bare", Request::kFionread, kBare, "", 0, 0, "", "bare interposer", "pipe-bare", 20000},
        {"pipe-shim", Request::kFionread, kShim, "", 0, 0, "", "library", "pipe-bare", 20000},
        {"getcap-none", Request::kGetCap, kFake, "", 0, 0, "GET_CAP (no handler)", "no interposer", "getcap-bare",
         20000},
        {"getcap-bare", Request::kGetCap, kBare | kFake, "", 0, 0, "", "bare interposer", "getcap-bare", 20000},
        {"getcap-shim", Request::kGetCap, kShim | kFake, "", 0, 0, "", "library", "getcap-bare", 20000},
        {"getcap-debug", Request::kGetCap, kShim | kFake, "ROTATE_DEBUG=1", 0, 0, "", "library, ROTATE_DEBUG=1",
         "getcap-bare", 2000},
        {"getcap-standin", Request::kGetCap, kStandIn | kFake, "", 0, 0, "",
         "stand-in: bare interposer and a loop of known length", "getcap-bare", 20000},
        {"setcrtc-none", Request::kSetCrtc, kFake, "", 0, 0, "SETCRTC", "no interposer", "setcrtc-bare", 20000},
        {"setcrtc-bare", Request::kSetCrtc, kBare | kFake, "", 0, 0, "", "bare interposer", "setcrtc-bare", 20000},
        {"setcrtc-shim", Request::kSetCrtc, kShim | kFake, "", 0, 0, "", "library", "setcrtc-bare", 2000},
        {"dumb-none", Request::kCreateDumb, kFake, "", 0, 0, "CREATE_DUMB", "no interposer", "dumb-bare", 20000},
        {"dumb-bare", Request::kCreateDumb, kBare | kFake, "", 0, 0, "", "bare interposer", "dumb-bare", 20000},
    };
    // Atomic commits, which only ROTATE_ALL maps: a page flip (FB_ID alone,
    // nonblocking, with an event) and a plane shown at a position.
    for (const auto& [request, name, label] :
         {std::tuple{Request::kFlip, "flip", "ATOMIC page flip (FB_ID)"},
          std::tuple{Request::kPlaneCommit, "plane", "ATOMIC plane (FB_ID, CRTC_ID, CRTC_*, SRC_*)"}}) {
        const std::string id = name;
        rows.push_back({id + "-none", request, kFake, "", 0, 0, label, "no interposer", id + "-bare", 20000});
        rows.push_back({id + "-bare", request, kBare | kFake, "", 0, 0, "", "bare interposer", id + "-bare", 20000});
        rows.push_back({id + "-shim", request, kShim | kFake, "", 0, 0, "", "library", id + "-bare", 20000});
        // Its plane has "rotation" among four properties: the plane commit
        // shows the plane and names none, so the turn is added to it.
        rows.push_back({id + "-all", request, kShim | kFake, "ROTATE_ALL=1", 1, 4, "", "library, ROTATE_ALL=1",
                        id + "-bare", 2000});
    }
    // A display server's second GETCONNECTOR, with room for the mode and the
    // eight properties the first call counted, "panel orientation" among
    // them: ROTATE_ALL maps the mode and reads the orientation as Normal.
    rows.push_back({"connector-none", Request::kConnector, kFake, "", 0, 0, "GETCONNECTOR (1 mode, 8 properties)",
                    "no interposer", "connector-bare", 20000});
    rows.push_back({"connector-bare", Request::kConnector, kBare | kFake, "", 0, 0, "", "bare interposer",
                    "connector-bare", 20000});
    rows.push_back(
        {"connector-shim", Request::kConnector, kShim | kFake, "", 0, 0, "", "library", "connector-bare", 20000});
    rows.push_back({"connector-all", Request::kConnector, kShim | kFake, "ROTATE_ALL=1", 0, 0, "",
                    "library, ROTATE_ALL=1", "connector-bare", 2000});
    // close of a descriptor number nobody opened (EBADF, from the kernel):
    // the library exports close to give back the planes it turned, and a
    // descriptor it turned none on must cost next to nothing more.
    rows.push_back({"close-libc", Request::kClose, 0, "", 0, 0, "close of a descriptor never opened", "libc only",
                    "close-libc", 20000});
    rows.push_back({"close-shim", Request::kClose, kShim, "", 0, 0, "", "library", "close-libc", 20000});
    rows.push_back(
        {"close-all", Request::kClose, kShim, "ROTATE_ALL=1", 0, 0, "", "library, ROTATE_ALL=1", "close-libc", 20000});
    for (unsigned planes : {1U, 4U, 16U}) {
        for (unsigned props : {4U, 16U, 64U}) {
            const std::string shape = std::to_string(planes) + "x" + std::to_string(props);
            rows.push_back({"dumb-" + shape, Request::kCreateDumb, kShim | kFake, "", planes, props,
                            "CREATE_DUMB, " + std::to_string(planes) + (planes == 1 ? " plane, " : " planes, ") +
                                std::to_string(props) + " properties each",
                            "library", "dumb-bare", planes * props > 64 ? 100L : 1000L});
        }
    }
    return rows;
}

const Row* find_row(const std::vector<Row>& rows, const std::string& id) {
    for (const Row& row : rows) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- child side

using setup_fn = void (*)(int, unsigned, unsigned);
using answered_fn = unsigned long (*)();

template <typename Fn>
Fn preloaded(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// One request, ready to be made again and again.
struct Target {
    int fd = -1;
    unsigned long request = 0;
    void* arg = nullptr;
    int pipe_fds[2] = {-1, -1};
    int pending = 0;
    drm_get_cap cap{};
    drm_mode_crtc crtc{};
    drm_mode_create_dumb dumb{};
    drm_mode_atomic commit{};
    std::uint32_t objs[1] = {};
    std::uint32_t counts[1] = {};
    std::uint32_t props[10] = {};
    std::uint64_t values[10] = {};
    drm_mode_get_connector connector{};
    drm_mode_modeinfo modes[1] = {};
};

// The scripted device's plane and its atomic properties (fake_kernel.cpp).
constexpr std::uint32_t kBenchPlane = 40;
constexpr std::uint32_t kBenchCrtc = 30;
constexpr std::uint32_t kBenchConnector = 35;
constexpr std::uint32_t kFirstAtomicProperty = 2000;  // FB_ID, CRTC_ID, CRTC_X .. CRTC_H, SRC_X .. SRC_H

void prepare_commit(Target& t, std::uint32_t count, std::uint32_t flags) {
    const std::uint64_t values[10] = {1, kBenchCrtc, 0, 0, 1280, 720, 0, 0, 1280U << 16, 720U << 16};
    t.objs[0] = kBenchPlane;
    t.counts[0] = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        t.props[i] = kFirstAtomicProperty + i;
        t.values[i] = values[i];
    }
    t.commit.flags = flags;
    t.commit.count_objs = 1;
    t.commit.objs_ptr = reinterpret_cast<std::uintptr_t>(t.objs);
    t.commit.count_props_ptr = reinterpret_cast<std::uintptr_t>(t.counts);
    t.commit.props_ptr = reinterpret_cast<std::uintptr_t>(t.props);
    t.commit.prop_values_ptr = reinterpret_cast<std::uintptr_t>(t.values);
    t.request = DRM_IOCTL_MODE_ATOMIC;
    t.arg = &t.commit;
}

bool prepare(const Row& row, Target& t) {
    switch (row.request) {
    case Request::kFionread:
        if (pipe(t.pipe_fds) != 0 || write(t.pipe_fds[1], "x", 1) != 1) {
            return false;
        }
        t.fd = t.pipe_fds[0];
        t.request = FIONREAD;
        t.arg = &t.pending;
        return true;
    case Request::kClose:
        // Far above what the process has open; the first ioctl, as a client
        // makes, has looked libc's close up.
        t.fd = 900;
        ioctl(-1, FIONREAD, &t.pending);
        return true;
    case Request::kGetCap:
        t.request = DRM_IOCTL_GET_CAP;
        t.cap.capability = DRM_CAP_DUMB_BUFFER;
        t.arg = &t.cap;
        break;
    case Request::kSetCrtc:
        t.request = DRM_IOCTL_MODE_SETCRTC;
        t.crtc.crtc_id = 31;
        t.crtc.mode_valid = 1;
        t.crtc.mode.hdisplay = 1280;
        t.crtc.mode.vdisplay = 720;
        t.crtc.mode.htotal = 1300;
        t.crtc.mode.vtotal = 780;
        t.arg = &t.crtc;
        break;
    case Request::kCreateDumb:
        t.request = DRM_IOCTL_MODE_CREATE_DUMB;
        t.dumb.width = 1280;
        t.dumb.height = 720;
        t.dumb.bpp = 32;
        t.arg = &t.dumb;
        break;
    case Request::kFlip:
        prepare_commit(t, 1, DRM_MODE_ATOMIC_NONBLOCK | DRM_MODE_PAGE_FLIP_EVENT);
        break;
    case Request::kPlaneCommit:
        prepare_commit(t, 10, 0);
        break;
    case Request::kConnector:
        t.request = DRM_IOCTL_MODE_GETCONNECTOR;
        t.connector.connector_id = kBenchConnector;
        t.connector.count_modes = 1;
        t.connector.modes_ptr = reinterpret_cast<std::uintptr_t>(t.modes);
        t.connector.count_props = 8;
        t.connector.props_ptr = reinterpret_cast<std::uintptr_t>(t.props);
        t.connector.prop_values_ptr = reinterpret_cast<std::uintptr_t>(t.values);
        t.arg = &t.connector;
        break;
    }
    // The device's descriptor: any open file will do, the scripted device
    // answers for it.
    auto setup = preloaded<setup_fn>("fake_kernel_setup");
    t.fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (setup == nullptr || t.fd < 0) {
        std::fprintf(stderr, "tiler_bench: row %s needs the scripted device preloaded\n", row.id.c_str());
        return false;
    }
    setup(t.fd, row.planes, row.props);
    return true;
}

int make_call(Target& t) { return ioctl(t.fd, t.request, t.arg); }

// Kernel calls and system calls one client call costs once the first has
// looked its properties up, or -1 when the real kernel answers.
std::pair<long, long> kernel_calls(Target& t) {
    auto answered = preloaded<answered_fn>("fake_kernel_answered");
    auto system_calls = preloaded<answered_fn>("fake_kernel_system_calls");
    if (answered == nullptr || system_calls == nullptr) {
        return {-1, -1};
    }
    make_call(t);
    unsigned long before = answered();
    unsigned long system_before = system_calls();
    make_call(t);
    return {static_cast<long>(answered() - before), static_cast<long>(system_calls() - system_before)};
}

void pin_to(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

class Collect : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
            }
        }
    }
    std::map<std::string, std::vector<double>> times;
};

void start_benchmarks(const std::string& min_time, int repetitions, bool interleave) {
    std::vector<std::string> flags = {"tiler_bench", "--benchmark_min_time=" + min_time,
                                      "--benchmark_repetitions=" + std::to_string(repetitions)};
    if (interleave) {
        flags.emplace_back("--benchmark_enable_random_interleaving=true");
    }
    std::vector<char*> argv;
    for (std::string& f : flags) {
        argv.push_back(f.data());
    }
    int argc = static_cast<int>(argv.size());
    benchmark::Initialize(&argc, argv.data());
}

int child_time(const Row& row, const std::string& out, int cpu, const std::string& min_time) {
    pin_to(cpu);
    Target t;
    if (!prepare(row, t)) {
        return 3;
    }
    auto [calls, system_calls] = kernel_calls(t);
    if (row.request == Request::kClose) {
        benchmark::RegisterBenchmark(row.id.c_str(), [&t](benchmark::State& state) {
            for (auto _ : state) {
                benchmark::DoNotOptimize(close(t.fd));
            }
        })->Unit(benchmark::kNanosecond);
    } else {
        benchmark::RegisterBenchmark(row.id.c_str(), [&t](benchmark::State& state) {
            for (auto _ : state) {
                benchmark::DoNotOptimize(make_call(t));
            }
        })->Unit(benchmark::kNanosecond);
    }
    start_benchmarks(min_time, 3, false);
    Collect collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    std::ofstream file(out);
    file << "calls " << calls << "\nsyscalls " << system_calls << "\n";
    for (double time : collect.times[row.id]) {
        file << "time " << time << "\n";
    }
    return file ? 0 : 3;
}

using ioctl_fn = int (*)(int, unsigned long, ...);

constexpr int kPipeSweeps = 100;

// The pipe rows, in one process: libc's entry, and the interposer's and the
// library's from copies opened here, whose next ioctl is libc's.
int child_pipe(const std::vector<Row>& rows, const std::string& out, int cpu, const std::string& bare_path,
               const std::string& shim_path) {
    pin_to(cpu);
    int fds[2];
    if (pipe(fds) != 0 || write(fds[1], "x", 1) != 1) {
        return 3;
    }
    std::map<std::string, ioctl_fn> entries;
    entries["pipe-libc"] = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    for (const auto& [id, path] : {std::pair{"pipe-bare", bare_path}, std::pair{"pipe-shim", shim_path}}) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        entries[id] = handle != nullptr ? reinterpret_cast<ioctl_fn>(dlsym(handle, "ioctl")) : nullptr;
    }
    for (const Row& row : rows) {
        if (row.request != Request::kFionread) {
            continue;
        }
        ioctl_fn entry = entries[row.id];
        if (entry == nullptr) {
            std::fprintf(stderr, "tiler_bench: no entry for %s\n", row.id.c_str());
            return 3;
        }
        benchmark::RegisterBenchmark(row.id.c_str(), [entry, fd = fds[0]](benchmark::State& state) {
            int pending = 0;
            for (auto _ : state) {
                benchmark::DoNotOptimize(entry(fd, FIONREAD, &pending));
            }
        })->Unit(benchmark::kNanosecond);
    }
    // Sweeps of one short run of each entry, in a new random order each
    // time: the entries of one sweep meet the same state of the machine, so
    // the ratio of their times is taken per sweep.
    start_benchmarks("0.005", 1, true);
    Collect collect;
    std::ofstream file(out);
    for (int sweep = 0; sweep < kPipeSweeps; ++sweep) {
        benchmark::RunSpecifiedBenchmarks(&collect);
        file << "sweep";
        for (const char* id : {"pipe-libc", "pipe-bare", "pipe-shim"}) {
            auto& times = collect.times[id];
            file << " " << (times.empty() ? 0.0 : times.back());
        }
        file << "\n";
    }
    return file ? 0 : 3;
}

int child_count(const Row& row, long calls) {
    Target t;
    if (!prepare(row, t)) {
        return 3;
    }
    if (row.request == Request::kClose) {
        for (long i = 0; i < calls; ++i) {
            close(t.fd);
        }
        return 0;
    }
    for (long i = 0; i < calls; ++i) {
        make_call(t);
    }
    return 0;
}

using arm_fn = void (*)(bool);
using count_fn = unsigned long (*)();
using block_fn = void* (*)(int, std::size_t*);

int child_alloc(const std::vector<Row>& rows, const std::string& out) {
    auto arm = preloaded<arm_fn>("alloc_counter_arm");
    auto count = preloaded<count_fn>("alloc_counter_count");
    auto block = preloaded<block_fn>("alloc_counter_block");
    if (arm == nullptr || count == nullptr || block == nullptr) {
        std::fprintf(stderr, "tiler_bench: the allocation counter is not preloaded\n");
        return 3;
    }
    long made = 0;
    for (const Row& row : rows) {
        if ((row.preload & kShim) == 0) {
            continue;
        }
        Target t;
        if (!prepare(row, t)) {
            return 3;
        }
        for (int i = 0; i < 100; ++i) {
            arm(true);
            if (row.request == Request::kClose) {
                close(t.fd);
            } else {
                make_call(t);
            }
            arm(false);
            ++made;
        }
        close(t.fd);
    }
    // Blocks counted that are libc's stdout buffer, made at the library's
    // first line of trace.
    std::fflush(stdout);
    long stdout_blocks = 0;
    std::size_t stdout_bytes = 0;
    for (int i = 0; i < 16; ++i) {
        std::size_t size = 0;
        void* ptr = block(i, &size);
        if (ptr != nullptr && ptr == stdout->_IO_buf_base) {
            ++stdout_blocks;
            stdout_bytes = size;
        }
    }
    std::ofstream file(out);
    file << "calls " << made << "\nallocations " << count() << "\nstdout " << stdout_blocks << " " << stdout_bytes
         << "\n";
    return file ? 0 : 3;
}

// --------------------------------------------------------------- driver side

struct Paths {
    std::string self;
    std::string shim = BENCH_SHIM_LIBRARY;
    std::string bare = BENCH_BARE_LIBRARY;
    std::string fake = BENCH_FAKE_LIBRARY;
    std::string alloc = BENCH_ALLOC_LIBRARY;
    std::string stand_in = BENCH_STAND_IN_LIBRARY;
    std::string valgrind;
};

// The same files in the armhf build, and what runs it.
struct ArmPaths {
    Paths files;
    std::string qemu;
    std::string plugin = BENCH_QEMU_PLUGIN;
};

// A file of this build, as it is in another build tree of the same layout.
std::string in_build(const std::string& file, const std::string& build) {
    const std::string here = BENCH_BINARY_DIR;
    return file.rfind(here, 0) == 0 ? build + file.substr(here.size()) : file;
}

std::string preload_of(const Paths& paths, unsigned preload) {
    std::string list;
    auto add = [&list](const std::string& lib) { list += (list.empty() ? "" : ":") + lib; };
    if ((preload & kBare) != 0) {
        add(paths.bare);
    }
    if ((preload & kStandIn) != 0) {
        add(paths.stand_in);
    }
    if ((preload & kShim) != 0) {
        add(paths.shim);
    }
    if ((preload & kFake) != 0) {
        add(paths.fake);
    }
    return list;
}

// Runs ARGV with the given preload and setting, standard output to /dev/null.
int spawn(const std::vector<std::string>& argv, const std::string& preload, const std::string& setting) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ROTATE_DEBUG=", 13) != 0 &&
            std::strncmp(*e, "ROTATE_ALL=", 11) != 0) {
            env.emplace_back(*e);
        }
    }
    if (!preload.empty()) {
        env.push_back("LD_PRELOAD=" + preload);
    }
    if (!setting.empty()) {
        env.push_back(setting);
    }
    std::vector<char*> argv_c;
    for (const std::string& a : argv) {
        argv_c.push_back(const_cast<char*>(a.c_str()));
    }
    argv_c.push_back(nullptr);
    std::vector<char*> env_c;
    for (std::string& e : env) {
        env_c.push_back(e.data());
    }
    env_c.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
        }
        execve(argv_c[0], argv_c.data(), env_c.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::map<std::string, std::vector<std::string>> read_values(const std::string& path) {
    std::map<std::string, std::vector<std::string>> values;
    std::ifstream in(path);
    std::string key;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fields >> key;
        std::string rest;
        std::getline(fields, rest);
        values[key].push_back(rest.empty() ? rest : rest.substr(1));
    }
    return values;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Total instructions of one run under callgrind, or -1.
double callgrind_total(const Paths& paths, const Row& row, long calls, const std::string& dir) {
    const std::string out = dir + "/callgrind." + row.id + "." + std::to_string(calls);
    int status = spawn({paths.valgrind, "--tool=callgrind", "-q", "--callgrind-out-file=" + out, paths.self,
                        "--child=count", "--row=" + row.id, "--calls=" + std::to_string(calls)},
                       preload_of(paths, row.preload), row.setting);
    std::ifstream in(out);
    std::string line;
    double total = -1;
    while (status == 0 && std::getline(in, line)) {
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
            total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
        }
    }
    std::remove(out.c_str());
    return total;
}

// Total guest instructions of one run of the armhf build under qemu-arm, or
// -1, and those of the library's own code in in_library. The guest gets its
// preload with -E: qemu-arm itself must not load it.
double qemu_total(const ArmPaths& arm, const Row& row, long calls, const std::string& dir, double* in_library) {
    const std::string out = dir + "/qemu." + row.id + "." + std::to_string(calls);
    const std::string library = arm.files.shim.substr(arm.files.shim.rfind('/') + 1);
    std::vector<std::string> argv = {arm.qemu, "-L", "/", "-plugin", arm.plugin + ",out=" + out + ",object=" + library};
    const std::string preload = preload_of(arm.files, row.preload);
    if (!preload.empty()) {
        argv.insert(argv.end(), {"-E", "LD_PRELOAD=" + preload});
    }
    if (row.setting[0] != '\0') {
        argv.insert(argv.end(), {"-E", row.setting});
    }
    argv.insert(argv.end(), {arm.files.self, "--child=count", "--row=" + row.id, "--calls=" + std::to_string(calls)});
    int status = spawn(argv, "", "");
    auto values = read_values(out);
    std::remove(out.c_str());
    if (status != 0 || values["total"].empty() || values["file"].empty()) {
        return -1;
    }
    *in_library = std::strtod(values["file"].front().c_str() + library.size() + 1, nullptr);
    return std::strtod(values["total"].front().c_str(), nullptr);
}

std::string find_in_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

int last_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return -1;
    }
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &set)) {
            return cpu;
        }
    }
    return -1;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown CPU";
}

std::string fixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

struct Result {
    double ns = 0;
    double ratio = 0;  // 0: take it from the medians
    long calls = -1;
    long system_calls = -1;
    double instructions = -1;
    double arm_instructions = -1;
    double arm_in_library = -1;
};

std::string signed_fixed(double value) { return (value >= 0 ? "+" : "") + fixed(value, 1); }

// "N" and "+D" against the floor's count, or dashes.
std::pair<std::string, std::string> count_cells(double count, double floor) {
    if (count < 0) {
        return {"—", "—"};
    }
    return {fixed(count, 1), floor >= 0 ? signed_fixed(count - floor) : "—"};
}

int driver(const Paths& paths, const ArmPaths* arm, int rounds, const std::string& min_time, bool callgrind,
           const std::string& only) {
    std::vector<Row> rows;
    for (const Row& row : make_rows()) {
        if (only.empty() || row.id.rfind(only, 0) == 0 || row.floor.rfind(only, 0) == 0) {
            rows.push_back(row);
        }
    }
    char dir_template[] = "/tmp/tiler-bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("tiler_bench: mkdtemp");
        return 1;
    }
    const int cpu = last_cpu();
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::vector<double>> ratios;  // paired with the bare interposer
    std::map<std::string, Result> results;
    for (int round = 0; round < rounds; ++round) {
        std::fprintf(stderr, "tiler_bench: timing, round %d of %d\n", round + 1, rounds);
        const std::string pipe_out = std::string(dir) + "/time.pipe";
        int pipe_status = spawn({paths.self, "--child=pipe", "--out=" + pipe_out, "--cpu=" + std::to_string(cpu),
                                 "--bare=" + paths.bare, "--shim=" + paths.shim},
                                "", "");
        auto pipe_values = read_values(pipe_out);
        std::remove(pipe_out.c_str());
        if (pipe_status != 0 || pipe_values["sweep"].empty()) {
            std::fprintf(stderr, "tiler_bench: the pipe rows failed (status %d)\n", pipe_status);
            return 1;
        }
        for (const std::string& sweep : pipe_values["sweep"]) {
            double libc_ns = 0;
            double bare_ns = 0;
            double shim_ns = 0;
            if (std::sscanf(sweep.c_str(), "%lf %lf %lf", &libc_ns, &bare_ns, &shim_ns) == 3 && bare_ns > 0) {
                times["pipe-libc"].push_back(libc_ns);
                times["pipe-bare"].push_back(bare_ns);
                times["pipe-shim"].push_back(shim_ns);
                ratios["pipe-libc"].push_back(libc_ns / bare_ns);
                ratios["pipe-bare"].push_back(1.0);
                ratios["pipe-shim"].push_back(shim_ns / bare_ns);
            }
        }
        for (const Row& row : rows) {
            if (row.request == Request::kFionread) {
                continue;
            }
            const std::string out = std::string(dir) + "/time." + row.id;
            int status = spawn({paths.self, "--child=time", "--row=" + row.id, "--out=" + out,
                                "--cpu=" + std::to_string(cpu), "--min-time=" + min_time},
                               preload_of(paths, row.preload), row.setting);
            auto values = read_values(out);
            std::remove(out.c_str());
            if (status != 0 || values["time"].empty()) {
                std::fprintf(stderr, "tiler_bench: row %s failed (status %d)\n", row.id.c_str(), status);
                return 1;
            }
            for (const std::string& v : values["time"]) {
                times[row.id].push_back(std::strtod(v.c_str(), nullptr));
            }
            results[row.id].calls = std::strtol(values["calls"].front().c_str(), nullptr, 10);
            results[row.id].system_calls = std::strtol(values["syscalls"].front().c_str(), nullptr, 10);
        }
    }
    for (const Row& row : rows) {
        results[row.id].ns = median(times[row.id]);
        results[row.id].ratio = ratios[row.id].empty() ? 0 : median(ratios[row.id]);
    }
    if (callgrind) {
        std::fprintf(stderr, "tiler_bench: counting instructions with callgrind\n");
        for (const Row& row : rows) {
            double once = callgrind_total(paths, row, row.calls, dir);
            double twice = callgrind_total(paths, row, 2 * row.calls, dir);
            if (once >= 0 && twice >= 0) {
                results[row.id].instructions = (twice - once) / static_cast<double>(row.calls);
            }
        }
    }
    if (arm != nullptr) {
        std::fprintf(stderr, "tiler_bench: counting armhf instructions under qemu-arm\n");
        for (const Row& row : rows) {
            double once_in_library = 0;
            double twice_in_library = 0;
            double once = qemu_total(*arm, row, row.calls, dir, &once_in_library);
            double twice = qemu_total(*arm, row, 2 * row.calls, dir, &twice_in_library);
            if (once >= 0 && twice >= 0) {
                results[row.id].arm_instructions = (twice - once) / static_cast<double>(row.calls);
                results[row.id].arm_in_library = (twice_in_library - once_in_library) / static_cast<double>(row.calls);
            } else {
                std::fprintf(stderr, "tiler_bench: armhf row %s failed\n", row.id.c_str());
            }
        }
    }
    std::fprintf(stderr, "tiler_bench: counting heap allocations\n");
    const std::string alloc_out = std::string(dir) + "/alloc";
    int alloc_status = spawn({paths.self, "--child=alloc", "--out=" + alloc_out},
                             paths.alloc + ":" + preload_of(paths, kShim | kFake), "ROTATE_DEBUG=1");
    auto alloc = read_values(alloc_out);
    std::remove(alloc_out.c_str());
    // The same with ROTATE_ALL, whose mapping reads the client's lists.
    const std::string alloc_all_out = alloc_out + "-all";
    int alloc_all_status = spawn({paths.self, "--child=alloc", "--out=" + alloc_all_out},
                                 paths.alloc + ":" + preload_of(paths, kShim | kFake), "ROTATE_ALL=1");
    auto alloc_all = read_values(alloc_all_out);
    std::remove(alloc_all_out.c_str());
    rmdir(dir);

    utsname host{};
    uname(&host);
    std::printf("%s, Linux %s; CPU time per call pinned to CPU %d, medians over %d rounds.\n\n", cpu_model().c_str(),
                host.release, cpu, rounds);
    std::printf(
        "| request | preload | ns/call | × bare | instructions/call | − bare | armhf instructions/call | − bare | "
        "kernel calls/call | minimum | system calls/call |\n");
    std::printf("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    bool calls_minimal = true;
    for (const Row& row : rows) {
        const Result& r = results[row.id];
        const Result& floor = results[row.floor];
        auto [instructions, extra] = count_cells(r.instructions, floor.instructions);
        auto [arm_instructions, arm_extra] = count_cells(r.arm_instructions, floor.arm_instructions);
        std::string minimum = "—";
        // No DRM request reaches a device in the pipe and close rows.
        if (row.request != Request::kFionread && row.request != Request::kClose) {
            long least = 1;
            if ((row.preload & kShim) != 0 && row.request == Request::kCreateDumb) {
                // The allocation, the capability and the plane list, then per
                // plane its property list, one query per property up to
                // "rotation" (listed last) and the commit.
                least = 3 + static_cast<long>(row.planes) * (1 + row.props + 1);
            }
            minimum = std::to_string(least);
            calls_minimal = calls_minimal && r.calls == least;
        }
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", row.request_label.c_str(),
                    row.preload_label.c_str(), fixed(r.ns, 1).c_str(),
                    fixed(r.ratio > 0 ? r.ratio : r.ns / floor.ns, 2).c_str(), instructions.c_str(), extra.c_str(),
                    arm_instructions.c_str(), arm_extra.c_str(), r.calls < 0 ? "—" : std::to_string(r.calls).c_str(),
                    minimum.c_str(), r.system_calls < 0 ? "—" : std::to_string(r.system_calls).c_str());
    }

    // The counters themselves: the stand-in must cost exactly what it was
    // built to cost over the bare interposer.
    const Result& stand_in = results["getcap-standin"];
    const Result& getcap_bare = results["getcap-bare"];
    std::printf(
        "\nCounters, against the stand-in built to cost the bare interposer %ld instructions more on "
        "x86-64 and %ld on armhf:\n",
        kStandInExtra, kStandInExtraArm);
    auto exact = [](const char* what, double count, double floor, long built) {
        if (count < 0 || floor < 0) {
            std::printf("- %s: not counted\n", what);
            return;
        }
        const double diff = count - floor;
        std::printf("- %s: %+.1f: %s\n", what, diff, diff == static_cast<double>(built) ? "exact" : "NOT EXACT");
    };
    exact("host, callgrind", stand_in.instructions, getcap_bare.instructions, kStandInExtra);
    exact("armhf, qemu-arm with qemu_insn_count", stand_in.arm_instructions, getcap_bare.arm_instructions,
          kStandInExtraArm);
    if (results["getcap-shim"].arm_in_library >= 0) {
        std::printf(
            "- armhf, per call in the library's own code (object=libtiler_shim.so): FIONREAD %.1f, "
            "GET_CAP %.1f, GET_CAP with ROTATE_DEBUG=1 %.1f\n",
            results["pipe-shim"].arm_in_library, results["getcap-shim"].arm_in_library,
            results["getcap-debug"].arm_in_library);
    }

    // Targets for the requests that need nothing from the library, in
    // instructions over the bare interposer on both architectures.
    std::printf("\nTargets, in instructions over the bare interposer, host and armhf:\n");
    auto target = [](const char* what, double count, double floor, double most) {
        if (count < 0 || floor < 0) {
            std::printf(" %s not counted", what);
            return;
        }
        const double diff = count - floor;
        std::printf(" %s %+.1f (at most %+.0f): %s", what, diff, most, diff <= most ? "met" : "MISSED");
    };
    const Result& getcap = results["getcap-shim"];
    std::printf("- a DRM request with no handler and no trace (GET_CAP):");
    target("host", getcap.instructions, getcap_bare.instructions, 10);
    std::printf(";");
    target("armhf", getcap.arm_instructions, getcap_bare.arm_instructions, 10);
    std::printf("\n- a request of another type (FIONREAD on a pipe):");
    target("host", results["pipe-shim"].instructions, results["pipe-bare"].instructions, 0);
    std::printf(";");
    target("armhf", results["pipe-shim"].arm_instructions, results["pipe-bare"].arm_instructions, 0);
    std::printf("\n");

    const Result& shim = results["pipe-shim"];
    const Result& bare = results["pipe-bare"];
    std::printf("\nTargets, for a request the library does not touch (FIONREAD on a pipe), on the host:\n");
    if (shim.instructions >= 0 && bare.instructions >= 0) {
        double diff = shim.instructions - bare.instructions;
        std::printf("- instructions: %+.1f against the bare interposer (at most +10): %s\n", diff,
                    diff <= 10 ? "met" : "MISSED");
    } else {
        std::printf("- instructions: not counted (no valgrind)\n");
    }
    double ratio = shim.ratio > 0 ? shim.ratio : shim.ns / bare.ns;
    std::printf("- time: %.3f times the bare interposer's (at most 1.05): %s\n", ratio,
                ratio <= 1.05 ? "met" : "MISSED");
    std::printf("- kernel calls: every row at its minimum: %s\n", calls_minimal ? "met" : "MISSED");
    if (alloc_status == 0 && !alloc["allocations"].empty()) {
        long total = std::strtol(alloc["allocations"].front().c_str(), nullptr, 10);
        long stdout_blocks = 0;
        long stdout_bytes = 0;
        std::sscanf(alloc["stdout"].front().c_str(), "%ld %ld", &stdout_blocks, &stdout_bytes);
        long own = total - stdout_blocks;
        std::printf(
            "- heap allocations while in the library, over %s calls of every library row with "
            "ROTATE_DEBUG=1: %ld (none allowed): %s; besides them libc's own stdout buffer, "
            "%ld block of %ld bytes, made once at the first trace line\n",
            alloc["calls"].front().c_str(), own, own == 0 ? "met" : "MISSED", stdout_blocks, stdout_bytes);
    } else {
        std::printf("- heap allocations: not counted (status %d)\n", alloc_status);
    }
    if (alloc_all_status == 0 && !alloc_all["allocations"].empty()) {
        long stdout_blocks = 0;
        long stdout_bytes = 0;
        std::sscanf(alloc_all["stdout"].front().c_str(), "%ld %ld", &stdout_blocks, &stdout_bytes);
        long own = std::strtol(alloc_all["allocations"].front().c_str(), nullptr, 10) - stdout_blocks;
        std::printf("- the same with ROTATE_ALL=1: %ld (none allowed): %s\n", own, own == 0 ? "met" : "MISSED");
    } else {
        std::printf("- heap allocations with ROTATE_ALL=1: not counted (status %d)\n", alloc_all_status);
    }
    return 0;
}

std::string option(const std::vector<std::string>& args, const std::string& name, const std::string& fallback) {
    const std::string prefix = "--" + name + "=";
    for (const std::string& a : args) {
        if (a.rfind(prefix, 0) == 0) {
            return a.substr(prefix.size());
        }
    }
    return fallback;
}

bool flag(const std::vector<std::string>& args, const std::string& name) {
    return std::find(args.begin(), args.end(), "--" + name) != args.end();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::vector<Row> rows = make_rows();
    const std::string child = option(args, "child", "");
    if (!child.empty()) {
        const Row* row = find_row(rows, option(args, "row", ""));
        if (child == "alloc") {
            return child_alloc(rows, option(args, "out", ""));
        }
        if (child == "pipe") {
            return child_pipe(rows, option(args, "out", ""), std::atoi(option(args, "cpu", "-1").c_str()),
                              option(args, "bare", BENCH_BARE_LIBRARY), option(args, "shim", BENCH_SHIM_LIBRARY));
        }
        if (row == nullptr) {
            std::fprintf(stderr, "tiler_bench: unknown row\n");
            return 2;
        }
        if (child == "time") {
            return child_time(*row, option(args, "out", ""), std::atoi(option(args, "cpu", "-1").c_str()),
                              option(args, "min-time", "0.2"));
        }
        if (child == "count") {
            return child_count(*row, std::atol(option(args, "calls", "1000").c_str()));
        }
        std::fprintf(stderr, "tiler_bench: unknown child mode %s\n", child.c_str());
        return 2;
    }

    Paths paths;
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("tiler_bench: /proc/self/exe");
        return 1;
    }
    self[length] = '\0';
    paths.self = self;
    paths.valgrind = find_in_path("valgrind");
    const bool callgrind = !flag(args, "no-callgrind") && !paths.valgrind.empty();
    const int rounds = std::max(1, std::atoi(option(args, "rounds", "5").c_str()));
    const std::string arm_build = option(args, "armhf", "");
    ArmPaths arm;
    if (!arm_build.empty()) {
        arm.qemu = find_in_path("qemu-arm");
        for (std::string* file :
             {&arm.files.shim, &arm.files.bare, &arm.files.fake, &arm.files.alloc, &arm.files.stand_in}) {
            *file = in_build(*file, arm_build);
        }
        arm.files.self = in_build(paths.self, arm_build);
        if (arm.qemu.empty() || arm.plugin.empty() || access(arm.files.self.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "tiler_bench: --armhf needs qemu-arm, the plugin and %s\n", arm.files.self.c_str());
            return 1;
        }
    }
    return driver(paths, arm_build.empty() ? nullptr : &arm, rounds, option(args, "min-time", "0.2"), callgrind,
                  option(args, "rows", ""));
}
