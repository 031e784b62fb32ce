#pragma once

// What the front end sees of a running recording: its live state, the live
// transcript lines and the live outline. The same text goes into answers and
// into the recording events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/read.h"

namespace domain::recording {

enum class Phase { starting, recording, paused, saving };

struct Live {
    std::string meeting_id;
    std::string title;
    Phase phase = Phase::starting;
    std::uint32_t elapsed_ms = 0;
    bool system = false;
    bool mic = false;
    float system_level = 0;
    float mic_level = 0;
    std::optional<std::uint32_t> auto_stop_in_s;  // only while the countdown is shown
    std::optional<std::string> notice;
    std::vector<std::uint32_t> marks;  // ms from the start, in the order set

    bool operator==(const Live&) const = default;
};

struct LiveLine {
    std::uint32_t id = 0;
    std::optional<std::uint32_t> speaker;  // none while no speaker is known
    std::uint32_t start_ms = 0;
    std::string text;

    bool operator==(const LiveLine&) const = default;
};

struct OutlineTopic {
    std::string title;
    std::vector<std::string> points;
    std::uint32_t start_ms = 0;

    bool operator==(const OutlineTopic&) const = default;
};

struct LiveOutline {
    std::string summary;  // "" before the first update
    std::vector<OutlineTopic> topics;
    std::vector<std::string> actions;
    std::optional<std::int64_t> updated_at;  // none before the first update

    bool operator==(const LiveOutline&) const = default;
};

}  // namespace domain::recording

namespace domain::json {

template <>
struct Enum<recording::Phase> {
    static constexpr std::array<std::string_view, 4> names{"starting", "recording", "paused", "saving"};
};

template <>
struct Record<recording::Live> {
    using T = recording::Live;
    static constexpr std::string_view name = "Live";
    static constexpr auto fields() {
        return std::tuple{field("meetingId", &T::meeting_id),  field("title", &T::title),
                          field("phase", &T::phase),           field("elapsedMs", &T::elapsed_ms),
                          field("system", &T::system),         field("mic", &T::mic),
                          field("systemLevel", &T::system_level), field("micLevel", &T::mic_level),
                          field("autoStopInS", &T::auto_stop_in_s), field("notice", &T::notice),
                          field("marks", &T::marks)};
    }
};
template <>
struct Record<recording::LiveLine> {
    using T = recording::LiveLine;
    static constexpr std::string_view name = "LiveLine";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id), field("speaker", &T::speaker), field("startMs", &T::start_ms),
                          field("text", &T::text)};
    }
};
template <>
struct Record<recording::OutlineTopic> {
    using T = recording::OutlineTopic;
    static constexpr std::string_view name = "OutlineTopic";
    static constexpr auto fields() {
        return std::tuple{field("title", &T::title), field("points", &T::points), field("startMs", &T::start_ms)};
    }
};
template <>
struct Record<recording::LiveOutline> {
    using T = recording::LiveOutline;
    static constexpr std::string_view name = "LiveOutline";
    static constexpr auto fields() {
        return std::tuple{field("summary", &T::summary), field("topics", &T::topics), field("actions", &T::actions),
                          field("updatedAt", &T::updated_at)};
    }
};

}  // namespace domain::json
