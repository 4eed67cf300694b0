// Runs a test client in a process of its own, with the library and the
// emulated device preloaded, and hands back what it printed and what the
// device received.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace harness {

struct Options {
    std::string client;  // empty: the default test client
    bool shim = true;    // preload the library under test
    bool emu = true;     // preload the emulated device
    // How the emulated device booted (OMAPEMU_CONSOLE): "linear" (the console
    // on, its default), "off", "none" (after a client), "tiled"; empty: its default.
    std::string boot;
    std::vector<std::pair<std::string, std::string>> env;
    std::string stdout_path;                 // send standard output there instead of capturing it
    std::vector<std::string> extra_preload;  // placed ahead of the library
    // When set, standard input stays open (a program that waits for a key
    // waits) and the client is killed once a line of the device's record
    // matches this expression, or after a minute: what it shows stays shown.
    std::string kill_at;
};

// One request as the emulated device recorded it.
struct Request {
    std::string name;
    std::map<std::string, std::string> fields;
    std::string result;  // "0", or "-1 ERRNO" with " injected" when injected

    unsigned long long num(const std::string& key) const;
    bool has(const std::string& key) const { return fields.count(key) != 0; }
};

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::vector<std::string> record;
    std::vector<std::string> device_log;  // the device's "omapemu:" lines for the developer

    std::vector<Request> requests(const std::string& name = "") const;
    // The client's own "client: WHAT key=value ..." reports, by WHAT.
    std::vector<std::map<std::string, std::string>> reports(const std::string& what) const;
    std::map<std::string, std::string> report(const std::string& what) const;  // the last one
    bool shim_active() const;
};

Outcome run(const std::vector<std::string>& args, const Options& options = {});

std::vector<std::string> lines(const std::string& text);
// The non-empty items of text between separators.
std::vector<std::string> split(const std::string& text, char sep);
// A text field as the device's record writes it, with \xNN for a space and
// the other bytes it escapes, made plain again.
std::string unescaped(const std::string& recorded);

const char* default_client();
const char* time64_client();
const char* hostile_client();  // exports init, test_flag and get_rotation_property_key itself
const char* shim_library();
const char* emu_library();
bool under_emulator();

}  // namespace harness
