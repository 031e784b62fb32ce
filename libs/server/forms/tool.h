#pragma once

// The JSON form of one relayed tool, as the app's tool route writes the list
// and the MCP process reads it back: {"name", "description", "parameters",
// "readOnly"}, all four required.

#include <string_view>
#include <tuple>

#include "domain/json/read.h"
#include "domain/json/value.h"
#include "llm/tool.h"

namespace domain::json {

template <>
struct Record<::llm::Tool> {
    using T = ::llm::Tool;
    static constexpr std::string_view name = "ToolSpec";
    static constexpr auto fields() {
        return std::tuple{field("name", &T::name), field("description", &T::description),
                          field("parameters", &T::parameters), field("readOnly", &T::read_only)};
    }
};

}  // namespace domain::json
