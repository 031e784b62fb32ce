// Our declarations of sherpa-onnx's structures must put every value where the
// pinned library reads it. With debug on, the library prints the
// configuration it parsed; every field gets a value of its own and must come
// back under its own name.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "speech/sherpa/c_api.h"
#include "speech/sherpa/runtime.h"

namespace {

// Runs `fn` with standard error sent to a file and returns what it wrote.
std::string captured_stderr(const std::function<void()>& fn) {
    // mkstemp writes the chosen name over the X's, so the path has to be a writable array, not a
    // pointer to a literal.
    char path[] = "/tmp/sherpa-stderr-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // Text buffered before the switch has to go to the old target first, or it would end up in the
    // captured file.
    std::fflush(stderr);
    const int saved = dup(2);
    // Redirecting descriptor 2 itself, rather than a C++ stream, catches what the library's native
    // code writes to standard error by any route. The effect is process-wide until the saved copy
    // is put back.
    dup2(fd, 2);
    fn();
    // Flushes while descriptor 2 still points at the file; after the restore, remaining text would
    // go to the real standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    // Opens the file anew by name, because that starts reading at offset 0, while `fd` stands
    // after the text just written.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

void expect_contains(const std::string& text, const std::string& part) {
    // EXPECT rather than ASSERT, so that one run lists every part that is missing.
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin: " << text;
}

}  // namespace

TEST(Sherpa, LoadedLibraryIsThePinnedVersion) {
    EXPECT_EQ(speech::sherpa::loaded_version(), "1.13.8");
    EXPECT_TRUE(speech::sherpa::check_version());
}

TEST(Sherpa, RecognizerConfigurationLayoutMatchesTheLibrary) {
    SherpaOnnxOfflineRecognizerConfig c;
    std::memset(&c, 0, sizeof c);
    c.feat_config = {16000, 80};
    auto& m = c.model_config;
    // The brace lists fill members by position. A member that is missing from the declaration or
    // has the wrong size would shift those after it, and their values would print under other
    // names or not at all.
    m.transducer = {"/t/enc", "/t/dec", "/t/join"};
    m.paraformer.model = "/p/model";
    m.nemo_ctc.model = "/n/model";
    m.whisper = {"/w/enc", "/w/dec", "w-lang", "w-task", 17, 1, 1};
    m.tdnn.model = "/td/model";
    // No such file exists, so creation has to fail. The configuration is printed nonetheless,
    // which is why the test needs no real model.
    m.tokens = "/missing/tokens.txt";
    m.num_threads = 3;
    m.debug = 1;
    m.provider = "cpu";
    m.model_type = "m-type";
    m.modeling_unit = "m-unit";
    m.bpe_vocab = "/bpe";
    m.telespeech_ctc = "/tele";
    m.sense_voice = {"/sv/model", "sv-lang", 1};
    m.moonshine = {"/ms/pre", "/ms/enc", "/ms/unc", "/ms/cac", "/ms/mer"};
    m.fire_red_asr = {"/fr/enc", "/fr/dec"};
    m.dolphin.model = "/do/model";
    m.zipformer_ctc.model = "/zc/model";
    m.canary = {"/ca/enc", "/ca/dec", "ca-src", "ca-tgt", 1};
    m.wenet_ctc.model = "/we/model";
    m.omnilingual.model = "/om/model";
    m.medasr.model = "/me/model";
    m.funasr_nano = {"/fn/ad", "/fn/llm", "/fn/emb", "/fn/tok", "fn-sys", "fn-user", 77, 0.5f, 0.25f, 9, "fn-lang", 1, "fn-hot"};
    m.fire_red_asr_ctc.model = "/frc/model";
    // Hotwords come last here but are printed ahead of max_total_len: the expected text follows
    // the library's order, not the structure's. The Chinese characters must come back byte for
    // byte.
    m.qwen3_asr = {"/q/conv", "/q/enc", "/q/dec", "/q/tok", 1024, 256, 0.75f, 0.5f, 41, "甲方,Kubernetes"};
    m.cohere_transcribe = {"/co/enc", "/co/dec", "co-lang", 1, 1};
    c.lm_config = {"/lm", 0.5f};
    c.decoding_method = "greedy_search";
    c.max_active_paths = 5;
    c.hotwords_file = "/hot";
    c.hotwords_score = 1.5f;
    c.rule_fsts = "/rule.fst";
    c.rule_fars = "/rule.far";
    c.blank_penalty = 0.25f;
    // The first value isn't looked for below, but it takes up room ahead of the other two, so
    // finding those under their own names also depends on it.
    c.hr = {"/hr/dict", "/hr/lex", "/hr/rule"};

    const std::string printed = captured_stderr([&] { EXPECT_EQ(SherpaOnnxCreateOfflineRecognizer(&c), nullptr); });
    // Raw strings keep the quotes readable. Parts such as the one ending in tail_paddings=17 stop
    // before the closing bracket, so they don't depend on what the library prints next. Integer
    // switches set to 1 come back as True.
    for (const char* part : {
             "sampling_rate=16000, feature_dim=80",
             R"(OfflineTransducerModelConfig(encoder_filename="/t/enc", decoder_filename="/t/dec", joiner_filename="/t/join"))",
             R"(OfflineParaformerModelConfig(model="/p/model"))",
             R"(OfflineNemoEncDecCtcModelConfig(model="/n/model"))",
             R"(OfflineWhisperModelConfig(encoder="/w/enc", decoder="/w/dec", language="w-lang", task="w-task", tail_paddings=17)",
             R"(OfflineFireRedAsrModelConfig(encoder="/fr/enc", decoder="/fr/dec"))",
             R"(OfflineTdnnModelConfig(model="/td/model"))",
             R"(OfflineZipformerCtcModelConfig(model="/zc/model"))",
             R"(OfflineWenetCtcModelConfig(model="/we/model"))",
             R"(OfflineSenseVoiceModelConfig(model="/sv/model", language="sv-lang", use_itn=True))",
             R"(preprocessor="/ms/pre", encoder="/ms/enc", uncached_decoder="/ms/unc", cached_decoder="/ms/cac", merged_decoder="/ms/mer")",
             R"(OfflineDolphinModelConfig(model="/do/model"))",
             R"(OfflineCanaryModelConfig(encoder="/ca/enc", decoder="/ca/dec", src_lang="ca-src", tgt_lang="ca-tgt", use_pnc=True))",
             R"(OfflineCohereTranscribeModelConfig(encoder="/co/enc", decoder="/co/dec", language="co-lang", use_punct=True, use_itn=True))",
             R"(OfflineOmnilingualAsrCtcModelConfig(model="/om/model"))",
             R"(encoder_adaptor="/fn/ad", llm="/fn/llm", embedding="/fn/emb", tokenizer="/fn/tok", system_prompt="fn-sys", user_prompt="fn-user", max_new_tokens=77, temperature=0.5, top_p=0.25, seed=9, language="fn-lang", itn=True, hotwords="fn-hot")",
             R"(OfflineMedAsrCtcModelConfig(model="/me/model"))",
             R"(OfflineFireRedAsrCtcModelConfig(model="/frc/model"))",
             R"(OfflineQwen3ASRModelConfig(conv_frontend="/q/conv", encoder="/q/enc", decoder="/q/dec", tokenizer="/q/tok", hotwords="甲方,Kubernetes", max_total_len=1024, max_new_tokens=256, temperature=0.75, top_p=0.5, seed=41))",
             R"(telespeech_ctc="/tele", tokens="/missing/tokens.txt", num_threads=3, debug=True, provider="cpu", model_type="m-type", modeling_unit="m-unit", bpe_vocab="/bpe")",
             R"(OfflineLMConfig(model="/lm", scale=0.5)",
             R"(decoding_method="greedy_search", max_active_paths=5, hotwords_file="/hot", hotwords_score=1.5, blank_penalty=0.25, rule_fsts="/rule.fst", rule_fars="/rule.far")",
             R"(HomophoneReplacerConfig(lexicon="/hr/lex", rule_fsts="/hr/rule"))",
         }) {
        expect_contains(printed, part);
    }
}

TEST(Sherpa, VadPunctuationAndEmbeddingLayoutsMatchTheLibrary) {
    SherpaOnnxVadModelConfig v;
    std::memset(&v, 0, sizeof v);
    // An integer window size sits between floats here, and the library prints it after
    // max_speech_duration. Finding 512 and 10 under their own names shows that both types line up.
    v.silero_vad = {"/missing/vad.onnx", 0.5f, 0.3f, 0.25f, 512, 10.0f};
    v.sample_rate = 16000;
    v.num_threads = 2;
    v.provider = "cpu";
    v.debug = 1;
    // The values differ from the Silero block above, so reading one nested structure in place of
    // the other would show.
    v.ten_vad = {"/missing/ten.onnx", 0.75f, 0.125f, 0.375f, 256, 7.0f};
    SherpaOnnxOfflinePunctuationConfig p;
    std::memset(&p, 0, sizeof p);
    p.model = {"/missing/punct.onnx", 2, 1, "cpu"};
    SherpaOnnxSpeakerEmbeddingExtractorConfig s{"/missing/spk.onnx", 3, 1, "cpu"};

    const std::string printed = captured_stderr([&] {
        // The three creations share one capture. The structure names in the expected text, or the
        // sample rate in front for the detector, tell their num_threads and debug values apart.
        EXPECT_EQ(SherpaOnnxCreateVoiceActivityDetector(&v, 1.0f), nullptr);
        EXPECT_EQ(SherpaOnnxCreateOfflinePunctuation(&p), nullptr);
        EXPECT_EQ(SherpaOnnxCreateSpeakerEmbeddingExtractor(&s), nullptr);
    });
    for (const char* part : {
             R"(SileroVadModelConfig(model="/missing/vad.onnx", threshold=0.5, min_silence_duration=0.3, min_speech_duration=0.25, max_speech_duration=10, window_size=512)",
             R"(TenVadModelConfig(model="/missing/ten.onnx", threshold=0.75, min_silence_duration=0.125, min_speech_duration=0.375, max_speech_duration=7, window_size=256))",
             R"(sample_rate=16000, num_threads=2, provider="cpu", debug=True)",
             R"(OfflinePunctuationModelConfig(ct_transformer="/missing/punct.onnx", num_threads=2, debug=True, provider="cpu"))",
             R"(SpeakerEmbeddingExtractorConfig(model="/missing/spk.onnx", num_threads=3, debug=True, provider="cpu"))",
         }) {
        expect_contains(printed, part);
    }
}
