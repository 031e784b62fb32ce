/*
 * Pins the provider preset table and the lookups that go with it: host to provider id, whether a
 * client lacks a key it needs, whether a URL is local, and whether a model id is a chat model. The
 * table is compared with a list of ids, and a row's position then decides which properties it must
 * have, so the order of rows is itself under test. The other tests run a list of cases through one
 * function and print the failing input.
 */
#include "llm/presets.h"

#include <gtest/gtest.h>

#include "llm/client.h"
#include "llm/local.h"
#include "support/http/url.h"

namespace {

using llm::client::Client;
using llm::client::Config;
using llm::client::LlmProtocol;

TEST(PresetTable, HasTwentyFiveRowsInOrderWithTheirProperties) {
    const auto rows = llm::presets::all();
    const std::vector<std::string_view> ids{"deepseek", "qwen", "kimi", "zhipu", "doubao", "siliconflow", "openai",
                                            "claude", "gemini", "openrouter", "claude-code", "codex", "gemini-cli",
                                            "antigravity", "grok-build", "qwen-code", "kimi-cli", "copilot", "cursor",
                                            "kiro", "opencode", "acp-custom", "ollama", "lmstudio", "custom"};
    // Must stop the test on a mismatch, because the loop uses the row index to read ids.
    ASSERT_EQ(rows.size(), ids.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(row.id, ids[i]);
        // Positions carry the meaning: 0 to 9 have a key page, 10 to 21 name a tool, 22 and 23 are
        // local, and 24 is custom with none of these. A row inserted in the middle shifts the
        // ranges after it, so these index checks must move together with the id list.
        const bool hosted = i <= 9;
        EXPECT_EQ(row.key_url.has_value(), hosted) << row.id;
        EXPECT_EQ(row.tool.has_value(), i >= 10 && i <= 21) << row.id;
        EXPECT_EQ(row.local, i == 22 || i == 23) << row.id;
        // Index 7 is claude, the one row with the anthropic protocol and the one that brings
        // default models.
        EXPECT_EQ(row.protocol, i == 7 ? LlmProtocol::anthropic : LlmProtocol::openai) << row.id;
        EXPECT_EQ(row.default_models.size(), i == 7 ? 3u : 0u) << row.id;
        // Without an address there is nothing to parse, and only tool rows and custom may lack
        // one.
        if (row.base_url.empty()) {
            EXPECT_TRUE(row.tool || row.id == "custom") << row.id;
            continue;
        }
        // The slash matters: CheckKey below shows that a preset address with "/" added is no
        // longer held to the preset's key rule.
        EXPECT_FALSE(row.base_url.ends_with('/')) << row.id;
        const auto url = support::http::parse_url(row.base_url);
        ASSERT_TRUE(url) << row.id;
        EXPECT_EQ(url->scheme, row.local ? "http" : "https") << row.id;
        EXPECT_EQ(url->host_port(), llm::presets::host_of(row.id)) << row.id;
        if (row.key_url) {
            EXPECT_TRUE(row.key_url->starts_with("https://")) << row.id;
        }
    }
    EXPECT_EQ(llm::presets::by_id("ollama")->base_url, "http://localhost:11434/v1");
    EXPECT_EQ(llm::presets::by_tool(llm::presets::CliTool::acp)->name, "自定义命令");
    EXPECT_EQ(llm::presets::tool_info(llm::presets::CliTool::acp).error_name, "自定义工具");
    EXPECT_EQ(llm::presets::tool_info(llm::presets::CliTool::copilot).display_name, "GitHub Copilot");
}

TEST(ProviderOfHost, KnowsEachPresetHostAndTheOtherRegionsOnly) {
    // The whole host has to match, so a name in front of a known host gives the empty id, just
    // like an unknown host.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"api.deepseek.com", "deepseek"},
        {"api.siliconflow.cn", "siliconflow"},
        {"api.siliconflow.com", "siliconflow"},
        {"dashscope.aliyuncs.com", "qwen"},
        {"dashscope-intl.aliyuncs.com", "qwen"},
        {"ark.cn-beijing.volces.com", "doubao"},
        {"proxy.api.siliconflow.cn", ""},
        {"API.DEEPSEEK.COM", ""},  // hosts arrive lower-cased from the URL parser
        {"", ""},
    };
    for (const auto& [host, id] : cases) EXPECT_EQ(llm::presets::provider_of_host(host), id) << host;
    for (const auto& row : llm::presets::all()) {
        // Rows without a host are skipped, since the empty host maps to no provider. The round
        // trip also fails if two rows share a host, as one host can give only one id.
        if (const auto host = llm::presets::host_of(row.id); !host.empty()) {
            EXPECT_EQ(llm::presets::provider_of_host(host), row.id) << row.id;
        }
    }
}

TEST(CheckKey, OnlyPresetHostsAndAnthropicServicesNeedAKey) {
    struct Case {
        std::string base_url;
        LlmProtocol protocol;
        std::optional<std::string> key;
        bool ok;
    };
    const std::string deepseek(llm::presets::by_id("deepseek")->base_url);
    // An empty key counts as a missing one. The anthropic protocol asks for a key even at an
    // address that is no preset, while under openai the same kind of address passes without one.
    const std::vector<Case> cases{
        {deepseek, LlmProtocol::openai, std::nullopt, false},
        {deepseek, LlmProtocol::openai, std::string(""), false},
        {deepseek, LlmProtocol::openai, std::string("k"), true},
        {deepseek + "/", LlmProtocol::openai, std::nullopt, true},
        {"https://gateway.example.com", LlmProtocol::anthropic, std::nullopt, false},
        {"http://localhost:11434/v1", LlmProtocol::openai, std::nullopt, true},
        {"https://my.example.com/v1", LlmProtocol::openai, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto client = Client::create(Config{c.base_url, "m", c.key, std::nullopt, c.protocol, std::nullopt});
        // Creating the client succeeds even when the key is missing; the refusal comes only from
        // check_key.
        ASSERT_TRUE(client) << c.base_url;
        const auto checked = (*client)->check_key();
        EXPECT_EQ(checked.has_value(), c.ok) << c.base_url;
        if (!checked) {
            EXPECT_EQ(checked.error().message(), "未填写 API 密钥");
        }
    }
}

TEST(IsLocal, OnlyTheNamedLoopbackHostsCount) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"http://localhost:11434/v1", true},
        {"http://0.0.0.0:1234/anything", true},
        {"http://127.0.0.1/v1", true},
        {"http://[::1]:8080", true},
        {"http://127.0.0.2:8080", false},
        {"https://api.openai.com/v1", false},
        {" http://localhost:11434 x", false},
        {"localhost", false},
    };
    for (const auto& [url, local] : cases) EXPECT_EQ(llm::local::is_local(url), local) << url;
}

TEST(IsChatModel, MarkersAnywhereInAnyCaseRuleModelsOut) {
    // A marker outweighs the word chat, as in glm-4v-image-chat. The letters asr count when they
    // stand apart, as in Qwen3-ASR-Flash, but not inside a longer word such as qwenasr.
    const std::vector<std::pair<std::string, bool>> cases{
        {"gpt-4o", true},
        {"deepseek-chat", true},
        {"text-embedding-3-small", false},
        {"whisper-1", false},
        {"Qwen3-ASR-Flash", false},
        {"gpt-image-1", false},
        {"gpt-4o-mini-TTS", false},
        {"paraformer-v2", false},
        {"some-ocr-model", false},
        {"glm-4v-image-chat", false},
        {"fasr-model", true},
        {"qwenasr", true},
    };
    for (const auto& [id, chat] : cases) EXPECT_EQ(llm::client::is_chat_model(id), chat) << id;
}

}  // namespace
