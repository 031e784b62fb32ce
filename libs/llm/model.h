#pragma once

// One model of a service, as the settings store it.

#include <optional>
#include <string>
#include <vector>

namespace llm::models {

// {id, name, efforts, defaultEffort}.
struct Model {
    std::string id;
    std::optional<std::string> name;
    std::vector<std::string> efforts;
    std::optional<std::string> default_effort;

    friend bool operator==(const Model&, const Model&) = default;
};

}  // namespace llm::models
