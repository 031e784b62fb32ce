#include "app/relay/tool_run.h"

#include <utility>

namespace app::relay {

::llm::Result<std::string> run_with_tools(ToolRelay& relay, ::llm::client::Client& client,
                                          ::llm::client::Request request, std::vector<ToolSpec> tools,
                                          Handler handler, std::uint32_t max_turns,
                                          const ::llm::client::DeltaSink& on_event,
                                          const support::CancelToken& cancel) {
    if (client.config().cli) {
        auto leased = relay.lease(std::move(tools), std::move(handler));
        if (!leased) return std::unexpected(::llm::LlmError::connection_lost());
        request.mcp = std::move(leased->server);
        request.tools.clear();
        return client.run(request, on_event, nullptr, cancel);
    }
    if (!client.supports_tools()) return std::unexpected(::llm::LlmError::tools_unsupported());
    request.tools = std::move(tools);
    const ::llm::client::Tools calls{std::move(handler), max_turns, on_event};
    return client.run(request, on_event, &calls, cancel);
}

}  // namespace app::relay
