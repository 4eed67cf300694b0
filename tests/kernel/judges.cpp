/*
 * Loads the case table and program list, and works out what each kernel question should answer.
 * The case table, program list and rules come from files whose paths are fixed at build time, and
 * the text helpers here split them into fields. Before a guest's files are judged, unjudgeable()
 * compares the program list and checksums the guest left with those of the present build.
 * emulated_answer() puts one question to a probe program through the harness, while
 * expected_answer() takes a line from the real side and replaces it where a rule covers that
 * question.
 */
#include "judges.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "../harness.h"

namespace judges {

namespace {

// A field of a row, without the blanks that align the table.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// md5sum's lines for the programs of the list that are there, in its order,
// as the guest's job writes them.
std::string checksums() {
    std::string command = "md5sum";
    // Without a file operand md5sum would read standard input, so the command runs only if at
    // least one program was found.
    bool any = false;
    for (const std::string& line : file_lines(KBENCH_PROGRAMS)) {
        // A line with no space is taken whole as the path, because npos + 1 wraps to 0.
        const std::string path = line.substr(line.find(' ') + 1);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            command += " '" + path + "'";
            any = true;
        }
    }
    return any ? command_output(command) : "";
}

}  // namespace

std::string read_file(const std::string& path) {
    // A file that can't be opened reads as empty text, so callers can't tell missing from empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> file_lines(const std::string& path) { return harness::lines(read_file(path)); }

std::string command_output(const std::string& command) {
    std::string text;
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) {
        return text;
    }
    char buffer[4096];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
        text.append(buffer, n);
    }
    ::pclose(out);
    return text;
}

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string test_name(const std::string& name) {
    std::string safe = name;
    // Different names can end up the same: "a-b" and "a/b" both become "a_b".
    for (char& c : safe) {
        c = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' ? c : '_';
    }
    return safe;
}

std::vector<Case> cases(bool every_arch) {
    std::vector<Case> rows;
    for (const std::string& line : file_lines(KBENCH_CASES)) {
        const std::string first = trimmed(line);
        if (first.empty() || first[0] == '#') {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '|');) {
            fields.push_back(trimmed(field));
        }
        // Short rows are padded with empty fields and extra ones dropped, so the indexes up to 7
        // below are valid.
        fields.resize(8);
        std::vector<std::string> command = harness::split(fields[6], ' ');
        // Keeps command[0] and begin() + 1 valid when the command field is empty.
        command.resize(std::max<std::size_t>(command.size(), 1));
        // "prog@x -v" gives "prog", "x" and the argument "-v"; without an '@' the second part is
        // empty.
        const std::size_t at = command[0].find('@');
        Case c{fields[0],
               fields[1],
               fields[2],
               fields[3],
               fields[4],
               fields[5],
               command[0].substr(0, at),
               at == std::string::npos ? "" : command[0].substr(at + 1),
               {command.begin() + 1, command.end()},
               fields[7]};
        if (every_arch || c.arches == "all" || c.arches == KBENCH_ARCH) {
            rows.push_back(c);
        }
    }
    return rows;
}

const std::map<std::string, std::string>& programs() {
    // Read once per process, so later changes to the list go unseen; a name listed twice keeps its
    // last path.
    static const std::map<std::string, std::string> known = [] {
        std::map<std::string, std::string> found;
        for (const std::string& line : file_lines(KBENCH_PROGRAMS)) {
            const std::size_t space = line.find(' ');
            if (space != std::string::npos) {
                found[line.substr(0, space)] = line.substr(space + 1);
            }
        }
        return found;
    }();
    return known;
}

// An unknown name gives an empty path, which executable() refuses.
std::string program(const std::string& name) {
    auto it = programs().find(name);
    return it == programs().end() ? "" : it->second;
}

std::string runner(const std::string& name) {
    return std::string(KBENCH_APPS) + "/" + name + (name == "run-one" ? "" : ".sh");
}

std::string guest_dir() { return KBENCH_OUTPUT; }

// Returns the reason the guest's files can't be judged, or an empty string if they can. The lists
// are compared before the checksums, since checksums() covers the present list only.
std::string unjudgeable() {
    if (::access((guest_dir() + "/status").c_str(), F_OK) != 0) {
        return "no guest has run this build's cases: tools/kernel-bench boots one, and it leaves its files in " +
               guest_dir();
    }
    if (read_file(guest_dir() + "/programs.txt") != read_file(KBENCH_PROGRAMS)) {
        return "the guest whose files are in " + guest_dir() + " ran another build's programs";
    }
    if (read_file(guest_dir() + "/programs.md5") != checksums()) {
        return "a program the guest in " + guest_dir() + " ran has been built anew since (" + guest_dir() +
               "/programs.md5): run tools/kernel-bench again";
    }
    return "";
}

std::string emulated_answer(const std::string& question) {
    harness::Options options;
    options.client = program("core_probe");
    options.shim = false;
    // Two frames a second: requests the probe makes back to back then fall in
    // one frame under qemu-arm on a loaded machine too, as they do in the guest.
    options.env = {{"OMAPEMU_CONSOLE", "none"}, {"OMAPEMU_REFRESH", "2"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    harness::Outcome r = harness::run({question}, options);
    std::vector<std::string> out = harness::lines(r.out);
    // A failed run comes back as text too, such as "question: exit 1: last error line", so the
    // caller sees the cause in place of an answer.
    if (r.status != 0 || out.size() != 1) {
        std::vector<std::string> err = harness::lines(r.err);
        return question + ": exit " + std::to_string(r.status) + (err.empty() ? "" : ": " + err.back());
    }
    return out[0];
}

Expected expected_answer(const std::string& real_line) {
    const std::string question = real_line.substr(0, real_line.find(':'));
    for (const std::string& rule : file_lines(KBENCH_RULES)) {
        std::vector<std::string> fields;
        std::istringstream in(rule);
        for (std::string field; std::getline(in, field, '|');) {
            fields.push_back(field);
        }
        // The first matching rule wins, and its fields are not trimmed. "q|a|why" turns "q: b"
        // into "q: a" with "why" beside it; "q|a|" splits into two fields only and is passed over.
        if (fields.size() == 3 && fields[0] == question) {
            return {question + ": " + fields[1], fields[2]};
        }
    }
    return {real_line, ""};
}

}  // namespace judges
