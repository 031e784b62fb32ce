/*
 * Checks the error value that speech calls return: the kind each factory sets, the text display()
 * shows, and how an error travels up through callers. The text takes one of three forms: fixed for
 * the kind, the caller's message as given, or a label followed by 失败： and a description. The last
 * test chains two calls through SPEECH_TRY, the way calls that return a Result pass a failure on.
 */
#include "speech/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using speech::ErrorKind;
using speech::SpeechError;

TEST(SpeechError, FixedVariantsDisplayTheirOwnText) {
    EXPECT_EQ(SpeechError::helper_missing().display(), "录音组件缺失：需重新安装 Kelvary");
    EXPECT_EQ(SpeechError::cancelled().display(), "已取消");
}

TEST(SpeechError, MessageVariantsDisplayTheirMessageUnchanged) {
    struct Case {
        SpeechError error;
        ErrorKind kind;
    };
    // The empty message matters: display() gives it back empty, without a default text for the
    // kind.
    for (const std::string message : {"", "模型 未下载", "识别意外中断"}) {
        const std::vector<Case> cases = {
            {SpeechError::permission(message), ErrorKind::Permission},
            {SpeechError::not_configured(message), ErrorKind::NotConfigured},
            {SpeechError::engine(message), ErrorKind::Engine},
            {SpeechError::helper(message), ErrorKind::Helper},
            {SpeechError::audio(message), ErrorKind::Audio},
            {SpeechError::cloud(true, message), ErrorKind::Cloud},
            {SpeechError::cloud(false, message), ErrorKind::Cloud},
            {SpeechError::download(message), ErrorKind::Download},
            {SpeechError::invalid(message), ErrorKind::Invalid},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.error.kind(), c.kind) << static_cast<int>(c.kind);
            EXPECT_EQ(c.error.display(), message) << static_cast<int>(c.kind);
        }
    }
}

TEST(SpeechError, ContextShowsLabelThenFailedThenTheSystemsDescription) {
    const auto e = SpeechError::context_errno("保存模型", ENOSPC);
    EXPECT_EQ(e.kind(), ErrorKind::Context);
    // what() is the label alone, while display() adds the failure and the description.
    EXPECT_EQ(e.what(), "保存模型");
    EXPECT_EQ(e.source(), std::errc::no_space_on_device);
    // Uses strerror for the expected text because the wording differs between systems.
    EXPECT_EQ(e.display(), std::string("保存模型失败：") + std::strerror(ENOSPC));
}

TEST(SpeechError, ContextMayCarryItsOwnDescription) {
    // The given description replaces the system's text for the code.
    const auto e = SpeechError::context("读取录音组件的结果", std::make_error_code(std::errc::illegal_byte_sequence),
                                        "stream did not contain valid UTF-8");
    EXPECT_EQ(e.display(), "读取录音组件的结果失败：stream did not contain valid UTF-8");
}

TEST(SpeechError, CloudKeepsWhetherARetryMayHelp) {
    EXPECT_TRUE(SpeechError::cloud(true, "x").retryable());
    EXPECT_FALSE(SpeechError::cloud(false, "x").retryable());
}

TEST(SpeechError, VariantOrderIsFixed) {
    const std::vector<ErrorKind> order = {
        ErrorKind::Permission, ErrorKind::NotConfigured, ErrorKind::Engine, ErrorKind::HelperMissing,
        ErrorKind::Helper,     ErrorKind::Audio,         ErrorKind::Cloud,  ErrorKind::Download,
        ErrorKind::Invalid,    ErrorKind::Context,       ErrorKind::Cancelled,
    };
    // The values run from 0 without gaps, so a kind inserted in the middle shifts the later ones
    // and fails here.
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(order[i]), i);
}

TEST(SpeechError, TryReturnsTheErrorEarly) {
    auto half = [](int v) -> speech::Result<int> {
        if (v % 2) return std::unexpected(SpeechError::invalid("odd"));
        return v / 2;
    };
    auto quarter = [&](int v) -> speech::Result<int> {
        // On failure the macro returns from the enclosing function, so quarter must return a
        // Result itself.
        const int h = SPEECH_TRY(half(v));
        return SPEECH_TRY(half(h));
    };
    EXPECT_EQ(quarter(8).value(), 2);
    // 6 halves to 3, and the second call fails on the odd 3; 8 passes both, by way of 4.
    EXPECT_EQ(quarter(6).error().display(), "odd");
}
