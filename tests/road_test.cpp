// The demonstration client's roads to the mode (the CRTC's, the
// connector's, an atomic modeset, the same with its buffer made on a
// lease), each on the emulated panel without and
// with the library in its default behaviour: what the panel's raster
// receives and what a person holding the device sees.

#include "harness.h"
#include "png_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <unistd.h>

using harness::Options;
using harness::Outcome;
using picture::Corners;
using picture::kBlack;
using picture::kRed;
using picture::kTurned270;
using picture::kTurned90;
using picture::kUpright;

namespace {

struct RoadCase {
    const char* name;
    const char* road;
    bool shim;
    bool all;             // ROTATE_ALL on
    int status;           // the client's exit status
    const char* failure;  // what it reports when it fails
    Corners panel;
    Corners view;
    const char* view_arrow;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

// Without the library every road draws for the panel's portrait mode and a
// person sees the picture on its side. With it only the CRTC road gives the
// upright picture: on the connector road the client draws for the portrait
// mode the connector lists and the library's landscape exchange at SETCRTC
// is refused, so nothing is shown; on the atomic road the client's portrait
// plane keeps the library's 270-degree turn: its source is as large as its
// CRTC rectangle, so omapdrm gives it the graphics overlay, which cannot
// scale, the DSS is then asked to fit the turned 1280x720 picture into
// 720x1280 and refuses, and omapdrm turns the overlay off with the commit
// still accepted: nothing is shown.
const RoadCase kRoads[] = {
    {"crtc_without", "crtc", false, false, 0, "", kUpright, kTurned90, "left"},
    {"connector_without", "connector", false, false, 0, "", kUpright, kTurned90, "left"},
    {"atomic_without", "atomic", false, false, 0, "", kUpright, kTurned90, "left"},
    {"crtc_with", "crtc", true, false, 0, "", kTurned270, kUpright, "up"},
    {"connector_with", "connector", true, false, 1, "drmModeSetCrtc: Invalid argument", kBlack, kBlack, "none"},
    {"atomic_with", "atomic", true, false, 0, "", kBlack, kBlack, "none"},
    // With ROTATE_ALL every road gives the landscape picture upright.
    {"crtc_all", "crtc", true, true, 0, "", kTurned270, kUpright, "up"},
    {"connector_all", "connector", true, true, 0, "", kTurned270, kUpright, "up"},
    {"atomic_all", "atomic", true, true, 0, "", kTurned270, kUpright, "up"},
    // The buffer made on a lease of no objects, shown on the master: the
    // pass on the lessee finds no plane to turn, so by default the portrait
    // picture goes unturned; with ROTATE_ALL the commit on the master gets
    // the turn.
    {"lease_without", "lease", false, false, 0, "", kUpright, kTurned90, "left"},
    {"lease_with", "lease", true, false, 0, "", kUpright, kTurned90, "left"},
    {"lease_all", "lease", true, true, 0, "", kTurned270, kUpright, "up"},
};

class Road : public ::testing::TestWithParam<RoadCase> {};

TEST_P(Road, PanelRasterAndPersonsView) {
    const RoadCase& c = GetParam();
    picture::Pictures pictures;
    Options options;
    options.client = TEST_DEMO_CLIENT;
    options.shim = c.shim;
    // After a client: the roads compared where the pass's turn holds. On the
    // console the atomic roads' commits keep the plane unturned.
    options.boot = "none";
    options.env = {{"OMAPEMU_PNG", pictures.path("panel.png")}, {"OMAPEMU_VIEW_PNG", pictures.path("view.png")}};
    if (c.all) {
        options.env.emplace_back("ROTATE_ALL", "1");
    }
    Outcome r = harness::run({"-r", c.road, "-o", pictures.path("client.png")}, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
        EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
    }
    // The library's sign: its trace of the allocation it served.
    EXPECT_EQ(r.out.find("intercept create_dumb") != std::string::npos, c.shim) << r.out;

    picture::Image client = picture::read_png(pictures.path("client.png"));
    EXPECT_EQ(client.width, c.shim && (c.all || std::string(c.road) == "crtc") ? 1280U : 720U);
    if (std::string(c.road) == "lease" && c.shim) {
        EXPECT_NE(r.out.find("   found 0 plane resources"), std::string::npos) << r.out;
    }
    EXPECT_EQ(picture::corners(client), kUpright);

    picture::Image panel = picture::read_png(pictures.path("panel.png"));
    ASSERT_EQ(panel.width, 720U);
    EXPECT_EQ(picture::corners(panel), c.panel);
    picture::Image view = picture::read_png(pictures.path("view.png"));
    ASSERT_EQ(view.width, 1280U);
    EXPECT_EQ(picture::corners(view), c.view);
    EXPECT_EQ(picture::arrow(view), c.view_arrow);
    if (c.view == kUpright) {
        // The red corner square, 120 pixels on a side, not stretched.
        EXPECT_NE(view.at(200, 30), kRed);
        EXPECT_EQ(view.at(30, 100), kRed);
    }
}

INSTANTIATE_TEST_SUITE_P(Demo, Road, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<RoadCase>& param) { return std::string(param.param.name); });

}  // namespace
