/*
 * Fills the sherpa-onnx C configuration for one local model and picks inference thread counts. The
 * constructor zeroes the struct, sets what the families share, then fills the block of the model's
 * own architecture. Paths and option texts go through `keep`, which stores the string in the
 * object and returns a pointer to it, so the object has to outlive every use of the struct.
 */
#include "speech/recognize/local_config.h"

#include <algorithm>
#include <cstring>

#include "domain/text/utf8.h"
#include "speech/sherpa/c_api.h"
#include "support/processors.h"

namespace speech::recognize {

namespace {

// Paths go to the library as UTF-8; bytes that aren't are replaced, as the
// library could not open such a name anyway.
std::string path_text(const std::filesystem::path& path) { return domain::text::to_valid(path.native()); }

std::string joined_keywords(const std::vector<std::string>& keywords) {
    std::string out;
    for (const std::string& k : keywords) {
        // The comma goes in front of a term once `out` has text, so "a" and "b" give "a,b" with no
        // comma at the end.
        if (!out.empty()) out += ',';
        out += k;
    }
    return out;
}

}  // namespace

int thread_count(long processors) {
    if (processors < 1) return 2;
    if (processors < 2) return 1;
    // Whole division: 2 and 3 processors give 1 thread, 6 and 7 give 3, and from 8 on the count
    // stays at 4.
    if (processors < 8) return static_cast<int>(processors / 2);
    return 4;
}

// Gives 1 for 1 to 3 processors and 2 from 4 on, and also 2 when the count is unknown.
int side_thread_count() { return std::min(2, thread_count(static_cast<long>(support::usable_processors()))); }

LocalConfig::LocalConfig(const LocalModel& model, const RecognizeOptions& options)
    : m_config(std::make_unique<SherpaOnnxOfflineRecognizerConfig>()) {
    auto& c = *m_config;
    // Has to come before any assignment, since it wipes the whole struct. Fields not set
    // afterwards stay zero or null.
    std::memset(&c, 0, sizeof c);
    c.feat_config.sample_rate = 16000;
    c.feat_config.feature_dim = 80;
    auto& m = c.model_config;
    // By the processors this process may use, not all the machine has: more
    // inference threads than processors spin waiting for each other.
    m.num_threads = thread_count(static_cast<long>(support::usable_processors()));

    // A role the model has no file for yields null, the same as a field never set, so a missing
    // entry raises no error here.
    const auto file = [&](std::string_view role) -> const char* {
        auto it = model.files.find(std::string(role));
        return it == model.files.end() ? nullptr : keep(path_text(it->second));
    };
    // Empty and "auto" both become null. The families that take a language then each get their own
    // form of it: sense_voice the word "auto", whisper the null itself.
    const bool auto_language = options.language.empty() || options.language == "auto";
    const char* language = auto_language ? nullptr : keep(options.language);
    const char* hotwords = options.keywords.empty() ? nullptr : keep(joined_keywords(options.keywords));

    using models::Arch;
    if (model.arch != Arch::qwen3_asr) m.tokens = file(models::role_tokens);
    // Options outside the chosen block have no effect: the hotwords, for one, reach only
    // qwen3_asr. There is no default branch, so a compiler's switch warning can point out an
    // architecture added later but not handled here.
    switch (model.arch) {
        case Arch::sense_voice:
            m.sense_voice.model = file(models::role_model);
            m.sense_voice.language = language ? language : "auto";
            m.sense_voice.use_itn = 1;
            break;
        case Arch::paraformer: m.paraformer.model = file(models::role_model); break;
        case Arch::whisper:
            m.whisper.encoder = file(models::role_encoder);
            m.whisper.decoder = file(models::role_decoder);
            m.whisper.language = language;
            m.whisper.task = "transcribe";
            break;
        case Arch::transducer:
            m.transducer.encoder = file(models::role_encoder);
            m.transducer.decoder = file(models::role_decoder);
            m.transducer.joiner = file(models::role_joiner);
            break;
        case Arch::fire_red_asr:
            m.fire_red_asr.encoder = file(models::role_encoder);
            m.fire_red_asr.decoder = file(models::role_decoder);
            break;
        case Arch::dolphin: m.dolphin.model = file(models::role_model); break;
        case Arch::nemo_ctc: m.nemo_ctc.model = file(models::role_model); break;
        case Arch::zipformer_ctc: m.zipformer_ctc.model = file(models::role_model); break;
        case Arch::qwen3_asr:
            m.qwen3_asr.conv_frontend = file(models::role_conv_frontend);
            m.qwen3_asr.encoder = file(models::role_encoder);
            m.qwen3_asr.decoder = file(models::role_decoder);
            m.qwen3_asr.tokenizer = file(models::role_tokenizer);
            m.qwen3_asr.max_total_len = 1024;
            m.qwen3_asr.max_new_tokens = 256;
            m.qwen3_asr.hotwords = hotwords;
            break;
    }
}

// Defined here because the header only forward-declares the C struct, and the unique_ptr needs its
// full type to delete it.
LocalConfig::~LocalConfig() = default;

// Each string sits in its own heap allocation. When the vector grows, only the pointers move; a
// short string stored directly in the vector would change its address and break the pointers
// handed out earlier.
const char* LocalConfig::keep(std::string text) {
    m_strings.push_back(std::make_unique<std::string>(std::move(text)));
    return m_strings.back()->c_str();
}

}  // namespace speech::recognize
