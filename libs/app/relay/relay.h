#pragma once

// Lets a coding agent's MCP process (this program started with "mcp") call
// the tools of a question or suggestion run inside the running app. A run is
// leased with its tools and one handler; the agent gets an MCP server entry
// whose KELVARY_MCP_RELAY points at the run on the local HTTP API, and the
// API answers through `find_run` and `call`. Dropping the Lease ends access.
//
// The run id is the only credential of those routes, so it carries 256 bits
// from the operating system's random source.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "domain/json/node.h"
#include "llm/cli/mcp.h"
#include "llm/tool.h"

namespace app::relay {

// One relayed tool: the same description the language-model client takes.
using ToolSpec = ::llm::Tool;

// Answers every call of a run's tools with a text; called on worker threads,
// possibly several at once, so it must be thread-safe.
using Handler = std::function<std::string(std::string_view tool, const domain::json::Value& arguments)>;

struct Run {
    std::vector<ToolSpec> tools;
    std::shared_ptr<const Handler> handler;
    // What the agent did with the run: an agent that never lists or calls
    // the tools never had them, whatever it answers.
    mutable std::atomic<bool> reached{false};
    mutable std::atomic<bool> called{false};
};

// The MCP server entry handed to the agent: "kelvary", this program's own
// executable, {"mcp"}, {KELVARY_MCP_RELAY, <url>} and the run's tools.
using McpServerSpec = ::llm::cli::McpServer;

class ToolRelay;

// Keeps a run callable; destroying it (or `release`) removes the run.
class Lease {
public:
    Lease(std::string id, std::shared_ptr<ToolRelay> relay, std::shared_ptr<const Run> run = {})
        : m_id(std::move(id)), m_relay(std::move(relay)), m_run(std::move(run)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    const std::string& id() const { return m_id; }
    void release();

    // Whether the agent's MCP process has listed or called the run's tools,
    // and whether it has called one; both stay as they were after `release`.
    bool reached() const { return m_run && m_run->reached.load(); }
    bool called() const { return m_run && m_run->called.load(); }

private:
    std::string m_id;
    std::shared_ptr<ToolRelay> m_relay;
    std::shared_ptr<const Run> m_run;
};

struct Leased {
    McpServerSpec server;  // its tools are the specs, in order
    Lease lease;
};

inline constexpr std::string_view run_ended = "这次运行已结束，不能再使用工具";

class ToolRelay : public std::enable_shared_from_this<ToolRelay> {
public:
    // Finds this program's own executable; none when it cannot be told.
    using ExecutableFinder = std::function<std::optional<std::string>()>;

    static std::shared_ptr<ToolRelay> create();
    // For tests: another way of finding the executable.
    static std::shared_ptr<ToolRelay> create(ExecutableFinder finder);

    // The local HTTP server's base URL; trailing "/" removed. Only the first
    // call counts.
    void serve_at(std::string_view base_url);
    // Whether `serve_at` has been called: runs can be leased.
    bool serving() const { return base_url().has_value(); }

    // Registers a run. None (nothing registered) before `serve_at`, when the
    // executable cannot be found or the random source fails.
    std::optional<Leased> lease(std::vector<ToolSpec> specs, Handler handler);

    // The live run, or NotFound `run_ended`; the run counts as reached.
    Result<std::shared_ptr<const Run>> find_run(std::string_view id) const;

    // Runs the named tool of the run, without holding the table lock. A name
    // the run lacks is answered "没有名为 {} 的工具。" (not an error).
    Result<std::string> call(std::string_view id, std::string_view tool, const domain::json::Value& arguments) const;

private:
    explicit ToolRelay(ExecutableFinder finder) : m_find_executable(std::move(finder)) {}
    friend class Lease;
    void remove(const std::string& id);
    std::optional<std::string> base_url() const;

    ExecutableFinder m_find_executable;
    mutable std::mutex m_url_mutex;
    std::optional<std::string> m_base_url;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<const Run>, std::less<>> m_runs;
};

}  // namespace app::relay
