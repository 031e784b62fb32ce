#pragma once

// What the two wire protocols (openai.h, anthropic.h) share: the conversation
// as sent, the request settings, and the items read from a streamed reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/json/boxed.h"
#include "llm/tool.h"

namespace domain::json {
class Writer;
}

namespace llm::wire {

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text as the model wrote it
};

// One message of the conversation as sent.
struct Turn {
    enum class Role : std::uint8_t { user, assistant, tool };
    Role role = Role::user;
    std::string text;
    // assistant turns: the reasoning written before the calls (Anthropic wants
    // it back, with its signature, when thinking is on) and the tool calls.
    std::string thinking;
    std::string thinking_signature;
    std::vector<ToolCall> calls;
    // tool turns: which call this answers.
    std::string call_id;
    std::string call_name;
};

enum class Reasoning : std::uint8_t { unset, off, on };

struct Settings {
    std::string model;
    std::optional<std::string> system;
    std::vector<Turn> turns;
    std::optional<double> temperature;
    std::optional<std::uint64_t> output_cap;
    Reasoning reasoning = Reasoning::unset;
    std::string level;  // with `on`: "minimal" ... "max"
    std::optional<domain::json::Boxed> extra;  // merged into the request's top level
    std::vector<Tool> tools;
    bool tool_choice_none = false;  // tools attached but the model may not call them
};

enum class Finish : std::uint8_t { stop, length, content_filter, tool_calls, other };

namespace item {
struct Text {
    std::string text;
};
struct Reasoning {
    std::string text;
};
struct ReasoningSignature {
    std::string signature;
};
struct ToolStart {  // a call begins (index within this reply)
    std::size_t index = 0;
    std::string id;
    std::string name;
};
struct ToolArgs {  // a piece of a call's arguments
    std::size_t index = 0;
    std::string fragment;
};
struct Model {
    std::string name;
};
struct Done {  // the reply ended, with its reason when known
    std::optional<Finish> finish;
};
struct End {  // the provider marked the end of the stream
};
struct Failure {  // an error event inside the stream
    std::string message;
    std::optional<std::string> code;
};
}  // namespace item

using Item = std::variant<item::Text, item::Reasoning, item::ReasoningSignature, item::ToolStart, item::ToolArgs,
                          item::Model, item::Done, item::End, item::Failure>;

// The members of one tool definition inside its object: name, description
// and the schema under `schema_key`, the one name the protocols differ in.
void write_tool(domain::json::Writer& out, const Tool& tool, std::string_view schema_key);

// The settings' extra members, written into the request's top-level object.
void write_extra(domain::json::Writer& out, const Settings& settings);

}  // namespace llm::wire
