#include "app/relay/tool_run.h"

#include <utility>
#include <variant>

namespace app::relay {

namespace {

// Whether the agent has, so far, shown that it had the run's tools. One that
// never reached the relay had none, whatever it answers. Codex starts our
// server and lists its tools whatever the model, and hands them to the
// model only when its run keeps them in the request (the catalog without
// tool search, which its runner announces); without that only a call shows
// the model had them.
bool had_tools(const Lease& lease, ::llm::client::CliTool tool, bool in_request) {
    if (!lease.reached()) return false;
    return tool != ::llm::client::CliTool::codex || in_request || lease.called();
}

}  // namespace

::llm::Result<std::string> run_with_tools(ToolRelay& relay, ::llm::client::Client& client,
                                          ::llm::client::Request request, std::vector<ToolSpec> tools,
                                          Handler handler, std::uint32_t max_turns,
                                          const ::llm::client::DeltaSink& on_event,
                                          const support::CancelToken& cancel) {
    if (const auto tool = client.config().cli) {
        auto leased = relay.lease(std::move(tools), std::move(handler));
        if (!leased) return std::unexpected(::llm::LlmError::connection_lost());
        request.mcp = std::move(leased->server);
        request.tools.clear();
        // What the agent writes is held back until it has shown it had the
        // tools: an answer made without them is dropped, not shown.
        const Lease& lease = leased->lease;
        std::vector<::llm::client::Delta> held;
        bool passing = false;
        bool in_request = false;
        const auto flush = [&] {
            for (auto& d : held)
                if (on_event) on_event(std::move(d));
            held.clear();
        };
        const ::llm::client::DeltaSink sink = [&](::llm::client::Delta d) {
            if (std::holds_alternative<::llm::client::delta::ToolsInRequest>(d)) {
                in_request = true;
                return;
            }
            if (!passing && had_tools(lease, *tool, in_request)) {
                passing = true;
                flush();
            }
            if (passing) {
                if (on_event) on_event(std::move(d));
            } else {
                held.push_back(std::move(d));
            }
        };
        auto answer = client.run(request, sink, nullptr, cancel);
        const bool answered = answer || answer.error().kind() == ::llm::LlmErrorKind::empty;
        if (!passing && answered && !had_tools(lease, *tool, in_request))
            return std::unexpected(::llm::LlmError::tools_unsupported());
        flush();
        return answer;
    }
    if (!client.supports_tools()) return std::unexpected(::llm::LlmError::tools_unsupported());
    request.tools = std::move(tools);
    const ::llm::client::Tools calls{std::move(handler), max_turns, on_event};
    return client.run(request, on_event, &calls, cancel);
}

}  // namespace app::relay
