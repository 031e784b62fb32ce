#include <gtest/gtest.h>

#include "tests/HelperProcess.h"

namespace helper {
namespace {

using testing::run_helper;

TEST(Speech, BothCommandsFailWithTheVersionTextAfterTheirArgumentsAreAccepted) {
    const std::vector<std::vector<std::string>> cases = {
        {"speech", "install", "--language", "zh"},
        {"speech", "install", "--language", "en"},
        {"speech", "transcribe", "--language", "zh", "/no/such/file.wav"},
        {"speech", "transcribe", "--language", "en", "relative.wav"},
    };
    for (const auto& args : cases) {
        const auto r = run_helper(args);
        EXPECT_EQ(r.out, "{\"error\":\"系统语音识别需要 macOS 26 或更高版本\"}\n") << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(Speech, ALanguageOutsideZhAndEnIsAnArgumentError) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"speech", "transcribe", "--language", "fr", "a.wav"}, {"speech", "transcribe", "a.wav"}}) {
        const auto r = run_helper(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 64);
    }
}

}  // namespace
}  // namespace helper
