// The interposed entry and the mode exchange, seen from a client process:
// its trace, what it got back, and what the device received.

#include "client_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using harness::Options;
using harness::Outcome;

namespace {

// The sizes here are the device's own, 720x1280, because the line is printed before the exchange.
// The last two numbers are htotal and vtotal, which the exchange leaves alone.
constexpr const char* kGetCrtcLine = "mode_getcrtc: 720x1280 780 1300";

class Entry : public client_test::ClientTest {};

// ROTATE_DEBUG is on so that silence means something: a request taken for a DRM one could print
// the general line here. The 5 pending bytes show that the answer still comes back through the
// entry.
TEST_P(Entry, NonDrmRequestIsForwardedSilently) {
    Outcome r = launch({"pipe"}, {.env = {{"ROTATE_DEBUG", "1"}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    auto report = r.report("fionread");
    EXPECT_EQ(report["ret"], "0");
    EXPECT_EQ(report["pending"], "5");
}

TEST_P(Entry, GeneralLineComesFirstAndCarriesTheRequest) {
    Outcome r = launch({"getcrtc"}, {.env = {{"ROTATE_DEBUG", "1"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The client's first descriptor is 3; GETRESOURCES comes before GETCRTC.
    ASSERT_NE(r.err.find("client: fd=3"), std::string::npos) << r.err;
    // The bracket holds the low byte of the request in hex, and the whole request follows in
    // decimal: 3225445536 is 0xC04064A0, hence [a0]. The handler's own line comes after the
    // general line of the same call.
    EXPECT_EQ(r.out,
              "ioctl 3 [a0] 3225445536\n"
              "ioctl 3 [a0] 3225445536\n"
              "ioctl 3 [a1] 3228066977\n" +
                  std::string(kGetCrtcLine) + "\n");
}

// The type byte 0x64 is the same as in the traced requests, so that byte alone does not earn a
// general line. The request number must reach the device unaltered and the device's refusal must
// reach the client.
TEST_P(Entry, UntracedDriverRequestIsForwarded) {
    Outcome r = launch({"request", "0x401C6440"}, {.env = {{"ROTATE_DEBUG", "1"}}});
    EXPECT_EQ(r.out, "");
    auto requests = r.requests("UNKNOWN");
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].num("req"), 0x401C6440ULL);
    EXPECT_EQ(requests[0].result, "-1 EINVAL");
    EXPECT_EQ(r.report("request")["errno"], std::to_string(EINVAL));
}

TEST_P(Entry, UnhandledDrmRequestIsTracedAndForwardedUnchanged) {
    // DRM_IOCTL_GET_CAP: no handler names it.
    Outcome r = launch({"request", "0xC010640C"}, {.env = {{"ROTATE_DEBUG", "1"}}});
    // The number is padded to two hex digits, so 0x0C prints as 0c.
    EXPECT_EQ(r.out, "ioctl 3 [0c] 3222299660\n");
    ASSERT_EQ(r.requests("GET_CAP").size(), 1U);
    EXPECT_EQ(r.requests("GET_CAP")[0].num("capability"), 0U);
    EXPECT_EQ(r.report("request")["errno"], std::to_string(EINVAL));
}

struct DebugCase {
    const char* value;  // nullptr: unset
    bool traced;
};

// The values follow the rules of atoi: leading blanks are skipped and reading stops at the first
// character that is no digit. So "2x" counts as 2 and " 7" as 7, both on, while "abc" and the
// empty string count as 0, off.
TEST_P(Entry, OnlyTheGeneralLineDependsOnRotateDebug) {
    const DebugCase cases[] = {{nullptr, false}, {"0", false}, {"", false},  {"abc", false},
                               {"1", true},      {"-1", true}, {"2x", true}, {" 7", true}};
    for (const DebugCase& c : cases) {
        Options options;
        // Unset and empty are separate cases, so for nullptr the variable is left out instead of
        // being passed as "".
        if (c.value != nullptr) {
            options.env.emplace_back("ROTATE_DEBUG", c.value);
        }
        Outcome r = launch({"getcrtc"}, options);
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        // Only the GETCRTC line is searched for, since with tracing on the output also holds the
        // lines of the calls before it.
        EXPECT_EQ(r.out.find("ioctl 3 [a1] 3228066977\n") != std::string::npos, c.traced) << r.out;
        EXPECT_NE(r.out.find(kGetCrtcLine), std::string::npos) << r.out;
    }
}

TEST_P(Entry, GetCrtcHandsTheClientTheExchangedMode) {
    Outcome r = launch({"getcrtc"});
    EXPECT_EQ(r.out, std::string(kGetCrtcLine) + "\n");
    auto got = r.report("getcrtc-mode");
    EXPECT_EQ(got["hdisplay"], "1280");
    EXPECT_EQ(got["vdisplay"], "720");
    // Only the visible sizes move.
    EXPECT_EQ(got["htotal"], "780");
    EXPECT_EQ(got["vtotal"], "1300");
    EXPECT_EQ(got["hsync_start"], "740");
    EXPECT_EQ(got["vsync_start"], "1290");
}

TEST_P(Entry, SetCrtcHandsTheKernelItsOwnOrientation) {
    // The arguments are hdisplay and vdisplay, then start, end and total for the horizontal sync,
    // then the same three for the vertical. Only the first two are in the client's landscape
    // orientation; the rest already fit the portrait panel.
    Outcome r = launch({"setcrtc", "1280", "720", "740", "750", "780", "1290", "1292", "1300"},
                       {.env = {{"OMAPEMU_CONSOLE", "tiled"}}});
    // The trace shows what the client passed, 1280x720, while the device log below shows the
    // exchanged 720x1280.
    EXPECT_EQ(r.out, "mode_setcrtc: 1280x720 780 1300\n");
    auto sets = r.requests("MODE_SETCRTC");
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_EQ(sets[0].num("hdisplay"), 720U);
    EXPECT_EQ(sets[0].num("vdisplay"), 1280U);
    EXPECT_EQ(sets[0].num("htotal"), 780U);
    EXPECT_EQ(sets[0].num("vtotal"), 1300U);
    // Sync positions are not the library's to change.
    EXPECT_EQ(sets[0].num("hsync_start"), 740U);
    EXPECT_EQ(sets[0].num("vsync_start"), 1290U);
    EXPECT_EQ(sets[0].result, "0");
    EXPECT_EQ(r.report("setcrtc")["ret"], "0");
    // After a successful call the client's copy keeps the exchanged sizes.
    auto after = r.report("setcrtc-after");
    EXPECT_EQ(after["hdisplay"], "720");
    EXPECT_EQ(after["vdisplay"], "1280");
}

TEST_P(Entry, SquareModePassesUnchanged) {
    Outcome r = launch({"setcrtc", "800", "800", "820", "830", "860", "810", "812", "820"},
                       {.env = {{"OMAPEMU_CONSOLE", "tiled"}, {"OMAPEMU_PANEL", "800x800"}}});
    EXPECT_EQ(r.out, "mode_setcrtc: 800x800 860 820\n");
    auto sets = r.requests("MODE_SETCRTC");
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_EQ(sets[0].num("hdisplay"), 800U);
    EXPECT_EQ(sets[0].result, "0");
}

// The two exchanges must cancel out: the device reports 720x1280, the client reads 1280x720 and
// hands that back, and the device receives 720x1280 again.
TEST_P(Entry, ReadThenSetHandsTheKernelItsOwnSize) {
    for (const char* scenario : {"readset", "readset-libdrm"}) {
        SCOPED_TRACE(scenario);
        Outcome r = launch({scenario}, {.env = {{"OMAPEMU_CONSOLE", "tiled"}}});
        EXPECT_EQ(r.out, std::string(kGetCrtcLine) + "\nmode_setcrtc: 1280x720 780 1300\n");
        auto sets = r.requests("MODE_SETCRTC");
        ASSERT_EQ(sets.size(), 1U);
        EXPECT_EQ(sets[0].num("hdisplay"), 720U);
        EXPECT_EQ(sets[0].num("vdisplay"), 1280U);
        EXPECT_EQ(sets[0].result, "0");
        EXPECT_EQ(r.report("setcrtc")["ret"], "0");
    }
}

// The injected failure leaves the client's prefilled structure as it was, so 111x222 is traced and
// then exchanged to 222x111. Four different numbers make a mix-up of fields visible.
TEST_P(Entry, FailedGetCrtcStillTracesAndExchangesWithTheKernelsErrno) {
    Outcome r = launch({"getcrtc-prefilled"}, {.env = {{"OMAPEMU_FAIL", "MODE_GETCRTC=EACCES"}}});
    EXPECT_EQ(r.out, "mode_getcrtc: 111x222 333 444\n");
    auto got = r.report("getcrtc");
    EXPECT_EQ(got["ret"], "-1");
    EXPECT_EQ(got["errno"], std::to_string(EACCES));
    auto mode = r.report("getcrtc-mode");
    EXPECT_EQ(mode["hdisplay"], "222");
    EXPECT_EQ(mode["vdisplay"], "111");
}

TEST_P(Entry, TraceToAFailingStandardOutputKeepsTheKernelsErrno) {
    // Every printf to /dev/full fails with ENOSPC.
    Outcome r = launch({"--unbuffered", "getcrtc-prefilled"},
                       {.env = {{"OMAPEMU_FAIL", "MODE_GETCRTC=EACCES"}}, .stdout_path = "/dev/full"});
    EXPECT_EQ(r.report("getcrtc")["errno"], std::to_string(EACCES)) << r.err;
}

// The sizes are exchanged for the kernel and exchanged back when the call fails, unlike after a
// success, where the client's copy stays exchanged.
TEST_P(Entry, FailedSetCrtcGivesTheClientItsStructureBack) {
    Outcome r = launch({"setcrtc"}, {.env = {{"OMAPEMU_CONSOLE", "tiled"}, {"OMAPEMU_FAIL", "MODE_SETCRTC=EBUSY"}}});
    EXPECT_EQ(r.report("setcrtc")["errno"], std::to_string(EBUSY));
    auto after = r.report("setcrtc-after");
    EXPECT_EQ(after["hdisplay"], "1280");
    EXPECT_EQ(after["vdisplay"], "720");
}

// This depends on the sizes being restored after each failure. Otherwise the second attempt would
// start from 720x1280 and the kernel would get 1280x720.
TEST_P(Entry, RepeatedSetCrtcAfterEintrStillReachesTheKernelExchanged) {
    // drmIoctl repeats the same structure on EINTR and EAGAIN.
    Outcome r =
        launch({"readset-libdrm"},
               {.env = {{"OMAPEMU_CONSOLE", "tiled"}, {"OMAPEMU_FAIL", "MODE_SETCRTC=EINTR*1,MODE_SETCRTC=EAGAIN*1"}}});
    auto sets = r.requests("MODE_SETCRTC");
    // Each injected error fires once, so there are two refused attempts and one that succeeds.
    ASSERT_EQ(sets.size(), 3U);
    for (const auto& set : sets) {
        EXPECT_EQ(set.num("hdisplay"), 720U);
        EXPECT_EQ(set.num("vdisplay"), 1280U);
    }
    EXPECT_EQ(sets[0].result, "-1 EINTR injected");
    EXPECT_EQ(sets[1].result, "-1 EAGAIN injected");
    EXPECT_EQ(sets[2].result, "0");
    EXPECT_EQ(r.report("setcrtc")["ret"], "0");
    // Three identical lines show that every attempt began with the client's own 1280x720.
    EXPECT_EQ(r.out, std::string(kGetCrtcLine) + "\n" +
                         "mode_setcrtc: 1280x720 780 1300\n"
                         "mode_setcrtc: 1280x720 780 1300\n"
                         "mode_setcrtc: 1280x720 780 1300\n");
}

TEST_P(Entry, LibdrmGetCrtcSeesTheExchangedMode) {
    Outcome r = launch({"getcrtc-libdrm"});
    // Here libdrm makes the ioctl call, and the single line shows that it passes the interposed
    // entry once.
    EXPECT_EQ(r.out, std::string(kGetCrtcLine) + "\n");
    auto got = r.report("libdrm-crtc");
    EXPECT_EQ(got["hdisplay"], "1280");
    EXPECT_EQ(got["vdisplay"], "720");
    // libdrm's own copy of the size comes from the same exchanged mode.
    EXPECT_EQ(got["width"], "1280");
    EXPECT_EQ(got["height"], "720");
}

// The dynamic linker normally looks in the executable first, so the library's calls to its own
// functions could land in the host's. Exit status 0 shows that the host's init did not run. This
// is a plain TEST because it needs its own client program.
TEST(EntryBinding, HostFunctionsWithTheLibrarysNamesAreNotCalled) {
    // The host's test_flag answers 1 for anything and its init exits.
    Outcome r = harness::run({"getcrtc"}, {.client = harness::hostile_client()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.shim_active()) << r.err;
    EXPECT_EQ(r.out, std::string(kGetCrtcLine) + "\n");
}

// Without the library the same checks must fail: the client sees the panel's
// portrait mode, there is no trace, and nothing marks the library as loaded.
TEST_P(Entry, WithoutTheLibraryNothingIsExchanged) {
    Outcome r = launch({"getcrtc"}, {.shim = false, .env = {{"ROTATE_DEBUG", "1"}}});
    EXPECT_FALSE(r.shim_active());
    EXPECT_EQ(r.out, "");
    auto got = r.report("getcrtc-mode");
    EXPECT_EQ(got["hdisplay"], "720");
    EXPECT_EQ(got["vdisplay"], "1280");

    Outcome set = launch({"setcrtc"}, {.shim = false, .env = {{"OMAPEMU_CONSOLE", "tiled"}}});
    auto sets = set.requests("MODE_SETCRTC");
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_EQ(sets[0].num("hdisplay"), 1280U);
    // The panel is 720x1280, so the device refuses the client's landscape mode as it stands; with
    // the library loaded, the exchange makes it acceptable.
    EXPECT_EQ(sets[0].result, "-1 EINVAL");
}

// The TEST_P cases above run only through this instantiation; EntryBinding stands outside it and
// runs once.
INSTANTIATE_FOR_BOTH_CLIENTS(Entry);

}  // namespace
