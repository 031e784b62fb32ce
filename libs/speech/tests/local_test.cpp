/*
 * Checks the settings handed to the speech engine, then runs small generated models end to end.
 * The first tests build configurations from made-up paths and read the resulting C structs, so
 * they need no model files. The later ones share a fixture that lays out a model store in a
 * temporary folder, resolves a model from it and passes the reference to load_local. Recognition
 * then takes synthetic audio, a time offset and the sample ranges that hold speech.
 */
#include "speech/recognize/local.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "audio_fixtures.h"
#include "model_fixtures.h"
#include "speech/sherpa/c_api.h"

namespace models = speech::models;
namespace recognize = speech::recognize;
using namespace speech::testing;

TEST(LocalRecognizerConfig, ThreadsAreHalfTheProcessorsFromOneToFour) {
    // Half is rounded down and then held between 1 and 4: 7 gives 3, 1 would give 0 and is raised
    // to 1, 10 would give 5 and is cut to 4. A count of zero or below gives 2, not the minimum.
    const std::vector<std::pair<long, int>> cases = {{1, 1}, {2, 1}, {6, 3}, {7, 3}, {8, 4}, {10, 4}, {-1, 2}, {0, 2}};
    for (const auto& [processors, threads] : cases) EXPECT_EQ(recognize::thread_count(processors), threads) << processors;
}

TEST(LocalRecognizerConfig, LanguageAndKeywordsGoWhereTheFamilyUsesThem) {
    using models::Arch;
    // Each family gets the same four paths, so the checks show which of them it picks up. The
    // model is a local of this lambda, so the strings read later through get() must not point into
    // it.
    const auto config_for = [](Arch arch, std::string language, std::vector<std::string> keywords) {
        recognize::LocalModel model{arch, {{"model", "/m/model.onnx"}, {"tokens", "/m/tokens.txt"},
                                           {"encoder", "/m/enc.onnx"}, {"decoder", "/m/dec.onnx"}}, "m"};
        return std::make_unique<recognize::LocalConfig>(model, recognize::RecognizeOptions{language, keywords});
    };
    // Both spellings mean that no language was chosen, but the families express it differently:
    // the text "auto" for one, a null pointer for the other.
    for (const char* language : {"auto", ""}) {
        auto c = config_for(Arch::sense_voice, language, {});
        EXPECT_STREQ(c->get().model_config.sense_voice.language, "auto") << language;
        EXPECT_EQ(c->get().model_config.sense_voice.use_itn, 1);
        auto w = config_for(Arch::whisper, language, {});
        EXPECT_EQ(w->get().model_config.whisper.language, nullptr) << language;
        EXPECT_STREQ(w->get().model_config.whisper.task, "transcribe");
    }
    EXPECT_STREQ(config_for(Arch::sense_voice, "en", {})->get().model_config.sense_voice.language, "en");
    EXPECT_STREQ(config_for(Arch::whisper, "yue", {})->get().model_config.whisper.language, "yue");

    auto q = config_for(Arch::qwen3_asr, "en", {"甲方", "Kubernetes"});
    EXPECT_STREQ(q->get().model_config.qwen3_asr.hotwords, "甲方,Kubernetes");
    EXPECT_EQ(q->get().model_config.qwen3_asr.max_total_len, 1024);
    EXPECT_EQ(q->get().model_config.qwen3_asr.max_new_tokens, 256);
    // The tokens path was supplied, yet this family must leave the field unset.
    EXPECT_EQ(q->get().model_config.tokens, nullptr);
    // Without keywords the field stays null and does not become an empty string.
    EXPECT_EQ(config_for(Arch::qwen3_asr, "", {})->get().model_config.qwen3_asr.hotwords, nullptr);
    // Keywords only reach the Qwen3 families.
    auto p = config_for(Arch::paraformer, "en", {"甲方"});
    EXPECT_STREQ(p->get().model_config.paraformer.model, "/m/model.onnx");
    EXPECT_STREQ(p->get().model_config.tokens, "/m/tokens.txt");
    EXPECT_EQ(p->get().feat_config.sample_rate, 16000);
    EXPECT_EQ(p->get().feat_config.feature_dim, 80);
}

namespace {

// Three 0.4 s bursts of noise between stretches of silence.
std::vector<float> three_bursts() {
    // The bursts start at 0.5, 1.5 and 2.5 s, and the audio ends at 3.5 s. Spans written out in
    // the tests depend on these lengths.
    std::vector<float> audio;
    append_silence(audio, 0.5);
    for (int i = 0; i < 3; ++i) {
        append_noise(audio, 0.4);
        append_silence(audio, 0.6);
    }
    return audio;
}

class LocalRecognition : public ::testing::Test {
protected:
    // Installs one of the generated models as an imported model.
    models::ModelRef import_family(const std::string& family, models::Arch arch, bool with_punctuation = true) {
        // The folder and id use hyphens while the display name keeps the underscores: nemo_ctc
        // becomes the id imported-nemo-ctc.
        std::string name = family;
        std::replace(name.begin(), name.end(), '_', '-');
        const auto folder = m_models / "imported" / name;
        std::filesystem::create_directories(folder);
        // These copies fail if the target exists, so a test can import a given family just once.
        for (const char* file : {"model.onnx", "tokens.txt"})
            std::filesystem::copy_file(test_models() / family / file, folder / file);
        models::Imported model{"imported-" + name, family, {{"model", "model.onnx"}, {"tokens", "tokens.txt"}}, arch};
        write_file(folder / "kelvary-model.json", models::imported::manifest_json(model));
        // The punctuation model is shared by the whole store, so importing a second family in one
        // test copies it again and needs the overwrite option.
        if (with_punctuation) {
            std::filesystem::create_directories(m_models / "punct");
            std::filesystem::copy_file(test_models() / "punct/model.onnx", m_models / "punct/model.onnx",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        return models::ModelStore(m_models).resolve(model.id).value();
    }

    TempDir m_dir;
    // Built from m_dir, so it must stay declared after it.
    std::filesystem::path m_models = m_dir / "models";
};

}  // namespace

TEST_F(LocalRecognition, EachGeneratedFamilyGivesOneTokenPerBurstWithPunctuation) {
    const auto audio = three_bursts();
    // Sample positions at 16 kHz, one span per burst: 8000 to 14400 is 0.5 to 0.9 s.
    const std::vector<recognize::SampleRange> spans{{8000, 14400}, {24000, 30400}, {40000, 46400}};
    for (const auto& [family, arch] : {std::pair{"nemo_ctc", models::Arch::nemo_ctc},
                                       std::pair{"zipformer_ctc", models::Arch::zipformer_ctc}}) {
        auto recognizer = recognize::load_local(m_models, import_family(family, arch), {});
        ASSERT_TRUE(recognizer) << family << ": " << recognizer.error().display();
        EXPECT_EQ((*recognizer)->batching(), recognize::local_batching);
        auto utterances = (*recognizer)->recognize(audio, 1000, spans);
        ASSERT_TRUE(utterances) << family;
        // The 0.6 s gaps do not split the result: three spans come back as one utterance.
        ASSERT_EQ(utterances->size(), 1u) << family;
        EXPECT_EQ((*utterances)[0].text, "甲，甲，甲。") << family;
        EXPECT_EQ((*utterances)[0].start, 1000u + 500) << family;
        // Times are in milliseconds, shifted by the offset of 1000 passed in. The last span ends
        // at sample 46400, and 46400 / 16 = 2900.
        EXPECT_EQ((*utterances)[0].end, 1000u + 2900) << family;
    }
}

TEST_F(LocalRecognition, SilenceOrNoSpansGiveNoUtterance) {
    auto recognizer = recognize::load_local(m_models, import_family("nemo_ctc", models::Arch::nemo_ctc), {});
    ASSERT_TRUE(recognizer);
    std::vector<float> silence;
    append_silence(silence, 2.0);
    // A span alone is not enough: this one covers the first second of silence, yields no text and
    // so no utterance.
    const std::vector<recognize::SampleRange> spans{{0, 16000}};
    EXPECT_TRUE((*recognizer)->recognize(silence, 0, spans)->empty());
    EXPECT_TRUE((*recognizer)->recognize(three_bursts(), 0, {})->empty());
}

TEST_F(LocalRecognition, MissingFilesFailWithTheModelsName) {
    // The family needs punctuation and there is none.
    auto without_punct = recognize::load_local(m_models, import_family("nemo_ctc", models::Arch::nemo_ctc, false), {});
    // The missing punctuation model is reported at load time, before any audio is given.
    ASSERT_FALSE(without_punct);
    EXPECT_EQ(without_punct.error().display(), "nemo_ctc 加载失败：模型文件可能已损坏");

    // The built-in FireRedASR2 without its files.
    auto firered = recognize::load_local(m_models, models::ModelRef{models::BuiltIn::firered_asr2, std::nullopt}, {});
    ASSERT_FALSE(firered);
    EXPECT_EQ(firered.error().display(), "FireRedASR2 加载失败：模型文件可能已损坏");
}
