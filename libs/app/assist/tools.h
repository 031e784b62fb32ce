#pragma once

// What one suggestion run hands to the language model: the material of the
// meeting, its numbered action items ("A1", "A2", ...), two lookup tools
// borrowed from the meeting tools and four tools that propose changes. A
// proposal is checked field by field and stored as pending; nothing the
// model does changes an action item. Every proposing call is answered with
// a text for the model: "已记录，等待用户确认。" or "未记录：<why>".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ask/tools.h"
#include "app/error.h"
#include "app/relay/relay.h"
#include "domain/ask/records.h"
#include "domain/json/node.h"
#include "domain/minutes/parts.h"

namespace app::core {
class Core;
}

namespace app::assist::tools {

inline constexpr std::string_view recorded = "已记录，等待用户确认。";

// The lookup tools (without list_actions, read-only), then the four
// proposing tools.
std::vector<relay::ToolSpec> list();

// Trimmed, 1 to 200 characters.
Result<std::string> check_text(std::string_view text);
// Absent or blank: none; at most 40 characters.
Result<std::optional<std::string>> check_owner(const std::optional<std::string>& owner);
// Absent or blank: none; else a date written again as YYYY-MM-DD.
Result<std::optional<std::string>> check_due(const std::optional<std::string>& due);
// Not blank; the first 200 characters of the trimmed text.
Result<std::string> check_reason(std::string_view reason);
// Without white space, ASCII punctuation and "，。、；：".
std::string plain_text(std::string_view text);

class Toolbox {
  public:
    struct Opened {
        std::shared_ptr<Toolbox> toolbox;
        std::string material;
        std::string actions;  // the numbered list
        std::vector<domain::ask::AskStep> steps;
    };
    // Reads the meeting into a fresh lookup state; `limit` characters of
    // material at most.
    static Result<Opened> open(std::shared_ptr<core::Core> core, std::string change_set_id,
                               std::string meeting_id, std::size_t limit);

    // The reply for the model; only a lookup tool's store failure is an error.
    Result<std::string> call(std::string_view name, const domain::json::Value& arguments);

    // "A{n}" and the item id, or the refusal for the model.
    Result<std::pair<std::string, std::string>> find_action(std::string_view action) const;
    Result<std::vector<domain::minutes::Ref>> resolve_refs(const std::vector<domain::json::Value>& refs);

    ask::tools::Shared& shared() { return *m_shared; }
    const std::string& change_set_id() const { return m_change_set_id; }
    const std::string& meeting_id() const { return m_meeting_id; }

    Toolbox(std::shared_ptr<core::Core> core, std::string change_set_id, std::string meeting_id,
            std::vector<std::string> action_ids, std::unique_ptr<ask::tools::Shared> shared)
        : m_core(std::move(core)),
          m_change_set_id(std::move(change_set_id)),
          m_meeting_id(std::move(meeting_id)),
          m_action_ids(std::move(action_ids)),
          m_shared(std::move(shared)) {}

  private:
    Result<void> propose(std::string_view name, const domain::json::Value& arguments);
    Result<void> propose_add(const domain::json::Value& arguments);
    Result<void> propose_edit(const domain::json::Value& arguments);
    Result<void> propose_target(bool complete, const domain::json::Value& arguments);
    std::string number_of(std::string_view action_id) const;

    std::shared_ptr<core::Core> m_core;
    std::string m_change_set_id;
    std::string m_meeting_id;
    std::vector<std::string> m_action_ids;  // A1 is the first
    std::unique_ptr<ask::tools::Shared> m_shared;
};

}  // namespace app::assist::tools
