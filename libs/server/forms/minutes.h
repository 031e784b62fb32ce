#pragma once

// The bodies of the minutes edit and generate routes, and the API form of
// the store's list of minutes versions. A version itself is the domain's
// record, with its table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/minutes/update.h"
#include "domain/archive/records.h"
#include "domain/json/read.h"
#include "domain/minutes/blocks.h"
#include "app/meetings/service.h"
#include "domain/minutes/minutes.h"
#include "domain/settings/model_choice.h"

namespace server::forms {

// PUT minutes: all four keys required; the minutes service's edit.
using UpdateMinutes = app::minutes::MinutesUpdate;

// POST minutes: both keys may be left out.
using GenerateMinutes = app::meetings::WriteMinutes;

}  // namespace server::forms

namespace domain::json {

template <>
struct Record<domain::archive::MinutesVersion> {
    using T = domain::archive::MinutesVersion;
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
