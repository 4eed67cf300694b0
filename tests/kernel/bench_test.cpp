// The kernel bench's verdicts: kernel.bench.NAME ('-' as '_') for each row
// of cases.txt, judging what the guest left in build/kernel-bench/ARCH/NAME/
// beside the same run on the emulated panel (its files in NAME/emulated/). Where no
// guest has run this build's programs the tests skip and say why; with
// KBENCH_REQUIRED set (tools/kernel-bench, tools/test) that is a failure.
// What a person should see of a case whatever its verdict goes to
// NAME/shown.txt, which tools/kernel-bench prints.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "../harness.h"
#include "../png_reader.h"
#include "judges.h"

namespace {

using judges::Case;

struct Outcome {
    int status = -1;
    std::string trace;  // standard output: the library's trace
    std::string err;
};

int status_in(const std::string& path) {
    const std::string text = judges::read_file(path);
    return text.empty() ? -1 : std::atoi(text.c_str());
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> matching(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> found;
    for (const std::string& line : harness::lines(text)) {
        if (std::regex_search(line, pattern)) {
            found.push_back(line);
        }
    }
    return found;
}

// Where two texts part, line by line: empty when they do not.
std::string first_difference(const std::string& expected, const std::string& got) {
    const std::vector<std::string> a = harness::lines(expected);
    const std::vector<std::string> b = harness::lines(got);
    for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
        if (i >= a.size() || i >= b.size() || a[i] != b[i]) {
            return "line " + std::to_string(i + 1) + ": '" + (i < a.size() ? a[i] : "(none)") + "' against '" +
                   (i < b.size() ? b[i] : "(none)") + "'";
        }
    }
    return "";
}

std::string last_of(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.back(); }

// The size of the mode the demonstration client drew for, as it says.
std::string drawn_mode(const std::string& err) {
    static const std::regex kMode("^rotate_demo: mode ([0-9]+x[0-9]+) ");
    std::smatch m;
    for (const std::string& line : harness::lines(err)) {
        if (std::regex_search(line, m, kMode)) {
            return m[1];
        }
    }
    return "";
}

// The trace without what depends on the device's planes (how many, their
// ids, how many of them refused a rotation and with which errno), which is
// judged apart. With
// ROTATE_ALL the client's property reads are left out too: they list the
// device's own objects. Where the client drew for another mode on each
// device, the mode's sizes are masked.
std::string common_trace(const std::string& trace, bool all, const std::string& mode) {
    static const std::regex kPlanes(
        "^   found [0-9]* plane resources$|^        setting rotation for plane |^rotate prop for plane ");
    static const std::regex kProperties("^mode_obj_get_property: \\[|^       [0-9]*: [0-9]*$|^get_property ");
    static const std::regex kRefused("^rotate set for plane [0-9]* failed: .*");
    static const std::regex kSetCrtc("^(mode_setcrtc: [A-Z]*) .*");
    static const std::regex kRecovered("^setcrtc refused: primary plane [0-9]* ");
    static const std::regex kTurnedFirst("^plane [0-9]* turned from ");
    std::vector<std::string> kept;
    for (std::string line : harness::lines(trace)) {
        if (std::regex_search(line, kPlanes) || (all && std::regex_search(line, kProperties))) {
            continue;
        }
        line = std::regex_replace(line, kRefused, "rotate set for a plane failed");
        line = std::regex_replace(line, kRecovered, "setcrtc refused: primary plane ");
        line = std::regex_replace(line, kTurnedFirst, "plane turned from ");
        // How many planes were refused depends on how many there are: it is
        // judged apart.
        if (!kept.empty() && kept.back() == line && line == "rotate set for a plane failed") {
            continue;
        }
        if (!mode.empty()) {
            const std::string w = mode.substr(0, mode.find('x'));
            const std::string h = mode.substr(mode.find('x') + 1);
            line = std::regex_replace(line, std::regex(w + "x" + h), "MODE");
            line = std::regex_replace(line, std::regex(h + "x" + w), "EDOM");
            line = std::regex_replace(line, kSetCrtc, "$1");
        }
        kept.push_back(line);
    }
    return joined(kept);
}

// The picture turned a quarter clockwise, as the library's 270-degree plane
// rotation shows it.
picture::Image turned(const picture::Image& in) {
    picture::Image out;
    out.width = in.height;
    out.height = in.width;
    out.pixels.resize(in.pixels.size());
    for (unsigned y = 0; y < out.height; ++y) {
        for (unsigned x = 0; x < out.width; ++x) {
            out.pixels[std::size_t{y} * out.width + x] = in.at(y, in.height - 1 - x);
        }
    }
    return out;
}

// Empty when the two pictures are the same, pixel for pixel; else where not.
std::string picture_difference(const std::string& first, const std::string& second, bool turn) {
    picture::Image a = picture::read_png(first);
    picture::Image b = picture::read_png(second);
    if (a.pixels.empty() || b.pixels.empty()) {
        return "cannot read " + (a.pixels.empty() ? first : second);
    }
    if (turn) {
        b = turned(b);
    }
    if (a.width != b.width || a.height != b.height) {
        return first + " is " + std::to_string(a.width) + "x" + std::to_string(a.height) + ", " + second +
               (turn ? " turned " : " ") + std::to_string(b.width) + "x" + std::to_string(b.height);
    }
    unsigned differ = 0;
    std::string where;
    for (unsigned y = 0; y < a.height; ++y) {
        for (unsigned x = 0; x < a.width; ++x) {
            if (a.at(x, y) != b.at(x, y) && differ++ == 0) {
                char text[96];
                std::snprintf(text, sizeof text, "first at %u,%u: %06x against %06x", x, y, a.at(x, y), b.at(x, y));
                where = text;
            }
        }
    }
    if (differ == 0) {
        return "";
    }
    return std::to_string(differ) + " of " + std::to_string(a.width * a.height) + " pixels of " + first + " and " +
           second + (turn ? " turned" : "") + " differ, " + where;
}

// A rectangle of the native landscape picture left out of the comparison,
// and why (the runner's mask.txt: "x y w h", the rest of the line why).
struct Mask {
    unsigned x = 0;
    unsigned y = 0;
    unsigned w = 0;
    unsigned h = 0;
    std::string why;

    bool covers(unsigned px, unsigned py) const { return px >= x && px - x < w && py >= y && py - y < h; }
};

std::vector<Mask> masks_in(const std::string& path) {
    std::vector<Mask> masks;
    for (const std::string& line : judges::file_lines(path)) {
        Mask m;
        std::istringstream in(line);
        if (in >> m.x >> m.y >> m.w >> m.h) {
            std::getline(in >> std::ws, m.why);
            masks.push_back(m);
        }
    }
    return masks;
}

// Empty when the portrait picture is the landscape one turned a quarter
// clockwise, pixel for pixel outside the masks (in the landscape picture's
// pixels); else where not.
std::string turned_difference(const std::string& portrait, const std::string& landscape,
                              const std::vector<Mask>& masks) {
    const picture::Image p = picture::read_png(portrait);
    const picture::Image l = picture::read_png(landscape);
    if (p.pixels.empty() || l.pixels.empty()) {
        return "cannot read " + (p.pixels.empty() ? portrait : landscape);
    }
    if (p.width != l.height || p.height != l.width) {
        return portrait + " is " + std::to_string(p.width) + "x" + std::to_string(p.height) + ", " + landscape + " " +
               std::to_string(l.width) + "x" + std::to_string(l.height) + ": not the one turned";
    }
    unsigned differ = 0;
    std::string where;
    for (unsigned y = 0; y < l.height; ++y) {
        for (unsigned x = 0; x < l.width; ++x) {
            bool masked = false;
            for (const Mask& m : masks) {
                masked = masked || m.covers(x, y);
            }
            // Turned a quarter clockwise, the landscape's (x, y) is the
            // portrait's (height - 1 - y, x).
            const std::uint32_t turned_pixel = p.at(l.height - 1 - y, x);
            if (!masked && turned_pixel != l.at(x, y) && differ++ == 0) {
                char text[128];
                std::snprintf(text, sizeof text, "first at %u,%u of the landscape picture: %06x, turned %06x", x, y,
                              l.at(x, y), turned_pixel);
                where = text;
            }
        }
    }
    if (differ == 0) {
        return "";
    }
    return std::to_string(differ) + " pixels of " + landscape + " and " + portrait + " turned back differ, " + where;
}

// A real program's two runs, each in DIR/RUN/ (tests/apps/run-one): both
// exit 0, and the portrait panel's picture is the landscape one turned.
// What a person should see goes to DIR/shown.txt and the test's output.
void judge_app_runs(const std::string& dir, const std::string& place) {
    std::string shown;
    std::vector<std::string> skipped;
    std::vector<Mask> masks;
    for (const char* run : {"native", "with"}) {
        const std::string d = dir + "/" + run;
        const int status = status_in(d + "/status");
        const std::string err = last_of(harness::lines(judges::read_file(d + "/err.txt")));
        shown += std::string("   ") + run + " on the " + place + ": exit " + std::to_string(status) +
                 (err.empty() ? "" : " (" + err + ")") + ", " + d + "/panel.png\n";
        if (status == 77) {
            skipped.push_back(run + std::string(": ") + err);
        } else {
            EXPECT_EQ(status, 0) << "the " << run << " run: " << judges::read_file(d + "/err.txt")
                                 << last_of(harness::lines(judges::read_file(d + "/program.log")));
        }
        for (const Mask& m : masks_in(d + "/mask.txt")) {
            masks.push_back(m);
        }
    }
    for (const Mask& m : masks) {
        char text[96];
        std::snprintf(text, sizeof text, "   masked %u %u %u %u: ", m.x, m.y, m.w, m.h);
        shown += text + (m.why.empty() ? std::string("(no reason given)") : m.why) + "\n";
    }
    write_file(dir + "/shown.txt", shown);
    std::cout << shown;
    if (!skipped.empty()) {
        GTEST_SKIP() << joined(skipped);
    }
    if (!testing::Test::HasFailure()) {
        // Two blank pictures would be the same: the native one must show something.
        const picture::Image native = picture::read_png(dir + "/native/panel.png");
        std::size_t other = 0;
        for (const std::uint32_t pixel : native.pixels) {
            other += pixel != native.pixels.front() ? 1 : 0;
        }
        EXPECT_NE(other, 0U) << dir << "/native/panel.png is one colour: the program showed nothing";
        EXPECT_EQ(turned_difference(dir + "/with/panel.png", dir + "/native/panel.png", masks), "");
    }
}

class BenchCase : public testing::Test {
public:
    explicit BenchCase(Case c) : case_(std::move(c)) {}

    void TestBody() override {
        const std::string why = judges::unjudgeable();
        if (!why.empty()) {
            const char* required = std::getenv("KBENCH_REQUIRED");
            if (required != nullptr && required[0] != '\0') {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        client_ = case_.kind == "app" ? judges::runner(case_.program) : judges::program(case_.program);
        if (!judges::executable(client_) && !(case_.kind == "app" && ::access(client_.c_str(), R_OK) == 0)) {
            GTEST_SKIP() << "this build has no program '" << case_.program << "' (bench-programs.txt: '" << client_
                         << "')";
        }
        dir_ = judges::guest_dir() + "/" + case_.name;
        struct stat st {};
        ASSERT_EQ(::stat(dir_.c_str(), &st), 0)
            << "the guest did not run this case: see " << judges::guest_dir() << "/job.log and output";
        if (case_.kind == "demo") {
            judge_demo();
        } else if (case_.kind == "refused") {
            judge_refused();
        } else if (case_.kind == "recovered") {
            judge_recovered();
        } else if (case_.kind == "program") {
            judge_program();
        } else if (case_.kind == "core") {
            judge_core();
        } else if (case_.kind == "app") {
            // The same runner on the emulated panel is apps.NAME, which needs no guest.
            judge_app_runs(dir_, "real core");
        } else {
            FAIL() << "cases.txt: no kind '" << case_.kind << "'";
        }
    }

private:
    Outcome guest() const {
        return {status_in(dir_ + "/status"), judges::read_file(dir_ + "/trace.txt"),
                judges::read_file(dir_ + "/stderr.txt")};
    }

    // The same client on the emulated panel, its files in NAME/emulated/.
    Outcome emulated() const {
        const std::string dir = dir_ + "/emulated";
        ::mkdir(dir.c_str(), 0755);
        harness::Options options;
        options.client = client_;
        if (!case_.process.empty()) {
            options.client = dir + "/" + case_.process;
            ::unlink(options.client.c_str());
            EXPECT_EQ(::symlink(client_.c_str(), options.client.c_str()), 0) << options.client;
        }
        options.shim = case_.library == "yes";
        options.env = {
            {"OMAPEMU_CONSOLE", case_.console}, {"OMAPEMU_PNG", dir + "/panel.png"}, {"ROTATE_ALL", case_.all}};
        std::vector<std::string> args = case_.arguments;
        args.insert(args.end(), {"-o", dir + "/client.png"});
        harness::Outcome r = harness::run(args, options);
        write_file(dir + "/trace.txt", r.out);
        write_file(dir + "/stderr.txt", r.err);
        write_file(dir + "/status", std::to_string(r.status) + "\n");
        return {r.status, r.out, r.err};
    }

    void judge_demo() {
        const Outcome k = guest();
        const Outcome e = emulated();
        static const std::regex kStandin("^gem_standin: ");
        EXPECT_TRUE(k.status == 0 && !matching(k.err, std::regex("^rotate_demo: showing framebuffer")).empty())
            << "the client on the real core ended with status " << k.status << ": "
            << last_of(matching(k.err, std::regex("^(?!gem_standin: )")));
        EXPECT_FALSE(matching(k.err, std::regex("^gem_standin: captured")).empty())
            << "no writeback picture: " << joined(matching(k.err, kStandin));
        // vkms's connector prefers 1024x768, the panel lists its portrait
        // mode only: on the roads that take the connector's mode the two show
        // pictures of different sizes, each its client's own turned a quarter.
        const std::string kmode = drawn_mode(k.err);
        const std::string emode = drawn_mode(e.err);
        if (kmode == emode) {
            EXPECT_EQ(picture_difference(dir_ + "/panel.png", dir_ + "/emulated/panel.png", false), "");
        } else {
            EXPECT_EQ(picture_difference(dir_ + "/panel.png", dir_ + "/client.png", true), "")
                << "the client drew for " << kmode << " on vkms";
            EXPECT_EQ(picture_difference(dir_ + "/emulated/panel.png", dir_ + "/emulated/client.png", true), "")
                << "the client drew for " << emode << " on the emulated panel";
        }
#if __TIMESIZE == 32
        if (case_.program.find("_time64") != std::string::npos) {
            EXPECT_FALSE(matching(judges::command_output(std::string(KBENCH_NM) + " -D '" + client_ + "'"),
                                  std::regex(" U __ioctl_time64@"))
                             .empty())
                << client_ << " does not call __ioctl_time64";
        }
#endif
        if (case_.library != "yes") {
            return;
        }
        const bool all = case_.all != "0";
        EXPECT_EQ(common_trace(k.trace, all, kmode == emode ? "" : kmode),
                  common_trace(e.trace, all, kmode == emode ? "" : emode))
            << "the library's trace on the real core, against the emulated panel's";
        if (!case_.process.empty() && case_.process[0] == 'X') {
            // drm_ioctl.c refuses the atomic cap (SET_CLIENT_CAP, EOPNOTSUPP)
            // to this name: no atomic commit, every turn by OBJ_SETPROPERTY.
            const std::string record = judges::read_file(dir_ + "/record");
            EXPECT_FALSE(matching(record, std::regex("^ioctl 0x4010640d -> -1 95$")).empty())
                << "the real core gave the atomic cap to " << case_.process;
            EXPECT_TRUE(matching(record, std::regex("^ioctl 0xc03864bc ")).empty()) << "an atomic commit was made";
            EXPECT_EQ(matching(record, std::regex("^ioctl 0xc01864ba -> 0 0$")).size(),
                      matching(k.trace, std::regex("^rotate prop for plane ")).size())
                << "not every rotation set by OBJ_SETPROPERTY";
        }
        const std::vector<std::string> found = matching(k.trace, std::regex("^   found [0-9]+ plane resources$"));
        const std::size_t properties = matching(k.trace, std::regex("^rotate prop for plane ")).size();
        const std::size_t refused = matching(k.trace, std::regex("^rotate set for plane .* failed")).size();
        // A console's linear buffer refuses the pass's turn of its plane:
        // as many as expect says, none by default.
        EXPECT_TRUE(found.size() == 1 && found[0] == "   found " + std::to_string(properties) + " plane resources" &&
                    properties > 0 && std::to_string(refused) == (case_.expect.empty() ? "0" : case_.expect))
            << (found.empty() ? "no planes found" : found[0]) << ", " << properties << " rotation properties, "
            << refused << " commits refused";
    }

    // An unrotated framebuffer the console left on the primary plane: what
    // the library says and what the client gets, on both, side by side.
    void judge_refused() {
        const Outcome k = guest();
        const Outcome e = emulated();
        const std::string kcommon = common_trace(k.trace, case_.all != "0", "");
        const std::string ecommon = common_trace(e.trace, case_.all != "0", "");
        std::vector<std::string> elines = harness::lines(ecommon);
        std::vector<std::string> klines = harness::lines(kcommon);
        std::string side;
        for (std::size_t i = 0; i < elines.size() || i < klines.size(); ++i) {
            char row[256];
            std::snprintf(row, sizeof row, "   %-44s | %s\n", i < elines.size() ? elines[i].c_str() : "",
                          i < klines.size() ? klines[i].c_str() : "");
            side += row;
        }
        write_file(dir_ + "/side-by-side.txt", side);
        const std::regex failed("^rotate set for plane [0-9]* failed");
        const std::regex client("rotate_demo:");
        char shown[1024];
        std::snprintf(shown, sizeof shown, "   %-44s | %s\n   %-44s | %s\n   %-44s | %s\n", "the emulated panel",
                      "the real core", last_of(matching(e.trace, failed)).c_str(),
                      last_of(matching(k.trace, failed)).c_str(), last_of(matching(e.err, client)).c_str(),
                      last_of(matching(k.err, client)).c_str());
        write_file(dir_ + "/shown.txt", shown);

        const std::string enospc = "rotate_demo: drmModeSetCrtc: No space left on device";
        auto refused_setcrtc = [&](const Outcome& r) {
            return r.status == 1 && !matching(r.err, std::regex("^" + enospc + "$")).empty();
        };
        EXPECT_TRUE(refused_setcrtc(k) && refused_setcrtc(e))
            << "SETCRTC not refused with ENOSPC on both: the real core's client ended with " << k.status << " ("
            << last_of(matching(k.err, client)) << "), the emulated panel's with " << e.status << " ("
            << last_of(matching(e.err, client)) << ")";
        auto refused_as_expected = [&](const Outcome& r) {
            const std::size_t refused = matching(r.trace, failed).size();
            const std::size_t tried = matching(r.trace, std::regex("^        setting rotation for plane ")).size();
            return case_.expect == "all" ? refused == tried && tried > 0 : std::to_string(refused) == case_.expect;
        };
        EXPECT_TRUE(refused_as_expected(k) && refused_as_expected(e))
            << "not " << case_.expect << " of the library's rotation commits refused on both:\n"
            << shown;
        EXPECT_EQ(kcommon, ecommon) << "the library's trace on the real core, against the emulated panel's";
    }

    // An unrotated framebuffer the console left on the primary plane: both
    // refuse the pass's turn of it and the client's first SETCRTC; the
    // library takes the plane off, turns it and sets the CRTC again, and the
    // client's picture is shown, the same on both.
    void judge_recovered() {
        const Outcome k = guest();
        const Outcome e = emulated();
        const std::regex recovered("^setcrtc refused: primary plane [0-9]* was at rotation 1, turned to 270$");
        EXPECT_TRUE(k.status == 0 && !matching(k.err, std::regex("^rotate_demo: showing framebuffer")).empty() &&
                    e.status == 0)
            << "the client ended with " << k.status << " on the real core, " << e.status << " on the emulated panel";
        EXPECT_TRUE(matching(k.trace, recovered).size() == 1 && matching(e.trace, recovered).size() == 1)
            << "the refused SETCRTC was not recovered once on both";
        const std::regex failed("^rotate set for plane [0-9]* failed");
        EXPECT_TRUE(std::to_string(matching(k.trace, failed).size()) == case_.expect &&
                    std::to_string(matching(e.trace, failed).size()) == case_.expect)
            << "not " << case_.expect << " of the library's rotation commits refused on both";
        EXPECT_EQ(common_trace(k.trace, case_.all != "0", ""), common_trace(e.trace, case_.all != "0", ""))
            << "the library's trace on the real core, against the emulated panel's";
        EXPECT_EQ(picture_difference(dir_ + "/panel.png", dir_ + "/emulated/panel.png", false), "");
    }

    // One of libdrm's programs on the real core, with the library and
    // without: it completes, the library's trace is what the kernel's
    // answers imply, and the kernel saw the same requests both ways.
    void judge_program() {
        const int with = status_in(dir_ + "/status.with");
        const int without = status_in(dir_ + "/status.without");
        const std::string out = judges::read_file(dir_ + "/out.with");
        EXPECT_TRUE(with == 0 && without == 0 && !matching(out, std::regex(case_.expect)).empty())
            << "status " << with << " with the library, " << without << " without; a line matching '" << case_.expect
            << "': " << (matching(out, std::regex(case_.expect)).empty() ? "none" : "there") << "; "
            << last_of(harness::lines(judges::read_file(dir_ + "/err.with")));
        const std::string record = judges::read_file(dir_ + "/record.with");
        const std::string traced_with = traced(out);
        const std::string implied_by_record = implied(record);
        write_file(dir_ + "/traced", traced_with);
        write_file(dir_ + "/implied", implied_by_record);
        EXPECT_FALSE(implied_by_record.empty()) << "the stand-in recorded no property request";
        EXPECT_EQ(traced_with, implied_by_record) << "the library's property trace, against what the kernel answered";
        EXPECT_EQ(traced(judges::read_file(dir_ + "/out.without")), "") << "a property trace without the library";
        const std::string masked_with = addresses_masked(record);
        EXPECT_FALSE(masked_with.empty());
        EXPECT_EQ(first_difference(addresses_masked(judges::read_file(dir_ + "/record.without")), masked_with), "")
            << "the kernel saw other requests with the library than without";
    }

    // The emulated device answers the DRM core's questions as this guest's
    // core does, but for omapdrm's own rules, which are shown; and the
    // guest's answers are those recorded for kernel.core_answers.
    void judge_core() {
        const std::string answers = judges::read_file(dir_ + "/answers.txt");
        EXPECT_FALSE(answers.empty()) << "the guest's core gave no answers";
        std::string shown;
        for (const std::string& line : harness::lines(answers)) {
            const judges::Expected expected = judges::expected_answer(line);
            const std::string emulated = judges::emulated_answer(line.substr(0, line.find(':')));
            EXPECT_EQ(emulated, expected.line) << "the real core answers '" << line << "'";
            if (!expected.why.empty()) {
                shown +=
                    "   " + line + ", the emulated device " + emulated + ": omapdrm's own rule: " + expected.why + "\n";
            }
        }
        write_file(dir_ + "/shown.txt", shown);
        EXPECT_EQ(first_difference(judges::read_file(KBENCH_ANSWERS), answers), "")
            << "the real core's answers are no longer those in tests/kernel/core_answers.txt";
    }

    // The library's property lines out of a program's output, each with the
    // number of entry lines under it.
    static std::string traced(const std::string& out) {
        static const std::regex kHeader("^mode_obj_get_property: \\[|^get_property ");
        static const std::regex kEntry("^       [0-9]+: [0-9]+$");
        std::vector<std::string> found;
        int entries = 0;
        for (const std::string& line : harness::lines(out)) {
            if (std::regex_search(line, kHeader)) {
                if (!found.empty()) {
                    found.back() += " " + std::to_string(entries);
                }
                found.push_back(line);
                entries = 0;
            } else if (!found.empty() && std::regex_search(line, kEntry)) {
                ++entries;
            }
        }
        if (!found.empty()) {
            found.back() += " " + std::to_string(entries);
        }
        return joined(found);
    }

    // What the stand-in's record of the kernel's answers implies for that
    // trace: "  props COUNT IDS VALUES FILLED", "  property NAME".
    static std::string implied(const std::string& record) {
        std::vector<std::string> found;
        for (const std::string& line : harness::lines(record)) {
            std::vector<std::string> f = harness::split(line, ' ');
            if (line.rfind("  props ", 0) == 0 && f.size() == 5) {
                found.push_back("mode_obj_get_property: [" + f[1] + " " + f[2] + " " + f[3] + "] " + f[4]);
            } else if (line.rfind("  property ", 0) == 0) {
                found.push_back("get_property " + line.substr(11) + " 0");
            }
        }
        return joined(found);
    }

    // The record with the list addresses, which differ from run to run, masked.
    static std::string addresses_masked(const std::string& record) {
        return std::regex_replace(record, std::regex("(^|\n)  props ([0-9]+) [1-9][0-9]* [1-9][0-9]* "),
                                  "$1  props $2 ADDR ADDR ");
    }

    Case case_;
    std::string client_;
    std::string dir_;
};

// apps.NAME: an app row's runner on the emulated panel, both runs, with no
// guest; in the host build only (the programs are the host's).
class AppOnPanel : public testing::Test {
public:
    explicit AppOnPanel(Case c) : case_(std::move(c)) {}

    void TestBody() override {
        if (case_.arches != "all" && case_.arches != KBENCH_ARCH) {
            GTEST_SKIP() << case_.name << " runs on " << case_.arches << " only: cases.txt's comment says why";
        }
        if (harness::under_emulator() || std::string(TEST_PRELOAD_FIRST).find("tsan") != std::string::npos) {
            GTEST_SKIP() << "a real program is not run under an emulator or ThreadSanitizer";
        }
        if (case_.expect == "bench-only") {
            GTEST_SKIP() << case_.name << " does not start on the emulated panel: cases.txt's comment says why";
        }
        const std::string runner = judges::runner(case_.program);
        ASSERT_EQ(::access(runner.c_str(), R_OK), 0) << "no runner " << runner;
        const std::string dir = std::string(KBENCH_APPS_OUTPUT) + "/" + case_.name;
        const std::string emu = std::string(TEST_PRELOAD_FIRST).empty()
                                    ? harness::emu_library()
                                    : std::string(TEST_PRELOAD_FIRST) + " " + harness::emu_library();
        for (const char* run : {"native", "with"}) {
            const std::string command =
                "APP_WHERE=emulated APP_PRELOAD='" + emu + "' APP_LAUNCHER='" TEST_LAUNCHER "' APP_LIBRARY='" +
                std::string(harness::shim_library()) +
                "' APP_SH='" KBENCH_SH "' ASAN_OPTIONS=detect_leaks=0 " KBENCH_SH " '" + judges::runner("run-one") +
                "' " + run + " '" + runner + "' '" + dir + "/" + run + "'";
            judges::command_output(command);
        }
        judge_app_runs(dir, "emulated panel");
    }

private:
    Case case_;
};

const bool kRegistered = [] {
    for (const Case& c : judges::cases()) {
        testing::RegisterTest("kernel.bench", judges::test_name(c.name).c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              [c]() -> testing::Test* { return new BenchCase(c); });
    }
    for (const Case& c : judges::cases(true)) {
        if (c.kind == "app") {
            testing::RegisterTest("apps", judges::test_name(c.name).c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                  [c]() -> testing::Test* { return new AppOnPanel(c); });
        }
    }
    return true;
}();

}  // namespace
