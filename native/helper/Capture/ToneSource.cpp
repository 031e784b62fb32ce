/*
 * Generates a sine from elapsed clock time and hands it to the data callback. With timer pacing a
 * thread calls generate() about every 10 ms until the destructor stops and joins it; with manual
 * pacing no thread exists. AudioSystem::tone() wraps this as an audio system, with 440 Hz for the
 * system kind and 880 Hz otherwise.
 */
#include "Capture/ToneSource.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

namespace helper::capture {

ToneSource::ToneSource(double frequency, DataCallback data, const Clock& clock, Pacing pacing)
    : m_frequency(frequency), m_data(std::move(data)), m_clock(clock), m_start(clock.host_time()) {
    if (pacing == Pacing::timer) m_thread = std::thread([this] { run(); });
}

ToneSource::~ToneSource() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void ToneSource::generate() {
    // At 10 ms the target is 480 samples. If the next call comes at 25 ms the target is 1200, so
    // it emits 720 samples stamped 10 ms after the start.
    const auto target = static_cast<std::int64_t>((m_clock.host_time() - m_start) * rate);
    if (target <= m_emitted) return;
    std::vector<float> samples(static_cast<std::size_t>(target - m_emitted));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The phase follows the absolute sample index, so blocks join seamlessly.
        const double n = static_cast<double>(m_emitted + static_cast<std::int64_t>(i));
        samples[i] = static_cast<float>(std::sin(2 * std::numbers::pi * m_frequency * n / rate) * 0.25);
    }
    // Taken before m_emitted advances, since it is the time of the block's first sample.
    const double first = m_start + static_cast<double>(m_emitted) / rate;
    m_emitted = target;
    m_data(samples, first);
}

void ToneSource::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // The callback runs without the lock, so the destructor can set the stop flag meanwhile;
        // the wait's predicate then sees it without sleeping.
        lock.unlock();
        generate();
        lock.lock();
        m_wake.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_stopping; });
    }
}

AudioSystem AudioSystem::tone() {
    AudioSystem audio;
    audio.prepare = [](SourceKind) {};
    audio.open = [](SourceKind kind, InvalidationCallback,
                    DataCallback data) -> Result<std::unique_ptr<AudioSource>> {
        const double frequency = kind == SourceKind::system ? 440 : 880;
        return std::make_unique<ToneSource>(frequency, std::move(data));
    };
    return audio;
}

}  // namespace helper::capture
