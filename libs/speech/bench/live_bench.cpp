// Live captions during a recording: the file recorder replays the test
// meeting into the tracks in real time while a live session transcribes
// them. For every chunk the session publishes, the lag is the time from the
// moment the recorder had written the chunk's last sample to the moment its
// lines were shown; the recognizer's time is what the recognizer calls for
// that chunk took. Prints both per model, their ratio (lag / recognizer
// time, summed over the chunks), and how long `finish` took after the stop.
//
// The lag holds more than recognition: the worker reads only what lies
// 220 ms behind the tracks' ends, polls every 250 ms when idle, and cuts a
// chunk only once the voice-activity detector has seen the speech end. With
// the cheap test model those waits are most of it; the heavy one shows the
// ratio a user would see.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "speech/audio/wav.h"
#include "helper_client/helper.h"
#include "speech/models/store.h"
#include "speech/recognize/engine.h"
#include "speech/recorder/fake.h"
#include "speech/transcribe/live.h"

#include "timed.h"

namespace fs = std::filesystem;
namespace engine = speech::recognize::engine;
using namespace speech::bench;
using namespace std::chrono_literals;

namespace {

struct Figures {
    std::size_t chunks = 0, lines = 0;
    double lag = 0, worst_lag = 0, recognizer = 0, finish = 0;
};

// Samples both tracks hold, from their sizes.
std::uint64_t written(const fs::path& folder) {
    std::uint64_t least = UINT64_MAX;
    for (const char* name : {"system.wav", "mic.wav"}) {
        std::error_code ec;
        const auto size = fs::file_size(folder / name, ec);
        least = std::min<std::uint64_t>(least, ec || size < 44 ? 0 : (size - 44) / 2);
    }
    return least;
}

Figures run(const fs::path& models, const std::string& model, const fs::path& folder, double speed) {
    const speech::models::ModelStore store(models);
    const auto real = engine::SpeechEngine::local(store, std::nullopt, model, {}).value();
    Stopwatch recognizer;
    const auto timed = std::make_shared<const engine::SpeechEngine>(
        real->label(), std::make_unique<TimedRecognizer>(real->recognizer(), recognizer), real->segmenter(),
        real->embed());
    const fs::path source = generated / "meeting" / "mono.wav";
    const std::uint64_t length =
        speech::audio::wav::WavReader::open(source).value().read(0, UINT64_MAX / 4)->size();

    fs::create_directories(folder);
    auto started = speech::recorder::fake::FileRecorder::start(helper_client::Helper("/nonexistent"), source,
                                                               {folder, true, true}, speed);
    if (!started) {
        std::fprintf(stderr, "the replay did not start: %s\n", started.error().display().c_str());
        std::exit(1);
    }
    auto& recorder = *started;
    auto live = speech::transcribe::live::LiveSession::start(timed, folder,
                                                             speech::recorder::chosen_tracks(true, true));

    // When each amount of audio had been written, polled every 2 ms.
    std::vector<std::pair<std::uint64_t, Clock::time_point>> writes;
    const auto written_at = [&](std::uint64_t samples) {
        const auto it =
            std::find_if(writes.begin(), writes.end(), [&](const auto& w) { return w.first >= samples; });
        return it == writes.end() ? Clock::now() : it->second;
    };
    Figures f;
    std::uint32_t position = 0;
    double recognizer_before = 0;
    std::uint64_t cursor = 0;
    const auto poll = [&] {
        writes.emplace_back(written(folder), Clock::now());
        const auto [lines, version] = live.lines_since(cursor);
        const std::uint32_t now_at = live.position_ms();
        if (!lines.empty()) {
            const double lag =
                std::chrono::duration<double>(Clock::now() - written_at(std::uint64_t{now_at} * 16)).count();
            f.lag += lag;
            f.worst_lag = std::max(f.worst_lag, lag);
            f.recognizer += recognizer.seconds() - recognizer_before;
            f.lines += lines.size();
            ++f.chunks;
        }
        if (!lines.empty() || now_at != position) recognizer_before = recognizer.seconds();
        position = now_at;
        cursor = version;
    };
    while (written(folder) < length + 16000) {
        poll();
        std::this_thread::sleep_for(2ms);
    }
    (void)recorder->stop();
    const auto start = Clock::now();
    const auto draft = live.finish({}, speech::new_cancel_flag());
    f.finish = since(start);
    if (!draft) {
        std::fprintf(stderr, "finishing failed: %s\n", draft.error().display().c_str());
        std::exit(1);
    }
    return f;
}

}  // namespace

// Argument: the replay speed (1 = real time, the default).
int main(int argc, char** argv) {
    const double speed = argc > 1 ? std::atof(argv[1]) : 1.0;
    const fs::path dir = fs::temp_directory_path() / ("kelvary-live-bench-" + std::to_string(::getpid()));
    install_models(dir / "models");
    std::printf("%6s %7s %6s %10s %13s %15s %11s %9s\n", "model", "chunks", "lines", "mean lag s",
                "worst lag s", "recognizer s", "lag/recog.", "finish s");
    for (const auto& [label, model] :
         {std::pair{"toy", "imported-nemo-ctc"}, {"heavy", "imported-nemo-ctc-heavy"}}) {
        const fs::path folder = dir / label;
        const Figures f = run(dir / "models", model, folder, speed);
        const double chunks = static_cast<double>(std::max<std::size_t>(f.chunks, 1));
        std::printf("%6s %7zu %6zu %10.3f %13.3f %15.3f %11.2f %9.2f\n", label, f.chunks, f.lines,
                    f.lag / chunks, f.worst_lag, f.recognizer / chunks,
                    f.recognizer > 0 ? f.lag / f.recognizer : 0.0, f.finish);
    }
    std::printf(
        "lag = shown - written, per published chunk; recognizer s = mean recognizer time per chunk\n");
    fs::remove_all(dir);
    return 0;
}
