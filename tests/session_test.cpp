// What display servers ask of their device before and besides drawing: who
// is master and what only the master may do (X, weston and wlroots set and
// drop it; a second descriptor is refused modesetting). The device must
// answer as the kernel's DRM core does.

#include "client_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

using harness::Options;
using harness::Outcome;

namespace {

using client_test::text;

// The device alone: these are its rules, not the library's.
class Session : public client_test::ClientTest {
protected:
    Outcome launch(const std::vector<std::string>& args, Options options = {}) {
        options.shim = false;
        return ClientTest::launch(args, options);
    }
};

const char* session_client() { return TEST_SESSION_CLIENT; }
const char* session_client_time64() { return TEST_SESSION_CLIENT_T64; }

// Every step of the scenario, in order, with its errno with CAP_SYS_ADMIN
// and without it.
struct Step {
    const char* name;
    int with_cap;
    int without_cap;
};

const Step kMasterSteps[] = {
    {"b.set_master", EBUSY, EACCES},
    {"b.drop_master", EINVAL, EACCES},
    {"b.setcrtc", EACCES, EACCES},
    {"b.setplane", EACCES, EACCES},
    {"b.cursor", EACCES, EACCES},
    {"b.cursor2", EACCES, EACCES},
    {"b.setgamma", EACCES, EACCES},
    {"b.setproperty", EACCES, EACCES},
    {"b.page_flip", EACCES, EACCES},
    {"b.dirtyfb", EACCES, EACCES},
    {"b.obj_setproperty", EACCES, EACCES},
    {"b.atomic", EACCES, EACCES},
    {"b.list_lessees", EACCES, EACCES},
    {"b.getresources", 0, 0},
    {"a_copy.setcrtc", 0, 0},
    {"a.list_lessees", 0, 0},
    {"a.list_lessees_pad", EINVAL, EINVAL},
    {"a.drop_master", 0, 0},
    {"a.drop_master_again", EINVAL, EINVAL},
    {"a.setcrtc_dropped", EACCES, EACCES},
    // Who was never master needs the capability; who was needs none.
    {"b.set_master_free", 0, EACCES},
    {"a.set_master_taken", EBUSY, 0},
    {"a.setcrtc_after_close", EACCES, 0},
    {"a.set_master_again", 0, 0},
    {"a.set_master_while_master", 0, 0},
    {"c.setcrtc", EACCES, EACCES},
    {"child.drop_master", 0, EACCES},
    {"c.setcrtc_master_closed", EACCES, EACCES},
    {"d.setcrtc", 0, 0},
    {"c.set_master", EBUSY, EACCES},
};

TEST_P(Session, MasterIsTheFirstOpenersAndOnlyTheMasterSetsTheDisplay) {
    for (bool nocap : {false, true}) {
        SCOPED_TRACE(nocap ? "without CAP_SYS_ADMIN" : "with CAP_SYS_ADMIN");
        Outcome r = launch(nocap ? std::vector<std::string>{"master", "nocap"} : std::vector<std::string>{"master"});
        if (!nocap && r.report("caps")["sys_admin"] != "1") {
            std::printf("skipped the steps with CAP_SYS_ADMIN: the tests run without it\n");
            continue;
        }
        EXPECT_EQ(r.report("caps")["sys_admin"], nocap ? "0" : "1");
        auto steps = r.reports("step");
        ASSERT_EQ(steps.size(), std::size(kMasterSteps)) << r.err;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& want = kMasterSteps[i];
            int error = nocap ? want.without_cap : want.with_cap;
            EXPECT_EQ(steps[i]["name"], want.name);
            EXPECT_EQ(steps[i]["errno"], text(error)) << want.name;
        }
        // A master with no lessees lists none and writes nothing.
        EXPECT_EQ(r.report("lessees")["count"], "0");
        EXPECT_EQ(r.report("lessees")["first"], "0xeeeeeeee");
    }
}

INSTANTIATE_FOR_BOTH_BUILDS(Session, session_client(), session_client_time64());

}  // namespace
