/*
 * Drives the streaming model client over loopback HTTP against a scripted provider, and checks its
 * learned adjustments without any network. A test queues replies with then, runs a request, and
 * compares the answer, the deltas, the recorded retry waits and the requests the provider saw.
 * Replies are used up in order, one for each HTTP request, so enough must be queued for retries,
 * redirects and tool turns. Retry waits are recorded instead of slept, while the idle limit runs
 * in real time and is kept short. The closing tests feed errors straight into adjust and read back
 * what the client learned.
 */
#include "llm/client.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "fake_provider.h"
#include "llm/sse.h"
#include "support/testing/eventually.h"

namespace {

using namespace std::chrono_literals;
using llm::LlmErrorKind;
using llm::client::Client;
using llm::client::Config;
using llm::client::Delta;
using llm::client::Environment;
using llm::client::LlmProtocol;
using llm::client::Request;
namespace delta = llm::client::delta;
using namespace llm_test;
using nlohmann::json;

// Threads of this process, as the kernel lists them (their ids).
std::set<std::string> threads() {
    std::set<std::string> ids;
    // If the folder cannot be opened the set stays empty. The names skipped below are the "." and
    // ".." entries; the others are thread ids.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ids.insert(entry->d_name);
        }
        closedir(dir);
    }
    return ids;
}

// Threads listed now that were not in `before`.
std::set<std::string> started_since(const std::set<std::string>& before) {
    std::set<std::string> added;
    // set_difference needs both inputs sorted, which std::set guarantees. Threads that ended since
    // `before` was taken do not show up in the result.
    std::ranges::set_difference(threads(), before, std::inserter(added, added.end()));
    return added;
}

// A loopback port nobody listens on any more.
std::uint16_t closed_port(const char* address) {
    // The return value is read before the local provider is destroyed, so the caller gets a port
    // that was really in use a moment ago.
    FakeProvider gone(address);
    return gone.port();
}

// Builds clients against the fake provider; retry waits are recorded, not slept.
struct Harness {
    // The lambdas made below keep a pointer to this object, so a harness must stay in place and
    // outlive the clients built from it. The deltas and waits pile up over several runs of the
    // same harness.
    FakeProvider provider;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<Delta> deltas;
    support::CancelToken cancel;

    Environment environment() {
        Environment env;
        // This limit passes in real time, so a test with three stalled replies takes at least 1.2
        // seconds.
        env.idle_timeout = 400ms;
        // Stands in for the pause between attempts. Returning true tells the client that the run
        // was cancelled while waiting; false lets it make the next attempt.
        env.wait = [this](std::chrono::milliseconds d, const support::CancelToken& token) {
            waits.push_back(d);
            return token.cancelled();
        };
        return env;
    }
    std::shared_ptr<Client> client(LlmProtocol protocol = LlmProtocol::openai, std::string path = "/v1") {
        // The last field would choose a command line agent; left empty, the client talks HTTP to
        // the given address.
        Config config{provider.url(path), "test-model", std::string("sk-test-key"), std::nullopt, protocol, std::nullopt};
        auto c = Client::create(std::move(config), environment());
        EXPECT_TRUE(c);
        return *c;
    }
    llm::Result<std::string> run(Client& c, Request request = Request::make("系统", "你好")) {
        // The null pointer means no tools are offered. Deltas are moved into the list in the order
        // they arrive, so tests can compare whole sequences.
        return c.run(request, [this](Delta d) { deltas.push_back(std::move(d)); }, nullptr, cancel);
    }
};

// Follows one plain request in both directions: what the caller receives from the stream, and what
// the provider received in the headers and body.
TEST(ClientOpenAi, StreamsTextAndReasoningAndSendsTheRequestFields) {
    Harness h;
    h.provider.then(openai_stream({reasoning_chunk("想一想"), text_chunk(" 你"), text_chunk("好 "), finish_chunk("stop")}));
    auto client = h.client();
    auto request = Request::make("系统提示", "问题");
    // Earlier turns go in front of the question that make has already put into the list. The
    // system prompt is kept apart from the messages and becomes the first one on the wire.
    request.messages.insert(request.messages.begin(), {"早先的问题", llm::client::Message::Role::user});
    request.messages.insert(request.messages.begin() + 1, {"早先的回答", llm::client::Message::Role::assistant});
    request.effort = "high";
    const auto answer = h.run(*client, request);
    ASSERT_TRUE(answer) << answer.error().message();
    // The final answer is trimmed at both ends, while the deltas below keep their spaces because a
    // stream cannot know yet what will follow.
    EXPECT_EQ(*answer, "你好");
    // ReasoningChars comes once, when the reasoning gives way to text. It counts characters, not
    // bytes: the three characters here take nine bytes in UTF-8.
    const std::vector<Delta> want{delta::Reasoning{"想一想"}, delta::ReasoningChars{3}, delta::Text{" 你"}, delta::Text{"好 "}};
    EXPECT_EQ(h.deltas, want);

    const auto seen = h.provider.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer sk-test-key");
    const json body = h.provider.body(0);
    EXPECT_EQ(body["model"], "test-model");
    EXPECT_EQ(body["stream"], true);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.2);
    // Without a cap on the client the field is left out altogether, so the service applies its own
    // limit.
    EXPECT_FALSE(body.contains("max_tokens"));
    EXPECT_EQ(body["reasoning_effort"], "high");
    const json messages = json::array({{{"role", "system"}, {"content", "系统提示"}},
                                       {{"role", "user"}, {"content", "早先的问题"}},
                                       {{"role", "assistant"}, {"content", "早先的回答"}},
                                       {{"role", "user"}, {"content", "问题"}}});
    EXPECT_EQ(body["messages"], messages);
}

TEST(ClientOpenAi, ThinkTagsInTheTextBecomeReasoning) {
    Harness h;
    // The opening tag is split over two chunks, so "<thi" must be held back until the next piece
    // settles what it is. The last "<" could also begin a tag; it is given out as text of its own
    // when the stream ends without completing one.
    h.provider.then(openai_stream({text_chunk("<thi"), text_chunk("nk>推理</think>答"), text_chunk("案<")}));
    auto client = h.client();
    const auto answer = h.run(*client);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "答案<");
    const std::vector<Delta> want{delta::Reasoning{"推理"}, delta::ReasoningChars{2}, delta::Text{"答"}, delta::Text{"案"},
                                  delta::Text{"<"}};
    EXPECT_EQ(h.deltas, want);
}

// The path is not appended a second time, and the trailing slash is ignored.
TEST(ClientOpenAi, ABaseUrlEndingInChatCompletionsAddressesTheSameEndpoint) {
    Harness h;
    h.provider.then(openai_stream({text_chunk("ok")}));
    auto client = h.client(LlmProtocol::openai, "/v1/chat/completions/");
    ASSERT_TRUE(h.run(*client));
    EXPECT_EQ(h.provider.requests().at(0).target, "/v1/chat/completions");
}

TEST(ClientOpenAi, FinishReasonsDecideTheOutcome) {
    struct Case {
        std::string reason;
        std::optional<std::string> error;
    };
    // An unknown reason counts as a normal end, so a new value from a service does not break
    // answers. A cut or refused answer is an error even though text arrived.
    const std::vector<Case> cases{
        {"stop", std::nullopt},
        {"tool_calls", std::nullopt},
        {"something_new", std::nullopt},
        {"length", "输出达到模型上限，内容不完整"},
        {"content_filter", "模型拒绝回答"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.provider.then(openai_stream({text_chunk("部分"), finish_chunk(c.reason)}));
        auto client = h.client();
        const auto answer = h.run(*client);
        if (!c.error) {
            ASSERT_TRUE(answer) << c.reason;
            EXPECT_EQ(*answer, "部分");
        } else {
            ASSERT_FALSE(answer) << c.reason;
            EXPECT_EQ(answer.error().message(), *c.error) << c.reason;
        }
        // No second request is made in the failing cases either, because text had already been
        // handed out.
        EXPECT_EQ(h.provider.requests().size(), 1u) << c.reason;
    }
}

// The base address has no path here, and the client adds /v1/messages by itself.
TEST(ClientAnthropic, StreamsThinkingAndTextWithItsHeadersAndFields) {
    Harness h;
    h.provider.then(anthropic_stream(anthropic_text("回答", "end_turn", "思考")));
    auto client = h.client(LlmProtocol::anthropic, "");
    auto request = Request::make("系统", "问题");
    request.effort = "low";
    const auto answer = h.run(*client, request);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "回答");
    const std::vector<Delta> want{delta::Reasoning{"思考"}, delta::ReasoningChars{2}, delta::Text{"回答"}};
    EXPECT_EQ(h.deltas, want);

    const auto seen = h.provider.requests().at(0);
    EXPECT_EQ(seen.target, "/v1/messages");
    EXPECT_EQ(seen.header("x-api-key").value_or(""), "sk-test-key");
    EXPECT_EQ(seen.header("anthropic-version").value_or(""), "2023-06-01");
    const json body = h.provider.body(0);
    // This protocol requires an output cap in each request, so a default is sent where the OpenAI
    // form leaves the field out.
    EXPECT_EQ(body["max_tokens"], 32768);
    EXPECT_EQ(body["system"], "系统");
    EXPECT_FALSE(body.contains("temperature"));
    EXPECT_EQ(body["thinking"]["type"], "enabled");
    // The question travels as a list of content blocks, and the system prompt has a field of its
    // own instead of a message.
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":[{"type":"text","text":"问题"}]}])"));
}

// Running out of context and reaching the output cap give the same text, since both leave the
// answer incomplete. tool_use and pause_turn pass as normal ends although no tools were offered.
TEST(ClientAnthropic, StopReasonsDecideTheOutcome) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"end_turn", std::nullopt},
        {"stop_sequence", std::nullopt},
        {"max_tokens", "输出达到模型上限，内容不完整"},
        {"refusal", "模型拒绝回答"},
        {"model_context_window_exceeded", "输出达到模型上限，内容不完整"},
        {"tool_use", std::nullopt},
        {"pause_turn", std::nullopt},
    };
    for (const auto& [reason, error] : cases) {
        Harness h;
        h.provider.then(anthropic_stream(anthropic_text("x", reason)));
        auto client = h.client(LlmProtocol::anthropic, "/v1");
        const auto answer = h.run(*client);
        EXPECT_EQ(answer.has_value(), !error) << reason;
        if (error && !answer) {
            EXPECT_EQ(answer.error().message(), *error) << reason;
        }
    }
}

TEST(ClientAnthropic, AnErrorEventBeforeOutputIsClassifiedAndRetried) {
    Harness h;
    const json overloaded{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
    // The failure arrives inside a reply that started normally, so the error type in the event
    // decides, not the HTTP status. No text was given out before it, which is why a second attempt
    // is allowed after the first wait of two seconds.
    h.provider.then(anthropic_stream({{"error", overloaded}}, false));
    h.provider.then(anthropic_stream(anthropic_text("好了")));
    auto client = h.client(LlmProtocol::anthropic, "");
    const auto answer = h.run(*client);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "好了");
    EXPECT_EQ(h.waits, std::vector<std::chrono::milliseconds>{2000ms});
}

TEST(ClientErrors, ErrorBodiesGiveTheirFixedTextsWithoutRetriesUnlessTransient) {
    struct Case {
        int status;
        std::string body;
        std::string text;
        std::size_t requests;
    };
    // The status alone does not decide. A 404 with a JSON error means the model is missing, but
    // one with an HTML page means the address is wrong. The key is replaced by *** when a provider
    // echoes it. Only the 429 and 503 rows are tried three times.
    const std::vector<Case> cases{
        {401, R"({"error":{"message":"Incorrect API key"}})", "API 密钥无效", 1},
        {404, R"({"error":{"message":"The model `x` does not exist"}})", "模型不存在：test-model", 1},
        {404, "<html>nope</html>", "接口地址有误：不是大模型接口", 1},
        {402, R"({"error":{"message":"Insufficient Balance"}})", "账户余额或额度不足", 1},
        {400, R"({"error":{"message":"Bad sk-test-key thing"}})", "服务商返回错误（400）：Bad *** thing", 1},
        {429, R"({"error":{"message":"slow down"}})", "请求过于频繁，已被服务商限流", 3},
        {503, "busy", "服务商繁忙", 3},
    };
    for (const auto& c : cases) {
        Harness h;
        // Three replies are queued even for errors that must not be retried, so an unwanted second
        // attempt gets an answer and shows up in the request count.
        for (int i = 0; i < 3; ++i) h.provider.then(reply(c.status, c.body));
        auto client = h.client();
        const auto answer = h.run(*client);
        ASSERT_FALSE(answer) << c.status;
        EXPECT_EQ(answer.error().message(), c.text) << c.status;
        EXPECT_EQ(h.provider.requests().size(), c.requests) << c.status;
    }
}

TEST(ClientErrors, RetriesWaitTwoThenFourSecondsAndOnlyBeforeOutput) {
    {
        Harness h;  // three stalls before any text: two retries, then the time-out
        // Each stall lasts until the idle limit. Attempt one fails and waits 2 s, attempt two
        // fails and waits 4 s, and attempt three gives the error to the caller.
        for (int i = 0; i < 3; ++i) h.provider.then(stall());
        auto client = h.client();
        const auto answer = h.run(*client);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "模型响应超时");
        EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms}));
        EXPECT_EQ(h.provider.requests().size(), 3u);
    }
    {
        Harness h;  // a stall after the first text piece is returned at once
        // Once a piece of text has reached the caller, another attempt would deliver the beginning
        // again, so the time-out is final.
        h.provider.then(stall("data: " + text_chunk("部分").dump() + "\n\n"));
        auto client = h.client();
        const auto answer = h.run(*client);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "模型响应超时");
        EXPECT_TRUE(h.waits.empty());
        EXPECT_EQ(h.provider.requests().size(), 1u);
        EXPECT_EQ(h.deltas, std::vector<Delta>{delta::Text{"部分"}});
    }
}

// Lines that start with a colon are comments in an event stream. They carry no data, so they must
// not reset the idle clock; otherwise a provider that just pings could hold a run open for as long
// as it likes.
TEST(ClientErrors, CommentsAloneDoNotKeepAReplyAlive) {
    Harness h;  // a ping every 50 ms, never an event: the idle limit still ends it
    for (int i = 0; i < 3; ++i) {
        h.provider.then([](Connection& c) {
            c.begin_chunked(200, "text/event-stream");
            // The loop could go on for 200 times 50 ms, about ten seconds, far past the 400 ms
            // limit. It stops early once the client has closed the connection and a write fails.
            for (int n = 0; n < 200 && c.chunk(": ping\n\n"); ++n) std::this_thread::sleep_for(50ms);
        });
    }
    auto client = h.client();
    const auto answer = h.run(*client);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), llm::LlmErrorKind::timeout);
    EXPECT_EQ(h.provider.requests().size(), 3u);
}

TEST(ClientErrors, AnEventOrLineBeyondTheBoundIsAnUnreadableReply) {
    // The empty tail leaves the line open, so the bound must apply while a line is still being
    // collected. The newline completes it, so the bound must hold for finished lines too.
    for (const std::string tail : {"", "\n"}) {
        Harness h;  // one line that never ends, then a data line that does but is too long
        for (int i = 0; i < 3; ++i) {
            h.provider.then([tail](Connection& c) {
                c.begin_chunked(200, "text/event-stream");
                c.chunk("data: ");
                const std::string block(1 << 20, 'x');
                // Sends blocks of 1 MiB until the total is above the bound: for a bound of N whole
                // blocks, N + 1 go out. It ends sooner if the client hangs up.
                for (std::size_t sent = 0; sent <= llm::sse::max_event_bytes && c.chunk(block); sent += block.size()) {}
                c.chunk(tail);
                // The connection is kept open, so the run must end because of the size and not
                // because the stream was cut.
                c.wait_closed(std::chrono::seconds(30));
            });
        }
        // Long enough for the whole bound to arrive on a slow machine.
        Environment env = h.environment();
        // With the harness limit of 400 ms a slow transfer could end as a time-out and hide the
        // error this test is about.
        env.idle_timeout = 60s;
        auto client = Client::create({h.provider.url("/v1"), "test-model", std::string("sk-test-key"), std::nullopt,
                                      LlmProtocol::openai, std::nullopt},
                                     env);
        ASSERT_TRUE(client);
        const auto answer = h.run(**client);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), llm::LlmErrorKind::provider);
        EXPECT_NE(answer.error().message().find("回复的格式无法识别"), std::string::npos) << answer.error().message();
    }
}

// The body would come to 4000 times 64 KiB, or 250 MiB. The client has to stop reading, close the
// connection and fall back on the 401.
TEST(ClientErrors, AnErrorBodyThatNeverEndsIsCutAndJudgedByItsStatus) {
    Harness h;
    // Written by the provider's handler and read by the test, hence atomic.
    std::atomic<bool> cut = false;
    h.provider.then([&cut](Connection& c) {
        c.begin_chunked(401, "text/plain");
        const std::string block(64 << 10, 'x');
        for (int i = 0; i < 4000; ++i) {
            if (!c.chunk(block)) {
                cut = true;
                break;
            }
        }
    });
    auto client = h.client();
    const auto answer = h.run(*client);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), llm::LlmErrorKind::invalid_key) << answer.error().message();
    // The handler notices the closed connection at its next failed write, which may be after run
    // has returned. Reading the flag before the provider is idle would be a race.
    ASSERT_TRUE(h.provider.wait_idle());
    EXPECT_TRUE(cut);
}

TEST(ClientErrors, AStreamCutBeforeItsEndIsALostConnection) {
    {
        Harness h;  // cut after output: no retry
        // The false leaves out the closing mark of the stream. Without that mark the text so far
        // cannot be taken for a complete answer.
        h.provider.then(openai_stream({text_chunk("半")}, false));
        auto client = h.client();
        const auto answer = h.run(*client);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "连接中断");
        EXPECT_EQ(h.provider.requests().size(), 1u);
    }
    {
        Harness h;  // a clean end without the end mark, before output: retried
        // The HTTP reply is well formed and simply empty. Since no text was passed on, it can be
        // tried again, and the second reply succeeds.
        h.provider.then([](Connection& c) { c.reply(200, "text/event-stream", ""); });
        h.provider.then(anthropic_stream(anthropic_text("好")));
        auto client = h.client(LlmProtocol::anthropic, "");
        const auto answer = h.run(*client);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(h.waits.size(), 1u);
    }
}

TEST(ClientErrors, AnthropicErrorBodiesAreClassifiedToo) {
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    // Three different causes share the type invalid_request_error or a neighbouring status, so the
    // wording of the message has to be read. A 400 can mean a prompt that is too long or an empty
    // balance, and 413 is treated like the former.
    const std::vector<Case> cases{
        {401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", "API 密钥无效"},
        {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})",
         "内容超出模型的上下文长度"},
        {400, R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit balance is too low"}})",
         "账户余额或额度不足"},
        {404, R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-x"}})", "模型不存在：test-model"},
        {413, R"({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum size"}})",
         "内容超出模型的上下文长度"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.provider.then(reply(c.status, c.body));
        auto client = h.client(LlmProtocol::anthropic, "");
        const auto answer = h.run(*client);
        ASSERT_FALSE(answer) << c.body;
        EXPECT_EQ(answer.error().message(), c.text) << c.body;
        EXPECT_EQ(h.provider.requests().size(), 1u) << c.body;
    }
}

TEST(ClientErrors, AnErrorReplyWhoseBodyBreaksOffIsJudgedByItsStatus) {
    // Announces 100 bytes but sends 8, so the body breaks off in the middle of the JSON. The head
    // is captured by value because the handler runs after this lambda has returned.
    const auto cut = [](std::string head) {
        return [head](Connection& c) { c.write(head + "Content-Length: 100\r\n\r\n{\"error\""); };
    };
    {
        Harness h;
        h.provider.then(cut("HTTP/1.1 401 Unauthorized\r\n"));
        auto client = h.client();
        const auto answer = h.run(*client);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "API 密钥无效");
        EXPECT_EQ(h.provider.requests().size(), 1u);
    }
    {
        Harness h;
        // A broken body does not change how the status is treated: 503 is still temporary and goes
        // through both waits, whereas the 401 above ended after one request.
        for (int i = 0; i < 3; ++i) h.provider.then(cut("HTTP/1.1 503 Service Unavailable\r\n"));
        auto client = h.client();
        const auto answer = h.run(*client);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "服务商繁忙");
        EXPECT_EQ(h.waits, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms}));
    }
}

// The same kind of failure would be retried if it came as a 503 before any text. Here half an
// answer is already with the caller, so the run ends and no wait is recorded.
TEST(ClientErrors, AnErrorEventAfterOutputEndsTheRunWithoutARetry) {
    Harness h;
    const json failure{{"error", {{"message", "server had an error"}, {"type", "server_error"}, {"code", "server_error"}}}};
    h.provider.then(openai_stream({text_chunk("一半"), failure}));
    auto client = h.client();
    const auto answer = h.run(*client);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "服务商繁忙");
    EXPECT_TRUE(h.waits.empty());
    EXPECT_EQ(h.provider.requests().size(), 1u);
}

TEST(ClientErrors, ARefusedConnectionNamesTheEndpoint) {
    {
        // "localhost" is this machine: its model server is not running.
        Harness h;
        // Taken from a provider that is already gone, so the connection is refused at once and the
        // test does not depend on a fixed port being free.
        const auto port = closed_port("127.0.0.1");
        const std::string base = "http://localhost:" + std::to_string(port) + "/v1";
        // No key is set. The OpenAI protocol accepts that, so the run gets as far as connecting.
        auto client = Client::create({base, "m", std::nullopt, std::nullopt, LlmProtocol::openai, std::nullopt}, h.environment());
        ASSERT_TRUE(client);
        const auto answer = h.run(**client);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "本机模型服务未运行（localhost:" + std::to_string(port) + "）");
        EXPECT_TRUE(h.waits.empty()) << "a refused connection is not retried";
    }
    {
        // Any other host, a loopback one included, is a remote service.
        Harness h;
        // Nothing listens here either, but the address is written differently, so the message
        // speaks of a failed connection and not of a local server that is not running.
        const auto port = closed_port("127.0.0.2");
        const std::string base = "http://127.0.0.2:" + std::to_string(port) + "/v1";
        auto client = Client::create({base, "m", std::nullopt, std::nullopt, LlmProtocol::openai, std::nullopt}, h.environment());
        ASSERT_TRUE(client);
        const auto answer = h.run(**client);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), "无法连接 127.0.0.2:" + std::to_string(port));
    }
}

TEST(ClientErrors, ARedirectWithinTheHostIsFollowed) {
    Harness h;
    // Status 307 demands that the method and body stay the same, which the checks below compare.
    // The relative Location keeps the request on the same host and port.
    h.provider.then([](Connection& c) { c.reply(307, "text/plain", "", {{"Location", "/v2/chat/completions"}}); });
    h.provider.then(openai_stream({text_chunk("到了")}));
    auto client = h.client();
    const auto answer = h.run(*client);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "到了");
    const auto seen = h.provider.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v2/chat/completions");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, seen[0].body);
}

// The request carries the API key and the prompt, so following a redirect to a different host
// would hand both to a party the user did not choose.
TEST(ClientErrors, ARedirectToAnotherHostIsRefused) {
    Harness h;
    FakeProvider elsewhere;
    // A good reply waits there, so if the redirect were followed the run would succeed and the
    // checks below would fail.
    elsewhere.then(openai_stream({text_chunk("不该到这里")}));
    // The first reply redirects to the same port under another host name.
    FakeProvider redirecting;
    redirecting.then([&](Connection& c) {
        c.reply(307, "text/plain", "", {{"Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/chat/completions"}});
    });
    auto client = Client::create({redirecting.url("/v1"), "m", std::string("k"), std::nullopt, LlmProtocol::openai, std::nullopt},
                                 h.environment());
    ASSERT_TRUE(client);
    const auto answer = (*client)->run(Request::make("", "x"), {}, nullptr, h.cancel);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "接口地址有误：不是大模型接口");
    EXPECT_TRUE(elsewhere.requests().empty());
}

// Both clients can be created; the missing settings are reported by run, before it opens a
// connection. A model name made of spaces counts as missing.
TEST(ClientErrors, NothingIsSentWithoutAModelOrARequiredKey) {
    Harness h;
    auto blank = Client::create({h.provider.url("/v1"), "  ", std::string("k"), std::nullopt, LlmProtocol::openai, std::nullopt});
    ASSERT_TRUE(blank);
    EXPECT_EQ((*blank)->run(Request::make("", "x"), {}, nullptr, h.cancel).error().message(), "未选择模型");
    auto keyless = Client::create({h.provider.url(""), "m", std::string(""), std::nullopt, LlmProtocol::anthropic, std::nullopt});
    ASSERT_TRUE(keyless);
    EXPECT_EQ((*keyless)->run(Request::make("", "x"), {}, nullptr, h.cancel).error().message(), "未填写 API 密钥");
    EXPECT_TRUE(h.provider.requests().empty());
}

// Two runs make three requests: the first is refused, its repeat without the field succeeds, and
// the second run leaves the field out from the start. What was learned is kept in the client, not
// in the request.
TEST(ClientAdjustments, ARefusedTemperatureIsDroppedAtOnceAndForLaterRequests) {
    Harness h;
    h.provider.then(reply(400, R"({"error":{"message":"Unsupported parameter: 'temperature'"}})"));
    h.provider.then(openai_stream({text_chunk("一")}));
    h.provider.then(openai_stream({text_chunk("二")}));
    auto client = h.client();
    ASSERT_TRUE(h.run(*client));
    ASSERT_TRUE(h.run(*client));
    EXPECT_TRUE(h.provider.body(0).contains("temperature"));
    EXPECT_FALSE(h.provider.body(1).contains("temperature"));
    EXPECT_FALSE(h.provider.body(2).contains("temperature"));
    // The repeat follows at once, since the request itself was changed and waiting would not help.
    EXPECT_TRUE(h.waits.empty());
    EXPECT_FALSE(client->adjustments().temperature_accepted);
}

TEST(ClientAdjustments, ARefusedOutputCapFollowsTheNamedLimit) {
    Harness h;
    // 127.0.0.2 is a loopback address that does not count as this machine's
    // model server, so the cap may be raised.
    FakeProvider remote("127.0.0.2");
    // The refusal names a number, and the client takes it as the new cap: the first body asks for
    // 131072 tokens, the second for 8192.
    remote.then(reply(400, R"({"error":{"message":"max_tokens must be at most 8192"}})"));
    remote.then(openai_stream({text_chunk("好")}));
    auto created = Client::create({remote.url("/v1"), "m", std::string("k"), std::nullopt, LlmProtocol::openai, std::nullopt},
                                  h.environment());
    ASSERT_TRUE(created);
    auto client = *created;
    // Has to come before the run, because a client starts without a cap under this protocol and
    // would have nothing for the provider to refuse.
    ASSERT_TRUE(client->raise_output_limit());
    EXPECT_EQ(client->adjustments().output_cap, 131072u);
    ASSERT_TRUE(h.run(*client));
    EXPECT_EQ(remote.body(0)["max_tokens"], 131072);
    EXPECT_EQ(remote.body(1)["max_tokens"], 8192);
    EXPECT_FALSE(client->raise_output_limit()) << "a fixed cap is never raised again";
}

// The argument schema shared by the tool tests. It is sent as part of the request and compared
// again with what the provider received.
json lookup_tool() {
    return json::parse(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");
}

TEST(ClientTools, OpenAiToolCallsRunAndTheirResultsGoBack) {
    Harness h;
    // The arguments arrive in two pieces. The second has neither id nor name, so the shared index
    // 0 is what ties it to the first, and the JSON can be parsed only after both are joined.
    h.provider.then(openai_stream({text_chunk("先查一下"), tool_chunk(0, "call_1", "lookup", "{\"q\":"),
                                   tool_chunk(0, "", "", "\"会议\"}"), finish_chunk("tool_calls")}));
    h.provider.then(openai_stream({text_chunk("。查到了"), finish_chunk("stop")}));
    auto client = h.client();
    auto request = Request::make("系统", "问题");
    request.tools.push_back({"lookup", "查找", domain::json::Boxed(lookup_tool())});
    std::vector<std::pair<std::string, json>> calls;
    std::vector<Delta> events;
    llm::client::Tools tools;
    tools.runner = [&](std::string_view name, const json& args) {
        calls.emplace_back(std::string(name), args);
        return std::string("三条结果");
    };
    // With an event sink on the tools, deltas go there instead of to the plain sink, which reports
    // a failure if it is called.
    tools.on_event = [&](Delta d) { events.push_back(std::move(d)); };
    const auto answer = client->run(request, [&](Delta) { ADD_FAILURE() << "the plain sink gets nothing"; }, &tools, h.cancel);
    ASSERT_TRUE(answer) << answer.error().message();
    // The text of both turns is joined into one answer, so what the model said before the tool
    // call is not lost.
    EXPECT_EQ(*answer, "先查一下。查到了");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "lookup");
    EXPECT_EQ(calls[0].second, json::parse(R"({"q":"会议"})"));
    const std::vector<Delta> want{delta::Text{"先查一下"}, delta::ToolStarted{}, delta::ToolFinished{}, delta::Text{"。查到了"}};
    EXPECT_EQ(events, want);

    const json first = h.provider.body(0);
    EXPECT_EQ(first["tools"][0]["function"]["name"], "lookup");
    EXPECT_EQ(first["tools"][0]["function"]["parameters"], lookup_tool());
    const json second = h.provider.body(1);
    const auto& messages = second["messages"];
    // The four messages are the system prompt, the question, the assistant turn with its call, and
    // the tool result. The result must follow the call and repeat its id, or the provider could
    // not match them.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2]["role"], "assistant");
    EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "call_1");
    // This protocol carries the arguments as a string of JSON, not as an object, so the expected
    // value has escaped quotes.
    EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["arguments"], "{\"q\":\"会议\"}");
    EXPECT_EQ(messages[3], json::parse(R"({"role":"tool","tool_call_id":"call_1","content":"三条结果"})"));
}

TEST(ClientTools, ACallWhoseIdAndNameRepeatInEveryChunkStartsOnce) {
    Harness h;
    // Some streams repeat the id and name with each piece. A call must be opened by a new index,
    // not by the presence of an id, or this reply would look like four calls instead of two.
    h.provider.then(openai_stream({tool_chunk(0, "call_1", "lookup", "{\"q\":"), tool_chunk(0, "call_1", "lookup", "\"a\"}"),
                                   tool_chunk(1, "call_2", "lookup", "{\"q\":"), tool_chunk(1, "call_2", "lookup", "\"b\"}"),
                                   finish_chunk("tool_calls")}));
    h.provider.then(openai_stream({text_chunk("好"), finish_chunk("stop")}));
    auto client = h.client();
    auto request = Request::make("系统", "问题");
    request.tools.push_back({"lookup", "查找", domain::json::Boxed(lookup_tool())});
    std::vector<json> args;
    std::vector<Delta> events;
    llm::client::Tools tools;
    tools.runner = [&](std::string_view, const json& a) {
        args.push_back(a);
        return std::string("结果");
    };
    tools.on_event = [&](Delta d) { events.push_back(std::move(d)); };
    const auto answer = client->run(request, nullptr, &tools, h.cancel);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(args, (std::vector<json>{json::parse(R"({"q":"a"})"), json::parse(R"({"q":"b"})")}));
    // Both calls are announced while the reply is still streaming, before either has run. The
    // finishes follow as the runner works through them, in the order of their index.
    const std::vector<Delta> want{delta::ToolStarted{}, delta::ToolStarted{}, delta::ToolFinished{}, delta::ToolFinished{},
                                  delta::Text{"好"}};
    EXPECT_EQ(events, want);
}

TEST(ClientTools, AModelThatKeepsCallingToolsGetsOneToolFreeTurn) {
    Harness h;
    // The model asks for a tool in both of its permitted turns, so the third request is the one
    // that must bring an answer.
    for (int i = 0; i < 2; ++i) {
        h.provider.then(openai_stream({tool_chunk(0, "call_" + std::to_string(i), "lookup", "{}"), finish_chunk("tool_calls")}));
    }
    h.provider.then(openai_stream({text_chunk("最后的回答")}));
    auto client = h.client();
    auto request = Request::make("", "问题");
    request.tools.push_back({"lookup", "查找", domain::json::Boxed(lookup_tool())});
    llm::client::Tools tools;
    int runs = 0;
    tools.runner = [&](std::string_view, const json&) { return std::to_string(++runs); };
    tools.max_turns = 2;
    const auto answer = client->run(request, {}, &tools, h.cancel);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "最后的回答");
    EXPECT_EQ(runs, 2);
    ASSERT_EQ(h.provider.requests().size(), 3u);
    EXPECT_FALSE(h.provider.body(1).contains("tool_choice"));
    // The last request still lists the tools, because the conversation contains calls to them, but
    // forbids new calls. The runner therefore stays at two runs.
    EXPECT_EQ(h.provider.body(2)["tool_choice"], "none");
    EXPECT_TRUE(h.provider.body(2).contains("tools"));
}

TEST(ClientTools, AnthropicToolUseRunsAndTheResultGoesBackAsAUserTurn) {
    Harness h;
    // The input arrives as fragments of JSON text that are not valid by themselves: the first ends
    // inside a string, the second closes it. They are joined before parsing, and the empty input
    // object in the opening block is replaced by the result.
    h.provider.then(anthropic_stream({
        {"message_start", {{"type", "message_start"}, {"message", {{"model", "claude-test"}}}}},
        {"content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "lookup"}, {"input", json::object()}}}}},
        {"content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"q\": \"预算"}}}}},
        {"content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"}"}}}}},
        {"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}},
        {"message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}}},
    }));
    h.provider.then(anthropic_stream(anthropic_text("预算是十万")));
    auto client = h.client(LlmProtocol::anthropic, "");
    auto request = Request::make("", "预算多少");
    request.tools.push_back({"lookup", "查找", domain::json::Boxed(lookup_tool())});
    llm::client::Tools tools;
    json seen_args;
    tools.runner = [&](std::string_view, const json& args) {
        seen_args = args;
        return std::string("十万");
    };
    const auto answer = client->run(request, {}, &tools, h.cancel);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "预算是十万");
    EXPECT_EQ(seen_args, json::parse(R"({"q":"预算"})"));
    const json second = h.provider.body(1);
    EXPECT_EQ(h.provider.body(0)["tools"][0]["input_schema"], lookup_tool());
    // The system prompt is not part of the messages here, so index 0 is the question, 1 the
    // assistant turn and 2 the result. Unlike the OpenAI form, the input goes back as an object
    // and the result as a user turn.
    EXPECT_EQ(second["messages"][1]["content"][0], json::parse(R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"预算"}})"));
    EXPECT_EQ(second["messages"][2], json::parse(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"十万"}]})"));
}

TEST(ClientTools, ARejectedToolCallTurnsToolsOffForTheClient) {
    Harness h;
    // One reply is enough, because the refusal is not followed by another attempt without tools.
    // The caller gets the error and can ask supports_tools before trying again.
    h.provider.then(reply(400, R"({"error":{"message":"This model does not support tools"}})"));
    auto client = h.client();
    auto request = Request::make("", "问题");
    request.tools.push_back({"lookup", "查找", domain::json::Boxed(lookup_tool())});
    llm::client::Tools tools;
    tools.runner = [](std::string_view, const json&) { return std::string(); };
    EXPECT_TRUE(client->supports_tools());
    const auto answer = client->run(request, {}, &tools, h.cancel);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "模型不支持工具调用");
    EXPECT_FALSE(client->supports_tools());
}

TEST(ClientCancel, CancellingARunningRequestReturnsAtOnceAndLeavesNoConnectionOrThread) {
    Harness h;
    h.provider.then(stall("data: " + text_chunk("开始").dump() + "\n\n"));
    Environment env = h.environment();
    // Makes the idle limit far longer than the test, so a prompt return can come from the cancel
    // alone.
    env.idle_timeout = 300s;
    auto client = Client::create({h.provider.url("/v1"), "m", std::string("k"), std::nullopt, LlmProtocol::openai, std::nullopt}, env);
    ASSERT_TRUE(client);
    // Taken before the canceller and the request exist, so threads belonging to either would count
    // as new later on.
    const auto before = threads();
    // The request runs on this thread; another one cancels once text arrived.
    std::promise<void> first_text;
    // Waits for the first text, so the cancel hits a request that is truly streaming and not one
    // that is still connecting.
    std::thread canceller([&, started = first_text.get_future()]() mutable {
        started.wait();
        h.cancel.cancel();
    });
    bool signalled = false;
    const auto answer = (*client)->run(Request::make("", "x"),
                                       [&](Delta) {
                                           // A promise can be fulfilled once; a second set_value
                                           // would throw, so the flag guards against further
                                           // deltas.
                                           if (!signalled) {
                                               signalled = true;
                                               first_text.set_value();
                                           }
                                       },
                                       nullptr, h.cancel);
    // The canceller must be gone before threads are counted, or it would be taken for one the
    // request left behind.
    canceller.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "已取消");
    // The provider saw its connection closed by the client, and nothing the
    // request started is still running (a thread that just finished needs a
    // moment to leave the list; threads already running may end meanwhile:
    // one the last test joined can still be listed when `before` is read).
    EXPECT_TRUE(h.provider.wait_idle());
    EXPECT_EQ(h.provider.open_connections(), 0);
    EXPECT_TRUE(support::testing::eventually([&] { return started_since(before).empty(); }, 10s))
        << started_since(before).size() << " threads left running";
}

TEST(ClientCancel, ACancelDuringARetryWaitEndsTheRun) {
    Harness h;
    h.provider.then(reply(503, "busy"));
    Environment env = h.environment();
    env.wait = [&](std::chrono::milliseconds d, const support::CancelToken& token) {
        // The token passed in shares its state with the one in the harness, so cancelling it here
        // cancels the whole run. wait_for then reports the cancel to the client, which gives up
        // before a second request.
        token.cancel();  // the user gives up while the client waits
        return token.wait_for(d);
    };
    auto client = Client::create({h.provider.url("/v1"), "m", std::string("k"), std::nullopt, LlmProtocol::openai, std::nullopt}, env);
    const auto answer = (*client)->run(Request::make("", "x"), {}, nullptr, h.cancel);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "已取消");
    EXPECT_EQ(h.provider.requests().size(), 1u);
}

TEST(ClientCreate, BaseUrlsMustBeHttpOrHttps) {
    struct Case {
        std::string url;
        bool ok;
    };
    // Surrounding spaces are tolerated, but the scheme is compared in lower case as written, so
    // HTTPS in capitals is refused. Plain http is allowed for any host, which local model servers
    // need.
    const std::vector<Case> cases{
        {"  https://api.example.com/v1  ", true},
        {"http://localhost:11434/v1", true},
        {"HTTPS://api.example.com", false},
        {"ftp://example.com", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto client = Client::create({c.url, "m", std::nullopt, std::nullopt, LlmProtocol::openai, std::nullopt});
        EXPECT_EQ(client.has_value(), c.ok) << c.url;
        if (!client) {
            EXPECT_EQ(client.error().message(), "接口地址无效：" + c.url + "，须以 http:// 或 https:// 开头");
        }
    }
    // A client that runs a command line agent has no use for an address, so the check is skipped
    // when the last field is set.
    const auto agent = Client::create({"", "m", std::nullopt, std::nullopt, LlmProtocol::openai, llm::client::CliTool::codex});
    EXPECT_TRUE(agent);
}

}  // namespace

namespace {

using llm::LlmError;
using llm::client::Client;
using llm::client::Config;
using llm::client::LlmProtocol;

// Makes a client for tests that change and read its settings without sending a request. The host
// still matters, because it decides which adjustments the client will accept.
std::shared_ptr<Client> offline(std::string base, LlmProtocol protocol = LlmProtocol::openai) {
    auto c = Client::create(Config{std::move(base), "m", std::string("k"), std::nullopt, protocol, std::nullopt});
    EXPECT_TRUE(c);
    return *c;
}

// adjust returns true when an error taught the client something, meaning the same request is worth
// sending again in its new form. False means the error stands.
TEST(ClientAdjust, EachRefusalIsLearnedOnceAndOnlyFromItsService) {
    {
        auto zhipu = offline("https://open.bigmodel.cn/api/paas/v4");
        EXPECT_FALSE(zhipu->adjust(LlmError::provider(500, "thinking is not supported"))) << "only 400 and 422";
        EXPECT_FALSE(zhipu->adjust(LlmError::invalid_key()));
        // The parameter name is matched whatever its case: "Thinking" works like "thinking".
        EXPECT_TRUE(zhipu->adjust(LlmError::provider(422, "Parameter Thinking is not supported")));
        EXPECT_FALSE(zhipu->adjustments().thinking_accepted);
        // The switch is already off, so a repeat of the refusal changes nothing. Returning false
        // here keeps a caller that resends on true from looping.
        EXPECT_FALSE(zhipu->adjust(LlmError::provider(422, "Parameter Thinking is not supported"))) << "learned once";
        EXPECT_TRUE(zhipu->adjustments().temperature_accepted);
    }
    {
        // A host without a thinking switch has nothing to drop.
        auto deepseek = offline("https://api.deepseek.com");
        EXPECT_FALSE(deepseek->adjust(LlmError::provider(400, "thinking is not supported")));
        // No cap was being sent, so a complaint about its size cannot be answered by lowering it.
        EXPECT_FALSE(deepseek->adjust(LlmError::provider(400, "max_tokens too large"))) << "no cap to lower yet";
    }
    {
        // Anthropic services keep temperature (never sent), thinking and cap.
        auto claude = offline("https://api.anthropic.com", LlmProtocol::anthropic);
        // The starting cap is the default sent in each request of this protocol. The refusals
        // below leave it as it is, so it can still be raised afterwards.
        EXPECT_EQ(claude->adjustments().output_cap, 32768u);
        for (const auto* text : {"temperature is not supported", "thinking is not supported", "max_tokens must be at most 8192"}) {
            EXPECT_FALSE(claude->adjust(LlmError::provider(400, text))) << text;
        }
        EXPECT_TRUE(claude->raise_output_limit());
        EXPECT_EQ(claude->adjustments().output_cap, 131072u);
        EXPECT_FALSE(claude->raise_output_limit()) << "already at the target";
    }
    {
        // A limit below 256 does not count: the cap falls to 8192, then to none.
        auto openai = offline("https://api.openai.com/v1");
        // Puts a cap of 131072 in place first; the two refusals below then have something to
        // lower.
        ASSERT_TRUE(openai->raise_output_limit());
        // The number 100 is too small to be believed, so the cap falls back to 8192 instead of
        // following it.
        EXPECT_TRUE(openai->adjust(LlmError::provider(400, "max_tokens must be at most 100")));
        EXPECT_EQ(openai->adjustments().output_cap, 8192u);
        // The refusal may use either name of the field. It names no number, and the cap is already
        // at the fallback, so the one step left is to send none.
        EXPECT_TRUE(openai->adjust(LlmError::provider(400, "max_completion_tokens is too large")));
        EXPECT_EQ(openai->adjustments().output_cap, std::nullopt);
        // After a refusal the cap is settled, even when it ended up as none, so raising it cannot
        // bring back a value the service rejected.
        EXPECT_FALSE(openai->raise_output_limit());
    }
    {
        auto silicon = offline("https://api.siliconflow.cn/v1");
        ASSERT_TRUE(silicon->raise_output_limit());
        // The target depends on the service: this host gets 16384 where the others above get
        // 131072.
        EXPECT_EQ(silicon->adjustments().output_cap, 16384u);
        EXPECT_FALSE(offline("http://localhost:11434/v1")->raise_output_limit()) << "a local server keeps its own";
    }
}

}  // namespace
