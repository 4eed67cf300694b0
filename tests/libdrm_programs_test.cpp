// libdrm's own listing programs, unchanged, on the emulated panel: proptest
// and modetest from Debian's libdrm-tests, run through tiler-shim (on armhf
// and under the sanitizers the library is preloaded by the harness, as the
// launcher cannot put itself in front of qemu or the sanitizer runtime).
//
// The library's property trace must be exactly what the requests libdrm
// made imply, and every request must reach the device as it does without
// the library.

#include "harness.h"
#include "png_reader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <drm_mode.h>
#include <unistd.h>

using harness::Options;
using harness::Outcome;

namespace {

bool launcher_usable() { return !harness::under_emulator() && std::string(TEST_PRELOAD_FIRST).empty(); }

struct ProgramCase {
    const char* name;
    const char* program;  // TEST_MODETEST or TEST_PROPTEST
    std::vector<std::string> args;
    const char* console;
    const char* listed;  // a line of the program's output that shows it did its work
};

// Test names and messages show the case by its name.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

const ProgramCase kPrograms[] = {
    {"proptest", TEST_PROPTEST, {"-M", "omapdrm"}, "none", "Connector "},
    {"modetest_everything", TEST_MODETEST, {"-M", "omapdrm"}, "tiled", "Frame buffers:"},
    {"modetest_connectors", TEST_MODETEST, {"-M", "omapdrm", "-c"}, "none", "Connectors:"},
    {"modetest_encoders", TEST_MODETEST, {"-M", "omapdrm", "-e"}, "none", "Encoders:"},
    {"modetest_pipes", TEST_MODETEST, {"-M", "omapdrm", "-p"}, "linear", "CRTCs:"},
    {"modetest_atomic_pipes", TEST_MODETEST, {"-M", "omapdrm", "-a", "-p"}, "none", "MODE_ID:"},
    {"modetest_framebuffers", TEST_MODETEST, {"-M", "omapdrm", "-f"}, "linear", "Frame buffers:"},
};

// all: with ROTATE_ALL on, by the launcher's --all where the launcher runs;
// else off, by its --crtc-only.
// options: the device's further settings and when to end the program.
Outcome run_program(const ProgramCase& c, bool shim, const std::string& png = "", bool all = false,
                    Options options = {}) {
    // Leaks of libdrm's programs themselves are not this project's to find.
    options.env.insert(options.env.end(), {{"OMAPEMU_CONSOLE", c.console}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    if (!png.empty()) {
        options.env.emplace_back("OMAPEMU_PNG", png);
    }
    std::vector<std::string> args = c.args;
    if (shim && launcher_usable()) {
        // tiler-shim --all|--crtc-only PROGRAM ARGS..., the device already in
        // LD_PRELOAD.
        options.client = TEST_LAUNCHER;
        options.shim = false;
        args.insert(args.begin(), {all ? "--all" : "--crtc-only", c.program});
    } else {
        if (all) {
            options.env.emplace_back("ROTATE_ALL", "1");
        }
        options.client = c.program;
        options.shim = shim;
    }
    return harness::run(args, options);
}

// What the library prints for the property requests the device received:
// for each OBJ_GETPROPERTIES a header with the count the device answered and
// the two list addresses, then, when it succeeded, one line per listed entry; for each
// GETPROPERTY the property's name.
struct Expected {
    std::vector<std::string> lines;
    std::vector<std::size_t> entries;  // after header i, this many entry lines
};

Expected implied_trace(const Outcome& r) {
    Expected e;
    for (const auto& request : r.requests()) {
        if (request.name == "MODE_OBJ_GETPROPERTIES") {
            unsigned long long asked = request.num("count_props");
            unsigned long long count = request.has("out_count_props") ? request.num("out_count_props") : asked;
            unsigned long long ids = request.num("props_ptr");
            unsigned long long values = request.num("prop_values_ptr");
            e.lines.push_back("mode_obj_get_property: [" + std::to_string(count) + " " + std::to_string(ids) + " " +
                              std::to_string(values) + "]");
            bool listed = request.result == "0" && ids != 0 && values != 0;
            e.entries.push_back(listed ? std::min(asked, count) : 0);
        } else if (request.name == "MODE_GETPROPERTY") {
            e.lines.push_back("get_property " + harness::unescaped(request.fields.at("out_name")));
            e.entries.push_back(0);
        }
    }
    return e;
}

// The library's property lines out of the program's own output.
struct Traced {
    std::vector<std::string> lines;
    std::vector<std::size_t> entries;
};

Traced traced_properties(const std::string& out) {
    static const std::regex kEntry("^       [0-9]+: [0-9]+$");
    Traced t;
    for (const std::string& line : harness::lines(out)) {
        if (line.rfind("mode_obj_get_property: [", 0) == 0 || line.rfind("get_property ", 0) == 0) {
            t.lines.push_back(line);
            t.entries.push_back(0);
        } else if (std::regex_match(line, kEntry) && !t.entries.empty()) {
            ++t.entries.back();
        }
    }
    return t;
}

// The record with the addresses of the client's lists left out: they differ
// from run to run.
std::vector<std::string> without_addresses(const std::vector<std::string>& record) {
    static const std::regex kAddress("(_ptr)=[0-9]+");
    std::vector<std::string> out;
    for (const std::string& line : record) {
        out.push_back(std::regex_replace(line, kAddress, "$1=ADDR"));
    }
    return out;
}

class Program : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Program, CompletesWithTheTraceItsRequestsImplyAndRequestsUnchanged) {
    const ProgramCase& c = GetParam();
    if (::access(c.program, X_OK) != 0) {
        GTEST_SKIP() << c.program << " is not there (Debian's libdrm-tests for this architecture)";
    }
    Outcome r = run_program(c, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.listed), std::string::npos) << r.out;

    Expected expected = implied_trace(r);
    Traced traced = traced_properties(r.out);
    // The library's sign: it traced the property requests, and there were some.
    ASSERT_FALSE(expected.lines.empty());
    EXPECT_EQ(traced.lines, expected.lines);
    EXPECT_EQ(traced.entries, expected.entries);

    Outcome plain = run_program(c, false);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(traced_properties(plain.out).lines.empty()) << plain.out;
    EXPECT_EQ(without_addresses(r.record), without_addresses(plain.record));
}

INSTANTIATE_TEST_SUITE_P(Libdrm, Program, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<ProgramCase>& param) {
                             return std::string(param.param.name);
                         });

// What the library adapts shows in modetest's own listing: the CRTC's mode
// as the client reads it is exchanged, the one the device keeps is not.
TEST(LibdrmModetest, ListsTheExchangedCrtcModeOnlyWithTheLibrary) {
    const ProgramCase& pipes = kPrograms[4];
    if (::access(pipes.program, X_OK) != 0) {
        GTEST_SKIP() << pipes.program << " is not there";
    }
    Outcome with = run_program(pipes, true);
    Outcome without = run_program(pipes, false);
    ASSERT_EQ(with.status, 0) << with.err;
    ASSERT_EQ(without.status, 0) << without.err;
    EXPECT_NE(with.out.find("mode_getcrtc: 720x1280 780 1300"), std::string::npos) << with.out;
    std::regex crtc_line("\n[0-9]+\t[0-9]+\t\\(0,0\\)\t\\(([0-9]+x[0-9]+)\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(with.out, m, crtc_line)) << with.out;
    EXPECT_EQ(m[1], "1280x720");
    ASSERT_TRUE(std::regex_search(without.out, m, crtc_line)) << without.out;
    EXPECT_EQ(m[1], "720x1280");
}

// The framebuffer list of the resources holds the caller's own framebuffers
// only: modetest, which made none, lists none, not the console's on the panel.
TEST(LibdrmModetest, ListsNoFramebufferOfTheConsole) {
    const ProgramCase& framebuffers = kPrograms[6];
    if (::access(framebuffers.program, X_OK) != 0) {
        GTEST_SKIP() << framebuffers.program << " is not there";
    }
    for (bool shim : {true, false}) {
        Outcome r = run_program(framebuffers, shim);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Frame buffers:\nid\tsize\tpitch\n\n"), std::string::npos) << r.out;
        EXPECT_TRUE(r.requests("MODE_GETFB").empty());
        // The console's framebuffer is there all the same, on the CRTC.
        auto crtcs = r.requests("MODE_GETCRTC");
        ASSERT_FALSE(crtcs.empty());
        EXPECT_NE(crtcs[0].num("out_fb_id"), 0U);
        EXPECT_EQ(r.out.find("mode_obj_get_property:") != std::string::npos, shim);
    }
}

// modetest -a -r: an atomic modeset of the preferred mode with its test
// pattern (SMPTE bars, a 75% white bar first) on the primary plane.
TEST(LibdrmModetest, AtomicModesetShowsItsPattern) {
    if (::access(TEST_MODETEST, X_OK) != 0) {
        GTEST_SKIP() << TEST_MODETEST << " is not there";
    }
    picture::Pictures pictures;
    const std::string png = pictures.path("panel.png");
    ProgramCase preferred{"modetest_preferred", TEST_MODETEST, {"-M", "omapdrm", "-a", "-r"}, "none", ""};
    for (bool shim : {false, true}) {
        SCOPED_TRACE(shim ? "with the library" : "without");
        ::unlink(png.c_str());
        Outcome r = run_program(preferred, shim, png);
        EXPECT_EQ(r.out.find("intercept create_dumb 720x1280x32") != std::string::npos, shim) << r.out;
        auto commits = r.requests("MODE_ATOMIC");
        ASSERT_FALSE(commits.empty());
        EXPECT_EQ(commits.back().num("flags"), static_cast<unsigned>(DRM_MODE_ATOMIC_ALLOW_MODESET));
        // With the library modetest centres its portrait plane in the
        // landscape mode GETCRTC gives it: the plane reaches past the
        // panel's mode, which omapdrm refuses, and modetest fails.
        if (shim) {
            EXPECT_NE(r.status, 0);
            EXPECT_EQ(commits.back().result, "-1 EINVAL");
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(commits.back().result, "0");
        picture::Image panel = picture::read_png(png);
        ASSERT_EQ(panel.width, 720U);
        EXPECT_EQ(panel.at(10, 10), 0xc0c0c0U);
    }
}

// modetest -s takes its mode from the connector's list, which the library
// leaves as the panel has it; so only without the library does its mode set
// reach the panel. With it the library exchanges that portrait mode into a
// landscape one the panel refuses, and modetest reports the failure.
TEST(LibdrmModetest, SettingTheConnectorsOwnModeWorksOnlyWithoutTheLibrary) {
    ProgramCase set{"modetest_set", TEST_MODETEST, {"-M", "omapdrm", "-s", "", "-F", "plain"}, "none", ""};
    if (::access(set.program, X_OK) != 0) {
        GTEST_SKIP() << set.program << " is not there";
    }
    Outcome plain = run_program({"ids", TEST_MODETEST, {"-M", "omapdrm", "-c"}, "none", ""}, false);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(plain.out, m, std::regex("\n([0-9]+)\t[0-9]+\tconnected"))) << plain.out;
    set.args[3] = m[1].str() + ":720x1280";

    Outcome without = run_program(set, false);
    ASSERT_EQ(without.status, 0) << without.err;
    auto sets = without.requests("MODE_SETCRTC");
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_EQ(sets[0].result, "0");
    EXPECT_EQ(without.requests("MODE_SETGAMMA").at(0).result, "0");
    EXPECT_FALSE(without.requests("scanout").empty());

    Outcome with = run_program(set, true);
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_NE(with.out.find("mode_setcrtc: 720x1280 780 1300"), std::string::npos) << with.out;
    sets = with.requests("MODE_SETCRTC");
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_EQ(sets[0].num("hdisplay"), 1280U);
    EXPECT_EQ(sets[0].result, "-1 EINVAL");
    EXPECT_NE(with.err.find("failed to set mode: Invalid argument"), std::string::npos) << with.err;
}

// The connector's, the CRTC's and the primary plane's ids, as modetest lists them.
struct Pipe {
    std::string connector;
    std::string crtc;
    std::string plane;
};

Pipe find_pipe() {
    Outcome listed = run_program({"ids", TEST_MODETEST, {"-M", "omapdrm", "-c", "-p"}, "none", ""}, false);
    std::smatch connector;
    std::smatch crtc;
    std::smatch plane;
    EXPECT_TRUE(std::regex_search(listed.out, connector, std::regex("\n([0-9]+)\t[0-9]+\tconnected")));
    EXPECT_TRUE(std::regex_search(listed.out, crtc, std::regex("CRTCs:\nid[^\n]*\n([0-9]+)\t")));
    EXPECT_TRUE(std::regex_search(listed.out, plane, std::regex("Planes:\nid[^\n]*\n([0-9]+)\t")));
    return {connector[1].str(), crtc[1].str(), plane[1].str()};
}

// With ROTATE_ALL the connector lists the landscape mode, and modetest's
// mode set by its name reaches the panel as the panel's own, on the plane
// turned 270 degrees; with atomic requests the plane's rectangle too.
TEST(LibdrmModetest, WithTheSettingTheConnectorsLandscapeModeIsShown) {
    if (::access(TEST_MODETEST, X_OK) != 0) {
        GTEST_SKIP() << TEST_MODETEST << " is not there";
    }
    const Pipe pipe = find_pipe();
    ASSERT_FALSE(pipe.connector.empty() || pipe.crtc.empty() || pipe.plane.empty());
    const std::string mode = pipe.connector + ":1280x720";

    Outcome listed = run_program({"connectors", TEST_MODETEST, {"-M", "omapdrm", "-c"}, "none", ""}, true, "", true);
    EXPECT_NE(listed.out.find("#0 1280x720 60.00 1280 "), std::string::npos) << listed.out;

    Outcome legacy = run_program({"set", TEST_MODETEST, {"-M", "omapdrm", "-s", mode}, "none", ""}, true, "", true);
    ASSERT_EQ(legacy.status, 0) << legacy.err;
    EXPECT_EQ(legacy.err.find("failed"), std::string::npos) << legacy.err;
    auto sets = legacy.requests("MODE_SETCRTC");
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_EQ(sets[0].num("hdisplay"), 720U);
    EXPECT_EQ(sets[0].result, "0");
    auto shown = legacy.requests("scanout");
    ASSERT_GE(shown.size(), 2U);
    EXPECT_EQ(shown[shown.size() - 2].fields.at("active") + " " + shown[shown.size() - 2].fields.at("rotation"),
              "1 0x8");

    const std::string plane = pipe.plane + "@" + pipe.crtc + ":1280x720";
    Outcome atomic = run_program(
        {"atomic set", TEST_MODETEST, {"-M", "omapdrm", "-a", "-s", mode, "-P", plane}, "none", ""}, true, "", true);
    ASSERT_EQ(atomic.status, 0) << atomic.err;
    std::vector<harness::Request> modesets;
    for (const harness::Request& commit : atomic.requests("MODE_ATOMIC")) {
        if ((commit.num("flags") & DRM_MODE_ATOMIC_ALLOW_MODESET) != 0) {
            modesets.push_back(commit);
        }
    }
    ASSERT_FALSE(modesets.empty()) << atomic.err;
    EXPECT_EQ(modesets[0].result, "0");
    // The plane covers the panel: CRTC_X, CRTC_Y, CRTC_W, CRTC_H, the
    // source rectangle still the landscape framebuffer's.
    EXPECT_NE(modesets[0].fields.at("values").find(",0,0,720,1280,0,0,83886080,47185920"), std::string::npos)
        << modesets[0].fields.at("values");
    for (const harness::Request& blob : atomic.requests("MODE_CREATEPROPBLOB")) {
        EXPECT_EQ(blob.num("hdisplay"), 720U);
    }
    EXPECT_EQ(
        atomic.requests("scanout").size() >= 2 ? atomic.requests("scanout").rbegin()[1].fields.at("rotation") : "",
        "0x8");
}

// modetest's default pattern at 1280x720 as libdrm's util/pattern.c draws
// it: seven bars over the top two thirds (75% grey first, blue last), the
// reversed blue, black, magenta row below them, then in-phase, super white
// and quadrature at the bottom left. Points well inside each area, apart
// enough that a turned or mirrored picture fails.
struct Probe {
    unsigned x;
    unsigned y;
    std::uint32_t colour;
};
constexpr Probe kPattern[] = {
    {91, 240, 0xc0c0c0},  {640, 240, 0x00c000}, {1189, 240, 0x0000c0}, {91, 520, 0x0000c0},
    {457, 520, 0xc000c0}, {114, 640, 0x00214c}, {343, 640, 0xffffff},  {571, 640, 0x32006a},
};

std::string rgb(std::uint32_t colour) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", static_cast<unsigned>(colour));
    return text;
}

void expect_pattern(const picture::Image& image) {
    ASSERT_EQ(image.width, 1280U);
    ASSERT_EQ(image.height, 720U);
    for (const Probe& p : kPattern) {
        EXPECT_EQ(rgb(image.at(p.x, p.y)), rgb(p.colour)) << "at " << p.x << "," << p.y;
    }
}

// The two ways to show the pattern on the connector's landscape mode: the
// mode by name, and the atomic mode with the primary plane covering it.
// modetest then waits for a key before it turns the CRTC off; it is ended
// there, once the request that showed the pattern is in the record.
struct PatternCase {
    const char* name;
    bool atomic;
    const char* shown;  // the record's line of that request
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

const PatternCase kPatternCases[] = {
    {"legacy", false, "^MODE_SETGAMMA .* -> 0$"},
    {"atomic", true, "^MODE_ATOMIC .*flags=0x400 .* -> 0$"},
};

class ModetestPattern : public ::testing::TestWithParam<PatternCase> {};

// With the setting on, the person's view on the portrait panel is the
// picture modetest shows on a native landscape panel without the library,
// pixel for pixel; with it off the landscape mode is not listed and
// modetest gives up before it sets any mode.
TEST_P(ModetestPattern, UprightInThePersonsViewWithTheSettingOnly) {
    const PatternCase& c = GetParam();
    if (::access(TEST_MODETEST, X_OK) != 0) {
        GTEST_SKIP() << TEST_MODETEST << " is not there";
    }
    const Pipe pipe = find_pipe();
    ASSERT_FALSE(pipe.connector.empty() || pipe.crtc.empty() || pipe.plane.empty());
    ProgramCase program{c.name, TEST_MODETEST, {"-M", "omapdrm", "-s", pipe.connector + ":1280x720"}, "none", ""};
    if (c.atomic) {
        program.args.insert(program.args.begin() + 2, "-a");
        program.args.insert(program.args.end(), {"-P", pipe.plane + "@" + pipe.crtc + ":1280x720"});
    }
    picture::Pictures pictures;
    auto settings = [&](const std::string& panel, const std::string& name, bool wait) {
        Options options;
        options.env = {{"OMAPEMU_PANEL", panel},
                       {"OMAPEMU_PNG", pictures.path(name + ".png")},
                       {"OMAPEMU_VIEW_PNG", pictures.path(name + "-view.png")}};
        options.kill_at = wait ? c.shown : "";
        return options;
    };

    Outcome native = run_program(program, false, "", false, settings("1280x720", "native", true));
    EXPECT_EQ(native.status, 128 + SIGKILL) << native.err;
    picture::Image native_panel = picture::read_png(pictures.path("native.png"));
    expect_pattern(native_panel);

    Outcome on = run_program(program, true, "", true, settings("720x1280", "on", true));
    EXPECT_EQ(on.status, 128 + SIGKILL) << on.err;
    EXPECT_EQ(on.err.find("failed"), std::string::npos) << on.err;
    // The library's sign: modetest's dumb buffer served as a tiled one (its
    // output, buffered when it is killed, is lost).
    EXPECT_TRUE(on.requests("MODE_CREATE_DUMB").empty());
    auto tiled = on.requests("OMAP_GEM_NEW");
    ASSERT_FALSE(tiled.empty());
    EXPECT_EQ(tiled[0].num("height"), 720U);
    EXPECT_EQ(picture::read_png(pictures.path("on.png")).width, 720U);
    picture::Image view = picture::read_png(pictures.path("on-view.png"));
    expect_pattern(view);
    EXPECT_TRUE(view.pixels == native_panel.pixels) << "the person's view differs from the native panel's picture";

    // Nothing to look at: modetest reads the end of its input and ends.
    Outcome off = run_program(program, true, "", false, settings("720x1280", "off", false));
    EXPECT_NE(off.err.find("failed to find mode \"1280x720\" for connector " + pipe.connector), std::string::npos)
        << off.err;
    EXPECT_TRUE(off.requests("MODE_SETCRTC").empty());
    for (const harness::Request& commit : off.requests("MODE_ATOMIC")) {
        if ((commit.num("flags") & DRM_MODE_ATOMIC_ALLOW_MODESET) != 0) {
            EXPECT_NE(commit.result, "0");
        }
    }
    EXPECT_TRUE(off.requests("scanout").empty());
}

INSTANTIATE_TEST_SUITE_P(LibdrmModetest, ModetestPattern, ::testing::ValuesIn(kPatternCases),
                         [](const ::testing::TestParamInfo<PatternCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
