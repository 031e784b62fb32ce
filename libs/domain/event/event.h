/*
 * Defines ServerEvent, which holds one of 24 kinds in a variant, together with the descriptions
 * that domain::json needs to write it. A sender puts one kind's struct into value; type() then
 * takes the tag at the variant's index, and to_json() writes the object from the same variant.
 * Each kind has a Record specialisation that pairs JSON keys with its data members. Alternatives
 * and tags are matched by position alone, so a new kind needs its struct, the same place in both
 * lists, and its Record.
 */
#pragma once

// The changes pushed to the front end on the event stream: one tagged union,
// written as one compact JSON object with "type" first and then the kind's
// keys in their fixed order. Every key is always written; only the recording
// state may be null.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ask/message.h"
#include "domain/ask/records.h"
#include "domain/jobs/job.h"
#include "domain/json/read.h"
#include "domain/minutes/blocks.h"
#include "domain/recording/live.h"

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
    // Carries the whole job, not a difference, so a receiver can replace the entry that has the
    // same job.id. JobRemoved needs only the id.
    struct JobChanged {
        jobs::Job job;
        bool operator==(const JobChanged&) const = default;
    };
    struct JobRemoved {
        std::string job_id;
        bool operator==(const JobRemoved&) const = default;
    };
    // An empty state is a message of its own, written as a null "state"; it is not the same as
    // sending no event.
    struct Recording {
        std::optional<recording::Live> state;  // none when no recording is active
        bool operator==(const Recording&) const = default;
    };
    struct LiveLines {
        std::vector<recording::LiveLine> lines;
        bool operator==(const LiveLines&) const = default;
    };
    struct LiveOutline {
        // The qualifier is needed: inside ServerEvent the plain name LiveOutline means this event
        // struct, which cannot contain itself.
        recording::LiveOutline outline;
        bool operator==(const LiveOutline&) const = default;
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
    // Holds a single block, so minutes of three blocks take three of these events; title, tldr and
    // keywords travel in MinutesHead.
    struct MinutesBlock {
        std::string meeting_id;
        minutes::Block block;
        bool operator==(const MinutesBlock&) const = default;
    };
    // The thread and message ids say which answer the text belongs to. The text is a piece and not
    // the whole, so applying a piece twice or out of order garbles what is shown.
    struct AskReasoning {
        std::string thread_id;
        std::string message_id;
        std::string text;  // appended to what is shown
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
        // Qualified for the same reason as in LiveOutline: the plain name is the enclosing event
        // struct.
        ask::AskStep step;
        bool operator==(const AskStep&) const = default;
    };
    // An answer waits for a turn of its model service.
    struct AskWaiting {
        std::string thread_id;
        std::string message_id;
        bool operator==(const AskWaiting&) const = default;
    };
    // Has the same members as AskReasoning, so the same initialisers fit both. Only the type
    // chosen, and through it the tag, tells answer text from reasoning text.
    struct AskDelta {
        std::string thread_id;
        std::string message_id;
        std::string text;  // appended to what is shown
        bool operator==(const AskDelta&) const = default;
    };
    struct AskCited {
        std::string thread_id;
        std::string message_id;
        ask::Citation citation;
        bool operator==(const AskCited&) const = default;
    };
    // Unlike the other Ask kinds it has no "threadId" or "messageId" key beside "type"; a receiver
    // has to look inside "message" for them.
    struct AskDone {
        ask::Message message;  // carries its own id and thread id
        bool operator==(const AskDone&) const = default;
    };
    struct AskPredicted {
        std::string thread_id;
        std::string message_id;
        std::string question;  // one predicted question
        bool operator==(const AskPredicted&) const = default;
    };
    struct ChangeSetChanged {
        std::string meeting_id;
        std::string change_set_id;
        bool operator==(const ChangeSetChanged&) const = default;
    };

    using Variant = std::variant<Hello, MeetingChanged, MeetingRemoved, FoldersChanged, SettingsChanged, ModelsChanged,
                                 CalendarChanged, JobChanged, JobRemoved, Recording, LiveLines, LiveOutline,
                                 MinutesStarted, MinutesHead, MinutesBlock, AskReasoning, AskSearched, AskStep,
                                 AskDelta, AskCited, AskDone, AskPredicted, ChangeSetChanged, AskWaiting>;
    // A default-constructed event holds Hello, because that is the first alternative.
    Variant value;

    // Equal when both hold the same kind with equal members. This relies on the defaulted
    // comparison in each kind: if one lacked it, the variant could not be compared and this
    // operator would be deleted.
    bool operator==(const ServerEvent&) const = default;

    // The "type" value of the kind.
    std::string_view type() const;
    // The data of one server-sent event: compact, a single line. Cannot fail.
    std::string to_json() const;
};

}  // namespace domain::event

namespace domain::json {

// Specialised for the variant and not for ServerEvent itself, which is why to_json() passes value
// to the writer.
template <>
struct Union<event::ServerEvent::Variant> {
    static constexpr std::string_view name = "ServerEvent";
    // The order is that of the alternatives in Variant, not of the struct declarations: index 0 is
    // "hello", 9 is "recording", and 23 is "askWaiting", although AskWaiting is declared right
    // after AskStep. Swapping two strings still compiles and mislabels both kinds. A string too
    // many is a compile error, but one too few leaves the last tag empty without any error.
    static constexpr std::array<std::string_view, 24> tags{
        "hello",         "meetingChanged", "meetingRemoved", "foldersChanged", "settingsChanged", "modelsChanged",
        "calendarChanged", "jobChanged",   "jobRemoved",     "recording",      "liveLines",       "liveOutline",
        "minutesStarted", "minutesHead",   "minutesBlock",   "askReasoning",   "askSearched",     "askStep",
        "askDelta",      "askCited",       "askDone",        "askPredicted",   "changeSetChanged",
        "askWaiting"};
};

// T is declared before the arguments are pasted into fields(), so &T::meeting_id in an argument
// means the member of the kind being described. For JobChanged, #Kind makes the name
// "ServerEvent::JobChanged".
#define KELVARY_EVENT_RECORD(Kind, ...)                                   \
    template <>                                                           \
    struct Record<event::ServerEvent::Kind> {                             \
        using T = event::ServerEvent::Kind;                               \
        static constexpr std::string_view name = "ServerEvent::" #Kind;   \
        static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
    };

// With no field arguments the tuple is empty, so the kind has no keys of its own to write after
// "type".
KELVARY_EVENT_RECORD(Hello)
KELVARY_EVENT_RECORD(MeetingChanged, field("meetingId", &T::meeting_id))
KELVARY_EVENT_RECORD(MeetingRemoved, field("meetingId", &T::meeting_id))
KELVARY_EVENT_RECORD(FoldersChanged)
KELVARY_EVENT_RECORD(SettingsChanged)
KELVARY_EVENT_RECORD(ModelsChanged)
KELVARY_EVENT_RECORD(CalendarChanged)
KELVARY_EVENT_RECORD(JobChanged, field("job", &T::job))
KELVARY_EVENT_RECORD(JobRemoved, field("jobId", &T::job_id))
KELVARY_EVENT_RECORD(Recording, field("state", &T::state))
KELVARY_EVENT_RECORD(LiveLines, field("lines", &T::lines))
KELVARY_EVENT_RECORD(LiveOutline, field("outline", &T::outline))
KELVARY_EVENT_RECORD(MinutesStarted, field("meetingId", &T::meeting_id))
KELVARY_EVENT_RECORD(MinutesHead, field("meetingId", &T::meeting_id), field("title", &T::title),
                     field("tldr", &T::tldr), field("keywords", &T::keywords))
KELVARY_EVENT_RECORD(MinutesBlock, field("meetingId", &T::meeting_id), field("block", &T::block))
KELVARY_EVENT_RECORD(AskReasoning, field("threadId", &T::thread_id), field("messageId", &T::message_id),
                     field("text", &T::text))
KELVARY_EVENT_RECORD(AskSearched, field("threadId", &T::thread_id), field("messageId", &T::message_id),
                     field("meetings", &T::meetings))
KELVARY_EVENT_RECORD(AskStep, field("threadId", &T::thread_id), field("messageId", &T::message_id),
                     field("step", &T::step))
KELVARY_EVENT_RECORD(AskWaiting, field("threadId", &T::thread_id), field("messageId", &T::message_id))
KELVARY_EVENT_RECORD(AskDelta, field("threadId", &T::thread_id), field("messageId", &T::message_id),
                     field("text", &T::text))
KELVARY_EVENT_RECORD(AskCited, field("threadId", &T::thread_id), field("messageId", &T::message_id),
                     field("citation", &T::citation))
KELVARY_EVENT_RECORD(AskDone, field("message", &T::message))
KELVARY_EVENT_RECORD(AskPredicted, field("threadId", &T::thread_id), field("messageId", &T::message_id),
                     field("question", &T::question))
KELVARY_EVENT_RECORD(ChangeSetChanged, field("meetingId", &T::meeting_id), field("changeSetId", &T::change_set_id))

#undef KELVARY_EVENT_RECORD

}  // namespace domain::json
