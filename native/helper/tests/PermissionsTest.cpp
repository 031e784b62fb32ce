/*
 * Runs the helper's permissions command in its different forms and expects the same output, an
 * empty error stream and exit status 0 from each.
 */
#include <gtest/gtest.h>

#include "tests/HelperProcess.h"

namespace helper {
namespace {

using testing::run_helper;
using testing::run_helpers;

// Compared as text, not as JSON, so key order, spacing and the final line feed count.
constexpr const char* snapshot = "{\"calendar\":\"granted\",\"microphone\":\"granted\",\"systemAudio\":\"granted\"}\n";

TEST(Permissions, StatusAndEveryRequestPrintTheSnapshotBytes) {
    const std::vector<std::vector<std::string>> cases = {
        {"permissions"},
        {"permissions", "status"},
        {"permissions", "request", "microphone"},
        {"permissions", "request", "system-audio"},
        {"permissions", "request", "calendar"},
    };
    const auto outcomes = run_helpers(cases);
    // Outcomes are matched to cases by index; the printed arguments name the failing one.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& args = cases[i];
        const auto& r = outcomes[i];
        EXPECT_EQ(r.out, snapshot) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace helper
