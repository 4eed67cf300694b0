// What the kernel bench's judges share: the case table, the build's
// programs, whether a guest's files are there to be judged, and the check of
// the emulated device's answers to core_probe against the real core's.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace judges {

std::string read_file(const std::string& path);
std::vector<std::string> file_lines(const std::string& path);
bool executable(const std::string& path);
// What a shell command writes on its standard output.
std::string command_output(const std::string& command);

// One row of cases.txt.
struct Case {
    std::string name;
    std::string kind;
    std::string console;
    std::string arches;
    std::string library;
    std::string all;
    std::string program;  // in the build's list
    std::string process;  // the name it runs under, when not its own
    std::vector<std::string> arguments;
    std::string expect;
};

// NAME as a test's name: a gtest filter reads '-' (and ':', '*', '?') as
// its own, so they become '_'.
std::string test_name(const std::string& name);

// The rows for this build's architecture (every row with every_arch), in
// the table's order.
std::vector<Case> cases(bool every_arch = false);

// A real program's runner, tests/apps/NAME.sh (or the framework's NAME there).
std::string runner(const std::string& name);

// This build's programs by name (bench-programs.txt).
const std::map<std::string, std::string>& programs();
std::string program(const std::string& name);

// Empty when a guest has run this build's programs and left its files in
// guest_dir(); else why not.
std::string unjudgeable();
std::string guest_dir();

// The emulated device's answer to one of core_probe's questions, as the
// probe prints it ("QUESTION: ANSWER").
std::string emulated_answer(const std::string& question);

// What the emulated device must answer where the real core answered LINE
// ("QUESTION: ANSWER"): the same, but where a rule is omapdrm's own
// (omapdrm_rules.txt), that rule's answer, and why.
struct Expected {
    std::string line;
    std::string why;  // empty: the real core's answer
};
Expected expected_answer(const std::string& real_line);

}  // namespace judges
