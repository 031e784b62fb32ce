#pragma once

// Segmenters turn a stream of 16 kHz mono audio into speech spans: the sample
// ranges (start inclusive, end exclusive, counted from the first sample fed)
// that hold speech. `SpeechStream` runs the Silero voice-activity detector;
// `LoudSpans` is a plain energy detector for when no detector is available.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "speech/error.h"
#include "speech/recognize/recognizer.h"
#include "speech/sherpa/runtime.h"

struct SherpaOnnxVadModelConfig;
struct SherpaOnnxVoiceActivityDetector;

namespace speech::recognize {

// A segmenter stream, used by one thread at a time.
class SpeechSpans {
public:
    virtual ~SpeechSpans() = default;
    // The ranges that ended within or because of these samples, in order.
    virtual std::vector<SampleRange> feed(std::span<const float> samples) = 0;
    // Whether speech is under way.
    virtual bool speaking() const = 0;
    // The ranges still open or queued; closes the current span.
    virtual std::vector<SampleRange> finish() = 0;
};

// The voice-activity configuration an engine carries; read-only once loaded.
class Segmenter {
public:
    // Proves that "<models>/silero_vad.onnx" loads: a file not loaded
    // before in this process is first tried by a child process.
    static Result<std::shared_ptr<const Segmenter>> load(const std::filesystem::path& models);

    // A new stream: the detector when one can be made, else energy spans.
    static std::unique_ptr<SpeechSpans> spans(const std::shared_ptr<const Segmenter>& segmenter);

    // A new detector keeping up to `buffer_seconds` of speech; null when it
    // cannot be made, or when the model file changed since its last trial
    // load and the new one fails it.
    sherpa::Vad detector(float buffer_seconds) const;

    ~Segmenter();

private:
    explicit Segmenter(std::filesystem::path model);

    std::string m_model;
    std::unique_ptr<SherpaOnnxVadModelConfig> m_config;
};

// Feeds a detector in the pieces of 512 samples it takes.
void feed_detector(SherpaOnnxVoiceActivityDetector* vad, std::span<const float> samples);

// Takes every segment the detector has finished out of it, in order, as
// (start, start + samples) with negative numbers taken as 0.
std::vector<SampleRange> pop_segments(SherpaOnnxVoiceActivityDetector* vad);

// Energy spans over 20 ms frames: a frame is loud above -40 dB; a span ends
// after 0.3 s of quiet, is cut at 10 s, and is kept when at least 0.25 s long.
class LoudSpans final : public SpeechSpans {
public:
    std::vector<SampleRange> feed(std::span<const float> samples) override;
    bool speaking() const override { return m_active; }
    std::vector<SampleRange> finish() override;

private:
    void close(std::vector<SampleRange>& out);

    bool m_active = false;
    std::uint64_t m_start = 0;
    std::uint64_t m_end = 0;
    std::vector<float> m_pending;
    std::uint64_t m_frames = 0;
};

}  // namespace speech::recognize
