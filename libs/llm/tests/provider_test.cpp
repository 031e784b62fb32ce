/*
 * Checks how a request is fitted to the service it goes to: which thinking switch a base URL calls
 * for, which token limit a message text names, and what Outgoing holds once effort, prompt and
 * history are worked out. The effort ends up either as a reasoning state with a level or as an
 * extra JSON object, depending on protocol and host. The tests look only at returned values.
 */
#include "llm/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/client.h"

namespace {

using llm::provider::Outgoing;
using llm::provider::ThinkingSwitch;
using llm::client::LlmProtocol;
using llm::client::Request;

TEST(ThinkingSwitchTest, ChosenByTheWholeHost) {
    // The path is ignored and the host must match in full, so the proxy host gets the general
    // reasoning_level. Text that is no URL falls back to the same value instead of failing.
    const std::vector<std::pair<std::string, ThinkingSwitch>> cases{
        {"https://api.siliconflow.cn/v1", ThinkingSwitch::enable_thinking},
        {"https://api.siliconflow.com/v1", ThinkingSwitch::enable_thinking},
        {"https://dashscope.aliyuncs.com/compatible-mode/v1", ThinkingSwitch::enable_thinking},
        {"https://dashscope-intl.aliyuncs.com/compatible-mode/v1", ThinkingSwitch::enable_thinking},
        {"https://open.bigmodel.cn/api/paas/v4", ThinkingSwitch::thinking_type},
        {"https://ark.cn-beijing.volces.com/api/v3", ThinkingSwitch::thinking_type},
        {"https://proxy.api.siliconflow.cn/v1", ThinkingSwitch::reasoning_level},
        {"https://api.openai.com/v1", ThinkingSwitch::reasoning_level},
        {"garbage", ThinkingSwitch::reasoning_level},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(llm::provider::thinking_switch(url), want) << url;
}

TEST(OutputLimit, ReadsTheLimitEachFormNames) {
    // Upper and lower case are treated alike, and a range gives its upper end: "[1, 8192]" yields
    // 8192, not 1. A number too large for 64 bits yields nothing rather than a wrapped or clipped
    // limit.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"max_tokens must be in [1, 8192]", 8192},
        {"max_tokens: tokens > 4096 not allowed", 4096},
        {"Tokens >= 16384", 16384},
        {"max_tokens must be at most 8192", 8192},
        {"The maximum value is 32000", 32000},
        {"maximum of 2048", 2048},
        {"Maximum: 1000", 1000},
        {"maximum 999", 999},
        {"max_tokens <= 4000", 4000},
        {"must be less than or equal to 65536", 65536},
        {"max_tokens is too large", std::nullopt},
        {"[1, 99999999999999999999999]", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(llm::provider::output_limit(text), want) << text;
}

TEST(OutgoingTest, EffortIsSentTheWayEachHostUnderstands) {
    struct Case {
        LlmProtocol protocol;
        std::string base_url;
        std::optional<std::string> effort;
        // False holds back the JSON switch: the bigmodel case with "high" and false expects no
        // extra and no reasoning state either.
        bool thinking_accepted;
        llm::wire::Reasoning reasoning;
        std::string level;
        std::optional<nlohmann::json> extra;
    };
    using R = llm::wire::Reasoning;
    // On api.openai.com "on" becomes level high, a named level is kept, and an unknown word acts
    // like no effort at all. Hosts with a JSON switch know only on and off, so "high" and "xhigh"
    // both turn it on and the level is lost. The last case shows the protocol going before the
    // host: under anthropic the bigmodel host gets a level and no extra.
    const std::vector<Case> cases{
        {LlmProtocol::openai, "https://api.openai.com/v1", "on", true, R::on, "high", std::nullopt},
        {LlmProtocol::openai, "https://api.openai.com/v1", "off", true, R::off, "", std::nullopt},
        {LlmProtocol::openai, "https://api.openai.com/v1", "xhigh", true, R::on, "xhigh", std::nullopt},
        {LlmProtocol::openai, "https://api.openai.com/v1", "weird", true, R::unset, "", std::nullopt},
        {LlmProtocol::openai, "https://api.openai.com/v1", std::nullopt, true, R::unset, "", std::nullopt},
        {LlmProtocol::openai, "https://api.siliconflow.cn/v1", "off", true, R::unset, "", nlohmann::json{{"enable_thinking", false}}},
        {LlmProtocol::openai, "https://api.siliconflow.cn/v1", "high", true, R::unset, "", nlohmann::json{{"enable_thinking", true}}},
        {LlmProtocol::openai, "https://open.bigmodel.cn/api/paas/v4", "xhigh", true, R::unset, "", nlohmann::json{{"thinking", {{"type", "enabled"}}}}},
        {LlmProtocol::openai, "https://open.bigmodel.cn/api/paas/v4", "off", true, R::unset, "", nlohmann::json{{"thinking", {{"type", "disabled"}}}}},
        {LlmProtocol::openai, "https://open.bigmodel.cn/api/paas/v4", "high", false, R::unset, "", std::nullopt},
        {LlmProtocol::anthropic, "https://open.bigmodel.cn/api/anthropic", "medium", true, R::on, "medium", std::nullopt},
    };
    for (const auto& c : cases) {
        auto request = Request::make("", "x");
        request.effort = c.effort;
        const auto out = Outgoing::create(request, c.protocol, c.base_url, std::nullopt, c.thinking_accepted);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->reasoning, c.reasoning) << c.base_url << " " << c.effort.value_or("-");
        EXPECT_EQ(out->level, c.level) << c.base_url;
        // Unwraps both layers so that the JSON values are compared, with nullopt still meaning
        // that nothing extra is sent.
        const auto extra = out->extra ? std::optional<nlohmann::json>(**out->extra) : std::nullopt;
        EXPECT_EQ(extra, c.extra) << c.base_url << " " << c.effort.value_or("-");
        // The test sets no temperature itself, yet the openai cases must carry one and the
        // anthropic case must not.
        EXPECT_EQ(out->temperature.has_value(), c.protocol == LlmProtocol::openai);
    }
}

TEST(OutgoingTest, SystemPromptHistoryAndEmptyRequests) {
    Request empty;
    // A request built with no messages is refused with an error, so there is never an Outgoing
    // without a prompt.
    EXPECT_EQ(Outgoing::create(empty, LlmProtocol::openai, "https://x.example", std::nullopt, true).error().message(),
              "模型未返回内容");
    auto request = Request::make(" ", "now");
    // Put in front, so that "now" stays last. The last message becomes the prompt and the ones
    // before it the history, which is why one turn is expected there.
    request.messages.insert(request.messages.begin(), {"before", llm::client::Message::Role::assistant});
    const auto out = Outgoing::create(request, LlmProtocol::openai, "https://x.example", 1000, true);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->system, " ") << "only an exactly empty prompt is left out";
    ASSERT_EQ(out->history.size(), 1u);
    EXPECT_EQ(out->history[0].role, llm::wire::Turn::Role::assistant);
    EXPECT_EQ(out->prompt.text, "now");
    EXPECT_EQ(out->output_cap, 1000u);
    EXPECT_FALSE(Outgoing::create(Request::make("", "x"), LlmProtocol::openai, "https://x.example", std::nullopt, true)->system);
}

}  // namespace
