#pragma once

// The arguments of the tools that a language model or an MCP client calls,
// read from the call's already parsed arguments. Strings are kept as sent
// (absent and "" differ); `refs` elements are kept as the JSON values sent.
// Tool dispatchers answer a reader failure to the caller as
// "参数有误：<message>。请修正后重试。".

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json/error.h"
#include "domain/json/node.h"

namespace domain::ask::tools {

// search_meetings
struct SearchArgs {
    std::string query;  // empty: list meetings by date
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> cursor;

    bool operator==(const SearchArgs&) const = default;
    static json::Result<SearchArgs> from_value(const json::Value& args);
};

// read_meeting
struct ReadArgs {
    std::string meeting_id;  // required
    std::string query;

    bool operator==(const ReadArgs&) const = default;
    static json::Result<ReadArgs> from_value(const json::Value& args);
};

// list_actions
struct ActionArgs {
    std::optional<std::string> owner;
    std::optional<std::string> due_from;
    std::optional<std::string> due_to;
    std::optional<bool> done;  // absent: open and done items alike

    bool operator==(const ActionArgs&) const = default;
    static json::Result<ActionArgs> from_value(const json::Value& args);
};

}  // namespace domain::ask::tools

namespace domain::assist::tools {

// propose_add_action
struct AddArgs {
    std::string text;
    std::optional<std::string> owner;
    std::optional<std::string> due;
    std::string reason;
    std::vector<json::Value> refs;

    bool operator==(const AddArgs&) const = default;
    static json::Result<AddArgs> from_value(const json::Value& args);
};

// propose_complete_action, propose_delete_action
struct TargetArgs {
    std::string action;  // the action item's number as the run material shows it
    std::string reason;
    std::vector<json::Value> refs;

    bool operator==(const TargetArgs&) const = default;
    static json::Result<TargetArgs> from_value(const json::Value& args);
};

// propose_edit_action: an absent text, owner or due leaves it unchanged; an
// empty owner or due clears it.
struct EditArgs {
    std::string action;
    std::optional<std::string> text;
    std::optional<std::string> owner;
    std::optional<std::string> due;
    std::string reason;
    std::vector<json::Value> refs;

    bool operator==(const EditArgs&) const = default;
    static json::Result<EditArgs> from_value(const json::Value& args);
};

}  // namespace domain::assist::tools
