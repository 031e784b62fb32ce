#pragma once

// The three meeting tools through which a language model looks into the
// archive: search_meetings, read_meeting and list_actions. A call takes a
// tool name and a JSON object of arguments and answers plain Chinese text
// written for the model. Every lookup run (one answer, one suggestion run,
// one MCP call) has a ToolState whose budget of 40000 characters only falls.
//
// Replies meant for the model (unknown tool, bad arguments, a meeting out of
// scope, ...) are ordinary answers; only store failures are errors.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ask/material.h"
#include "app/ask/terms.h"
#include "app/error.h"
#include "domain/ask/message.h"
#include "domain/ask/records.h"
#include "domain/json/node.h"
#include "domain/meeting/summary.h"
#include "llm/tool.h"

namespace app::store {
class Db;
}

namespace app::ask::tools {

inline constexpr std::size_t run_budget = 40000;
inline constexpr std::string_view exhausted = "本次可查阅的资料已达上限，请根据已有资料回答。";
inline constexpr std::string_view lookup_failed = "查找失败，请根据已有资料回答。";

// search_meetings, read_meeting, list_actions, in that order; all only read.
std::vector<::llm::Tool> list();

// One lookup run.
struct ToolState {
    ToolState(std::shared_ptr<store::Db> db, domain::ask::AskScope scope, std::vector<domain::ask::Message> history);

    domain::ask::AskScope scope;
    std::vector<domain::ask::Message> history;  // handed to the meeting ranking
    retrieve::Material material{retrieve::Heading::with_meeting_id, retrieve::Numbering::by_source};
    std::shared_ptr<store::Db> db;
    std::size_t budget = run_budget;
};

struct Answer {
    std::string text;
    std::optional<domain::ask::AskStep> step;  // none for a reply about the call itself
};

// Runs one tool on the state. The tool's text is taken out of the material
// and charged to the budget; a reply for the model is not charged.
Result<Answer> run(ToolState& state, std::string_view name, const domain::json::Value& arguments);

// The keyword listing of search_meetings: the best 8 meetings for the terms
// with their points and relevant lines, sharing min(budget, 12000)
// characters. Returns how many meetings it wrote (0: nothing written).
Result<std::size_t> list_relevant(ToolState& state, const std::vector<domain::meeting::MeetingSummary>& meetings,
                                  const terms::TermSet& terms);
// The same over candidate ids in the list's order.
Result<std::size_t> list_relevant(ToolState& state, const std::vector<std::string>& meeting_ids,
                                  const terms::TermSet& terms);

// A tool date: a 4-digit year, a 1-2 digit month and day of a real date,
// nothing else.
std::optional<std::chrono::year_month_day> read_date(std::string_view text);

// A paging cursor "<started_at>/<meeting id>": a decimal 64-bit integer
// with at most one sign, and a hyphenated UUID in either case (kept
// lower-cased).
struct Cursor {
    std::int64_t started_at = 0;
    std::string meeting_id;
    bool operator==(const Cursor&) const = default;
};
std::optional<Cursor> read_cursor(std::string_view text);

// The lookup state of one answer or suggestion run, shared by the model's
// tool callbacks, the relay and the answer's output. Thread-safe: calls of
// one run are serialised.
class Shared {
public:
    explicit Shared(ToolState state) : m_state(std::move(state)) {}

    // Runs the tool; a failure is logged and answered with `lookup_failed`.
    std::string call(std::string_view name, const domain::json::Value& arguments);
    // The steps recorded since the last take, in order.
    std::vector<domain::ask::AskStep> take_steps();
    bool has_steps() const;

    // Exclusive access to the state until the guard goes.
    class Locked {
    public:
        explicit Locked(Shared& shared) : m_lock(shared.m_state_mutex), m_state(shared.m_state) {}
        ToolState& operator*() { return m_state; }
        ToolState* operator->() { return &m_state; }

    private:
        std::unique_lock<std::mutex> m_lock;
        ToolState& m_state;
    };
    Locked lock() { return Locked(*this); }

private:
    std::mutex m_state_mutex;
    ToolState m_state;
    mutable std::mutex m_steps_mutex;
    std::vector<domain::ask::AskStep> m_steps;
};

// The tools for external clients: the data folder's database opened
// read-only, the scope the user allowed them, lines numbered by sentence id.
// Keeps no mutable state; several calls may run at once.
class MeetingTools {
public:
    // Opens "kelvary.db" in the folder read-only; the store's error otherwise.
    static Result<MeetingTools> open(const std::filesystem::path& data_folder);
    explicit MeetingTools(std::shared_ptr<store::Db> db) : m_db(std::move(db)) {}

    // tools::list() with the sentences meant for external clients appended.
    static std::vector<::llm::Tool> list();
    // One call with its own budget; the text only.
    Result<std::string> call(std::string_view name, const domain::json::Value& arguments) const;

private:
    std::shared_ptr<store::Db> m_db;
};

// The link to a sentence of a meeting, as the tools ask clients to write it.
inline constexpr std::string_view sentence_link = "kelvary://meetings/<会议编号>?seg=<句号>";

}  // namespace app::ask::tools
