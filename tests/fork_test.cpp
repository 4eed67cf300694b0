// A fork made while another thread is inside the library's first
// initialisation: the child's own first request must not wait for an
// initialiser that is not in its process, and both processes initialise.

#include "harness.h"

#include <gtest/gtest.h>

#include <string>

#include <drm.h>

using harness::Options;
using harness::Outcome;

namespace {

TEST(ForkDuringInitialisation, ChildInitialisesOnItsOwnAndBothAreTraced) {
    const std::string seconds = harness::under_emulator() ? "60" : "20";
    for (const char* client : {TEST_FORK_CLIENT, TEST_FORK_CLIENT_T64}) {
        SCOPED_TRACE(client);
        Outcome r = harness::run({seconds}, {.client = client,
                                             .env = {{"ROTATE_DEBUG", "1"}, {"PROBE_HOLD_LOOKUP", "1"}},
                                             .extra_preload = {TEST_LOOKUP_PROBE}});
        ASSERT_EQ(r.status, 0) << r.err;
        auto child = r.report("fork-child");
        EXPECT_EQ(child["state"], "done") << r.err;
        EXPECT_EQ(child["ret"], "0");
        EXPECT_EQ(child["value"], "24");
        EXPECT_EQ(child["init_done"], "1");
        auto parent = r.report("fork-parent");
        EXPECT_EQ(parent["ret"], "0");
        EXPECT_EQ(parent["value"], "24");
        // Each process traced its request: the child read ROTATE_DEBUG
        // itself, not a half-done initialisation's value.
        const std::string traced = " [0c] " + std::to_string(DRM_IOCTL_GET_CAP);
        int lines = 0;
        for (const std::string& line : harness::lines(r.out)) {
            lines += line.find(traced) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(lines, 2) << r.out;
        EXPECT_EQ(r.requests("GET_CAP").size(), 2U);
    }
}

}  // namespace
