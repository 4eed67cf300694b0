/*
 * Runs a client program in a child process with chosen libraries preloaded, and turns the files it
 * leaves behind into an Outcome that a test can query. The runner builds the preload list,
 * environment and arguments, forks, waits for the end or for a matching record line, then reads
 * the files back and deletes them. The Outcome keeps standard error as text and the device's
 * record as lines; its query methods parse these again on each call, through one shared key=value
 * splitter.
 */
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace harness {

namespace {

// A file that cannot be opened reads as an empty string, so a record or log that was never written
// becomes an empty list.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool dropped(const std::string& entry) {
    // Prefixes ending in "=" match one variable exactly, while "OMAPEMU_" takes out the whole
    // family, so settings in the developer's shell do not reach the client.
    static const char* const kPrefixes[] = {"LD_PRELOAD=", "ROTATE_DEBUG=", "OMAPEMU_",
                                            "QEMU_SET_ENV=", "QEMU_LD_PREFIX="};
    for (const char* prefix : kPrefixes) {
        if (entry.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Splits at the first "=", so "a=b=c" gives a the value "b=c". Tokens without "=" are skipped, and
// a repeated key keeps its last value.
std::map<std::string, std::string> key_values(const std::string& text) {
    std::map<std::string, std::string> values;
    for (const std::string& token : split(text, ' ')) {
        std::size_t eq = token.find('=');
        if (eq != std::string::npos) {
            values[token.substr(0, eq)] = token.substr(eq + 1);
        }
    }
    return values;
}

// Until the client ends by itself or the record holds a line that matches,
// then kills it; a minute at most.
void wait_for_record(pid_t pid, const std::string& record_path, const std::regex& line, int* status) {
    // 1200 passes of 50 ms make the minute; the time spent reading the record comes on top.
    const timespec pause{0, 50 * 1000 * 1000};
    for (int i = 0; i < 1200; ++i) {
        pid_t ended = waitpid(pid, status, WNOHANG);
        // Once waitpid has reaped the client its pid may be reused, so this must return before the
        // kill below.
        if (ended == pid || (ended < 0 && errno != EINTR)) {
            return;
        }
        bool seen = false;
        for (const std::string& entry : lines(read_file(record_path))) {
            seen = seen || std::regex_search(entry, line);
        }
        if (seen) {
            break;
        }
        nanosleep(&pause, nullptr);
    }
    ::kill(pid, SIGKILL);
    // Reaps the killed client and fills in its status, which run() reports as 128 + 9 = 137.
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

const char* default_client() { return TEST_DRM_CLIENT; }
const char* time64_client() { return TEST_DRM_CLIENT_T64; }
const char* hostile_client() { return TEST_DRM_CLIENT_HOSTILE; }
const char* shim_library() { return TEST_SHIM_LIBRARY; }
const char* emu_library() { return TEST_EMU_LIBRARY; }
bool under_emulator() { return std::strlen(TEST_EMULATOR) != 0; }

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

std::string unescaped(const std::string& recorded) {
    std::string out;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        // "a\x20b" matches at i = 1, takes "20" as a space and moves i to 4, so the loop goes on
        // at "b". An escape cut short at the end is copied as it stands.
        if (recorded.compare(i, 2, "\\x") == 0 && i + 3 < recorded.size()) {
            out += static_cast<char>(std::stoi(recorded.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += recorded[i];
        }
    }
    return out;
}

// Unlike split(), this keeps empty lines; a final newline adds no extra item.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> items;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        items.push_back(line);
    }
    return items;
}

unsigned long long Request::num(const std::string& key) const {
    auto it = fields.find(key);
    // A missing key gives the largest value, which a test can tell from a recorded 0. Base 0
    // accepts both decimal and 0x numbers.
    return it == fields.end() ? ~0ULL : std::strtoull(it->second.c_str(), nullptr, 0);
}

std::vector<Request> Outcome::requests(const std::string& name) const {
    std::vector<Request> found;
    for (const std::string& line : record) {
        Request r;
        std::size_t space = line.find(' ');
        r.name = line.substr(0, space);
        if (!name.empty() && r.name != name) {
            continue;
        }
        std::size_t arrow = line.find(" -> ");
        // For "NAME a=1 -> 0" space is 4 and arrow is 8, so the body is the 3 characters "a=1".
        // With no fields both are 4 and the length wraps round to npos; the body is then "-> 0",
        // which holds no "=" and yields no fields.
        std::string body =
            space == std::string::npos
                ? ""
                : line.substr(space + 1, arrow == std::string::npos ? std::string::npos : arrow - space - 1);
        r.fields = key_values(body);
        // A line without an arrow keeps an empty result.
        if (arrow != std::string::npos) {
            r.result = line.substr(arrow + 4);
        }
        found.push_back(r);
    }
    return found;
}

std::vector<std::map<std::string, std::string>> Outcome::reports(const std::string& what) const {
    std::vector<std::map<std::string, std::string>> found;
    const std::string prefix = "client: " + what + " ";
    for (const std::string& line : lines(err)) {
        // "client: setcrtc ret=..." but not "client: setcrtc-after ...".
        if (line.rfind(prefix, 0) == 0 && line.find('=', prefix.size()) < line.find(' ', prefix.size())) {
            found.push_back(key_values(line.substr(prefix.size())));
        }
    }
    return found;
}

std::map<std::string, std::string> Outcome::report(const std::string& what) const {
    auto all = reports(what);
    // With no such report the map is empty, so a test that looks up a key compares against "" and
    // fails there.
    return all.empty() ? std::map<std::string, std::string>{} : all.back();
}

bool Outcome::shim_active() const {
    for (const std::string& line : lines(err)) {
        if (line.find("client: shim=1 init_done=1") == 0) {
            return true;
        }
    }
    return false;
}

// A status of -1 means the client was never started, because the directory or the pipe could not
// be made; a finished client gives 0 or more.
Outcome run(const std::vector<std::string>& args, const Options& options) {
    char dir_template[] = "/tmp/tiler-shim-test.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        return {};
    }
    const std::string out_path = std::string(dir) + "/stdout";
    const std::string err_path = std::string(dir) + "/stderr";
    const std::string record_path = std::string(dir) + "/record";
    const std::string log_path = std::string(dir) + "/device-log";

    // The dynamic linker searches preloaded libraries from left to right, so the order matters:
    // the library under test must precede the emulated device for its definitions to be found
    // first.
    std::string preload;
    for (const std::string& lib : split(TEST_PRELOAD_FIRST, ' ')) {
        preload += lib + ":";
    }
    for (const std::string& lib : options.extra_preload) {
        preload += lib + ":";
    }
    if (options.shim) {
        preload += std::string(shim_library()) + ":";
    }
    if (options.emu) {
        preload += std::string(emu_library()) + ":";
    }
    if (!preload.empty()) {
        preload.pop_back();
    }

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!dropped(*e)) {
            env.emplace_back(*e);
        }
    }
    // The device's own lines stay out of the client's standard error. A
    // test's own value of either variable replaces the harness's.
    for (const auto& [key, value] : {std::pair{"OMAPEMU_RECORD", record_path}, std::pair{"OMAPEMU_LOG", log_path}}) {
        bool own = false;
        for (const auto& setting : options.env) {
            own = own || setting.first == key;
        }
        // A second entry of the same name would leave the choice to whoever reads the environment.
        // When a test sets its own path, the record or device_log in the Outcome stays empty.
        if (!own) {
            env.push_back(std::string(key) + "=" + value);
        }
    }
    if (!options.boot.empty()) {
        env.push_back("OMAPEMU_CONSOLE=" + options.boot);
    }
    for (const auto& [key, value] : options.env) {
        env.push_back(key + "=" + value);
    }

    std::vector<std::string> argv = split(TEST_EMULATOR, ' ');
    if (!argv.empty()) {
        // The preload is the guest's, never qemu's own.
        if (!preload.empty()) {
            argv.push_back("-E");
            argv.push_back("LD_PRELOAD=" + preload);
        }
    } else if (!preload.empty()) {
        env.push_back("LD_PRELOAD=" + preload);
    }
    argv.push_back(options.client.empty() ? default_client() : options.client);
    argv.insert(argv.end(), args.begin(), args.end());

    // These arrays point into the strings of argv and env, which must not change from here until
    // execve.
    std::vector<char*> argv_c;
    for (std::string& a : argv) {
        argv_c.push_back(a.data());
    }
    argv_c.push_back(nullptr);
    std::vector<char*> env_c;
    for (std::string& e : env) {
        env_c.push_back(e.data());
    }
    env_c.push_back(nullptr);

    // A pipe nobody writes to keeps a reader of standard input waiting.
    int key[2] = {-1, -1};
    if (!options.kill_at.empty() && ::pipe2(key, O_CLOEXEC) != 0) {
        return {};
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        const std::string& stdout_target = options.stdout_path.empty() ? out_path : options.stdout_path;
        int out_fd = ::open(stdout_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = key[0] >= 0 ? key[0] : ::open("/dev/null", O_RDONLY);
        if (out_fd < 0 || err_fd < 0 || in < 0) {
            // 125 marks a failed redirection and 127 a failed execve.
            _exit(125);
        }
        dup2(in, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Must follow the dup2 calls, since the descriptors they copy are closed here too. The
        // client starts with only its three standard streams from this range.
        for (int fd = 3; fd < 64; ++fd) {
            ::close(fd);
        }
        // execve does not search PATH, so the client or the emulator must be given as a path.
        execve(argv_c[0], argv_c.data(), env_c.data());
        _exit(127);
    }
    Outcome result;
    int status = 0;
    if (key[0] >= 0) {
        ::close(key[0]);
        // The parent holds the pipe's write end until this returns; closing it sooner would give
        // the client end of file on standard input.
        wait_for_record(pid, record_path, std::regex(options.kill_at), &status);
        ::close(key[1]);
    } else {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after the client has been reaped, so its output is complete. With stdout_path set,
    // out stays empty because the output went elsewhere.
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    result.record = lines(read_file(record_path));
    result.device_log = lines(read_file(log_path));
    ::unlink(out_path.c_str());
    ::unlink(err_path.c_str());
    ::unlink(record_path.c_str());
    ::unlink(log_path.c_str());
    ::rmdir(dir);
    return result;
}

}  // namespace harness
