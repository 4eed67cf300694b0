// The emulated device's commit rules, which the rotation pass is judged
// against: they must be the kernel's and omapdrm's, or the pass's tests
// prove nothing about a real panel.

#include "client_test.h"

#include <cerrno>
#include <string>
#include <vector>

using client_test::text;
using harness::Outcome;

namespace {

struct Rule {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;    // of the commit scenario; @N is the rotation id of the N-th plane
    int error;                        // 0: accepted
    std::vector<std::string> values;  // as the device holds them after, "*" for any
};

class Device : public client_test::ClientTest {};

// A 64x64 framebuffer shown on plane1 at (X, Y) as W x H from a source of
// SW x SH pixels, and then the given triples.
std::vector<std::string> placed(const std::string& fb, const std::string& x, const std::string& y, const std::string& w,
                                const std::string& h, unsigned sw, unsigned sh, std::vector<std::string> more) {
    std::vector<std::string> args = {"0",
                                     "plane1",
                                     "FB_ID",
                                     fb,
                                     "plane1",
                                     "CRTC_ID",
                                     "crtc",
                                     "plane1",
                                     "CRTC_X",
                                     x,
                                     "plane1",
                                     "CRTC_Y",
                                     y,
                                     "plane1",
                                     "CRTC_W",
                                     w,
                                     "plane1",
                                     "CRTC_H",
                                     h,
                                     "plane1",
                                     "SRC_W",
                                     std::to_string(sw << 16),
                                     "plane1",
                                     "SRC_H",
                                     std::to_string(sh << 16)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST_P(Device, CommitsFollowTheKernelsRules) {
    const std::vector<std::pair<std::string, std::string>> plain;
    const std::vector<std::string> any8(8, "*");
    auto with = [](std::vector<std::string> v, const std::string& last) {
        v.push_back(last);
        return v;
    };
    const Rule cases[] = {
        {"270 degrees, nonblocking", plain, {"0x200", "plane1", "rotation", "8"}, 0, {"8"}},
        {"a test only", plain, {"0x100", "plane1", "rotation", "8"}, 0, {"1"}},
        {"without the atomic cap", plain, {"nocap", "0x200", "plane0", "rotation", "8"}, EINVAL, {"1"}},
        {"an unknown flag", plain, {"0x1000", "plane1", "rotation", "8"}, EINVAL, {"1"}},
        {"a test asking for an event", plain, {"0x101", "plane1", "rotation", "8"}, EINVAL, {"1"}},
        {"an object that does not exist", plain, {"0", "999", "@1", "8"}, ENOENT, {"*"}},
        {"another plane's property", plain, {"0", "plane1", "@0", "8"}, ENOENT, {"*"}},
        // The CRTC carries the primary plane's rotation (omap_crtc.c): the
        // same property, set in the primary's state.
        {"the CRTC's rotation, the primary's", {{"OMAPEMU_CONSOLE", "none"}}, {"0", "crtc", "@0", "8"}, 0, {"8"}},
        {"the CRTC's rotation over the console's linear buffer", plain, {"0", "crtc", "@0", "8"}, EINVAL, {"1"}},
        {"another plane's rotation on the CRTC", plain, {"0", "crtc", "@1", "8"}, ENOENT, {"*"}},
        {"two rotations at once", plain, {"0", "plane1", "rotation", "3"}, EINVAL, {"1"}},
        {"a reflection of rotate-0", plain, {"0", "plane1", "rotation", "0x11"}, 0, {"17"}},
        {"a bit that is no rotation", plain, {"0", "plane1", "rotation", "0x40"}, EINVAL, {"1"}},
        {"a rotation the plane lacks",
         {{"OMAPEMU_PLANES", "overlay:rotation=0x37"}},
         {"0", "plane0", "rotation", "8"},
         EINVAL,
         {"1"}},
        {"the immutable type", plain, {"0", "plane1", "type", "0"}, EINVAL, {"0"}},
        {"a zpos out of range", plain, {"0", "plane1", "zpos", "4"}, EINVAL, {"1"}},
        // omapdrm's zorder is the plane's zpos by another name: the last set wins for both.
        {"zorder and zpos in one commit", plain, {"0", "plane1", "zorder", "3", "plane1", "zpos", "2"}, 0, {"2", "2"}},
        // A fence needs a sync file, and this device makes none; -1 is none.
        {"an in-fence", plain, {"0", "plane1", "IN_FENCE_FD", "5"}, EINVAL, {"18446744073709551615"}},
        {"no in-fence", plain, {"0", "plane1", "IN_FENCE_FD", "-1"}, 0, {"18446744073709551615"}},
        {"the immutable IN_FORMATS", plain, {"0", "plane1", "IN_FORMATS", "0"}, EINVAL, {"*"}},
        {"a tiled buffer turned",
         plain,
         {"0", "plane1", "FB_ID", "fb:tiled", "plane1", "CRTC_ID", "crtc", "plane1", "rotation", "8"},
         0,
         {"*", "*", "8"}},
        // omapdrm checks the rotation of a plane that shows something only.
        {"a linear buffer turned", plain,
         placed("fb:linear", "0", "0", "64", "64", 64, 64, {"plane1", "rotation", "8"}), EINVAL,
         with(std::vector<std::string>{"0", "0", "0", "0", "0", "0", "0", "0"}, "1")},
        {"a linear buffer reflected", plain,
         placed("fb:linear", "0", "0", "64", "64", 64, 64, {"plane1", "rotation", "0x11"}), EINVAL,
         with(std::vector<std::string>{"0", "0", "0", "0", "0", "0", "0", "0"}, "1")},
        {"a linear buffer unturned", plain, placed("fb:linear", "0", "0", "64", "64", 64, 64, {}), 0, any8},
        {"a linear buffer turned where none of it shows",
         plain,
         {"0", "plane1", "FB_ID", "fb:linear", "plane1", "CRTC_ID", "crtc", "plane1", "rotation", "8"},
         0,
         {"*", "*", "8"}},
        // The plane's rectangles: the source inside the framebuffer
        // (ENOSPC), turned by the rotation before its size is compared
        // with the CRTC rectangle's (1/8 to 8, ERANGE), and a visible plane
        // wholly inside the mode, as omapdrm positions but never clips (EINVAL).
        {"a source past the framebuffer", plain, placed("fb:tiled", "0", "0", "64", "64", 65, 64, {}), ENOSPC,
         std::vector<std::string>(8, "0")},
        {"a source turned to fit its rectangle", plain,
         placed("fb:tiled", "0", "0", "4", "64", 64, 4, {"plane1", "rotation", "2"}), 0, with(any8, "2")},
        {"the same source unturned: scaled 16 times", plain, placed("fb:tiled", "0", "0", "4", "64", 64, 4, {}), ERANGE,
         std::vector<std::string>(8, "0")},
        {"scaled up more than 8 times", plain, placed("fb:tiled", "0", "0", "520", "64", 64, 64, {}), ERANGE,
         std::vector<std::string>(8, "0")},
        {"scaled down more than 8 times", plain, placed("fb:tiled", "0", "0", "7", "64", 64, 64, {}), ERANGE,
         std::vector<std::string>(8, "0")},
        {"a plane reaching past the mode's right edge", plain, placed("fb:tiled", "680", "0", "64", "64", 64, 64, {}),
         EINVAL, std::vector<std::string>(8, "0")},
        {"a plane partly above the CRTC", plain, placed("fb:tiled", "0", "-8", "64", "64", 64, 64, {}), EINVAL,
         std::vector<std::string>(8, "0")},
        {"a plane wholly outside the mode, so invisible", plain, placed("fb:tiled", "800", "0", "64", "64", 64, 64, {}),
         0, any8},
        {"a framebuffer without a CRTC", plain, {"0", "plane1", "FB_ID", "fb:tiled"}, EINVAL, {"0"}},
        {"a framebuffer that does not exist",
         plain,
         {"0", "plane1", "FB_ID", "12345", "plane1", "CRTC_ID", "crtc"},
         EINVAL,
         {"0", "0"}},
        // The primary plane's rotation is the one SETCRTC checks its
        // viewport against: turned, the console's buffer no longer covers it.
        {"the primary plane turned under SETCRTC",
         {{"OMAPEMU_CONSOLE", "tiled"}},
         {"0", "plane0", "rotation", "8", "setcrtc"},
         0,
         {"8"}},
    };
    for (const Rule& c : cases) {
        SCOPED_TRACE(c.what);
        auto planes = client_test::layout(launch({"getcrtc"}, {.env = c.env}));
        std::vector<std::string> args = {"commit"};
        for (const std::string& a : c.args) {
            args.push_back(a[0] == '@' ? planes.at(std::stoul(a.substr(1))).rotation : a);
        }
        Outcome r = launch(args, {.env = c.env});
        auto commit = r.report("commit");
        EXPECT_EQ(commit["ret"], c.error == 0 ? "0" : "-1");
        EXPECT_EQ(commit["errno"], text(c.error));
        auto values = r.reports("value");
        ASSERT_EQ(values.size(), c.values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (c.values[i] != "*") {
                EXPECT_EQ(values[i]["value"], c.values[i]) << i;
            }
        }
        if (!r.reports("setcrtc").empty()) {
            EXPECT_EQ(r.report("setcrtc")["errno"], text(ENOSPC));
        }
    }
}

TEST_P(Device, LegacyPropertyChangesFollowTheSameRules) {
    struct Case {
        const char* planes;
        const char* prop;
        const char* value;
        int error;
        const char* after;
    };
    const Case cases[] = {
        {"overlay", "rotation", "4", 0, "4"},
        {"overlay:rotation=0x37", "rotation", "8", EINVAL, "1"},
        {"overlay", "0", "1", EINVAL, "18446744073709551615"},  // no such property on the plane
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.planes) + " " + c.prop + "=" + c.value);
        Outcome r = launch({"setprop", "plane0", c.prop, c.value}, {.env = {{"OMAPEMU_PLANES", c.planes}}});
        EXPECT_EQ(r.report("setprop")["errno"], text(c.error));
        EXPECT_EQ(r.report("value")["value"], c.after);
        auto sets = r.requests("MODE_OBJ_SETPROPERTY");
        ASSERT_EQ(sets.size(), 1U);
        EXPECT_EQ(sets[0].fields.at("value"), c.value);
        EXPECT_EQ(sets[0].fields.at("obj_type"), "0xeeeeeeee");
    }
}

// What the device cannot do is told to the developer on its own channel, and
// the client's own output stays as it was.
TEST_P(Device, UnhandledRequestsAndAMissingRecordAreTold) {
    struct Case {
        const char* request;
        const char* line;  // expected in the device's log; empty: none
    };
    const Case cases[] = {
        {"0xc0106440", "omapemu: unhandled request OMAP_GET_PARAM (0xc0106440) on fd 3: EINVAL"},
        {"0xc00864ee", "omapemu: unhandled request UNKNOWN (0xc00864ee) on fd 3: EINVAL"},
        {"0x5401", "omapemu: unhandled request UNKNOWN (0x00005401) on fd 3: ENOTTY"},
        {"0xc010640c", ""},  // GET_CAP of capability 0: handled, refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Outcome r = launch({"request", c.request});
        EXPECT_EQ(r.device_log, c.line[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(r.err.find("omapemu:"), std::string::npos) << r.err;
    }
    Outcome r = launch({"request", "0xc010640c"}, {.env = {{"OMAPEMU_RECORD", "/nonexistent/record"}}});
    ASSERT_EQ(r.device_log.size(), 1U);
    EXPECT_EQ(r.device_log[0],
              "omapemu: OMAPEMU_RECORD: cannot open /nonexistent/record: No such file or directory; "
              "no record is kept");
}

INSTANTIATE_FOR_BOTH_CLIENTS(Device);

}  // namespace
