#pragma once

// A transcript version as the store keeps its snapshot.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/read.h"

namespace domain::meeting {

// One recognised sentence. Times are ms into the meeting's audio.
struct Segment {
    std::uint32_t id = 0;       // sentence number, unique within the meeting
    std::uint32_t speaker = 0;  // the `index` of its speaker
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;
    std::string text;

    bool operator==(const Segment&) const = default;
};

struct Speaker {
    std::uint32_t index = 0;
    std::string name;
    bool named = false;  // false: `name` is the automatic label

    bool operator==(const Speaker&) const = default;
};

// The automatic label of the speaker with `index`: "说话人 <index + 1>".
std::string default_speaker_name(std::uint32_t index);

struct Transcript {
    std::vector<Segment> segments;
    std::vector<Speaker> speakers;

    bool operator==(const Transcript&) const = default;

    // Compact JSON, every key always written. Cannot fail.
    std::string to_json() const;
    static json::Result<Transcript> from_json(std::string_view text);
};

}  // namespace domain::meeting

template <>
struct domain::json::Record<domain::meeting::Segment> {
    using T = domain::meeting::Segment;
    static constexpr std::string_view name = "Segment";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id), field("speaker", &T::speaker), field("startMs", &T::start_ms),
                          field("endMs", &T::end_ms), field("text", &T::text)};
    }
};
template <>
struct domain::json::Record<domain::meeting::Speaker> {
    using T = domain::meeting::Speaker;
    static constexpr std::string_view name = "Speaker";
    static constexpr auto fields() {
        return std::tuple{field("index", &T::index), field("name", &T::name), field("named", &T::named)};
    }
};
template <>
struct domain::json::Record<domain::meeting::Transcript> {
    using T = domain::meeting::Transcript;
    static constexpr std::string_view name = "Transcript";
    static constexpr auto fields() {
        return std::tuple{field("segments", &T::segments), field("speakers", &T::speakers)};
    }
};
