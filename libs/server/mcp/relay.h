#pragma once

// The MCP process's side of the tool relay: with KELVARY_MCP_RELAY set, the
// tool list and every call go over HTTP to the running app, which answers
// from the tools of one agent run. A fresh client per request, never a proxy
// (the app is on the loopback address), no time-out, nothing retried.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/error.h"
#include "domain/json/node.h"
#include "llm/tool.h"
#include "support/http/client.h"

namespace server::mcp::relay {

// The client every relay request is sent with.
support::http::Client local_http();

// GET on the address: a JSON array of {"name", "description", "parameters",
// "readOnly"} (all four required). Failures: the client's message,
// "获取工具失败（<status>）" or the JSON reader's message, each as an
// Unavailable error.
app::Result<std::vector<::llm::Tool>> list_tools(const std::string& address);

// POST {"name", "arguments"} to the address: the body of a 2xx reply, else
// "查找失败（<status>）" or the client's message, each as an Unavailable
// error.
app::Result<std::string> call_tool(const std::string& address, std::string_view name,
                                   const domain::json::Value& arguments);

// The list as the app's relay route answers it.
app::Result<std::vector<::llm::Tool>> read_tool_list(std::string_view body);

// "404 Not Found": the status, a blank and its standard reason phrase.
std::string status_text(int status);

}  // namespace server::mcp::relay
