// The turn kept in every state a real omapdrm device can be in: the client's
// SETCRTC refused for want of the primary plane's turn (the console's linear
// buffer holds the plane, or omapdrm put a plane it turned off back at
// rotate-0) gets the turn back and is made again; a client named like an X
// server, whose atomic cap the core refuses, gets the same pass through
// legacy property requests.

#include "client_test.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

using client_test::last_scanout_rotation;
using client_test::layout;
using client_test::text;
using harness::Options;
using harness::Outcome;
using harness::Request;

namespace {

constexpr const char* kErrnoBefore = "18";  // EXDEV: the client's errno before each step

class KeptTurn : public client_test::ClientTest {};

std::string recovered(const std::string& plane) {
    return "setcrtc refused: primary plane " + plane + " was at rotation 1, turned to 270\n";
}

// The results of the device's SETCRTC requests, in order.
std::vector<std::string> setcrtcs(const Outcome& r) {
    std::vector<std::string> out;
    for (const Request& q : r.requests("MODE_SETCRTC")) {
        out.push_back(q.result);
    }
    return out;
}

struct Recovery {
    const char* what;
    const char* boot;
    std::vector<std::string> steps;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> kernel;  // the device's answers to every SETCRTC
    bool turned;                      // the recovery ran and its line is in the trace
    bool taken_off;                   // with the plane shown, it is taken off first
};

TEST_P(KeptTurn, RefusedSetCrtcGetsTheTurnBackAndIsMadeAgain) {
    const Recovery cases[] = {
        {"an idle display: nothing to recover", "none", {"show:0"}, {}, {"0"}, false, false},
        {"the console's linear buffer on the primary", "linear", {"show:0"}, {}, {"-1 ENOSPC", "0"}, true, true},
        {"the CRTC turned off and on",
         "none",
         {"show:0", "off", "show:0"},
         {},
         {"0", "0", "-1 ENOSPC", "0"},
         true,
         false},
        {"the shown buffer removed and another shown",
         "none",
         {"show:0", "rmfb:0", "show:1"},
         {},
         {"0", "-1 ENOSPC", "0"},
         true,
         false},
        {"a descriptor without any client cap (its buffer made by the client)",
         "linear",
         {"gem", "show:0"},
         {},
         {"-1 ENOSPC", "0"},
         true,
         true},
    };
    for (const Recovery& c : cases) {
        SCOPED_TRACE(c.what);
        Options options{.boot = c.boot, .env = c.env};
        std::vector<std::string> args = {"kept"};
        args.insert(args.end(), c.steps.begin(), c.steps.end());
        Outcome r = launch(args, options);
        auto planes = layout(r);
        ASSERT_EQ(planes[0].type, "primary");
        const std::string& primary = planes[0].id;
        EXPECT_EQ(setcrtcs(r), c.kernel);
        for (const std::string& step : c.steps) {
            for (const auto& report : r.reports(step)) {
                EXPECT_EQ(report.at("ret"), "0") << step;
                EXPECT_EQ(report.at("errno"), kErrnoBefore) << step;  // the client's own, kept
            }
        }
        EXPECT_EQ(r.out.find("setcrtc refused") != std::string::npos, c.turned) << r.out;
        if (c.turned) {
            // One line of its own, just after the client's SETCRTC line.
            EXPECT_NE(r.out.find("mode_setcrtc: 1280x720 780 1300\n" + recovered(primary)), std::string::npos) << r.out;
        }
        // The plane off (only when it showed something), then its turn, on
        // the descriptor of the refused SETCRTC.
        auto off = r.requests("MODE_SETPLANE");
        ASSERT_EQ(off.size(), c.taken_off ? 1U : 0U);
        if (c.taken_off) {
            EXPECT_EQ(off[0].fields.at("plane_id"), primary);
            EXPECT_EQ(off[0].num("fb_id"), 0U);
            EXPECT_EQ(off[0].result, "0");
        }
        auto set = r.requests("MODE_OBJ_SETPROPERTY");
        ASSERT_EQ(set.size(), c.turned ? 1U : 0U);
        if (c.turned) {
            EXPECT_EQ(set[0].fields.at("obj_id"), primary);
            EXPECT_EQ(set[0].fields.at("prop_id"), planes[0].rotation);
            EXPECT_EQ(set[0].num("value"), 8U);
            EXPECT_EQ(set[0].result, "0");
            EXPECT_EQ(set[0].fields.at("fd"), r.requests("MODE_SETCRTC").back().fields.at("fd"));
        }
        EXPECT_EQ(last_scanout_rotation(r), "0x8");
    }
}

// A client that made its buffer itself never had the pass, nor a cap: the
// recovery lends its descriptor the universal-planes cap to find the primary
// plane, and takes it back.
TEST_P(KeptTurn, CapLentForTheRecoveryIsTakenBack) {
    Outcome r = launch({"kept", "gem", "show:0"}, {.boot = "linear"});
    std::vector<std::string> caps;
    for (const Request& q : r.requests("SET_CLIENT_CAP")) {
        caps.push_back(q.fields.at("capability") + "=" + q.fields.at("value") + " " + q.result);
    }
    EXPECT_EQ(caps, (std::vector<std::string>{"2=1 0", "2=0 0"}));
    EXPECT_TRUE(r.requests("MODE_ATOMIC").empty());
}

struct Unrecovered {
    const char* what;
    const char* boot;
    const char* fail;
    std::string line;  // the recovery's line after "setcrtc refused: ", PRIMARY the plane's id
    std::vector<std::string> kernel;
};

// A refusal that the turn does not explain, or a recovery the device
// refuses, leaves the client the kernel's first answer and its errno.
TEST_P(KeptTurn, RefusalsItCannotMendReachTheClient) {
    const Unrecovered cases[] = {
        {"the primary already at 270", "none", "MODE_SETCRTC=ENOSPC*1", "", {"-1 ENOSPC injected"}},
        {"another error", "linear", "MODE_SETCRTC=EINVAL*1", "", {"-1 EINVAL injected"}},
        {"the turn refused",
         "linear",
         "MODE_OBJ_SETPROPERTY=EBUSY",
         "turning primary plane PRIMARY to 270 failed: -1 16",
         {"-1 ENOSPC"}},
    };
    for (const Unrecovered& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = launch({"kept", "show:0"}, {.boot = c.boot, .env = {{"OMAPEMU_FAIL", c.fail}}});
        EXPECT_EQ(setcrtcs(r), c.kernel);
        auto report = r.report("show:0");
        EXPECT_EQ(report["ret"], "-1");
        EXPECT_EQ(report["errno"], text(c.kernel[0].find("ENOSPC") != std::string::npos ? ENOSPC : EINVAL));
        std::string line = c.line;
        if (!line.empty()) {
            line = "setcrtc refused: " + line.replace(line.find("PRIMARY"), 7, layout(r)[0].id) + "\n";
        }
        std::string tail = "mode_setcrtc: 1280x720 780 1300\n" + line;
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail);
    }
}

// The core refuses the atomic cap to a process whose name begins with X: the
// pass lists the planes with the universal-planes cap and sets each rotation
// by OBJ_SETPROPERTY, with the trace an atomic client gets.
TEST_P(KeptTurn, XProcessGetsThePassWithoutTheAtomicCap) {
    for (const char* boot : {"none", "linear"}) {
        SCOPED_TRACE(boot);
        Outcome atomic = launch({"kept", "show:0"}, {.boot = boot});
        Outcome x = launch({"--name", "Xorg", "kept", "show:0"}, {.boot = boot});
        EXPECT_EQ(x.out, atomic.out);
        auto caps = x.requests("SET_CLIENT_CAP");
        ASSERT_GE(caps.size(), 2U);
        EXPECT_EQ(caps[0].num("capability"), 3U);
        EXPECT_EQ(caps[0].result, "-1 EOPNOTSUPP");
        EXPECT_EQ(caps[1].num("capability"), 2U);
        EXPECT_EQ(caps[1].result, "0");
        EXPECT_TRUE(x.requests("MODE_ATOMIC").empty());
        // Each plane's turn, then (on the console) the recovery's.
        auto planes = layout(x);
        auto set = x.requests("MODE_OBJ_SETPROPERTY");
        ASSERT_EQ(set.size(), planes.size() + (std::string(boot) == "linear" ? 1U : 0U));
        for (std::size_t i = 0; i < planes.size(); ++i) {
            EXPECT_EQ(set[i].fields.at("obj_id"), planes[i].id);
            EXPECT_EQ(set[i].num("value"), 8U);
        }
        EXPECT_EQ(x.report("show:0")["ret"], "0");
        EXPECT_EQ(last_scanout_rotation(x), "0x8");
    }
}

struct BootState {
    const char* boot;
    const char* mode_valid;
    const char* fb;
    const char* pitch;
    const char* encoder;
    const char* soc = "omap4";
};

// What a client finds on the device as it booted, without the library: the
// console's linear XRGB8888 buffer of the mode's size, its pitch
// page-aligned (omap_fbdev.c), by default; no mode at all without the console
// (omap_drv.c sets none); the mode and nothing shown after a client.
TEST_P(KeptTurn, DeviceBootsAsOmapdrmDoes) {
    const BootState cases[] = {
        {"", "1", "1", "4096", "1"},
        {"linear", "1", "1", "4096", "1"},
        {"off", "0", "0", "0", "0"},
        {"none", "1", "0", "0", "1"},
        {"tiled", "1", "1", "32768", "1"},
        // Without the TILER the console's pitch is the row's own (no ywrap).
        {"linear", "1", "1", "2880", "1", "omap3"},
    };
    for (const BootState& c : cases) {
        SCOPED_TRACE(std::string(c.boot) + " " + c.soc);
        Outcome r = launch({"boot"}, {.shim = false, .boot = c.boot, .env = {{"OMAPEMU_SOC", c.soc}}});
        auto boot = r.report("boot");
        EXPECT_EQ(boot["mode_valid"], c.mode_valid);
        EXPECT_EQ(boot["hdisplay"], std::string(c.mode_valid) == "1" ? "720" : "0");
        EXPECT_EQ(boot["fb"], c.fb);
        EXPECT_EQ(boot["pitch"], c.pitch);
        if (std::string(c.fb) == "1") {
            EXPECT_EQ(boot["width"], "720");
            EXPECT_EQ(boot["height"], "1280");
            EXPECT_EQ(boot["bpp"], "32");
            EXPECT_EQ(boot["depth"], "24");
        }
        EXPECT_EQ(boot["encoder"], c.encoder);
        // OMAP3's planes have no rotation at all.
        EXPECT_EQ(boot["rotation"], std::string(c.soc) == "omap3" ? "0" : "1");
        EXPECT_TRUE(r.device_log.empty());
    }
    Outcome r = launch({"boot"}, {.shim = false, .boot = "console"});
    EXPECT_EQ(r.report("boot")["pitch"], "4096");
    ASSERT_EQ(r.device_log.size(), 1U);
    EXPECT_NE(r.device_log[0].find("OMAPEMU_CONSOLE=console"), std::string::npos) << r.device_log[0];
}

INSTANTIATE_FOR_BOTH_CLIENTS(KeptTurn);

}  // namespace
