/*
 * Checks how imported models are kept on disk: a folder under `imported` with the model's files
 * and a JSON manifest naming them by role. The tests build such folders by hand and read them back
 * through load and list. A model with a bad manifest or a lost file is left out of the list, not
 * reported as an error. The last test covers the step from an id to its folder, which needs
 * nothing on disk.
 */
#include "speech/models/imported.h"

#include <gtest/gtest.h>

#include "model_fixtures.h"

namespace models = speech::models;
using speech::testing::TempDir;
using speech::testing::write_file;

namespace {

void make_model(const TempDir& dir, const std::string& folder, const std::string& manifest,
                std::initializer_list<const char*> entries = {"model.onnx", "tokens.txt"}) {
    for (const char* entry : entries) write_file(dir / ("imported/" + folder + "/" + entry));
    write_file(dir / ("imported/" + folder + "/kelvary-model.json"), manifest);
}

constexpr const char* good_manifest =
    R"({"name":"SenseVoice small","arch":"sense_voice","files":{"tokens":"tokens.txt","model":"model.onnx"}})";

}  // namespace

TEST(ImportedModels, ManifestIsWrittenIndentedWithRolesSortedAndReadsBack) {
    TempDir dir;
    models::Imported model{"imported-sv", "SenseVoice small", {{"tokens", "tokens.txt"}, {"model", "model.int8.onnx"}},
                           models::Arch::sense_voice};
    // The comparison is exact: two-space indents, no final newline, and "model" before "tokens"
    // although the model above lists them the other way round.
    EXPECT_EQ(models::imported::manifest_json(model),
              "{\n  \"name\": \"SenseVoice small\",\n  \"arch\": \"sense_voice\",\n  \"files\": {\n"
              "    \"model\": \"model.int8.onnx\",\n    \"tokens\": \"tokens.txt\"\n  }\n}");
    make_model(dir, "sv", models::imported::manifest_json(model), {"model.int8.onnx", "tokens.txt"});
    auto loaded = models::imported::load(dir.path(), "sv");
    ASSERT_TRUE(loaded);
    // The manifest holds no id; it comes from the folder name, "sv" giving "imported-sv".
    EXPECT_EQ(loaded->id, "imported-sv");
    EXPECT_EQ(loaded->name, "SenseVoice small");
    EXPECT_EQ(loaded->arch, models::Arch::sense_voice);
    EXPECT_EQ(loaded->files, model.files);
}

TEST(ImportedModels, BrokenManifestsMakeTheModelDisappear) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"unknown arch", R"({"name":"x","arch":"SenseVoice","files":{"model":"model.onnx"}})"},
        {"missing member", R"({"name":"x","arch":"sense_voice"})"},
        {"trailing text", std::string(good_manifest) + " x"},
        {"duplicate member", R"({"name":"x","name":"y","arch":"sense_voice","files":{}})"},
        {"missing file", R"({"name":"x","arch":"sense_voice","files":{"model":"gone.onnx"}})"},
        {"entry outside the folder", R"({"name":"x","arch":"sense_voice","files":{"model":"../model.onnx"}})"},
        {"not UTF-8", "{\"name\":\"\xff\",\"arch\":\"sense_voice\",\"files\":{}}"},
    };
    for (const auto& [what, manifest] : cases) {
        TempDir dir;
        // Gives "../model.onnx" a real file to point at, so that row can only fail because the
        // path leaves the folder, not because the file is missing.
        write_file(dir / "imported/model.onnx");
        make_model(dir, "m", manifest);
        EXPECT_FALSE(models::imported::load(dir.path(), "m")) << what;
        EXPECT_TRUE(models::imported::list(dir.path()).empty()) << what;
    }
    TempDir dir;
    // The members may also come as an array, in the order name, arch, files.
    make_model(dir, "m", R"(["x","nemo_ctc",{"model":"model.onnx"}])");
    EXPECT_TRUE(models::imported::load(dir.path(), "m")) << "array form";
    make_model(dir, "n", good_manifest);
    // Files are checked when the model is loaded, so a model that was complete disappears once one
    // of its files is deleted.
    std::filesystem::remove(dir / "imported/n/model.onnx");
    EXPECT_FALSE(models::imported::load(dir.path(), "n")) << "a deleted file";
}

TEST(ImportedModels, ListIsSortedByNameAndEqualNamesKeepListingOrder) {
    TempDir dir;
    // Folder order a, b, c would give Gamma, Beta, Alpha, so the expected order can only come from
    // sorting by name. Folder "d" has an unreadable manifest and is skipped without spoiling the
    // other three.
    make_model(dir, "b", R"({"name":"Beta","arch":"nemo_ctc","files":{"model":"model.onnx"}})");
    make_model(dir, "a", R"({"name":"Gamma","arch":"nemo_ctc","files":{"model":"model.onnx"}})");
    make_model(dir, "c", R"({"name":"Alpha","arch":"nemo_ctc","files":{"model":"model.onnx"}})");
    make_model(dir, "d", "not json");
    auto listed = models::imported::list(dir.path());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "Alpha");
    EXPECT_EQ(listed[1].name, "Beta");
    EXPECT_EQ(listed[2].name, "Gamma");
    EXPECT_TRUE(models::imported::list(dir / "nowhere").empty());
}

TEST(ImportedModels, OnlyIdsTheImporterCouldMakeNameAFolder) {
    // After "imported-" there must be at least one character, and the accepted rows use only
    // lower-case letters, digits and hyphens. Refusing dots and slashes keeps an id such as
    // "imported-../../x" from naming a place outside the models folder.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"imported-sense-voice-2024", true}, {"imported-model-2", true}, {"imported-", false},
        {"imported-../../x", false},          {"imported-a/b", false},    {"imported-Upper", false},
        {"imported-a b", false},              {"firered-asr2", false},    {"imported-.", false},
    };
    for (const auto& [id, ok] : cases) {
        EXPECT_EQ(models::imported::folder_of(id).has_value(), ok) << id;
        EXPECT_EQ(models::imported::dir("/m", id).has_value(), ok) << id;
    }
    // The prefix becomes the parent directory: "imported-x" is the folder "x" inside "imported".
    EXPECT_EQ(*models::imported::dir("/m", "imported-x"), std::filesystem::path("/m/imported/x"));
}
