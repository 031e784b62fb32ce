/*
 * Works out which reasoning-effort levels a model takes, in two independent ways. One assumes them
 * from the protocol and the host of the base URL; the other reads the capabilities object of a
 * model list. Both return plain level names and keep no state.
 */
#include "llm/effort.h"

#include <nlohmann/json.hpp>

#include "llm/error.h"
#include "llm/loopback.h"
#include "llm/presets.h"
#include "domain/text/utf8.h"

namespace llm::effort {
namespace {

// The type is tested first because get<bool> throws on a non-boolean; the string "true" therefore
// counts as unsupported.
bool supported(const nlohmann::json& v) {
    if (!v.is_object()) return false;
    const auto it = v.find("supported");
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::vector<std::string> assumed(domain::settings::LlmProtocol protocol, std::string_view base_url) {
    const std::string label = error::endpoint_label(base_url);
    bool levels = local::is_local(base_url);
    for (const auto id : {"openrouter", "openai", "claude", "gemini"}) {
        if (label == presets::host_of(id)) levels = true;
    }
    // A remote host that matches none of the presets gets only the switch, whatever the protocol.
    if (!levels) return {"off", "on"};
    if (protocol == domain::settings::LlmProtocol::anthropic) return {"low", "medium", "high"};
    return {"off", "low", "medium", "high"};
}

models::Model assumed_model(domain::settings::LlmProtocol protocol, std::string_view base_url,
                            std::string_view model_id) {
    return models::Model{std::string(domain::text::trim(model_id)), std::nullopt, assumed(protocol, base_url),
                         std::nullopt};
}

std::optional<std::vector<std::string>> from_anthropic_capabilities(const domain::json::Value& capabilities) {
    if (!capabilities.is_object()) return std::nullopt;
    std::vector<std::string> out;
    const auto effort = capabilities.find("effort");
    if (effort != capabilities.end() && supported(*effort)) {
        // Walking `known` instead of the reply fixes the order: levels reported as "high", "low"
        // come out as "low", "high".
        for (const auto level : known) {
            const auto it = effort->find(std::string(level));
            if (it != effort->end() && supported(*it)) out.emplace_back(level);
        }
        // Returned even when no level passed, so `thinking` is consulted only if effort is missing
        // or unsupported.
        return out;
    }
    const auto thinking = capabilities.find("thinking");
    if (thinking != capabilities.end() && thinking->is_object()) {
        const auto types = thinking->find("types");
        if (types != thinking->end() && types->is_object()) {
            const auto enabled = types->find("enabled");
            if (enabled != types->end() && supported(*enabled)) return std::vector<std::string>{"off", "on"};
        }
    }
    // Still empty here: an object that reports neither gives an empty list, not the nullopt of a
    // non-object.
    return out;
}

}  // namespace llm::effort
