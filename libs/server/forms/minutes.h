#pragma once

// Minutes versions as the API answers them, and the bodies of the edit and
// generate routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/read.h"
#include "domain/minutes/blocks.h"
#include "domain/settings/model_choice.h"

namespace server::forms {

struct Minutes {
    std::string id;
    std::string meeting_id;
    std::int64_t created_at = 0;
    std::string model;
    std::optional<std::string> effort;
    std::string title;
    std::string tldr;
    std::vector<std::string> keywords;
    std::vector<domain::minutes::Block> blocks;
    bool edited = false;

    bool operator==(const Minutes&) const = default;
};

struct MinutesVersionItem {
    std::string id;
    std::int64_t created_at = 0;
    std::string model;
    std::optional<std::string> effort;
    bool edited = false;
    bool current = false;

    bool operator==(const MinutesVersionItem&) const = default;
};

// PUT minutes: all four keys required.
struct UpdateMinutes {
    std::string title;
    std::string tldr;
    std::vector<std::string> keywords;
    std::vector<domain::minutes::Block> blocks;

    bool operator==(const UpdateMinutes&) const = default;
};

// POST minutes: both keys may be left out.
struct GenerateMinutes {
    std::optional<std::string> instruction;
    std::optional<domain::settings::ModelChoice> model;

    bool operator==(const GenerateMinutes&) const = default;
};

}  // namespace server::forms

namespace domain::json {

template <>
struct Record<server::forms::Minutes> {
    using T = server::forms::Minutes;
    static constexpr std::string_view name = "Minutes";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),         field("meetingId", &T::meeting_id), field("createdAt", &T::created_at),
                          field("model", &T::model),   field("effort", &T::effort),        field("title", &T::title),
                          field("tldr", &T::tldr),     field("keywords", &T::keywords),    field("blocks", &T::blocks),
                          field("edited", &T::edited)};
    }
};
template <>
struct Record<server::forms::MinutesVersionItem> {
    using T = server::forms::MinutesVersionItem;
    static constexpr std::string_view name = "MinutesVersionItem";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),         field("createdAt", &T::created_at), field("model", &T::model),
                          field("effort", &T::effort), field("edited", &T::edited),        field("current", &T::current)};
    }
};
template <>
struct Record<server::forms::UpdateMinutes> {
    using T = server::forms::UpdateMinutes;
    static constexpr std::string_view name = "UpdateMinutes";
    static constexpr auto fields() {
        return std::tuple{field("title", &T::title), field("tldr", &T::tldr), field("keywords", &T::keywords),
                          field("blocks", &T::blocks)};
    }
};
template <>
struct Record<server::forms::GenerateMinutes> {
    using T = server::forms::GenerateMinutes;
    static constexpr std::string_view name = "GenerateMinutes";
    static constexpr auto fields() {
        return std::tuple{defaulted("instruction", &T::instruction), defaulted("model", &T::model)};
    }
};

}  // namespace domain::json
