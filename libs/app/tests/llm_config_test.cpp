/*
 * Checks how a list of model services is edited as in-memory data: adding, updating and removing
 * entries, spotting duplicates, filling the scene choices, and converting an older single-service
 * JSON document. Most tests begin with an empty LlmSettings, pass drafts to config::add, and use
 * the id it returns to look up or change the entry. Scenes point at services by id, so the tests
 * on adding and removing watch the choices as well as the list. The migration tests also need a
 * Secrets store, because older keys are filed by address and must be readable through the new
 * service afterwards.
 */
#include "app/settings/llm_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/secrets/secrets.h"
#include "app/secrets/vault.h"
#include "llm/presets.h"
#include "settings_fixture.h"
#include "temp_dir.h"

namespace config = app::settings::llm_config;
using app::secrets::KeyMap;
using app::secrets::Secrets;
using app::settings::ModelServiceDraft;
using app::settings::UpdateModelService;
using app::testing::llm_model;
using app::testing::TempDir;
using domain::settings::CliTool;
using domain::settings::LlmModel;
using domain::settings::LlmProtocol;
using domain::settings::LlmScenes;
using domain::settings::LlmSettings;
using domain::settings::ModelChoice;
using Value = nlohmann::json;

namespace {

// Protocol comes last here but second in ModelServiceDraft, and the fourth member is nullopt in
// every draft these tests build.
ModelServiceDraft draft(std::string provider, std::string base_url = {}, std::optional<std::string> command = {},
                        LlmProtocol protocol = LlmProtocol::openai) {
    return ModelServiceDraft{std::move(provider), protocol, std::move(base_url), std::nullopt, std::move(command)};
}

// Returns a reference into llm.services, so adding or removing a service can leave it dangling;
// the tests look an entry up again by id after such a change. A missing id throws, which fails the
// test at once.
const domain::settings::ModelService& by_id(const LlmSettings& llm, const std::string& id) {
    for (const auto& s : llm.services)
        if (s.id == id) return s;
    throw std::runtime_error("no service " + id);
}

// The store and its vault share one directory, so tmp should outlive the result. Callers get that
// by declaring tmp first, since locals are destroyed in reverse order.
std::unique_ptr<Secrets> file_secrets(const TempDir& tmp) {
    return Secrets::open(tmp.path(), std::make_unique<app::secrets::FileVault>(tmp.path()));
}

}  // namespace

TEST(LlmConfig, ACustomServiceIsNamedAfterItsHostAndKeepsItsSlash) {
    LlmSettings llm;
    const auto id = config::add(llm, draft("custom", "  http://10.1.2.3:8000/v1/  "));
    const auto& s = by_id(llm, id);
    EXPECT_EQ(s.id.size(), 36u);
    EXPECT_EQ(s.provider, "custom");
    // Only the host is used: the scheme, port 8000 and the path are left out of the name.
    EXPECT_EQ(s.name, "10.1.2.3");
    EXPECT_EQ(s.base_url, "http://10.1.2.3:8000/v1/");
    EXPECT_EQ(s.cli, std::nullopt);
    EXPECT_EQ(s.command, std::nullopt);
    EXPECT_TRUE(s.models.empty());
    EXPECT_FALSE(s.has_key);
    EXPECT_EQ(s.key_hint, std::nullopt);

    // The stored address ends in a slash and this one does not, yet they count as the same
    // service. The rest of the path still matters, so /v2 below is a different one.
    EXPECT_EQ(config::duplicate_of(llm, draft("custom", "http://10.1.2.3:8000/v1")),
              "10.1.2.3 已添加，可在列表中修改");
    EXPECT_EQ(config::duplicate_of(llm, draft("custom", "http://10.1.2.3:8000/v2")), std::nullopt);
}

TEST(LlmConfig, AnUnknownProviderBecomesACustomServiceNamedAfterItsHost) {
    LlmSettings llm;
    const auto a = config::add(llm, draft("no-such-provider", "https://llm.example.net/v1"));
    EXPECT_EQ(by_id(llm, a).provider, "custom");
    EXPECT_EQ(by_id(llm, a).name, "llm.example.net");
    // The host is empty here, so there is nothing to name the service after and the general
    // display name is used instead.
    const auto b = config::add(llm, draft("custom", "http:///v1"));
    EXPECT_EQ(by_id(llm, b).name, "自定义");
    // A provider the table lacks is never a duplicate.
    EXPECT_EQ(config::duplicate_of(llm, draft("no-such-provider", "https://llm.example.net/v1")), std::nullopt);
}

TEST(LlmConfig, PresetServicesTakeThePresetNameModelsAndAgentTool) {
    LlmSettings llm;
    const auto claude = config::add(llm, draft("claude", "https://api.anthropic.com", {}, LlmProtocol::anthropic));
    const auto& s = by_id(llm, claude);
    EXPECT_EQ(s.provider, "claude");
    EXPECT_EQ(s.name, "Claude");
    EXPECT_EQ(s.protocol, LlmProtocol::anthropic);
    // Expected models come from the preset table itself, so editing the default list there does
    // not break this test. The efforts below are spelled out and must be changed by hand.
    const auto* row = llm::presets::by_id("claude");
    ASSERT_EQ(s.models.size(), row->default_models.size());
    for (std::size_t i = 0; i < s.models.size(); ++i) {
        EXPECT_EQ(s.models[i].id, row->default_models[i]);
        EXPECT_EQ(s.models[i].efforts, (std::vector<std::string>{"low", "medium", "high"}));
        EXPECT_EQ(s.models[i].name, std::nullopt);
        EXPECT_EQ(s.models[i].default_effort, std::nullopt);
    }

    const auto codex = config::add(llm, draft("codex"));
    EXPECT_EQ(by_id(llm, codex).cli, CliTool::codex);
    EXPECT_EQ(by_id(llm, codex).name, "Codex");
    EXPECT_EQ(config::duplicate_of(llm, draft("codex")), "Codex 已添加，可在列表中修改");
    // A service of this preset is matched by provider alone: a different address is still reported
    // as a duplicate.
    EXPECT_EQ(config::duplicate_of(llm, draft("claude", "https://elsewhere.example")), "Claude 已添加，可在列表中修改");
    EXPECT_EQ(config::duplicate_of(llm, draft("deepseek")), std::nullopt);

    // Two services of presets with one display name.
    const auto again = config::add(llm, draft("claude", "https://api.anthropic.com", {}, LlmProtocol::anthropic));
    // Adding does not refuse a duplicate; a caller that wants that must ask duplicate_of first.
    // Only the name is made unique, with numbers starting at 2: "Claude" is taken, so this is
    // "Claude 2", and the next is "Claude 3".
    EXPECT_EQ(by_id(llm, again).name, "Claude 2");
    const auto third = config::add(llm, draft("claude", "https://api.anthropic.com", {}, LlmProtocol::anthropic));
    EXPECT_EQ(by_id(llm, third).name, "Claude 3");
}

TEST(LlmConfig, ACustomAgentIsNamedAfterItsProgramAndComparedByCommandLine) {
    LlmSettings llm;
    const auto id = config::add(llm, draft("acp-custom", "", "  /opt/tools/bin/my-agent --acp  "));
    const auto& s = by_id(llm, id);
    // The name is the last path part of the first word, so both the directory and the --acp
    // argument are dropped.
    EXPECT_EQ(s.name, "my-agent");
    EXPECT_EQ(s.cli, CliTool::acp);
    EXPECT_EQ(s.command, "/opt/tools/bin/my-agent --acp");

    // Runs of blanks between words compare as one, so the space, tab and two spaces here equal the
    // single space in the stored command.
    EXPECT_EQ(config::duplicate_of(llm, draft("acp-custom", "", "/opt/tools/bin/my-agent \t  --acp")),
              "my-agent 已添加，可在列表中修改");
    EXPECT_EQ(config::duplicate_of(llm, draft("acp-custom", "", "/opt/tools/bin/other --acp")), std::nullopt);

    // Without a command the preset's name is used; two without one are equal.
    LlmSettings bare;
    // A command of blanks only is stored as no command at all, not as an empty string.
    const auto plain = config::add(bare, draft("acp-custom", "", "   "));
    EXPECT_EQ(by_id(bare, plain).name, "自定义命令");
    EXPECT_EQ(by_id(bare, plain).command, std::nullopt);
    EXPECT_EQ(config::duplicate_of(bare, draft("acp-custom")), "自定义命令 已添加，可在列表中修改");
}

TEST(LlmConfig, TheFirstServiceWithModelsFillsMinutesAndAskButNeverQuick) {
    LlmSettings llm;
    config::add(llm, draft("custom", "http://127.0.0.1:9/v1"));  // no models
    EXPECT_EQ(llm.scenes, LlmScenes{});
    const auto claude = config::add(llm, draft("claude", "https://api.anthropic.com", {}, LlmProtocol::anthropic));
    const auto first_model = by_id(llm, claude).models.front().id;
    // Minutes gets the first model with no effort set, while ask also gets that model's first
    // effort: "low" out of low, medium, high.
    EXPECT_EQ(llm.scenes.minutes, (ModelChoice{claude, first_model, std::nullopt}));
    EXPECT_EQ(llm.scenes.ask, (ModelChoice{claude, first_model, "low"}));
    EXPECT_EQ(llm.scenes.quick, std::nullopt);

    // The scenes are already filled, so a second service with models must not take them over.
    const auto before = llm.scenes;
    config::add(llm, draft("claude", "https://api.anthropic.com", {}, LlmProtocol::anthropic));
    EXPECT_EQ(llm.scenes, before);
}

TEST(LlmConfig, RemovingTheChosenServiceRefillsFromTheNextServiceWithModels) {
    LlmSettings llm;
    const auto a = config::add(llm, draft("custom", "http://127.0.0.1:1/v1"));
    const auto b = config::add(llm, draft("custom", "http://127.0.0.1:2/v1"));
    // Both services were added without models, so this update is what first fills minutes and ask.
    // The update of b that follows finds them filled and leaves them on a.
    ASSERT_TRUE(config::update(llm, a, {.models = std::vector{llm_model("a1", {"x", "y"})}}));
    ASSERT_TRUE(config::update(llm, b, {.models = std::vector{llm_model("b1", {"on"})}}));
    // Set by hand, because nothing fills quick automatically; it gives the removal below a choice
    // to clear.
    llm.scenes.quick = ModelChoice{a, "a1", "y"};
    EXPECT_EQ(llm.scenes.ask, (ModelChoice{a, "a1", "x"}));

    // All three scenes point at a. Minutes and ask move to b's first model, with ask taking its
    // first effort "on"; quick is emptied rather than moved.
    ASSERT_TRUE(config::remove(llm, a));
    EXPECT_EQ(llm.scenes.minutes, (ModelChoice{b, "b1", std::nullopt}));
    EXPECT_EQ(llm.scenes.ask, (ModelChoice{b, "b1", "on"}));
    EXPECT_EQ(llm.scenes.quick, std::nullopt);

    // No service with models remains, so the scenes go back to empty instead of keeping an id that
    // no longer exists.
    ASSERT_TRUE(config::remove(llm, b));
    EXPECT_EQ(llm.scenes, LlmScenes{});
    const auto missing = config::remove(llm, b);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(app::error::Kind::NotFound));
    EXPECT_EQ(missing.error().message(), "服务不存在或已删除");
}

TEST(LlmConfig, UpdatingModelsTrimsAndDropsEmptyAndRepeatedIds) {
    LlmSettings llm;
    const auto id = config::add(llm, draft("custom", "http://127.0.0.1:1/v1"));
    // After trimming, "  a " and "a" are the same id and the first one wins, which is why the
    // effort "on" survives. The blank id is dropped, leaving a and b in their given order.
    ASSERT_TRUE(config::update(llm, id, {.models = std::vector{llm_model("  a ", {"on"}), llm_model("a"), llm_model(" "), llm_model("b")}}));
    const auto& models = by_id(llm, id).models;
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0], llm_model("a", {"on"}));
    EXPECT_EQ(models[1].id, "b");
}

TEST(LlmConfig, UpdatesAreValidatedAndNamesKeptUnique) {
    LlmSettings llm;
    const auto a = config::add(llm, draft("custom", "http://one.example/v1"));
    const auto b = config::add(llm, draft("custom", "http://two.example/v1"));

    struct Bad {
        std::string id;
        UpdateModelService patch;
        app::error::Kind kind;
        std::string message;
    };
    // A field left out of a patch is not checked, but one that is present and blank is an error.
    // The last row has two faults and shows that the name is reported before the command.
    const Bad bad[] = {
        {"missing", {.name = "x"}, app::error::Kind::NotFound, "服务不存在或已删除"},
        {a, {.name = " \t "}, app::error::Kind::Invalid, "名称不能为空"},
        {a, {.command = "  "}, app::error::Kind::Invalid, "启动命令不能为空"},
        {a, {.name = "", .command = ""}, app::error::Kind::Invalid, "名称不能为空"},
    };
    for (const auto& c : bad) {
        // Each row works on its own copy, so no patch can affect the rows after it.
        auto copy = llm;
        const auto r = config::update(copy, c.id, c.patch);
        ASSERT_FALSE(r) << c.message;
        EXPECT_TRUE(r.error().is(c.kind)) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }

    // Service b already took "two.example" from its host, so the trimmed name gets a number here.
    ASSERT_TRUE(config::update(llm, a, {.name = " two.example "}));
    EXPECT_EQ(by_id(llm, a).name, "two.example 2");
    ASSERT_TRUE(config::update(llm, b, {.name = "two.example"}));  // its own name, no number
    EXPECT_EQ(by_id(llm, b).name, "two.example");
    ASSERT_TRUE(config::update(llm, b, {.protocol = LlmProtocol::anthropic, .base_url = "  http://three.example/v1 ",
                                        .command = " run it "}));
    EXPECT_EQ(by_id(llm, b).base_url, "http://three.example/v1");
    EXPECT_EQ(by_id(llm, b).protocol, LlmProtocol::anthropic);
    EXPECT_EQ(by_id(llm, b).command, "run it");
    EXPECT_EQ(by_id(llm, b).provider, "custom");
}

TEST(LlmConfig, ChoicesAreKeptOnlyWithAModelAndAnExistingService) {
    LlmSettings llm;
    const auto a = config::add(llm, draft("custom", "http://one.example/v1"));
    // The first choice is kept although service a lists no model "m": only a non-blank model id
    // and an existing service are required. The second fails on its blank model, the third on its
    // unknown service.
    const LlmScenes scenes{ModelChoice{a, "m", "high"}, ModelChoice{a, "  ", std::nullopt},
                           ModelChoice{"gone", "m", std::nullopt}};
    EXPECT_EQ(config::keep_valid_choices(llm.services, scenes),
              (LlmScenes{ModelChoice{a, "m", "high"}, std::nullopt, std::nullopt}));
    EXPECT_EQ(config::keep_valid_choices(llm.services, LlmScenes{}), LlmScenes{});
}

TEST(LlmConfig, ThinkingPicksHighThenOn) {
    // The order of the list does not matter: {"on", "high"} still gives "high". With neither
    // present there is no fallback to another level, so low and medium give nothing.
    const struct {
        std::vector<std::string> efforts;
        std::optional<std::string> expected;
    } cases[] = {
        {{"off", "low", "medium", "high"}, "high"},
        {{"off", "on"}, "on"},
        {{"on", "high"}, "high"},
        {{"low", "medium"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(config::pick_effort(c.efforts), c.expected) << c.efforts.size();
}

TEST(LlmConfig, AnOlderSingleServiceBecomesAServiceWithItsKeyAndScenes) {
    TempDir tmp;
    auto secrets = file_secrets(tmp);
    // Older keys are filed by address rather than by service. Three are stored, but only the first
    // two belong to a preset's address, so two services are expected below.
    ASSERT_TRUE(secrets->set(KeyMap::Llm, "https://api.openai.com/v1", "sk-openai-0123456789"));
    ASSERT_TRUE(secrets->set(KeyMap::Llm, "https://api.moonshot.cn/v1/", "sk-kimi-0123456789"));
    ASSERT_TRUE(secrets->set(KeyMap::Llm, "http://unknown.example/v1", "sk-dropped-0123456789"));

    Value doc = Value::parse(R"({"userName":"x","llm":{"provider":"openai","baseUrl":" https://api.openai.com/v1 ",
        "model":" gpt-5.5 ","protocol":"openai","think":true}})");
    auto changed = config::migrate_legacy(doc, *secrets);
    ASSERT_TRUE(changed) << changed.error().debug();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(doc["userName"], "x");
    // Reading the result back through the typed reader shows that the rewritten object has the
    // current form, not just the right text.
    auto read = domain::json::read_value<LlmSettings>(doc["llm"]);
    ASSERT_TRUE(read) << read.error().message;
    const LlmSettings& llm = *read;
    ASSERT_EQ(llm.services.size(), 2u);

    const auto& openai = llm.services[0];
    EXPECT_EQ(openai.provider, "openai");
    EXPECT_EQ(openai.name, "OpenAI");
    EXPECT_EQ(openai.base_url, "https://api.openai.com/v1");
    ASSERT_EQ(openai.models.size(), 1u);
    EXPECT_EQ(openai.models[0], llm_model("gpt-5.5", {"off", "low", "medium", "high"}));
    // With thinking on, minutes gets the effort pick_effort prefers, "high", while ask gets the
    // first of the list, "off".
    EXPECT_EQ(llm.scenes.minutes, (ModelChoice{openai.id, "gpt-5.5", "high"}));
    EXPECT_EQ(llm.scenes.ask, (ModelChoice{openai.id, "gpt-5.5", "off"}));
    EXPECT_EQ(llm.scenes.quick, std::nullopt);
    EXPECT_EQ(secrets->service_key(openai), "sk-openai-0123456789");

    // A further stored key of a preset's address becomes that preset's
    // service; one of no preset's address is dropped.
    const auto& kimi = llm.services[1];
    EXPECT_EQ(kimi.provider, "kimi");
    // The key was filed under an address ending in a slash; the service's address has none, and
    // the key must still be found through it.
    EXPECT_EQ(kimi.base_url, "https://api.moonshot.cn/v1");
    EXPECT_EQ(secrets->service_key(kimi), "sk-kimi-0123456789");
}

TEST(LlmConfig, AnOlderServiceWithoutModelNeedsAKeyToSurvive) {
    TempDir tmp;
    auto secrets = file_secrets(tmp);
    Value no_key = Value::parse(R"({"llm":{"provider":"deepseek","baseUrl":"https://api.deepseek.com","think":1}})");
    // True means the document was rewritten, even though with neither a model nor a key the old
    // service is dropped and the list ends up empty.
    ASSERT_EQ(config::migrate_legacy(no_key, *secrets), true);
    EXPECT_EQ(no_key["llm"]["services"], Value::array());
    EXPECT_EQ(no_key["llm"]["scenes"], Value::parse(R"({"minutes":null,"ask":null,"quick":null})"));

    ASSERT_TRUE(secrets->set(KeyMap::Llm, "https://api.deepseek.com", "sk-deep-0123456789"));
    // The address differs from the stored key's by a trailing slash and still matches. A protocol
    // that is not a string falls back to openai instead of failing the migration.
    Value with_key = Value::parse(R"({"llm":{"provider":"deepseek","baseUrl":"https://api.deepseek.com/","protocol":7}})");
    ASSERT_EQ(config::migrate_legacy(with_key, *secrets), true);
    auto llm = domain::json::read_value<LlmSettings>(with_key["llm"]).value();
    ASSERT_EQ(llm.services.size(), 1u);
    EXPECT_EQ(llm.services[0].name, "DeepSeek");
    EXPECT_EQ(llm.services[0].protocol, LlmProtocol::openai);
    EXPECT_EQ(secrets->service_key(llm.services[0]), "sk-deep-0123456789");
    // The old document named no model, so the service survives through its key but no scene is
    // filled.
    EXPECT_EQ(llm.scenes, LlmScenes{});

    // A thinking model of a host that only switches thinking on or off.
    Value think = Value::parse(R"({"llm":{"provider":"deepseek","baseUrl":"https://api.deepseek.com","model":"r","think":true}})");
    ASSERT_EQ(config::migrate_legacy(think, *secrets), true);
    llm = domain::json::read_value<LlmSettings>(think["llm"]).value();
    EXPECT_EQ(llm.scenes.minutes->effort, "on");
    EXPECT_EQ(llm.scenes.ask->effort, "off");
}

TEST(LlmConfig, DocumentsWithAServiceListOrNoLlmObjectAreLeftAlone) {
    TempDir tmp;
    auto secrets = file_secrets(tmp);
    // The first document still has an old provider field, but an existing services list marks it
    // as converted, so running the migration again changes nothing. In the others llm is a string,
    // is absent, or the root is an array.
    for (const char* text : {R"({"llm":{"services":[],"provider":"openai"}})", R"({"llm":"old"})", R"({"speech":{}})",
                             R"([1,2])"}) {
        Value doc = Value::parse(text);
        const Value before = doc;
        EXPECT_EQ(config::migrate_legacy(doc, *secrets), false) << text;
        EXPECT_EQ(doc, before) << text;
    }
}
