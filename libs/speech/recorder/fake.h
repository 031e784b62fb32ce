#pragma once

// The file recorder: replays an audio file into the recording's track files
// as if it were being recorded, for demos and tests without capture devices
// (chosen when KELVARY_FAKE_AUDIO names the file). A replay thread appends
// the file's samples at the pace of the clock times a speed factor, about
// every 100 ms, flushing each block so the tracks grow like live ones; after
// the file's end it appends silence until stopped. With both tracks chosen,
// "system.wav" carries the file and "mic.wav" silence of the same length.
//
// Also here: WavWriter, the writer of track files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "speech/clock.h"
#include "speech/error.h"
#include "speech/recorder/recorder.h"
#include "support/channel.h"
#include "support/process/fd.h"

namespace helper_client {
class Helper;
}

namespace speech::recorder::fake {

inline constexpr double min_speed = 0.1;
inline constexpr double max_speed = 1000;

// A track file being written: the canonical 44-byte header (16 kHz, mono,
// 16-bit PCM), whose sizes stay 0 until `finish` writes them, then the
// samples. Used by one thread.
class WavWriter {
public:
    // Creates or truncates the file (mode 0666 less the umask) and writes
    // the opening header at once.
    static std::expected<WavWriter, std::error_code> create(const std::filesystem::path& path);

    WavWriter(WavWriter&&) noexcept = default;
    WavWriter& operator=(WavWriter&&) noexcept = default;

    // Appends samples (clamped to -1..1, scaled by 32767, rounded half away
    // from zero) to the write buffer, passing full buffers on to the file.
    std::error_code write(std::span<const float> samples);
    // Passes the buffered bytes on to the file.
    std::error_code flush();
    // Flushes, writes the final sizes into the header (data size capped at
    // 4294967259 bytes), forces the file to storage and closes it.
    std::error_code finish();

    std::uint64_t samples() const { return m_samples; }

private:
    WavWriter(std::filesystem::path path, support::process::Fd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}

    std::filesystem::path m_path;
    support::process::Fd m_fd;
    std::string m_buffer;
    std::uint64_t m_samples = 0;
};

// Commands from the recorder's operations to the replay thread.
enum class Command : std::uint8_t { Pause, Resume, Stop };

class FileRecorder final : public Recorder {
public:
    // Checks the speed (0.1 to 1000, else invalid "KELVARY_FAKE_SPEED 须在
    // 0.1 到 1000 之间"), reads the whole source into memory (a file that is
    // not a track is converted by the helper's "decode" first: its failure
    // is returned unchanged; other read failures are context "读取音频"),
    // creates the chosen tracks in `options.dir` (context "创建录音文件"), and
    // starts replaying. The folder must exist. Blocks while the source is
    // read or converted. `clock` paces the replay; it must outlive the
    // recorder.
    static Result<std::unique_ptr<FileRecorder>> start(const helper_client::Helper& helper,
                                                       const std::filesystem::path& source, RecordOptions options,
                                                       double speed, const Clock& clock = steady_clock());

    ~FileRecorder() override;

    // Fail with the helper error "录音已停止" once the replay has ended.
    Result<void> pause() override;
    Result<void> resume() override;
    // Levels and elapsed time of the last step; never a notice or an error.
    RecorderStatus status() const override;
    // Ends the replay and finishes the tracks. Fails with context "保存录音"
    // when writing or finishing a track failed, with "录音线程异常退出" when
    // the replay thread crashed.
    Result<void> stop() override;

    struct Shared {
        mutable std::mutex mutex;
        RecorderStatus status;
    };

private:
    FileRecorder() = default;
    Result<void> send(Command command);

    std::shared_ptr<Shared> m_shared;
    std::optional<support::Sender<Command>> m_commands;
    std::thread m_replay;
    std::future<std::error_code> m_replay_end;  // the I/O error it ended with, or its crash
};

}  // namespace speech::recorder::fake
