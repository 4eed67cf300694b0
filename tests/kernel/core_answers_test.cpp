// The emulated device against the real DRM core's answers to core_probe, as
// the kernel bench recorded them (core_answers.txt), but where a rule is
// omapdrm's own (omapdrm_rules.txt), whose answer the device must give
// instead: kernel.core_answers.QUESTION, in every build, with no guest.
// The bench's core case holds the device to a guest's answers the same way.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "judges.h"

namespace {

class RecordedAnswer : public testing::Test {
public:
    explicit RecordedAnswer(std::string line) : line_(std::move(line)) {}

    void TestBody() override {
        judges::Expected expected = judges::expected_answer(line_);
        EXPECT_EQ(judges::emulated_answer(line_.substr(0, line_.find(':'))), expected.line)
            << "the real core answers '" << line_ << "'"
            << (expected.why.empty() ? "" : "; omapdrm's own rule: " + expected.why);
    }

private:
    std::string line_;
};

const bool kRegistered = [] {
    for (const std::string& line : judges::file_lines(KBENCH_ANSWERS)) {
        const std::string question = line.substr(0, line.find(':'));
        testing::RegisterTest("kernel.core_answers", judges::test_name(question).c_str(), nullptr, nullptr, __FILE__,
                              __LINE__, [line]() -> testing::Test* { return new RecordedAnswer(line); });
    }
    return true;
}();

}  // namespace
