#pragma once

// A model run with tools, one for questions and suggestion runs alike: a
// service with native tool calls calls the handler itself; a coding agent
// gets our MCP server with a relay lease for the run (the key reaches it only
// through what other accounts cannot read, see llm/agent.h), and the lease
// ends when the run does.
//
//   auto answer = relay::run_with_tools(relay, client, request, tools, handler, 12, on_event, cancel);

#include <cstdint>
#include <string>
#include <vector>

#include "app/relay/relay.h"
#include "llm/client.h"
#include "support/cancel.h"

namespace app::relay {

// `request` without tools; they are `tools`. `max_turns` bounds the native
// tool calls. Every delta goes to `on_event`. Fails with `connection_lost`
// when an agent's run cannot be leased (the server is not listening yet),
// with `tools_unsupported` when the service has no tool calls or the agent
// ended without ever having the run's tools.
::llm::Result<std::string> run_with_tools(ToolRelay& relay, ::llm::client::Client& client,
                                          ::llm::client::Request request, std::vector<ToolSpec> tools,
                                          Handler handler, std::uint32_t max_turns,
                                          const ::llm::client::DeltaSink& on_event,
                                          const support::CancelToken& cancel);

}  // namespace app::relay
