/*
 * Tests how the list of models is fetched and understood, from building the request to decoding
 * the bytes. Pure functions are checked with tables; the ListModels tests run a real client
 * against a FakeProvider, which must have its script queued before list() is called. They then
 * look at both sides, the models or error returned and in places the request the provider saw.
 */
#include "llm/models.h"

#include <gtest/gtest.h>

#include "fake_provider.h"
#include "llm/client.h"

namespace {

using llm::client::Client;
using llm::client::Config;
using llm::client::LlmProtocol;
using llm::models::Model;
using namespace llm_test;
using nlohmann::json;

TEST(SameModel, DatedAndTaggedVariantsCountAsTheSame) {
    // Case and outer blanks are ignored. A served name may add a date, a tag after a colon or a
    // version after an at sign, but gpt-4o-mini is another model and a bare trailing dash is no
    // date. It works in one direction: a served name shorter than the configured one does not
    // match.
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {"gpt-4o", "gpt-4o", true},
        {"gpt-4o", "gpt-4o-2024-08-06", true},
        {"gpt-4o", "gpt-4o-mini", false},
        {"qwen3", "qwen3:8b", true},
        {"claude-x", "claude-x@20250101", true},
        {" GPT-4o ", "gpt-4O", true},
        {"gpt-4o", "gpt-4", false},
        {"gpt-4o", "gpt-4o-", false},
    };
    for (const auto& [configured, served, same] : cases) {
        EXPECT_EQ(llm::models::same_model(configured, served), same) << configured << " / " << served;
    }
}

TEST(ModelsRequest, UrlsAndHeadersPerProtocol) {
    struct Case {
        LlmProtocol protocol;
        std::string base;
        std::string url;
    };
    // Users paste base URLs in many forms, so blanks, a trailing slash and a full endpoint path
    // are removed before the models path is added. For Anthropic the /v1 is supplied if absent and
    // not doubled if present.
    const std::vector<Case> cases{
        {LlmProtocol::openai, "https://x.example/v1/chat/completions/", "https://x.example/v1/models"},
        {LlmProtocol::openai, " https://x.example/v1 ", "https://x.example/v1/models"},
        {LlmProtocol::anthropic, "https://a.example", "https://a.example/v1/models?limit=100"},
        {LlmProtocol::anthropic, "https://a.example/v1/", "https://a.example/v1/models?limit=100"},
        {LlmProtocol::anthropic, "https://a.example/v1/messages", "https://a.example/v1/models?limit=100"},
    };
    for (const auto& c : cases) {
        const auto r = llm::models::request(Config{c.base, "m", std::string("k"), std::nullopt, c.protocol, std::nullopt});
        EXPECT_EQ(r.url, c.url) << c.base;
    }
    // Without a key Anthropic still gets its x-api-key header, only empty, followed by the version
    // header.
    const auto anthropic = llm::models::request(Config{"https://a.example", "m", std::nullopt, std::nullopt, LlmProtocol::anthropic, std::nullopt});
    ASSERT_EQ(anthropic.headers.size(), 2u);
    EXPECT_EQ(anthropic.headers[0].name, "x-api-key");
    EXPECT_EQ(anthropic.headers[0].value, "");
    EXPECT_EQ(anthropic.headers[1].value, "2023-06-01");
    // For the OpenAI protocol an empty key counts as no key, so there is no authorization header
    // at all.
    const auto keyless = llm::models::request(Config{"https://x.example", "m", std::string(""), std::nullopt, LlmProtocol::openai, std::nullopt});
    EXPECT_TRUE(keyless.headers.empty());
}

// Pairs a provider with a client that points at it. Each case has its own server and so its own
// queue of scripts and record of requests.
struct ListCase {
    FakeProvider provider;
    llm::Result<std::vector<Model>> list(LlmProtocol protocol = LlmProtocol::openai, std::string path = "/v1") {
        auto client = Client::create(Config{provider.url(path), "the-model", std::string("k"), std::nullopt, protocol, std::nullopt});
        EXPECT_TRUE(client);
        return (*client)->list_models();
    }
};

TEST(ListModels, OpenAiListsAreFilteredSortedAndDeduplicated) {
    ListCase c;
    // Of eight entries three survive. models/zeta loses its prefix and merges with zeta, the
    // embedding and whisper models are left out as they do not chat, and the numeric id and the
    // bare string are skipped without failing the list.
    c.provider.then(reply(200, R"({"object":"list","data":[
        {"id":"models/zeta"},{"id":"alpha"},{"id":"text-embedding-3"},{"id":"zeta"},{"id":7},"junk",
        {"id":"whisper-1"},{"id":"beta","display_name":"Beta"}]})"));
    const auto list = c.list(LlmProtocol::openai, "/v1/chat/completions/");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, "alpha");
    EXPECT_EQ((*list)[1].id, "beta");
    EXPECT_EQ((*list)[1].name, "Beta");
    EXPECT_EQ((*list)[2].id, "zeta");
    EXPECT_EQ((*list)[0].efforts, (std::vector<std::string>{"off", "low", "medium", "high"})) << "a local server";
    EXPECT_EQ(c.provider.requests().at(0).target, "/v1/models");
    EXPECT_EQ(c.provider.requests().at(0).header("authorization").value_or(""), "Bearer k");
}

TEST(ListModels, AnthropicCapabilitiesGiveTheLevels) {
    ListCase c;
    // The four models take different routes. claude-a loses medium because it is marked
    // unsupported; claude-b has capabilities that mention neither effort nor thinking, so it gets
    // no levels; claude-c has only thinking, hence off and on. claude-d sends no capabilities and
    // falls back to the assumed levels.
    c.provider.then(reply(200, R"({"data":[
        {"id":"claude-a","display_name":"A","capabilities":{"effort":{"supported":true,"low":{"supported":true},"medium":{"supported":false},"high":{"supported":true}}}},
        {"id":"claude-b","capabilities":{"vision":{"supported":true}}},
        {"id":"claude-c","capabilities":{"thinking":{"types":{"enabled":{"supported":true}}}}},
        {"id":"claude-d"}]})"));
    const auto list = c.list(LlmProtocol::anthropic, "");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0].efforts, (std::vector<std::string>{"low", "high"}));
    EXPECT_TRUE((*list)[1].efforts.empty());
    EXPECT_EQ((*list)[2].efforts, (std::vector<std::string>{"off", "on"}));
    EXPECT_EQ((*list)[3].efforts, (std::vector<std::string>{"low", "medium", "high"}));
    EXPECT_EQ(c.provider.requests().at(0).target, "/v1/models?limit=100");
}

TEST(ListModels, FailuresGiveTheirTexts) {
    struct Case {
        Script script;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({reply(200, "<html>hello</html>", "text/html"), "接口地址有误：不是大模型接口"});
    cases.push_back({reply(200, R"({"data":{}})"), "接口地址有误：不是大模型接口"});
    cases.push_back({reply(401, R"({"error":{"message":"bad key"}})"), "API 密钥无效"});
    // The body promises 100 bytes and stops after a few. With status 200 the cut JSON is judged as
    // a wrong endpoint, not as a lost connection.
    cases.push_back({[](Connection& conn) {
                         conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":[");
                     },
                     "接口地址有误：不是大模型接口"});
    // The same cut on an error reply: the status survives and the detail stays empty.
    cases.push_back({[](Connection& conn) {
                         conn.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 100\r\n\r\n{\"error\"");
                     },
                     "服务商返回错误（400）："});
    // The redirect itself is the error. Following it would lead to another address and another
    // text.
    cases.push_back({[](Connection& conn) {
                         conn.reply(302, "text/plain", "", {{"Location", "http://localhost:1/v1/models"}});
                     },
                     "接口地址有误：不是大模型接口"});
    // Not const, because the script is moved out; each row gets a fresh provider so that no script
    // is left over for the next.
    for (auto& c : cases) {
        ListCase l;
        l.provider.then(std::move(c.script));
        const auto list = l.list();
        ASSERT_FALSE(list) << c.text;
        EXPECT_EQ(list.error().message(), c.text);
    }
}

TEST(ListModels, AnEmptyListIsNoError) {
    ListCase c;
    // The filter removes the only entry, and an empty result is still a success, unlike a data
    // field that is not an array.
    c.provider.then(reply(200, R"({"data":[{"id":"text-embedding"}]})"));
    const auto list = c.list();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST(DecodeBody, ByteOrderMarksAndCharsets) {
    EXPECT_EQ(llm::models::decode_body("\xEF\xBB\xBFok", std::nullopt), "ok");
    // The length is given because the text contains zero bytes, at which a plain C string would
    // end. The first two bytes mark little-endian UTF-16, so the other four are two characters.
    EXPECT_EQ(llm::models::decode_body(std::string("\xFF\xFEo\0k\0", 6), std::nullopt), "ok");
    EXPECT_EQ(llm::models::decode_body("caf\xE9", "text/plain; charset=ISO-8859-1"), "café");
    // With neither mark nor charset the body is read as UTF-8, and the invalid byte becomes
    // U+FFFD, three bytes long, instead of failing the whole decode.
    EXPECT_EQ(llm::models::decode_body("a\xFFz", std::nullopt), "a\xEF\xBF\xBDz");
}

}  // namespace
