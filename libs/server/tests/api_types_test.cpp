// The front end's TypeScript copy of the JSON forms (apps/desktop/src/api/
// types.ts) names the same keys as the forms' field tables here, the domain
// records' and the local API's own, so that a key added, renamed or dropped
// on one side fails the build.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ask/message.h"
#include "domain/ask/records.h"
#include "domain/assist/records.h"
#include "domain/jobs/job.h"
#include "domain/json/enum.h"
#include "domain/json/read.h"
#include "domain/json/wrapped.h"
#include "domain/mcp_clients/status.h"
#include "domain/meeting/corrections.h"
#include "domain/meeting/summary.h"
#include "domain/meeting/timeline.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/parts.h"
#include "domain/minutes/minutes.h"
#include "domain/recording/live.h"
#include "domain/secrets/stored.h"
#include "domain/settings/changes.h"
#include "domain/settings/model_choice.h"
#include "domain/settings/settings.h"
#include "domain/usage/usage.h"
#include "helper_client/replies.h"
#include "server/forms/actions.h"
#include "server/forms/ask.h"
#include "server/forms/assist.h"
#include "server/forms/jobs.h"
#include "server/forms/meetings.h"
#include "server/forms/minutes.h"
#include "server/forms/recording.h"
#include "server/forms/services.h"
#include "server/forms/transcript.h"

namespace {

namespace fs = std::filesystem;
using Keys = std::set<std::string>;

// ---- the C++ side -------------------------------------------------------------

// The JSON shape of a value, as coarse as TypeScript and C++ can both say.
enum class JsonKind { string, number, boolean, array, object, unknown };

struct KeyType {
    JsonKind kind = JsonKind::unknown;
    bool nullable = false;  // the value may be null
    bool optional = false;  // the key may be missing
    bool omitted = false;   // C++ only: the writer may leave the key out
};

std::string describe(const KeyType& t) {
    static constexpr std::string_view names[] = {"string", "number", "boolean", "array", "object", "unknown"};
    return std::string(names[static_cast<int>(t.kind)]) + (t.nullable ? " | null" : "") + (t.optional ? ", optional" : "");
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class M>
KeyType type_of() {
    namespace dj = domain::json;
    if constexpr (dj::IsOptional<M>::value) {
        KeyType t = type_of<typename M::value_type>();
        t.nullable = true;
        return t;
    } else if constexpr (std::is_same_v<M, std::string>) {
        return {JsonKind::string};
    } else if constexpr (std::is_same_v<M, bool>) {
        return {JsonKind::boolean};
    } else if constexpr (std::is_arithmetic_v<M>) {
        return {JsonKind::number};
    } else if constexpr (dj::IsEnum<M>) {
        return {JsonKind::string};
    } else if constexpr (IsVector<M>::value) {
        return {JsonKind::array};
    } else if constexpr (IsMap<M>::value || dj::IsRecord<M> || dj::IsUnion<M> || dj::WrapsUnion<M>) {
        return {JsonKind::object};
    } else {
        return {JsonKind::unknown};
    }
}

struct FieldTable {
    std::string_view record;  // the field table's name
    Keys keys;
    std::map<std::string, KeyType> types;
    // The records held by a key (alone, optional or in a list), for the
    // object literals types.ts writes inline.
    std::map<std::string, FieldTable> nested;
};

template <class M>
struct Held {
    using type = M;
};
template <class M>
struct Held<std::optional<M>> : Held<M> {};
template <class M>
struct Held<std::vector<M>> : Held<M> {};

template <class T>
FieldTable form(int depth = 0) {
    FieldTable out{domain::json::Record<T>::name, {}, {}, {}};
    domain::json::detail::for_each_field<T>([&](const auto& f, std::size_t) {
        using F = std::remove_cvref_t<decltype(f)>;
        using Inner = typename Held<typename F::Member>::type;
        if constexpr (domain::json::IsRecord<Inner>) {
            if (depth < 3) out.nested.emplace(std::string(f.key), form<Inner>(depth + 1));
        }
        out.keys.emplace(f.key);
        KeyType t = std::is_same_v<typename F::Coder, domain::json::Codec<typename F::Member>>
                        ? type_of<typename F::Member>()
                        : KeyType{};  // a codec of its own writes its own shape
        t.optional = f.make_default != nullptr || f.skip_write != nullptr;
        t.omitted = f.skip_write != nullptr;
        out.types.emplace(std::string(f.key), t);
    });
    return out;
}

std::vector<FieldTable> forms() {
    using namespace domain;
    return {
        form<assist::ActionDraft>(),       form<minutes::ActionItem>(),          form<corrections::Answer>(),
        form<settings::CalendarSettings>(), form<minutes::ChartSeries>(),        form<ask::Citation>(),
        form<mcp_clients::ClientStatus>(), form<settings::CloudSpeechDraft>(),   form<settings::CloudSpeechService>(),
        form<minutes::ComparisonRow>(),    form<minutes::FishboneBranch>(),      form<corrections::Fix>(),
        form<minutes::FlowStep>(),         form<jobs::Job>(),                    form<recording::Live>(),
        form<recording::LiveLine>(),       form<recording::LiveOutline>(),       form<settings::LlmModel>(),
        form<settings::LlmProbe>(),        form<settings::LlmScenes>(),          form<settings::LlmSettings>(),
        form<settings::McpSettings>(),     form<minutes::MeetingAction>(),       form<meeting::MeetingSummary>(),
        form<ask::Message>(),              form<minutes::MindNode>(),            form<minutes::Minutes>(),
        form<settings::MinutesSettings>(), form<settings::ModelChoice>(),        form<settings::ModelService>(),
        form<settings::ModelServiceDraft>(), form<settings::ObsidianSettings>(), form<recording::OutlineTopic>(),
        form<minutes::Point>(),            form<minutes::Quote>(),               form<settings::RecordingSettings>(),
        form<minutes::Ref>(),              form<usage::Report>(),                form<meeting::SearchHit>(),
        form<meeting::SearchMatch>(),      form<ask::SearchedMeeting>(),         form<meeting::Segment>(),
        form<secrets::ServiceKey>(),       form<settings::Settings>(),           form<meeting::Speaker>(),
        form<settings::SpeechSettings>(),  form<usage::State>(),                 form<secrets::Stored>(),
        form<minutes::TimelineItem>(),     form<minutes::TopicGroup>(),          form<meeting::Transcript>(),
        form<timeline::Turn>(),            form<settings::UpdateCloudSpeech>(),  form<settings::UpdateModelService>(),
        form<settings::UpdateSettings>(),  form<settings::UpdateSpeech>(),
    };
}

// The local API's own forms.
std::vector<FieldTable> server_forms() {
    namespace sf = server::forms;
    return {
        form<sf::ActionBatch>(),      form<domain::archive::ActionUpdate>(), form<sf::Thread>(),
        form<sf::Exchange>(),         form<sf::AskRequest>(),                form<sf::RetryAsk>(),
        form<sf::Proposal>(),         form<sf::ChangeSet>(),                 form<sf::ProposalEdit>(),
        form<sf::ApplyChangeSet>(),   form<sf::RejectProposals>(),           form<speech::models::CatalogEntry>(),
        form<sf::ImportSpeechModel>(), form<sf::StorageReport>(),            form<sf::AppInfo>(),
        form<sf::MeetingDetail>(),    form<domain::archive::ListFilter>(),   form<sf::DeleteMeetingQuery>(),
        form<sf::MeetingListQuery>(), form<sf::MeetingOutline>(),
        form<sf::SearchQuery>(),      form<sf::UpdateMeeting>(),             form<domain::archive::Folder>(),
        form<sf::SaveFolder>(),       form<sf::ExportRequest>(),             form<sf::ExportResult>(),
        form<sf::MeetingCreated>(),   form<domain::archive::MinutesVersion>(), form<sf::UpdateMinutes>(),
        form<sf::GenerateMinutes>(),  form<sf::Snapshot>(),                  form<sf::Permission>(),
        form<sf::StartRecording>(),   form<sf::ToolCall>(),                  form<sf::CalendarRange>(),
        form<sf::DueRange>(),         form<llm::presets::CliStatus>(),       form<llm::presets::ProviderInfo>(),
        form<sf::RetiredModel>(),     form<sf::SpeechProvider>(),            form<::llm::Tool>(),
        form<sf::Correction>(),       form<sf::TranscriptView>(),            form<domain::archive::TranscriptVersion>(),
        form<sf::UpdateSegment>(),    form<sf::RevertCorrection>(),          form<sf::RenameSpeaker>(),
        form<sf::MergeSpeakers>(),    form<sf::SpeakerGuess>(),              form<sf::GuessReply>(),
        form<sf::GuessAnswer>(),      form<sf::MoveMeetings>(),              form<sf::MovedMeeting>(),
        form<sf::PreviousMeetingQuery>(),
        // The helper's replies, which the local API passes on as they are.
        form<helper_client::CalendarEvent>(), form<helper_client::CalendarInfo>(), form<helper_client::Permissions>(),
    };
}

std::vector<FieldTable> all_forms() {
    auto out = forms();
    for (auto& f : server_forms()) out.push_back(std::move(f));
    return out;
}

// Where the front end spells each form: an interface, or a key of one whose
// type is an object literal (or a list of them), as "Settings.llm".
const std::map<std::string_view, std::string_view> front_end_name = {
    {"ActionItem", "ActionItem"},
    {"CalendarSettings", "Settings.calendar"},
    {"Citation", "Citation"},
    {"ClientStatus", "McpClientState"},
    {"CloudSpeechService", "CloudSpeechService"},
    {"Job", "Job"},
    {"Live", "RecordingState"},
    {"LiveLine", "LiveLine"},
    {"LiveOutline", "LiveOutline"},
    {"LlmModel", "LlmModel"},
    {"LlmScenes", "LlmScenes"},
    {"LlmSettings", "Settings.llm"},
    {"McpSettings", "Settings.mcp"},
    {"MeetingAction", "MeetingAction"},
    {"MeetingSummary", "MeetingSummary"},
    {"Message", "AskMessage"},
    {"MindNode", "MindNode"},
    {"Minutes", "Minutes"},
    {"MinutesSettings", "Settings.minutes"},
    {"ModelChoice", "ModelChoice"},
    {"ModelService", "ModelService"},
    {"ObsidianSettings", "Settings.obsidian"},
    {"Point", "Point"},
    {"RecordingSettings", "Settings.recording"},
    {"Ref", "Ref"},
    {"SearchHit", "SearchHit"},
    {"SearchMatch", "SearchHit.matches"},
    {"SearchedMeeting", "SearchedMeeting"},
    {"Segment", "Segment"},
    {"Settings", "Settings"},
    {"Speaker", "Speaker"},
    {"SpeechSettings", "SpeechSettings"},
    {"UpdateSettings", "UpdateSettings"},
    {"UpdateSpeech", "UpdateSpeech"},
    // The local API's forms.
    {"AppInfo", "AppInfo"},
    {"AskRequest", "AskRequest"},
    {"CalendarEvent", "CalendarEvent"},
    {"CalendarInfo", "CalendarInfo"},
    {"ChangeSet", "ChangeSet"},
    {"Correction", "Correction"},
    {"Exchange", "AskExchange"},
    {"ExportRequest", "ExportRequest"},
    {"Folder", "Folder"},
    {"GenerateMinutes", "GenerateMinutes"},
    {"LlmProvider", "LlmProvider"},
    {"MeetingCreated", "NewMeeting"},
    {"MeetingDetail", "MeetingDetail"},
    {"MeetingOutline", "MeetingOutline"},
    {"MovedMeeting", "MovedMeeting"},
    {"MinutesVersionItem", "VersionItem"},
    {"Proposal", "Proposal"},
    {"SaveFolder", "SaveFolder"},
    {"Snapshot", "CurrentRecording"},
    {"SpeakerGuess", "SpeakerGuess"},
    {"SpeechModel", "SpeechModel"},
    {"SpeechProvider", "SpeechProvider"},
    {"StartRecording", "StartRecording"},
    {"StorageReport", "StorageReport"},
    {"Thread", "AskThread"},
    {"TranscriptView", "TranscriptView"},
    {"UpdateAction", "UpdateAction"},
    {"UpdateMeeting", "UpdateMeeting"},
};

// Forms the front end never reads or writes by this name: the language
// model's answers, files and reports of the back end, and the parts of
// minutes blocks that types.ts writes inline in the Block union.
const std::set<std::string_view> back_end_only = {
    "ActionDraft", "Answer",        "ChartSeries", "CloudSpeechDraft", "ComparisonRow",      "FishboneBranch",
    "Fix",         "FlowStep",      "LlmProbe",    "ModelServiceDraft", "OutlineTopic",      "Quote",
    "Report",      "ServiceKey",    "State",       "Stored",            "TimelineItem",      "TopicGroup",
    "Transcript",  "Turn",          "UpdateCloudSpeech", "UpdateModelService",
    // The local API's: the agents' tool calls, the model's guesses, versions
    // only the back end keeps.
    "Answer",      "Guess",         "ToolCall",    "ToolSpec",          "TranscriptVersion",
};

// The local API's request bodies and queries that the front end writes
// inline where it calls the route (api/routes.ts), small replies it reads
// there, and Permissions, which types.ts spells as a Record over
// PermissionKind; types.ts has no interface of theirs (the request bodies
// among them are compared where routes.ts writes them, route_bodies).
const std::set<std::string_view> inline_at_the_route = {
    "ActionBatch",   "ApplyChangeSet", "CalendarRange", "CliStatus",      "DeleteMeetingQuery", "DueRange",
    "ExportResult",  "ImportSpeechModel", "MeetingFilter", "MeetingListQuery", "MergeSpeakers", "Permission",      "ProposalEdit",
    "RejectProposals", "RenameSpeaker", "RetiredModel",  "RetryAsk",       "RevertCorrection",  "SearchQuery",
    "UpdateMinutes", "UpdateSegment", "Permissions",    "MoveMeetings",   "PreviousMeetingQuery",
};

// ---- the TypeScript side ------------------------------------------------------

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// `text` without // and /* */ comments (none of types.ts's strings hold them).
std::string without_comments(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "//") {
            i = text.find('\n', i);
            if (i == std::string_view::npos) break;
        } else if (text.substr(i, 2) == "/*") {
            i = text.find("*/", i);
            if (i == std::string_view::npos) break;
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The end of the bracketed run opening at `open` (one past its closer).
std::size_t past_brackets(std::string_view text, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[' || c == '(') ++depth;
        if (c == '}' || c == ']' || c == ')') {
            if (--depth == 0) return i + 1;
        }
    }
    return text.size();
}

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

struct Member {
    std::string type;       // the type text after the colon
    bool optional = false;  // written "key?:"
};

// The keys of the object literal `{ ... }` and the type text of each.
std::map<std::string, Member> members(std::string_view literal) {
    std::map<std::string, Member> out;
    std::size_t i = 1;
    const std::size_t end = literal.size() - 1;
    while (i < end) {
        while (i < end && !ident_char(literal[i]) && literal[i] != '[') ++i;
        if (i >= end) break;
        if (literal[i] == '[') {  // an index signature: no key of its own
            i = past_brackets(literal, i);
            continue;
        }
        const std::size_t start = i;
        while (i < end && ident_char(literal[i])) ++i;
        std::string key(literal.substr(start, i - start));
        const bool optional = i < end && literal[i] == '?';
        if (optional) ++i;
        if (i >= end || literal[i] != ':') continue;
        const std::size_t type_start = ++i;
        while (i < end && literal[i] != ';' && literal[i] != ',' && literal[i] != '\n') {
            if (literal[i] == '{' || literal[i] == '[' || literal[i] == '(') i = past_brackets(literal, i);
            else ++i;
        }
        out[std::move(key)] = Member{std::string(literal.substr(type_start, i - type_start)), optional};
    }
    return out;
}

// The object literal named by `path` ("Name" or "Name.key"), or nullopt.
std::optional<std::string> literal_at(const std::string& source, std::string_view path) {
    const std::size_t dot = path.find('.');
    const std::string name(path.substr(0, dot));
    std::smatch m;
    if (!std::regex_search(source, m, std::regex("export interface " + name + " \\{"))) return std::nullopt;
    const std::size_t open = static_cast<std::size_t>(m.position(0) + m.length(0) - 1);
    std::string literal = source.substr(open, past_brackets(source, open) - open);
    if (dot == std::string_view::npos) return literal;
    const auto inner = members(literal);
    const auto it = inner.find(std::string(path.substr(dot + 1)));
    if (it == inner.end()) return std::nullopt;
    std::string_view type = it->second.type;
    while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
    while (type.ends_with("[]") || type.ends_with(' ')) type.remove_suffix(type.ends_with(' ') ? 1 : 2);
    if (!type.starts_with('{') || !type.ends_with('}')) return std::nullopt;
    return std::string(type);
}

Keys keys_of(const std::string& literal) {
    Keys out;
    for (const auto& [key, type] : members(literal)) out.insert(key);
    return out;
}

// `text` split at the top-level "|" of a type, each part trimmed.
std::vector<std::string_view> union_parts(std::string_view text) {
    std::vector<std::string_view> out;
    int depth = 0;
    std::size_t start = 0;
    const auto push = [&](std::size_t end) {
        std::string_view part = text.substr(start, end - start);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
        if (!part.empty()) out.push_back(part);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[' || c == '(' || c == '<') ++depth;
        else if (c == '}' || c == ']' || c == ')' || c == '>') --depth;
        else if (c == '|' && depth == 0) {
            push(i);
            start = i + 1;
        }
    }
    push(text.size());
    return out;
}

// The text of `export type name = ...;` in `source`, or nullopt.
std::optional<std::string> type_alias(const std::string& source, std::string_view name) {
    const std::string head = "export type " + std::string(name) + " =";
    const auto at = source.find(head);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + head.size();
    int depth = 0;
    for (std::size_t j = i; j < source.size(); ++j) {
        const char c = source[j];
        if (c == '{' || c == '[' || c == '(' || c == '<') ++depth;
        else if (c == '}' || c == ']' || c == ')' || c == '>') --depth;
        else if (c == ';' && depth == 0) return source.substr(i, j - i);
    }
    return std::nullopt;
}

// The JSON shape a TypeScript type text stands for; names are looked up in
// `source` (interfaces are objects, aliases are read in turn).
KeyType ts_type(const std::string& source, std::string_view text, bool optional, int depth = 0) {
    KeyType out;
    out.optional = optional;
    std::optional<JsonKind> kind;
    bool mixed = false;
    for (std::string_view part : union_parts(text)) {
        if (part == "null") {
            out.nullable = true;
            continue;
        }
        if (part == "undefined") {
            out.optional = true;
            continue;
        }
        JsonKind k = JsonKind::unknown;
        if (part.front() == '"' || part.front() == '\'' || part.front() == '`' || part == "string") k = JsonKind::string;
        else if (part == "number") k = JsonKind::number;
        else if (part == "boolean" || part == "true" || part == "false") k = JsonKind::boolean;
        else if (part.ends_with("[]") || part.starts_with("Array<") || part.starts_with("readonly ")) k = JsonKind::array;
        else if (part.front() == '{' || part.starts_with("Record<")) k = JsonKind::object;
        else if (std::all_of(part.begin(), part.end(), ident_char)) {
            if (std::regex_search(source, std::regex("(export )?interface " + std::string(part) + "\\b"))) {
                k = JsonKind::object;
            } else if (const auto alias = type_alias(source, part); alias && depth < 8) {
                const KeyType inner = ts_type(source, *alias, false, depth + 1);
                k = inner.kind;
                out.nullable = out.nullable || inner.nullable;
            }
        }
        if (kind && *kind != k) mixed = true;
        kind = k;
    }
    out.kind = mixed || !kind ? JsonKind::unknown : *kind;
    return out;
}

std::string listed(const Keys& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
    return out;
}

fs::path types_ts() {
    const char* source = std::getenv("KELVARY_SOURCE_DIR");
    const fs::path root = source ? fs::path(source) : fs::path(__FILE__).parent_path() / "../../..";
    return root / "apps/desktop/src/api/types.ts";
}

// Kinds compare where both sides can say them. A C++ optional is null in
// a reply and may be left out of a request, so types.ts spells it "| null"
// or "?"; a value that is never null is never "| null" there; a key the
// writer may leave out is "?"; and "?" needs a key the reader may miss.
bool same_type(const KeyType& cpp, const KeyType& ts) {
    const bool kinds = cpp.kind == JsonKind::unknown || ts.kind == JsonKind::unknown || cpp.kind == ts.kind;
    const bool nulls = cpp.nullable ? ts.nullable || ts.optional : !ts.nullable;
    const bool missing = (!cpp.omitted || ts.optional) && (!ts.optional || cpp.optional || cpp.nullable);
    return kinds && nulls && missing;
}

// The inline object literal a member's type holds ("{...}", "{...}[]",
// "{...} | null"), or nullopt.
std::optional<std::string> inline_literal(std::string_view type) {
    for (std::string_view part : union_parts(type)) {
        while (part.ends_with("[]")) part.remove_suffix(2);
        if (part.starts_with('{') && part.ends_with('}')) return std::string(part);
    }
    return std::nullopt;
}

// Compares the keys, their types and the inline literals under them;
// failures name `where` ("Minutes", "Block topic.groups").
void compare(const FieldTable& f, const std::string& literal, const std::string& source, const std::string& where) {
    const Keys ts = keys_of(literal);
    Keys missing, extra;
    for (const auto& k : f.keys) {
        if (!ts.contains(k)) missing.insert(k);
    }
    for (const auto& k : ts) {
        if (!f.keys.contains(k)) extra.insert(k);
    }
    EXPECT_TRUE(missing.empty() && extra.empty())
        << where << " lacks {" << listed(missing) << "} and has {" << listed(extra) << "} beyond the C++ form";
    for (const auto& [key, member] : members(literal)) {
        const auto cpp = f.types.find(key);
        if (cpp == f.types.end()) continue;
        const KeyType written = ts_type(source, member.type, member.optional);
        EXPECT_TRUE(same_type(cpp->second, written)) << where << "." << key << " is " << describe(written)
                                                     << " in types.ts, " << describe(cpp->second) << " in the C++ form";
        const auto nested = f.nested.find(key);
        const auto inner = inline_literal(member.type);
        if (nested != f.nested.end() && inner) compare(nested->second, *inner, source, where + "." + key);
    }
}

TEST(ApiTypes, FrontEndFormsNameTheKeysOfTheFieldTables) {
    const fs::path path = types_ts();
    ASSERT_TRUE(fs::exists(path)) << path;
    const std::string source = without_comments(read_text(path));
    for (const FieldTable& f : all_forms()) {
        SCOPED_TRACE(std::string(f.record));
        const auto name = front_end_name.find(f.record);
        if (name == front_end_name.end()) continue;
        const auto literal = literal_at(source, name->second);
        ASSERT_TRUE(literal) << name->second << " is not an interface (or an object key of one) in types.ts";
        compare(f, *literal, source, std::string(name->second));
    }
}

// The C++ form of each block kind by its tag, with the block's own keys.
template <std::size_t... I>
std::map<std::string, FieldTable> block_forms(std::index_sequence<I...>) {
    using V = domain::minutes::BlockContent::Variant;
    std::map<std::string, FieldTable> out;
    (out.emplace(std::string(domain::json::Union<V>::tags[I]), form<std::variant_alternative_t<I, V>>()), ...);
    for (auto& [tag, f] : out) {
        for (const char* key : {"id", "type"}) {
            f.keys.insert(key);
            f.types[key] = KeyType{JsonKind::string};
        }
    }
    return out;
}

fs::path routes_ts() { return types_ts().parent_path() / "routes.ts"; }

// The request bodies api/routes.ts writes where it calls the route: the
// route's name there and the C++ form the server reads the body as.
const std::vector<std::pair<std::string_view, std::string_view>> route_bodies = {
    {"editSegment", "UpdateSegment"},   {"revertCorrections", "RevertCorrection"},
    {"renameSpeaker", "RenameSpeaker"}, {"mergeSpeakers", "MergeSpeakers"},
    {"batchActions", "ActionBatch"},    {"requestPermission", "Permission"},
    {"openPermissionSettings", "Permission"}, {"retryAsk", "RetryAsk"},
    {"applyChanges", "ApplyChangeSet"}, {"rejectChanges", "RejectProposals"},
    {"importModel", "ImportSpeechModel"}, {"moveMeetings", "MoveMeetings"},
};

// The body of route `name` in routes.ts as an object literal: the type of
// its `body` parameter, or, for `{ body: { a, b } }`, the listed parameters.
std::optional<std::string> route_body(const std::string& source, std::string_view name) {
    const auto at = source.find("\n  " + std::string(name) + ": (");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t open = source.find('(', at);
    const std::size_t close = past_brackets(source, open);
    const std::string params = "{" + source.substr(open + 1, close - open - 2) + "}";
    const auto listed_params = members(params);
    if (const auto body = listed_params.find("body"); body != listed_params.end()) {
        std::string type = body->second.type;
        if (const auto eq = type.rfind(" = "); eq != std::string::npos) type.resize(eq);  // a default value
        return inline_literal(type);
    }
    const auto shorthand = source.find("{ body: {", close);
    if (shorthand == std::string::npos) return std::nullopt;
    const std::size_t inner = source.find('{', shorthand + 1);
    const std::string keys = source.substr(inner + 1, past_brackets(source, inner) - inner - 2);
    std::string literal = "{";
    // Named: the parts are views into it, and a temporary in the loop's
    // range would be gone before the first part is read.
    const std::string parts = std::regex_replace(keys, std::regex(","), "|");
    for (std::string_view key : union_parts(parts)) {
        const auto p = listed_params.find(std::string(key));
        if (p == listed_params.end()) return std::nullopt;
        literal += std::string(key) + (p->second.optional ? "?" : "") + ": " + p->second.type + "; ";
    }
    return literal + "}";
}

TEST(ApiTypes, RequestBodiesWrittenAtTheRouteNameTheKeysAndTypesOfTheForm) {
    const std::string types = without_comments(read_text(types_ts()));
    const std::string source = without_comments(read_text(routes_ts()));
    const auto tables = all_forms();
    for (const auto& [route, record] : route_bodies) {
        SCOPED_TRACE(std::string(route));
        const auto f = std::find_if(tables.begin(), tables.end(), [&](const FieldTable& t) { return t.record == record; });
        ASSERT_NE(f, tables.end()) << record;
        const auto body = route_body(source, route);
        ASSERT_TRUE(body) << route << " in routes.ts has no body this test can read";
        compare(*f, *body, types, "routes.ts " + std::string(route));
    }
}

// types.ts writes Block as `{ id; type } & ( | { type: "a" | "b"; ... } | ... )`:
// each alternative, with the shared part, against the kinds it names.
TEST(ApiTypes, EachBlockKindOfTheFrontEndNamesTheKeysAndTypesOfItsForm) {
    const std::string source = without_comments(read_text(types_ts()));
    const auto at = source.find("export type Block = ");
    ASSERT_NE(at, std::string::npos) << "types.ts has no Block";
    const std::size_t shared_open = source.find('{', at);
    const std::size_t shared_end = past_brackets(source, shared_open);
    const std::string shared = source.substr(shared_open + 1, shared_end - shared_open - 2);
    const std::size_t open = source.find('(', shared_end);
    const std::string alternatives = source.substr(open + 1, past_brackets(source, open) - open - 2);
    const auto forms = block_forms(std::make_index_sequence<std::variant_size_v<domain::minutes::BlockContent::Variant>>{});
    Keys seen;
    for (std::string_view alternative : union_parts(alternatives)) {
        ASSERT_TRUE(alternative.starts_with('{')) << alternative;
        const auto own = members(alternative);
        const auto type = own.find("type");
        ASSERT_NE(type, own.end()) << alternative;
        // The alternative with the shared keys, its "type" as its own.
        std::string literal = "{" + shared + ";" + std::string(alternative.substr(1));
        for (std::string_view tag : union_parts(type->second.type)) {
            const std::string name(tag.substr(1, tag.size() - 2));
            const auto f = forms.find(name);
            EXPECT_NE(f, forms.end()) << "types.ts has a block kind \"" << name << "\" the C++ forms lack";
            if (f == forms.end()) continue;
            seen.insert(name);
            compare(f->second, literal, source, "Block " + name);
        }
    }
    for (const auto& [tag, f] : forms) EXPECT_TRUE(seen.contains(tag)) << "types.ts's Block lacks the kind " << tag;
}

TEST(ApiTypes, EveryFormIsComparedOrKnownToStayInTheBackEnd) {
    for (const FieldTable& f : all_forms()) {
        const int places = int(front_end_name.contains(f.record)) + int(back_end_only.contains(f.record)) +
                           int(inline_at_the_route.contains(f.record));
        EXPECT_EQ(places, 1) << f.record << ": name its front-end interface, or list it as back-end only or as written at its route";
    }
    for (const auto& [record, ts] : front_end_name) {
        bool known = false;
        for (const FieldTable& f : all_forms()) known = known || f.record == record;
        EXPECT_TRUE(known) << record << " is not a form of this test";
    }
}

// A form added to the domain library, the local API or the helper's replies
// without a row here would go unchecked.
TEST(ApiTypes, TheTestKnowsEveryRecordOfTheDomainLibraryAndTheLocalApi) {
    const char* source = std::getenv("KELVARY_SOURCE_DIR");
    const fs::path root = source ? fs::path(source) : fs::path(__FILE__).parent_path() / "../../..";
    // The tagged unions: types.ts writes each as a union of literals keyed by
    // "type", which this test does not read.
    std::set<std::string> known = {"AskScope", "AskStep", "AssistOp", "BlockContent", "ServerEvent", "Task", "Undo"};
    for (const FieldTable& f : all_forms()) known.emplace(f.record);
    const std::regex name_line(R"re(static constexpr std::string_view name = "([A-Za-z]+)";|\nKELVARY_FORM\(([A-Za-z]+),)re");
    std::size_t found = 0;
    for (const char* folder : {"libs/domain", "libs/server/forms", "libs/helper_client"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            if (entry.path().extension() != ".h") continue;
            const std::string text = read_text(entry.path());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), name_line); it != std::sregex_iterator(); ++it) {
                const std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
                EXPECT_TRUE(known.contains(name)) << name << " in " << entry.path();
                ++found;
            }
        }
    }
    EXPECT_GT(found, 100u) << "the scan found too few records under " << root;
}

TEST(ApiTypes, TheReaderOfTypeScriptFindsKeysOfNestedLiteralsAndOptionalKeys) {
    const std::string source = R"(
export interface A {
  one: string;
  two?: { inner: number; other: string }[];
  // gone: string;
  three: (number | null)[];
  four: { x: number; y: number };
}
)";
    EXPECT_EQ(keys_of(*literal_at(without_comments(source), "A")), (Keys{"four", "one", "three", "two"}));
    EXPECT_EQ(keys_of(*literal_at(source, "A.two")), (Keys{"inner", "other"}));
    EXPECT_EQ(keys_of(*literal_at(source, "A.four")), (Keys{"x", "y"}));
    EXPECT_FALSE(literal_at(source, "A.one"));
    EXPECT_FALSE(literal_at(source, "B"));
}

}  // namespace
