/*
 * Replays an audio file as if it were being recorded: `start` loads the whole source and creates
 * the tracks on the caller's thread, so their errors come back at once, then hands both to a
 * Replay on a thread of its own. Commands reach that thread over a channel, and status comes back
 * through Shared under its mutex. Each step turns the clock time that has passed into samples and
 * appends them to the tracks. `stop` sends the last command, joins the thread and takes its I/O
 * result from a future. Tracks get their real header sizes only in WavWriter::finish, which a
 * failed step skips.
 */
#include "speech/recorder/fake.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "speech/audio/level.h"
#include "speech/audio/samples.h"
#include "speech/audio/wav.h"
#include "helper_client/helper.h"
#include "helper_client/temp_file.h"
#include "support/process/fd.h"

namespace speech::recorder::fake {

namespace fs = std::filesystem;
namespace wav = audio::wav;
using support::process::Fd;

namespace {

constexpr std::size_t write_buffer_size = 8192;

using support::process::last_error;

// Writes all of `data`, going on after short writes and signals. A negative offset appends at the
// file position; an offset of 0 or more uses pwrite, which leaves that position alone.
std::error_code write_at(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0) offset += n;
    }
    return {};
}

std::error_code sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

}  // namespace

// ---- WavWriter -------------------------------------------------------------------

std::expected<WavWriter, std::error_code> WavWriter::create(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(last_error());
    WavWriter writer(path, std::move(fd));
    // The header goes through the buffer and is flushed here, so the sample bytes always start
    // right behind it.
    const auto header = wav::canonical_header(0);
    writer.m_buffer.assign(reinterpret_cast<const char*>(header.data()), header.size());
    if (auto e = writer.flush()) return std::unexpected(e);
    return writer;
}

std::error_code WavWriter::write(std::span<const float> samples) {
    wav::append_pcm16(m_buffer, samples);
    m_samples += samples.size();
    // At two bytes a sample, 4096 samples reach the limit. The whole buffer then goes out, however
    // far past the limit one call took it.
    if (m_buffer.size() >= write_buffer_size) return flush();
    return {};
}

std::error_code WavWriter::flush() {
    if (m_buffer.empty()) return {};
    const auto e = write_at(m_fd.get(), m_buffer.data(), m_buffer.size(), -1);
    // Cleared after a failure too: part of the bytes may be in the file already, and sending them
    // again would double them.
    m_buffer.clear();
    return e;
}

std::error_code WavWriter::finish() {
    if (auto e = flush()) return e;
    // Two bytes for each sample: 16000 samples give a data size of 32000. The flush above comes
    // first so that the sizes never promise samples that are still in the buffer.
    const auto header = wav::canonical_header(2 * m_samples);
    if (auto e = write_at(m_fd.get(), reinterpret_cast<const char*>(header.data()), header.size(), 0)) return e;
    if (auto e = sync(m_fd.get())) return e;
    // The folder entry too, so that the finished track survives a crash.
    if (Fd dir(::open(m_path.parent_path().empty() ? "." : m_path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir) {
        // A failure here is ignored, as the track's own bytes have been synced above.
        std::ignore = sync(dir.get());
    }
    // Released first, so that the Fd's destructor doesn't close the same number again. EINTR is
    // not taken as a failure.
    if (::close(m_fd.release()) != 0 && errno != EINTR) return last_error();
    return {};
}

// ---- the replay thread ----------------------------------------------------------

namespace {

struct TrackWriter {
    Track track;
    WavWriter writer;
};

// The state of the replay thread. It is moved into the thread's body, and from then on only Shared
// and the command channel connect it with the recorder.
class Replay {
public:
    Replay(std::vector<float> source, std::vector<TrackWriter> writers, double speed, const Clock& clock,
           std::shared_ptr<FileRecorder::Shared> shared, support::Receiver<Command> commands)
        : m_source(std::move(source)),
          m_writers(std::move(writers)),
          m_speed(speed),
          m_clock(&clock),
          m_last_step(clock.now()),
          m_shared(std::move(shared)),
          m_commands(std::move(commands)) {}

    // Runs until stopped; the I/O error that ended it, if any.
    std::error_code run() {
        for (;;) {
            support::ReceiveStatus got;
            // This wait sets the pace: without commands a step runs about every 100 ms, and a
            // command brings the next one forward. A closed channel counts as a stop.
            const auto command = m_commands.receive_for(std::chrono::milliseconds(100), &got);
            const bool last = got == support::ReceiveStatus::closed || command == Command::Stop;
            // The step runs before the command is obeyed, so audio up to the moment of a pause or
            // stop is still written, and a resume first passes over the time spent paused.
            if (auto e = step()) return fail(e);
            if (last) return finish();
            if (command == Command::Pause) m_paused = true;
            if (command == Command::Resume) m_paused = false;
        }
    }

private:
    std::error_code step() {
        const auto now = m_clock->now();
        const double seconds = now > m_last_step ? std::chrono::duration<double>(now - m_last_step).count() : 0.0;
        // Moved on while paused too; otherwise the first step after a resume would write the whole
        // pause as audio.
        m_last_step = now;

        RecorderStatus status;
        if (!m_paused) {
            // At 16 kHz and speed 2, a step of 0.1 s gives 3200 samples.
            const auto n = static_cast<std::uint64_t>(seconds * m_speed * audio::sample_rate);
            std::vector<float> chunk(n, 0.0f);
            if (m_position < m_source.size()) {
                // The chunk starts out as zeros, so the source's end needs no extra step: with
                // 1000 samples left and n = 1600, the last 600 stay silent.
                const auto take = std::min<std::uint64_t>(n, m_source.size() - m_position);
                std::copy_n(m_source.begin() + static_cast<std::ptrdiff_t>(m_position), take, chunk.begin());
            }
            const std::vector<float> silence(m_writers.size() > 1 ? n : 0, 0.0f);
            for (std::size_t i = 0; i < m_writers.size(); ++i) {
                // The first chosen track carries the source, so a recording of the microphone
                // alone gets it too.
                const std::span<const float> block = i == 0 ? chunk : silence;
                auto& [track, writer] = m_writers[i];
                if (auto e = writer.write(block)) return e;
                if (auto e = writer.flush()) return e;
                // Maps levels of -60 to -10 onto 0 to 1, so -35 gives 0.5. An empty block is not
                // measured and shows 0.
                const float level = n == 0 ? 0.0f : std::clamp((audio::frame_level(block) + 60.0f) / 50.0f, 0.0f, 1.0f);
                (track == Track::System ? status.system : status.mic) = level;
            }
            m_position += n;
        }
        status.elapsed_ms = audio::samples_to_ms(m_position);
        // Locked only for the copy, so that status() doesn't wait for the file writes above.
        std::lock_guard lock(m_shared->mutex);
        m_shared->status = status;
        return {};
    }

    // A failed write ends the recording for good, as a failed helper does;
    // the status says why. The tracks are left as they are.
    std::error_code fail(std::error_code e) {
        std::lock_guard lock(m_shared->mutex);
        m_shared->status.error = SpeechError::context("写入录音", e).display();
        m_shared->status.system = 0;
        m_shared->status.mic = 0;
        return e;
    }

    // The first failure wins; the writers after it are closed as they are.
    std::error_code finish() {
        for (auto& [track, writer] : m_writers) {
            if (auto e = writer.finish()) return e;
        }
        return {};
    }

    std::vector<float> m_source;
    std::uint64_t m_position = 0;  // grows past the source's end
    std::vector<TrackWriter> m_writers;
    double m_speed;
    const Clock* m_clock;
    Clock::time_point m_last_step;
    bool m_paused = false;
    std::shared_ptr<FileRecorder::Shared> m_shared;
    support::Receiver<Command> m_commands;
};

Result<std::vector<float>> read_samples(wav::WavReader& reader) {
    auto file = reader.file();
    if (!file) return std::unexpected(SpeechError::context("读取音频", file.error()));
    // With no file behind the reader, the replay is silence from its first step.
    if (!*file) return std::vector<float>{};
    auto count = wav::sample_count(**file);
    if (!count) return std::unexpected(SpeechError::context("读取音频", count.error()));
    auto samples = reader.read(0, *count);
    if (!samples) return std::unexpected(SpeechError::context("读取音频", samples.error()));
    return std::move(*samples);
}

// Every sample of the source, converted by the helper when it is not a track.
Result<std::vector<float>> load_source(const helper_client::Helper& helper, const fs::path& source) {
    // Must stay in scope until read_samples returns, since converted audio is read from it.
    auto temp = helper_client::TempFile::create(".wav");
    if (!temp) return std::unexpected(SpeechError::context("读取音频", temp.error()));
    auto reader = wav::WavReader::open(source);
    if (!reader) {
        // The error from opening is dropped; if the helper can't convert the source either, its
        // error is the one returned.
        SPEECH_CHECK(helper.decode_to_wav(source, temp->path()));
        reader = SPEECH_TRY(wav::WavReader::open(temp->path()));
    }
    return read_samples(*reader);
}

}  // namespace

// ---- the recorder ------------------------------------------------------------------

Result<std::unique_ptr<FileRecorder>> FileRecorder::start(const helper_client::Helper& helper,
                                                          const fs::path& source, RecordOptions options,
                                                          double speed, const Clock& clock) {
    if (!(speed >= min_speed && speed <= max_speed))  // NaN fails too
        return std::unexpected(SpeechError::invalid("KELVARY_FAKE_SPEED 须在 0.1 到 1000 之间"));
    // Loaded before the tracks are created, so that an unreadable source leaves no empty track
    // files behind.
    auto samples = SPEECH_TRY(load_source(helper, source));

    std::vector<TrackWriter> writers;
    for (const Track track : chosen_tracks(options.system, options.mic)) {
        auto writer = WavWriter::create(options.dir / file_name(track));
        if (!writer) return std::unexpected(SpeechError::context("创建录音文件", writer.error()));
        writers.push_back({track, std::move(*writer)});
    }

    std::unique_ptr<FileRecorder> recorder(new FileRecorder);
    recorder->m_shared = std::make_shared<Shared>();
    auto [commands_tx, commands_rx] = support::channel<Command>();
    std::promise<std::error_code> end;
    recorder->m_replay_end = end.get_future();
    auto body = [replay = Replay(std::move(samples), std::move(writers), speed, clock, recorder->m_shared,
                                 std::move(commands_rx)),
                 end = std::move(end)]() mutable {
        std::error_code result;
        try {
            Replay own = std::move(replay);  // dropped before the end is told
            result = own.run();
        } catch (...) {
            // An exception that left the thread's function would end the program; the future
            // carries it to stop() instead.
            end.set_exception(std::current_exception());
            return;
        }
        end.set_value(result);
    };
    try {
        recorder->m_replay = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        // m_replay is not joinable here, so the destructor's stop() returns before it touches
        // m_commands, which is not set yet.
        return std::unexpected(SpeechError::context("启动录音", e.code()));
    }
    recorder->m_commands.emplace(std::move(commands_tx));
    return recorder;
}

FileRecorder::~FileRecorder() { std::ignore = stop(); }

Result<void> FileRecorder::send(Command command) {
    if (!m_commands || !m_commands->send(command)) return std::unexpected(SpeechError::helper("录音已停止"));
    return {};
}

Result<void> FileRecorder::pause() { return send(Command::Pause); }

Result<void> FileRecorder::resume() { return send(Command::Resume); }

RecorderStatus FileRecorder::status() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->status;
}

Result<void> FileRecorder::stop() {
    // A later call, such as the destructor's after a stop, ends here with success; the future can
    // be read only once.
    if (!m_replay.joinable()) return {};
    // The result is not checked: a replay that has already ended has left its error in the future.
    m_commands->send(Command::Stop);
    m_replay.join();
    try {
        if (const auto e = m_replay_end.get()) return std::unexpected(SpeechError::context("保存录音", e));
    } catch (...) {
        return std::unexpected(SpeechError::helper("录音线程异常退出"));
    }
    return {};
}

}  // namespace speech::recorder::fake
