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
#include "domain/json/read.h"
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

struct FieldTable {
    std::string_view record;  // the field table's name
    Keys keys;
};

template <class T>
FieldTable form() {
    FieldTable out{domain::json::Record<T>::name, {}};
    domain::json::detail::for_each_field<T>([&](const auto& f, std::size_t) { out.keys.emplace(f.key); });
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
        form<sf::GuessAnswer>(),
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
// PermissionKind; types.ts has no interface of theirs to compare.
const std::set<std::string_view> inline_at_the_route = {
    "ActionBatch",   "ApplyChangeSet", "CalendarRange", "CliStatus",      "DeleteMeetingQuery", "DueRange",
    "ExportResult",  "ImportSpeechModel", "MeetingFilter", "MergeSpeakers", "Permission",      "ProposalEdit",
    "RejectProposals", "RenameSpeaker", "RetiredModel",  "RetryAsk",       "RevertCorrection",  "SearchQuery",
    "UpdateMinutes", "UpdateSegment", "Permissions",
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

// The keys of the object literal `{ ... }` and the type text of each.
std::map<std::string, std::string> members(std::string_view literal) {
    std::map<std::string, std::string> out;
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
        if (i < end && literal[i] == '?') ++i;
        if (i >= end || literal[i] != ':') continue;
        const std::size_t type_start = ++i;
        while (i < end && literal[i] != ';' && literal[i] != ',' && literal[i] != '\n') {
            if (literal[i] == '{' || literal[i] == '[' || literal[i] == '(') i = past_brackets(literal, i);
            else ++i;
        }
        out[std::move(key)] = std::string(literal.substr(type_start, i - type_start));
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
    std::string_view type = it->second;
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
        const Keys ts = keys_of(*literal);
        Keys missing, extra;
        for (const auto& k : f.keys) {
            if (!ts.contains(k)) missing.insert(k);
        }
        for (const auto& k : ts) {
            if (!f.keys.contains(k)) extra.insert(k);
        }
        EXPECT_TRUE(missing.empty() && extra.empty())
            << name->second << " lacks {" << listed(missing) << "} and has {" << listed(extra)
            << "} beyond the C++ form";
    }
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
