// How soon the minutes' first model request follows the saved transcript of
// a recording of 10 minutes and of 2 hours (goal: within 1 s), through the
// real job queue, its runner, the real summarize job against a language
// model on 127.0.0.1 and the real helper packing the two tracks. Beside it,
// the same with the packing done before the minutes are queued, as it was:
// both sides in one run. Recognition is left out: it ends where the
// transcript is saved, which is where the figure starts.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/core.h"
#include "app/core/runtime.h"
#include "app/jobs/queue.h"
#include "app/jobs/runner.h"
#include "app/secrets/vault.h"
#include "app/settings/service.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/transcripts.h"
#include "domain/meeting/transcript.h"
#include "helper_client/helper.h"
#include "speech/audio/tracks.h"
#include "support/testing/http_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Unwraps a result or throws its error text, which main prints before it exits with 1.
template <class T>
T must(app::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().debug());
    return std::move(*result);
}
// The overload for results that carry no value.
void must(app::Result<void> result) {
    if (!result) throw std::runtime_error(result.error().debug());
}

// A 16 kHz mono 16-bit track of `minutes` minutes of a quiet tone.
void write_track(const fs::path& path, int minutes, int pitch) {
    // Two hours give 115,200,000 samples or 230,400,000 bytes, which fits the 32-bit sizes of a
    // WAV header.
    const std::uint32_t samples = static_cast<std::uint32_t>(minutes) * 60 * 16000;
    const std::uint32_t bytes = samples * 2;
    std::ofstream out(path, std::ios::binary);
    // The numbers are written in the byte order of the host, which has to be little-endian as WAV
    // requires.
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8, plus the samples.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    // The format chunk: 16 bytes long, PCM, one channel, 16,000 samples and 32,000 bytes a second,
    // 2 bytes a sample, 16 bits.
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    std::vector<std::int16_t> block(16000);
    // A sawtooth between -2000 and 1980. The sum is unsigned and wraps below zero, and the cast to
    // 16 bits brings the negative value back. One second holds a whole number of periods, as
    // 16,000 * pitch divides by 200, so the repeated block joins without a jump.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(((i * pitch) % 200) * 20 - 2000);
    for (std::uint32_t second = 0; second < samples / 16000; ++second)
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
}

// A line every 6 s over the whole recording.
domain::meeting::Transcript transcript_of(int minutes) {
    domain::meeting::Transcript t;
    // Ten lines a minute: 120 minutes give 1,200 lines, the last one ending at 7,199,000 ms,
    // inside the recording.
    const std::uint32_t lines = static_cast<std::uint32_t>(minutes) * 10;
    for (std::uint32_t i = 0; i < lines; ++i)
        t.segments.push_back({i + 1, i % 3, i * 6000, i * 6000 + 5000, "我们讨论一下第" + std::to_string(i) + "项的进度和下一步安排"});
    for (std::uint32_t s = 0; s < 3; ++s) t.speakers.push_back({s, domain::meeting::default_speaker_name(s), false});
    return t;
}

struct Figures {
    double after_saved_s = 0;  // the minutes' first request after the transcript was saved
    double pack_s = 0;         // the packing itself
};

// One complete trial in its own temporary folder, with its own model server, core and queue.
// `beside` chooses whether the transcript is announced before the packing or the packing comes
// first; the rest is the same for both.
Figures run_once(int minutes, bool beside) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/kelvary-minutes-start-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    const fs::path root = pattern;

    std::atomic<bool> asked{false};
    std::mutex asked_mutex;
    std::optional<Clock::time_point> asked_at;
    support::testing::HttpServer model([&](support::testing::Connection& connection) {
        // Taken before the lock, so that waiting for it does not count.
        const auto now = Clock::now();
        {
            std::lock_guard lock(asked_mutex);
            // Only the first request sets the time; any later one leaves it alone.
            if (!asked_at) asked_at = now;
        }
        // Set after asked_at, so whoever sees the flag finds the time already stored.
        asked = true;
        // An error is enough of a reply, since the figure ends when the request arrives.
        connection.reply(400, "application/json", R"({"error":{"message":"bench"}})");
    });

    // Declared outside the block below, which ends the queue, the runtime and the core before
    // their folder is removed.
    Figures figures;
    {
        auto core = must(app::core::Core::open(
            root, app::core::Core::Options{[root] {
                return std::unique_ptr<app::secrets::Vault>(std::make_unique<app::secrets::FileVault>(root));
            }}));
        auto& settings = *core->settings();
        // The service comes first because its id is needed to add the model and to choose that
        // model for the minutes. Its address is the local server above.
        const auto service = must(settings.add_service(
            {"bench", domain::settings::LlmProtocol::openai, model.url("/v1"), std::nullopt, std::nullopt}));
        must(settings.update_service(service, {.models = std::vector<domain::settings::LlmModel>{{"m1"}}}));
        domain::settings::LlmScenes scenes;
        scenes.minutes = domain::settings::ModelChoice{service, "m1", std::nullopt};
        must(settings.update({.llm_scenes = scenes}));

        app::store::meetings::NewMeeting meeting;
        meeting.id = "m";
        meeting.title = "周会";
        meeting.started_at = 1000;
        meeting.status = domain::meeting::MeetingStatus::transcribing;
        must(core->db()->transaction([&](app::store::Tx& tx) { return app::store::meetings::insert(tx, meeting); }));
        const fs::path folder = core->data_dir().recording("m");
        fs::create_directories(folder);
        write_track(folder / "system.wav", minutes, 3);
        write_track(folder / "mic.wav", minutes, 7);

        std::optional<Clock::time_point> saved_at;
        // Lines and duration are stored in one transaction, and the clock is read after it, so the
        // writing itself is not part of the figure.
        const auto save = [&] {
            const auto t = transcript_of(minutes);
            must(core->db()->transaction([&](app::store::Tx& tx) -> app::Result<void> {
                APP_TRY(app::store::transcripts::add_version(tx, "m", t, "bench", 1));
                return app::store::meetings::set_duration(tx, "m", static_cast<std::uint32_t>(minutes) * 60'000);
            }));
            saved_at = Clock::now();
        };
        // Locating the helper counts towards the packing time. The time is set only on success:
        // after a failure it stays 0, which the wait below takes as not finished.
        const auto pack = [&]() -> app::Result<void> {
            const auto started = Clock::now();
            const auto helper = helper_client::Helper::locate();
            if (!helper) return std::unexpected(app::AppError::from_helper(helper.error()));
            auto done = speech::audio::tracks::mixdown(*helper, folder, folder / "audio.m4a");
            if (!done) return std::unexpected(app::AppError::from_speech(done.error()));
            figures.pack_s = std::chrono::duration<double>(Clock::now() - started).count();
            return {};
        };

        // Only the transcription is replaced; the other work, the minutes included, stays as the
        // program runs it.
        app::jobs::Work work = app::jobs::default_work(core);
        // The serial order: this returns only once the packing is done, so the minutes wait for
        // it.
        work.transcribe = [&](std::string_view, const app::jobs::StageProgress&, const app::jobs::CancelToken&,
                              app::jobs::KeptLive) -> app::Result<void> {
            save();
            return pack();
        };
        if (beside) {
            // Calling saved() between the two steps reports the transcript as stored while the
            // packing is still to come, which is what lets the minutes begin early.
            work.transcribe_then_pack = [&](std::string_view, const app::jobs::StageProgress&,
                                            const app::jobs::CancelToken&, app::jobs::KeptLive,
                                            const std::function<void()>& saved) -> app::Result<void> {
                save();
                saved();
                return pack();
            };
        } else {
            work.transcribe_then_pack = nullptr;
        }
        auto queue = must(app::jobs::Queue::load(core));
        // The work is set before the queue starts and the task is added last, so the task meets
        // the replaced functions.
        queue->set_work(std::move(work));
        auto runtime = app::core::Runtime::start({.loop_threads = 1, .blocking_threads = 4});
        queue->start(runtime);
        must(queue->add(domain::jobs::Task{domain::jobs::Task::Transcribe{"m"}}));
        const auto limit = Clock::now() + std::chrono::minutes(30);
        // Waits for both the request and the packing, whichever comes first. The times are taken
        // where the events happen, so sleeping 1 ms at a time does not blur them.
        while (!(asked.load() && figures.pack_s > 0) && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Queue and runtime stop before the results are read and while the locals that the work
        // refers to still exist.
        queue->close();
        runtime->stop();
        if (!asked.load() || !saved_at) throw std::runtime_error("the minutes were never asked for");
        std::lock_guard lock(asked_mutex);
        // In the serial run this span includes the whole packing.
        figures.after_saved_s = std::chrono::duration<double>(*asked_at - *saved_at).count();
    }
    std::error_code ignored;
    // With an error code a failed removal does not throw, so the figures are still returned.
    fs::remove_all(root, ignored);
    return figures;
}

}  // namespace

int main() {
    try {
        ::setenv("KELVARY_HELPER", KELVARY_HELPER_PROGRAM, 1);
        // The table comes after the runs, whose log lines would split it.
        std::vector<std::pair<int, std::pair<Figures, Figures>>> rows;
        for (const int minutes : {10, 120}) {
            // Serial runs first, but the pair below holds beside first, in the order of the
            // table's columns.
            const Figures serial = run_once(minutes, false);
            const Figures beside = run_once(minutes, true);
            rows.push_back({minutes, {beside, serial}});
        }
        std::printf("minutes' first model request after the transcript is saved (s), packing beside / before\n");
        std::printf("%-8s %14s %14s %10s\n", "minutes", "beside_s", "serial_s", "pack_s");
        // The packing time shown is that of the beside run.
        for (const auto& [minutes, figures] : rows) {
            const auto& [beside, serial] = figures;
            std::printf("%-8d %14.3f %14.3f %10.2f\n", minutes, beside.after_saved_s, serial.after_saved_s,
                        beside.pack_s);
        }
    } catch (const std::exception& e) {
        // A failure in any run ends here before the table is printed, so there are no partial
        // results.
        std::fprintf(stderr, "minutes_start_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
