/*
 * Finds where speech lies in 16 kHz audio, with a Silero detector or, when none can be made, by
 * the loudness of 20 ms frames. A Segmenter holds only the model path and configuration; every
 * detector stream gets a detector of its own, so streams share no detection state. Callers feed
 * samples, collect the ranges each call returns, and call `finish` at the end for speech still
 * open.
 */
#include "speech/recognize/segmenter.h"

#include <cmath>
#include <cstring>

#include "speech/audio/level.h"
#include "speech/models/probe.h"
#include "speech/models/store.h"
#include "speech/sherpa/c_api.h"

namespace speech::recognize {

namespace {

constexpr std::size_t frame = 320;                // 20 ms
constexpr std::uint64_t min_span = 4000;          // 0.25 s
constexpr std::uint64_t max_span = 160000;        // 10 s
constexpr std::uint64_t quiet_to_close = 4800;    // 0.3 s
constexpr std::size_t detector_chunk = 512;

// The Silero detector behind the segmenter interface.
class SpeechStream final : public SpeechSpans {
public:
    explicit SpeechStream(sherpa::Vad vad) : m_vad(std::move(vad)) {}

    std::vector<SampleRange> feed(std::span<const float> samples) override {
        feed_detector(m_vad.get(), samples);
        return drain();
    }
    bool speaking() const override { return SherpaOnnxVoiceActivityDetectorDetected(m_vad.get()) != 0; }
    std::vector<SampleRange> finish() override {
        // The flush turns speech still under way into a queued segment, so it has to come before
        // the drain.
        SherpaOnnxVoiceActivityDetectorFlush(m_vad.get());
        return drain();
    }

private:
    std::vector<SampleRange> drain() { return pop_segments(m_vad.get()); }

    sherpa::Vad m_vad;
};

}  // namespace

void feed_detector(SherpaOnnxVoiceActivityDetector* vad, std::span<const float> samples) {
    for (std::size_t at = 0; at < samples.size(); at += detector_chunk) {
        // The last piece may be shorter: 1200 samples go in as 512, 512 and 176.
        const std::size_t n = std::min(detector_chunk, samples.size() - at);
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, samples.data() + at, static_cast<int32_t>(n));
    }
}

std::vector<SampleRange> pop_segments(SherpaOnnxVoiceActivityDetector* vad) {
    std::vector<SampleRange> out;
    while (SherpaOnnxVoiceActivityDetectorEmpty(vad) == 0) {
        const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(vad);
        // Without this break a null front would loop forever, as nothing would be popped.
        if (!segment) break;
        // Clamped before the cast: a negative number made unsigned would become a huge position.
        const auto start = static_cast<std::uint64_t>(std::max(segment->start, 0));
        const auto count = static_cast<std::uint64_t>(std::max(segment->n, 0));
        SherpaOnnxVoiceActivityDetectorPop(vad);
        // Popping removes the segment from the detector's queue, but the copy handed out by the
        // front call has to be freed separately, after its numbers are read.
        SherpaOnnxDestroySpeechSegment(segment);
        out.push_back({start, start + count});
    }
    return out;
}

Segmenter::Segmenter(std::filesystem::path model)
    : m_model(model.string()), m_config(std::make_unique<SherpaOnnxVadModelConfig>()) {
    auto& c = *m_config;
    std::memset(&c, 0, sizeof c);
    // Points into `m_model`, so that string must not change from here on. The class can be neither
    // copied nor moved, which keeps the pointer good for the object's lifetime.
    c.silero_vad.model = m_model.c_str();
    c.silero_vad.threshold = 0.5f;
    // The three durations match the LoudSpans limits above: 0.3 s is 4800 samples, 0.25 s is 4000
    // and 10 s is 160000.
    c.silero_vad.min_silence_duration = 0.3f;
    c.silero_vad.min_speech_duration = 0.25f;
    c.silero_vad.window_size = 512;
    c.silero_vad.max_speech_duration = 10.0f;
    c.sample_rate = 16000;
    // One thread: the model is tiny, and a pool (the runtime's default when
    // none is given) spins beside the caller between its short calls.
    c.num_threads = 1;
}

Segmenter::~Segmenter() = default;

sherpa::Vad Segmenter::detector(float buffer_seconds) const {
    // The file may have changed since the engine was built (a new download,
    // a broken disk): a file that ends the process must not reach the library.
    const auto loadable = speech::models::probe::loadable_voice_activity(m_model);
    // A probe error and a plain refusal both give a null detector, which `spans` answers with
    // LoudSpans and `load` with its error.
    if (!loadable || !*loadable) return {};
    return sherpa::Vad(sherpa::created([&] { return SherpaOnnxCreateVoiceActivityDetector(m_config.get(), buffer_seconds); }));
}

Result<std::shared_ptr<const Segmenter>> Segmenter::load(const std::filesystem::path& models) {
    std::shared_ptr<const Segmenter> segmenter(new Segmenter(models / speech::models::vad_file));
    const auto failed = [] { return std::unexpected(SpeechError::engine("切句模型加载失败：模型文件可能已损坏")); };
    if (!SPEECH_TRY(speech::models::probe::loadable_voice_activity(segmenter->m_model))) return failed();
    // Creates a detector and drops it at once, to prove that the configuration works in this
    // process too.
    if (!segmenter->detector(1.0f)) return failed();
    return segmenter;
}

std::unique_ptr<SpeechSpans> Segmenter::spans(const std::shared_ptr<const Segmenter>& segmenter) {
    if (segmenter) {
        // A null segmenter and a detector that cannot be made end the same way, so the caller gets
        // a working stream in either case.
        if (auto vad = segmenter->detector(60.0f)) return std::make_unique<SpeechStream>(std::move(vad));
    }
    return std::make_unique<LoudSpans>();
}

void LoudSpans::close(std::vector<SampleRange>& out) {
    // Shorter spans vanish without a trace: 12 loud frames (3840 samples) are dropped, 13 (4160)
    // are kept.
    if (m_end - m_start >= min_span) out.push_back({m_start, m_end});
    m_active = false;
}

std::vector<SampleRange> LoudSpans::feed(std::span<const float> samples) {
    std::vector<SampleRange> out;
    // Input may come in any amounts; what does not fill a frame waits for the next call. Of 700
    // samples, two frames use 640 and 60 stay.
    m_pending.insert(m_pending.end(), samples.begin(), samples.end());
    std::size_t used = 0;
    for (; m_pending.size() - used >= frame; used += frame, ++m_frames) {
        const bool loud = audio::frame_level({m_pending.data() + used, frame}) > -40.0f;
        // `m_frames` counts over all calls, so positions are relative to the whole stream, not to
        // this buffer.
        const std::uint64_t fs = m_frames * frame;
        const std::uint64_t fe = fs + frame;
        if (!m_active) {
            if (loud) {
                m_active = true;
                m_start = fs;
                m_end = fe;
            }
        } else if (loud) {
            // Exactly 500 frames fit in a span; a loud frame beyond that starts a new one. `m_end`
            // is still the end of the previous loud frame here, so the closed span does not
            // include this frame.
            if (fe - m_start > max_span) {
                close(out);
                m_active = true;
                m_start = fs;
            }
            m_end = fe;
        } else if (fs - m_end >= quiet_to_close) {
            // The quiet is measured from the last loud frame's end to this frame's start, so the
            // 16th quiet frame in a row closes the span. The quiet itself stays outside it.
            close(out);
        }
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(used));
    return out;
}

std::vector<SampleRange> LoudSpans::finish() {
    std::vector<SampleRange> out;
    if (m_active) close(out);
    // Up to 319 samples short of a full frame are discarded without being measured.
    m_pending.clear();
    return out;
}

}  // namespace speech::recognize
