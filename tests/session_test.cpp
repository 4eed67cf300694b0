// What display servers ask of their device before and besides drawing: who
// is master and what only the master may do (X, weston and wlroots set and
// drop it; a second descriptor is refused modesetting), the connector's DPMS
// and link-status, and how the panel is mounted. The device must answer as
// the kernel's DRM core does.

#include "client_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <drm_mode.h>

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

// The scenario's steps in order, each by its name and errno; false when
// their number is not the one wanted.
bool steps_are(const Outcome& r, const std::vector<std::pair<const char*, int>>& want) {
    auto steps = r.reports("step");
    EXPECT_EQ(steps.size(), want.size()) << r.err;
    if (steps.size() != want.size()) {
        return false;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i]["name"], want[i].first);
        EXPECT_EQ(steps[i]["errno"], text(want[i].second)) << want[i].first;
    }
    return true;
}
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

struct ConnectorStep {
    const char* name;
    int error;
    int dpms;  // read back after the step
    int mode_valid;
};

// The kernel's omapdrm is atomic: DPMS goes through
// drm_atomic_connector_commit_dpms (any value but On is Off, the CRTC kept
// enabled), link-status through drm_atomic_connector_set_property (Bad from
// user space ignored), the rest through drm_property_change_valid_get.
const ConnectorStep kConnectorSteps[] = {
    {"shown", 0, DRM_MODE_DPMS_ON, 1},
    {"legacy.dpms_off", 0, DRM_MODE_DPMS_OFF, 1},
    {"legacy.dpms_off_again", 0, DRM_MODE_DPMS_OFF, 1},
    {"legacy.dpms_on", 0, DRM_MODE_DPMS_ON, 1},
    {"legacy.not_the_connector", ENOENT, DRM_MODE_DPMS_ON, 1},
    {"object.dpms_standby", 0, DRM_MODE_DPMS_OFF, 1},
    {"object.dpms_on", 0, DRM_MODE_DPMS_ON, 1},
    {"object.dpms_7", 0, DRM_MODE_DPMS_OFF, 1},
    {"object.dpms_on_again", 0, DRM_MODE_DPMS_ON, 1},
    {"object.link_bad", 0, DRM_MODE_DPMS_ON, 1},
    {"object.link_good", 0, DRM_MODE_DPMS_ON, 1},
    {"object.link_2", EINVAL, DRM_MODE_DPMS_ON, 1},
    {"legacy.link_bad", 0, DRM_MODE_DPMS_ON, 1},
    {"object.edid", EINVAL, DRM_MODE_DPMS_ON, 1},
    {"object.non_desktop", EINVAL, DRM_MODE_DPMS_ON, 1},
    {"object.crtc_property", EINVAL, DRM_MODE_DPMS_ON, 1},
    {"object.crtc_id_same", 0, DRM_MODE_DPMS_ON, 1},
    {"object.crtc_id_none", EINVAL, DRM_MODE_DPMS_ON, 1},
    {"object.crtc_id_unknown", EINVAL, DRM_MODE_DPMS_ON, 1},
    {"atomic.link_bad", 0, DRM_MODE_DPMS_ON, 1},
    {"atomic.dpms", EINVAL, DRM_MODE_DPMS_ON, 1},
    {"object.dpms_off_for_commit", 0, DRM_MODE_DPMS_OFF, 1},
    {"setplane.past_edge_dpms_off", EINVAL, DRM_MODE_DPMS_OFF, 1},
    {"atomic.active_no_modeset", EINVAL, DRM_MODE_DPMS_OFF, 1},
    {"atomic.active", 0, DRM_MODE_DPMS_ON, 1},
    {"setcrtc.off", 0, DRM_MODE_DPMS_OFF, 0},
    {"object.dpms_on_crtc_off", 0, DRM_MODE_DPMS_ON, 0},
    {"setcrtc.on", 0, DRM_MODE_DPMS_ON, 1},
    {"setcrtc.off_again", 0, DRM_MODE_DPMS_OFF, 0},
};

TEST_P(Session, ConnectorPropertiesAreSetAsTheAtomicCoreSetsThem) {
    Outcome r = launch({"connector"});
    auto steps = r.reports("step");
    ASSERT_EQ(steps.size(), std::size(kConnectorSteps)) << r.err;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const ConnectorStep& want = kConnectorSteps[i];
        EXPECT_EQ(steps[i]["name"], want.name);
        EXPECT_EQ(steps[i]["errno"], text(want.error)) << want.name;
        EXPECT_EQ(steps[i]["dpms"], text(want.dpms)) << want.name;
        EXPECT_EQ(steps[i]["link"], "0") << want.name;
        EXPECT_EQ(steps[i]["mode_valid"], text(want.mode_valid)) << want.name;
    }
    // DPMS darkens the panel and lights the same picture again; a value it
    // already has changes nothing.
    std::vector<std::string> shown;
    for (const harness::Request& line : r.requests("scanout")) {
        shown.push_back(line.fields.at("active") + "/" + (line.fields.at("fb") == "0" ? "none" : "fb"));
    }
    const std::vector<std::string> expected = {
        "1/fb",                              // shown
        "0/fb",   "1/fb",                    // legacy off, on
        "0/fb",   "1/fb", "0/fb",   "1/fb",  // standby, on, 7, on
        "0/fb",   "1/fb",                    // off, woken by the atomic commit
        "0/none", "1/fb", "0/none",          // SETCRTC off, on, off
    };
    EXPECT_EQ(shown, expected);
}

// Absent unless the panel says how it is mounted; then immutable, with the
// kernel's four names.
// A lease of no objects (wlroots makes its buffers on one): the lessee is a
// master while its lessor is, sees no CRTC, connector or plane and finds
// none by id; its buffer reaches the master by PRIME as the same object.
TEST_P(Session, ALeaseOfNoObjectsMakesBuffersForTheMaster) {
    Outcome r = launch({"lease"});
    const std::vector<std::pair<const char*, int>> want = {
        {"lease.bad_flags", EINVAL},
        {"lease", 0},
        {"lessee.lease", EINVAL},
        {"lessee.resources", 0},
        {"lessee.getcrtc", ENOENT},
        {"lessee.atomic", ENOENT},
        {"lessee.create_dumb", 0},
        {"export.unknown", ENOENT},
        {"export", 0},
        {"import", 0},
        {"master.addfb", 0},
        {"import.closed", EBADF},
        {"import.pipe", EINVAL},
        {"master.drop", 0},
        {"lessee.setcrtc_unmastered", EACCES},
    };
    ASSERT_TRUE(steps_are(r, want));
    EXPECT_EQ(r.report("lessee")["id"], "1");
    EXPECT_EQ(r.report("lessee")["cloexec"], "1");
    auto seen = r.report("lessee_sees");
    EXPECT_EQ(seen["crtcs"] + seen["connectors"] + seen["encoders"] + seen["planes"], "0010");
    auto imported = r.report("imported");
    EXPECT_NE(imported["handle"], "0");
    EXPECT_EQ(imported["again"], imported["handle"]);
    EXPECT_EQ(imported["back"], "1");
}

TEST_P(Session, PanelOrientationIsTheSettingsWhenThereIsOne) {
    struct Case {
        const char* setting;
        const char* value;  // nullptr: no property
    };
    const Case cases[] = {
        {"", nullptr},         {"Normal", "0"},        {"Upside Down", "1"},
        {"Left Side Up", "2"}, {"Right Side Up", "3"}, {"left side up", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Outcome r = launch({"orientation"}, {.env = {{"OMAPEMU_PANEL_ORIENTATION", c.setting}}});
        auto orientation = r.report("orientation");
        if (c.value == nullptr) {
            EXPECT_EQ(orientation["present"], "0");
            EXPECT_EQ(r.device_log.size(), c.setting[0] == '\0' ? 0U : 1U);
            continue;
        }
        EXPECT_EQ(orientation["present"], "1");
        EXPECT_EQ(orientation["value"], c.value);
        EXPECT_EQ(orientation["enum"], "1");
        EXPECT_EQ(orientation["immutable"], "1");
        EXPECT_EQ(orientation["names"], "0:Normal,1:Upside_Down,2:Left_Side_Up,3:Right_Side_Up");
        EXPECT_EQ(r.report("step")["errno"], text(EINVAL));
    }
}

// omapdrm's CRTC has no cursor: a sound request is refused as the core
// refuses it for such a CRTC, ENXIO for the buffer, EFAULT for a move.
TEST_P(Session, TheCursorIsRefusedAsOmapdrmHasNone) {
    Outcome r = launch({"cursor"});
    const std::vector<std::pair<std::string, int>> expected = {
        {"no_flags", EINVAL}, {"unknown_flag", EINVAL}, {"not_a_crtc", ENOENT},
        {"hide", ENXIO},      {"move", EFAULT},         {"hide_and_move", ENXIO},
    };
    auto steps = r.reports("step");
    ASSERT_EQ(steps.size(), 2 * expected.size()) << r.err;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& [name, error] = expected[i / 2];
        EXPECT_EQ(steps[i]["name"], std::string(i % 2 == 0 ? "cursor." : "cursor2.") + name);
        EXPECT_EQ(steps[i]["errno"], text(error)) << steps[i]["name"];
    }
    EXPECT_TRUE(r.device_log.empty());
}

// A seat server (libseat's, in a process of its own) opens the node and
// passes the descriptor on: there it is the device's, master as the first
// open, and what a compositor asks of it is answered as the core answers:
// drmIsMaster's AUTH_MAGIC of 0, magics, the PRIME cap, and its events
// waited for with epoll as drm_poll makes them readable, and a buffer
// exported as a dma-buf is the buffer's memory to map.
TEST_P(Session, ADescriptorPassedBySeatServerIsTheDevices) {
    Outcome r = launch({"seat"});
    const std::vector<std::pair<const char*, int>> want = {
        {"received.getresources", 0},
        {"received.auth_zero", EINVAL},
        {"other.auth_zero", EACCES},
        {"other.get_magic", 0},
        {"other.get_magic_again", 0},
        {"received.auth_other", 0},
        {"received.auth_other_again", EINVAL},
        {"closing.get_magic", 0},
        {"received.auth_closed", EINVAL},
        {"received.cap_prime", 0},
        {"epoll.add", 0},
        {"epoll.add_again", EEXIST},
        {"epoll.before_event", 0},
        {"vblank.event", 0},
        {"epoll.wait", 0},
        {"epoll.unread", 0},
        {"epoll.read", 0},
        {"epoll.del", 0},
        {"epoll.del_again", ENOENT},
        {"dmabuf.map_past_end", EINVAL},
        {"dmabuf.sync", 0},
        {"dmabuf.sync_no_direction", EINVAL},
        {"dmabuf.export_read_only", 0},
        {"dmabuf.map_read_only_for_writing", EACCES},
        {"dmabuf.map_read_only", 0},
    };
    ASSERT_TRUE(steps_are(r, want));
    auto steps = r.reports("step");
    EXPECT_EQ(r.report("received")["cloexec"], "1");
    EXPECT_EQ(r.report("magic")["nonzero"], "1");
    EXPECT_EQ(r.report("magic")["same"], "1");
    EXPECT_EQ(r.report("prime")["value"], "3");
    // Readable from the event on, while it is unread, and with the data
    // the caller gave.
    const std::vector<std::pair<const char*, const char*>> ready = {
        {"epoll.before_event", "0"}, {"epoll.wait", "1"}, {"epoll.unread", "1"}, {"epoll.read", "0"}};
    for (const auto& [name, count] : ready) {
        for (auto& step : steps) {
            if (step["name"] == name) {
                EXPECT_EQ(step["ret"], count) << name;
                EXPECT_EQ(step["data"], std::string(count) == "1" ? "42" : "0") << name;
            }
        }
    }
    EXPECT_EQ(r.report("read")["bytes"], "32");
    EXPECT_EQ(r.report("dmabuf")["seen"], "1");
    EXPECT_EQ(r.report("dmabuf")["back"], "1");
}

// With OMAPEMU_SYSFS naming a mount, its files are sysfs's to statfs (for
// libudev, in a namespace where /sys is a stand-in); nothing else changes.
TEST_P(Session, OnlyTheNamedMountIsReportedAsSysfs) {
    struct Case {
        const char* setting;
        const char* proc;  // what /proc/self/status is said to be on
    };
    for (const Case& c : {Case{nullptr, "proc"}, Case{"/proc", "sysfs"}, Case{"/no/such/dir", "proc"}}) {
        SCOPED_TRACE(c.setting == nullptr ? "unset" : c.setting);
        Options options;
        if (c.setting != nullptr) {
            options.env = {{"OMAPEMU_SYSFS", c.setting}};
        }
        Outcome r = launch({"statfs", "/proc/self/status", "/"}, options);
        auto reports = r.reports("statfs");
        ASSERT_EQ(reports.size(), 2U) << r.err;
        EXPECT_EQ(reports[0]["statfs"], c.proc);
        EXPECT_EQ(reports[0]["fstatfs"], c.proc);
        EXPECT_EQ(reports[1]["statfs"], "other");
        EXPECT_EQ(reports[1]["fstatfs"], "other");
    }
}

INSTANTIATE_FOR_BOTH_BUILDS(Session, session_client(), session_client_time64());

}  // namespace
