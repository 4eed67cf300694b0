// The demonstration client on the emulated panel, with and without the
// library: what the client draws, what the panel's raster receives and what
// a person holding the device sees, read back from the PNG files.

#include "harness.h"
#include "png_reader.h"

#include <gtest/gtest.h>

#include <drm_mode.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

using harness::Options;
using harness::Outcome;
using picture::Corners;
using picture::kFlipped;
using picture::kMirrored;
using picture::kMirroredTurned90;
using picture::kTurned180;
using picture::kTurned270;
using picture::kTurned90;
using picture::kUpright;
using picture::Pictures;

namespace {

constexpr std::uint32_t kConsole = 0x0000aa;
constexpr Corners kConsoleOnly{kConsole, kConsole, kConsole, kConsole};

Outcome run_demo(const Pictures& pictures, bool shim, const std::string& console) {
    Options options;
    options.client = TEST_DEMO_CLIENT;
    options.shim = shim;
    options.boot = console;
    options.env = {{"OMAPEMU_PNG", pictures.path("panel.png")}, {"OMAPEMU_VIEW_PNG", pictures.path("view.png")}};
    return harness::run({"-o", pictures.path("client.png")}, options);
}

std::string size_of(const picture::Image& image) {
    return std::to_string(image.width) + "x" + std::to_string(image.height);
}

struct ShownCase {
    const char* name;
    bool shim;
    const char* console;
    const char* mode;  // the size the client reads and draws at
    Corners panel;     // the raster, as the panel's own rows receive it
    const char* panel_arrow;
    Corners view;  // what a person holding the device sees
    const char* view_arrow;
    bool recovered;  // the first SETCRTC refused for want of the turn, the second accepted
};

// Test names and messages show the case by its name.
void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

// Without the library the client draws for the panel's own portrait mode and
// its picture lands unturned, so a person sees it on its side. With it the
// client draws landscape, the raster receives that turned 270 degrees
// counter-clockwise, and a person sees it upright.
// On the console (a freshly booted device) the library's turn of the primary
// is refused at first, and its SETCRTC with it; the library takes the
// console's buffer off, turns the plane and sets the CRTC again.
const ShownCase kShown[] = {
    {"without", false, "none", "720x1280", kUpright, "up", kTurned90, "left", false},
    {"without_linear_console", false, "linear", "720x1280", kUpright, "up", kTurned90, "left", false},
    {"with", true, "none", "1280x720", kTurned270, "right", kUpright, "up", false},
    {"with_linear_console", true, "linear", "1280x720", kTurned270, "right", kUpright, "up", true},
    {"with_tiled_console", true, "tiled", "1280x720", kTurned270, "right", kUpright, "up", false},
};

class Shown : public ::testing::TestWithParam<ShownCase> {};

TEST_P(Shown, ClientPicturePanelRasterAndPersonsView) {
    const ShownCase& c = GetParam();
    Pictures pictures;
    Outcome r = run_demo(pictures, c.shim, c.console);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // The library's sign: its trace of the allocation it served.
    EXPECT_EQ(r.out.find("intercept create_dumb " + std::string(c.mode) + "x32\n") != std::string::npos, c.shim)
        << r.out;

    picture::Image client = picture::read_png(pictures.path("client.png"));
    EXPECT_EQ(size_of(client), c.mode);
    EXPECT_EQ(picture::corners(client), kUpright);
    EXPECT_EQ(picture::arrow(client), "up");

    picture::Image panel = picture::read_png(pictures.path("panel.png"));
    EXPECT_EQ(size_of(panel), "720x1280");
    EXPECT_EQ(picture::corners(panel), c.panel);
    EXPECT_EQ(picture::arrow(panel), c.panel_arrow);

    picture::Image view = picture::read_png(pictures.path("view.png"));
    EXPECT_EQ(size_of(view), "1280x720");
    EXPECT_EQ(picture::corners(view), c.view);
    EXPECT_EQ(picture::arrow(view), c.view_arrow);

    // The panel always received its own mode; the buffer honoured its pitch.
    auto sets = r.requests("MODE_SETCRTC");
    ASSERT_EQ(sets.size(), c.recovered ? 2U : 1U);
    for (const auto& set : sets) {
        EXPECT_EQ(set.num("hdisplay"), 720U);
        EXPECT_EQ(set.num("vdisplay"), 1280U);
    }
    EXPECT_EQ(sets[0].result, c.recovered ? "-1 ENOSPC" : "0");
    EXPECT_EQ(sets.back().result, "0");
    auto fbs = r.requests("MODE_ADDFB");
    ASSERT_EQ(fbs.size(), 1U);
    EXPECT_EQ(fbs[0].num("pitch"), c.shim ? 8192U * 4 : 720U * 4);
}

INSTANTIATE_TEST_SUITE_P(Demo, Shown, ::testing::ValuesIn(kShown),
                         [](const ::testing::TestParamInfo<ShownCase>& param) {
                             return std::string(param.param.name);
                         });

// A freshly booted device has the console's linear framebuffer on the
// primary plane: omapdrm refuses to rotate it, so the library's commit for
// that plane fails, and the client's landscape buffer cannot cover the
// portrait mode unrotated (ENOSPC). The library then takes the console's
// buffer off the plane, turns it to 270 and sets the CRTC again: the
// client's picture replaces the console, upright.
TEST(LinearConsole, TheClientsPictureReplacesItUpright) {
    Pictures pictures;
    Outcome r = run_demo(pictures, true, "linear");
    EXPECT_EQ(r.status, 0) << r.err;

    auto commits = r.requests("MODE_ATOMIC");
    ASSERT_EQ(commits.size(), 4U);
    EXPECT_EQ(commits[0].result, "-1 EINVAL");  // the primary plane, showing the console
    std::string primary = commits[0].fields["objs"];
    EXPECT_NE(r.out.find("rotate set for plane " + primary + " failed: -1 22\n"), std::string::npos) << r.out;
    for (std::size_t i = 1; i < commits.size(); ++i) {
        EXPECT_EQ(commits[i].result, "0");  // the overlay planes, showing nothing
        EXPECT_EQ(r.out.find("rotate set for plane " + commits[i].fields["objs"] + " failed"), std::string::npos);
    }
    EXPECT_NE(r.out.find("mode_setcrtc: 1280x720 780 1300\nsetcrtc refused: primary plane " + primary +
                         " was at rotation 1, turned to 270\n"),
              std::string::npos)
        << r.out;

    auto sets = r.requests("MODE_SETCRTC");
    ASSERT_EQ(sets.size(), 2U);
    EXPECT_EQ(sets[0].result, "-1 ENOSPC");
    EXPECT_EQ(sets[1].result, "0");
    EXPECT_EQ(picture::corners(picture::read_png(pictures.path("panel.png"))), kTurned270);
    EXPECT_EQ(picture::arrow(picture::read_png(pictures.path("view.png"))), "up");
}

// Booted without the console nothing sets a mode: the CRTC is off, its
// encoder drives nothing, and a client of the CRTC road finds no mode to
// take, with the library or without.
TEST(BootedWithoutConsole, TheCrtcRoadFindsNoMode) {
    for (bool shim : {true, false}) {
        SCOPED_TRACE(shim ? "with the library" : "without");
        Pictures pictures;
        Outcome r = run_demo(pictures, shim, "off");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("rotate_demo: no connected output"), std::string::npos) << r.err;
        EXPECT_TRUE(r.requests("MODE_SETCRTC").empty());
        EXPECT_EQ(picture::corners(picture::read_png(pictures.path("panel.png"))), Corners{});
    }
}

// The primary plane's rotation as the kernel means it, composed onto the
// panel: reflect-x mirrors the buffer's columns, reflect-y its rows, then
// rotate-N turns it N degrees counter-clockwise. The client reads the CRTC's
// mode (with the library, exchanged: 1280x720) and sets it back; the buffer
// is as wide as the mode turned by the rotation.
struct RotationCase {
    const char* name;
    unsigned rotation;
    const char* format;
    Corners panel;
};

// Test names and messages show the case by its name.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

const RotationCase kRotations[] = {
    {"rotate_0", DRM_MODE_ROTATE_0, "xrgb8888", kUpright},
    {"rotate_90", DRM_MODE_ROTATE_90, "xrgb8888", kTurned90},
    {"rotate_180", DRM_MODE_ROTATE_180, "xrgb8888", kTurned180},
    {"rotate_270", DRM_MODE_ROTATE_270, "xrgb8888", kTurned270},
    {"reflect_x", DRM_MODE_ROTATE_0 | DRM_MODE_REFLECT_X, "xrgb8888", kMirrored},
    {"reflect_y", DRM_MODE_ROTATE_0 | DRM_MODE_REFLECT_Y, "xrgb8888", kFlipped},
    {"rotate_90_reflect_x", DRM_MODE_ROTATE_90 | DRM_MODE_REFLECT_X, "xrgb8888", kMirroredTurned90},
    {"rotate_270_rgb565", DRM_MODE_ROTATE_270, "rgb565", kTurned270},
};

class Rotation : public ::testing::TestWithParam<RotationCase> {};

Outcome show(const Pictures& pictures, bool shim, unsigned rotation, const char* width, const char* height,
             const char* format, const char* layout) {
    Options options;
    options.client = TEST_PANEL_CLIENT;
    options.shim = shim;
    // After a client: the CRTC on, nothing shown, the client's rotation its own to set.
    options.boot = "none";
    options.env = {{"OMAPEMU_PNG", pictures.path("panel.png")}};
    return harness::run({"show", std::to_string(rotation), width, height, format, layout}, options);
}

TEST_P(Rotation, ThePanelShowsTheBufferTurnedAsTheKernelMeansIt) {
    const RotationCase& c = GetParam();
    bool quarter = (c.rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) != 0;
    Pictures pictures;
    Outcome r = show(pictures, true, c.rotation, quarter ? "1280" : "720", quarter ? "720" : "1280", c.format, "tiled");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.shim_active()) << r.err;
    // The client set the landscape mode it read; the device got its own.
    EXPECT_NE(r.out.find("mode_setcrtc: 1280x720"), std::string::npos) << r.out;
    // The framebuffer described back as it was made, with a handle of its own.
    auto fb = r.report("getfb");
    bool rgb565 = std::string(c.format) == "rgb565";
    EXPECT_EQ(fb["width"], quarter ? "1280" : "720");
    EXPECT_EQ(fb["pitch"], rgb565 ? "16384" : "32768");
    EXPECT_EQ(fb["bpp"], rgb565 ? "16" : "32");
    EXPECT_EQ(fb["depth"], rgb565 ? "16" : "24");
    EXPECT_NE(fb["handle"], "0");
    EXPECT_EQ(r.report("rotation")["ret"], "0") << r.err;
    EXPECT_EQ(r.report("setcrtc")["ret"], "0") << r.err;
    auto scanouts = r.requests("scanout");
    ASSERT_FALSE(scanouts.empty());
    EXPECT_EQ(scanouts.back().num("rotation"), c.rotation);
    picture::Image panel = picture::read_png(pictures.path("panel.png"));
    EXPECT_EQ(size_of(panel), "720x1280");
    EXPECT_EQ(picture::corners(panel), c.panel);
}

INSTANTIATE_TEST_SUITE_P(Scanout, Rotation, ::testing::ValuesIn(kRotations),
                         [](const ::testing::TestParamInfo<RotationCase>& param) {
                             return std::string(param.param.name);
                         });

// A client that draws after showing the buffer tells the device with
// DIRTYFB, and the panel shows what it drew.
TEST(Scanout, DrawingAfterShowingAppearsOnDirtyFb) {
    for (bool shim : {true, false}) {
        SCOPED_TRACE(shim ? "with the library" : "without");
        Pictures pictures;
        Options options;
        options.client = TEST_PANEL_CLIENT;
        options.shim = shim;
        options.boot = "none";
        options.env = {{"OMAPEMU_PNG", pictures.path("panel.png")}};
        Outcome r = harness::run(
            {"show", std::to_string(DRM_MODE_ROTATE_270), "1280", "720", "xrgb8888", "tiled", "late"}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.shim_active(), shim);
        EXPECT_EQ(r.report("dirtyfb")["ret"], "0");
        auto dirty = r.requests("MODE_DIRTYFB");
        ASSERT_EQ(dirty.size(), 1U);
        EXPECT_EQ(dirty[0].result, "0");
        // Composed at SETCRTC (an empty buffer) and again at DIRTYFB.
        EXPECT_EQ(r.requests("scanout").size(), 2U);
        EXPECT_EQ(picture::corners(picture::read_png(pictures.path("panel.png"))), kTurned270);
        // With the library the client read, and set, the landscape mode.
        EXPECT_EQ(r.out.find("mode_setcrtc: 1280x720") != std::string::npos, shim) << r.out;
    }
}

// An atomic client's modeset: the connector attached, the CRTC given a
// mode blob and turned on, the primary plane given the buffer, in one
// commit; and the core's refusals. The library, which only traces the
// property queries here, changes nothing of it.
struct ModesetCase {
    const char* fault;
    const char* commit;  // the commit's result as libdrm returns it
    bool shown;          // the buffer is on the panel afterwards
    bool crtc_on;        // the CRTC has a mode afterwards: a refused commit changed nothing
};

void PrintTo(const ModesetCase& c, std::ostream* os) { *os << c.fault; }

// The CRTC starts with the panel's mode, as a client leaves it; the first
// two mistakes are made after turning everything off.
const ModesetCase kModesets[] = {
    {"none", "0", true, true},
    {"on-off", "0", false, false},
    {"no-allow-modeset", "-22", false, false},
    {"active-without-mode", "-22", false, false},
    {"short-blob", "-22", false, true},
    {"landscape-mode", "-22", false, true},
    {"detached-connector", "-22", false, true},
    {"out-fence", "-22", false, true},
    {"dpms", "-22", false, true},
};

class Modeset : public ::testing::TestWithParam<ModesetCase> {};

TEST_P(Modeset, AtomicModesetOfTheConnectorsMode) {
    const ModesetCase& c = GetParam();
    for (bool shim : {true, false}) {
        SCOPED_TRACE(shim ? "with the library" : "without");
        Pictures pictures;
        Options options;
        options.client = TEST_PANEL_CLIENT;
        options.shim = shim;
        options.boot = "none";
        options.env = {{"OMAPEMU_PNG", pictures.path("panel.png")}};
        Outcome r = harness::run({"modeset", c.fault}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.shim_active(), shim);
        EXPECT_EQ(r.out.find("mode_obj_get_property:") != std::string::npos, shim) << r.out;
        EXPECT_EQ(r.report("commit")["ret"], c.commit) << r.err;
        auto crtc = r.report("crtc");
        EXPECT_EQ(crtc["mode_valid"], c.crtc_on ? "1" : "0") << r.err;
        // The CRTC's MODE_ID reads back as the client's own blob.
        EXPECT_EQ(crtc["mode_id_is_blob"], c.shown ? "1" : "0");
        picture::Image panel = picture::read_png(pictures.path("panel.png"));
        EXPECT_EQ(size_of(panel), "720x1280");
        EXPECT_EQ(picture::corners(panel), c.shown ? kUpright : Corners{});
    }
}

INSTANTIATE_TEST_SUITE_P(Atomic, Modeset, ::testing::ValuesIn(kModesets),
                         [](const ::testing::TestParamInfo<ModesetCase>& param) {
                             std::string name = param.param.fault;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

struct RefusedCase {
    const char* name;
    unsigned rotation;
    const char* width;
    const char* height;
    const char* layout;
    const char* setcrtc_errno;
    bool recovered;  // with the library: refused for want of the turn, which it puts back
};

// Test names and messages show the case by its name.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// What the driver and the core refuse: a buffer that, turned, does not
// cover the mode (ENOSPC), and any rotation of a buffer not in the TILER
// (EINVAL); the panel keeps showing what it showed (nothing here). With the
// library a landscape buffer refused on a plane without its turn is shown
// after all, the plane turned.
const RefusedCase kRefused[] = {
    {"unturned_landscape_buffer", DRM_MODE_ROTATE_0, "1280", "720", "tiled", "ENOSPC", true},
    {"turned_portrait_buffer", DRM_MODE_ROTATE_90, "720", "1280", "tiled", "ENOSPC", false},
    {"rotated_linear_buffer", DRM_MODE_ROTATE_270, "1280", "720", "linear", "EINVAL", false},
    {"reflected_linear_buffer", DRM_MODE_ROTATE_0 | DRM_MODE_REFLECT_Y, "720", "1280", "linear", "EINVAL", false},
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, SetCrtcIsRefusedAndThePanelStaysDark) {
    const RefusedCase& c = GetParam();
    for (bool shim : {true, false}) {
        SCOPED_TRACE(shim ? "with the library" : "without");
        Pictures pictures;
        Outcome r = show(pictures, shim, c.rotation, c.width, c.height, "xrgb8888", c.layout);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.shim_active(), shim);
        // The device got the panel's own mode either way: exchanged back by
        // the library from the landscape one the client read, or as read.
        EXPECT_EQ(r.out.find("mode_setcrtc: 1280x720") != std::string::npos, shim) << r.out;
        bool recovered = shim && c.recovered;
        auto sets = r.requests("MODE_SETCRTC");
        ASSERT_EQ(sets.size(), recovered ? 2U : 1U);
        EXPECT_EQ(sets[0].num("hdisplay"), 720U);
        EXPECT_EQ(sets[0].result, std::string("-1 ") + c.setcrtc_errno);
        EXPECT_EQ(r.report("setcrtc")["ret"] == "0", recovered);
        EXPECT_EQ(r.requests("scanout").empty(), !recovered);
        picture::Image panel = picture::read_png(pictures.path("panel.png"));
        EXPECT_EQ(size_of(panel), "720x1280");
        EXPECT_EQ(picture::corners(panel), recovered ? kTurned270 : Corners{});
    }
}

INSTANTIATE_TEST_SUITE_P(Scanout, Refused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
