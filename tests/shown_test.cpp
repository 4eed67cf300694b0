// ROTATE_ALL: the turn set where the picture is shown, and the device left as
// found. Programs allocate on one descriptor and show on another, or before
// they are master; the plane a SETCRTC, SETPLANE or page flip shows is turned
// on the descriptor that shows it, before the kernel sees the request. The
// planes the library turned that show nothing get their rotation back when
// the client closes the last descriptor of its file, or exits.

#include "client_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using client_test::last_scanout_rotation;
using client_test::layout;
using harness::Options;
using harness::Outcome;
using harness::Request;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Steps = std::vector<std::string>;

class ShownPlanes : public client_test::ClientTest {
protected:
    // Every step must succeed and keep the client's errno, but those named
    // refused (a failure the test injects).
    Outcome shown(const Steps& steps, const std::string& boot, bool on = true, Env env = {},
                  const std::string& refused = "") {
        if (on) {
            env.emplace_back("ROTATE_ALL", "1");
        }
        Steps args{"shown"};
        args.insert(args.end(), steps.begin(), steps.end());
        Outcome r = launch(args, {.boot = boot, .env = env});
        for (const std::string& step : steps) {
            const std::string what = step.substr(0, step.find(':'));
            if (what == refused) {
                continue;
            }
            for (const auto& report : r.reports(what)) {
                EXPECT_EQ(report.at("ret"), "0") << step << r.err;
                EXPECT_EQ(report.at("errno"), "18") << step;  // the client's EXDEV, kept
            }
        }
        return r;
    }
};

// Each request of the record, in order, as "NAME PLANE VALUE RESULT" for the
// library's plane requests and "NAME RESULT" for the client's shows.
std::vector<std::string> plane_traffic(const Outcome& r) {
    std::vector<std::string> out;
    for (const Request& q : r.requests()) {
        if (q.name == "MODE_OBJ_SETPROPERTY") {
            out.push_back("set " + q.fields.at("obj_id") + "=" + q.fields.at("value") + " " + q.result);
        } else if (q.name == "MODE_SETPLANE") {
            out.push_back("setplane " + q.fields.at("plane_id") + " fb=" + (q.num("fb_id") != 0 ? "1" : "0") + " " +
                          q.result);
        } else if (q.name == "MODE_SETCRTC" || q.name == "MODE_PAGE_FLIP") {
            out.push_back(q.name + " " + q.result);
        } else if (q.name == "close") {
            out.push_back("close " + q.fields.at("fd"));
        }
    }
    return out;
}

struct Show {
    const char* what;
    const char* boot;
    Steps steps;
    bool on;
    std::vector<std::string> traffic;  // with P the primary, O the first overlay
    std::vector<const char*> trace;    // lines of the library's, in order
};

// A line with the planes' names (the word P, or P=..., and O) made their ids.
std::string named(const std::string& line, const std::string& primary, const std::string& overlay) {
    std::string out;
    for (const std::string& word : harness::split(line, ' ')) {
        const std::string head = word.substr(0, word.find('='));
        const std::string rest = word.substr(head.size());
        out += (out.empty() ? "" : " ") + (head == "P" ? primary + rest : head == "O" ? overlay + rest : word);
    }
    return out;
}

// The plane shown is at the turn before the kernel sees the request that
// shows it: the primary of a SETCRTC (taken off first where the console's
// linear buffer refuses the turn), the overlay of a SETPLANE, on the
// descriptor that shows them, whoever allocated.
TEST_P(ShownPlanes, ThePlaneShownIsTurnedFirst) {
    const Show cases[] = {
        {"plymouth: buffers made while not master, on the console",
         "linear",
         {"drop:a", "fb:a", "master:a", "show:a"},
         true,
         {"set P=8 -1 EINVAL", "setplane P fb=0 0", "set P=8 0", "MODE_SETCRTC 0"},
         {"plane P turned from rotation 1 to 8 before it is shown"}},
        {"plymouth, nothing shown",
         "none",
         {"drop:a", "fb:a", "master:a", "show:a"},
         true,
         {"set P=8 0", "MODE_SETCRTC 0"},
         {"plane P turned from rotation 1 to 8 before it is shown"}},
        {"kmssink: allocated on a second descriptor, shown by SETPLANE and SETCRTC",
         "none",
         {"open:b", "fb:b", "plane:a", "show:a"},
         true,
         {"set O=8 0", "setplane O fb=1 0", "set P=8 0", "MODE_SETCRTC 0"},
         {"plane O turned from rotation 1 to 8 before it is shown",
          "plane P turned from rotation 1 to 8 before it is shown"}},
        // The pass turns only a plane that shows something (here another
        // client's tiled buffer), by an atomic commit: the show finds it.
        {"the plane the pass turned is known", "tiled", {"fb:a", "show:a"}, true, {"MODE_SETCRTC 0"}, {}},
        {"without ROTATE_ALL the refused SETCRTC is recovered",
         "linear",
         {"drop:a", "fb:a", "master:a", "show:a"},
         false,
         {"MODE_SETCRTC -1 ENOSPC", "setplane P fb=0 0", "set P=8 0", "MODE_SETCRTC 0"},
         {"setcrtc refused: primary plane P was at rotation 1, turned to 270"}},
    };
    for (const Show& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = shown(c.steps, c.boot, c.on);
        auto planes = layout(r);
        ASSERT_GE(planes.size(), 2U);
        const std::string primary = planes[0].id;
        const std::string overlay = planes[1].id;
        std::vector<std::string> traffic = plane_traffic(r);
        std::vector<std::string> wanted;
        for (const std::string& line : c.traffic) {
            wanted.push_back(named(line, primary, overlay));
        }
        // What the client's steps caused, before it left.
        const auto end = std::find_if(traffic.begin(), traffic.end(), [](const std::string& t) {
            return t.rfind("set ", 0) == 0 && t.find("=1 ") != std::string::npos;
        });
        EXPECT_EQ(std::vector<std::string>(traffic.begin(), end), wanted) << r.out;
        std::size_t at = 0;
        for (const char* line : c.trace) {
            at = r.out.find(named(line, primary, overlay) + "\n", at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << r.out;
        }
        if (c.trace.empty()) {
            EXPECT_EQ(r.out.find("before it is shown"), std::string::npos) << r.out;
        }
        EXPECT_EQ(last_scanout_rotation(r), "0x8");
    }
}

// A client that leaves puts back the console it found (mpv does): the
// console's framebuffer, made for the panel as it stands, fits the mode
// unturned, and the primary the library turned refuses it. With ROTATE_ALL
// the turn is taken off and the console shown again; as specified the
// SETCRTC stays refused.
TEST_P(ShownPlanes, AClientLeavingPutsBackTheConsoleItFound) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "ROTATE_ALL" : "without ROTATE_ALL");
        Outcome r = shown({"fb:a", "show:a", "restore:a"}, "linear", on, {}, on ? "" : "restore");
        const std::string primary = layout(r)[0].id;
        std::vector<std::string> traffic = plane_traffic(r);
        const auto show = std::find(traffic.begin(), traffic.end(), "MODE_SETCRTC 0");
        ASSERT_NE(show, traffic.end()) << r.out;
        const std::vector<std::string> wanted =
            on ? std::vector<std::string>{"MODE_SETCRTC -1 ENOSPC", "setplane " + primary + " fb=0 0",
                                          "set " + primary + "=1 0", "MODE_SETCRTC 0"}
               : std::vector<std::string>{"MODE_SETCRTC -1 ENOSPC"};
        EXPECT_EQ(std::vector<std::string>(show + 1, show + 1 + static_cast<long>(wanted.size())), wanted) << r.out;
        EXPECT_EQ(r.report("restore")["ret"], on ? "0" : "-1");
        if (on) {
            EXPECT_NE(r.out.find("fits the mode unturned, primary plane " + primary + " set from rotation 8 to 1\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(last_scanout_rotation(r), "0x1");
        }
    }
}

// A turn refused is said, and the client's request goes to the kernel as it came.
TEST_P(ShownPlanes, RefusedTurnIsTracedAndTheRequestStillGoes) {
    Outcome r = shown({"open:b", "fb:b", "plane:a"}, "none", true, {{"OMAPEMU_FAIL", "MODE_OBJ_SETPROPERTY=EIO*1"}});
    const std::string overlay = layout(r)[1].id;
    EXPECT_NE(r.out.find("turning plane " + overlay + " to 270 before it is shown failed: -1 5\n"), std::string::npos)
        << r.out;
    auto sets = r.requests("MODE_SETPLANE");
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_EQ(sets[0].fields.at("plane_id"), overlay);
    EXPECT_EQ(sets[0].fields.at("crtc_x") + " " + sets[0].fields.at("crtc_w"), "360 360");  // still mapped
}

// Once a plane is known at the turn on a descriptor, showing it again makes
// no request of the library's own: between the client's requests the device
// receives nothing else. A plane turned off loses its turn on omapdrm, and
// is turned again when it is shown next.
TEST_P(ShownPlanes, SteadyStateMakesNoRequestOfItsOwn) {
    Outcome r =
        shown({"open:b", "fb:b", "plane:a", "show:a", "flip:a", "flip:a", "plane:a", "hide:a", "plane:a"}, "none");
    const std::string overlay = layout(r)[1].id;
    std::vector<std::string> after_show;
    bool shown_once = false;
    for (const Request& q : r.requests()) {
        if (shown_once && q.name != "scanout" && q.name != "event") {
            after_show.push_back(q.name == "MODE_OBJ_SETPROPERTY"
                                     ? "set " + q.fields.at("obj_id") + "=" + q.fields.at("value")
                                     : q.name);
        }
        shown_once = shown_once || q.name == "MODE_SETCRTC";
    }
    // Flips and plane moves alone: a SETPLANE's rectangle is mapped on the
    // mode the SETCRTC set. The last show reads the overlay again (its
    // type, its rotation) and turns it.
    const std::vector<std::string> steady = {"MODE_PAGE_FLIP", "MODE_PAGE_FLIP", "MODE_SETPLANE", "MODE_SETPLANE",
                                             "MODE_GETPLANE"};
    ASSERT_GE(after_show.size(), steady.size());
    EXPECT_EQ(std::vector<std::string>(after_show.begin(), after_show.begin() + 5), steady);
    const auto turn = std::find(after_show.begin(), after_show.end(), "set " + overlay + "=8");
    ASSERT_NE(turn, after_show.end());
    ASSERT_GE(after_show.end() - turn, 2);
    EXPECT_EQ(*(turn + 1), "MODE_SETPLANE");
    for (const Request& q : r.requests("MODE_PAGE_FLIP")) {
        EXPECT_EQ(q.result, "0");
    }
}

struct Leave {
    const char* what;
    Steps steps;
    bool on;
    // The planes given back (P the primary, O the first overlay) and on
    // which descriptor, or "close F" where the client's close of descriptor
    // F reached the device.
    std::vector<std::string> given_back;
};

// The planes the library turned that show nothing get their rotation back
// (rotate-0 here, what the device booted with) when the client leaves the
// device: at its exit, or at the close of the last descriptor of its file,
// a copy kept open carrying them. The pass turns only planes that show
// something, and omapdrm resets a plane shown and turned off, so what is
// left turned is a plane turned for a show the kernel then refused: here
// an overlay's SETPLANE. A plane still shown is left alone (omapdrm resets
// it itself when the client's framebuffer goes).
TEST_P(ShownPlanes, TheDeviceIsLeftAsFound) {
    const Leave cases[] = {
        {"exit", {"fb:a", "plane:a"}, true, {"O=1 fd=3"}},
        {"the last close", {"fb:a", "plane:a", "close:a"}, true, {"O=1 fd=3", "close 3"}},
        {"a copy kept open", {"fb:a", "plane:a", "dup:c=a", "close:a"}, true, {"close 3", "O=1 fd=4"}},
        {"another open of the node is another file",
         {"open:b", "fb:a", "plane:a", "close:a"},
         true,
         {"O=1 fd=3", "close 3"}},
        {"a plane still shown", {"fb:a", "show:a", "plane:a", "close:a"}, true, {"O=1 fd=3", "close 3"}},
        {"without ROTATE_ALL nothing is given back", {"fb:a", "show:a", "plane:a", "close:a"}, false, {"close 3"}},
    };
    for (const Leave& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = shown(c.steps, "none", c.on, {{"OMAPEMU_FAIL", "MODE_SETPLANE=EINVAL*1"}}, "plane");
        auto planes = layout(r);
        ASSERT_EQ(planes.size(), 4U);
        const std::vector<std::string> names = {"P", "O", "2", "3"};
        // What reached the device after the refused SETPLANE.
        const std::vector<Request> requests = r.requests();
        const auto refused =
            std::find_if(requests.begin(), requests.end(), [](const Request& q) { return q.name == "MODE_SETPLANE"; });
        ASSERT_NE(refused, requests.end());
        std::vector<std::string> got;
        for (auto q = refused + 1; q != requests.end(); ++q) {
            if (q->name == "MODE_OBJ_SETPROPERTY") {
                std::string plane = q->fields.at("obj_id");
                for (std::size_t i = 0; i < planes.size(); ++i) {
                    plane = plane == planes[i].id ? names[i] : plane;
                }
                got.push_back(plane + "=" + q->fields.at("value") + " fd=" + q->fields.at("fd"));
                EXPECT_EQ(q->result, "0");
            } else if (q->name == "close") {
                got.push_back("close " + q->fields.at("fd"));
            }
        }
        EXPECT_EQ(got, c.given_back);
        // Silent: the client is done with the device.
        EXPECT_EQ(r.out.find("=1"), std::string::npos);
    }
}

// Threads showing a plane through copies of one descriptor and closing them
// while another flips: every request answered (ThreadSanitizer watches the
// library's table in the tsan build).
TEST_P(ShownPlanes, ThreadsShowAndCloseAtOnce) {
    Outcome r = launch({"shown-threads", "8"}, {.boot = "none", .env = {{"ROTATE_ALL", "1"}}});
    EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
    auto done = r.report("shown-threads");
    EXPECT_EQ(done["failed"], "0") << r.err;
    EXPECT_EQ(r.requests("close").size(), 8U);  // the copies
}

// The CRTC's mode a SETPLANE's rectangle is turned on is read once and kept,
// but not past what may have changed it: after SET_MASTER another master may
// have set any mode, so it is read again.
TEST_P(ShownPlanes, PlaneMovesReadTheModeOnceWhileMaster) {
    Outcome r = shown({"fb:a", "plane:a", "plane:a", "drop:a", "master:a", "plane:a", "plane:a"}, "linear");
    std::vector<int> reads_before_each;
    int reads = 0;
    for (const Request& q : r.requests()) {
        if (q.name == "MODE_GETCRTC") {
            ++reads;
        } else if (q.name == "MODE_SETPLANE") {
            reads_before_each.push_back(reads);
            reads = 0;
        }
    }
    EXPECT_EQ(reads_before_each, (std::vector<int>{1, 0, 1, 0})) << r.out;
    for (const Request& q : r.requests("MODE_SETPLANE")) {
        EXPECT_EQ(q.result, "0");
        EXPECT_EQ(q.fields.at("crtc_x") + " " + q.fields.at("crtc_w"), "360 360");  // mapped on 720x1280
    }
}

// A program that allocates while it shows (kmssink makes buffers as its
// stream goes): the pass finds every plane at the turn and commits nothing,
// since a nonblocking commit, even of what is there, holds the CRTC for a
// frame and the program's next flip would be refused (EBUSY).
TEST_P(ShownPlanes, AnAllocationWhileShowingLeavesTheFlipsFree) {
    Outcome r = shown({"fb:a", "show:a", "fb:a", "flip:a", "fb:a", "flip:a"}, "none");
    std::vector<std::string> after_show;
    bool shown_once = false;
    for (const Request& q : r.requests()) {
        if (shown_once && (q.name == "MODE_ATOMIC" || q.name == "MODE_PAGE_FLIP")) {
            after_show.push_back(q.name + " " + q.result);
        }
        shown_once = shown_once || q.name == "MODE_SETCRTC";
    }
    EXPECT_EQ(after_show, (std::vector<std::string>{"MODE_PAGE_FLIP 0", "MODE_PAGE_FLIP 0"})) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Clients, ShownPlanes, ::testing::Values(TEST_LANDSCAPE_CLIENT, TEST_LANDSCAPE_CLIENT_T64),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return param.index == 0 ? std::string("default") : std::string("time64");
                         });

}  // namespace
