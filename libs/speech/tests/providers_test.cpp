/*
 * Pins the table of cloud speech presets and the two lookups over it, from an address to a preset
 * id and from an id to its row. The address cases build largely on bases read from the table, so
 * those follow it when a base changes, while the row checks fix order, shape and model names. Rows
 * are reached by position, so a reordered table fails here even if each row is intact.
 */
#include "speech/providers/providers.h"

#include <gtest/gtest.h>

#include <string>

namespace providers = speech::providers;

TEST(CloudSpeechPresets, AnAddressBelongsToThePresetWithExactlyThatBase) {
    const std::string openai(providers::preset("openai")->base_url);
    const std::string groq(providers::preset("groq")->base_url);
    struct Case {
        std::string address;
        std::string_view expected;
    };
    // Blanks around the address and trailing slashes are dropped before the comparison; nothing
    // else is. Another scheme, capitals in the scheme or host, or a longer path therefore gives
    // "custom", and so does a blank address.
    const Case cases[] = {
        {openai, "openai"},
        {openai + "/", "openai"},
        {openai + "///", "openai"},
        {"  " + openai + " \t", "openai"},
        {groq, "groq"},
        {std::string(providers::preset("siliconflow")->base_url), "siliconflow"},
        {"HTTPS://api.openai.com/v1", "custom"},
        {"http://api.openai.com/v1", "custom"},
        {openai + "/audio", "custom"},
        {"https://API.openai.com/v1", "custom"},
        {"", "custom"},
        {"   ", "custom"},
        {"http://127.0.0.1:8080/v1", "custom"},
    };
    for (const auto& c : cases) EXPECT_EQ(providers::provider_for(c.address), c.expected) << "'" << c.address << "'";
}

TEST(CloudSpeechPresets, PresetsAreFoundByTheirExactId) {
    for (const std::string_view id : {"openai", "siliconflow", "groq", "custom"}) {
        const auto* row = providers::preset(id);
        ASSERT_NE(row, nullptr) << id;
        EXPECT_EQ(row->id, id);
    }
    EXPECT_EQ(providers::preset("custom")->name, "自定义");
    // Ids are neither trimmed nor case-folded, unlike the blanks around an address: "Groq " is
    // unknown, and the answer is a null pointer rather than the custom row.
    for (const std::string_view id : {"OpenAI", "", "whisper", "Groq "}) EXPECT_EQ(providers::preset(id), nullptr) << id;
}

TEST(CloudSpeechPresets, TheTableHoldsFourRowsWithCustomLast) {
    const auto rows = providers::describe_presets();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, "openai");
    EXPECT_EQ(rows[1].id, "siliconflow");
    EXPECT_EQ(rows[1].name, "硅基流动");
    EXPECT_EQ(rows[2].id, "groq");
    EXPECT_EQ(rows[2].models, (std::vector<std::string>{"whisper-large-v3-turbo", "whisper-large-v3"}));

    const auto& custom = rows[3];
    EXPECT_EQ(custom.id, "custom");
    EXPECT_EQ(custom.base_url, "");
    EXPECT_TRUE(custom.models.empty());
    EXPECT_TRUE(custom.retired.empty());
    EXPECT_EQ(custom.key_page, std::nullopt);
    EXPECT_FALSE(custom.preset);

    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(rows[i].preset) << rows[i].id;
        EXPECT_TRUE(rows[i].base_url.starts_with("https://")) << rows[i].id;
        EXPECT_FALSE(rows[i].base_url.ends_with("/")) << rows[i].id;
        // An ASSERT, because the next check dereferences the optional.
        ASSERT_TRUE(rows[i].key_page) << rows[i].id;
        EXPECT_TRUE(rows[i].key_page->starts_with("https://")) << rows[i].id;
    }
    EXPECT_TRUE(rows[0].base_url.ends_with("/v1"));
    EXPECT_TRUE(rows[2].base_url.ends_with("/openai/v1"));
    EXPECT_TRUE(rows[0].key_page->ends_with("/api-keys"));
    EXPECT_TRUE(rows[1].key_page->ends_with("/account/ak"));
    EXPECT_TRUE(rows[2].key_page->ends_with("/keys"));
}

TEST(CloudSpeechPresets, OnlyOpenAiRetiresModelsAllInFavourOfOneModel) {
    const auto rows = providers::describe_presets();
    EXPECT_EQ(rows[0].models, std::vector<std::string>{"gpt-transcribe"});
    // The size is asserted first so that indexing by the old names stays in range; their order is
    // checked too.
    ASSERT_EQ(rows[0].retired.size(), 5u);
    const std::vector<std::string> old{"gpt-4o-transcribe", "gpt-4o-mini-transcribe",
                                       "gpt-4o-mini-transcribe-2025-12-15", "gpt-4o-transcribe-diarize", "whisper-1"};
    for (std::size_t i = 0; i < old.size(); ++i) {
        EXPECT_EQ(rows[0].retired[i], (providers::RetiredInfo{old[i], "gpt-transcribe", "2027-02-26"}));
    }
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i].retired.empty()) << rows[i].id;
}
