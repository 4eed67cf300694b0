// What the tests of the buffer, rotation and trace behaviour share: a fixture
// running each test with both client builds, and the device's plane layout
// as its record announces it.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace client_test {

// The fixture of every test run with both builds of a client: with the
// default time_t and with 64-bit time_t (on 32-bit ARM those call
// __ioctl_time64, __stat64_time64, __fcntl_time64 and the like in place of
// the default names). Every run must end normally: a client killed by a read
// past one of its lists fails here. A client that reports the library's sign
// must show it exactly when the library is preloaded.
class ClientTest : public ::testing::TestWithParam<const char*> {
protected:
    explicit ClientTest(bool reports_shim = true) : reports_shim_(reports_shim) {}

    harness::Outcome launch(const std::vector<std::string>& args, harness::Options options = {}) {
        options.client = GetParam();
        harness::Outcome r = harness::run(args, options);
        EXPECT_EQ(r.status, 0) << r.err;
        if (reports_shim_) {
            EXPECT_EQ(r.shim_active(), options.shim) << r.err;
        }
        return r;
    }

private:
    bool reports_shim_;
};

// One plane as the device announced it in the record.
struct PlaneInfo {
    std::string id;
    std::string type;
    std::string rotation;  // the id of its "rotation", "0" for none
    unsigned props = 0;    // properties an atomic client sees
    std::vector<std::string> own;
};

inline std::vector<PlaneInfo> layout(const harness::Outcome& r) {
    std::vector<PlaneInfo> planes;
    for (const harness::Request& line : r.requests("plane")) {
        PlaneInfo p;
        p.id = line.fields.at("id");
        p.type = line.fields.at("type");
        p.rotation = line.fields.at("rotation");
        p.props = static_cast<unsigned>(line.num("props"));
        if (line.has("own")) {
            p.own = harness::split(line.fields.at("own"), ',');
        }
        planes.push_back(p);
    }
    return planes;
}

// The client's reports with the given keys left out, for comparing runs.
inline std::vector<std::map<std::string, std::string>> reports_without(const harness::Outcome& r,
                                                                       const std::string& what,
                                                                       const std::vector<std::string>& keys = {}) {
    auto all = r.reports(what);
    for (auto& report : all) {
        for (const std::string& key : keys) {
            report.erase(key);
        }
    }
    return all;
}

inline std::string text(unsigned long long n) { return std::to_string(n); }

// The rotation of what the panel showed last, as the record's scanout line has it.
inline std::string last_scanout_rotation(const harness::Outcome& r) {
    auto scanouts = r.requests("scanout");
    return scanouts.empty() ? "" : scanouts.back().fields.at("rotation");
}

}  // namespace client_test

// A ClientTest suite run with both builds of a client, named default and time64.
#define INSTANTIATE_FOR_BOTH_BUILDS(suite, default_build, time64_build)                                    \
    INSTANTIATE_TEST_SUITE_P(Clients, suite, ::testing::Values(default_build, time64_build),               \
                             [](const ::testing::TestParamInfo<const char*>& param) {                      \
                                 return param.index == 0 ? std::string("default") : std::string("time64"); \
                             })
// The same with the test client, drm_client.
#define INSTANTIATE_FOR_BOTH_CLIENTS(suite) \
    INSTANTIATE_FOR_BOTH_BUILDS(suite, harness::default_client(), harness::time64_client())
