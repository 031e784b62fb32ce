/*
 * Checks which effort levels a model is offered. The levels are either assumed from protocol and
 * base URL alone or read from the capabilities object an Anthropic service sends. An empty list
 * means the model has no levels, which is a different answer from having nothing readable.
 */
#include "llm/effort.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Levels = std::vector<std::string>;
using Protocol = domain::settings::LlmProtocol;

TEST(EffortAssumed, LevelsOnlyWhereTheServiceTakesThem) {
    // For a public service the port matters as well as the host: api.openai.com gives four levels,
    // while the same name on port 8443 gets the plain off and on of an unknown gateway.
    const std::vector<std::tuple<Protocol, std::string, Levels>> cases{
        {Protocol::openai, "http://localhost:11434/v1", {"off", "low", "medium", "high"}},
        {Protocol::openai, "https://api.openai.com/v1", {"off", "low", "medium", "high"}},
        {Protocol::openai, "https://openrouter.ai/api/v1", {"off", "low", "medium", "high"}},
        {Protocol::openai, "https://generativelanguage.googleapis.com/v1beta/openai", {"off", "low", "medium", "high"}},
        {Protocol::anthropic, "https://api.anthropic.com", {"low", "medium", "high"}},
        {Protocol::openai, "https://api.deepseek.com", {"off", "on"}},
        {Protocol::anthropic, "https://gateway.example.com", {"off", "on"}},
        {Protocol::openai, "https://api.openai.com:8443/v1", {"off", "on"}},
    };
    for (const auto& [protocol, url, want] : cases) EXPECT_EQ(llm::effort::assumed(protocol, url), want) << url;
    const auto model = llm::effort::assumed_model(Protocol::openai, "https://api.deepseek.com", "  deepseek-chat \n");
    EXPECT_EQ(model.id, "deepseek-chat");
    EXPECT_FALSE(model.name);
    EXPECT_EQ(model.efforts, (Levels{"off", "on"}));
    EXPECT_FALSE(model.default_effort);
}

TEST(EffortCapabilities, KnownLevelsInTheirFixedOrder) {
    using nlohmann::json;
    const auto read = [](const char* text) { return llm::effort::from_anthropic_capabilities(json::parse(text)); };
    // The input lists max before low, yet low comes out first, and the unknown bogus is dropped.
    EXPECT_EQ(read(R"({"effort":{"supported":true,"max":{"supported":true},"low":{"supported":true},"bogus":{"supported":true}}})"),
              (Levels{"low", "max"}));
    // When effort is unsupported, thinking decides, and it can only be switched off or on.
    EXPECT_EQ(read(R"({"effort":{"supported":false},"thinking":{"types":{"enabled":{"supported":true}}}})"), (Levels{"off", "on"}));
    EXPECT_EQ(read(R"({"thinking":{"types":{"enabled":{"supported":"yes"}}}})"), Levels{});
    EXPECT_EQ(read(R"({})"), Levels{});
    // Input that is not an object gives nullopt, so it can be told apart from an object that
    // grants no levels.
    EXPECT_EQ(read(R"([1])"), std::nullopt);
}

}  // namespace
