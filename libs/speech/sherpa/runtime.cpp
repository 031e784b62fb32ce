/*
 * Connects the owning handles to the library's destroy functions and compares the loaded library's
 * version with the pinned one. The comparison must come before any configuration structure is
 * passed to the library.
 */
#include "speech/sherpa/runtime.h"

#include <cstring>

#include "speech/sherpa/c_api.h"

namespace speech::sherpa {

std::string loaded_version() {
    // A std::string must not be built from a null pointer, so null is replaced first.
    const char* v = SherpaOnnxGetVersionStr();
    return v ? v : "";
}

Result<void> check_version() {
    const std::string version = loaded_version();
    // Only an exact match passes; a newer version is refused like an older one.
    if (version != pinned_version) {
        return std::unexpected(SpeechError::engine("本机识别引擎版本不符（" + version + "），请重新安装 Kelvary"));
    }
    return {};
}

// unique_ptr skips its deleter when it holds null, so a failed creation never reaches these calls.
void RecognizerDeleter::operator()(const SherpaOnnxOfflineRecognizer* p) const { SherpaOnnxDestroyOfflineRecognizer(p); }
void StreamDeleter::operator()(const SherpaOnnxOfflineStream* p) const { SherpaOnnxDestroyOfflineStream(p); }
void PunctuationDeleter::operator()(const SherpaOnnxOfflinePunctuation* p) const { SherpaOnnxDestroyOfflinePunctuation(p); }
void VadDeleter::operator()(SherpaOnnxVoiceActivityDetector* p) const { SherpaOnnxDestroyVoiceActivityDetector(p); }
void ExtractorDeleter::operator()(const SherpaOnnxSpeakerEmbeddingExtractor* p) const {
    SherpaOnnxDestroySpeakerEmbeddingExtractor(p);
}
void OnlineStreamDeleter::operator()(const SherpaOnnxOnlineStream* p) const { SherpaOnnxDestroyOnlineStream(p); }

}  // namespace speech::sherpa
