#pragma once

// What the ask service keeps in the store: the scope of a thread, the steps
// of looking material up, the cited lines and the meetings searched.
// Every key is always written; every field is required on reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/json/node.h"
#include "domain/json/read.h"
#include "domain/json/wrapped.h"
#include "domain/settings/model_choice.h"

namespace domain::ask {

// Which meetings a question may draw on. The ids are not checked.
struct AskScope {
    struct All {
        bool operator==(const All&) const = default;
    };
    struct Folder {
        std::string folder_id;
        bool operator==(const Folder&) const = default;
    };
    struct Meeting {
        std::string meeting_id;
        bool operator==(const Meeting&) const = default;
    };
    using Variant = std::variant<All, Folder, Meeting>;
    Variant value;

    bool operator==(const AskScope&) const = default;

    std::string to_json() const;
    static json::Result<AskScope> from_json(std::string_view text);
    // As a parsed value (keys then sorted: the id before `type`).
    json::Value to_value() const;
    static json::Result<AskScope> from_value(const json::Value& value);
};

// One step of looking material up before an answer.
struct AskStep {
    struct Expand {
        std::vector<std::string> keywords;  // terms that query expansion added
        bool operator==(const Expand&) const = default;
    };
    struct Gather {
        std::uint32_t meetings = 0;
        std::uint32_t quotes = 0;
        bool operator==(const Gather&) const = default;
    };
    struct Search {
        std::string query;
        std::uint32_t meetings = 0;  // how many it found
        bool operator==(const Search&) const = default;
    };
    struct Read {
        std::string meeting_id;
        std::string title;
        bool operator==(const Read&) const = default;
    };
    struct Actions {
        std::uint32_t count = 0;
        bool operator==(const Actions&) const = default;
    };
    using Variant = std::variant<Expand, Gather, Search, Read, Actions>;
    Variant value;

    bool operator==(const AskStep&) const = default;

    std::string to_json() const;
    // The `steps` column of an ask message or change set.
    static json::Result<std::vector<AskStep>> list_from_json(std::string_view text);
};

// One transcript line that an answer cites.
struct Citation {
    std::string meeting_id;
    std::string meeting_title;
    std::uint32_t segment_id = 0;
    std::uint32_t start_ms = 0;
    std::string speaker;  // display text
    std::string quote;

    bool operator==(const Citation&) const = default;

    std::string to_json() const;
    static json::Result<std::vector<Citation>> list_from_json(std::string_view text);
};

// One meeting that an answer over several meetings drew from.
struct SearchedMeeting {
    std::string meeting_id;
    std::string title;

    bool operator==(const SearchedMeeting&) const = default;

    std::string to_json() const;
    static json::Result<std::vector<SearchedMeeting>> list_from_json(std::string_view text);
};

// A question to ask: a new thread, a follow-up in `thread_id`, or an edit of
// an earlier question that forks the thread.
struct AskRequest {
    std::optional<std::string> thread_id;
    std::optional<std::string> edit_message_id;
    AskScope scope;
    std::string question;
    std::optional<settings::ModelChoice> model;

    bool operator==(const AskRequest&) const = default;
};

}  // namespace domain::ask

namespace domain::json {

template <>
struct Union<ask::AskScope::Variant> {
    static constexpr std::string_view name = "AskScope";
    static constexpr std::array<std::string_view, 3> tags{"all", "folder", "meeting"};
};
template <>
struct Record<ask::AskScope::All> {
    static constexpr std::string_view name = "variant AskScope::All";
    static constexpr auto fields() { return std::tuple{}; }
};
template <>
struct Record<ask::AskScope::Folder> {
    static constexpr std::string_view name = "variant AskScope::Folder";
    static constexpr auto fields() { return std::tuple{field("folderId", &ask::AskScope::Folder::folder_id)}; }
};
template <>
struct Record<ask::AskScope::Meeting> {
    static constexpr std::string_view name = "variant AskScope::Meeting";
    static constexpr auto fields() { return std::tuple{field("meetingId", &ask::AskScope::Meeting::meeting_id)}; }
};

template <>
struct Union<ask::AskStep::Variant> {
    static constexpr std::string_view name = "AskStep";
    static constexpr std::array<std::string_view, 5> tags{"expand", "gather", "search", "read", "actions"};
};
template <>
struct Record<ask::AskStep::Expand> {
    static constexpr std::string_view name = "variant AskStep::Expand";
    static constexpr auto fields() { return std::tuple{field("keywords", &ask::AskStep::Expand::keywords)}; }
};
template <>
struct Record<ask::AskStep::Gather> {
    using T = ask::AskStep::Gather;
    static constexpr std::string_view name = "variant AskStep::Gather";
    static constexpr auto fields() { return std::tuple{field("meetings", &T::meetings), field("quotes", &T::quotes)}; }
};
template <>
struct Record<ask::AskStep::Search> {
    using T = ask::AskStep::Search;
    static constexpr std::string_view name = "variant AskStep::Search";
    static constexpr auto fields() { return std::tuple{field("query", &T::query), field("meetings", &T::meetings)}; }
};
template <>
struct Record<ask::AskStep::Read> {
    using T = ask::AskStep::Read;
    static constexpr std::string_view name = "variant AskStep::Read";
    static constexpr auto fields() { return std::tuple{field("meetingId", &T::meeting_id), field("title", &T::title)}; }
};
template <>
struct Record<ask::AskStep::Actions> {
    static constexpr std::string_view name = "variant AskStep::Actions";
    static constexpr auto fields() { return std::tuple{field("count", &ask::AskStep::Actions::count)}; }
};

template <>
struct Record<ask::Citation> {
    using T = ask::Citation;
    static constexpr std::string_view name = "Citation";
    static constexpr auto fields() {
        return std::tuple{field("meetingId", &T::meeting_id), field("meetingTitle", &T::meeting_title),
                          field("segmentId", &T::segment_id), field("startMs", &T::start_ms),
                          field("speaker", &T::speaker),       field("quote", &T::quote)};
    }
};
template <>
struct Record<ask::SearchedMeeting> {
    using T = ask::SearchedMeeting;
    static constexpr std::string_view name = "SearchedMeeting";
    static constexpr auto fields() { return std::tuple{field("meetingId", &T::meeting_id), field("title", &T::title)}; }
};

}  // namespace domain::json
