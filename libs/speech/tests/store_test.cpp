#include "speech/models/store.h"

#include <gtest/gtest.h>

#include "model_fixtures.h"

namespace models = speech::models;
using speech::testing::TempDir;
using speech::testing::write_file;

namespace {

constexpr std::uint64_t firered_bytes = 817286833ull + 417291928 + 79172;
constexpr std::uint64_t qwen_bytes = 44148281ull + 182491662 + 755914231 + 12487 + 2776833 + 1671853;
constexpr std::uint64_t punct_bytes = 294372519;
constexpr std::uint64_t base_bytes = 1807522ull + 28281139;

void add_base(const TempDir& dir) {
    write_file(dir / "silero_vad.onnx");
    write_file(dir / "campplus_zh.onnx");
}
void add_firered(const TempDir& dir) {
    for (const auto& f : models::model_files(models::BuiltIn::firered_asr2)) write_file(dir / f);
}
void add_imported(const TempDir& dir, const std::string& folder, const std::string& arch) {
    write_file(dir / ("imported/" + folder + "/model.onnx"), "0123456789");
    write_file(dir / ("imported/" + folder + "/kelvary-model.json"),
               R"({"name":")" + folder + R"(","arch":")" + arch + R"(","files":{"model":"model.onnx"}})");
}

}  // namespace

TEST(ModelStore, EmptyFolderCatalog) {
    TempDir dir;
    models::ModelStore store(dir.path());
    auto catalog = store.catalog("qwen3-asr");
    // System speech recognition does not exist here: it is not offered.
    ASSERT_EQ(catalog.size(), 2u);
    EXPECT_EQ(catalog[0].id, "firered-asr2");
    EXPECT_EQ(catalog[0].size_bytes, firered_bytes + punct_bytes + base_bytes);
    EXPECT_TRUE(catalog[0].recommended);
    EXPECT_EQ(catalog[1].id, "qwen3-asr");
    EXPECT_EQ(catalog[1].size_bytes, qwen_bytes + base_bytes);
    EXPECT_TRUE(catalog[1].active);
    EXPECT_FALSE(catalog[1].recommended);
    for (const auto& entry : catalog) EXPECT_FALSE(entry.installed) << entry.id;
    EXPECT_FALSE(catalog[0].unavailable);
}

TEST(ModelStore, InstallStates) {
    TempDir dir;
    models::ModelStore store(dir.path());
    EXPECT_FALSE(store.installed("base"));
    add_firered(dir);
    write_file(dir / "punct/model.onnx");
    EXPECT_FALSE(store.installed("firered-asr2")) << "no base files";
    add_base(dir);
    for (const char* id : {"base", "firered-asr2"}) EXPECT_TRUE(store.installed(id)) << id;
    for (const char* id : {"", "qwen3-asr", "apple-speech", "imported-x", "Base"}) EXPECT_FALSE(store.installed(id)) << id;

    // The punctuation model: the int8 file alone is enough.
    std::filesystem::remove(dir / "punct/model.onnx");
    EXPECT_FALSE(store.installed("firered-asr2"));
    EXPECT_EQ(store.catalog("")[0].size_bytes, firered_bytes + punct_bytes);
    write_file(dir / "punct/model.int8.onnx");
    EXPECT_TRUE(store.installed("firered-asr2"));
    EXPECT_EQ(models::punct_model_path(dir.path()), "punct/model.int8.onnx");

    // A marker that is a folder does not count; a file does, and the entry
    // is still not offered where the system cannot run it.
    std::filesystem::create_directories(dir / "apple-speech/installed");
    EXPECT_FALSE(store.installed("apple-speech"));
    std::filesystem::remove(dir / "apple-speech/installed");
    write_file(dir / "apple-speech/installed", "");
    EXPECT_TRUE(store.installed("apple-speech"));
    for (const auto& entry : store.catalog("")) EXPECT_NE(entry.id, "apple-speech");
}

TEST(ModelStore, ImportedModelsInTheCatalog) {
    TempDir dir;
    add_base(dir);
    add_imported(dir, "para", "paraformer");
    add_imported(dir, "sv", "sense_voice");
    models::ModelStore store(dir.path());
    auto catalog = store.catalog("imported-sv");
    ASSERT_EQ(catalog.size(), 4u);
    EXPECT_EQ(catalog[2].id, "imported-para");
    EXPECT_EQ(catalog[2].description, "已导入 · Paraformer 结构");
    EXPECT_FALSE(catalog[2].installed) << "needs the punctuation model";
    EXPECT_GE(catalog[2].size_bytes, punct_bytes + 10);
    EXPECT_EQ(catalog[3].id, "imported-sv");
    EXPECT_TRUE(catalog[3].installed);
    EXPECT_TRUE(catalog[3].active);
    EXPECT_EQ(catalog[3].languages, "");
    EXPECT_LT(catalog[3].size_bytes, punct_bytes);
}

TEST(ModelStore, RemovalTidiesThePunctuationModelOnlyWhenNothingNeedsIt) {
    struct Case {
        const char* what;
        bool firered;
        const char* imported_arch;
        bool punct_kept;
    };
    for (const Case& c : {Case{"nothing else needs it", false, nullptr, false},
                          Case{"firered needs it", true, nullptr, true},
                          Case{"an imported paraformer needs it", false, "paraformer", true},
                          Case{"an imported sense voice does not", false, "sense_voice", false}}) {
        TempDir dir;
        add_base(dir);
        write_file(dir / "punct/model.onnx");
        for (const auto& f : models::model_files(models::BuiltIn::qwen3_asr)) write_file(dir / f);
        if (c.firered) add_firered(dir);
        if (c.imported_arch) add_imported(dir, "other", c.imported_arch);
        models::ModelStore store(dir.path());
        ASSERT_TRUE(store.remove("qwen3-asr")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir / "qwen3-asr")) << c.what;
        EXPECT_EQ(std::filesystem::exists(dir / "punct"), c.punct_kept) << c.what;
        EXPECT_TRUE(std::filesystem::exists(dir / "silero_vad.onnx")) << c.what;
    }
}

TEST(ModelStore, RemovalOfUnknownOrBrokenModels) {
    TempDir dir;
    models::ModelStore store(dir.path());
    EXPECT_TRUE(store.remove("firered-asr2")) << "never downloaded";
    for (const char* id : {"whisper", "imported-gone", "imported-../../etc"}) {
        auto removed = store.remove(id);
        ASSERT_FALSE(removed) << id;
        EXPECT_EQ(removed.error().display(), std::string("识别模型不存在：") + id);
    }
    add_imported(dir, "broken", "sense_voice");
    std::filesystem::remove(dir / "imported/broken/model.onnx");
    EXPECT_FALSE(store.remove("imported-broken"));
    EXPECT_TRUE(std::filesystem::exists(dir / "imported/broken"));

    add_imported(dir, "ok", "sense_voice");
    EXPECT_TRUE(store.remove("imported-ok"));
    EXPECT_FALSE(std::filesystem::exists(dir / "imported/ok"));
}

TEST(ModelStore, StorageBytesCountsEverythingBelowWithoutFollowingLinks) {
    TempDir dir;
    EXPECT_EQ(models::storage_bytes(dir / "missing"), 0u);
    write_file(dir / "a/one", std::string(1000, 'x'));
    write_file(dir / "a/b/two", std::string(24, 'x'));
    write_file(dir / "big", std::string(100000, 'x'));
    std::filesystem::create_symlink(dir / "big", dir / "a/link");
    const auto bytes = models::storage_bytes(dir / "a");
    EXPECT_GE(bytes, 1024u + (dir / "big").string().size());
    EXPECT_LT(bytes, 100000u) << "the link's target is not counted";
}
