#pragma once

// The speech engine: the one object through which every transcription path
// turns audio into text. It bundles one recognizer (a local sherpa-onnx
// model, the system recognizer through the helper, or a cloud service) with
// the voice-activity configuration and the voiceprint provider, and owns the
// part of recognition common to all recognizers: joining speech spans into
// groups, joining groups into packs recognized in one recognizer call,
// running packs on worker threads and mapping the text back onto the groups.
//
//   auto engine = SpeechEngine::local(store, helper, "firered-asr2", options);
//   auto groups = (*engine)->group_spans(spans);
//   auto texts = (*engine)->recognize(groups, (*engine)->segment_samples(groups, samples));
//
// An engine never changes once built and is shared by reference counting;
// `recognize` may be called from any number of threads at once. Audio is
// mono f32 at 16 kHz, positions u64 samples, times u32 ms (samples / 16).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/error.h"
#include "helper_client/helper.h"
#include "speech/recognize/options.h"
#include "speech/recognize/recognizer.h"

namespace speech::models {
class ModelStore;
}
namespace speech::recognize {
class Segmenter;
struct CloudSpeechConfig;
}
namespace speech::speakers::voiceprint {
class Embed;
}

namespace speech::recognize::engine {

// Group indices (into the caller's group list) recognized by one call.
using Pack = std::vector<std::size_t>;

// Silence put between the groups of one pack (0.6 s).
inline constexpr std::uint64_t pack_gap = 9600;
// The longest lead-in before a group's first span (0.5 s).
inline constexpr std::uint64_t max_lead_in = 8000;

// Joins spans into groups under `batching`: a span joins the last group only
// when both carry the same speaker tag, `target_ms` is not 0, the group would
// last at most `target_ms` and the silence before the span is at most
// `gap_ms`. A new group opens up to 0.5 s before its span, never before the
// previous span's end.
std::vector<Group> group_spans(std::span<const SpeechSpan> spans, const Batching& batching);

// Splits groups into packs of at most `max_ms` (lead-ins included) of one
// speaker's groups; untagged groups are packs of their own, and `max_ms` 0
// gives every group a pack. Packs come ordered by their first group.
std::vector<Pack> packs(std::span<const Group> groups, std::uint32_t max_ms);

// For each group, a copy of samples[start, end), `samples` indexed by track
// position. Positions beyond `samples` are cut off.
std::vector<std::vector<float>> segment_samples(std::span<const Group> groups, std::span<const float> samples);

class SpeechEngine {
public:
    // A local model ("firered-asr2", "qwen3-asr", "apple-speech" or
    // "imported-<id>") with the models folder's voice-activity and voiceprint
    // models. Every model file passes a trial load in a child process before
    // this process first loads it. Errors, first that applies:
    // "识别模型不存在：<id>" (invalid; an unknown or unloadable id), "<name> 未下载"
    // (not configured), a sherpa-onnx library of the wrong version (engine),
    // "切句模型加载失败：模型文件可能已损坏", "<name> 加载失败：模型文件可能已损坏",
    // the helper missing ("apple-speech" without a helper),
    // "声纹模型加载失败：模型文件可能已损坏", context "加载模型" when no trial
    // load could be run. Loads models: seconds for the large ones.
    static Result<std::shared_ptr<const SpeechEngine>> local(const models::ModelStore& store,
                                                             const std::optional<helper_client::Helper>& helper,
                                                             std::string_view model_id,
                                                             const RecognizeOptions& options);

    // A cloud transcription service with the models folder's voice-activity
    // and voiceprint models; label "云端 · <model>". Errors: "基础模型 未下载"
    // (not configured) without the base files, then the loads' errors as
    // for `local`. No request is made here.
    static Result<std::shared_ptr<const SpeechEngine>> cloud(const models::ModelStore& store,
                                                             const CloudSpeechConfig& config,
                                                             const RecognizeOptions& options);

    // An engine from its parts (tests, benchmarks, other recognizers).
    // `segmenter` and `embed` may be null: sessions then use energy spans
    // and take no voiceprints.
    SpeechEngine(std::string label, std::unique_ptr<const Recognizer> recognizer,
                 std::shared_ptr<const Segmenter> segmenter, std::shared_ptr<const speakers::voiceprint::Embed> embed);
    ~SpeechEngine();
    SpeechEngine(const SpeechEngine&) = delete;
    SpeechEngine& operator=(const SpeechEngine&) = delete;

    // Shown with the transcript: "本机 · <model>" or "云端 · <model>".
    const std::string& label() const { return m_label; }
    const Recognizer& recognizer() const { return *m_recognizer; }
    Batching batching() const { return m_recognizer->batching(); }
    const std::shared_ptr<const Segmenter>& segmenter() const { return m_segmenter; }
    const std::shared_ptr<const speakers::voiceprint::Embed>& embed() const { return m_embed; }

    // `engine::group_spans` under this engine's recognizer's batching.
    std::vector<Group> group_spans(std::span<const SpeechSpan> spans) const;

    // One utterance list per group, in group order, in track times. audio[i]
    // holds the samples of groups[i] from its start to its end. Packs run on
    // one worker thread each when the recognizer takes several at once
    // (all joined before returning), else one after another on this thread;
    // callers wanting at most `workers` requests at a time pass at most that
    // many packs' groups. Every pack runs to the end; the error of the first
    // failed pack in pack order is returned ("识别意外中断" for a worker that
    // ended by an exception; also when `audio` does not hold one list per
    // group). Utterances whose text is only white space are dropped.
    // `cancel` (none when null) goes to every recognizer call, and a pack
    // not yet begun when it fires is not run: the call then fails with
    // SpeechError::cancelled().
    Result<std::vector<std::vector<Utterance>>> recognize(std::span<const Group> groups,
                                                          std::span<const std::vector<float>> audio,
                                                          const CancelFlag* cancel = nullptr) const;

private:
    std::string m_label;
    std::unique_ptr<const Recognizer> m_recognizer;
    std::shared_ptr<const Segmenter> m_segmenter;
    std::shared_ptr<const speakers::voiceprint::Embed> m_embed;
};

using SharedEngine = std::shared_ptr<const SpeechEngine>;

}  // namespace speech::recognize::engine
