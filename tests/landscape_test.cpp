// ROTATE_ALL: the connector's modes, mode blobs, plane positions and the
// client's own plane rotations as one landscape display. What the client
// sees is what it reports; what the kernel received is the device's record.
// Every run also says whether the client's structures and lists were left
// byte for byte as it handed them over.

#include "client_test.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using client_test::ClientTest;
using client_test::text;
using harness::Options;
using harness::Outcome;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

Options with_setting(Env env = {}, bool on = true) {
    Options options;
    if (on) {
        env.emplace_back("ROTATE_ALL", "1");
    }
    options.env = std::move(env);
    return options;
}

std::string mode_of(const std::map<std::string, std::string>& report) {
    if (report.count("untouched") != 0) {
        return "untouched";
    }
    return report.at("hdisplay") + "x" + report.at("vdisplay") + " " + report.at("name");
}

using LandscapeTest = ClientTest;

struct ConnectorCase {
    const char* name;
    const char* setting;  // ROTATE_ALL, nullptr for unset
    std::vector<std::string> args;
    const char* fail;  // OMAPEMU_FAIL
    const char* result;
    const char* first_mode;  // "WxH name" or "untouched"
    const char* mm;          // "mm_width x mm_height"
    std::size_t requests;    // GETCONNECTOR requests the device received
};

TEST_P(LandscapeTest, ConnectorModesAreTheLandscapeDisplays) {
    const ConnectorCase cases[] = {
        {"on", "1", {"auto"}, "", "0 0", "1280x720 1280x720", "110x62", 2},
        {"off", nullptr, {"auto"}, "", "0 0", "720x1280 720x1280", "62x110", 2},
        {"zero is off", "0", {"auto"}, "", "0 0", "720x1280 720x1280", "62x110", 2},
        {"EINTR repeated", "1", {"auto"}, "MODE_GETCONNECTOR@1=EINTR*1", "0 0", "1280x720 1280x720", "110x62", 3},
        // More modes than room: the kernel copied none, so none is turned.
        {"no room", "1", {"0"}, "", "0 0", "untouched", "110x62", 1},
        {"failed", "1", {"1", "9999"}, "", "-1 2", "untouched", "7x9", 1},
    };
    for (const ConnectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        if (c.fail[0] != '\0') {
            env.emplace_back("OMAPEMU_FAIL", c.fail);
        }
        if (c.setting != nullptr) {
            env.emplace_back("ROTATE_ALL", c.setting);
        }
        std::vector<std::string> args{"connector"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = launch(args, with_setting(env, false));
        auto got = r.report("getconnector");
        EXPECT_EQ(got["ret"] + " " + got["errno"], c.result) << r.err;
        EXPECT_EQ(got["mm_width"] + "x" + got["mm_height"], c.mm);
        auto modes = r.reports("mode");
        ASSERT_EQ(modes.size(), 4U) << r.err;
        EXPECT_EQ(mode_of(modes[0]), c.first_mode);
        for (std::size_t i = 1; i < modes.size(); ++i) {
            EXPECT_EQ(mode_of(modes[i]), "untouched") << "past the kernel's count, index " << i;
        }
        EXPECT_EQ(r.requests("MODE_GETCONNECTOR").size(), c.requests);
    }
}

struct BlobCase {
    const char* name;
    bool on;
    std::vector<std::string> args;  // kind, name
    const char* fail;
    const char* kernel;  // what the device received: "WxH name", or "length N"
    const char* read;    // what the client reads back
};

TEST_P(LandscapeTest, ModeBlobsReachTheKernelTurned) {
    const BlobCase cases[] = {
        {"landscape mode", true, {"landscape"}, "", "720x1280 720x1280", "1280x720 1280x720"},
        {"interlaced name", true, {"landscape", "1280x720i"}, "", "720x1280 720x1280i", "1280x720 1280x720i"},
        {"own name", true, {"landscape", "panel"}, "", "720x1280 panel", "1280x720 panel"},
        // Turned, its timings are out of order: no landscape mode, no change.
        {"panel's own mode", true, {"portrait"}, "", "720x1280 720x1280", "720x1280 720x1280"},
        {"not a mode", true, {"short"}, "", "length 16", "length 16"},
        {"EINTR repeated",
         true,
         {"landscape"},
         "MODE_CREATEPROPBLOB=EINTR*1",
         "720x1280 720x1280",
         "1280x720 1280x720"},
        {"off", false, {"landscape"}, "", "1280x720 1280x720", "1280x720 1280x720"},
    };
    for (const BlobCase& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        if (c.fail[0] != '\0') {
            env.emplace_back("OMAPEMU_FAIL", c.fail);
        }
        std::vector<std::string> args{"blob"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = launch(args, with_setting(env, c.on));
        EXPECT_EQ(r.report("createblob")["unchanged"], "1") << r.err;
        auto created = r.requests("MODE_CREATEPROPBLOB");
        ASSERT_EQ(created.size(), c.fail[0] != '\0' ? 2U : 1U);
        for (const harness::Request& req : created) {
            const std::string kernel = req.has("hdisplay") ? req.fields.at("hdisplay") + "x" +
                                                                 req.fields.at("vdisplay") + " " + req.fields.at("name")
                                                           : "length " + req.fields.at("length");
            EXPECT_EQ(kernel, c.kernel);
        }
        EXPECT_EQ(created.back().result, "0");
        auto read = r.report("readblob");
        EXPECT_EQ(read.count("hdisplay") != 0 ? mode_of(read) : "length " + read["length"], c.read) << r.err;
    }
}

// The CRTC's MODE_ID blob, which the kernel made from the panel's mode, and
// a failed read, which leaves the client's list as it was.
TEST_P(LandscapeTest, TheCrtcsModeBlobReadsLandscape) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        Outcome r = launch({"crtc-blob"}, with_setting({{"OMAPEMU_CONSOLE", "tiled"}}, on));
        auto blob = r.report("modeblob");
        EXPECT_EQ(blob["ret"], "0") << r.err;
        EXPECT_EQ(mode_of(blob), on ? "1280x720 1280x720" : "720x1280 720x1280");
        auto missing = r.report("missingblob");
        EXPECT_EQ(missing["ret"] + " " + missing["errno"] + " " + missing["untouched"], "-1 2 1");
    }
}

struct RectCase {
    const char* name;
    bool on;
    std::vector<std::string> rect;  // the client's X Y W H
    const char* kernel;             // what the device received, X Y W H
};

// SETPLANE's rectangle turned with the picture: the client's top left corner
// is the panel's top right. The source rectangle stays the framebuffer's.
TEST_P(LandscapeTest, SetPlanePositionsAreTurned) {
    const RectCase cases[] = {
        {"covering", true, {"0", "0", "1280", "720"}, "0 0 720 1280"},
        {"partly covering", true, {"100", "50", "640", "360"}, "310 100 360 640"},
        {"partly off the display", true, {"-100", "600", "400", "300"}, "-180 -100 300 400"},
        {"off", false, {"100", "50", "640", "360"}, "100 50 640 360"},
    };
    for (const RectCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"setplane"};
        args.insert(args.end(), c.rect.begin(), c.rect.end());
        Outcome r = launch(args, with_setting({{"OMAPEMU_CONSOLE", "tiled"}}, c.on));
        EXPECT_EQ(r.report("setplane")["unchanged"], "1") << r.err;
        auto sets = r.requests("MODE_SETPLANE");
        ASSERT_EQ(sets.size(), 1U) << r.err;
        const auto& f = sets[0].fields;
        EXPECT_EQ(f.at("crtc_x") + " " + f.at("crtc_y") + " " + f.at("crtc_w") + " " + f.at("crtc_h"), c.kernel);
        EXPECT_EQ(f.at("src_w") + " " + f.at("src_h"),
                  text(std::stoull(c.rect[2]) << 16) + " " + text(std::stoull(c.rect[3]) << 16));
    }
}

struct CommitCase {
    const char* name;
    bool on;
    std::vector<std::string> props;  // NAME=VALUE of the first plane
    const char* fail;
    const char* kernel;  // the values the device received, in the same order
};

TEST_P(LandscapeTest, AtomicPlanePositionsAreTurned) {
    const std::vector<std::string> rect{"CRTC_X=100", "CRTC_Y=50", "CRTC_W=640", "CRTC_H=360"};
    auto with = [&rect](std::vector<std::string> more) {
        more.insert(more.end(), rect.begin(), rect.end());
        return more;
    };
    const CommitCase cases[] = {
        {"partly covering", true, rect, "", "310,100,360,640"},
        {"with the source", true, with({"SRC_W=41943040", "SRC_H=23592960"}), "", "41943040,23592960,310,100,360,640"},
        {"EINTR repeated", true, rect, "MODE_ATOMIC=EINTR*1", "310,100,360,640"},
        // Part of a rectangle would be turned with the rest the plane has.
        {"part of the rectangle", true, {"CRTC_X=100", "CRTC_W=640"}, "", "100,640"},
        {"more objects than room", true, with({"objects=33"}), "", "100,50,640,360"},
        {"off", false, rect, "", "100,50,640,360"},
    };
    for (const CommitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Env env{{"OMAPEMU_CONSOLE", "tiled"}};
        if (c.fail[0] != '\0') {
            env.emplace_back("OMAPEMU_FAIL", c.fail);
        }
        std::vector<std::string> args{"atomic"};
        args.insert(args.end(), c.props.begin(), c.props.end());
        Outcome r = launch(args, with_setting(env, c.on));
        EXPECT_EQ(r.report("atomic")["unchanged"], "1") << r.err;
        auto commits = r.requests("MODE_ATOMIC");
        ASSERT_EQ(commits.size(), c.fail[0] != '\0' ? 2U : 1U) << r.err;
        for (const harness::Request& commit : commits) {
            EXPECT_EQ(commit.fields.at("values").substr(0, std::string(c.kernel).size()), c.kernel);
        }
    }
}

struct GuardCase {
    const char* name;
    std::vector<std::string> args;  // the scenario and its arguments
    const char* result;             // the client's ret and errno
    const char* kernel;             // the commit's values the device received, "" for no commit
};

// Lists the kernel cannot read all of: the client gets the kernel's EFAULT,
// with the setting as without, and the library does not die reading them.
// Lists of exactly their size at an inaccessible page are mapped as ever.
TEST_P(LandscapeTest, ListsTheKernelCannotReadGetItsEfault) {
    // Inside the mode turned and unturned alike.
    const std::vector<std::string> rect{"commit", "plane", "CRTC_X=0", "CRTC_Y=0", "CRTC_W=640", "CRTC_H=360"};
    auto with = [&rect](const char* placing) {
        std::vector<std::string> args = rect;
        args.emplace_back(placing);
        return args;
    };
    const GuardCase cases[] = {
        {"exact", rect, "0 0", "360,0,360,640"},
        {"objects short", with("short=objs"), "-1 14", ""},
        {"counts short", with("short=counts"), "-1 14", ""},
        {"properties short", with("short=props"), "-1 14", ""},
        {"values short", with("short=values"), "-1 14", ""},
        {"objects unmapped", with("unmapped=objs"), "-1 14", ""},
        {"values unmapped", with("unmapped=values"), "-1 14", ""},
        {"blob data short", {"blob-guarded"}, "-1 14", ""},
        {"blob data unmapped", {"blob-guarded", "unmapped"}, "-1 14", ""},
    };
    for (const GuardCase& c : cases) {
        for (bool on : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (on ? ", on" : ", off"));
            Outcome r = launch(c.args, with_setting({{"OMAPEMU_CONSOLE", "tiled"}}, on));
            auto got = r.report(c.args[0] == "commit" ? "commit" : "createblob");
            EXPECT_EQ(got["ret"] + " " + got["errno"], c.result) << r.err;
            if (c.kernel[0] != '\0') {
                auto commits = r.requests("MODE_ATOMIC");
                ASSERT_EQ(commits.size(), 1U) << r.err;
                EXPECT_EQ(commits[0].fields.at("values"), on ? c.kernel : "0,0,640,360");
            }
        }
    }
}

struct OrderCase {
    const char* name;
    std::vector<std::string> entries;  // the commit's entries
    const char* kernel;                // the values the device received
    const char* blob;                  // the client's MODE_ID blob read back, "" for none
};

// A commit is mapped as the kernel applies it: every entry in turn on the
// same state, whatever their order, so of each property the last value
// listed wins; a MODE_ID is remembered whatever the rest of the commit is.
TEST_P(LandscapeTest, CommitsAreMappedAsTheKernelAppliesThem) {
    const OrderCase cases[] = {
        // Part of a rectangle: the commit goes untouched, its mode still read back landscape.
        {"mode after part of a rectangle", {"plane", "CRTC_X=100", "crtc", "MODE_ID=panel-mode"}, "100,", "1280x720"},
        {"mode before part of a rectangle", {"crtc", "MODE_ID=panel-mode", "plane", "CRTC_X=100"}, ",100", "1280x720"},
        {"rectangle split over two entries",
         {"plane", "CRTC_X=100", "CRTC_Y=50", "plane", "CRTC_W=640", "CRTC_H=360"},
         "310,100,360,640",
         ""},
        {"the second rectangle wins",
         {"plane", "CRTC_X=0", "CRTC_Y=0", "CRTC_W=1280", "CRTC_H=720", "plane", "CRTC_X=100", "CRTC_Y=50",
          "CRTC_W=640", "CRTC_H=360"},
         "0,0,1280,720,310,100,360,640",
         ""},
        {"the plane put on the CRTC by its second entry",
         {"plane", "CRTC_ID=0", "CRTC_X=100", "CRTC_Y=50", "CRTC_W=640", "CRTC_H=360", "plane", "CRTC_ID=crtc"},
         "0,310,100,360,640,",
         ""},
        {"a rotation listed before the rectangle's entry",
         {"plane", "rotation=0x1", "plane", "CRTC_X=100", "CRTC_Y=50", "CRTC_W=640", "CRTC_H=360"},
         "8,310,100,360,640",
         ""},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"commit"};
        args.insert(args.end(), c.entries.begin(), c.entries.end());
        Outcome r = launch(args, with_setting({{"OMAPEMU_CONSOLE", "tiled"}}));
        EXPECT_EQ(r.report("commit")["unchanged"], "1") << r.err;
        auto commits = r.requests("MODE_ATOMIC");
        ASSERT_EQ(commits.size(), 1U) << r.err;
        EXPECT_NE(commits[0].fields.at("values").find(c.kernel), std::string::npos) << commits[0].fields.at("values");
        if (c.blob[0] != '\0') {
            auto blob = r.report("modeblob");
            EXPECT_EQ(blob["hdisplay"] + "x" + blob["vdisplay"], c.blob) << r.err;
        }
    }
}

struct ShownCase {
    const char* name;
    const char* planes;                // OMAPEMU_PLANES
    std::vector<std::string> entries;  // the commit's entries
    const char* counts;                // the count of each entry the device received
    const char* kernel;                // the values the device received
};

// omapdrm puts a plane it turns off back at rotate-0: a commit that shows a
// plane (a framebuffer and a CRTC) and names no rotation gets the turn, at
// the end of the plane's last entry. A page flip, or a plane the commit turns
// off, goes as it is.
TEST_P(LandscapeTest, APlaneTheCommitShowsGetsTheTurn) {
    const ShownCase cases[] = {
        {"shown", "primary", {"plane", "FB_ID=fb", "CRTC_ID=crtc"}, "3", ",8"},
        {"shown by two entries", "primary", {"plane", "FB_ID=fb", "plane", "CRTC_ID=crtc"}, "1,2", ",8"},
        {"a rotation named", "primary", {"plane", "FB_ID=fb", "CRTC_ID=crtc", "rotation=0x1"}, "3", ",8"},
        {"no rotate-270", "primary:rotation=0x37", {"plane", "FB_ID=fb", "CRTC_ID=crtc"}, "3", ",50"},
        {"neither form", "primary:rotation=0x11", {"plane", "FB_ID=fb", "CRTC_ID=crtc"}, "2", ""},
        {"no rotation property", "primary:zpos", {"plane", "FB_ID=fb", "CRTC_ID=crtc"}, "2", ""},
        {"page flip", "primary", {"plane", "FB_ID=fb"}, "1", ""},
        {"turned off", "primary", {"plane", "FB_ID=0", "CRTC_ID=0"}, "2", "0,0"},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"commit"};
        args.insert(args.end(), c.entries.begin(), c.entries.end());
        Outcome r = launch(args, with_setting({{"OMAPEMU_CONSOLE", "tiled"}, {"OMAPEMU_PLANES", c.planes}}));
        auto got = r.report("commit");
        EXPECT_EQ(got["ret"] + " " + got["unchanged"], "0 1") << r.err;
        auto commits = r.requests("MODE_ATOMIC");
        ASSERT_EQ(commits.size(), 1U) << r.err;
        EXPECT_EQ(commits[0].fields.at("count_props"), c.counts);
        const std::string values = commits[0].fields.at("values");
        const std::string tail = c.kernel;
        EXPECT_TRUE(values.size() >= tail.size() && values.compare(values.size() - tail.size(), tail.size(), tail) == 0)
            << values;
    }
}

struct RotationCase {
    const char* name;
    bool on;
    const char* planes;  // OMAPEMU_PLANES
    const char* value;   // the client's
    const char* kernel;  // what the device received
    bool accepted;
};

// The client's rotation, composed with the library's quarter turn: rotate-0
// is the panel's rotate-270, reflections keep their meaning. Through an
// atomic commit and through OBJ_SETPROPERTY alike.
TEST_P(LandscapeTest, ClientRotationsAreComposedWithTheTurn) {
    const RotationCase cases[] = {
        {"rotate-0", true, "primary", "0x1", "8", true},
        {"reflect-x", true, "primary", "0x11", "24", true},
        {"rotate-90 and reflect-y", true, "primary", "0x22", "33", true},
        {"rotate-270", true, "primary", "0x8", "4", true},
        // No 270 on this plane: a half turn is both reflections.
        {"no rotate-270", true, "primary:rotation=0x37", "0x1", "50", true},
        // Neither form is there: the kernel answers for the value.
        {"not composable", true, "primary:rotation=0x11", "0x1", "8", false},
        {"no rotation", true, "primary", "0x3", "3", false},
        {"off", false, "primary", "0x1", "1", true},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.name);
        Env env{{"OMAPEMU_CONSOLE", "tiled"}, {"OMAPEMU_PLANES", c.planes}};
        Outcome atomic = launch({"atomic", std::string("rotation=") + c.value}, with_setting(env, c.on));
        auto commit = atomic.report("atomic");
        EXPECT_EQ(commit["unchanged"], "1") << atomic.err;
        EXPECT_EQ(commit["ret"] == "0", c.accepted) << atomic.err;
        auto commits = atomic.requests("MODE_ATOMIC");
        ASSERT_EQ(commits.size(), 1U);
        EXPECT_EQ(commits[0].fields.at("values"), c.kernel);

        Outcome set = launch({"setprop-rotation", c.value}, with_setting(env, c.on));
        auto prop = set.report("setprop");
        EXPECT_EQ(prop["unchanged"], "1") << set.err;
        EXPECT_EQ(prop["ret"] == "0", c.accepted) << set.err;
        auto sets = set.requests("MODE_OBJ_SETPROPERTY");
        ASSERT_EQ(sets.size(), 1U);
        EXPECT_EQ(sets[0].fields.at("value"), c.kernel);

        // The kernel finds the plane by its id whatever type the client names.
        Outcome any = launch({"setprop-rotation", c.value, "any"}, with_setting(env, c.on));
        EXPECT_EQ(any.report("setprop")["ret"] == "0", c.accepted) << any.err;
        auto any_sets = any.requests("MODE_OBJ_SETPROPERTY");
        ASSERT_EQ(any_sets.size(), 1U);
        EXPECT_EQ(any_sets[0].fields.at("value"), c.kernel);

        // On the CRTC, whose rotation is omapdrm's primary plane's: composed
        // the same (this device does not give the CRTC the property yet).
        for (const char* type : {"crtc", "any"}) {
            Outcome crtc = launch({"setprop-rotation", c.value, type, "crtc"}, with_setting(env, c.on));
            auto crtc_sets = crtc.requests("MODE_OBJ_SETPROPERTY");
            ASSERT_EQ(crtc_sets.size(), 1U) << crtc.err;
            EXPECT_EQ(crtc_sets[0].fields.at("value"), c.kernel) << type;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, LandscapeTest, ::testing::Values(TEST_LANDSCAPE_CLIENT, TEST_LANDSCAPE_CLIENT_T64),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return param.index == 0 ? std::string("default") : std::string("time64");
                         });

}  // namespace
