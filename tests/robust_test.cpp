// How the entry holds up, seen from client processes: requests with a null
// argument, a process in which no next ioctl can be found, and many threads
// whose first ioctl comes at the same moment.

#include "client_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <drm.h>
#include <drm_mode.h>

using harness::Options;
using harness::Outcome;

namespace {

// On 32-bit targets the library also has an entry for clients built with
// 64-bit time_t, and looks up the next one of those at initialisation.
constexpr bool kHasTime64Entry = sizeof(long) == 4;

// The robustness client reports no sign of the library of its own.
class Robust : public client_test::ClientTest {
protected:
    Robust() : ClientTest(false) {}
};

std::string hex(unsigned long request) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", request);
    return text;
}

struct NullCase {
    unsigned long request;
    const char* recorded_as;  // the device's name for it
    bool reaches_kernel;
};

// Requests whose structure the library reads or changes. CREATE_DUMB is the
// library's to answer; the others are the kernel's to refuse.
constexpr NullCase kNullCases[] = {
    {DRM_IOCTL_MODE_CREATE_DUMB, "MODE_CREATE_DUMB", false},
    {DRM_IOCTL_MODE_SETCRTC, "MODE_SETCRTC", true},
    {DRM_IOCTL_MODE_GETCRTC, "MODE_GETCRTC", true},
    {DRM_IOCTL_MODE_ADDFB, "MODE_ADDFB", true},
    {DRM_IOCTL_MODE_GETPROPERTY, "MODE_GETPROPERTY", true},
    {DRM_IOCTL_MODE_OBJ_GETPROPERTIES, "MODE_OBJ_GETPROPERTIES", true},
};

TEST_P(Robust, NullArgumentGetsEfaultAndNoneOfTheLibrarysSteps) {
    std::vector<std::string> args = {"null"};
    for (const NullCase& c : kNullCases) {
        args.push_back(hex(c.request));
    }
    Outcome r = launch(args, {.env = {{"ROTATE_DEBUG", "1"}}});
    ASSERT_EQ(r.status, 0) << r.err;

    auto reports = r.reports("null");
    ASSERT_EQ(reports.size(), std::size(kNullCases)) << r.err;
    for (std::size_t i = 0; i < std::size(kNullCases); ++i) {
        const NullCase& c = kNullCases[i];
        SCOPED_TRACE(c.recorded_as);
        EXPECT_EQ(reports[i]["req"], hex(c.request));
        EXPECT_EQ(reports[i]["ret"], "-1");
        EXPECT_EQ(reports[i]["errno"], std::to_string(EFAULT));
        auto received = r.requests(c.recorded_as);
        if (c.reaches_kernel) {
            ASSERT_EQ(received.size(), 1U);
            EXPECT_EQ(received[0].result, "-1 EFAULT");
        } else {
            EXPECT_TRUE(received.empty());
        }
    }
    // No buffer was made in place of the refused dumb buffer.
    EXPECT_TRUE(r.requests("OMAP_GEM_NEW").empty());
    // Only the general line of each request: no handler trace, which would
    // have had to read the structure.
    auto out = harness::lines(r.out);
    EXPECT_EQ(out.size(), std::size(kNullCases)) << r.out;
    for (const std::string& line : out) {
        EXPECT_EQ(line.rfind("ioctl 3 [", 0), 0U) << line;
    }
}

TEST_P(Robust, WithoutANextIoctlEveryCallFailsWithEnosys) {
    const Options hidden = {.env = {{"PROBE_HIDE_NEXT", "1"}}, .extra_preload = {TEST_LOOKUP_PROBE}};
    Outcome r = launch({"no-next"}, hidden);
    ASSERT_EQ(r.status, 0) << r.err;
    auto calls = r.reports("no-next");
    ASSERT_EQ(calls.size(), 5U) << r.err;
    for (auto& call : calls) {
        SCOPED_TRACE(call["call"]);
        EXPECT_EQ(call["ret"], "-1");
        EXPECT_EQ(call["errno"], std::to_string(ENOSYS));
    }
    // Nothing reached the device (every request it answers is recorded with
    // its result), and the library asked only once.
    for (const auto& request : r.requests()) {
        EXPECT_EQ(request.result, "") << request.name;
    }
    EXPECT_EQ(r.report("lookups")["ioctl"], "1");

    // The same process with the next ioctl in view: the failures above were
    // the missing next ioctl's, not the probe's.
    Outcome shown = launch({"no-next"}, {.extra_preload = {TEST_LOOKUP_PROBE}});
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto shown_calls = shown.reports("no-next");
    ASSERT_EQ(shown_calls.size(), 5U) << shown.err;
    EXPECT_EQ(shown_calls[0]["ret"], "0");  // fionread
    EXPECT_EQ(shown_calls[1]["ret"], "0");  // create_dumb
    EXPECT_EQ(shown.requests("OMAP_GEM_NEW").size(), 1U);
}

TEST_P(Robust, SimultaneousFirstCallsInitialiseOnceAndAllReachTheKernel) {
    // Each round is a fresh process; under the emulator one costs about as
    // much as fifty on the host.
    const int processes = harness::under_emulator() ? 10 : 50;
    constexpr int kThreads = 64;
    for (int i = 0; i < processes; ++i) {
        SCOPED_TRACE("process " + std::to_string(i));
        Outcome r = launch({"first-call", std::to_string(kThreads)},
                           {.env = {{"ROTATE_DEBUG", "1"}}, .extra_preload = {TEST_LOOKUP_PROBE}});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
        auto first = r.report("first-call");
        ASSERT_EQ(first["init-before"], "0") << r.err;
        ASSERT_EQ(first["answered"], std::to_string(kThreads)) << r.err;
        auto lookups = r.report("lookups");
        ASSERT_EQ(lookups["ioctl"], "1") << r.err;
        ASSERT_EQ(lookups["time64"], kHasTime64Entry ? "1" : "0") << r.err;
        ASSERT_EQ(lookups["debug-reads"], "1") << r.err;
        // Every DRM request saw the flag: none ran ahead of initialisation.
        const std::string traced = "ioctl " + first["fd"] + " [0c] " + std::to_string(DRM_IOCTL_GET_CAP);
        int lines = 0;
        for (const std::string& line : harness::lines(r.out)) {
            lines += line == traced ? 1 : 0;
        }
        ASSERT_EQ(std::to_string(lines), first["drm"]) << r.out;
        ASSERT_EQ(std::to_string(r.requests("GET_CAP").size()), first["drm"]);
    }
}

TEST(RobustBinding, HostVariableWithTheLibrarysNameIsLeftAlone) {
    // The host exports its own debug_flag, 42; the library reads ROTATE_DEBUG
    // into its own.
    for (const char* debug : {"0", "1"}) {
        SCOPED_TRACE(debug);
        Outcome r = harness::run({"getcrtc"}, {.client = harness::hostile_client(), .env = {{"ROTATE_DEBUG", debug}}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.report("host")["debug_flag"], "42") << r.err;
        EXPECT_EQ(r.out.find("ioctl 3 [a1]") != std::string::npos, debug[0] == '1') << r.out;
    }
}

INSTANTIATE_FOR_BOTH_BUILDS(Robust, TEST_PROBE_CLIENT, TEST_PROBE_CLIENT_T64);

}  // namespace
