#include "speech/system/stay_active.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace sys = speech::system;

namespace {

std::size_t count_of(const std::string& reason) {
    const auto reasons = sys::active_reasons();
    return static_cast<std::size_t>(std::count(reasons.begin(), reasons.end(), reason));
}

}  // namespace

TEST(StayActive, ARecordingLeavesNoActivityBehind) {
    {
        auto guard = sys::StayActive::start();
        EXPECT_EQ(guard.reason(), "正在录音");
        EXPECT_EQ(count_of("正在录音"), 1u);
    }
    EXPECT_EQ(count_of("正在录音"), 0u);
}

TEST(StayActive, AFailingJobStillEndsItsActivity) {
    auto job = []() -> bool {
        auto guard = sys::StayActive::background();
        if (count_of("正在转写") != 1) return true;
        throw std::runtime_error("job failed");
    };
    EXPECT_THROW(job(), std::runtime_error);
    EXPECT_EQ(count_of("正在转写"), 0u);
}

TEST(StayActive, GuardsAreIndependentAndMakeEachReasonOnce) {
    for (int recording = 0; recording < 2; ++recording) {
        auto service = sys::StayActive::start();
        auto live = sys::StayActive::start();
        auto job = sys::StayActive::background();
        EXPECT_EQ(sys::active_reasons(), (std::vector<std::string>{"正在录音", "正在录音", "正在转写"}));
    }
    EXPECT_TRUE(sys::active_reasons().empty());
    EXPECT_EQ(sys::reasons_made(), 2u);
}

TEST(StayActive, AGuardMovesBetweenThreads) {
    auto guard = sys::StayActive::start();
    std::jthread worker([g = std::move(guard)] { EXPECT_EQ(count_of("正在录音"), 1u); });
    worker.join();
    EXPECT_EQ(count_of("正在录音"), 0u);
    EXPECT_EQ(guard.reason(), "");

    auto a = sys::StayActive::start();
    auto b = sys::StayActive::background();
    a = std::move(b);  // a's own activity ends; b's moves over
    EXPECT_EQ(sys::active_reasons(), (std::vector<std::string>{"正在转写"}));
}
