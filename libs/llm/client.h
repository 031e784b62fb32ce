#pragma once

// The client of one configured language-model service, through which every
// request of this library goes.
//
//   auto client = llm::client::Client::create(config);        // no traffic
//   auto answer = (*client)->run(llm::client::Request::make(system, text),
//                                on_delta, nullptr, cancel);
//
// A client is shared (std::shared_ptr) by every feature that uses its
// service and may be used from several threads at once. What a provider
// refused (tools, temperature, the thinking switch, the output cap) is kept in
// it for every later request; that state is behind one mutex, never held
// across a wait. Requests block the calling thread; deltas reach the sink on
// that thread, in stream order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/node.h"
#include "domain/settings/enums.h"
#include "llm/cli/mcp.h"
#include "llm/delta.h"
#include "llm/error.h"
#include "llm/models.h"
#include "llm/provider.h"
#include "llm/request.h"
#include "llm/wire.h"
#include "support/cancel.h"
#include "support/http/client.h"

namespace llm::client {

// Tool calling for one run.
struct Tools {
    // Runs a tool by name with the call's arguments; returns its result text.
    // Called on the thread that drives the run; must be thread-safe.
    std::function<std::string(std::string_view name, const domain::json::Value& arguments)> runner;
    std::uint32_t max_turns = 5;
    // Receives every delta of the run (the plain sink then gets nothing).
    DeltaSink on_event;
};

struct Adjustments {
    std::optional<std::uint64_t> output_cap;
    bool tools_accepted = true;
    bool cap_fixed = false;
    bool thinking_accepted = true;
    bool temperature_accepted = true;
};

// What a coding-agent service runs instead of an HTTP request (unset: the
// agent runners of llm/agent.h; tests plug in their own): the config, the trimmed model id, the request and the
// delta sink; it must honour the cancel token.
using AgentRun = std::function<Result<std::string>(const Config&, std::string_view model, const Request&,
                                                   const DeltaSink&, const support::CancelToken&)>;
using AgentModels = std::function<Result<std::vector<models::Model>>(const Config&)>;

// Things tests and the program set from outside.
struct Environment {
    std::chrono::milliseconds connect_timeout{20000};
    // Longest wait for the reply to begin or for its next bytes.
    std::chrono::milliseconds idle_timeout{300000};
    // Waits before a retry; returns true when the token fired meanwhile.
    std::function<bool(std::chrono::milliseconds, const support::CancelToken&)> wait;
    // A coding agent's longest silence from its start, and between lines
    // once it has printed one.
    std::chrono::milliseconds agent_setup_limit{60000};
    std::chrono::milliseconds agent_idle_limit{300000};
    AgentRun agent_run;
    AgentModels agent_models;
};

class Client {
public:
    // Checks the base URL (http or https, parsed; agent services take any)
    // and builds the HTTP client. Fails with `bad_base_url`.
    static Result<std::shared_ptr<Client>> create(Config config, Environment environment = {});

    const Config& config() const { return m_config; }
    const support::http::Client& http() const { return m_http; }

    // `missing_key` when the service needs a key and has none.
    Result<void> check_key() const;

    // Runs one completion; the answer is the trimmed visible text. With
    // `tools`, deltas go to `tools->on_event` and the model may call tools.
    // Cancelling returns `cancelled` at once (within about 100 ms), with the
    // connection closed.
    Result<std::string> run(const Request& request, const DeltaSink& on_delta, const Tools* tools,
                            const support::CancelToken& cancel);

    bool supports_tools() const;
    // Raises the output cap once (see the rules in client.cpp).
    bool raise_output_limit();
    Adjustments adjustments() const;

    // A provider failure as the user sees it; learns that tools are refused.
    LlmError provider_error(LlmError classified, bool tools_sent);
    // Learns from a refusal; true when the same request may be sent again.
    bool adjust(const LlmError& error);

    // The models a service offers (an HTTP service's models endpoint, or the
    // agent hook).
    Result<std::vector<models::Model>> list_models(const support::CancelToken* cancel = nullptr) const;

private:
    Client(Config config, Environment environment, support::http::Client http);

    struct Attempt;
    struct TurnEnd;
    class Reception;
    using ItemHandler = std::function<Result<void>(const wire::Item&)>;

    Result<std::string> attempts(const Request& request, const DeltaSink& on_delta, const Tools* tools,
                                 const support::CancelToken& cancel);
    Result<std::string> once(const Request& request, const DeltaSink& sink, Attempt& attempt,
                             const support::CancelToken& cancel);
    Result<std::string> tool_loop(const Request& request, const Tools& tools, Attempt& attempt,
                                  const support::CancelToken& cancel);
    // One streamed reply: sends `settings`, hands every item to `on_item`.
    Result<TurnEnd> turn(const wire::Settings& settings, const ItemHandler& on_item, bool tools_sent,
                         const support::CancelToken& cancel);
    Result<provider::Outgoing> outgoing(const Request& request);

    Config m_config;
    Environment m_env;
    support::http::Client m_http;
    mutable std::mutex m_mutex;
    Adjustments m_adjustments;
};

}  // namespace llm::client
