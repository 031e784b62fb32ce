/*
 * Runs the helper's speech commands and checks output and exit status. Accepted arguments end in
 * status 1 with a JSON error, a wrong or absent language in status 64 with no output.
 */
#include <gtest/gtest.h>

#include "tests/HelperProcess.h"

namespace helper {
namespace {

using testing::run_helpers;

TEST(Speech, BothCommandsFailWithTheVersionTextAfterTheirArgumentsAreAccepted) {
    // /no/such/file.wav gets the version text as well, so no complaint about the file may come
    // first.
    const std::vector<std::vector<std::string>> cases = {
        {"speech", "install", "--language", "zh"},
        {"speech", "install", "--language", "en"},
        {"speech", "transcribe", "--language", "zh", "/no/such/file.wav"},
        {"speech", "transcribe", "--language", "en", "relative.wav"},
    };
    const auto outcomes = run_helpers(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& args = cases[i];
        const auto& r = outcomes[i];
        // The expected text is the same for all cases, so the printed arguments tell which one
        // failed.
        EXPECT_EQ(r.out, "{\"error\":\"系统语音识别需要 macOS 26 或更高版本\"}\n") << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(Speech, ALanguageOutsideZhAndEnIsAnArgumentError) {
    for (const auto& r : run_helpers({{"speech", "transcribe", "--language", "fr", "a.wav"},
                                      {"speech", "transcribe", "a.wav"}})) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 64);
    }
}

}  // namespace
}  // namespace helper
