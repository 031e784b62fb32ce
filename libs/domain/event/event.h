#pragma once

// The change events announced on the application's broadcast and written to
// the local HTTP API's event stream: one JSON object per event, "type" first,
// then the kind's own keys in order, every key always written.
//
// The kinds that carry API forms not yet defined in this library (jobChanged
// with its job record, recording with the live recording state, liveLines,
// liveOutline, askDone with the ask message) join the variant together with
// those forms.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ask/records.h"
#include "domain/json/read.h"
#include "domain/minutes/blocks.h"

namespace domain::event {

struct ServerEvent {
    struct Hello {
        bool operator==(const Hello&) const = default;
    };
    struct MeetingChanged {
        std::string meeting_id;
        bool operator==(const MeetingChanged&) const = default;
    };
    struct MeetingRemoved {
        std::string meeting_id;
        bool operator==(const MeetingRemoved&) const = default;
    };
    struct FoldersChanged {
        bool operator==(const FoldersChanged&) const = default;
    };
    struct SettingsChanged {
        bool operator==(const SettingsChanged&) const = default;
    };
    struct ModelsChanged {
        bool operator==(const ModelsChanged&) const = default;
    };
    struct CalendarChanged {
        bool operator==(const CalendarChanged&) const = default;
    };
    struct JobRemoved {
        std::string job_id;
        bool operator==(const JobRemoved&) const = default;
    };
    struct MinutesStarted {
        std::string meeting_id;
        bool operator==(const MinutesStarted&) const = default;
    };
    struct MinutesHead {
        std::string meeting_id;
        std::string title;
        std::string tldr;
        std::vector<std::string> keywords;
        bool operator==(const MinutesHead&) const = default;
    };
    struct MinutesBlock {
        std::string meeting_id;
        minutes::Block block;
        bool operator==(const MinutesBlock&) const = default;
    };
    struct AskReasoning {
        std::string thread_id;
        std::string message_id;
        std::string text;
        bool operator==(const AskReasoning&) const = default;
    };
    struct AskSearched {
        std::string thread_id;
        std::string message_id;
        std::vector<ask::SearchedMeeting> meetings;
        bool operator==(const AskSearched&) const = default;
    };
    struct AskStep {
        std::string thread_id;
        std::string message_id;
        ask::AskStep step;
        bool operator==(const AskStep&) const = default;
    };
    struct AskDelta {
        std::string thread_id;
        std::string message_id;
        std::string text;
        bool operator==(const AskDelta&) const = default;
    };
    struct AskCited {
        std::string thread_id;
        std::string message_id;
        ask::Citation citation;
        bool operator==(const AskCited&) const = default;
    };
    struct AskPredicted {
        std::string thread_id;
        std::string message_id;
        std::string question;  // one question, not a list
        bool operator==(const AskPredicted&) const = default;
    };
    struct ChangeSetChanged {
        std::string meeting_id;
        std::string change_set_id;
        bool operator==(const ChangeSetChanged&) const = default;
    };

    // In the declared order of the kinds.
    using Variant = std::variant<Hello, MeetingChanged, MeetingRemoved, FoldersChanged, SettingsChanged, ModelsChanged,
                                 CalendarChanged, JobRemoved, MinutesStarted, MinutesHead, MinutesBlock, AskReasoning,
                                 AskSearched, AskStep, AskDelta, AskCited, AskPredicted, ChangeSetChanged>;
    Variant value;

    bool operator==(const ServerEvent&) const = default;

    // The "type" value of the kind.
    std::string_view type() const;
    // The event's JSON object, on one line. Cannot fail.
    std::string to_json() const;
};

}  // namespace domain::event

namespace domain::json {

// Nested records that bring their own writer; events are never read back.
template <class T>
struct WrittenByRecord {
    static void write(Writer& w, const T& v) { w.raw(v.to_json()); }
};
template <class T>
struct WrittenByRecordList {
    static void write(Writer& w, const std::vector<T>& list) {
        w.begin_array();
        for (const T& v : list) w.raw(v.to_json());
        w.end_array();
    }
};

template <>
struct Union<event::ServerEvent::Variant> {
    static constexpr std::string_view name = "ServerEvent";
    static constexpr std::array<std::string_view, 18> tags{
        "hello",         "meetingChanged", "meetingRemoved", "foldersChanged", "settingsChanged", "modelsChanged",
        "calendarChanged", "jobRemoved",   "minutesStarted", "minutesHead",    "minutesBlock",    "askReasoning",
        "askSearched",   "askStep",        "askDelta",       "askCited",       "askPredicted",    "changeSetChanged"};
};

#define KELVARY_EVENT_NO_FIELDS(Kind)                                    \
    template <>                                                          \
    struct Record<event::ServerEvent::Kind> {                            \
        static constexpr std::string_view name = "ServerEvent::" #Kind;  \
        static constexpr auto fields() { return std::tuple{}; }          \
    };
KELVARY_EVENT_NO_FIELDS(Hello)
KELVARY_EVENT_NO_FIELDS(FoldersChanged)
KELVARY_EVENT_NO_FIELDS(SettingsChanged)
KELVARY_EVENT_NO_FIELDS(ModelsChanged)
KELVARY_EVENT_NO_FIELDS(CalendarChanged)
#undef KELVARY_EVENT_NO_FIELDS

template <>
struct Record<event::ServerEvent::MeetingChanged> {
    using T = event::ServerEvent::MeetingChanged;
    static constexpr std::string_view name = "ServerEvent::MeetingChanged";
    static constexpr auto fields() { return std::tuple{field("meetingId", &T::meeting_id)}; }
};
template <>
struct Record<event::ServerEvent::MeetingRemoved> {
    using T = event::ServerEvent::MeetingRemoved;
    static constexpr std::string_view name = "ServerEvent::MeetingRemoved";
    static constexpr auto fields() { return std::tuple{field("meetingId", &T::meeting_id)}; }
};
template <>
struct Record<event::ServerEvent::JobRemoved> {
    using T = event::ServerEvent::JobRemoved;
    static constexpr std::string_view name = "ServerEvent::JobRemoved";
    static constexpr auto fields() { return std::tuple{field("jobId", &T::job_id)}; }
};
template <>
struct Record<event::ServerEvent::MinutesStarted> {
    using T = event::ServerEvent::MinutesStarted;
    static constexpr std::string_view name = "ServerEvent::MinutesStarted";
    static constexpr auto fields() { return std::tuple{field("meetingId", &T::meeting_id)}; }
};
template <>
struct Record<event::ServerEvent::MinutesHead> {
    using T = event::ServerEvent::MinutesHead;
    static constexpr std::string_view name = "ServerEvent::MinutesHead";
    static constexpr auto fields() {
        return std::tuple{field("meetingId", &T::meeting_id), field("title", &T::title), field("tldr", &T::tldr),
                          field("keywords", &T::keywords)};
    }
};
template <>
struct Record<event::ServerEvent::MinutesBlock> {
    using T = event::ServerEvent::MinutesBlock;
    static constexpr std::string_view name = "ServerEvent::MinutesBlock";
    static constexpr auto fields() { return std::tuple{field("meetingId", &T::meeting_id), field("block", &T::block)}; }
};
template <>
struct Record<event::ServerEvent::AskReasoning> {
    using T = event::ServerEvent::AskReasoning;
    static constexpr std::string_view name = "ServerEvent::AskReasoning";
    static constexpr auto fields() {
        return std::tuple{field("threadId", &T::thread_id), field("messageId", &T::message_id), field("text", &T::text)};
    }
};
template <>
struct Record<event::ServerEvent::AskSearched> {
    using T = event::ServerEvent::AskSearched;
    static constexpr std::string_view name = "ServerEvent::AskSearched";
    static constexpr auto fields() {
        return std::tuple{field("threadId", &T::thread_id), field("messageId", &T::message_id),
                          field("meetings", &T::meetings).coded_by<WrittenByRecordList<ask::SearchedMeeting>>()};
    }
};
template <>
struct Record<event::ServerEvent::AskStep> {
    using T = event::ServerEvent::AskStep;
    static constexpr std::string_view name = "ServerEvent::AskStep";
    static constexpr auto fields() {
        return std::tuple{field("threadId", &T::thread_id), field("messageId", &T::message_id),
                          field("step", &T::step).coded_by<WrittenByRecord<ask::AskStep>>()};
    }
};
template <>
struct Record<event::ServerEvent::AskDelta> {
    using T = event::ServerEvent::AskDelta;
    static constexpr std::string_view name = "ServerEvent::AskDelta";
    static constexpr auto fields() {
        return std::tuple{field("threadId", &T::thread_id), field("messageId", &T::message_id), field("text", &T::text)};
    }
};
template <>
struct Record<event::ServerEvent::AskCited> {
    using T = event::ServerEvent::AskCited;
    static constexpr std::string_view name = "ServerEvent::AskCited";
    static constexpr auto fields() {
        return std::tuple{field("threadId", &T::thread_id), field("messageId", &T::message_id),
                          field("citation", &T::citation).coded_by<WrittenByRecord<ask::Citation>>()};
    }
};
template <>
struct Record<event::ServerEvent::AskPredicted> {
    using T = event::ServerEvent::AskPredicted;
    static constexpr std::string_view name = "ServerEvent::AskPredicted";
    static constexpr auto fields() {
        return std::tuple{field("threadId", &T::thread_id), field("messageId", &T::message_id),
                          field("question", &T::question)};
    }
};
template <>
struct Record<event::ServerEvent::ChangeSetChanged> {
    using T = event::ServerEvent::ChangeSetChanged;
    static constexpr std::string_view name = "ServerEvent::ChangeSetChanged";
    static constexpr auto fields() {
        return std::tuple{field("meetingId", &T::meeting_id), field("changeSetId", &T::change_set_id)};
    }
};

}  // namespace domain::json
