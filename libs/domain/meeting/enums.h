#pragma once

#include "domain/json/enum.h"

namespace domain::meeting {

enum class MeetingStatus { recording, transcribing, summarizing, ready, failed, interrupted };

// How a meeting was made.
enum class MeetingSource { recorded, imported };

// Which part of a meeting a full-text search hit was found in.
enum class MatchField { title, transcript, minutes, notes };

}  // namespace domain::meeting

template <>
struct domain::json::Enum<domain::meeting::MeetingStatus> {
    static constexpr std::array<std::string_view, 6> names{"recording", "transcribing", "summarizing",
                                                           "ready",     "failed",       "interrupted"};
};
template <>
struct domain::json::Enum<domain::meeting::MeetingSource> {
    static constexpr std::array<std::string_view, 2> names{"recorded", "imported"};
};
template <>
struct domain::json::Enum<domain::meeting::MatchField> {
    static constexpr std::array<std::string_view, 4> names{"title", "transcript", "minutes", "notes"};
};
