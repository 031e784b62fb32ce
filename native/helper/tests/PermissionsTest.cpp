#include <gtest/gtest.h>

#include "tests/HelperProcess.h"

namespace helper {
namespace {

using testing::run_helper;

constexpr const char* snapshot = "{\"calendar\":\"granted\",\"microphone\":\"granted\",\"systemAudio\":\"granted\"}\n";

TEST(Permissions, StatusAndEveryRequestPrintTheSnapshotBytes) {
    const std::vector<std::vector<std::string>> cases = {
        {"permissions"},
        {"permissions", "status"},
        {"permissions", "request", "microphone"},
        {"permissions", "request", "system-audio"},
        {"permissions", "request", "calendar"},
    };
    for (const auto& args : cases) {
        const auto r = run_helper(args);
        EXPECT_EQ(r.out, snapshot) << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace helper
