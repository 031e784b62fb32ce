/*
 * Tests the settings service against a real database and secrets folder: what a load makes of
 * stored documents, and what a change does to the document, the keys and the event stream. A test
 * usually loads the service through the fixture, calls it, then compares what it returns with the
 * setting rows and with a newly opened secrets store, so a change held only in memory would be
 * noticed. Counting events also empties the queue, so a count covers only what came after the one
 * before. Failure messages are compared in full, because the services build them from the user's
 * input.
 */
#include "app/settings/service.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings/transactions.h"
#include "llm/client.h"
#include "log_capture.h"
#include "settings_fixture.h"
#include "support/testing/http_server.h"

using app::error::Kind;
using app::secrets::KeyMap;
using app::settings::CloudSpeechDraft;
using app::settings::LlmProbe;
using app::settings::ModelServiceDraft;
using app::settings::Settings;
using app::settings::UpdateCloudSpeech;
using app::settings::UpdateModelService;
using app::settings::UpdateSettings;
using app::settings::UpdateSpeech;
using app::testing::expect_error;
using app::testing::LogCapture;
using app::testing::SettingsFixture;
using domain::settings::LlmModel;
using domain::settings::LlmProtocol;
using domain::settings::ModelChoice;
using domain::settings::SpeechEngine;
using Value = nlohmann::json;

namespace {

const std::string key12 = "sk-abcdefgh1234";  // 15 characters, hint "1234"

// Builds an OpenAI-protocol draft under the provider "custom", whose services are named after the
// host of their address. An absent key and a blank one are different inputs to the service, hence
// the optional.
ModelServiceDraft custom_llm(std::string base_url, std::optional<std::string> key = std::nullopt) {
    return ModelServiceDraft{"custom", LlmProtocol::openai, std::move(base_url), std::move(key), std::nullopt};
}

// Parses the saved document. It throws when no row exists or the text is not JSON, so call it only
// after something has written valid settings.
Value stored(const SettingsFixture& f) { return Value::parse(f.row("settings").value()); }

// Setting rows kept aside because their document could not be read.
std::vector<std::string> kept_rows(const SettingsFixture& f) {
    return f.db
        ->read([](app::store::Connection& c) {
            // The dash is part of the pattern, so the live row "settings" never matches. Sorting
            // by key gives callers that take the first row a fixed order.
            return c.query_all("SELECT value FROM setting WHERE key LIKE 'settings.unreadable-%' ORDER BY key",
                               [](const app::store::Row& r) { return r.get<std::string>(0); });
        })
        .value();
}

}  // namespace

// ---- load ---------------------------------------------------------------------------

TEST(SettingsService, WithoutAStoredDocumentTheDefaultsAreUsedAndNothingIsWritten) {
    SettingsFixture f;
    auto& s = f.load();
    EXPECT_EQ(s.get(), Settings::defaults());
    EXPECT_EQ(f.row("settings"), std::nullopt);
    // The fixture subscribes while it is being built, before any load, so an event sent by the
    // load itself would be counted here.
    EXPECT_EQ(f.changes(), 0);
    EXPECT_TRUE(kept_rows(f).empty());
}

TEST(SettingsService, AnUnreadableDocumentIsKeptAsideAndItsServicesSurvive) {
    SettingsFixture f;
    // Configure a service with a key, then spoil the stored document.
    auto& s = f.load();
    const auto id = s.add_service(custom_llm("http://127.0.0.1:7/v1", key12)).value();
    // This works only because adding the service wrote the row; the load before it writes nothing.
    Value doc = stored(f);
    // The text stays valid JSON and only one value is unknown. That is enough for the whole
    // document to be refused, and it takes a different path from text that does not parse.
    doc["appearance"] = "neon";
    const std::string spoiled = doc.dump();
    f.put("settings", spoiled);

    // The capture has to exist before the load, since the warning is logged while loading.
    LogCapture log;
    auto& again = f.load();
    EXPECT_EQ(again.get(), Settings::defaults());
    EXPECT_EQ(log.count(spdlog::level::warn, "设置无法读取，使用默认设置"), 1u);
    EXPECT_EQ(f.row("settings"), spoiled);  // not rewritten by the load
    EXPECT_EQ(kept_rows(f), std::vector<std::string>{spoiled});

    // The next change overwrites the row; the user's services are still in
    // the kept copy and their key is still stored.
    ASSERT_TRUE(again.update(UpdateSettings{.user_name = "Li"}));
    EXPECT_EQ(stored(f)["userName"], "Li");
    // The update above started from the defaults, so the live row no longer lists the service.
    // Only the kept copy still ties the id to its address.
    const Value kept = Value::parse(kept_rows(f).at(0));
    ASSERT_EQ(kept["llm"]["services"].size(), 1u);
    EXPECT_EQ(kept["llm"]["services"][0]["id"], id);
    EXPECT_EQ(f.open_secrets()->snapshot().service_keys.at(id).key, key12);

    // Loading again does not keep the same text twice.
    f.put("settings", spoiled);
    // The update replaced the row, so the spoiled text had to be put back first. Both loads then
    // meet a text that is already kept: a copy per load would give three rows here instead of one.
    f.load();
    f.load();
    EXPECT_EQ(kept_rows(f).size(), 1u);
}

TEST(SettingsService, AStoredTextThatIsNotJsonReadsAsAbsentButIsKept) {
    SettingsFixture f;
    // No service is set up first: with text that does not parse there is nothing to recover, and
    // the test only asks that the text itself is not lost.
    f.put("settings", "{not json");
    auto& s = f.load();
    EXPECT_EQ(s.get(), Settings::defaults());
    EXPECT_EQ(kept_rows(f), std::vector<std::string>{"{not json"});
    EXPECT_EQ(f.changes(), 0);
}

TEST(SettingsService, TheOlderCloudSpeechShapeBecomesOneService) {
    SettingsFixture f;
    // The empty "llm" service list matters: it makes the load write the converted document back.
    // The blanks around the address and the model test trimming.
    f.put("settings", R"({"speech":{"engine":"cloud","cloud":{"baseUrl":"  http://10.0.0.5:9000/v1/ ","model":" m1 "}},
                          "llm":{"services":[],"scenes":{}}})");
    auto& s = f.load();
    const auto speech = s.get().speech;
    // Assertions of this kind end the test at once, which protects the indexing on the next line
    // from an empty list.
    ASSERT_EQ(speech.services.size(), 1u);
    const auto& service = speech.services[0];
    // Conversion trims blanks but keeps the trailing "/", while adding a speech service by hand
    // removes it. The name is the host without its port.
    EXPECT_EQ(service.base_url, "http://10.0.0.5:9000/v1/");
    EXPECT_EQ(service.provider, "custom");
    EXPECT_EQ(service.name, "10.0.0.5");
    EXPECT_EQ(service.model, "m1");
    EXPECT_EQ(speech.cloud_service, service.id);
    EXPECT_EQ(speech.engine, SpeechEngine::cloud);
    // Written back at once, because the document has a service list.
    EXPECT_EQ(stored(f)["speech"]["services"][0]["id"], service.id);
    EXPECT_FALSE(stored(f)["speech"].contains("cloud"));
    EXPECT_EQ(f.changes(), 1);
}

TEST(SettingsService, TheOlderCloudSpeechShapeIsDroppedWhenNothingUsesIt) {
    // The first case has a usable address but the local engine, so nothing needs the service. The
    // second asks for the cloud with a blank address, so no service can be made and the engine has
    // to fall back to local.
    const struct {
        const char* text;
        SpeechEngine engine;
    } cases[] = {
        {R"({"speech":{"engine":"local","cloud":{"baseUrl":"https://api.groq.com/openai/v1","model":"w"}}})",
         SpeechEngine::local},
        {R"({"speech":{"engine":"cloud","cloud":{"baseUrl":"  ","model":"w"}}})", SpeechEngine::local},
    };
    for (const auto& c : cases) {
        // A new fixture per case gives each text its own database and event queue, so one case
        // cannot affect the next.
        SettingsFixture f;
        f.put("settings", c.text);
        const auto speech = f.load().get().speech;
        EXPECT_TRUE(speech.services.empty()) << c.text;
        EXPECT_EQ(speech.engine, c.engine) << c.text;
        EXPECT_EQ(speech.cloud_service, std::nullopt) << c.text;
        EXPECT_EQ(f.changes(), 0) << c.text;  // no service list: not written back
    }
}

TEST(SettingsService, AnOlderLanguageModelDocumentIsConvertedAndItsKeysMoved) {
    SettingsFixture f;
    {
        // The older layout files a key under the address of its service. The inner block ends the
        // life of this secrets object before the load opens its own over the same folder.
        auto secrets = f.open_secrets();
        ASSERT_TRUE(secrets->set(KeyMap::Llm, "http://127.0.0.1:11434/v1", "sk-legacy-0123456789"));
    }
    f.put("settings", R"({"llm":{"provider":"ollama","baseUrl":"http://127.0.0.1:11434/v1","model":"qwen3"}})");
    auto& s = f.load();
    const auto settings = s.get();
    ASSERT_EQ(settings.llm.services.size(), 1u);
    const auto& service = settings.llm.services[0];
    EXPECT_EQ(service.provider, "ollama");
    // The new service has a key only if the conversion looked it up by the old address and filed
    // it under the new service id.
    EXPECT_TRUE(service.has_key);
    EXPECT_EQ(service.key_hint, "6789");
    EXPECT_EQ(settings.llm.scenes.minutes->model, "qwen3");
    EXPECT_EQ(stored(f)["llm"]["services"][0]["id"], service.id);
    EXPECT_EQ(f.changes(), 1);
    // The older key maps are emptied once the document is saved.
    const auto keys = f.open_secrets()->snapshot();
    EXPECT_TRUE(keys.llm.empty());
    EXPECT_EQ(keys.service_keys.size(), 1u);
}

// ---- key hints --------------------------------------------------------------------------

TEST(SettingsService, KeyHintsShowTheLastFourCharactersOfLongKeysOnly) {
    SettingsFixture f;
    auto& s = f.load();
    // The limit lies between these two keys: 11 characters give a key without a hint, as four of
    // them would reveal too much of it, and 12 give the hint "9012". The third key is only blanks
    // and counts as no key.
    const auto short_key = s.add_service(custom_llm("http://127.0.0.1:1/v1", "sk-45678901")).value();  // 11
    const auto long_key = s.add_service(custom_llm("http://127.0.0.1:2/v1", "sk-456789012")).value();  // 12
    const auto no_key = s.add_service(custom_llm("http://127.0.0.1:3/v1", "   ")).value();
    ASSERT_TRUE(s.add_speech_service({"custom", "http://127.0.0.1:4/v1", "m", " sk-speech-key-9876 "}));

    const auto settings = s.get();
    // Services are matched by id, so the test does not depend on the order of the list. The last
    // branch checks that nothing but the third service is left.
    for (const auto& svc : settings.llm.services) {
        if (svc.id == short_key) {
            EXPECT_TRUE(svc.has_key);
            EXPECT_EQ(svc.key_hint, std::nullopt);
        } else if (svc.id == long_key) {
            EXPECT_TRUE(svc.has_key);
            EXPECT_EQ(svc.key_hint, "9012");
        } else {
            EXPECT_EQ(svc.id, no_key);
            EXPECT_FALSE(svc.has_key);
            EXPECT_EQ(svc.key_hint, std::nullopt);
        }
    }
    EXPECT_TRUE(settings.speech.services[0].has_key);
    EXPECT_EQ(settings.speech.services[0].key_hint, "9876");
    // The stored document never carries the flags, nor the keys.
    const std::string row = f.row("settings").value();
    // The flags are worked out from the stored keys, so a copy in the document could disagree with
    // them.
    EXPECT_EQ(row.find("\"hasKey\":true"), std::string::npos);
    EXPECT_EQ(row.find("sk-"), std::string::npos);
}

// ---- update -----------------------------------------------------------------------------

TEST(SettingsService, TheObsidianFolderIsCleanedAndMayNotLeaveTheVault) {
    SettingsFixture f;
    auto& s = f.load();
    // The folder is split at "/", each part is trimmed, and empty parts and "." are dropped: "
    // notes /./sub//x" becomes "notes/sub/x". A vault of blanks becomes no vault.
    const auto done = s.update({.obsidian = domain::settings::ObsidianSettings{"  ", " notes /./sub//x", true, false}});
    ASSERT_TRUE(done) << done.error().debug();
    EXPECT_EQ(done->obsidian.folder, "notes/sub/x");
    EXPECT_EQ(done->obsidian.vault, std::nullopt);
    EXPECT_TRUE(done->obsidian.auto_export);
    EXPECT_FALSE(done->obsidian.include_transcript);
    // Besides checking the one event, this empties the queue, so the later count of zero speaks
    // only for the refused updates.
    EXPECT_EQ(f.changes(), 1);

    const std::string before = f.row("settings").value();
    const domain::ask::AskScope meeting{domain::ask::AskScope::Meeting{"m1"}};
    // Both parts of this patch are invalid, and the folder is the one reported. The update is all
    // or nothing: the vault "/v", which is fine in itself, must not be saved either.
    expect_error(s.update({.obsidian = domain::settings::ObsidianSettings{"/v", "a/../b", false, true},
                           .mcp = domain::settings::McpSettings{meeting}}),
                 Kind::Invalid, "文件夹须位于 Obsidian 仓库内，不能包含「..」");
    expect_error(s.update({.mcp = domain::settings::McpSettings{meeting}}), Kind::Invalid,
                 "外部客户端的范围只能是全部会议或某个文件夹");
    EXPECT_EQ(f.row("settings"), before);
    EXPECT_EQ(s.get().obsidian.folder, "notes/sub/x");
    EXPECT_EQ(f.changes(), 0);

    const domain::ask::AskScope folder{domain::ask::AskScope::Folder{"f1"}};
    EXPECT_EQ(s.update({.mcp = domain::settings::McpSettings{folder}})->mcp.scope, folder);
}

TEST(SettingsService, NamesAndVocabularyAreCleaned) {
    SettingsFixture f;
    auto& s = f.load();
    // A name of 61 characters is dropped whole, not cut to fit.
    EXPECT_EQ(s.update({.user_name = std::string(61, 'a')})->user_name, "");
    EXPECT_EQ(s.update({.user_name = "  Li \t  Lei  "})->user_name, "Li Lei");

    std::vector<std::string> terms;
    // The overlong term is removed before the list is cut to 500. Were it counted, the list would
    // end at "t498" instead of "t499".
    terms.push_back(std::string(61, 'x'));
    for (int i = 0; i < 600; ++i) terms.push_back("t" + std::to_string(i));
    const auto vocabulary = s.update({.vocabulary = terms})->vocabulary;
    ASSERT_EQ(vocabulary.size(), 500u);
    EXPECT_EQ(vocabulary.front(), "t0");
    EXPECT_EQ(vocabulary.back(), "t499");
}

TEST(SettingsService, TheSpeechSectionFallsBackToLocalWithoutAKnownCloudService) {
    SettingsFixture f;
    auto& s = f.load();
    // The first speech service added also becomes the chosen one, which the fallback below relies
    // on.
    const auto cloud = s.add_speech_service({"custom", "http://127.0.0.1:4/v1", "m", std::nullopt}).value();

    auto done = s.update({.speech = UpdateSpeech{SpeechEngine::cloud, "firered-asr2", "zh", cloud}});
    EXPECT_EQ(done->speech.engine, SpeechEngine::cloud);
    EXPECT_EQ(done->speech.language, "zh");
    EXPECT_EQ(f.row("chosenModel"), std::nullopt);  // the model did not change

    // An unknown service id does not fail the update. The engine goes back to local and the
    // earlier choice of service stays, while the other fields are still applied.
    done = s.update({.speech = UpdateSpeech{SpeechEngine::cloud, "qwen3-asr", "en", "no-such-service"}});
    EXPECT_EQ(done->speech.engine, SpeechEngine::local);
    EXPECT_EQ(done->speech.cloud_service, cloud);
    EXPECT_EQ(done->speech.local_model, "qwen3-asr");
    // The row holds JSON, so the quotes are part of the stored text.
    EXPECT_EQ(f.row("chosenModel"), R"("qwen3-asr")");
    EXPECT_EQ(s.chosen_model().value(), std::optional<std::string>("qwen3-asr"));
}

TEST(SettingsService, AnEmptyPatchStillWritesAndAnnounces) {
    SettingsFixture f;
    auto& s = f.load();
    // With no fields set there is nothing to change, yet the row is created and one event is sent.
    // Callers cannot take an event as proof of a difference.
    ASSERT_TRUE(s.update({}));
    EXPECT_EQ(f.changes(), 1);
    EXPECT_EQ(stored(f), domain::settings::to_value(Settings::defaults()));

    // The whole records replace their sections.
    const auto done = s.update({.onboarded = true,
                                .recording = domain::settings::RecordingSettings{false, true, 0},
                                .appearance = domain::settings::Appearance::dark,
                                .check_updates = false});
    EXPECT_TRUE(done->onboarded);
    EXPECT_EQ(done->recording.auto_stop_silence_min, 0u);
    EXPECT_FALSE(done->recording.system);
    EXPECT_EQ(done->appearance, domain::settings::Appearance::dark);
    EXPECT_FALSE(done->check_updates);
    // A restart reads back what was saved.
    EXPECT_EQ(f.load().get(), *done);
}

// Each top-level part of a patch changes the settings: a part the update
// does not copy would be dropped in silence. The table must name every key
// of the patch's field table, so a new part needs a case here.
TEST(SettingsService, EveryPartOfAPatchIsApplied) {
    SettingsFixture f;
    auto& s = f.load();
    // Both ids are needed by the table below: a scene or a speech choice that names an unknown
    // service would be cleaned away, and the case would then look ignored.
    const auto llm = s.add_service(custom_llm("http://127.0.0.1:1/v1")).value();
    const auto cloud = s.add_speech_service({"custom", "http://127.0.0.1:4/v1", "m", std::nullopt}).value();
    namespace ds = domain::settings;
    // Each value must differ from what the settings hold when its turn comes, or the comparison
    // with the earlier state fails. The cases share one database, so changes add up from row to
    // row.
    const std::vector<std::pair<std::string_view, UpdateSettings>> cases = {
        {"onboarded", {.onboarded = true}},
        {"llmScenes", {.llm_scenes = ds::LlmScenes{ModelChoice{llm, "m", std::nullopt}, std::nullopt, std::nullopt}}},
        {"speech", {.speech = UpdateSpeech{SpeechEngine::cloud, "qwen3-asr", "en", cloud}}},
        {"recording", {.recording = ds::RecordingSettings{false, true, 3}}},
        {"minutes", {.minutes = ds::MinutesSettings{"en", false, true, "简短"}}},
        {"calendar", {.calendar = ds::CalendarSettings{true, {"c1"}}}},
        {"obsidian", {.obsidian = ds::ObsidianSettings{"/tmp/vault", "笔记", true, false}}},
        {"mcp", {.mcp = ds::McpSettings{domain::ask::AskScope{domain::ask::AskScope::Folder{"f1"}}}}},
        {"vocabulary", {.vocabulary = std::vector<std::string>{"Kelvary"}}},
        {"userName", {.user_name = "Li"}},
        {"appearance", {.appearance = ds::Appearance::dark}},
        {"checkUpdates", {.check_updates = false}},
    };
    std::set<std::string_view> keys, covered;
    // The keys come from the same field table that describes the patch, so a field added there
    // appears here without an edit to this test.
    domain::json::detail::for_each_field<UpdateSettings>([&](const auto& field, std::size_t) { keys.insert(field.key); });
    for (const auto& [key, patch] : cases) {
        SCOPED_TRACE(std::string(key));
        covered.insert(key);
        // Each load replaces the fixture's service, so references from earlier loads, "s"
        // included, must not be used from here on.
        auto& service = f.load();
        // A copy, since the update changes the service's own settings.
        const Settings before = service.get();
        const auto done = service.update(patch);
        ASSERT_TRUE(done) << done.error().debug();
        EXPECT_NE(*done, before) << "the update ignored \"" << key << "\"";
        EXPECT_EQ(f.load().get(), *done) << "\"" << key << "\" was not saved";
    }
    // Comparing whole sets catches both a field without a case and a case whose key is misspelt.
    EXPECT_EQ(covered, keys) << "every key of UpdateSettings needs a case";
}

TEST(SettingsService, SceneChoicesMustNameAServiceAndAModel) {
    SettingsFixture f;
    auto& s = f.load();
    const auto id = s.add_service(custom_llm("http://127.0.0.1:1/v1")).value();
    // The three choices stand for minutes, ask and quick. An unknown service or a blank model
    // clears only its own scene, and the update still succeeds. The first choice is kept although
    // the service was added without a list of models.
    const auto done = s.update(
        {.llm_scenes = domain::settings::LlmScenes{ModelChoice{id, "m", "high"}, ModelChoice{"gone", "m", std::nullopt},
                                                   ModelChoice{id, " ", std::nullopt}}});
    EXPECT_EQ(done->llm.scenes.minutes, (ModelChoice{id, "m", "high"}));
    EXPECT_EQ(done->llm.scenes.ask, std::nullopt);
    EXPECT_EQ(done->llm.scenes.quick, std::nullopt);
}

TEST(SettingsService, SwitchingToTheCurrentModelWritesNothing) {
    SettingsFixture f;
    auto& s = f.load();
    // This is the default local model, so the call succeeds without creating a row or sending an
    // event, unlike an empty update.
    ASSERT_TRUE(s.switch_model("firered-asr2"));
    EXPECT_EQ(f.row("settings"), std::nullopt);
    EXPECT_EQ(f.changes(), 0);
    ASSERT_TRUE(s.switch_model("qwen3-asr"));
    EXPECT_EQ(stored(f)["speech"]["localModel"], "qwen3-asr");
    // Switching changes the document only. The separate row is written by an update that changes
    // the local model, so the two ways of changing it are not interchangeable.
    EXPECT_EQ(f.row("chosenModel"), std::nullopt);
    EXPECT_EQ(f.changes(), 1);
}

TEST(SettingsService, TheChosenModelRowReadsOnlyAsAString) {
    const struct {
        std::optional<std::string> row;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {R"("qwen3-asr")", "qwen3-asr"},
        {R"(42)", std::nullopt},
        {R"({"id":"x"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SettingsFixture f;
        // With no value given the row is left out altogether, which must read the same as a row of
        // the wrong type: no choice, and not an error.
        if (c.row) f.put("chosenModel", *c.row);
        EXPECT_EQ(f.load().chosen_model().value(), c.expected) << c.row.value_or("(none)");
    }
}

// ---- language-model services -----------------------------------------------------------

TEST(SettingsService, AddingALanguageModelServiceChecksDuplicatesAndAddresses) {
    SettingsFixture f;
    auto& s = f.load();
    // The blanks and the trailing "/" are there for the duplicate check below, which must see the
    // plain address as the same one.
    const auto id = s.add_service(custom_llm(" http://127.0.0.1:8000/v1/ ", key12));
    ASSERT_TRUE(id) << id.error().debug();
    EXPECT_EQ(f.changes(), 1);
    EXPECT_EQ(s.service(*id)->second, key12);

    expect_error(s.add_service(custom_llm("http://127.0.0.1:8000/v1")), Kind::Conflict,
                 "127.0.0.1 已添加，可在列表中修改");
    expect_error(s.add_service(custom_llm("ftp://127.0.0.1/v1")), Kind::Invalid,
                 "接口地址无效：ftp://127.0.0.1/v1，须以 http:// 或 https:// 开头");
    // The scheme is matched in lower case only, and the message quotes the address after trimming.
    expect_error(s.add_service(custom_llm("  HTTP://127.0.0.2/v1 ")), Kind::Invalid,
                 "接口地址无效：HTTP://127.0.0.2/v1，须以 http:// 或 https:// 开头");
    EXPECT_EQ(f.changes(), 0);
    EXPECT_EQ(s.get().llm.services.size(), 1u);

    // Agent services have no address to check.
    const auto agent = s.add_service({"claude-code", LlmProtocol::openai, "", std::nullopt, std::nullopt});
    ASSERT_TRUE(agent);
    // Without an address, an agent service is a duplicate when its provider is already present.
    expect_error(s.add_service({"claude-code", LlmProtocol::openai, "", std::nullopt, std::nullopt}), Kind::Conflict,
                 "Claude Code 已添加，可在列表中修改");
}

TEST(SettingsService, AKeyBelongsToTheAddressItWasGivenFor) {
    SettingsFixture f;
    auto& s = f.load();
    const auto id = s.add_service(custom_llm("http://127.0.0.1:8000/v1", key12)).value();

    // Only a trailing "/": the key stays.
    auto done = s.update_service(id, {.base_url = "http://127.0.0.1:8000/v1/"});
    ASSERT_TRUE(done) << done.error().debug();
    EXPECT_TRUE(done->llm.services[0].has_key);

    // Another address without a new key: the key goes.
    done = s.update_service(id, {.base_url = "http://127.0.0.1:8001/v1"});
    EXPECT_FALSE(done->llm.services[0].has_key);
    // The key must be gone from the store as well, not only hidden by the flag. It would otherwise
    // be sent to an address it was not given for.
    EXPECT_EQ(f.open_secrets()->snapshot().service_keys.count(id), 0u);

    done = s.update_service(id, {.api_key = " sk-new-key-000042 "});
    EXPECT_EQ(done->llm.services[0].key_hint, "0042");
    // An address and a key given together belong together, so the move does not drop this key.
    done = s.update_service(id, {.base_url = "http://127.0.0.1:8002/v1", .api_key = "sk-moved-key-0007"});
    EXPECT_EQ(done->llm.services[0].key_hint, "0007");
    // A blank key removes the stored one, while leaving the field out keeps it, as long as the
    // address stays the same.
    done = s.update_service(id, {.api_key = "  "});
    EXPECT_FALSE(done->llm.services[0].has_key);

    expect_error(s.update_service("missing", {.name = "x"}), Kind::NotFound, "服务不存在或已删除");
    expect_error(s.update_service(id, {.name = " "}), Kind::Invalid, "名称不能为空");
    expect_error(s.update_service(id, {.base_url = "127.0.0.1:8003"}), Kind::Invalid,
                 "接口地址无效：127.0.0.1:8003，须以 http:// 或 https:// 开头");
    // Still the address from the last update that succeeded, so the refused ones changed nothing.
    EXPECT_EQ(s.get().llm.services[0].base_url, "http://127.0.0.1:8002/v1");
}

TEST(SettingsService, RemovingALanguageModelServiceRemovesItsKeyAndChoices) {
    SettingsFixture f;
    auto& s = f.load();
    const auto id = s.add_service(custom_llm("http://127.0.0.1:8000/v1", key12)).value();
    // Giving the service its first models also fills the empty scenes. The ask scene takes "m"
    // with "on", the only effort that model offers.
    ASSERT_TRUE(s.update_service(id, {.models = std::vector{LlmModel{"m", std::nullopt, {"on"}, std::nullopt}}}));
    EXPECT_EQ(s.get().llm.scenes.ask, (ModelChoice{id, "m", "on"}));

    const auto done = s.remove_service(id);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->llm.services.empty());
    // Scenes that pointed at the removed service are emptied, so none is left naming an id that no
    // longer exists.
    EXPECT_EQ(done->llm.scenes, domain::settings::LlmScenes{});
    EXPECT_TRUE(f.open_secrets()->snapshot().service_keys.empty());
    expect_error(s.remove_service(id), Kind::NotFound, "服务不存在或已删除");
}

TEST(SettingsService, AProbeBorrowsTheStoredKeyOnlyForTheSameAddress) {
    SettingsFixture f;
    auto& s = f.load();
    const auto id = s.add_service(custom_llm("http://127.0.0.1:8000/v1", key12)).value();

    // Blanks and a trailing "/" do not make it another address, so the stored key is lent. The
    // probe still uses the address as typed, apart from the blanks.
    auto probe = s.probe_endpoint({id, custom_llm(" http://127.0.0.1:8000/v1/ ")});
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->key, key12);
    EXPECT_EQ(probe->base_url, "http://127.0.0.1:8000/v1/");
    EXPECT_EQ(probe->model, "");
    // Only the port differs, and that is enough to withhold the key.
    EXPECT_EQ(s.probe_endpoint({id, custom_llm("http://127.0.0.1:9000/v1")})->key, std::nullopt);
    // A blank key in the draft counts as given: the probe gets an empty key, not the stored one,
    // so a user can test without a key.
    EXPECT_EQ(s.probe_endpoint({id, custom_llm("http://127.0.0.1:8000/v1", "  ")})->key, "");
    // An unknown id with a draft is ignored.
    EXPECT_EQ(s.probe_endpoint({"missing", custom_llm("http://127.0.0.1:8000/v1")})->key, std::nullopt);

    // An agent is run as a command-line tool, so the probe names the tool and needs neither id nor
    // address.
    const auto agent = s.probe_endpoint({std::nullopt, ModelServiceDraft{"codex", LlmProtocol::openai, "", {}, {}}});
    EXPECT_EQ(agent->cli, domain::settings::CliTool::codex);

    // Without a draft the service is probed as saved. With neither a draft nor a known id there is
    // nothing to probe, which is reported as not found.
    const auto stored_probe = s.probe_endpoint({id, std::nullopt});
    EXPECT_EQ(stored_probe->base_url, "http://127.0.0.1:8000/v1");
    EXPECT_EQ(stored_probe->key, key12);
    expect_error(s.probe_endpoint({"missing", std::nullopt}), Kind::NotFound, "服务不存在或已删除");
    expect_error(s.probe_endpoint({}), Kind::NotFound, "服务不存在或已删除");
}

TEST(SettingsService, AProbedServiceListsItsModelsWithItsStoredKey) {
    support::testing::HttpServer server([](support::testing::Connection& c) {
        // The second entry carries only an id, so listing must not depend on the other fields.
        c.reply(200, "application/json", R"({"data":[{"id":"chat-a","object":"model"},{"id":"chat-b"}]})");
    });
    SettingsFixture f;
    auto& s = f.load();
    const auto id = s.add_service(custom_llm(server.url("/v1"), key12)).value();

    // The result goes to the client unchanged, which shows that a probe yields a complete client
    // configuration, key included.
    const auto config = s.probe_endpoint({id, std::nullopt});
    ASSERT_TRUE(config);
    auto client = llm::client::Client::create(*config);
    ASSERT_TRUE(client);
    const auto models = (*client)->list_models();
    ASSERT_TRUE(models) << models.error().message();
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ((*models)[0].id, "chat-a");
    const auto requests = server.requests();
    // One request must be enough. The path is the service's "/v1" followed by "/models".
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/models");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + key12);
}

// ---- cloud speech services -------------------------------------------------------------

TEST(SettingsService, AddingCloudSpeechServicesChecksAddressesAndNamesThem) {
    SettingsFixture f;
    auto& s = f.load();
    for (const std::string bad : {"HTTPS://127.0.0.1/v1", "ftp://127.0.0.1/v1", "127.0.0.1/v1", ""}) {
        // Each address is wrapped in blanks and given an extra "/", yet the message must quote it
        // bare, so cleaning comes before the check. The empty one is reduced from "/" to nothing.
        expect_error(s.add_speech_service({"custom", " " + bad + "/ ", "m", std::nullopt}), Kind::Invalid,
                     "接口地址无效：" + bad + "，须以 http:// 或 https:// 开头");
    }
    EXPECT_EQ(f.changes(), 0);

    const auto first = s.add_speech_service({"custom", " http://127.0.0.1:5000/v1/ ", " m1 ", " sk-speech-0001 "});
    ASSERT_TRUE(first) << first.error().debug();
    auto settings = s.get();
    // This refers into the local copy, so it may be read only until that copy is replaced further
    // down.
    const auto& service = settings.speech.services.at(0);
    EXPECT_EQ(service.base_url, "http://127.0.0.1:5000/v1");
    EXPECT_EQ(service.provider, "custom");
    EXPECT_EQ(service.name, "127.0.0.1");
    EXPECT_EQ(service.model, "m1");
    EXPECT_EQ(settings.speech.cloud_service, *first);
    EXPECT_EQ(settings.speech.engine, SpeechEngine::local);  // the engine is the user's choice
    EXPECT_EQ(s.cloud_speech(service),
              (app::settings::CloudSpeechTarget{"http://127.0.0.1:5000/v1", "m1", "sk-speech-0001"}));

    expect_error(s.add_speech_service({"custom", "http://127.0.0.1:5000/v1/", "m2", std::nullopt}), Kind::Conflict,
                 "127.0.0.1 已添加，可在列表中修改");

    const auto groq = s.add_speech_service({"groq", "http://127.0.0.1:5001/v1", "w", std::nullopt}).value();
    // Provider names are case-sensitive: "Groq" is not the known "groq", so it becomes "custom"
    // and is named after its host.
    const auto unknown = s.add_speech_service({"Groq", "http://127.0.0.2:5002/v1", "w", std::nullopt}).value();
    settings = s.get();
    // Only the first service is chosen automatically; later ones leave the choice alone.
    EXPECT_EQ(settings.speech.cloud_service, *first);
    EXPECT_EQ(settings.speech.services[1].id, groq);
    EXPECT_EQ(settings.speech.services[1].provider, "groq");
    EXPECT_EQ(settings.speech.services[1].name, "Groq");
    EXPECT_EQ(settings.speech.services[2].id, unknown);
    EXPECT_EQ(settings.speech.services[2].provider, "custom");
    EXPECT_EQ(settings.speech.services[2].name, "127.0.0.2");
}

TEST(SettingsService, ChangingACloudSpeechServiceChecksItsNewAddress) {
    SettingsFixture f;
    auto& s = f.load();
    const auto a = s.add_speech_service({"custom", "http://127.0.0.1:5000/v1", "m", "sk-speech-aaaa"}).value();
    s.add_speech_service({"custom", "http://127.0.0.1:5001/v1", "m", std::nullopt}).value();
    // Discards the events of the two additions, so the refused changes below can be checked
    // against zero.
    f.changes();

    expect_error(s.update_speech_service(a, {.base_url = " http://127.0.0.1:5001/v1/ "}), Kind::Conflict,
                 "该地址已添加");
    expect_error(s.update_speech_service(a, {.base_url = "file:///etc/passwd"}), Kind::Invalid,
                 "接口地址无效：file:///etc/passwd，须以 http:// 或 https:// 开头");
    expect_error(s.update_speech_service("missing", {.model = "x"}), Kind::NotFound, "服务不存在或已删除");
    EXPECT_EQ(f.changes(), 0);

    // Its own address again is fine; the model is trimmed.
    auto done = s.update_speech_service(a, {.base_url = "http://127.0.0.1:5000/v1/", .model = " m2 "});
    ASSERT_TRUE(done) << done.error().debug();
    EXPECT_EQ(done->speech.services[0].model, "m2");
    EXPECT_TRUE(done->speech.services[0].has_key);

    // A new address without a key shows no key; the old one is left stored.
    done = s.update_speech_service(a, {.base_url = "https://127.0.0.1:5002/v1"});
    EXPECT_FALSE(done->speech.services[0].has_key);
    // Speech keys are filed by address and not by service id, so moving the service only stops it
    // from finding the old key.
    EXPECT_EQ(f.open_secrets()->get(KeyMap::Speech, "http://127.0.0.1:5000/v1"), "sk-speech-aaaa");
    done = s.update_speech_service(a, {.api_key = "sk-speech-bbbb"});
    EXPECT_EQ(done->speech.services[0].key_hint, "bbbb");
    EXPECT_TRUE(done->speech.services[0].has_key);
    done = s.update_speech_service(a, {.api_key = ""});
    EXPECT_FALSE(done->speech.services[0].has_key);
}

TEST(SettingsService, RemovingTheChosenCloudSpeechServiceChoosesTheFirstLeft) {
    SettingsFixture f;
    auto& s = f.load();
    const auto a = s.add_speech_service({"custom", "http://127.0.0.1:5000/v1", "m", "sk-speech-aaaa"}).value();
    const auto b = s.add_speech_service({"custom", "http://127.0.0.1:5001/v1", "m", std::nullopt}).value();
    const auto c = s.add_speech_service({"custom", "http://127.0.0.1:5002/v1", "m", std::nullopt}).value();
    // The cloud engine is set explicitly because adding a service leaves it local. Without this,
    // the later checks of the engine would prove nothing.
    ASSERT_TRUE(s.update({.speech = UpdateSpeech{SpeechEngine::cloud, "firered-asr2", "auto", a}}));

    auto done = s.remove_speech_service(a);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->speech.cloud_service, b);
    EXPECT_EQ(done->speech.engine, SpeechEngine::cloud);
    // Removing a service deletes the key of its address, unlike moving it to another address.
    EXPECT_EQ(f.open_secrets()->get(KeyMap::Speech, "http://127.0.0.1:5000/v1"), std::nullopt);

    // Removing a service that is not the chosen one must leave the choice as it is.
    ASSERT_TRUE(s.remove_speech_service(c));
    EXPECT_EQ(s.get().speech.cloud_service, b);
    done = s.remove_speech_service(b);
    EXPECT_EQ(done->speech.cloud_service, std::nullopt);
    // With no service left the cloud engine could not work, so the engine returns to local.
    EXPECT_EQ(done->speech.engine, SpeechEngine::local);
    expect_error(s.remove_speech_service(b), Kind::NotFound, "服务不存在或已删除");
}

// ---- failed commits -----------------------------------------------------------------------

TEST(SettingsService, AFailedCommitLeavesSettingsAndKeysAsTheyWere) {
    SettingsFixture f;
    auto& s = f.load();
    // Both services start with a key, so the calls below have keys to replace or delete, and the
    // two ways of filing keys are both covered.
    const auto llm = s.add_service(custom_llm("http://127.0.0.1:8000/v1", "sk-old-llm-key-01")).value();
    const auto speech = s.add_speech_service({"custom", "http://127.0.0.1:5000/v1", "m", "sk-old-speech-01"}).value();
    const auto before = s.get();
    const auto keys_before = f.open_secrets()->snapshot();
    const std::string row_before = f.row("settings").value();
    f.changes();
    // This has to follow the setup, because from here on no settings can be saved.
    f.fail_commits();

    // Between them these calls add, replace and remove keys of both kinds before the commit fails,
    // so each has its own key change to undo.
    EXPECT_FALSE(s.add_service(custom_llm("http://127.0.0.1:8001/v1", "sk-new-llm-key-02")));
    EXPECT_FALSE(s.update_service(llm, {.api_key = "sk-new-llm-key-03"}));
    EXPECT_FALSE(s.update_service(llm, {.base_url = "http://127.0.0.1:8009/v1"}));
    EXPECT_FALSE(s.remove_service(llm));
    EXPECT_FALSE(s.add_speech_service({"custom", "http://127.0.0.1:5001/v1", "m", "sk-new-speech-02"}));
    EXPECT_FALSE(s.update_speech_service(speech, {.api_key = "sk-new-speech-03"}));
    EXPECT_FALSE(s.remove_speech_service(speech));
    EXPECT_FALSE(s.update({.user_name = "x"}));

    EXPECT_EQ(s.get(), before);
    EXPECT_EQ(f.row("settings"), row_before);
    // The secrets are opened anew, so this compares what is really stored and not what the service
    // remembers.
    EXPECT_EQ(f.open_secrets()->snapshot(), keys_before);
    EXPECT_EQ(f.changes(), 0);
}
