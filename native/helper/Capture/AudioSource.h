#pragma once

// What the recording engine knows of its capture sources: the two kinds, an
// open source, and the audio system that opens them (real devices or tones).

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "Support/HelperError.h"

namespace helper::capture {

// In this order: system audio first, then the microphone.
enum class SourceKind { system, microphone };

// "system.wav" or "mic.wav".
std::string_view track_name(SourceKind kind);
// "系统声音" or "麦克风", as the notices name the source.
std::string_view display_name(SourceKind kind);

// An open capture source. Destroying it ends its capture: once the destructor
// returns, no callback of it runs any more.
class AudioSource {
  public:
    virtual ~AudioSource() = default;
    // Hz of the mono float samples it delivers; always positive.
    virtual double sample_rate() const = 0;
    // True when it no longer matches the current default device. May block
    // briefly to ask the sound server; called on the recording queue, or on
    // the recording's worker where opening may wait on the server, one call
    // at a time.
    virtual bool is_stale() = 0;
};

// Mono 32-bit float samples and the host time (seconds) of the first one.
// Called on the source's own thread; must only hand the samples on.
using DataCallback = std::function<void(std::span<const float> samples, double host_time)>;
// The source's device may have changed. Called on any thread.
using InvalidationCallback = std::function<void()>;

struct AudioSystem {
    // Done once per kind before a recording opens anything; runs outside the
    // recording queue.
    std::function<void(SourceKind)> prepare;
    // Opens one source; a failure carries the text shown to the user.
    std::function<Result<std::unique_ptr<AudioSource>>(SourceKind, InvalidationCallback, DataCallback)> open;
    // Whether `open` may wait seconds on a server that does not answer (a
    // frozen sound server): the recording then opens away from its queue once
    // it runs, so that levels keep coming.
    bool open_may_wait = false;

    // The sound server's default devices (PulseAudio or PipeWire's pulse server).
    static AudioSystem live();
    // Generated sines standing in for both devices: 440 Hz for system audio,
    // 880 Hz for the microphone.
    static AudioSystem tone();
};

}  // namespace helper::capture
