// Traces of framebuffer creation and of the client's property queries: the
// lines, in order, and a client that gets exactly what it gets without the
// library.

#include "client_test.h"

#include <cerrno>
#include <string>
#include <vector>

using client_test::layout;
using client_test::reports_without;
using client_test::text;
using harness::Options;
using harness::Outcome;
using harness::Request;
using harness::split;

namespace {

constexpr const char* kErrnoBefore = "18";  // EXDEV: what the client's errno holds before its call
const std::string kName32 = "abcdefghijklmnopqrstuvwxyz012345";

std::string header(const std::string& count, const std::string& props, const std::string& values) {
    return "mode_obj_get_property: [" + count + " " + props + " " + values + "]\n";
}

std::string entries(const std::string& ids, const std::string& values, std::size_t n) {
    std::vector<std::string> id = split(ids, ',');
    std::vector<std::string> value = split(values, ',');
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += "       " + id.at(i) + ": " + value.at(i) + "\n";
    }
    return out;
}

class Trace : public client_test::ClientTest {
protected:
    // The ids the device hands out for a plane setting.
    std::vector<client_test::PlaneInfo> planes_for(const std::string& planes) {
        return layout(launch({"getcrtc"}, {.shim = false, .env = {{"OMAPEMU_PLANES", planes}}}));
    }
};

TEST_P(Trace, AddFbShowsWhatTheClientPassed) {
    Outcome r = launch({"addfb"});
    // libdrm passes fb_id 0; the raw call passes 777; the third names a
    // buffer that does not exist.
    EXPECT_EQ(r.out,
              "addfb [0] 640x480 32768 32 24 1\n"
              "addfb [777] 320x240 32768 32 24 1\n"
              "addfb [0] 64x32 128 16 16 101\n");
    auto fbs = r.requests("MODE_ADDFB");
    ASSERT_EQ(fbs.size(), 3U);
    EXPECT_EQ(fbs[1].num("fb_id"), 777U);
    EXPECT_EQ(fbs[2].result, "-1 ENOENT");
    EXPECT_EQ(r.report("libdrm-addfb")["fb_id"], fbs[0].fields.at("new_fb_id"));
    EXPECT_EQ(r.report("addfb")["fb_id"], fbs[1].fields.at("new_fb_id"));
    EXPECT_EQ(r.report("bad-addfb")["errno"], text(ENOENT));

    Outcome bare = launch({"addfb"}, {.shim = false});
    EXPECT_EQ(bare.out, "");
    for (const char* what : {"libdrm-addfb", "addfb", "bad-addfb"}) {
        EXPECT_EQ(r.reports(what), bare.reports(what)) << what;
    }

    // The general line, when asked for, comes first.
    Outcome debug = launch({"addfb"}, {.env = {{"ROTATE_DEBUG", "1"}}});
    EXPECT_EQ(debug.out.rfind("ioctl 3 [43] 3222299715\nioctl 3 [ae] 3223086254\naddfb [0] 640x480", 0), 0U)
        << debug.out;
}

struct Query {
    const char* what;
    std::string planes;  // OMAPEMU_PLANES
    std::vector<std::string> args;
};

// libdrm asks for the count with no lists first, then with lists, and reads
// each property twice the same way.
TEST_P(Trace, LibdrmQueriesAreTracedAsTheKernelAnswered) {
    const Query cases[] = {
        {"an overlay, seen without the atomic cap", "", {"plane0", "plane"}},
        {"the primary plane, seen by an atomic client", "", {"plane0", "plane", "atomic"}},
        {"a property name of 32 bytes, no zero byte", "overlay:" + kName32, {"plane0", "plane"}},
        {"the CRTC, which has no properties", "", {"crtc", "crtc"}},
    };
    for (const Query& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"props-libdrm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Options options{.env = {{"OMAPEMU_PLANES", c.planes}}};
        Outcome r = launch(args, options);
        auto lists = r.requests("MODE_OBJ_GETPROPERTIES");
        ASSERT_EQ(lists.size(), 2U);
        auto props = r.report("objprops");
        const std::string count = props["count"];
        EXPECT_EQ(lists[0].num("count_props"), 0U);
        std::string expected = header(count, "0", "0") +
                               header(count, lists[1].fields.at("props_ptr"), lists[1].fields.at("prop_values_ptr")) +
                               entries(props["ids"], props["values"], std::stoul(count));
        auto queries = r.requests("MODE_GETPROPERTY");
        ASSERT_EQ(queries.size(), 2 * std::stoul(count));
        for (const Request& q : queries) {
            expected += "get_property " + harness::unescaped(q.fields.at("out_name")) + "\n";
        }
        EXPECT_EQ(r.out, expected);

        options.shim = false;
        Outcome bare = launch(args, options);
        EXPECT_EQ(r.reports("objprops"), bare.reports("objprops"));
        EXPECT_EQ(r.reports("property"), bare.reports("property"));
    }
}

// The client's lists end where an inaccessible page begins: listing one
// entry more than the client announced kills it.
TEST_P(Trace, ListingStopsAtTheCapacityTheClientAnnounced) {
    // The primary plane has 18 properties: 13 of the core's, 5 of omapdrm's.
    for (unsigned capacity : {0U, 2U, 18U, 20U}) {
        SCOPED_TRACE(capacity);
        std::vector<std::string> args = {"objprops-raw", "plane0", "plane", text(capacity), "atomic"};
        Outcome r = launch(args);
        auto lists = r.report("objprops-lists");
        auto got = r.report("objprops");
        EXPECT_EQ(got["ret"], "0");
        EXPECT_EQ(got["errno"], kErrnoBefore);
        EXPECT_EQ(got["count"], "18");
        EXPECT_EQ(r.out, header("18", lists["props_ptr"], lists["prop_values_ptr"]) +
                             entries(got["ids"], got["values"], capacity < 18 ? capacity : 18));
        if (harness::under_emulator()) {
            // Above 2 GiB, printed as the unsigned numbers they are.
            EXPECT_GE(std::stoull(lists["props_ptr"]), 0x80000000ULL);
        }
        auto requests = r.requests("MODE_OBJ_GETPROPERTIES");
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].num("count_props"), capacity);
        EXPECT_EQ(requests[0].fields.at("props_ptr"), lists["props_ptr"]);

        Outcome bare = launch(args, {.shim = false});
        const std::vector<std::string> addresses = {"props_ptr", "prop_values_ptr"};
        EXPECT_EQ(reports_without(r, "objprops", addresses), reports_without(bare, "objprops", addresses));
    }
}

struct Failure {
    const char* what;
    std::vector<std::string> args;
    const char* fail;  // OMAPEMU_FAIL
    int error;
};

// The kernel wrote nothing: the lines show what the client's structure
// held, and the client gets the kernel's result and errno. A failed listing
// prints its header only: no entry was filled, and the kernel may have
// refused the very addresses the entries would be read from.
TEST_P(Trace, FailedQueriesAreTracedWithWhatTheStructureHolds) {
    const Failure lists[] = {
        {"an injected failure",
         {"objprops-raw", "plane0", "plane", "3", "atomic"},
         "MODE_OBJ_GETPROPERTIES=EACCES",
         EACCES},
        {"an object that does not exist", {"objprops-raw", "999", "plane", "3"}, "", ENOENT},
        {"an object of another type", {"objprops-raw", "plane0", "crtc", "3"}, "", ENOENT},
        {"lists the kernel refuses",
         {"objprops-raw", "plane0", "plane", "3", "atomic", "refused"},
         "MODE_OBJ_GETPROPERTIES=EFAULT",
         EFAULT},
    };
    for (const Failure& c : lists) {
        SCOPED_TRACE(c.what);
        Outcome r = launch(c.args, {.env = {{"OMAPEMU_FAIL", c.fail}}});
        auto addresses = r.report("objprops-lists");
        auto got = r.report("objprops");
        EXPECT_EQ(got["ret"], "-1");
        EXPECT_EQ(got["errno"], text(c.error));
        EXPECT_EQ(got["count"], "3");
        EXPECT_EQ(r.out, header("3", addresses["props_ptr"], addresses["prop_values_ptr"]));
    }

    auto planes = planes_for("overlay:" + kName32);
    ASSERT_EQ(planes.size(), 1U);
    const std::string named = planes[0].own.at(0);
    const std::string zeds(32, 'Z');
    struct Property {
        const char* what;
        std::string prop;
        const char* fail;
        std::string ret, error, name, count_values;
    };
    const Property props[] = {
        {"an injected failure", named, "MODE_GETPROPERTY=EIO", "-1", text(EIO), zeds, "1094795585"},
        {"a property that does not exist", "9999", "", "-1", text(ENOENT), zeds, "1094795585"},
        {"a name with no zero byte", named, "", "0", kErrnoBefore, kName32, "2"},
    };
    for (const Property& c : props) {
        SCOPED_TRACE(c.what);
        Options options{.env = {{"OMAPEMU_PLANES", "overlay:" + kName32}, {"OMAPEMU_FAIL", c.fail}}};
        Outcome r = launch({"getprop-raw", c.prop}, options);
        // Never a byte beyond the field: it is followed by "AAAA" or a count.
        EXPECT_EQ(r.out, "get_property " + c.name + "\n");
        auto got = r.report("getprop");
        EXPECT_EQ(got["ret"], c.ret);
        EXPECT_EQ(got["errno"], c.error);
        EXPECT_EQ(got["name"], c.name);
        EXPECT_EQ(got["count_values"], c.count_values);
        options.shim = false;
        EXPECT_EQ(r.reports("getprop"), launch({"getprop-raw", c.prop}, options).reports("getprop"));
    }
}

INSTANTIATE_FOR_BOTH_CLIENTS(Trace);

}  // namespace
