#pragma once

// The sherpa-onnx recognizer configuration for a local model: the built-in
// families and every imported architecture. The configuration points into
// strings this object owns, so keep it alive while the library reads it.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "speech/models/imported.h"
#include "speech/recognize/options.h"

struct SherpaOnnxOfflineRecognizerConfig;

namespace speech::recognize {

// A local model as the recognizer loads it: its architecture and the
// absolute path of each role's entry.
struct LocalModel {
    models::Arch arch = models::Arch::sense_voice;
    std::map<std::string, std::filesystem::path> files;  // role -> path
    // The built-in Qwen3-ASR and imported qwen3_asr share one layout; the
    // built-ins are only distinguished for their display name.
    std::string name;
};

// Inference threads: half the processors, from 1 to 4 (2 when unknown).
int thread_count(long processors);

// Inference threads of the small models beside the recognizer (punctuation,
// voiceprints): thread_count of the processors this process may use, at
// most 2.
int side_thread_count();

class LocalConfig {
public:
    LocalConfig(const LocalModel& model, const RecognizeOptions& options);
    ~LocalConfig();
    LocalConfig(const LocalConfig&) = delete;
    LocalConfig& operator=(const LocalConfig&) = delete;

    const SherpaOnnxOfflineRecognizerConfig& get() const { return *m_config; }

private:
    const char* keep(std::string text);

    std::unique_ptr<SherpaOnnxOfflineRecognizerConfig> m_config;
    std::vector<std::unique_ptr<std::string>> m_strings;
};

}  // namespace speech::recognize
