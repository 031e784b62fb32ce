#pragma once

// Owning handles for the sherpa-onnx objects we use, and the check that the
// library loaded at run time is the one our declarations were written for.

#include <memory>
#include <string>

#include "speech/error.h"

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;
struct SherpaOnnxOfflinePunctuation;
struct SherpaOnnxVoiceActivityDetector;
struct SherpaOnnxSpeakerEmbeddingExtractor;
struct SherpaOnnxOnlineStream;

namespace speech::sherpa {

// The version our declarations match.
inline constexpr const char* pinned_version = "1.13.8";

// The version string of the loaded library.
std::string loaded_version();

// Succeeds when the loaded library is the pinned version; otherwise local
// engines must not be used (their structures would be read wrongly).
Result<void> check_version();

struct RecognizerDeleter {
    void operator()(const SherpaOnnxOfflineRecognizer* p) const;
};
struct StreamDeleter {
    void operator()(const SherpaOnnxOfflineStream* p) const;
};
struct PunctuationDeleter {
    void operator()(const SherpaOnnxOfflinePunctuation* p) const;
};
struct VadDeleter {
    void operator()(SherpaOnnxVoiceActivityDetector* p) const;
};
struct ExtractorDeleter {
    void operator()(const SherpaOnnxSpeakerEmbeddingExtractor* p) const;
};
struct OnlineStreamDeleter {
    void operator()(const SherpaOnnxOnlineStream* p) const;
};

using Recognizer = std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter>;
using Stream = std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter>;
using Punctuation = std::unique_ptr<const SherpaOnnxOfflinePunctuation, PunctuationDeleter>;
using Vad = std::unique_ptr<SherpaOnnxVoiceActivityDetector, VadDeleter>;
using Extractor = std::unique_ptr<const SherpaOnnxSpeakerEmbeddingExtractor, ExtractorDeleter>;
using OnlineStream = std::unique_ptr<const SherpaOnnxOnlineStream, OnlineStreamDeleter>;

// A library object made by `make`, or null. The library throws out of its C
// functions when a model file changes or goes between our check and its load
// (onnxruntime's exceptions); uncaught, that ends the program.
template <class Make>
auto created(Make make) noexcept -> decltype(make()) {
    try {
        return make();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace speech::sherpa
