/*
 * Checks how LlmService turns a scene, or an explicit model choice, into a target holding a
 * client, an effort and a label. The tests store services and scene choices through the settings
 * service, then call resolve, resolve_light or is_configured on an LlmService built over that same
 * settings service. A key or scene changed between two calls shows up in the later result without
 * rebuilding the LlmService. Clients are shared by configuration through a bounded cache, which
 * the tests observe by comparing client pointers and reading cached_clients().
 */
#include "app/llm/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings_fixture.h"

using app::error::Kind;
using app::llm::LlmService;
using app::llm::Scene;
using app::settings::ModelServiceDraft;
using app::testing::expect_error;
using app::testing::llm_model;
using app::testing::SettingsFixture;
using domain::settings::LlmModel;
using domain::settings::LlmProtocol;
using domain::settings::LlmScenes;
using domain::settings::ModelChoice;

namespace {

// Loads the settings in its constructor, so a test that has to put stored settings in place before
// load() uses SettingsFixture directly and builds its own LlmService afterwards.
struct LlmServiceFixture : SettingsFixture {
    std::unique_ptr<LlmService> llm;

    LlmServiceFixture() {
        load();
        llm = std::make_unique<LlmService>(service);
    }

    // A service of `provider` at `base_url` offering `models`.
    std::string add(std::string provider, std::string base_url, std::vector<LlmModel> models,
                    std::optional<std::string> key = std::nullopt, std::optional<std::string> command = std::nullopt) {
        // The draft carries no models, so they follow in a second call once the new id is known.
        auto id = service->add_service(
            ModelServiceDraft{std::move(provider), LlmProtocol::openai, std::move(base_url), std::move(key),
                              std::move(command)});
        // ASSERT macros return without a value and cannot be used in a function that returns a
        // string, so a failed setup throws and ends the test.
        if (!id) throw std::runtime_error(id.error().debug());
        if (!models.empty()) {
            auto done = service->update_service(*id, {.models = std::move(models)});
            if (!done) throw std::runtime_error(done.error().debug());
        }
        return *id;
    }
    // Sets all three scene choices at once. The first is the minutes scene, and a nullopt leaves
    // its scene without a choice.
    void scenes(LlmScenes scenes) { ASSERT_TRUE(service->update({.llm_scenes = std::move(scenes)})); }
};

}  // namespace

TEST(LlmService, QuickFallsBackToTheMinutesModelAtItsLightestEffort) {
    LlmServiceFixture f;
    const auto id = f.add("custom", "http://127.0.0.1:9/v1", {llm_model("m1", {"minimal", "high"})});
    // Only minutes gets a choice, stored at "high". Quick then borrows m1 but takes "minimal", the
    // lightest of the levels m1 lists, not the stored "high".
    f.scenes({ModelChoice{id, "m1", "high"}, std::nullopt, std::nullopt});

    const auto quick = f.llm->resolve(Scene::quick, std::nullopt);
    ASSERT_TRUE(quick) << quick.error().debug();
    EXPECT_EQ(quick->effort, "minimal");
    // The label is the host without scheme, port or path, followed by the model id.
    EXPECT_EQ(quick->label, "127.0.0.1 \u00b7 m1");
    EXPECT_EQ(quick->client->config().model, "m1");
    EXPECT_EQ(quick->client->config().base_url, "http://127.0.0.1:9/v1");
    EXPECT_TRUE(f.llm->is_configured(Scene::quick));

    const auto minutes = f.llm->resolve(Scene::minutes, std::nullopt);
    EXPECT_EQ(minutes->effort, "high");
    // The effort is not part of what identifies a client: "minimal" and "high" on the same service
    // and model share one.
    EXPECT_EQ(minutes->client, quick->client);  // one configuration, one client
    EXPECT_EQ(f.llm->cached_clients(), 1u);
}

TEST(LlmService, ScenesWithoutAChoiceAreNotConfigured) {
    LlmServiceFixture f;
    // With no service added, minutes has no choice either, so quick has nothing to fall back to.
    expect_error(f.llm->resolve(Scene::quick, std::nullopt), Kind::NotConfigured, "未选择模型");
    EXPECT_FALSE(f.llm->is_configured(Scene::quick));

    const auto id = f.add("custom", "http://127.0.0.1:9/v1", {llm_model("m1")});
    // Adding a service with models can fill the scenes by itself, so they are set explicitly here
    // to leave ask empty.
    f.scenes({ModelChoice{id, "m1", std::nullopt}, std::nullopt, std::nullopt});
    // No fallback for ask.
    expect_error(f.llm->resolve(Scene::ask, std::nullopt), Kind::NotConfigured, "未选择模型");
    expect_error(f.llm->resolve_light(Scene::ask, std::nullopt), Kind::NotConfigured, "未选择模型");
    EXPECT_FALSE(f.llm->is_configured(Scene::ask));
    EXPECT_TRUE(f.llm->is_configured(Scene::minutes));

    // A model name of blanks counts as no choice even though the service exists, while a named
    // model on an unknown service is a different error kind.
    expect_error(f.llm->resolve(Scene::ask, ModelChoice{id, "  ", std::nullopt}), Kind::NotConfigured, "未选择模型");
    expect_error(f.llm->resolve(Scene::ask, ModelChoice{"gone", "m1", std::nullopt}), Kind::Invalid,
                 "所选模型所属的服务已删除，请重新选择模型");
}

// The stored choice names a service that is not in the list. resolve returns an error for it,
// whereas is_configured only answers false, also for quick, which falls back to the same minutes
// choice.
TEST(LlmService, AChoiceOfARemovedServiceIsReported) {
    SettingsFixture f;
    f.put("settings", R"({"llm":{"services":[],"scenes":{"minutes":{"serviceId":"gone","model":"m"}}}})");
    f.load();
    LlmService llm(f.service);
    expect_error(llm.resolve(Scene::minutes, std::nullopt), Kind::Invalid, "所选模型所属的服务已删除，请重新选择模型");
    EXPECT_FALSE(llm.is_configured(Scene::minutes));
    EXPECT_FALSE(llm.is_configured(Scene::quick));
}

// An openai service stays unconfigured until it has a key. The same LlmService sees the key as
// soon as update_service has stored it.
TEST(LlmService, HostedServicesNeedAKeyForTheirCurrentAddress) {
    LlmServiceFixture f;
    const auto openai = f.add("openai", "https://api.openai.com/v1", {llm_model("gpt")});
    f.scenes({ModelChoice{openai, "gpt", std::nullopt}, std::nullopt, std::nullopt});
    EXPECT_FALSE(f.llm->is_configured(Scene::minutes));

    ASSERT_TRUE(f.service->update_service(openai, {.api_key = "sk-0123456789abcd"}));
    EXPECT_TRUE(f.llm->is_configured(Scene::minutes));
    EXPECT_EQ(f.llm->resolve(Scene::minutes, std::nullopt)->client->config().key, "sk-0123456789abcd");
}

TEST(LlmService, AKeyStoredForAnOlderAddressDoesNotCount) {
    SettingsFixture f;
    {
        // The inner block lets go of this handle to the secrets before load() runs.
        auto secrets = f.open_secrets();
        ASSERT_TRUE(secrets->set_service("svc-1", "https://old.example/v1", "sk-0123456789abcd"));
    }
    // The service id matches the stored key but the address does not: the key belongs to
    // old.example and the service now points at api.openai.com.
    f.put("settings", R"({"llm":{"services":[{"id":"svc-1","provider":"openai","name":"OpenAI","protocol":"openai",
        "baseUrl":"https://api.openai.com/v1","models":[{"id":"gpt","efforts":[]}],"hasKey":false}],
        "scenes":{"minutes":{"serviceId":"svc-1","model":"gpt"}}}})");
    f.load();
    LlmService llm(f.service);
    EXPECT_FALSE(llm.is_configured(Scene::minutes));
    // resolve still succeeds here. A missing key makes is_configured false, but the client is
    // built, just without the key meant for another address.
    EXPECT_EQ(llm.resolve(Scene::minutes, std::nullopt)->client->config().key, std::nullopt);
}

TEST(LlmService, WhichServicesCanBeCalled) {
    LlmServiceFixture f;
    const struct {
        const char* name;
        std::string provider;
        std::string base_url;
        std::optional<std::string> command;
        bool configured;
    } cases[] = {
        {"ollama with an address", "ollama", "http://127.0.0.1:11434/v1", {}, true},
        {"custom with an address", "custom", "http://127.0.0.1:9/v1", {}, true},
        {"custom without an address", "custom", "", {}, false},
        {"hosted without a key", "deepseek", "https://api.deepseek.com", {}, false},
        {"claude code", "claude-code", "", {}, true},
        {"custom agent with a command", "acp-custom", "", "my-agent --acp", true},
        {"custom agent without a command", "acp-custom", "", {}, false},
    };
    for (const auto& c : cases) {
        // Fresh settings for each row keep the services and scene choices of one case out of the
        // next.
        SettingsFixture g;
        g.load();
        LlmService llm(g.service);
        auto id = g.service->add_service({c.provider, LlmProtocol::openai, c.base_url, std::nullopt, c.command});
        ASSERT_TRUE(id) << c.name;
        // No models were added to the service, so "m" is not in its list; the rows expecting true
        // show that is_configured does not look it up there.
        ASSERT_TRUE(g.service->update({.llm_scenes = LlmScenes{ModelChoice{*id, "m", std::nullopt}, {}, {}}}));
        EXPECT_EQ(llm.is_configured(Scene::minutes), c.configured) << c.name;
    }
}

TEST(LlmService, AnExplicitChoiceIsRememberedOnlyWhenItDiffers) {
    LlmServiceFixture f;
    const auto id = f.add("custom", "http://127.0.0.1:9/v1", {llm_model("m1", {"low", "high"}), llm_model("m2")});
    // Reading changes() also resets it, so this call discards what add() caused and the later
    // counts start from zero.
    f.changes();
    // No scenes() call was made: adding the first service with models already chose m1 for
    // minutes, with no effort.
    const auto stored = f.service->get().llm.scenes.minutes.value();
    EXPECT_EQ(stored, (ModelChoice{id, "m1", std::nullopt}));

    // Passing the choice that is already stored writes nothing, so no change is counted.
    ASSERT_TRUE(f.llm->resolve(Scene::minutes, stored));
    EXPECT_EQ(f.changes(), 0);

    // Same service and model, but the effort goes from none to "high". That difference alone makes
    // resolve store the choice, in a single change.
    const auto target = f.llm->resolve(Scene::minutes, ModelChoice{id, "m1", "high"});
    ASSERT_TRUE(target);
    EXPECT_EQ(target->effort, "high");
    EXPECT_EQ(f.changes(), 1);
    const auto scenes = f.service->get().llm.scenes;
    EXPECT_EQ(scenes.minutes, (ModelChoice{id, "m1", "high"}));
    EXPECT_EQ(scenes.ask, (ModelChoice{id, "m1", "low"}));  // the others carried over

    // A light resolution remembers nothing.
    const auto light = f.llm->resolve_light(Scene::ask, ModelChoice{id, "m2", "high"});
    ASSERT_TRUE(light);
    EXPECT_EQ(light->effort, std::nullopt);  // m2 lists no levels
    EXPECT_EQ(f.changes(), 0);
    // Minutes is stored at "high" by now; the light resolution lowers it to "low", the lightest of
    // m1's two levels.
    EXPECT_EQ(f.llm->resolve_light(Scene::minutes, std::nullopt)->effort, "low");
}

TEST(LlmService, TheCacheKeepsTheEightMostRecentlyUsedClients) {
    LlmServiceFixture f;
    std::vector<LlmModel> models;
    for (int i = 0; i < 9; ++i) models.push_back(llm_model("m" + std::to_string(i)));
    const auto id = f.add("custom", "http://127.0.0.1:9/v1", models);

    // Holding every client keeps its address in use, so a rebuilt client cannot land on an old
    // address and make the pointer comparisons below misleading.
    std::vector<std::shared_ptr<llm::client::Client>> clients;
    for (int i = 0; i < 9; ++i) {
        // Nine model names give nine configurations and therefore nine clients, one more than the
        // cache holds. Building m8 pushes out m0 and leaves m1 to m8.
        auto t = f.llm->resolve_light(Scene::minutes, ModelChoice{id, "m" + std::to_string(i), std::nullopt});
        ASSERT_TRUE(t) << i;
        clients.push_back(t->client);
    }
    EXPECT_EQ(f.llm->cached_clients(), 8u);
    // The second is still cached; using it makes it the newest.
    EXPECT_EQ(f.llm->resolve_light(Scene::minutes, ModelChoice{id, "m1", std::nullopt})->client, clients[1]);
    // The first was dropped: a new client is built, and the held one still works.
    const auto again = f.llm->resolve_light(Scene::minutes, ModelChoice{id, "m0", std::nullopt})->client;
    EXPECT_NE(again, clients[0]);
    EXPECT_EQ(again->config(), clients[0]->config());
    // That dropped the oldest, m2; m1 survived because it was used.
    EXPECT_EQ(f.llm->resolve_light(Scene::minutes, ModelChoice{id, "m1", std::nullopt})->client, clients[1]);
    // After m1 and m0 were used, m2 is gone and has to be built anew, which pushes out m3 and
    // keeps the count at eight.
    EXPECT_NE(f.llm->resolve_light(Scene::minutes, ModelChoice{id, "m2", std::nullopt})->client, clients[2]);
    EXPECT_EQ(f.llm->cached_clients(), 8u);
}

TEST(LlmService, AChangedServiceGetsANewClient) {
    LlmServiceFixture f;
    const auto id = f.add("custom", "http://127.0.0.1:9/v1", {llm_model("m1")});
    const auto before = f.llm->resolve(Scene::minutes, std::nullopt)->client;
    // The key is part of the client's configuration, so changing it leads to a new client on the
    // next resolve instead of the cached one.
    ASSERT_TRUE(f.service->update_service(id, {.api_key = "sk-0123456789abcd"}));
    const auto after = f.llm->resolve(Scene::minutes, std::nullopt)->client;
    EXPECT_NE(before, after);
    EXPECT_EQ(after->config().key, "sk-0123456789abcd");

    // A client that cannot be made is the language-model error.
    SettingsFixture g;
    // The ftp address is written straight into the stored settings, and the scenes are empty, so
    // the explicit choice below is what selects the service.
    g.put("settings", R"({"llm":{"services":[{"id":"s","provider":"custom","name":"x","protocol":"openai",
        "baseUrl":"ftp://127.0.0.1/v1","models":[{"id":"m","efforts":[]}],"hasKey":false}],"scenes":{}}})");
    g.load();
    LlmService llm(g.service);
    const auto bad = llm.resolve(Scene::ask, ModelChoice{"s", "m", std::nullopt});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "接口地址无效：ftp://127.0.0.1/v1，须以 http:// 或 https:// 开头");
    // A client that could not be built takes no place in the cache.
    EXPECT_EQ(llm.cached_clients(), 0u);
}
