#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/id/id.h"
#include "domain/settings/clean.h"
#include "domain/settings/legacy.h"
#include "domain/settings/merge.h"
#include "domain/settings/settings.h"

namespace json = domain::json;
namespace settings = domain::settings;
namespace ask = domain::ask;
using settings::Settings;

namespace {

json::Value parsed(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

constexpr std::string_view default_text =
    R"({"onboarded":false,"llm":{"services":[],"scenes":{"minutes":null,"ask":null,"quick":null}},)"
    R"("speech":{"engine":"local","localModel":"firered-asr2","language":"auto","services":[],"cloudService":null},)"
    R"("recording":{"system":true,"mic":true,"autoStopSilenceMin":10},)"
    R"("minutes":{"language":"auto","autoGenerate":true,"liveOutline":false,"instruction":""},)"
    R"("calendar":{"enabled":false,"hiddenCalendarIds":[]},)"
    R"("obsidian":{"vault":null,"folder":"会议纪要","autoExport":false,"includeTranscript":true},)"
    R"("mcp":{"scope":{"type":"all"}},"vocabulary":[],"userName":"","appearance":"system","checkUpdates":true})";

Settings with(void (*change)(Settings&)) {
    Settings s = Settings::defaults();
    change(s);
    return s;
}

}  // namespace

TEST(SettingsDocument, DefaultsAreWrittenWithEveryKeyInOrder) {
    EXPECT_EQ(settings::to_text(Settings::defaults()), default_text);
    auto back = settings::read(parsed(default_text));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, Settings::defaults());
}

TEST(SettingsDocument, AFullDocumentRoundTrips) {
    Settings s;
    s.onboarded = true;
    s.llm.services.push_back(settings::ModelService{
        "svc-1", "custom", "本地", settings::LlmProtocol::anthropic, "http://127.0.0.1:9/v1", std::nullopt,
        std::nullopt, {settings::LlmModel{"m1", "Model One", {"low", "high"}, "low"}}, true, "abcd"});
    s.llm.services.push_back(settings::ModelService{"svc-2", "claudeCode", "Claude Code", settings::LlmProtocol::openai,
                                                    "", settings::CliTool::claude_code, "claude --x", {}, false,
                                                    std::nullopt});
    s.llm.scenes.minutes = settings::ModelChoice{"svc-1", "m1", std::nullopt};
    s.llm.scenes.quick = settings::ModelChoice{"svc-1", "m1", "low"};
    s.speech.engine = settings::SpeechEngine::cloud;
    s.speech.services.push_back(settings::CloudSpeechService{"c1", "openai", "OpenAI", "https://x", "whisper-1", false,
                                                             std::nullopt});
    s.speech.cloud_service = "c1";
    s.recording.auto_stop_silence_min = 0;
    s.minutes.instruction = " 保留空格 ";
    s.calendar.hidden_calendar_ids = {"a", "b"};
    s.obsidian.vault = "/home/u/vault";
    s.mcp.scope = ask::AskScope{ask::AskScope::Folder{"f1"}};
    s.vocabulary = {"张三", "Kelvary"};
    s.user_name = "李四";
    s.appearance = settings::Appearance::dark;
    s.check_updates = false;

    const std::string text = settings::to_text(s);
    auto back = settings::complete(parsed(text));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    // Strings are written as held, and a choice without effort keeps the key.
    EXPECT_NE(text.find(R"("instruction":" 保留空格 ")"), std::string::npos);
    EXPECT_NE(text.find(R"("minutes":{"serviceId":"svc-1","model":"m1","effort":null})"), std::string::npos);
    EXPECT_NE(text.find(R"("scope":{"type":"folder","folderId":"f1"})"), std::string::npos);
}

// A stored document completed from the defaults: what it reads as, or the
// piece of the refusal that names the offending key or value.
TEST(SettingsDocument, StoredDocumentsAreCompletedFromTheDefaults) {
    struct Case {
        std::string stored;
        std::optional<Settings> expected;
        std::string refusal;  // when `expected` is none
    };
    const Case cases[] = {
        {"{}", Settings::defaults(), ""},
        {R"({"future":1,"other":{"x":[1,2]}})", Settings::defaults(), ""},
        {R"({"recording":{"mic":false}})", with([](Settings& s) { s.recording.mic = false; }), ""},
        {R"({"recording":{"mic":false,"volume":3}})", with([](Settings& s) { s.recording.mic = false; }), ""},
        {R"({"speech":{"engine":"cloud"}})", with([](Settings& s) { s.speech.engine = settings::SpeechEngine::cloud; }),
         ""},
        {R"({"vocabulary":["术语"]})", with([](Settings& s) { s.vocabulary = {"术语"}; }), ""},
        {R"({"obsidian":{"vault":null}})", Settings::defaults(), ""},
        {R"({"obsidian":{"vault":"/v"}})", with([](Settings& s) { s.obsidian.vault = "/v"; }), ""},
        {R"({"mcp":{"scope":{"folderId":"f","type":"folder"}}})",
         with([](Settings& s) { s.mcp.scope = ask::AskScope{ask::AskScope::Folder{"f"}}; }), ""},
        {R"({"mcp":{"scope":{"type":"meeting","meetingId":"m"}}})",
         with([](Settings& s) { s.mcp.scope = ask::AskScope{ask::AskScope::Meeting{"m"}}; }), ""},
        {R"({"llm":{"scenes":{"minutes":{"serviceId":"s","model":"m"}}}})",
         with([](Settings& s) { s.llm.scenes.minutes = settings::ModelChoice{"s", "m", std::nullopt}; }), ""},
        {R"({"llm":{"services":[{"id":"a","provider":"p","name":"n","protocol":"openai","baseUrl":"u","models":[{"id":"m","efforts":[]}],"hasKey":false}]}})",
         with([](Settings& s) {
             s.llm.services = {settings::ModelService{"a", "p", "n", settings::LlmProtocol::openai, "u", std::nullopt,
                                                      std::nullopt, {settings::LlmModel{"m", {}, {}, {}}}, false,
                                                      std::nullopt}};
         }),
         ""},
        // Records given positionally.
        {R"({"recording":[true,false,5]})", with([](Settings& s) {
             s.recording.mic = false;
             s.recording.auto_stop_silence_min = 5;
         }),
         ""},
        {R"({"llm":{"services":[["a","p","n","anthropic","u","codex",null,[["m",null,["high"],"high"]],true,"hint"]]}})",
         with([](Settings& s) {
             s.llm.services = {settings::ModelService{"a", "p", "n", settings::LlmProtocol::anthropic, "u",
                                                      settings::CliTool::codex, std::nullopt,
                                                      {settings::LlmModel{"m", {}, {"high"}, "high"}}, true, "hint"}};
         }),
         ""},
        {R"({"recording":{"autoStopSilenceMin":0}})",
         with([](Settings& s) { s.recording.auto_stop_silence_min = 0; }), ""},
        {R"({"recording":{"autoStopSilenceMin":4294967295}})",
         with([](Settings& s) { s.recording.auto_stop_silence_min = 4294967295u; }), ""},
        {R"({"appearance":{"dark":null}})", with([](Settings& s) { s.appearance = settings::Appearance::dark; }), ""},
        // Refusals.
        {R"({"obsidian":null})", std::nullopt, "expected struct ObsidianSettings"},
        {R"({"recording":"on"})", std::nullopt, "expected struct RecordingSettings"},
        {R"({"recording":[true,false]})", std::nullopt, "invalid length 2"},
        {R"({"recording":[true,false,5,1]})", std::nullopt, "invalid length 4"},
        {R"({"recording":{"autoStopSilenceMin":10.5}})", std::nullopt, "floating point `10.5`, expected u32"},
        {R"({"recording":{"autoStopSilenceMin":-1}})", std::nullopt, "invalid value: integer `-1`, expected u32"},
        {R"({"recording":{"autoStopSilenceMin":4294967296}})", std::nullopt, "expected u32"},
        {R"({"llm":{"scenes":{"minutes":{"serviceId":"s"}}}})", std::nullopt, "missing field `model`"},
        {R"({"llm":{"services":[{"id":"a","provider":"p","name":"n","protocol":"openai","baseUrl":"u","models":[]}]}})",
         std::nullopt, "missing field `hasKey`"},
        {R"({"llm":{"services":[{"id":"a","provider":"p","name":"n","protocol":"openai","baseUrl":"u","hasKey":true}]}})",
         std::nullopt, "missing field `models`"},
        {R"({"llm":{"services":[{"id":"a","provider":"p","name":"n","protocol":"Openai","baseUrl":"u","models":[],"hasKey":true}]}})",
         std::nullopt, "unknown variant `Openai`, expected `openai` or `anthropic`"},
        {R"({"speech":{"engine":"Cloud"}})", std::nullopt, "unknown variant `Cloud`, expected `local` or `cloud`"},
        {R"({"appearance":"midnight"})", std::nullopt, "unknown variant `midnight`, expected one of `system`, `light`, `dark`"},
        {R"({"appearance":{"dark":true}})", std::nullopt, "expected unit"},
        {R"({"appearance":{"dark":null,"light":null}})", std::nullopt, "expected map with a single key"},
        {R"({"userName":null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"vocabulary":"术语"})", std::nullopt, "expected a sequence"},
        {R"({"vocabulary":["a",1]})", std::nullopt, "expected a string"},
        {R"({"onboarded":"yes"})", std::nullopt, "expected a boolean"},
        {R"({"speech":{"cloudService":7}})", std::nullopt, "expected a string"},
        {R"({"mcp":{"scope":{"type":"everything"}}})", std::nullopt, "unknown variant `everything`"},
        {R"({"mcp":{"scope":{"type":"folder"}}})", std::nullopt, "missing field `folderId`"},
        {R"({"mcp":{"scope":null}})", std::nullopt, "expected internally tagged enum AskScope"},
        {R"([])", std::nullopt, "invalid length 0"},
    };
    for (const Case& c : cases) {
        auto got = settings::complete(parsed(c.stored));
        if (c.expected) {
            ASSERT_TRUE(got) << c.stored << ": " << got.error().message;
            EXPECT_EQ(*got, *c.expected) << c.stored;
        } else {
            ASSERT_FALSE(got) << c.stored;
            EXPECT_NE(got.error().message.find(c.refusal), std::string::npos)
                << c.stored << ": " << got.error().message;
        }
    }
}

TEST(SettingsDocument, UnknownKeysAreGoneAfterTheNextWrite) {
    auto got = settings::complete(parsed(R"({"recording":{"volume":3},"future":true})"));
    ASSERT_TRUE(got);
    EXPECT_EQ(settings::to_text(*got), default_text);
}

TEST(SettingsMerge, ObjectsMergeKeyByKeyAndEverythingElseReplaces) {
    struct Case {
        std::string target, patch, expected;
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"c":1,"d":2}})", R"({"b":{"d":3,"e":4}})", R"({"a":1,"b":{"c":1,"d":3,"e":4}})"},
        {R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})"},
        {R"({"a":{"b":1}})", R"({"a":null})", R"({"a":null})"},
        {R"({"a":null})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
        {R"({"a":{"b":1}})", R"({"a":"s"})", R"({"a":"s"})"},
        {R"({"a":1})", R"({})", R"({"a":1})"},
        {R"({"a":1})", R"([1])", R"([1])"},
        {R"(5)", R"({"a":1})", R"({"a":1})"},
        {R"({"a":{"b":{"c":{"d":1}}}})", R"({"a":{"b":{"c":{"e":2}}}})", R"({"a":{"b":{"c":{"d":1,"e":2}}}})"},
    };
    for (const Case& c : cases) {
        json::Value target = parsed(c.target);
        settings::merge_json(target, parsed(c.patch));
        EXPECT_EQ(target, parsed(c.expected)) << c.target << " <- " << c.patch;
    }
}

TEST(SettingsCleaning, VocabularyTermsAreCollapsedBoundedAndUnique) {
    const std::string sixty(60, 'a');
    const std::string sixty_one(61, 'a');
    std::string sixty_han;
    for (int i = 0; i < 60; ++i) sixty_han += "语";
    struct Case {
        std::vector<std::string> terms;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"  张  三 ", "张 三", "", "   "}, {"张 三"}},
        {{"a\tb\nc", "a\u3000b"}, {"a b c", "a b"}},
        {{"Term", "term", "Term"}, {"Term", "term"}},
        {{sixty, sixty_one, sixty_han, sixty_han + "语"}, {sixty, sixty_han}},
        {{"\u00a0x\u2003"}, {"x"}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(settings::clean_vocabulary(c.terms), c.expected);

    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i) many.push_back("t" + std::to_string(i));
    many.insert(many.begin() + 3, "t0");  // a repeat does not take a place
    const auto kept = settings::clean_vocabulary(many);
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.front(), "t0");
    EXPECT_EQ(kept.back(), "t499");
}

TEST(SettingsCleaning, UserNameVaultFolderAndScope) {
    struct NameCase {
        std::string name, expected;
    };
    const NameCase names[] = {
        {"  王   小明  ", "王 小明"}, {"", ""}, {"   ", ""}, {std::string(61, 'x'), ""}, {std::string(60, 'x'), std::string(60, 'x')},
    };
    for (const auto& c : names) EXPECT_EQ(settings::clean_user_name(c.name), c.expected) << c.name;

    EXPECT_EQ(settings::clean_vault(std::nullopt), std::nullopt);
    EXPECT_EQ(settings::clean_vault(std::string(" \t")), std::nullopt);
    EXPECT_EQ(settings::clean_vault(std::string(" /v ")), std::string(" /v "));

    struct FolderCase {
        std::string folder;
        std::optional<std::string> expected;  // none: refused
    };
    const FolderCase folders[] = {
        {" notes /./sub//x", "notes/sub/x"},
        {"会议纪要", "会议纪要"},
        {"", ""},
        {"/./ /", ""},
        {"a/../b", std::nullopt},
        {"a/ .. /b", std::nullopt},
        {"..", std::nullopt},
        {"a/..b/c", "a/..b/c"},
        {"\u3000项目\u3000/ 周会", "项目/周会"},
    };
    for (const auto& c : folders) {
        auto got = settings::clean_obsidian_folder(c.folder);
        if (c.expected) {
            ASSERT_TRUE(got) << c.folder;
            EXPECT_EQ(*got, *c.expected) << c.folder;
        } else {
            ASSERT_FALSE(got) << c.folder;
            EXPECT_EQ(got.error(), "文件夹须位于 Obsidian 仓库内，不能包含「..」");
        }
    }

    EXPECT_TRUE(settings::check_mcp_scope(ask::AskScope{ask::AskScope::All{}}));
    EXPECT_TRUE(settings::check_mcp_scope(ask::AskScope{ask::AskScope::Folder{"f"}}));
    auto refused = settings::check_mcp_scope(ask::AskScope{ask::AskScope::Meeting{"m"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "外部客户端的范围只能是全部会议或某个文件夹");
}

TEST(SettingsCleaning, KeyHintsAddressesAndNames) {
    EXPECT_EQ(settings::key_hint("sk-12345678"), std::nullopt);  // 11 characters
    EXPECT_EQ(settings::key_hint("sk-123456789"), "6789");        // 12
    EXPECT_EQ(settings::key_hint(""), std::nullopt);
    EXPECT_EQ(settings::key_hint("密钥密钥密钥密钥甲乙丙丁"), "甲乙丙丁");
    EXPECT_EQ(settings::key_hint(" abcdefghij "), "hij ");  // not trimmed

    struct UrlCase {
        std::string url, expected;
    };
    const UrlCase urls[] = {
        {" https://api.example.com/v1/ ", "https://api.example.com/v1"},
        {"https://a//", "https://a"},
        {"///", ""},
        {"\u3000http://x/\u00a0", "http://x"},
        {"HTTP://X", "HTTP://X"},
    };
    for (const auto& c : urls) EXPECT_EQ(settings::trim_url(c.url), c.expected) << c.url;

    const UrlCase names[] = {
        {"https://api.example.com:8443/v1", "api.example.com"},
        {"http://127.0.0.2:8080/v1", "127.0.0.2"},
        {"localhost/v1", "localhost"},
        {"https:///v1", "自定义"},
        {"https://:8443/v1", "自定义"},
        // Credentials written into the address are never shown.
        {"https://user:secret@api.example.com:8443/v1", "api.example.com"},
        {"https://user@api.example.com/v1", "api.example.com"},
        {"user:pw@host", "host"},
        {"https://user@/v1", "自定义"},
        // An "@" past the host is not a user's.
        {"https://api.example.com/v1/a@b", "api.example.com"},
    };
    for (const auto& c : names) EXPECT_EQ(settings::name_from_url(c.url), c.expected) << c.url;
}

TEST(SettingsLegacy, ASingleCloudSpeechServiceBecomesAListEntry) {
    settings::LegacySpeechLookup lookup;
    lookup.has_speech_key = [](std::string_view address) { return address == "https://keyed.example/v1/"; };
    lookup.preset_for = [](std::string_view address) -> settings::LegacySpeechLookup::Preset {
        if (address.starts_with("https://api.openai.com")) return {"openai", "OpenAI"};
        return {"custom", "自定义"};
    };

    // Cloud engine, custom address with spaces around it and a trailing "/".
    json::Value doc = parsed(
        R"({"speech":{"engine":"cloud","cloud":{"baseUrl":"  https://asr.example.com:9000/v1/ ","model":" whisper "}}})");
    ASSERT_TRUE(settings::migrate_legacy_speech(doc, lookup));
    const json::Value& speech = doc["speech"];
    EXPECT_FALSE(speech.contains("cloud"));
    ASSERT_EQ(speech["services"].size(), 1u);
    const json::Value& service = speech["services"][0];
    EXPECT_TRUE(domain::id::is_id(service["id"].get<std::string>()));
    EXPECT_EQ(service["provider"], "custom");
    EXPECT_EQ(service["name"], "asr.example.com");
    EXPECT_EQ(service["baseUrl"], "https://asr.example.com:9000/v1/");
    EXPECT_EQ(service["model"], "whisper");
    EXPECT_EQ(service["hasKey"], false);
    EXPECT_TRUE(service["keyHint"].is_null());
    EXPECT_EQ(speech["cloudService"], service["id"]);
    auto read = settings::complete(doc);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->speech.services.size(), 1u);
    EXPECT_EQ(read->speech.engine, settings::SpeechEngine::cloud);

    struct Case {
        std::string stored;
        bool changed;
        std::string expected_speech;  // "speech" afterwards, or "" to skip
    };
    const Case cases[] = {
        // Local engine, no key stored: the old object is just dropped.
        {R"({"speech":{"engine":"local","cloud":{"baseUrl":"https://x/v1","model":"m"}}})", true, R"({"engine":"local"})"},
        // Empty address with the cloud engine: back to local.
        {R"({"speech":{"engine":"cloud","cloud":{"baseUrl":"  ","model":"m"}}})", true, R"({"engine":"local"})"},
        {R"({"speech":{"engine":"cloud","cloud":"weird"}})", true, R"({"engine":"local"})"},
        {R"({"speech":{"engine":"local","cloud":null}})", true, R"({"engine":"local"})"},
        // Nothing to convert.
        {R"({"speech":{"engine":"cloud"}})", false, R"({"engine":"cloud"})"},
        {R"({"speech":"x"})", false, ""},
        {R"([1])", false, ""},
    };
    for (const Case& c : cases) {
        json::Value d = parsed(c.stored);
        EXPECT_EQ(settings::migrate_legacy_speech(d, lookup), c.changed) << c.stored;
        if (!c.expected_speech.empty()) {
            EXPECT_EQ(d["speech"], parsed(c.expected_speech)) << c.stored;
        }
    }

    // Local engine with a key stored for the address, and a preset's address.
    json::Value keyed = parsed(R"({"speech":{"engine":"local","cloud":{"baseUrl":"https://keyed.example/v1/"}}})");
    ASSERT_TRUE(settings::migrate_legacy_speech(keyed, lookup));
    EXPECT_EQ(keyed["speech"]["services"][0]["model"], "");
    EXPECT_EQ(keyed["speech"]["engine"], "local");
    json::Value preset = parsed(R"({"speech":{"engine":"cloud","cloud":{"baseUrl":"https://api.openai.com/v1"}}})");
    ASSERT_TRUE(settings::migrate_legacy_speech(preset, lookup));
    EXPECT_EQ(preset["speech"]["services"][0]["provider"], "openai");
    EXPECT_EQ(preset["speech"]["services"][0]["name"], "OpenAI");
}

TEST(SettingsModelChoice, CompactTextWithEveryKey) {
    EXPECT_EQ((settings::ModelChoice{"s", "m", std::nullopt}.to_json()), R"({"serviceId":"s","model":"m","effort":null})");
    EXPECT_EQ((settings::ModelChoice{"s", "m", "high"}.to_json()), R"({"serviceId":"s","model":"m","effort":"high"})");
    struct Case {
        std::string text;
        std::optional<settings::ModelChoice> expected;
    };
    const Case cases[] = {
        {R"({"serviceId":"s","model":"m"})", settings::ModelChoice{"s", "m", std::nullopt}},
        {R"(["s","m",null])", settings::ModelChoice{"s", "m", std::nullopt}},
        {R"(["s","m"])", std::nullopt},
        {R"({"model":"m"})", std::nullopt},
        {R"({"serviceId":"s","model":"m","effort":1})", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = settings::ModelChoice::from_json(c.text);
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.text;
        }
    }
}

TEST(SettingsModelChoice, PresetModelIdsAreTrimmed) {
    const auto m = settings::preset_model("  gpt-x \t", {"low", "high"});
    EXPECT_EQ(m, (settings::LlmModel{"gpt-x", std::nullopt, {"low", "high"}, std::nullopt}));
}
