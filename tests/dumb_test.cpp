// Dumb buffers served as tiled buffers, and the rotation pass after each:
// the trace, what the client got back, and what the device received.

#include "client_test.h"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

using client_test::layout;
using client_test::PlaneInfo;
using client_test::text;
using harness::Options;
using harness::Outcome;
using harness::Request;

namespace {

constexpr const char* kErrnoBefore = "18";  // EXDEV: what the client's errno holds before its call
constexpr const char* kNoRotation = "get_rotation_property_key: no rotation\n";
constexpr const char* kListFailed = "get_rotation_property_key DRM_IOCTL_MODE_OBJ_GETPROPERTIES failed: -1\n";
constexpr const char* kQueryFailed = "get_rotation_property_key DRM_IOCTL_MODE_GETPROPERTY failed: -1\n";

std::string intercept(unsigned width, unsigned height, unsigned bpp) {
    return "intercept create_dumb " + text(width) + "x" + text(height) + "x" + text(bpp) + "\n";
}
std::string created(unsigned handle) { return "   created tiled buffer with handle " + text(handle) + "\n"; }
std::string found(std::size_t planes) { return "   found " + text(planes) + " plane resources\n"; }
std::string setting(const PlaneInfo& p) { return "        setting rotation for plane " + p.id + "\n"; }
// A plane whose "rotation" is found; its commit follows.
std::string rotated(const PlaneInfo& p) {
    return setting(p) + "rotate prop for plane " + p.id + ": " + p.rotation + "\n";
}
std::string refused(const PlaneInfo& p, int error) {
    return "rotate set for plane " + p.id + " failed: -1 " + text(error) + "\n";
}
// The pass over all the planes given, each turned.
std::string pass(const std::vector<PlaneInfo>& planes) {
    std::string out = found(planes.size());
    for (const PlaneInfo& p : planes) {
        out += rotated(p);
    }
    return out;
}
// The same, the commits of the planes from `first` on refused with `error`.
std::string pass_refused(const std::vector<PlaneInfo>& planes, std::size_t first, int error) {
    std::string out = found(planes.size());
    for (std::size_t i = 0; i < planes.size(); ++i) {
        out += rotated(planes[i]) + (i >= first ? refused(planes[i], error) : "");
    }
    return out;
}
// The pass whose first plane's lookup ends with `line`; the others turned.
std::string pass_failing_first(const std::vector<PlaneInfo>& planes, const std::string& line) {
    std::string out = found(planes.size()) + setting(planes.at(0)) + line;
    for (std::size_t i = 1; i < planes.size(); ++i) {
        out += rotated(planes[i]);
    }
    return out;
}

struct Commit {
    std::string objs, props, values, result;
    bool operator==(const Commit&) const = default;
};

std::vector<Commit> commits(const Outcome& r) {
    std::vector<Commit> out;
    for (const Request& c : r.requests("MODE_ATOMIC")) {
        EXPECT_EQ(c.fields.at("flags"), "0x200");  // nonblocking, nothing else
        EXPECT_EQ(c.fields.at("count_objs"), "1");
        EXPECT_EQ(c.fields.at("count_props"), "1");
        out.push_back({c.fields.at("objs"), c.fields.at("props"), c.fields.at("values"), c.result});
    }
    return out;
}

// The commit of 270 degrees for each plane given, with its result.
std::vector<Commit> turned(const std::vector<PlaneInfo>& planes, const std::vector<std::string>& results = {}) {
    std::vector<Commit> out;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        out.push_back({planes[i].id, planes[i].rotation, "8", i < results.size() ? results[i] : "0"});
    }
    return out;
}

// Whatever happened, the client's dumb request never reached the device.
void expect_never_dumb(const Outcome& r) { EXPECT_TRUE(r.requests("MODE_CREATE_DUMB").empty()); }

// The pass on a display a client left: on, nothing shown, every plane at
// rotate-0, so each commit is the pass's own to win or lose.
class Dumb : public client_test::ClientTest {
protected:
    Outcome launch(const std::vector<std::string>& args, Options options = {}) {
        bool named = !options.boot.empty();
        for (const auto& setting : options.env) {
            named = named || setting.first == "OMAPEMU_CONSOLE";
        }
        if (!named) {
            options.boot = "none";
        }
        return ClientTest::launch(args, options);
    }
};

struct Depth {
    const char* scenario;
    unsigned width, height, bpp;
    const char* flags;
    unsigned pitch;
    const char* extra_line;  // between the intercept line and the created line
};

TEST_P(Dumb, IsServedByATiledBufferOfTheRightLayout) {
    const Depth cases[] = {
        {"dumb", 640, 480, 32, "0x303", 32768, ""},
        {"dumb", 100, 200, 16, "0x203", 16384, ""},
        {"dumb", 1024, 600, 24, "0x303", 32768, "unsupported bpp 24!\n"},
        {"dumb", 3, 65504, 8, "0x303", 32768, "unsupported bpp 8!\n"},
        {"dumb-libdrm", 800, 1280, 32, "0x303", 32768, ""},
    };
    for (const Depth& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + text(c.width) + "x" + text(c.height) + "x" + text(c.bpp));
        Outcome r = launch({c.scenario, text(c.width), text(c.height), text(c.bpp)});
        auto planes = layout(r);
        ASSERT_EQ(planes.size(), 4U);  // OMAP4's primary and three overlays
        // Width before height in the line; only the height is allocated.
        EXPECT_EQ(r.out, intercept(c.width, c.height, c.bpp) + c.extra_line + created(1) + pass(planes));
        auto gem = r.requests("OMAP_GEM_NEW");
        ASSERT_EQ(gem.size(), 1U);
        EXPECT_EQ(gem[0].fields.at("flags"), c.flags);
        EXPECT_EQ(gem[0].num("width"), 8192U);
        EXPECT_EQ(gem[0].num("height"), c.height);
        EXPECT_EQ(gem[0].result, "0");
        expect_never_dumb(r);
        EXPECT_EQ(commits(r), turned(planes));
        auto dumb = r.report("dumb");
        EXPECT_EQ(dumb["ret"], "0");
        EXPECT_EQ(dumb["errno"], kErrnoBefore);
        EXPECT_EQ(dumb["handle"], gem[0].fields.at("handle"));
        EXPECT_EQ(dumb["pitch"], text(c.pitch));
        EXPECT_EQ(dumb["size"], text(static_cast<unsigned long long>(c.pitch) * c.height));
    }
}

TEST_P(Dumb, EachAllocationRunsTheWholePassAgain) {
    Outcome r = launch({"dumb", "640", "480", "32", "320", "240", "16"});
    auto planes = layout(r);
    EXPECT_EQ(r.out, intercept(640, 480, 32) + created(1) + pass(planes) + intercept(320, 240, 16) + created(2) +
                         pass(planes));
    // After each allocation: the cap, the plane query, and a commit per plane.
    std::vector<std::vector<std::string>> runs;
    for (const Request& q : r.requests()) {
        if (q.name == "OMAP_GEM_NEW") {
            runs.emplace_back();
        } else if (!runs.empty() && q.name != "close") {
            runs.back().push_back(q.name + (q.has("capability") ? " " + q.fields.at("capability") : ""));
        }
    }
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0], runs[1]);
    ASSERT_GE(runs[0].size(), 2U);
    EXPECT_EQ(runs[0][0], "SET_CLIENT_CAP 3");
    EXPECT_EQ(runs[0][1], "MODE_GETPLANERESOURCES");
    auto once = turned(planes);
    auto twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(commits(r), twice);
    auto dumbs = r.reports("dumb");
    ASSERT_EQ(dumbs.size(), 2U);
    EXPECT_EQ(dumbs[1]["handle"], "2");
    EXPECT_EQ(dumbs[1]["pitch"], "16384");
    EXPECT_EQ(dumbs[1]["size"], "3932160");
    expect_never_dumb(r);
}

struct Layout {
    const char* what;
    const char* planes;  // OMAPEMU_PLANES
    std::function<std::string(const std::vector<PlaneInfo>&)> trace;
    std::function<std::vector<PlaneInfo>(const std::vector<PlaneInfo>&)> committed;
};

std::vector<PlaneInfo> all(const std::vector<PlaneInfo>& p) { return p; }
std::vector<PlaneInfo> none(const std::vector<PlaneInfo>&) { return {}; }

TEST_P(Dumb, PassTurnsEveryPlaneWithARotationProperty) {
    const Layout cases[] = {
        {"no planes", "none", [](auto&) { return found(0); }, none},
        {"every type, listed thanks to the cap", "cursor,primary,overlay", pass, all},
        {"a plane without rotation", "overlay:zpos,primary",
         [](auto& p) { return found(2) + setting(p[0]) + kNoRotation + rotated(p[1]); },
         [](auto& p) { return std::vector<PlaneInfo>{p[1]}; }},
        {"near-miss names only",
         "overlay:Rotation:ROTATION:rotation2:rotatio:rotation_:rotationrotationrotationrotation",
         [](auto& p) { return found(1) + setting(p[0]) + kNoRotation; }, none},
        {"near-miss names before the real one", "overlay:Rotation:rotation2:rotationrotationrotationrotation:rotation",
         [](auto& p) { return found(1) + rotated(p[0]); }, all},
        {"rotation as the 64th property", "overlay:pad*50:rotation", [](auto& p) { return found(1) + rotated(p[0]); },
         all},
        {"rotation first of more than 64", "overlay:rotation:pad*70", [](auto& p) { return found(1) + rotated(p[0]); },
         all},
    };
    for (const Layout& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = launch({"dumb", "640", "480", "32"}, {.env = {{"OMAPEMU_PLANES", c.planes}}});
        auto planes = layout(r);
        EXPECT_EQ(r.out, intercept(640, 480, 32) + created(1) + c.trace(planes));
        EXPECT_EQ(commits(r), turned(c.committed(planes)));
        EXPECT_EQ(r.report("dumb")["ret"], "0");
        expect_never_dumb(r);
    }
}

TEST_P(Dumb, PassReadsNoMoreThanItsListsHold) {
    // 20 planes; the second has 65 properties, "rotation" the 65th.
    Outcome r = launch({"dumb", "640", "480", "32"},
                       {.env = {{"OMAPEMU_PLANES", "overlay,overlay:pad*51:rotation,overlay*18"}}});
    auto planes = layout(r);
    ASSERT_EQ(planes.size(), 20U);
    ASSERT_EQ(planes[1].props, 65U);
    std::vector<PlaneInfo> listed(planes.begin(), planes.begin() + 16);
    std::string expected = intercept(640, 480, 32) + created(1) + found(20);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        expected += i == 1 ? setting(listed[i]) + kNoRotation : rotated(listed[i]);
    }
    EXPECT_EQ(r.out, expected);
    listed.erase(listed.begin() + 1);
    EXPECT_EQ(commits(r), turned(listed));

    // The device filled 16 plane ids and reported 20.
    auto res = r.requests("MODE_GETPLANERESOURCES");
    ASSERT_EQ(res.size(), 1U);
    EXPECT_EQ(res[0].num("count_planes"), 16U);
    EXPECT_EQ(res[0].num("out_count_planes"), 20U);
    EXPECT_EQ(harness::split(res[0].fields.at("out_planes"), ',').size(), 16U);
    // For the second plane it filled 64 properties and reported 65; the
    // library asked about those 64 only.
    std::size_t queries = 0;
    bool in_second = false;
    for (const Request& q : r.requests()) {
        if (q.name == "MODE_OBJ_GETPROPERTIES") {
            in_second = q.fields.at("obj_id") == planes[1].id;
            if (in_second) {
                EXPECT_EQ(q.num("count_props"), 64U);
                EXPECT_EQ(q.num("out_count_props"), 65U);
            }
        } else if (q.name == "MODE_GETPROPERTY" && in_second) {
            ++queries;
            EXPECT_NE(q.fields.at("prop_id"), planes[1].rotation);
        }
    }
    EXPECT_EQ(queries, 64U);
}

struct Trouble {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::function<std::string(const std::vector<PlaneInfo>&)> trace;
};

TEST_P(Dumb, PassReportsEachFailureAndGoesOn) {
    const Trouble cases[] = {
        {"a plane that cannot turn 270 degrees",
         {{"OMAPEMU_PLANES", "primary:rotation=0x37,overlay"}},
         [](auto& p) { return found(2) + rotated(p[0]) + refused(p[0], EINVAL) + rotated(p[1]); }},
        {"a linear buffer on the primary plane",
         {{"OMAPEMU_CONSOLE", "linear"}},
         [](auto& p) {
             std::string out = pass(p);
             return out.insert(out.find(rotated(p[1])), refused(p[0], EINVAL));
         }},
        {"a tiled buffer on the primary plane", {{"OMAPEMU_CONSOLE", "tiled"}}, pass},
        {"a commit failing once",
         {{"OMAPEMU_FAIL", "MODE_ATOMIC=EBUSY*1"}},
         [](auto& p) {
             std::string out = pass(p);
             return out.insert(out.find(rotated(p[1])), refused(p[0], EBUSY));
         }},
        {"the plane query failing", {{"OMAPEMU_FAIL", "MODE_GETPLANERESOURCES=EIO"}}, [](auto&) { return found(0); }},
        {"a property list failing",
         {{"OMAPEMU_FAIL", "MODE_OBJ_GETPROPERTIES=EACCES*1"}},
         [](auto& p) { return pass_failing_first(p, kListFailed); }},
        {"a property query failing",
         {{"OMAPEMU_FAIL", "MODE_GETPROPERTY@2=EIO*1"}},
         [](auto& p) { return pass_failing_first(p, kQueryFailed); }},
        // Without either cap only the overlays are listed; each is set by the
        // legacy request, which needs no cap.
        {"the atomic cap refused",
         {{"OMAPEMU_FAIL", "SET_CLIENT_CAP=EINVAL"}},
         [](auto& p) { return pass(std::vector<PlaneInfo>(p.begin() + 1, p.end())); }},
    };
    for (const Trouble& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = launch({"dumb", "640", "480", "32"}, {.env = c.env});
        EXPECT_EQ(r.out, intercept(640, 480, 32) + created(1) + c.trace(layout(r)));
        // The allocation succeeded: the client sees that, and no errno of the pass.
        auto dumb = r.report("dumb");
        EXPECT_EQ(dumb["ret"], "0");
        EXPECT_EQ(dumb["errno"], kErrnoBefore);
        EXPECT_EQ(dumb["handle"], "1");
        expect_never_dumb(r);
    }
}

TEST_P(Dumb, FailedAllocationStillRunsThePassAndKeepsItsErrno) {
    struct Case {
        const char* what;
        std::string height;
        const char* fail;
        int error;
    };
    // omapdrm refuses no size the library can ask for (a zero height is an
    // empty object, omap_gem_new), so the refusal is injected.
    const Case cases[] = {
        {"refused by the device", "480", "OMAP_GEM_NEW=ENOMEM,MODE_ATOMIC=EBUSY", ENOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = launch({"dumb", "640", c.height, "32"}, {.env = {{"OMAPEMU_FAIL", c.fail}}});
        auto p = layout(r);
        EXPECT_EQ(r.out, intercept(640, std::stoul(c.height), 32) + created(0) + pass_refused(p, 0, EBUSY));
        auto gem = r.requests("OMAP_GEM_NEW");
        ASSERT_EQ(gem.size(), 1U);
        EXPECT_EQ(gem[0].result.rfind("-1 ", 0), 0U) << gem[0].result;
        auto dumb = r.report("dumb");
        EXPECT_EQ(dumb["ret"], "-1");
        EXPECT_EQ(dumb["errno"], text(c.error));
        EXPECT_EQ(dumb["handle"], "0");
        EXPECT_EQ(dumb["pitch"], "32768");
        EXPECT_EQ(dumb["size"], text(32768ULL * std::stoul(c.height)));
        expect_never_dumb(r);
    }
}

// Past 65504 rows omapdrm's 32-row slots wrap the 16-bit height to 0.
TEST_P(Dumb, HeightTheTilerCannotHoldIsRefusedUntouched) {
    for (const char* height : {"65505", "65535", "65536", "4294967295"}) {
        SCOPED_TRACE(height);
        Outcome r = launch({"dumb", "640", height, "32"});
        EXPECT_EQ(r.out, "intercept create_dumb 640x" + std::string(height) + "x32\n");
        auto dumb = r.report("dumb");
        EXPECT_EQ(dumb["ret"], "-1");
        EXPECT_EQ(dumb["errno"], text(EINVAL));
        // The answer fields keep what the client put there.
        EXPECT_EQ(dumb["handle"], "3735928559");
        EXPECT_EQ(dumb["pitch"], "3735928559");
        EXPECT_EQ(dumb["size"], "16045690984833335023");
        for (const char* name : {"OMAP_GEM_NEW", "SET_CLIENT_CAP", "MODE_GETPLANERESOURCES", "MODE_CREATE_DUMB"}) {
            EXPECT_TRUE(r.requests(name).empty()) << name;
        }
    }
}

// The library's own requests go straight to the kernel: no general line, no
// property trace, even while the client's own property queries are traced.
// On a stack above 2 GiB on 32-bit targets, the device also sees whether the
// library widened the addresses of its lists without sign extension.
TEST_P(Dumb, OwnRequestsAreNeitherTracedNorAdapted) {
    Outcome r = launch({"--high-stack", "dumb", "640", "480", "32", "props"}, {.env = {{"ROTATE_DEBUG", "1"}}});
    if (harness::under_emulator()) {
        EXPECT_GE(std::stoull(r.report("high-stack")["address"]), 0x80000000ULL);
    }
    auto planes = layout(r);
    std::string expected = "ioctl 3 [b2] 3223348402\n" + intercept(640, 480, 32) + created(1) + pass(planes);
    // The client's own libdrm calls: the plane list (count, then ids), then
    // each plane's properties (count, then lists).
    expected += "ioctl 3 [b5] 3222299829\nioctl 3 [b5] 3222299829\n";
    auto lists = r.requests("MODE_OBJ_GETPROPERTIES");
    auto props = r.reports("objprops");
    ASSERT_EQ(lists.size(), planes.size() + 2 * planes.size());
    ASSERT_EQ(props.size(), planes.size());
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const Request& second = lists[planes.size() + 2 * i + 1];
        const std::string count = props[i]["count"];
        expected += "ioctl 3 [b9] 3223348409\nmode_obj_get_property: [" + count + " 0 0]\n";
        expected += "ioctl 3 [b9] 3223348409\nmode_obj_get_property: [" + count + " " + second.fields.at("props_ptr") +
                    " " + second.fields.at("prop_values_ptr") + "]\n";
        auto ids = harness::split(props[i]["ids"], ',');
        auto values = harness::split(props[i]["values"], ',');
        for (std::size_t j = 0; j < ids.size(); ++j) {
            expected += "       " + ids[j] + ": " + values[j] + "\n";
        }
        // What the commit left: 270 degrees.
        ASSERT_LT(ids.size(), 64U);
        for (std::size_t j = 0; j < ids.size(); ++j) {
            if (ids[j] == planes[i].rotation) {
                EXPECT_EQ(values[j], "8");
            }
        }
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(commits(r), turned(planes));
    expect_never_dumb(r);
}

TEST_P(Dumb, RotationKeyAnswersCallersWithoutTrace) {
    Outcome r =
        launch({"rotation-key"},
               {.env = {{"ROTATE_DEBUG", "1"}, {"OMAPEMU_PLANES", "overlay:zpos,overlay:Rotation:rotation:zpos"}}});
    auto planes = layout(r);
    ASSERT_EQ(planes.size(), 2U);
    // Only the client's plane list (count, then ids) passes the entry.
    EXPECT_EQ(r.out, "ioctl 3 [b5] 3222299829\nioctl 3 [b5] 3222299829\n" + std::string(kNoRotation));
    auto keys = r.reports("key");
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_EQ(keys[0]["plane"], planes[0].id);
    EXPECT_EQ(keys[0]["key"], "-1");
    EXPECT_EQ(keys[1]["plane"], planes[1].id);
    EXPECT_EQ(keys[1]["key"], planes[1].rotation);
    // This client has no atomic cap, so the device shows it type, IN_FORMATS
    // and zpos, then type, IN_FORMATS, Rotation and rotation; the first
    // match ends the lookup.
    EXPECT_EQ(r.requests("MODE_GETPROPERTY").size(), 3U + 4U);
    EXPECT_TRUE(r.requests("MODE_ATOMIC").empty());
}

// The control for every "never reached the device" above.
TEST_P(Dumb, WithoutTheLibraryTheDeviceGetsTheDumbRequest) {
    Outcome r = launch({"dumb", "640", "480", "32"}, {.shim = false});
    EXPECT_EQ(r.out, "");
    auto dumbs = r.requests("MODE_CREATE_DUMB");
    ASSERT_EQ(dumbs.size(), 1U);
    EXPECT_EQ(dumbs[0].num("width"), 640U);
    EXPECT_EQ(dumbs[0].num("height"), 480U);
    EXPECT_EQ(dumbs[0].num("bpp"), 32U);
    EXPECT_TRUE(r.requests("OMAP_GEM_NEW").empty());
    EXPECT_EQ(r.report("dumb")["pitch"], "2560");
}

INSTANTIATE_FOR_BOTH_CLIENTS(Dumb);

}  // namespace
