// Whole-recording transcription of a two-track meeting (the espeak-ng test
// meeting repeated to 1, 10, 60 and 120 minutes) with the generated test
// models.
// Prints, per length: the real-time factor, the engine's own overhead as the
// ratio of wall time to the time spent in the recognizer, voiceprint and
// voice-activity calls it made (goal for 10 minutes: <= 1.15), and the peak
// memory above what the process held before (it must not grow with the
// length beyond the transcript itself; goal: the peak at 120 minutes within
// 10 % of the one at 10 minutes, printed as their ratio). Each run has a child process of its
// own so that one run's freed memory does not hide the next one's.
//
// The 10-minute run with the test recognizer is made five times and judged
// by the median: on a loaded machine one run's overhead swings by a third.
//
// The test recognizer ("toy") costs next to nothing, which makes the ratio
// mostly the engine's own time; a second recognizer ("heavy") gives the same
// text with the cost of dense layers over every 10 ms frame, nearer to what
// a real model spends, and shows the ratio a user would see.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "speech/audio/wav.h"
#include "speech/models/imported.h"
#include "speech/models/store.h"
#include "speech/recognize/engine.h"
#include "speech/recognize/segmenter.h"
#include "speech/speakers/voiceprint.h"
#include "speech/transcribe/file.h"

#include "seconds.h"
#include "timed.h"

namespace fs = std::filesystem;
namespace engine = speech::recognize::engine;
using Clock = std::chrono::steady_clock;
using namespace speech::bench;

namespace {

// The test meeting's track repeated to `minutes`, written piece by piece.
void tile(const fs::path& from, const fs::path& to, int minutes) {
    std::ifstream in(from, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string_view samples = std::string_view(bytes).substr(44);
    const std::uint64_t want = std::uint64_t{32000} * 60 * static_cast<std::uint64_t>(minutes);
    std::ofstream out(to, std::ios::binary);
    const auto header = speech::audio::wav::canonical_header(want);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    for (std::uint64_t written = 0; written < want;) {
        const std::uint64_t n = std::min<std::uint64_t>(samples.size(), want - written);
        out.write(samples.data(), static_cast<std::streamsize>(n));
        written += n;
    }
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// The voice-activity work of a session over `samples` samples: the same
// number of samples fed to a detector in 1 s pieces.
double vad_seconds(const engine::SpeechEngine& e, const fs::path& track) {
    auto reader = speech::audio::wav::WavReader::open(track).value();
    auto spans = speech::recognize::Segmenter::spans(e.segmenter());
    double total = 0;
    for (std::uint64_t at = 0;; at += 480000) {
        const auto block = reader.read(at, at + 480000).value();
        if (block.empty()) break;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < block.size(); i += 16000) {
            spans->feed(std::span<const float>(block).subspan(i, std::min<std::size_t>(16000, block.size() - i)));
            (void)spans->speaking();
        }
        total += since(start);
    }
    const auto start = Clock::now();
    (void)spans->finish();
    return total + since(start);
}

struct Figures {
    double wall = 0, recognizer = 0, voiceprints = 0, vad = 0;
    long rss_before_kb = 0, peak_kb = 0;
    std::size_t lines = 0;
};

Figures run(const fs::path& models, const std::string& model, const fs::path& folder) {
    const speech::models::ModelStore store(models);
    const auto real = engine::SpeechEngine::local(store, std::nullopt, model, {}).value();
    Stopwatch recognizer, voiceprints;
    const engine::SpeechEngine timed(real->label(), std::make_unique<TimedRecognizer>(real->recognizer(), recognizer),
                                     real->segmenter(), std::make_shared<TimedEmbed>(real->embed(), voiceprints));
    Figures f;
    f.rss_before_kb = status_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const auto start = Clock::now();
    const auto draft = speech::transcribe::file::transcribe_file(timed, speech::transcribe::file::Source::folder(folder),
                                                                 std::nullopt, {}, speech::new_cancel_flag());
    f.wall = since(start);
    f.peak_kb = status_kb("VmHWM:");
    if (!draft) {
        std::fprintf(stderr, "transcription failed: %s\n", draft.error().display().c_str());
        std::exit(1);
    }
    f.lines = draft->lines.size();
    f.recognizer = recognizer.seconds();
    f.voiceprints = voiceprints.seconds();
    f.vad = vad_seconds(*real, folder / "system.wav");
    return f;
}

}  // namespace

// Arguments: the lengths to run with the test recognizer, in minutes, or
// "heavy:<minutes>" for the heavy one; without any: 1, 10 (five times), 60
// and 120, and 10 with the heavy one.
int main(int argc, char** argv) {
    struct Run {
        const char* label;
        std::string model;
        int minutes;
    };
    std::vector<Run> runs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("heavy:")) runs.push_back({"heavy", "imported-nemo-ctc-heavy", std::atoi(argv[i] + 6)});
        else runs.push_back({"toy", "imported-nemo-ctc", std::atoi(argv[i])});
    }
    if (runs.empty()) {
        runs = {{"toy", "imported-nemo-ctc", 1}};
        for (int i = 0; i < 5; ++i) runs.push_back({"toy", "imported-nemo-ctc", 10});
        runs.push_back({"toy", "imported-nemo-ctc", 60});
        runs.push_back({"toy", "imported-nemo-ctc", 120});
        runs.push_back({"heavy", "imported-nemo-ctc-heavy", 10});
    }
    const fs::path dir = fs::temp_directory_path() / ("kelvary-transcribe-bench-" + std::to_string(::getpid()));
    install_models(dir / "models");
    std::vector<double> peaks_10, overheads_10;  // test recognizer, each 10-minute run
    std::optional<double> peak_120;             // MiB above the start
    std::printf("%6s %8s %9s %8s %12s %13s %8s %9s %10s %6s\n", "model", "minutes", "wall s", "RTF", "recognizer s",
                "voiceprint s", "VAD s", "overhead", "peak +MiB", "lines");
    for (const Run& r : runs) {
        const fs::path folder = dir / ("meeting-" + std::to_string(r.minutes));
        fs::create_directories(folder);
        for (const char* track : {"system.wav", "mic.wav"}) tile(generated / "meeting" / track, folder / track, r.minutes);
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            const Figures f = run(dir / "models", r.model, folder);
            (void)!::write(pipe_fds[1], &f, sizeof f);
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        Figures f;
        const bool got = ::read(pipe_fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!got) return 1;
        const double calls = f.recognizer + f.voiceprints + f.vad;
        const double peak = static_cast<double>(f.peak_kb - f.rss_before_kb) / 1024.0;
        if (r.model == "imported-nemo-ctc" && r.minutes == 10) {
            peaks_10.push_back(peak);
            overheads_10.push_back(f.wall / calls);
        }
        if (r.model == "imported-nemo-ctc" && r.minutes == 120) peak_120 = peak;
        std::printf("%6s %8d %9.2f %8.4f %12.2f %13.2f %8.2f %9.3f %10.1f %6zu\n", r.label, r.minutes, f.wall,
                    f.wall / (60.0 * r.minutes), f.recognizer, f.voiceprints, f.vad, f.wall / calls,
                    peak, f.lines);
        fs::remove_all(folder);
    }
    std::printf("overhead = wall / (recognizer + voiceprint + VAD calls); goal at 10 minutes: <= 1.15\n");
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::optional<double> peak_10;
    if (!overheads_10.empty()) {
        peak_10 = median(peaks_10);
        std::printf("overhead at 10 minutes, test recognizer, median of %zu runs: %.3f (runs:", overheads_10.size(),
                    median(overheads_10));
        for (const double o : overheads_10) std::printf(" %.3f", o);
        std::printf(")\n");
    }
    if (peak_10 && peak_120 && *peak_10 > 0) {
        std::printf("peak above the start: %.1f MiB at 10 minutes, %.1f MiB at 120 minutes; ratio %.3f (goal <= 1.10)\n",
                    *peak_10, *peak_120, *peak_120 / *peak_10);
    }
    fs::remove_all(dir);
    return 0;
}
