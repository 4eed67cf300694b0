// Double-buffered clients on the emulated panel: page flips, atomic commits
// with events, vblank waits, the events read after poll and select, planes
// that cover part of the CRTC, and mpv's drm output. The device must answer
// as the kernel's DRM core and omapdrm do, or a client that works here may
// fail on the device.

#include "client_test.h"
#include "png_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <drm_mode.h>
#include <unistd.h>

using harness::Options;
using harness::Outcome;

namespace {

using client_test::text;

// The device alone: these are its rules, not the library's. At 10 frames a
// second a request that must fall within one frame does so under qemu too.
class Flip : public client_test::ClientTest {
protected:
    Outcome launch(const std::string& scenario, Options options = {}) {
        options.shim = false;
        options.env.emplace_back("OMAPEMU_REFRESH", "10");
        return ClientTest::launch({scenario}, options);
    }
};

const char* flip_client() { return TEST_FLIP_CLIENT; }
const char* flip_client_time64() { return TEST_FLIP_CLIENT_T64; }

void expect_result(const Outcome& r, const char* what, int error) {
    auto report = r.report(what);
    EXPECT_EQ(report["ret"], error == 0 ? "0" : "-1") << what;
    EXPECT_EQ(report["errno"], text(error)) << what;
}

// One flip at a time, its event read once poll says there is one, and the
// kernel's refusals: another format EINVAL, a buffer too small for the
// plane's source ENOSPC, no such buffer ENOENT, an unknown flag EINVAL, and
// omapdrm's rotated plane with a linear buffer EINVAL.
TEST_P(Flip, LegacyFlipsSendOneEventEachAndRefuseWhatTheKernelRefuses) {
    Outcome r = launch("legacy");
    expect_result(r, "setcrtc", 0);
    expect_result(r, "flip", 0);
    expect_result(r, "flip-again", EBUSY);
    EXPECT_EQ(r.report("poll")["ready"], "1");
    EXPECT_EQ(r.report("poll")["revents"], "0x1");
    auto events = r.reports("event");
    ASSERT_EQ(events.size(), 1U) << r.err;
    EXPECT_EQ(events[0]["type"], "flip");
    EXPECT_EQ(events[0]["user_data"], "7");
    EXPECT_EQ(events[0]["time"], "set");
    EXPECT_EQ(events[0]["crtc"], r.requests("MODE_PAGE_FLIP")[0].fields.at("crtc_id"));
    // The record has the event the device sent, as the client read it.
    auto sent = r.requests("event");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].fields.at("user_data"), "7");
    EXPECT_EQ(sent[0].fields.at("sequence"), events[0]["sequence"]);
    EXPECT_EQ(r.report("read")["errno"], text(EAGAIN));
    expect_result(r, "flip-format", EINVAL);
    expect_result(r, "flip-small", ENOSPC);
    expect_result(r, "flip-missing", ENOENT);
    expect_result(r, "flip-flags", EINVAL);
    expect_result(r, "rotate", 0);
    expect_result(r, "flip-linear-rotated", EINVAL);
    expect_result(r, "flip-tiled-rotated", 0);
    expect_result(r, "dpms-off", 0);
    expect_result(r, "flip-dark", EINVAL);
    expect_result(r, "dark-commit", 0);
    expect_result(r, "dark-commit-again", 0);
}

TEST_P(Flip, VblankWaitsCountAndSendTheirEvent) {
    Outcome r = launch("vblank");
    expect_result(r, "query", 0);
    EXPECT_EQ(r.report("wait")["ret"], "0");
    EXPECT_EQ(r.report("wait")["advanced"], "1");
    EXPECT_EQ(r.report("wait-event")["ret"], "0");
    EXPECT_EQ(r.report("select")["readable"], "1");
    auto events = r.reports("event");
    ASSERT_EQ(events.size(), 1U) << r.err;
    EXPECT_EQ(events[0]["type"], "vblank");
    EXPECT_EQ(events[0]["user_data"], "9");
    EXPECT_EQ(events[0]["sequence"], r.report("wanted")["sequence"]);
    expect_result(r, "second-crtc", EINVAL);
    expect_result(r, "off", 0);
    expect_result(r, "query-off", EINVAL);
    // omapdrm on OMAP4 enables the CRTC, waits for that vblank, then commits
    // the planes and waits for theirs before SETCRTC returns.
    expect_result(r, "on", 0);
    EXPECT_EQ(r.report("on-query")["ret"], "0");
    EXPECT_GE(std::stoul(r.report("on-query")["advanced"]), 2UL);
}

TEST_P(Flip, AtomicCommitsSendTheirEventWithTheClientsData) {
    Outcome r = launch("atomic");
    expect_result(r, "commit", 0);
    expect_result(r, "commit-off-crtc", 0);
    expect_result(r, "event-off-crtc", EINVAL);
    expect_result(r, "commit-again", EBUSY);
    auto events = r.reports("event");
    ASSERT_EQ(events.size(), 1U) << r.err;
    EXPECT_EQ(events[0]["type"], "flip");
    EXPECT_EQ(events[0]["user_data"], "42");
    expect_result(r, "overlay-on", 0);
    expect_result(r, "overlay-off", 0);
    expect_result(r, "held", EBUSY);
    expect_result(r, "held-blocking", 0);
    EXPECT_EQ(r.report("poll-after")["ready"], "0");
}

// The injected failure reaches the request like any other, and the record
// shows what the kernel received.
TEST_P(Flip, InjectedFlipFailuresReachTheClient) {
    Options options;
    options.env = {{"OMAPEMU_FAIL", "MODE_PAGE_FLIP=EBUSY*1"}};
    Outcome r = launch("legacy", options);
    expect_result(r, "flip", EBUSY);
    auto flips = r.requests("MODE_PAGE_FLIP");
    ASSERT_FALSE(flips.empty());
    EXPECT_EQ(flips[0].result, "-1 EBUSY injected");
    EXPECT_EQ(flips[0].num("user_data"), 7U);
    EXPECT_EQ(flips[0].num("flags"), static_cast<unsigned>(DRM_MODE_PAGE_FLIP_EVENT));
}

INSTANTIATE_FOR_BOTH_BUILDS(Flip, flip_client(), flip_client_time64());

// kmssink's two descriptors through the library, as the kernel answers
// them: A, master, shows a buffer by SETCRTC; B, opened after it and so not
// master, allocates one. The planes are at the turn from A's allocations, so
// the library's pass on B commits nothing, and a commit it made there would
// be refused (EACCES, drm_ioctl.c) before it could hold the CRTC; A's flip
// at once is taken, its event sent, and the person sees A's second buffer
// landscape.
TEST(TwoFiles, AFlipAfterAnotherFilesAllocationIsTaken) {
    for (const char* client : {TEST_FLIP_CLIENT, TEST_FLIP_CLIENT_T64}) {
        SCOPED_TRACE(client);
        picture::Pictures pictures;
        const std::string view = pictures.path("view.png");
        Outcome r = harness::run(
            {"two-files"},
            {.client = client, .env = {{"ROTATE_ALL", "1"}, {"OMAPEMU_REFRESH", "10"}, {"OMAPEMU_VIEW_PNG", view}}});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_result(r, "setcrtc", 0);
        expect_result(r, "allocate", 0);
        expect_result(r, "flip", 0);
        EXPECT_EQ(r.reports("event").size(), 1U) << r.err;
        const std::string b = r.requests("open").back().fields.at("fd");
        for (const auto& commit : r.requests("MODE_ATOMIC")) {
            if (commit.fields.at("fd") == b) {
                EXPECT_EQ(commit.result, "-1 EACCES");
            }
        }
        picture::Image seen = picture::read_png(view);
        ASSERT_EQ(seen.width, 1280U);
        EXPECT_EQ(seen.at(0, 0), picture::kGreen);
        EXPECT_EQ(seen.at(1279, 719), picture::kGreen);
    }
}

// A plane over part of the CRTC, by an atomic commit (turned a quarter turn
// and scaled) or by SETPLANE after the requests the kernel refuses: the
// primary's red everywhere else, the overlay's green only inside its
// rectangle.
TEST(Overlay, APlaneOverPartOfTheCrtcShowsOnlyThere) {
    struct Case {
        const char* scenario;
        unsigned x0, y0, x1, y1;  // the overlay's rectangle, last pixel included
    };
    for (const Case& c : {Case{"overlay", 20, 40, 69, 239}, Case{"setplane", 20, 40, 119, 89}}) {
        SCOPED_TRACE(c.scenario);
        picture::Pictures pictures;
        const std::string png = pictures.path("panel.png");
        Options options;
        options.client = TEST_FLIP_CLIENT;
        options.shim = false;
        options.env = {{"OMAPEMU_PNG", png}};
        Outcome r = harness::run({c.scenario}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        if (std::string(c.scenario) == "setplane") {
            expect_result(r, "past-edge", EINVAL);
            expect_result(r, "past-fb", ENOSPC);
            expect_result(r, "no-fb", ENOENT);
            expect_result(r, "part", 0);
        } else {
            expect_result(r, "overlay", 0);
        }
        picture::Image panel = picture::read_png(png);
        ASSERT_EQ(panel.width, 720U);
        EXPECT_EQ(panel.at(c.x0, c.y0), picture::kGreen);
        EXPECT_EQ(panel.at(c.x1, c.y1), picture::kGreen);
        EXPECT_EQ(panel.at(c.x0 - 1, c.y0), picture::kRed);
        EXPECT_EQ(panel.at(c.x1 + 1, c.y1), picture::kRed);
        EXPECT_EQ(panel.at(c.x0, c.y1 + 1), picture::kRed);
        EXPECT_EQ(panel.at(600, 1000), picture::kRed);
    }
}

// A flip to the buffer already shown is a new frame of it: what the client
// drew since is on the panel, by a legacy flip, an atomic commit or
// SETPLANE alike (Qt's linuxfb begins so).
TEST(SameBuffer, AFlipToTheShownBufferShowsWhatWasDrawnSince) {
    for (const char* how : {"legacy", "atomic", "setplane"}) {
        SCOPED_TRACE(how);
        char dir[] = "/tmp/tiler-shim-same.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string png = std::string(dir) + "/panel.png";
        Outcome r = harness::run(
            {"same", how},
            {.client = TEST_FLIP_CLIENT, .shim = false, .env = {{"OMAPEMU_PNG", png}, {"OMAPEMU_REFRESH", "10"}}});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_result(r, "setcrtc", 0);
        expect_result(r, "again", 0);
        if (std::string(how) != "setplane") {
            EXPECT_EQ(r.reports("event").size(), 1U) << r.err;
        }
        picture::Image panel = picture::read_png(png);
        ASSERT_EQ(panel.width, 720U);
        EXPECT_EQ(panel.at(0, 0), 0x00ff00U);
        EXPECT_EQ(panel.at(719, 1279), 0x00ff00U);
        ::unlink(png.c_str());
        ::rmdir(dir);
    }
}

// mpv's drm output flips between its buffers and waits for each flip's
// event. It plays until it is killed, here after its tenth flip (or a
// minute), so the panel's last picture is one it was showing.
constexpr const char* kPlayAndKill =
    "\"$@\" & pid=$!; i=0; while [ $i -lt 600 ]; do"
    " n=$(grep -c '^MODE_PAGE_FLIP.*-> 0' \"$OMAPEMU_RECORD\"); [ \"${n:-0}\" -ge 10 ] && break;"
    " sleep 0.1; i=$((i + 1)); done; kill -9 $pid; wait $pid; exit 0";

bool mpv_usable(std::string* why) {
    if (std::string(TEST_MPV).empty() || ::access(TEST_MPV, X_OK) != 0 || harness::under_emulator()) {
        *why = "mpv is not installed here (tools/install-deps installs it on the host)";
        return false;
    }
    if (std::string(TEST_PRELOAD_FIRST).find("tsan") != std::string::npos) {
        *why = "ThreadSanitizer's runtime preloaded into mpv slows it past a minute to its first flips";
        return false;
    }
    return true;
}

// mpv playing smptebars on a panel of the given size until its tenth flip;
// with `all` through `tiler-shim --all` (the library preloaded with
// ROTATE_ALL where the launcher cannot be put in front). Every flip it asked
// for must have been taken.
Outcome play(const std::string& panel, bool all, const std::string& png, const std::string& view) {
    Options options;
    options.client = "/bin/sh";
    options.shim = false;
    options.env = {
        {"OMAPEMU_PANEL", panel}, {"OMAPEMU_PNG", png}, {"OMAPEMU_VIEW_PNG", view}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    std::vector<std::string> args = {"-c", kPlayAndKill, "sh"};
    if (all && std::string(TEST_PRELOAD_FIRST).empty()) {
        args.insert(args.end(), {TEST_LAUNCHER, "--all"});
    } else if (all) {
        options.shim = true;
        options.env.emplace_back("ROTATE_ALL", "1");
    }
    args.insert(args.end(), {TEST_MPV, "--no-config", "--really-quiet", "--vo=drm", "--drm-device=/dev/dri/card0",
                             "--ao=null", "av://lavfi:smptebars=size=1280x720"});
    Outcome r = harness::run(args, options);
    auto flips = r.requests("MODE_PAGE_FLIP");
    EXPECT_FALSE(flips.empty()) << r.err;
    for (const auto& flip : flips) {
        EXPECT_EQ(flip.result, "0");
    }
    EXPECT_EQ(r.err.find("Failed to queue page flip"), std::string::npos) << r.err;
    return r;
}

// smptebars: 75% grey, yellow, cyan, green, magenta, red, blue, left to right.
void expect_bars(const picture::Image& image) {
    ASSERT_EQ(image.width, 1280U);
    const unsigned xs[] = {90, 275, 460, 640, 825, 1010, 1190};
    const std::uint32_t bars[] = {0xc0c0c0, 0xc0c000, 0x00c0c0, 0x00c000, 0xc000c0, 0xc00000, 0x0000c0};
    for (std::size_t i = 0; i < std::size(xs); ++i) {
        std::uint32_t p = image.at(xs[i], 200);
        for (int shift : {16, 8, 0}) {
            int got = static_cast<int>((p >> shift) & 0xff);
            int want = static_cast<int>((bars[i] >> shift) & 0xff);
            EXPECT_NEAR(got, want, 0x20) << "bar " << i << " at x=" << xs[i];
        }
    }
}

// On a native landscape panel without the library mpv shows its source; on
// the portrait panel through tiler-shim --all a person sees the same
// picture, pixel for pixel.
TEST(Mpv, DrmOutputShowsTheBarsUprightOnBothPanels) {
    std::string why;
    if (!mpv_usable(&why)) {
        GTEST_SKIP() << why;
    }
    picture::Pictures pictures;
    play("1280x720", false, pictures.path("native.png"), pictures.path("native-view.png"));
    picture::Image native = picture::read_png(pictures.path("native.png"));
    expect_bars(native);

    Outcome r = play("720x1280", true, pictures.path("panel.png"), pictures.path("view.png"));
    // The library's sign: mpv's dumb buffers served as tiled omapdrm ones.
    EXPECT_TRUE(r.requests("MODE_CREATE_DUMB").empty());
    auto tiled = r.requests("OMAP_GEM_NEW");
    ASSERT_FALSE(tiled.empty());
    EXPECT_EQ(tiled[0].num("height"), 720U);
    picture::Image panel = picture::read_png(pictures.path("panel.png"));
    EXPECT_EQ(panel.width, 720U);
    picture::Image view = picture::read_png(pictures.path("view.png"));
    expect_bars(view);
    EXPECT_TRUE(view.pixels == native.pixels) << "the person's view differs from the native panel's picture";
}

}  // namespace
