/*
 * Writes members into a JSON object the caller has already opened; neither function begins or ends
 * one, so both can add to a request being built.
 */
#include "llm/wire.h"

#include <nlohmann/json.hpp>

#include "domain/json/writer.h"

namespace llm::wire {

void write_tool(domain::json::Writer& out, const Tool& tool, std::string_view schema_key) {
    out.key("name");
    out.string(tool.name);
    out.key("description");
    out.string(tool.description);
    out.key(schema_key);
    domain::json::write_value(out, *tool.parameters);
}

void write_extra(domain::json::Writer& out, const Settings& settings) {
    // Extra settings that are absent or not an object add nothing.
    if (!settings.extra || !(*settings.extra)->is_object()) return;
    for (const auto& [key, value] : (*settings.extra)->items()) {
        out.key(key);
        domain::json::write_value(out, value);
    }
}

}  // namespace llm::wire
