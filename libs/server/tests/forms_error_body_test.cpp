/*
 * Checks how failures become HTTP answers and how response values become JSON text. Core errors
 * enter through ApiFailure::from, reading errors through ApiFailure::rejected, and fixed refusals
 * through named factories; write_error_body then turns them into the body compared here. The later
 * tests describe a local record to the JSON writer by specializing domain::json::Record, then
 * check its values through write_body and float texts through format_float.
 */
#include "server/forms/error_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "app/tests/log_capture.h"
#include "server/forms/actions.h"
#include "server/forms/meetings.h"
#include "server/forms/request.h"
#include "server/forms/services.h"

namespace {

using app::error::AppError;
using server::forms::ApiFailure;
using server::forms::write_error_body;

// One core error with the HTTP status and the exact body a client must receive for it.
struct FailureCase {
    AppError error;
    unsigned status;
    std::string body;
};

TEST(ErrorBody, AppErrorsMapToStatusCodeAndMessage) {
    // Most messages pass through unchanged, but an internal error drops its details: "disk I/O
    // error" must not reach the client, which gets a generic text. Status alone does not identify
    // the cause, since conflict, not_configured and cancelled share 409, and cancelled even shares
    // the "conflict" code.
    const std::vector<FailureCase> cases = {
        {AppError::not_found("会议不存在"), 404, R"({"code":"not_found","message":"会议不存在"})"},
        {AppError::invalid("日期格式不正确：x"), 400, R"({"code":"invalid","message":"日期格式不正确：x"})"},
        {AppError::conflict("正在录音"), 409, R"({"code":"conflict","message":"正在录音"})"},
        {AppError::permission("没有麦克风权限"), 403, R"({"code":"permission","message":"没有麦克风权限"})"},
        {AppError::not_configured("未配置模型"), 409, R"({"code":"not_configured","message":"未配置模型"})"},
        {AppError::unavailable("服务不可用"), 503, R"({"code":"unavailable","message":"服务不可用"})"},
        {AppError::cancelled(), 409, R"({"code":"conflict","message":"已取消"})"},
        {AppError::internal("数据库", "disk I/O error"), 500, R"({"code":"internal","message":"发生未知错误"})"},
    };
    for (const auto& c : cases) {
        const ApiFailure f = ApiFailure::from(c.error);
        EXPECT_EQ(f.status, c.status) << c.body;
        EXPECT_EQ(write_error_body(f), c.body);
    }
}

// Whatever went wrong while reading, the client sees the same 400 body; the
// reason goes only to the log, as a warning.
TEST(ErrorBody, EveryReadingFailureIsOneAnswer) {
    using namespace server::forms;
    std::string too_big = "{}";
    // Padding with spaces keeps the text valid JSON for a body that accepts "{}", so its size, one
    // byte over the limit, is the reason for refusal.
    too_big.resize(max_body_bytes + 1, ' ');
    // The inputs fail at different stages: content type, size, syntax, duplicate keys, value
    // types, enum names, query and path. Since error() is taken without a check, an input added
    // here must really fail to read.
    const std::vector<Rejection> failures = {
        read_body<UpdateMeeting>(std::nullopt, "{}").error(),
        read_body<UpdateMeeting>("text/plain", "{}").error(),
        read_body<UpdateMeeting>(json_content_type, too_big).error(),
        read_body<UpdateMeeting>(json_content_type, "").error(),
        read_body<UpdateMeeting>(json_content_type, R"({"title":"a")").error(),
        read_body<UpdateMeeting>(json_content_type, "{} []").error(),
        read_body<UpdateMeeting>(json_content_type, R"({"title":"a","title":"a"})").error(),
        read_body<UpdateMeeting>(json_content_type, R"({"title":7})").error(),
        read_body<ActionBatch>(json_content_type, R"({"ids":[],"op":"Done"})").error(),
        read_body<std::vector<std::vector<std::string>>>(json_content_type, std::string(128, '[') + std::string(128, ']')).error(),
        read_query<MeetingFilter>("trashed=1").error(),
        read_query<SearchQuery>("q=a&q=b").error(),
        read_path<ClientId>("claude-desktop").error(),
        read_path<std::uint32_t>("-1").error(),
    };
    // Capturing starts after the bodies have been read, so the warnings counted below come from
    // ApiFailure::rejected.
    app::testing::LogCapture log;
    for (const auto& f : failures) {
        EXPECT_FALSE(f.reason.empty());
        const ApiFailure answer = ApiFailure::rejected(f, "body");
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(write_error_body(answer), R"({"code":"invalid","message":"请求格式无效"})");
        // The reason has to show up in exactly one warning, because the answer compared above
        // gives no hint of it.
        EXPECT_EQ(log.count(spdlog::level::warn, f.reason), 1u) << f.reason;
    }
}

// Codes are coarser than statuses: a non-local host and an unauthorized caller both answer
// "permission", and only 403 against 401 and the message tell them apart.
TEST(ErrorBody, FixedFailuresOutsideTheCore) {
    EXPECT_EQ(write_error_body(ApiFailure::route_not_found()), R"({"code":"not_found","message":"接口不存在"})");
    EXPECT_EQ(ApiFailure::route_not_found().status, 404u);
    EXPECT_EQ(write_error_body(ApiFailure::not_local_host()), R"({"code":"permission","message":"仅允许本机访问"})");
    EXPECT_EQ(ApiFailure::not_local_host().status, 403u);
    EXPECT_EQ(write_error_body(ApiFailure::unauthorized()), R"({"code":"permission","message":"无访问权限"})");
    EXPECT_EQ(ApiFailure::unauthorized().status, 401u);
    EXPECT_EQ(write_error_body(ApiFailure::invalid_request()), R"({"code":"invalid","message":"请求格式无效"})");
    EXPECT_EQ(ApiFailure::invalid_request().status, 400u);
}

TEST(ErrorBody, MessagesAreEscapedOntoOneLine) {
    // The slash ends the hex escape before it; a hex digit in that place would be swallowed into
    // the same character.
    const ApiFailure f{400, "invalid", "第一行\n\"引号\"\\\x01/\x7f"};
    EXPECT_EQ(write_error_body(f), "{\"code\":\"invalid\",\"message\":\"第一行\\n\\\"引号\\\"\\\\\\u0001/\x7f\"}");
}

// A response record with every value form the writers produce.
struct Sample {
    std::string title;
    // Float and double are both present because each needs its own shortest text; widening the
    // float first would change its digits.
    float level = 0;
    double ratio = 0;
    std::uint32_t count = 0;
    std::int64_t at = 0;
    bool done = false;
    std::optional<std::string> owner;
    std::vector<std::string> tags;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialization must be declared in a
// namespace that encloses the template, and reopened afterwards for the tests.
template <>
struct domain::json::Record<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields() {
        // The tuple order is the key order in the expected texts, so moving an entry here changes
        // the output.
        return std::tuple{field("title", &Sample::title), field("level", &Sample::level),
                          field("ratio", &Sample::ratio),  field("count", &Sample::count),
                          field("at", &Sample::at),        field("done", &Sample::done),
                          field("owner", &Sample::owner),  field("tags", &Sample::tags)};
    }
};

namespace {

TEST(ResponseBody, ValueForms) {
    struct Case {
        Sample value;
        std::string text;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The values sit at the edges: 4294967295 is the largest 32-bit count, 1e21 keeps its
    // exponent, and a whole float still shows ".0". NaN and infinity become null because JSON has
    // no numbers for them. 0.3f must give 0.3, not the longer digits it would show as a double.
    const std::vector<Case> cases = {
        {{"周会", 1.0f, 0.5, 4294967295u, -1, true, "张三", {"a", "b"}},
         R"({"title":"周会","level":1.0,"ratio":0.5,"count":4294967295,"at":-1,"done":true,"owner":"张三","tags":["a","b"]})"},
        {{"", 0.1f, 1e21, 0, 1700000000000, false, std::nullopt, {}},
         R"({"title":"","level":0.1,"ratio":1e21,"count":0,"at":1700000000000,"done":false,"owner":null,"tags":[]})"},
        {{"\x01", nan, std::numeric_limits<double>::infinity(), 1, 0, false, std::nullopt, {}},
         R"({"title":"\u0001","level":null,"ratio":null,"count":1,"at":0,"done":false,"owner":null,"tags":[]})"},
        {{"x", 0.3f, 0.3, 1, 0, false, std::nullopt, {}},
         R"({"title":"x","level":0.3,"ratio":0.3,"count":1,"at":0,"done":false,"owner":null,"tags":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(server::forms::write_body(c.value), c.text);
}

TEST(ResponseBody, FloatTexts) {
    using domain::json::format_float;
    EXPECT_EQ(format_float(1.0f), "1.0");
    EXPECT_EQ(format_float(0.1f), "0.1");
    EXPECT_EQ(format_float(0.75f), "0.75");
    // 2 to the 24th is still written out in full, whereas the largest float below switches to an
    // exponent.
    EXPECT_EQ(format_float(16777216.0f), "16777216.0");
    EXPECT_EQ(format_float(3.4028235e38f), "3.4028235e38");
    EXPECT_EQ(format_float(1e-7f), "1e-7");
    // Infinity has no JSON number, so the formatter itself returns the word null.
    EXPECT_EQ(format_float(-std::numeric_limits<float>::infinity()), "null");
}

}  // namespace
