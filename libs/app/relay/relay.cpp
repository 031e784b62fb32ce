/*
 * Keeps a table of tool runs under random ids and routes each call by its id to that run's
 * handler. A lease is granted only once the base URL is set; it enters the run in the table and
 * hands back the server entry together with a Lease that takes the run out again. Lookups hold the
 * table lock only briefly, and handlers run outside it, so a slow tool holds up neither other
 * calls nor a release.
 */
#include "app/relay/relay.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <filesystem>

#include "app/log.h"
#include "support/places.h"
#include "support/random.h"

namespace app::relay {

namespace {

std::optional<std::string> own_executable() {
    auto path = support::places::own_executable();
    if (!path) return std::nullopt;
    return path->string();
}

}  // namespace

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The old run must go while m_id and m_relay still name it; overwritten first, it would
        // stay callable with no lease left to remove it.
        release();
        m_id = std::move(other.m_id);
        m_relay = std::move(other.m_relay);
        m_run = std::move(other.m_run);
    }
    return *this;
}

// Repeated calls do nothing, since the relay pointer is null after the first; a moved-from lease
// is likewise empty. m_run is kept so that reached() and called() still answer.
void Lease::release() {
    if (m_relay) m_relay->remove(m_id);
    m_relay.reset();
}

std::shared_ptr<ToolRelay> ToolRelay::create() { return create(own_executable); }

std::shared_ptr<ToolRelay> ToolRelay::create(ExecutableFinder finder) {
    return std::shared_ptr<ToolRelay>(new ToolRelay(std::move(finder)));
}

void ToolRelay::serve_at(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::lock_guard lock(m_url_mutex);
    if (!m_base_url) m_base_url = std::string(base_url);
}

std::optional<std::string> ToolRelay::base_url() const {
    std::lock_guard lock(m_url_mutex);
    return m_base_url;
}

std::optional<Leased> ToolRelay::lease(std::vector<ToolSpec> specs, Handler handler) {
    const auto url = base_url();
    if (!url) return std::nullopt;
    const auto executable = m_find_executable ? m_find_executable() : std::nullopt;
    if (!executable) return std::nullopt;
    // The run id is all that guards the tool routes: 256 random bits, never
    // a time-ordered identifier.
    std::array<unsigned char, 32> key{};
    if (!support::random_bytes(key)) {
        log::warn("relay", "系统随机数不可用，本次运行不提供工具");
        return std::nullopt;
    }
    // 32 bytes give 64 hex digits, which need no escaping in the URL path.
    const std::string id = support::to_hex(key);

    // The entry copies specs, so it must be built before they are moved into the run.
    McpServerSpec server{
        "kelvary", *executable, {"mcp"}, {{"KELVARY_MCP_RELAY", *url + "/v1/tools/" + id}}, specs};
    auto run = std::make_shared<Run>();
    run->tools = std::move(specs);
    run->handler = std::make_shared<const Handler>(std::move(handler));
    {
        std::lock_guard lock(m_mutex);
        m_runs.insert_or_assign(id, run);
    }

    return Leased{std::move(server), Lease(id, shared_from_this(), std::move(run))};
}

Result<std::shared_ptr<const Run>> ToolRelay::find_run(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    auto found = m_runs.find(id);
    if (found == m_runs.end()) return std::unexpected(AppError::not_found(std::string(run_ended)));
    found->second->reached = true;
    return found->second;
}

Result<std::string> ToolRelay::call(std::string_view id, std::string_view tool,
                                    const domain::json::Value& arguments) const {
    // The shared pointer keeps the run and its handler alive until the call returns, even if the
    // lease is dropped meanwhile.
    auto run = find_run(id);
    if (!run) return std::unexpected(std::move(run.error()));
    (*run)->called = true;
    for (const ToolSpec& spec : (*run)->tools) {
        if (spec.name == tool) return (*(*run)->handler)(tool, arguments);
    }
    return "没有名为 " + std::string(tool) + " 的工具。";
}

void ToolRelay::remove(const std::string& id) {
    std::shared_ptr<const Run> ended;  // freed after the lock is released
    std::lock_guard lock(m_mutex);
    auto found = m_runs.find(id);
    if (found != m_runs.end()) {
        ended = std::move(found->second);
        m_runs.erase(found);
    }
}

}  // namespace app::relay
