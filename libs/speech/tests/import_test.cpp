/*
 * Checks the way from a chosen folder of model files to an imported model. Recognition and naming
 * are tested on tables of plain strings, with no files on disk. The store tests then run whole
 * imports on folders assembled from generated models in a temporary directory, and read the
 * outcome back through the listing on disk and the store's catalog. The last test asks the probes
 * directly whether a given model file loads.
 */
#include "speech/models/import.h"

#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "speech/models/probe.h"
#include "speech/models/store.h"

namespace models = speech::models;
namespace import = speech::models::import;
using speech::testing::TempDir;
using speech::testing::test_models;
using speech::testing::write_file;

namespace {

// One folder and its expected outcome. `files` maps a role to the chosen file name and is compared
// whole, so an extra role fails as surely as a missing one. Refused rows leave it empty because it
// is not looked at there.
struct RecogniseCase {
    std::string what;
    std::vector<std::string> names;
    std::string hint;
    std::optional<models::Arch> arch;  // nullopt: refused
    std::map<std::string, std::string> files;
};

}  // namespace

TEST(ModelImport, RecognisesFoldersByTheirFileNames) {
    using models::Arch;
    // The hint "x" marks rows that file names alone must settle: a joiner makes a transducer,
    // while an encoder and decoder without one are refused until a hint such as "fire-red-asr"
    // decides. Where a plain and an int8 file both exist, the int8 one is expected, as in the
    // sense voice and qwen3 rows.
    const std::vector<RecogniseCase> cases = {
        {"sense voice prefers int8", {"model.onnx", "model.int8.onnx", "tokens.txt"},
         "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", Arch::sense_voice,
         {{"model", "model.int8.onnx"}, {"tokens", "tokens.txt"}}},
        {"whisper by its tokens file", {"tiny.en-encoder.onnx", "tiny.en-decoder.onnx", "tiny.en-tokens.txt"}, "x",
         Arch::whisper,
         {{"encoder", "tiny.en-encoder.onnx"}, {"decoder", "tiny.en-decoder.onnx"}, {"tokens", "tiny.en-tokens.txt"}}},
        {"transducer", {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}, "x", Arch::transducer,
         {{"encoder", "encoder.onnx"}, {"decoder", "decoder.onnx"}, {"joiner", "joiner.onnx"}, {"tokens", "tokens.txt"}}},
        {"encoder and decoder without a hint", {"encoder.onnx", "decoder.onnx", "tokens.txt"}, "x", std::nullopt, {}},
        {"fire red by hint", {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}, "fire-red-asr", Arch::fire_red_asr,
         {{"encoder", "encoder.int8.onnx"}, {"decoder", "decoder.int8.onnx"}, {"tokens", "tokens.txt"}}},
        {"paraformer takes the only onnx", {"am.onnx", "tokens.txt"}, "my-paraformer", Arch::paraformer,
         {{"model", "am.onnx"}, {"tokens", "tokens.txt"}}},
        {"upper-case extension is no candidate", {"Model.ONNX", "tokens.txt"}, "my-paraformer", std::nullopt, {}},
        {"no tokens", {"model.onnx"}, "sense-voice", std::nullopt, {}},
        {"unknown hint", {"model.onnx", "tokens.txt"}, "mystery", std::nullopt, {}},
        {"nemo", {"model.onnx", "tokens.txt"}, "parakeet-ctc", Arch::nemo_ctc,
         {{"model", "model.onnx"}, {"tokens", "tokens.txt"}}},
        {"zipformer", {"model.onnx", "tokens.txt"}, "zipformer-ctc-zh", Arch::zipformer_ctc,
         {{"model", "model.onnx"}, {"tokens", "tokens.txt"}}},
        {"qwen3", {"conv_frontend.onnx", "encoder.int8.onnx", "encoder.onnx", "decoder.int8.onnx", "tokenizer"}, "q",
         Arch::qwen3_asr,
         {{"conv_frontend", "conv_frontend.onnx"}, {"encoder", "encoder.int8.onnx"}, {"decoder", "decoder.int8.onnx"},
          {"tokenizer", "tokenizer"}}},
    };
    for (const auto& c : cases) {
        auto got = import::recognise(c.names, c.hint);
        // The error may only be read once the result is known to have failed, hence the assertion
        // first. A failed ASSERT leaves the whole test, so later rows do not run.
        if (!c.arch) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().display(), import::unrecognised_text) << c.what;
            continue;
        }
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(got->arch, *c.arch) << c.what;
        EXPECT_EQ(got->files, c.files) << c.what;
    }
}

TEST(ModelImport, Naming) {
    // Columns are the folder, its display name and the source made from that name.
    // "sherpa-onnx-sherpa-onnx-Para_Former" loses both prefixes but keeps its spelling as
    // "Para_Former"; the source is then lower-cased with the underscore turned into a hyphen,
    // "para-former". When nothing usable is left, as with "模型" or an empty name, the source falls
    // back to "model".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", "sense-voice-zh-en-ja-ko-yue-2024-07-17",
         "sense-voice-zh-en-ja-ko-yue-2024-07-17"},
        {"sherpa-onnx-sherpa-onnx-Para_Former", "Para_Former", "para-former"},
        {"模型", "模型", "model"},
        {"sherpa-onnx-", "", "model"},
        {"--Whisper Tiny--", "--Whisper Tiny--", "whisper-tiny"},
        {"中文model", "中文model", "model"},
    };
    for (const auto& [folder, name, source] : cases) {
        EXPECT_EQ(import::display_name_of(folder), name) << folder;
        EXPECT_EQ(import::folder_source(import::display_name_of(folder)), source) << folder;
    }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// sees no imports from another.
class ModelImportLoad : public ::testing::Test {
protected:
    // A folder to import, holding a copy of one of the generated test models.
    std::filesystem::path model_folder(const std::string& name, const std::string& family) {
        const auto folder = m_sources / name;
        std::filesystem::create_directories(folder);
        // copy_file throws if the target exists, so a test can use each folder name only once.
        for (const char* file : {"model.onnx", "tokens.txt"})
            std::filesystem::copy_file(test_models() / family / file, folder / file);
        return folder;
    }

    // Must stay above the two paths: members are initialised in declaration order, and both are
    // built from it.
    TempDir m_dir;
    std::filesystem::path m_models = m_dir / "models";
    std::filesystem::path m_sources = m_dir / "chosen";
};

TEST_F(ModelImportLoad, ImportsARealModelTwiceUnderTwoFolders) {
    models::ModelStore store(m_models);
    const auto folder = model_folder("sherpa-onnx-nemo-ctc-tiny", "nemo_ctc");
    auto first = store.import(folder);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, "imported-nemo-ctc-tiny");
    // Importing the same folder again is no error. The first id is already taken, so the second
    // gets the suffix "-2", and the source folder must have survived the first import.
    auto second = store.import(folder);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(*second, "imported-nemo-ctc-tiny-2");

    auto listed = models::imported::list(m_models);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "nemo-ctc-tiny");
    EXPECT_EQ(listed[0].arch, models::Arch::nemo_ctc);
    auto catalog = store.catalog("");
    ASSERT_EQ(catalog.size(), 4u);
    // Index 2 depends on how many entries the catalog puts ahead of the imported ones; a change
    // there moves this check.
    EXPECT_EQ(catalog[2].description, "已导入 · NeMo CTC 结构");
}

// Both folder names contain "nemo", so they pass recognition as NeMo models and the refusal has to
// come from trying to load them. The first holds zipformer files under that name.
TEST_F(ModelImportLoad, ModelsTheLibraryCannotLoadAreRefusedAndLeaveNothing) {
    models::ModelStore store(m_models);
    // Without its metadata a NeMo model makes sherpa-onnx exit the process.
    const auto no_metadata = model_folder("nemo-no-metadata", "zipformer_ctc");
    // Random bytes make onnxruntime throw, which aborts the process.
    const auto corrupt = m_sources / "nemo-corrupt";
    // Written before the tokens are copied because this creates the folder, which copy_file would
    // not do. The tokens file is a good one, leaving the model as the only fault.
    write_file(corrupt / "model.onnx", std::string(4096, '\x5a'));
    std::filesystem::copy_file(test_models() / "nemo_ctc/tokens.txt", corrupt / "tokens.txt");

    for (const auto& [folder, name] : {std::pair{no_metadata, "nemo-no-metadata"}, std::pair{corrupt, "nemo-corrupt"}}) {
        auto imported = store.import(folder);
        ASSERT_FALSE(imported) << name;
        EXPECT_EQ(imported.error().display(), std::string(name) + " 无法加载：文件可能不完整，或不是 sherpa-onnx 格式");
    }
    EXPECT_TRUE(models::imported::list(m_models).empty());
    // An empty list would not prove this, since listing skips folders it cannot load. Looking at
    // the directory itself catches leftovers of a failed import.
    EXPECT_TRUE(std::filesystem::is_empty(m_models / "imported"));
}

TEST_F(ModelImportLoad, UnreadableOrUnrecognisedFolders) {
    models::ModelStore store(m_models);
    auto missing = store.import(m_sources / "nowhere");
    ASSERT_FALSE(missing);
    // Only the start of the message is fixed; the text after the colon is left open.
    EXPECT_TRUE(missing.error().display().starts_with("读取模型文件夹失败：")) << missing.error().display();
    write_file(m_sources / "odd/readme.txt");
    auto odd = store.import(m_sources / "odd");
    ASSERT_FALSE(odd);
    // The folder can be read but holds no model, so the store must hand on the same text that
    // recognition gives.
    EXPECT_EQ(odd.error().display(), import::unrecognised_text);
}

TEST(ModelProbe, ChildProcessLoadsTheVoiceActivityAndPunctuationModels) {
    // value() throws if the probe returned an error, so a false below is a real answer that the
    // model did not load. A sound model of the wrong kind and a path that does not exist both
    // count as that answer.
    EXPECT_EQ(models::probe::voice_activity(KELVARY_SILERO_VAD).value(), true);
    EXPECT_EQ(models::probe::punctuation(test_models() / "punct/model.onnx").value(), true);
    EXPECT_EQ(models::probe::punctuation(test_models() / "nemo_ctc/model.onnx").value(), false);
    EXPECT_EQ(models::probe::voice_activity("/nonexistent.onnx").value(), false);
}
