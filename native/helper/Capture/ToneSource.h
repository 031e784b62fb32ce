#pragma once

// A generated sine that stands in for a capture device, so that the whole
// recording path runs without audio hardware.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Capture/AudioSource.h"
#include "Capture/Clock.h"

namespace helper::capture {

class ToneSource final : public AudioSource {
  public:
    static constexpr double rate = 48000;
    // `timer` generates on a thread of its own; `manual` only when generate()
    // is called (tests).
    enum class Pacing { timer, manual };

    // Starts generating at once: every 10 ms it delivers the samples due since
    // the start, sin(2π f n / 48000) × 0.25, so a late wake-up yields one
    // larger block and no sample is skipped or repeated.
    ToneSource(double frequency, DataCallback data, const Clock& clock = SystemClock::instance(),
               Pacing pacing = Pacing::timer);
    ~ToneSource() override;

    ToneSource(const ToneSource&) = delete;
    ToneSource& operator=(const ToneSource&) = delete;

    double sample_rate() const override { return rate; }
    // Never consulted: a tone never signals an invalidation.
    bool is_stale() override { return true; }

    // One step of the generator at the clock's current time; public for tests.
    void generate();

  private:
    void run();

    double m_frequency;
    DataCallback m_data;
    const Clock& m_clock;
    double m_start;
    std::int64_t m_emitted = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace helper::capture
