/*
 * Pins the exact JSON text that recording events become: keys in ascending order, null for a
 * notice without a message, and floats printed at float precision. Levels that JSON cannot express
 * give no text at all.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Capture/RecordingEvent.h"

namespace helper::capture {
namespace {

TEST(RecordingEvent, EachTypeHasExactlyItsKeysInAscendingOrder) {
    // levels takes the elapsed time, then system, then mic: levels(800, 0.5f, 0.25f) must give mic
    // 0.25 and system 0.5, so a swap would show.
    const std::vector<std::pair<RecordingEvent, std::string>> cases = {
        {RecordingEvent::ready(), R"({"type":"ready"})"},
        {RecordingEvent::levels(800, 0.5f, 0.25f), R"({"elapsedMs":800,"mic":0.25,"system":0.5,"type":"levels"})"},
        {RecordingEvent::levels(0, 0, 1), R"({"elapsedMs":0,"mic":1,"system":0,"type":"levels"})"},
        {RecordingEvent::levels(123, 0.1f, 0.3f), R"({"elapsedMs":123,"mic":0.3,"system":0.1,"type":"levels"})"},
        {RecordingEvent::notice("未检测到麦克风"), R"({"message":"未检测到麦克风","type":"notice"})"},
        {RecordingEvent::notice(std::nullopt), R"({"message":null,"type":"notice"})"},
        {RecordingEvent::error("写入录音失败：No space left on device"),
         R"({"message":"写入录音失败：No space left on device","type":"error"})"},
        {RecordingEvent::stopped(60000), R"({"elapsedMs":60000,"type":"stopped"})"},
    };
    for (const auto& [event, json] : cases) {
        const auto text = event.to_json();
        ASSERT_TRUE(text.has_value()) << json;
        EXPECT_EQ(*text, json);
    }
}

TEST(RecordingEvent, LevelsThatAreNotNumbersAreNotWritten) {
    EXPECT_FALSE(RecordingEvent::levels(1, std::numeric_limits<float>::quiet_NaN(), 0).to_json());
    EXPECT_FALSE(RecordingEvent::levels(1, 0, std::numeric_limits<float>::infinity()).to_json());
}

TEST(RecordingEvent, FloatsUseTheShortestDigitsOfTheirOwnType) {
    // Widened to double, 0.1f would print as 0.10000000149011612; the digits must be just those
    // that identify the float.
    EXPECT_EQ(float_json(0.1f), "0.1");
    EXPECT_EQ(float_json(0.7f), "0.7");
    EXPECT_EQ(float_json(1e-5f), "1e-05");
}

}  // namespace
}  // namespace helper::capture
