/*
 * Loads a speech model from disk and turns one piece of audio into at most one utterance. Loading
 * maps a model reference to an architecture and its files, has the probe try them, and only then
 * creates the recognizer and, for models that want it, the punctuation model. Recognition decodes
 * and punctuates under one mutex, so concurrent callers take turns. The times of an utterance come
 * from the spans passed in, not from the model.
 */
#include "speech/recognize/local.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "domain/json/node.h"
#include "domain/text/utf8.h"
#include "speech/models/probe.h"
#include "speech/sherpa/c_api.h"

namespace fs = std::filesystem;

namespace speech::recognize {

bool wants_punctuation(const models::ModelRef& model) {
    // A built-in reference is settled on this line; the imported entry counts only when no
    // built-in is set, and a reference with neither wants no punctuation.
    if (model.built_in) return *model.built_in == models::BuiltIn::firered_asr2;
    return model.imported && models::needs_punctuation(model.imported->arch);
}

namespace {

// The "text" member of the library's result, empty when absent or unreadable.
std::string result_text(const char* json) {
    if (!json) return {};
    auto value = domain::json::parse_value(json);
    if (!value || !value->is_object()) return {};
    auto it = value->find("text");
    if (it == value->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

LocalModel local_model(const fs::path& models, const models::ModelRef& model) {
    LocalModel out;
    // An empty optional compares unequal to any value, so an imported model falls through to the
    // last branch. A reference that matches no branch leaves `files` empty and `arch` at its
    // default.
    if (model.built_in == models::BuiltIn::firered_asr2) {
        out.arch = models::Arch::fire_red_asr;
        out.files = {{"encoder", models / "firered-asr2/encoder.int8.onnx"},
                     {"decoder", models / "firered-asr2/decoder.int8.onnx"},
                     {"tokens", models / "firered-asr2/tokens.txt"}};
    } else if (model.built_in == models::BuiltIn::qwen3_asr) {
        out.arch = models::Arch::qwen3_asr;
        // This family has a tokenizer entry instead of a tokens file, which is why LocalConfig
        // leaves `tokens` unset for it.
        out.files = {{"conv_frontend", models / "qwen3-asr/conv_frontend.onnx"},
                     {"encoder", models / "qwen3-asr/encoder.int8.onnx"},
                     {"decoder", models / "qwen3-asr/decoder.int8.onnx"},
                     {"tokenizer", models / "qwen3-asr/tokenizer"}};
    } else if (model.imported) {
        out.arch = model.imported->arch;
        const fs::path folder = *models::imported::dir(models, model.imported->id);
        for (const auto& [role, entry] : model.imported->files) out.files[role] = folder / entry;
    }
    out.name = models::display_name(model);
    return out;
}

Result<std::unique_ptr<LocalRecognizer>> LocalRecognizer::load(const fs::path& models, const models::ModelRef& model,
                                                               const RecognizeOptions& options) {
    const LocalModel local = local_model(models, model);
    const auto failed = [&] { return std::unexpected(SpeechError::engine(local.name + " 加载失败：模型文件可能已损坏")); };

    std::optional<fs::path> punct;
    if (wants_punctuation(model)) {
        // Creation fails without the punctuation model the family needs.
        auto path = models::punct_model_path(models);
        if (!path) return failed();
        punct = models / *path;
    }
    // Both models are tried before the create calls below, so a set of files that fails its trial
    // is turned down before this process creates either.
    if (!SPEECH_TRY(models::probe::loadable_recognizer(local, punct))) return failed();

    // A named object, not a temporary: the C struct points into strings that `config` owns, and
    // they have to live through the create call.
    const LocalConfig config(local, options);
    sherpa::Recognizer recognizer(sherpa::created([&] { return SherpaOnnxCreateOfflineRecognizer(&config.get()); }));
    if (!recognizer) return failed();

    sherpa::Punctuation punctuation;
    if (punct) {
        // Holds the path's bytes while `punct_config` points at them; c_str() on a temporary would
        // dangle by the time of the create call.
        const std::string file = punct->string();
        SherpaOnnxOfflinePunctuationConfig punct_config;
        std::memset(&punct_config, 0, sizeof punct_config);
        punct_config.model = {file.c_str(), side_thread_count(), 0, "cpu"};
        punctuation.reset(sherpa::created([&] { return SherpaOnnxCreateOfflinePunctuation(&punct_config); }));
        if (!punctuation) return failed();
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<LocalRecognizer>(new LocalRecognizer(std::move(punctuation), std::move(recognizer)));
}

Result<std::vector<Utterance>> LocalRecognizer::recognize(std::span<const float> samples, std::uint32_t offset_ms,
                                                          std::span<const SampleRange> spans,
                                                          const CancelFlag*) const {
    std::string text;
    {
        // The engine may call this from several threads on one object. The lock covers the
        // punctuation step as well, so each model serves one call at a time.
        std::lock_guard lock(m_mutex);
        sherpa::Stream stream(SherpaOnnxCreateOfflineStream(m_recognizer.get()));
        // When no stream can be made, `text` stays empty and the call ends in an empty list, not
        // in an error.
        if (stream) {
            SherpaOnnxAcceptWaveformOffline(stream.get(), 16000, samples.data(), static_cast<int32_t>(samples.size()));
            SherpaOnnxDecodeOfflineStream(m_recognizer.get(), stream.get());
            const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream.get());
            // The text is copied into a string of its own before the library's JSON is freed on
            // the next line.
            text = std::string(domain::text::trim(result_text(json)));
            if (json) SherpaOnnxDestroyOfflineStreamResultJson(json);
        }
        if (m_punctuation && !text.empty()) {
            // A null answer keeps the decoded text as it is, without added punctuation.
            if (const char* punctuated = SherpaOfflinePunctuationAddPunct(m_punctuation.get(), text.c_str())) {
                text = punctuated;
                SherpaOfflinePunctuationFreeText(punctuated);
            }
        }
    }
    if (spans.empty() || text.empty()) return std::vector<Utterance>{};
    // Samples become ms by * 1000 / 16000, rounded down. With an offset of 5000, spans 8000-24000
    // and 32000-48000 give 5500 to 8000: one utterance from the first start to the last end,
    // pauses included.
    const auto start = static_cast<std::uint32_t>(offset_ms + spans.front().start * 1000 / 16000);
    const auto end = static_cast<std::uint32_t>(offset_ms + spans.back().end * 1000 / 16000);
    return std::vector<Utterance>{{std::move(text), start, end}};
}

}  // namespace speech::recognize
