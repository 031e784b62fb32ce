/*
 * Fixes the JSON of the settings in both directions: the exact text that write_body makes from a
 * SettingsView or a list of models, and the UpdateSettings that read_body makes from a patch.
 * Written text is compared byte for byte, so key order and explicit nulls are part of what is
 * checked. In a patch, a top-level key that is absent or null leaves its member empty, while a
 * section that is present must bring all its required values. Values are compared as sent, since
 * tidying them is not part of reading.
 */
#include "server/forms/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "domain/settings/clean.h"
#include "server/forms/error_body.h"
#include "server/forms/request.h"
#include "server/tests/settings_json.h"

namespace {

using namespace server::forms;
namespace ds = domain::settings;
using domain::ask::AskScope;

// The expected text comes from the shared test header, so a new settings key or a changed default
// has to be entered there as well.
constexpr std::string_view default_view = server::testkit::default_settings_json;

TEST(SettingsForms, ViewOfTheDefaultsShowsEveryKey) {
    EXPECT_EQ(write_body(SettingsView::defaults()), default_view);
}

TEST(SettingsForms, ViewOfConfiguredServices) {
    // Starts from the default state and overrides parts of it. What is not set here, such as the
    // local model, the speech language and the "ask" scene, shows up in the expected text with its
    // default.
    SettingsView s;
    s.onboarded = true;
    // The members are given by position, in the order in which the expected JSON lists them. The
    // key has 13 characters, enough for a hint, so the view shows its last four, "6789".
    ds::ModelService hosted{"s1", "deepseek", "DeepSeek", ds::LlmProtocol::openai, "https://api.deepseek.com",
                            std::nullopt, std::nullopt,
                            {{"deepseek-chat", std::nullopt, {}, std::nullopt},
                             {"deepseek-reasoner", "推理", {"low", "high"}, "high"}},
                            true, ds::key_hint("sk-0123456789")};
    // A service run through a command line tool: it has "cli" and "command" but an empty base URL,
    // no models and no key, so "keyHint" is written as null.
    ds::ModelService agent{"s2", "codex", "Codex", ds::LlmProtocol::anthropic, "", ds::CliTool::codex,
                           "codex --yolo", {}, false, std::nullopt};
    s.llm.services = {hosted, agent};
    s.llm.scenes.minutes = ds::ModelChoice{"s1", "deepseek-chat", std::nullopt};
    s.llm.scenes.quick = ds::ModelChoice{"s1", "deepseek-reasoner", "low"};
    s.speech.engine = ds::SpeechEngine::cloud;
    // This key has 11 characters, one short of what a hint needs. The view therefore says
    // "hasKey":true together with "keyHint":null, which shows that the two are independent.
    s.speech.services = {{"c1", "groq", "Groq", "https://api.groq.com/openai/v1", "whisper-large-v3", true,
                          ds::key_hint("gsk_1234567")}};
    s.speech.cloud_service = "c1";
    s.recording = {false, true, 0};
    // The line break and the quotes have to be escaped in the output, while the Chinese text is
    // written as plain UTF-8.
    s.minutes = {"zh", false, true, "简洁\n\"要点\""};
    s.calendar = {true, {"cal-1", "cal-2"}};
    s.obsidian = {"/Users/me/Vault", "会议/纪要", true, false};
    // A scope is written as a tagged object with "type" first, followed by the keys of its
    // variant.
    s.mcp.scope = AskScope{AskScope::Folder{"f1"}};
    s.vocabulary = {"Kelvary", "张三"};
    s.user_name = "李四";
    s.appearance = ds::Appearance::dark;
    s.check_updates = false;

    // The neighbouring raw literals join into one string. In a raw literal \n is a backslash and
    // an "n", which is the escape the writer has to produce and not a real line break.
    EXPECT_EQ(
        write_body(s),
        R"({"onboarded":true,"llm":{"services":[)"
        R"({"id":"s1","provider":"deepseek","name":"DeepSeek","protocol":"openai","baseUrl":"https://api.deepseek.com","cli":null,"command":null,)"
        R"("models":[{"id":"deepseek-chat","name":null,"efforts":[],"defaultEffort":null},{"id":"deepseek-reasoner","name":"推理","efforts":["low","high"],"defaultEffort":"high"}],)"
        R"("hasKey":true,"keyHint":"6789"},)"
        R"({"id":"s2","provider":"codex","name":"Codex","protocol":"anthropic","baseUrl":"","cli":"codex","command":"codex --yolo","models":[],"hasKey":false,"keyHint":null}],)"
        R"("scenes":{"minutes":{"serviceId":"s1","model":"deepseek-chat","effort":null},"ask":null,"quick":{"serviceId":"s1","model":"deepseek-reasoner","effort":"low"}}},)"
        R"("speech":{"engine":"cloud","localModel":"firered-asr2","language":"auto","services":[)"
        R"({"id":"c1","provider":"groq","name":"Groq","baseUrl":"https://api.groq.com/openai/v1","model":"whisper-large-v3","hasKey":true,"keyHint":null}],"cloudService":"c1"},)"
        R"("recording":{"system":false,"mic":true,"autoStopSilenceMin":0},)"
        R"("minutes":{"language":"zh","autoGenerate":false,"liveOutline":true,"instruction":"简洁\n\"要点\""},)"
        R"("calendar":{"enabled":true,"hiddenCalendarIds":["cal-1","cal-2"]},)"
        R"("obsidian":{"vault":"/Users/me/Vault","folder":"会议/纪要","autoExport":true,"includeTranscript":false},)"
        R"("mcp":{"scope":{"type":"folder","folderId":"f1"}},"vocabulary":["Kelvary","张三"],"userName":"李四","appearance":"dark","checkUpdates":false})");
}

TEST(SettingsForms, KeyHints) {
    struct Case {
        std::string key;
        std::optional<std::string> hint;
    };
    // A hint is the last four characters, given from 12 characters up. The last key has 14
    // characters but 36 bytes; cutting by bytes would split a Chinese character, as each takes
    // three.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"12345678901", std::nullopt},  // 11 characters
        {"123456789012", "9012"},
        {"sk-会议纪要密钥一二三四五", "二三四五"},  // characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(ds::key_hint(c.key), c.hint) << c.key;
}

TEST(SettingsForms, ModelsAnswer) {
    // A missing name or default effort is written as null; the key is not left out.
    const std::vector<LlmModel> models = {{"gpt-x", "GPT X", {"minimal", "high"}, "minimal"},
                                          {"m2", std::nullopt, {}, std::nullopt}};
    EXPECT_EQ(write_body(models),
              R"([{"id":"gpt-x","name":"GPT X","efforts":["minimal","high"],"defaultEffort":"minimal"},)"
              R"({"id":"m2","name":null,"efforts":[],"defaultEffort":null}])");
    // No models gives an empty list, not null.
    EXPECT_EQ(write_body(std::vector<LlmModel>{}), "[]");
}

// In member order: system sound on, microphone off, and 5 for "autoStopSilenceMin".
const ds::RecordingSettings quiet{true, false, 5};

TEST(SettingsForms, PatchReading) {
    struct Case {
        std::string body;
        std::optional<UpdateSettings> expected;  // nullopt: 400
    };
    // Each expected patch starts empty and sets just what its rows send, so the comparison also
    // shows that the other members stayed empty.
    UpdateSettings recording_only;
    recording_only.recording = quiet;
    UpdateSettings zero_stop;
    zero_stop.recording = ds::RecordingSettings{true, true, 0};
    // The largest 32-bit unsigned value; the table also sends 4294967296, which is refused.
    UpdateSettings max_stop;
    max_stop.recording = ds::RecordingSettings{true, true, 4294967295u};
    // One scene is chosen and the other two stay empty. The rows that expect this value show that
    // a missing "ask" and a null one read alike.
    UpdateSettings minutes_scene;
    minutes_scene.llm_scenes = ds::LlmScenes{ds::ModelChoice{"s", "m", std::nullopt}, std::nullopt, std::nullopt};
    // The vault is the one optional value of this section, so an object may omit it. The array
    // form has to hold its place with null.
    UpdateSettings no_vault;
    no_vault.obsidian = ds::ObsidianSettings{std::nullopt, "a/b", false, true};
    UpdateSettings meeting_scope;  // refused later by the settings service, not here
    meeting_scope.mcp = ds::McpSettings{AskScope{AskScope::Meeting{"m1"}}};
    UpdateSettings cloud;
    cloud.speech = UpdateSpeech{ds::SpeechEngine::cloud, "sense", "zh", std::nullopt};
    UpdateSettings dark;
    dark.appearance = ds::Appearance::dark;
    UpdateSettings onboarded;
    onboarded.onboarded = true;
    UpdateSettings named;
    named.user_name = "  张  三 ";  // cleaned by the service, read as sent
    // The blank entry and the two that differ only in spacing all survive reading, so nothing is
    // trimmed, dropped or merged at this stage.
    named.vocabulary = std::vector<std::string>{" a  b ", "", "a b"};

    // One bad value anywhere refuses the whole patch. Enum words have to match exactly, so "Dark"
    // fails. A key that is not listed is skipped whatever its type, as with "services":5 inside
    // "speech". In the array form "recording" is the fourth of twelve keys, hence the three nulls
    // before it, and a thirteenth value is refused.
    const std::vector<Case> cases = {
        {"{}", UpdateSettings{}},
        {R"({"recording":null,"speech":null,"userName":null})", UpdateSettings{}},
        {R"({"recording":{"system":true,"mic":false,"autoStopSilenceMin":5}})", recording_only},
        {R"({"recording":{"mic":false,"y":[1],"autoStopSilenceMin":5,"system":true},"x":{"deep":1}})",
         recording_only},  // unlisted keys passed over at both levels
        {R"({"recording":[true,false,5]})", recording_only},
        {R"({"recording":[true,false]})", std::nullopt},  // a section needs all its values
        {R"({"recording":{"system":true,"mic":false}})", std::nullopt},
        {R"({"recording":{"system":true,"mic":true,"autoStopSilenceMin":0}})", zero_stop},
        {R"({"recording":{"system":true,"mic":true,"autoStopSilenceMin":4294967295}})", max_stop},
        {R"({"recording":{"system":true,"mic":true,"autoStopSilenceMin":4294967296}})", std::nullopt},
        {R"({"recording":{"system":true,"mic":true,"autoStopSilenceMin":-1}})", std::nullopt},
        {R"({"recording":{"system":true,"mic":true,"autoStopSilenceMin":1.5}})", std::nullopt},
        {R"({"recording":{"system":"true","mic":true,"autoStopSilenceMin":1}})", std::nullopt},
        {R"({"llmScenes":{"minutes":{"serviceId":"s","model":"m"}}})", minutes_scene},
        {R"({"llmScenes":{"minutes":{"serviceId":"s","model":"m","effort":null},"ask":null}})", minutes_scene},
        {R"({"llmScenes":{"minutes":["s","m",null]}})", minutes_scene},
        {R"({"llmScenes":{"minutes":["s","m"]}})", std::nullopt},
        {R"({"llmScenes":{"minutes":{"model":"m"}}})", std::nullopt},
        {R"({"obsidian":{"folder":"a/b","autoExport":false,"includeTranscript":true}})", no_vault},
        {R"({"obsidian":[null,"a/b",false,true]})", no_vault},
        {R"({"obsidian":{"vault":"/v","autoExport":false,"includeTranscript":true}})", std::nullopt},
        {R"({"mcp":{"scope":{"meetingId":"m1","type":"meeting"}}})", meeting_scope},
        {R"({"mcp":{"scope":{"type":"everything"}}})", std::nullopt},
        {R"({"mcp":{}})", std::nullopt},
        {R"({"speech":{"engine":"cloud","localModel":"sense","language":"zh"}})", cloud},
        {R"({"speech":{"engine":"cloud","localModel":"sense","language":"zh","cloudService":null}})", cloud},
        {R"({"speech":{"engine":"Cloud","localModel":"sense","language":"zh"}})", std::nullopt},
        {R"({"speech":{"engine":"cloud","localModel":"sense"}})", std::nullopt},
        {R"({"speech":{"engine":"cloud","localModel":"sense","language":"zh","services":5}})", cloud},
        {R"({"appearance":"dark"})", dark},
        {R"({"appearance":"Dark"})", std::nullopt},
        {R"({"appearance":"auto"})", std::nullopt},
        {R"({"onboarded":true})", onboarded},
        {R"({"onboarded":"true"})", std::nullopt},
        {R"({"onboarded":1})", std::nullopt},
        {R"({"onboarded":true,"onboarded":true})", std::nullopt},
        {R"({"userName":"  张  三 ","vocabulary":[" a  b ","","a b"]})", named},
        {R"({"vocabulary":"a"})", std::nullopt},
        {R"({"vocabulary":["a",1]})", std::nullopt},
        {R"({"userName":5})", std::nullopt},
        {R"({"llm":{"services":[]}})", UpdateSettings{}},  // services change only through their own routes
        // Array form: every key has "none" as its default, so it may stop anywhere.
        {"[]", UpdateSettings{}},
        {"[true]", onboarded},
        {R"([null,null,null,{"system":true,"mic":false,"autoStopSilenceMin":5}])", recording_only},
        {"[null,null,null,null,null,null,null,null,null,null,null,null]", UpdateSettings{}},
        {"[null,null,null,null,null,null,null,null,null,null,null,null,null]", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = read_body<UpdateSettings>(json_content_type, c.body);
        // The reason is added to the message when the read failed, since error() may be asked for
        // only then. Stopping here also protects the dereferences below.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.body << (r ? "" : "\n" + r.error().reason);
        if (r) {
            EXPECT_EQ(*r, *c.expected) << c.body;
        }
    }
}

TEST(SettingsForms, FullPatch) {
    // Sends all twelve keys together, in the reverse of the order used for the expected value
    // below, so the result cannot depend on the order of the keys.
    const auto r = read_body<UpdateSettings>(
        "application/json; charset=utf-8",
        R"({"checkUpdates":false,"appearance":"light","userName":"王五","vocabulary":["术语"],)"
        R"("mcp":{"scope":{"type":"folder","folderId":"f"}},)"
        R"("obsidian":{"vault":"/v","folder":"x","autoExport":true,"includeTranscript":false},)"
        R"("calendar":{"enabled":true,"hiddenCalendarIds":["c"]},)"
        R"("minutes":{"language":"en","autoGenerate":false,"liveOutline":true,"instruction":"短"},)"
        R"("recording":{"system":false,"mic":false,"autoStopSilenceMin":30},)"
        R"("speech":{"engine":"local","localModel":"m","language":"auto","cloudService":"c1"},)"
        R"("llmScenes":{"ask":{"serviceId":"s","model":"m","effort":"high"}},"onboarded":true})");
    // The message is evaluated only if the assertion fails, so error() is not touched after a
    // successful read.
    ASSERT_TRUE(r) << r.error().reason;
    UpdateSettings expected;
    expected.onboarded = true;
    // The scenes go by position as minutes, ask, quick; the body names "ask", which is the middle
    // one.
    expected.llm_scenes = ds::LlmScenes{std::nullopt, ds::ModelChoice{"s", "m", "high"}, std::nullopt};
    // A cloud service is accepted beside the local engine: reading does not check the two against
    // each other.
    expected.speech = UpdateSpeech{ds::SpeechEngine::local, "m", "auto", "c1"};
    expected.recording = ds::RecordingSettings{false, false, 30};
    expected.minutes = ds::MinutesSettings{"en", false, true, "短"};
    expected.calendar = ds::CalendarSettings{true, {"c"}};
    expected.obsidian = ds::ObsidianSettings{"/v", "x", true, false};
    expected.mcp = ds::McpSettings{AskScope{AskScope::Folder{"f"}}};
    expected.vocabulary = std::vector<std::string>{"术语"};
    expected.user_name = "王五";
    expected.appearance = ds::Appearance::light;
    expected.check_updates = false;
    // Comparing the whole struct catches a value that landed in the wrong member as well as one
    // that was lost.
    EXPECT_EQ(*r, expected);
}

}  // namespace
