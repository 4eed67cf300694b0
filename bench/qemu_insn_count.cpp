// A QEMU TCG plugin that counts the guest instructions a user-mode run
// executes: all of them, and those whose code comes from each file named.
// Every instruction adds one as it executes (not per translated block, which
// an exception may leave early), so the count is exact.
//
//   qemu-arm -plugin libqemu_insn_count.so,out=FILE[,object=NAME...] PROGRAM
//
// FILE gets "total N" and one "file NAME N" line per NAME (a file whose path
// ends in /NAME). qemu maps the guest's files into its own address space,
// read-only, so an instruction's file is the host mapping its bytes are in.
//
// The plugin interface's header is not packaged: the few declarations used
// are QEMU 7.2's, plugin interface version 1.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {

using qemu_plugin_id_t = std::uint64_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
struct qemu_info_t {
    const char* target_name;
    struct {
        int min;
        int cur;
    } version;
    bool system_emulation;
};
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
using qemu_plugin_vcpu_tb_trans_cb_t = void (*)(qemu_plugin_id_t, qemu_plugin_tb*);
using qemu_plugin_udata_cb_t = void (*)(qemu_plugin_id_t, void*);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
void qemu_plugin_register_vcpu_insn_exec_inline(qemu_plugin_insn* insn, qemu_plugin_op op, void* ptr,
                                                std::uint64_t imm);
std::size_t qemu_plugin_tb_n_insns(const qemu_plugin_tb* tb);
qemu_plugin_insn* qemu_plugin_tb_get_insn(const qemu_plugin_tb* tb, std::size_t idx);
void* qemu_plugin_insn_haddr(const qemu_plugin_insn* insn);

__attribute__((visibility("default"))) extern const int qemu_plugin_version;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                                               char** argv);
}

const int qemu_plugin_version = 1;

namespace {

struct Watched {
    std::string name;
    std::uint64_t count = 0;
};

struct Mapping {
    std::uintptr_t start;
    std::uintptr_t end;
    int watched;  // index into watched, or -1
    bool file;
};

std::string out_path;
std::vector<Watched> watched;  // sized at install, never grown after: counters stay put
std::vector<Mapping> mappings;
std::uint64_t total;

// qemu's own mappings, read again whenever an address falls outside them or
// in one of no file: the guest has mapped more since, possibly over space
// qemu had reserved.
void read_mappings() {
    mappings.clear();
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        int path_at = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2) {
            continue;
        }
        std::string path = line + path_at;
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) {
            path.pop_back();
        }
        int index = -1;
        for (std::size_t i = 0; i < watched.size(); ++i) {
            const std::string& name = watched[i].name;
            if (path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
                path[path.size() - name.size() - 1] == '/') {
                index = static_cast<int>(i);
            }
        }
        mappings.push_back({start, end, index, !path.empty() && path[0] == '/'});
    }
    std::fclose(maps);
}

const Mapping* mapping_of(std::uintptr_t address) {
    const Mapping* found = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        found = nullptr;
        for (const Mapping& m : mappings) {
            if (address >= m.start && address < m.end) {
                found = &m;
                break;
            }
        }
        if (found != nullptr && found->file) {
            break;
        }
        read_mappings();
    }
    return found;
}

void translated(qemu_plugin_id_t, qemu_plugin_tb* tb) {
    const std::size_t n = qemu_plugin_tb_n_insns(tb);
    for (std::size_t i = 0; i < n; ++i) {
        qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &total, 1);
        if (watched.empty()) {
            continue;
        }
        const Mapping* m = mapping_of(reinterpret_cast<std::uintptr_t>(qemu_plugin_insn_haddr(insn)));
        if (m != nullptr && m->watched >= 0) {
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64,
                                                       &watched[static_cast<std::size_t>(m->watched)].count, 1);
        }
    }
}

void finished(qemu_plugin_id_t, void*) {
    std::FILE* out = out_path.empty() ? stderr : std::fopen(out_path.c_str(), "w");
    if (out == nullptr) {
        return;
    }
    std::fprintf(out, "total %" PRIu64 "\n", total);
    for (const Watched& w : watched) {
        std::fprintf(out, "file %s %" PRIu64 "\n", w.name.c_str(), w.count);
    }
    if (out != stderr) {
        std::fclose(out);
    }
}

}  // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv) {
    if (info == nullptr || info->system_emulation) {
        std::fprintf(stderr, "qemu_insn_count: user-mode emulation only\n");
        return -1;
    }
    std::size_t files = 0;
    for (int i = 0; i < argc; ++i) {
        files += std::strncmp(argv[i], "object=", 7) == 0 ? 1 : 0;
    }
    watched.reserve(files);
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "out=", 4) == 0) {
            out_path = argv[i] + 4;
        } else if (std::strncmp(argv[i], "object=", 7) == 0) {
            watched.push_back({argv[i] + 7, 0});
        } else {
            std::fprintf(stderr, "qemu_insn_count: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    qemu_plugin_register_atexit_cb(id, finished, nullptr);
    return 0;
}
