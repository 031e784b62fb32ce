/*
 * Lets the program call the recognition library by declaring its structures and functions by hand.
 * The caller fills a configuration, creates a handle from it, feeds samples through a stream or
 * directly into the detector, and releases each result and handle with its own function. Member
 * order and types are the binary contract: C symbols carry no type information, so the linker
 * accepts a mismatch and the library would read the wrong bytes. The structures have no default
 * member values, so value-initialise them with {} to make unset members null or 0.
 */
#pragma once

// Our declarations of the part of sherpa-onnx's C interface that we call, for
// the pinned 1.13.8 build (x86-64 layout; see the layout test). The library
// allocates every handle and result it returns; each Create/Get has its
// Destroy/Free. Configurations are read during Create only.
//
// Do not change the pinned version without redoing the layout test: later
// versions append members and change types.

#include <cstdint>

extern "C" {

// Sits at offset 0 of the recognizer configuration and fills 8 bytes, so the model configuration
// after it starts aligned without padding.
struct SherpaOnnxFeatureConfig {
    int32_t sample_rate;
    int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
};
// The structures with a single path look interchangeable, but each stays its own type so that the
// nested members of the model configuration can be named and assigned separately.
struct SherpaOnnxOfflineParaformerModelConfig {
    const char* model;
};
struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
    const char* model;
};
// Four pointers and three 32-bit numbers make 44 bytes, which pointer alignment pads to 48; a
// fourth number would fit in that padding without changing the size.
struct SherpaOnnxOfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    int32_t tail_paddings;
    int32_t enable_token_timestamps;
    int32_t enable_segment_timestamps;
};
struct SherpaOnnxOfflineTdnnModelConfig {
    const char* model;
};
// 20 bytes of members, padded to 24.
struct SherpaOnnxOfflineSenseVoiceModelConfig {
    const char* model;
    const char* language;
    int32_t use_itn;
};
struct SherpaOnnxOfflineMoonshineModelConfig {
    const char* preprocessor;
    const char* encoder;
    const char* uncached_decoder;
    const char* cached_decoder;
    const char* merged_decoder;
};
struct SherpaOnnxOfflineFireRedAsrModelConfig {
    const char* encoder;
    const char* decoder;
};
struct SherpaOnnxOfflineDolphinModelConfig {
    const char* model;
};
struct SherpaOnnxOfflineZipformerCtcModelConfig {
    const char* model;
};
// 36 bytes of members, padded to 40.
struct SherpaOnnxOfflineCanaryModelConfig {
    const char* encoder;
    const char* decoder;
    const char* src_lang;
    const char* tgt_lang;
    int32_t use_pnc;
};
struct SherpaOnnxOfflineWenetCtcModelConfig {
    const char* model;
};
struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
    const char* model;
};
struct SherpaOnnxOfflineMedAsrCtcModelConfig {
    const char* model;
};
// Here the order matters beyond the total: `language` lies at offset 64, `itn` at 72 followed by 4
// bytes of padding, and `hotwords` at 80, for 88 bytes in all.
struct SherpaOnnxOfflineFunASRNanoModelConfig {
    const char* encoder_adaptor;
    const char* llm;
    const char* embedding;
    const char* tokenizer;
    const char* system_prompt;
    const char* user_prompt;
    int32_t max_new_tokens;
    float temperature;
    float top_p;
    int32_t seed;
    const char* language;
    int32_t itn;
    const char* hotwords;
};
struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
    const char* model;
};
// The five numbers end at offset 52, so `hotwords` moves to 56 and the whole takes 64 bytes.
struct SherpaOnnxOfflineQwen3ASRModelConfig {
    const char* conv_frontend;
    const char* encoder;
    const char* decoder;
    const char* tokenizer;
    int32_t max_total_len;
    int32_t max_new_tokens;
    float temperature;
    float top_p;
    int32_t seed;
    const char* hotwords;
};
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    int32_t use_punct;
    int32_t use_itn;
};

// Holds the settings of every model family at once, by value, so a change in one nested structure
// shifts all members after it. The part up to `telespeech_ctc` takes 152 bytes and the families
// from `sense_voice` on add 352, which gives the 504 asserted below.
struct SherpaOnnxOfflineModelConfig {
    SherpaOnnxOfflineTransducerModelConfig transducer;
    SherpaOnnxOfflineParaformerModelConfig paraformer;
    SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
    SherpaOnnxOfflineWhisperModelConfig whisper;
    SherpaOnnxOfflineTdnnModelConfig tdnn;
    const char* tokens;
    int32_t num_threads;
    int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
    SherpaOnnxOfflineMoonshineModelConfig moonshine;
    SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
    SherpaOnnxOfflineDolphinModelConfig dolphin;
    SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
    SherpaOnnxOfflineCanaryModelConfig canary;
    SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
    SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
    SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
    SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
    SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
    SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
    SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

// 12 bytes of members, padded to 16.
struct SherpaOnnxOfflineLMConfig {
    const char* model;
    float scale;
};
struct SherpaOnnxHomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};

// The 8 bytes of features and 504 of the model are followed by 96 more: 16 for the language model,
// 56 for the members from `decoding_method` to `blank_penalty` (each lone number padded to 8), and
// 24 for `hr`. That gives 608.
struct SherpaOnnxOfflineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
    SherpaOnnxOfflineLMConfig lm_config;
    const char* decoding_method;
    int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    SherpaOnnxHomophoneReplacerConfig hr;
};

struct SherpaOnnxOfflinePunctuationModelConfig {
    const char* ct_transformer;
    int32_t num_threads;
    int32_t debug;
    const char* provider;
};
struct SherpaOnnxOfflinePunctuationConfig {
    SherpaOnnxOfflinePunctuationModelConfig model;
};

// 28 bytes of members, padded to 32. The typedef below reuses this layout, so a change here also
// changes `ten_vad`.
struct SherpaOnnxSileroVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    int32_t window_size;
    float max_speech_duration;
};
// The TEN detector's configuration has the Silero one's shape.
typedef SherpaOnnxSileroVadModelConfig SherpaOnnxTenVadModelConfig;
// Both detectors' settings are embedded by value: `silero_vad` at offset 0 and `ten_vad` at 56,
// after the padding that follows `debug`.
struct SherpaOnnxVadModelConfig {
    SherpaOnnxSileroVadModelConfig silero_vad;
    int32_t sample_rate;
    int32_t num_threads;
    const char* provider;
    int32_t debug;
    SherpaOnnxTenVadModelConfig ten_vad;
};
// `samples` points at `n` floats that belong to the segment, so copy them before the segment is
// destroyed. `start` counts samples, not seconds.
struct SherpaOnnxSpeechSegment {
    int32_t start;
    float* samples;
    int32_t n;
};

struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
    const char* model;
    int32_t num_threads;
    int32_t debug;
    const char* provider;
};

// Opaque handles.
struct SherpaOnnxOfflineRecognizer;
// These types stay incomplete, so the program can only hold pointers to them and cannot copy,
// measure or delete the objects itself.
struct SherpaOnnxOfflineStream;
struct SherpaOnnxOfflinePunctuation;
struct SherpaOnnxVoiceActivityDetector;
struct SherpaOnnxSpeakerEmbeddingExtractor;
struct SherpaOnnxOnlineStream;

// Needs no handle, so it can be called before anything is created. The text stays with the
// library; do not free it.
const char* SherpaOnnxGetVersionStr();
const char* SherpaOnnxGetGitSha1();

// NULL when the model files are missing or unusable. A model without the
// metadata its family needs makes the library exit the process, a corrupt
// file aborts it: load untrusted models in a child process first.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
// One stream carries one utterance: feed it, decode it with the recognizer, then read its result.
// The recognizer can serve many streams.
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
// `n` counts floats, not bytes.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
// Returns nothing; the outcome is kept in the stream and read from there as JSON.
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
// JSON text with at least "text"; free with SherpaOnnxDestroyOfflineStreamResultJson.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
// The text comes from the library's allocator, so it must go back through this function and not
// through free or delete.
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

const SherpaOnnxOfflinePunctuation* SherpaOnnxCreateOfflinePunctuation(const SherpaOnnxOfflinePunctuationConfig* config);
void SherpaOnnxDestroyOfflinePunctuation(const SherpaOnnxOfflinePunctuation* punct);
// Free the result with SherpaOfflinePunctuationFreeText.
const char* SherpaOfflinePunctuationAddPunct(const SherpaOnnxOfflinePunctuation* punct, const char* text);
void SherpaOfflinePunctuationFreeText(const char* text);

// Unlike the other handles, the detector is passed as a pointer to non-const, and the owning type
// `Vad` follows that.
SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* config,
                                                                        float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(SherpaOnnxVoiceActivityDetector* vad, const float* samples,
                                                   int32_t n);
// Nonzero means no finished segment is waiting. Check this before reading the front, and drain in
// a loop, since one block of samples can complete several segments.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(SherpaOnnxVoiceActivityDetector* vad);
int32_t SherpaOnnxVoiceActivityDetectorDetected(SherpaOnnxVoiceActivityDetector* vad);
// Removes the front segment from the queue. A segment obtained from Front is a separate object and
// still needs its own destroy call.
void SherpaOnnxVoiceActivityDetectorPop(SherpaOnnxVoiceActivityDetector* vad);
// Free with SherpaOnnxDestroySpeechSegment.
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment);
// Call it after the last samples; speech still open at that point is otherwise never delivered as
// a segment.
void SherpaOnnxVoiceActivityDetectorFlush(SherpaOnnxVoiceActivityDetector* vad);

const SherpaOnnxSpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(
    const SherpaOnnxSpeakerEmbeddingExtractorConfig* config);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* extractor);
int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const SherpaOnnxSpeakerEmbeddingExtractor* extractor);
// The embedding path uses the online stream type, which has its own accept and destroy functions;
// the offline stream functions do not fit it.
const SherpaOnnxOnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(
    const SherpaOnnxSpeakerEmbeddingExtractor* extractor);
// Ask this after marking the input finished and before computing, because a stream with too little
// audio yields no embedding.
int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const SherpaOnnxSpeakerEmbeddingExtractor* extractor,
                                                   const SherpaOnnxOnlineStream* stream);
// Dim() floats; free with SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding.
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const SherpaOnnxSpeakerEmbeddingExtractor* extractor,
                                                                 const SherpaOnnxOnlineStream* stream);
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float* embedding);
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
// Tells the stream that no more samples follow, so the last frames can be processed.
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);

}  // extern "C"

// These sizes assume 8-byte pointers. They catch a member that changes the total, but not two
// swapped members of equal size or a number that fits into padding, so compare the order by eye as
// well.
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
