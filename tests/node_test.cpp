// The device node as libdrm finds it: drmOpen by driver name, the stat
// family on the node and its directory, descriptors copied with fcntl. The
// library is loaded in every run; what it changes shows in the CRTC mode the
// client reads.

#include "client_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using harness::Options;
using harness::Outcome;

namespace {

const char* panel_client() { return TEST_PANEL_CLIENT; }
const char* panel_client_time64() { return TEST_PANEL_CLIENT_T64; }

class Node : public client_test::ClientTest {};

TEST_P(Node, DrmOpenFindsTheDeviceByDriverName) {
    Outcome r = launch({"drmopen"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto opened = r.report("drmopen");
    EXPECT_EQ(opened["fd"], "3");
    EXPECT_EQ(r.report("version")["name"], "omapdrm");
    // What drmOpen asked on the way (the second pair of VERSION is the
    // client's own drmGetVersion), and nothing it did not.
    std::vector<std::string> names;
    for (const auto& request : r.requests()) {
        // From the open on: the lines before describe the device's set-up.
        if (names.empty() && request.name != "open") {
            continue;
        }
        names.push_back(request.name);
        if (request.name == "MODE_GETCRTC") {
            break;
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"open", "VERSION", "VERSION", "GET_UNIQUE", "GET_UNIQUE", "VERSION",
                                               "VERSION", "MODE_GETRESOURCES", "MODE_GETRESOURCES", "MODE_GETCRTC"}));
    for (const char* what : {"fstat", "copy-fstat"}) {
        SCOPED_TRACE(what);
        auto st = r.report(what);
        EXPECT_EQ(st["kind"], "chr");
        EXPECT_EQ(st["rdev"], "226:0");
    }
    // The library's exchange reaches a client that found the device this way.
    EXPECT_EQ(r.report("crtc")["hdisplay"], "1280");
    EXPECT_EQ(r.report("crtc")["vdisplay"], "720");
}

TEST_P(Node, DescriptorCopiedWithFcntlOutlivesTheOriginal) {
    Outcome r = launch({"drmopen"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string copy = r.report("dupfd")["fd"];
    ASSERT_NE(copy, "-1");
    EXPECT_EQ(r.report("copy-crtc")["ret"], "0");
    EXPECT_EQ(r.report("copy-crtc")["hdisplay"], "1280");
    // The device saw the copy made and the original closed, then the copy's requests.
    auto records = r.record;
    auto position = [&](const std::string& line) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i] == line) {
                return static_cast<long>(i);
            }
        }
        return -1L;
    };
    long dup = position("dup fd=3 to=" + copy);
    long closed = position("close fd=3");
    ASSERT_GE(dup, 0) << testing::PrintToString(records);
    ASSERT_GT(closed, dup);
    auto crtcs = r.requests("MODE_GETCRTC");
    ASSERT_EQ(crtcs.size(), 2U);
    EXPECT_EQ(crtcs[1].fields["fd"], copy);
    EXPECT_EQ(crtcs[1].result, "0");
    // Once closed it is a plain closed descriptor again.
    EXPECT_EQ(r.report("closed-fstat")["errno"], std::to_string(EBADF));
}

TEST_P(Node, WithoutTheLibraryTheClientReadsThePanelsOwnMode) {
    Outcome r = launch({"drmopen"}, {.shim = false});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.report("fstat")["rdev"], "226:0");
    EXPECT_EQ(r.report("crtc")["hdisplay"], "720");
    EXPECT_EQ(r.report("crtc")["vdisplay"], "1280");
}

struct PathCase {
    const char* path;
    const char* kind;  // every form of stat answers this kind, or fails with ENOENT when nullptr
    const char* rdev;
};

TEST_P(Node, TheNodeIsACharacterDeviceAndOtherPathsAreTheMachines) {
    const std::vector<PathCase> cases = {
        {"/dev/dri/card0", "chr", "226:0"},
        {"/", "dir", "0:0"},
        {"/tiler-shim-no-such-path", nullptr, nullptr},
    };
    std::vector<std::string> args = {"stat"};
    for (const PathCase& c : cases) {
        args.emplace_back(c.path);
    }
    Outcome r = launch(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        std::string tag = "[" + std::to_string(i) + "]";
        std::vector<std::string> forms = {"stat", "lstat", "fstatat", "statx", "stat64", "lstat64", "fstatat64"};
        if (cases[i].kind != nullptr) {
            forms.insert(forms.end(), {"fstat", "fstatat-empty", "fstat64"});
        }
        for (const std::string& form : forms) {
            SCOPED_TRACE(form);
            auto st = r.report(form + tag);
            if (cases[i].kind == nullptr) {
                EXPECT_EQ(st["errno"], std::to_string(ENOENT));
            } else {
                EXPECT_EQ(st["kind"], cases[i].kind);
                EXPECT_EQ(st["rdev"], cases[i].rdev);
            }
        }
    }

    // Paths other than the node and its directory get the same answers as
    // without the device.
    Outcome plain = launch(args, {.shim = true, .emu = false});
    for (const char* form : {"stat[1]", "lstat[1]", "fstat[1]", "statx[1]", "stat[2]", "statx[2]"}) {
        EXPECT_EQ(r.report(form), plain.report(form)) << form;
    }
}

TEST_P(Node, TheNodesDirectoryExistsEvenWhenTheMachineHasNone) {
    // A node in a directory that surely is not there: the directory is made
    // up as the node's; its neighbours stay missing.
    const std::string node = "/tiler-shim-emulated/dri/card0";
    Outcome r =
        launch({"stat", "/tiler-shim-emulated/dri", node, "/tiler-shim-emulated"}, {.env = {{"OMAPEMU_NODE", node}}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* form : {"stat", "lstat", "fstatat", "statx"}) {
        SCOPED_TRACE(form);
        EXPECT_EQ(r.report(std::string(form) + "[0]")["kind"], "dir");
        EXPECT_EQ(r.report(std::string(form) + "[1]")["kind"], "chr");
        EXPECT_EQ(r.report(std::string(form) + "[2]")["errno"], std::to_string(ENOENT));
    }
}

INSTANTIATE_FOR_BOTH_BUILDS(Node, panel_client(), panel_client_time64());

}  // namespace
