// The MCP protocol layer on lines in and out, and the relay backend against
// a real local HTTP server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/mcp/protocol.h"
#include "server/mcp/relay.h"
#include "server/mcp/server.h"
#include "support/testing/http_server.h"

namespace server::mcp {
namespace {

using Json = nlohmann::json;

// A backend with fixed answers: the listing is one constant tool, and a call echoes its input, so
// a reply shows what the session passed down.
class FixedTools final : public protocol::Handler {
public:
    app::Result<std::vector<protocol::Tool>> list_tools() override {
        if (fail) return std::unexpected(app::AppError::unavailable("列表坏了"));
        // The parameters are an empty array rather than a schema object. The listing in
        // AnswersEachKindOfMessage expects {"type":"object"} in its place, and the closing true
        // has to come out as readOnlyHint true and destructiveHint false.
        return std::vector<protocol::Tool>{{"t", "d", domain::json::Boxed(Json::array()), true}};
    }
    protocol::ToolResult call_tool(std::string_view name, const domain::json::Value& arguments) override {
        // A failing tool is still an ordinary result with its error flag set. The name "bad" with
        // no arguments gives the text "bad{}".
        return {std::string(name) + arguments.dump(), name == "bad"};
    }
    // Read only by list_tools, so calls go on working while the listing fails.
    bool fail = false;
};

// Ties a session to a list of replies and a queue of work. The session's callbacks capture this,
// so the object has to stay where it was built.
struct Lines {
    FixedTools tools;
    std::vector<Json> out;
    std::vector<std::function<void()>> queued;
    // Declared last because it takes tools and its callbacks write to out and queued, which must
    // exist before it and outlive it. Work is only stored here, which lets a test step in between
    // a request and its execution. An outgoing line that isn't JSON throws from the parse.
    protocol::Session session{tools, {"kelvary", "0.1.1", "说明"},
                              [this](std::string_view line) { out.push_back(Json::parse(line)); },
                              [this](std::function<void()> work) { queued.push_back(std::move(work)); }};

    // Returns the last reply to this line, or a null Json when there was none.
    Json send(const std::string& line) {
        out.clear();
        session.receive(line);
        // The queue is emptied before its work runs, so work that queues more can't disturb the
        // loop; anything added waits for the next send.
        for (auto& work : std::exchange(queued, {})) work();
        return out.empty() ? Json() : out.back();
    }
};

const std::string initialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";

TEST(McpProtocol, AnswersEachKindOfMessage) {
    Lines lines;
    // Before the handshake a ping is answered but a listing is refused. The id is echoed wherever
    // it can be used, even without "jsonrpc"; an unparsable line, a batch or an object as id gets
    // null instead.
    const std::vector<std::pair<std::string, Json>> before{
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", Json{{"id", 7}, {"code", -32600}}},
        {R"({"jsonrpc":"2.0","id":8,"method":"ping"})", Json{{"id", 8}, {"result", Json::object()}}},
        {"{", Json{{"id", nullptr}, {"code", -32700}}},
        {"\xff", Json{{"id", nullptr}, {"code", -32700}}},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Json{{"id", nullptr}, {"code", -32600}}},
        {R"({"id":3,"method":"ping"})", Json{{"id", 3}, {"code", -32600}}},
        {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", Json{{"id", nullptr}, {"code", -32600}}},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{}})", Json{{"id", 4}, {"code", -32602}}},
    };
    for (const auto& [line, want] : before) {
        const Json got = lines.send(line);
        EXPECT_EQ(got["id"], want["id"]) << line;
        if (want.contains("code")) {
            EXPECT_EQ(got["error"]["code"], want["code"]) << line;
        }
        else EXPECT_EQ(got["result"], want["result"]) << line;
    }
    // The last row was an initialize with empty params; refusing it must leave the session open
    // for a proper one.
    EXPECT_FALSE(lines.session.initialized());

    const Json init = lines.send(initialize);
    EXPECT_EQ(init["result"], (Json{{"protocolVersion", "2025-03-26"},
                                    {"capabilities", {{"tools", Json::object()}}},
                                    {"serverInfo", {{"name", "kelvary"}, {"version", "0.1.1"}}},
                                    {"instructions", "说明"}}));
    EXPECT_TRUE(lines.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").is_null());
    // The handshake happens once; repeating it is an invalid request, not a restart.
    EXPECT_EQ(lines.send(initialize)["error"]["code"], -32600);
    EXPECT_EQ(lines.send(R"({"jsonrpc":"2.0","id":"u","method":"prompts/list"})")["error"]["code"], -32601);
    EXPECT_EQ(lines.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")["result"]["tools"][0],
              (Json{{"name", "t"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}},
                    {"annotations", {{"readOnlyHint", true}, {"destructiveHint", false}}}}));
    // From here the backend's listing fails, which becomes a protocol error carrying the backend's
    // message. The failing tool below differs: it is a result with isError set.
    lines.tools.fail = true;
    EXPECT_EQ(lines.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")["error"],
              (Json{{"code", -32603}, {"message", "列表坏了"}}));
    EXPECT_EQ(lines.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"bad"}})")["result"],
              (Json{{"content", {{{"type", "text"}, {"text", "bad{}"}}}}, {"isError", true}}));
    EXPECT_EQ(lines.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":1}})")["error"]["code"],
              -32602);
    // A response from the client needs no answer.
    EXPECT_TRUE(lines.send(R"({"jsonrpc":"2.0","id":9,"result":{}})").is_null());
}

TEST(McpProtocol, CancelledRequestsGetNoReply) {
    Lines lines;
    lines.send(initialize);
    // Drops the handshake reply, as the later check for an empty list must concern request 5
    // alone.
    lines.out.clear();
    // Goes to the session directly, because send would run the queued call at once and leave
    // nothing to cancel.
    lines.session.receive(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"slow"}})");
    lines.session.receive(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}})");
    // The call's work runs only now, after the cancellation, and must write nothing.
    for (auto& work : std::exchange(lines.queued, {})) work();
    EXPECT_TRUE(lines.out.empty());
    // The id is free again afterwards.
    EXPECT_EQ(lines.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"a"}})")["result"]["isError"],
              false);
}

// A line as deep as a client cares to make it, well within the line limit.
std::string nested_ping(std::size_t depth) {
    // The brackets balance, so depth alone can get the line refused. The outer object and params
    // add two levels: a depth of 100 nests 102 deep.
    return R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
}

TEST(McpProtocol, DeeplyNestedMessagesAreParseErrorsAndTheSessionGoesOn) {
    Lines lines;
    lines.send(initialize);
    // 200 is refused and 100 passes below, so the limit lies between them; 300'000 shows that far
    // greater depths end in the same plain error. The id is null although the line holds a 2,
    // since nothing is taken from a line that fails to parse.
    for (const std::size_t depth : {std::size_t{200}, std::size_t{300'000}}) {
        const Json got = lines.send(nested_ping(depth));
        EXPECT_EQ(got["id"], nullptr) << depth;
        EXPECT_EQ(got["error"]["code"], -32700) << depth;
    }
    // Depths a real client sends still arrive whole.
    EXPECT_EQ(lines.send(nested_ping(100))["result"], Json::object());
    EXPECT_EQ(lines.send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})")["result"], Json::object());
    // The same depth inside the arguments of a valid call is refused as a parse error too, before
    // any tool result is made.
    const std::string deep_arguments = R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"a","arguments":{"x":)" +
                                       std::string(300'000, '[') + std::string(300'000, ']') + "}}}";
    EXPECT_EQ(lines.send(deep_arguments)["error"]["code"], -32700);
}

TEST(McpProtocol, VersionNegotiation) {
    for (std::string_view v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
        EXPECT_EQ(protocol::negotiate(v), v);
    // Unknown versions get 2025-11-25 whether they are older, newer or empty; negotiation itself
    // never refuses.
    for (std::string_view v : {"2026-07-28", "2024-01-01", "2027-01-01", ""})
        EXPECT_EQ(protocol::negotiate(v), "2025-11-25") << v;
}

TEST(McpRelay, ListsAndCallsThroughTheApp) {
    // The server's handler captures status and list_body by reference, so changing them here
    // changes its next reply.
    int status = 200;
    // The trailing newlines must be accepted, unlike the trailing text in "[] x" further down.
    std::string list_body = R"([{"name":"a","description":"d","parameters":null,"readOnly":true}])"
                            "\n\n";
    support::testing::HttpServer app([&](support::testing::Connection& c) {
        if (c.request().method == "GET") c.reply(status, "application/json", list_body);
        else c.reply(status, "text/plain; charset=utf-8", status == 200 ? "答复" : "app's own message");
    });
    const std::string address = app.url("/v1/tools/key");

    auto tools = relay::list_tools(address);
    ASSERT_TRUE(tools) << tools.error().debug();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_TRUE((*tools)[0].parameters->is_null());
    EXPECT_EQ(relay::call_tool(address, "a", Json::object()), "答复");
    // The last request is the call, as the listing came before it.
    const auto sent = app.requests().back();
    EXPECT_EQ(Json::parse(sent.body), (Json{{"name", "a"}, {"arguments", Json::object()}}));
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_FALSE(sent.header("authorization"));

    const std::string deep = R"([{"name":"a","description":"d","readOnly":true,"parameters":)" +
                              std::string(300'000, '[') + std::string(300'000, ']') + "}]";
    // Status is still 200, so each refusal comes from the body: a tool without readOnly, text
    // after the list, an object instead of a list, and parameters nested too deep.
    for (const std::string& bad : {std::string(R"([{"name":"a","description":"d","parameters":{}}])"),
                                   std::string("[] x"), std::string("{}"), deep}) {
        list_body = bad;
        // The note is cut to 80 bytes because the deep body holds 600'000 brackets.
        EXPECT_FALSE(relay::list_tools(address)) << bad.substr(0, 80);
    }
    // list_body is still the deep one, yet the error names the status. For a failed call the
    // message likewise comes from the status, not from the body the server sends.
    status = 404;
    EXPECT_EQ(relay::list_tools(address).error().display(), "获取工具失败（404 Not Found）");
    status = 500;
    EXPECT_EQ(relay::call_tool(address, "a", Json::object()).error().display(), "查找失败（500 Internal Server Error）");
    EXPECT_FALSE(relay::call_tool(app.url().substr(0, 7) + "127.0.0.1:" +
                                      std::to_string(support::testing::closed_port()) + "/x",
                                  "a", Json::object()));
    EXPECT_FALSE(relay::list_tools(""));
}

}  // namespace
}  // namespace server::mcp
