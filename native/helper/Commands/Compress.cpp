/*
 * Encodes separate mono tracks side by side as the channels of one AAC file, then decodes that
 * file to check it. compress_checked opens and vets the tracks, then runs encode and verify on a
 * temporary path handed out by write_atomically. encode pulls equal chunks from the tracks and
 * feeds an Encoder, which queues the samples, cuts them into codec-sized frames and writes the
 * packets. An Encoder needs open, then its writes, then a single finish. FFmpeg failures travel up
 * as error texts and get their user-facing wording in compress_tracks.
 */
#include "Commands/Compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "Support/AtomicWrite.h"
#include "Support/AudioFile.h"
#include "Support/FFmpeg.h"

namespace helper::commands::compress {

namespace ff = support::ffmpeg;
namespace fs = std::filesystem;

namespace {

constexpr int track_rate = 16000;
// Frames handled per step and channel, about 4.1 s at 16 kHz. The mix buffers hold exactly this
// many, so no read or write may ask for more.
constexpr int chunk_frames = 65536;

Error ffmpeg_error(int code) { return other_error(ff::error_text(code)); }

// One source track. Reading moves the file's position forward, so encode can go through a track
// only once.
struct Input {
    support::AudioFile file;
    // Length in frames; it stays 0 until compress_checked has opened every track and measured it.
    std::int64_t length = 0;
};

// Reads exactly `count` frames of a mono track into `into`.
Result<void> read_exactly(support::AudioFile& file, float* into, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        // A mono file has a single plane, so the plane list holds one pointer, moved past what has
        // already been read.
        float* const planes[] = {into + got};
        const std::size_t n = HELPER_TRY(file.read(planes, count - got));
        // The file ended before the length it reported; leaving the loop here turns that into the
        // error below instead of an endless loop.
        if (n == 0) break;
        got += n;
    }
    if (got != count) return std::unexpected(helper_error("读取录音不完整，原始录音已保留"));
    return {};
}

// FFmpeg's own AAC encoder writing an MPEG-4 file whose container follows
// the path's extension.
class Encoder {
public:
    static Result<Encoder> open(const fs::path& path, int channels);

    // Takes `frames` frames, one plane per channel.
    Result<void> write(const std::vector<std::vector<float>>& planes, int frames);
    // Encodes what is left and completes the file.
    Result<void> finish();

private:
    Result<void> encode(const AVFrame* frame);
    Result<void> drain_fifo(bool all);

    ff::Output m_output;
    ff::Codec m_codec;
    ff::Fifo m_fifo;
    ff::Frame m_frame;
    ff::Packet m_packet;
    // Owned by the format context in m_output, so it is not freed separately.
    AVStream* m_stream = nullptr;
    // Start of the next frame counted in samples, which is also its timestamp because the codec's
    // time base is 1/16000 s.
    std::int64_t m_next_pts = 0;
};

// Sets up container, codec, stream, file and header, in that order, because each step uses the one
// before. An early return frees what the encoder already holds through its members.
Result<Encoder> Encoder::open(const fs::path& path, int channels) {
    Encoder encoder;
    AVFormatContext* raw = nullptr;
    int rc = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
    // Without a known extension the file is still an MPEG-4 audio file.
    if (raw == nullptr) rc = avformat_alloc_output_context2(&raw, nullptr, "ipod", path.c_str());
    if (raw == nullptr) return std::unexpected(ffmpeg_error(rc < 0 ? rc : AVERROR(ENOMEM)));
    encoder.m_output.reset(raw);

    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (aac == nullptr) return std::unexpected(ffmpeg_error(AVERROR_ENCODER_NOT_FOUND));
    encoder.m_codec.reset(avcodec_alloc_context3(aac));
    if (!encoder.m_codec) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    AVCodecContext& codec = *encoder.m_codec;
    // Planar float, one buffer per channel, matches the separate mix planes that encode passes in,
    // so no sample conversion is needed.
    codec.sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec.sample_rate = track_rate;
    av_channel_layout_default(&codec.ch_layout, channels);
    // The rate covers all channels together: 48 kbit/s for one track, 64 kbit/s for two, which is
    // 32 kbit/s each on average.
    codec.bit_rate = channels == 1 ? 48000 : 64000;
    codec.time_base = AVRational{1, track_rate};
    // Containers with this flag keep the codec's setup data in their header rather than in the
    // stream. The codec must know that before avcodec_open2 produces the data.
    if (raw->oformat->flags & AVFMT_GLOBALHEADER) codec.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(&codec, aac, nullptr);
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));

    encoder.m_stream = avformat_new_stream(raw, nullptr);
    if (encoder.m_stream == nullptr) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    // Must follow avcodec_open2, since only then does the codec context hold the setup data and
    // frame size that the stream needs.
    rc = avcodec_parameters_from_context(encoder.m_stream->codecpar, &codec);
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));
    encoder.m_stream->time_base = codec.time_base;

    // FFmpeg would make the file with the default mode: the recording is
    // made (or an old one truncated) for the owner alone first.
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected(ffmpeg_error(AVERROR(errno)));
        // The mode given to open counts only for a file it creates; one that already existed keeps
        // its old mode until this call.
        const bool closed = ::fchmod(fd, 0600) == 0;
        ::close(fd);
        if (!closed) return std::unexpected(ffmpeg_error(AVERROR(EPERM)));
    }
    // Opens the same file again by path. It exists by now, so its 0600 mode stays.
    rc = avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));
    // The MPEG-4 file states its length in the movie's time scale: at the
    // sample rate it is exact to the frame, not rounded to milliseconds.
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "movie_timescale", track_rate, 0);
    rc = avformat_write_header(raw, &options);
    // The dictionary now holds the options the muxer did not use. It is freed before rc is checked
    // so that a failure does not leak it.
    av_dict_free(&options);
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));

    encoder.m_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, chunk_frames));
    encoder.m_frame.reset(av_frame_alloc());
    encoder.m_packet.reset(av_packet_alloc());
    if (!encoder.m_fifo || !encoder.m_frame || !encoder.m_packet) {
        return std::unexpected(helper_error("压缩录音失败：内存不足"));
    }
    return encoder;
}

// Sends one frame and writes every packet that is ready. A null frame starts the flush, after
// which the codec accepts no more input.
Result<void> Encoder::encode(const AVFrame* frame) {
    int rc = avcodec_send_frame(m_codec.get(), frame);
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));
    while (true) {
        rc = avcodec_receive_packet(m_codec.get(), m_packet.get());
        // EAGAIN means the codec wants more input first, which is normal because it may hold
        // frames back; EOF ends the flush.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return std::unexpected(ffmpeg_error(rc));
        // Writing the header may have changed the stream's time base, so the one set in open
        // cannot be assumed for packet times.
        av_packet_rescale_ts(m_packet.get(), m_codec->time_base, m_stream->time_base);
        m_packet->stream_index = m_stream->index;
        // Takes over the packet's data and leaves m_packet blank, ready for the next receive.
        rc = av_interleaved_write_frame(m_output.get(), m_packet.get());
        if (rc < 0) return std::unexpected(ffmpeg_error(rc));
    }
}

// Encodes whole encoder frames from the queue; with `all`, the short rest too.
Result<void> Encoder::drain_fifo(bool all) {
    const int frame_size = m_codec->frame_size > 0 ? m_codec->frame_size : 1024;
    const bool short_last = (m_codec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    // With 1024-sample frames, a full chunk of 65536 gives exactly 64. A last chunk of 34464 gives
    // 33 and leaves 672 queued until finish calls with `all`.
    while (av_audio_fifo_size(m_fifo.get()) >= frame_size || (all && av_audio_fifo_size(m_fifo.get()) > 0)) {
        const int available = av_audio_fifo_size(m_fifo.get());
        const int take = std::min(available, frame_size);
        // The encoder may still hold a reference to the previous buffer, so each round drops ours
        // and allocates a new one. This also resets the fields, which is why they are set again
        // every time.
        av_frame_unref(m_frame.get());
        m_frame->format = AV_SAMPLE_FMT_FLTP;
        m_frame->sample_rate = track_rate;
        // For a rest of 672 samples the frame is 672 long if the codec allows a short last frame;
        // otherwise it is 1024 long and the final 352 are silence.
        m_frame->nb_samples = short_last ? take : frame_size;
        int rc = av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout);
        if (rc >= 0) rc = av_frame_get_buffer(m_frame.get(), 0);
        if (rc < 0) return std::unexpected(ffmpeg_error(rc));
        if (take < m_frame->nb_samples) {
            // An encoder without short last frames gets silence after the end.
            av_samples_set_silence(m_frame->extended_data, take, m_frame->nb_samples - take,
                                   m_frame->ch_layout.nb_channels, AV_SAMPLE_FMT_FLTP);
        }
        rc = av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(m_frame->extended_data), take);
        if (rc < take) return std::unexpected(ffmpeg_error(rc < 0 ? rc : AVERROR_BUG));
        m_frame->pts = m_next_pts;
        // Advances by the frame's full length, silence included, so timestamps stay contiguous.
        m_next_pts += m_frame->nb_samples;
        HELPER_CHECK(encode(m_frame.get()));
    }
    return {};
}

// Queues the samples and encodes the whole frames now available; less than one frame stays queued
// for the next write. Each plane must hold at least `frames` samples.
Result<void> Encoder::write(const std::vector<std::vector<float>>& planes, int frames) {
    std::vector<void*> pointers;
    // The FIFO's interface takes non-const pointers but only reads from them when writing to the
    // queue.
    for (const auto& plane : planes) pointers.push_back(const_cast<float*>(plane.data()));
    const int rc = av_audio_fifo_write(m_fifo.get(), pointers.data(), frames);
    if (rc < frames) return std::unexpected(ffmpeg_error(rc < 0 ? rc : AVERROR(ENOMEM)));
    return drain_fifo(false);
}

// The order matters: queued samples go in first, then the codec is flushed, and only then can the
// trailer describe all packets.
Result<void> Encoder::finish() {
    HELPER_CHECK(drain_fifo(true));
    HELPER_CHECK(encode(nullptr));
    int rc = av_write_trailer(m_output.get());
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));
    // Closing flushes buffered bytes, so a late write error, such as a full disk, is reported here
    // instead of being lost.
    rc = avio_closep(&m_output->pb);
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));
    return {};
}

// Reads all tracks in step and writes them as channels in the order of `tracks`. `length` is that
// of the longest track.
Result<void> encode(std::vector<Input>& tracks, std::int64_t length, const fs::path& temporary) {
    const int channels = static_cast<int>(tracks.size());
    std::vector<std::vector<float>> mix(tracks.size(), std::vector<float>(chunk_frames));
    Encoder encoder = HELPER_TRY(Encoder::open(temporary, channels));
    for (std::int64_t position = 0; position < length;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(length - position, chunk_frames));
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            // Zero or negative once the track has ended. With lengths 100000 and 70000, the second
            // chunk has n = 34464; the shorter track supplies 4464 frames and the fill below adds
            // 30000 zeros.
            const std::int64_t available = tracks[i].length - position;
            std::size_t k = 0;
            if (available > 0) {
                k = static_cast<std::size_t>(std::min<std::int64_t>(available, static_cast<std::int64_t>(n)));
                HELPER_CHECK(read_exactly(tracks[i].file, mix[i].data(), k));
            }
            // The buffers are reused, so without this fill a track that has ended would repeat
            // samples from the previous chunk.
            std::fill(mix[i].begin() + static_cast<std::ptrdiff_t>(k), mix[i].begin() + static_cast<std::ptrdiff_t>(n),
                      0.0F);
        }
        HELPER_CHECK(encoder.write(mix, static_cast<int>(n)));
        position += static_cast<std::int64_t>(n);
    }
    return encoder.finish();
}

// Decodes the written file back: right form, and no more than T frames
// short of the tracks' length.
Result<void> verify(const fs::path& temporary, int channels, std::int64_t length) {
    support::AudioFile result = HELPER_TRY(support::AudioFile::open(temporary));
    if (result.channels() != channels || result.sample_rate() != track_rate) {
        return std::unexpected(helper_error("压缩结果格式错误，原始录音已保留"));
    }
    std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels), std::vector<float>(chunk_frames));
    std::vector<float*> pointers;
    for (auto& plane : planes) pointers.push_back(plane.data());
    std::int64_t frames = 0;
    while (true) {
        const std::size_t got = HELPER_TRY(result.read(pointers, chunk_frames));
        if (got == 0) break;
        frames += static_cast<std::int64_t>(got);
    }
    // A tenth of the length, but at most 4000 frames (0.25 s). For 16000 frames 1600 may be
    // missing; for 160000 only 4000, so at least 156000 must come back. Extra frames are accepted.
    const std::int64_t tolerance = std::min<std::int64_t>(length / 10, static_cast<std::int64_t>(track_rate * 0.25));
    if (frames + tolerance < length) return std::unexpected(helper_error("压缩结果不完整，原始录音已保留"));
    return {};
}

// Opens, measures and checks all tracks before any output is begun, so unsuitable input fails
// before encoding.
Result<void> compress_checked(const fs::path& input, const fs::path& output, const std::optional<fs::path>& mic) {
    std::vector<fs::path> paths{input};
    if (mic) paths.push_back(*mic);

    std::vector<Input> tracks;
    for (const fs::path& path : paths) {
        support::AudioFile file = HELPER_TRY(support::AudioFile::open(path));
        tracks.push_back(Input{std::move(file), 0});
    }
    std::int64_t length = 0;
    for (Input& track : tracks) {
        track.length = HELPER_TRY(track.file.length());
        length = std::max(length, track.length);
    }
    if (length < 1) return std::unexpected(helper_error(std::string(unsupported_message)));
    for (const Input& track : tracks) {
        // No track is resampled or mixed down.
        if (track.length < 1 || track.file.channels() != 1 || track.file.sample_rate() != track_rate) {
            return std::unexpected(helper_error(std::string(unsupported_message)));
        }
    }

    const int channels = static_cast<int>(tracks.size());
    return support::write_atomically(output, [&](const fs::path& temporary) -> Result<void> {
        // A failed encode returns here without verifying, and a failed verify is returned the same
        // way, so write_atomically sees either as an error.
        HELPER_CHECK(encode(tracks, length, temporary));
        return verify(temporary, channels, length);
    });
}

}  // namespace

Result<void> compress_tracks(const fs::path& input, const fs::path& output, const std::optional<fs::path>& mic) {
    ff::silence();
    auto result = compress_checked(input, output, mic);
    // Errors already worded for the user pass unchanged; others, such as FFmpeg's texts, get a
    // general message with the original text as its detail.
    if (!result && !result.error().is_helper()) return std::unexpected(helper_error("压缩录音失败", result.error().message));
    return result;
}

Result<void> run(const cli::Compress& args) {
    std::optional<fs::path> mic;
    if (args.mic) mic = fs::path(*args.mic);
    return compress_tracks(args.input, args.output, mic);
}

}  // namespace helper::commands::compress
