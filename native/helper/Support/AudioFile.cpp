/*
 * Decodes one audio track into planar float and hands it out in whatever block sizes the caller
 * asks for. read() drains a buffer of converted samples and calls decode_more() when that runs
 * dry; decode_more() moves packets from the demuxer to the decoder and passes one frame to
 * convert(), which appends it to the buffer. The Impl carries the position, the end-of-track flags
 * and the stated length between calls, so a reader only moves forward. length() may open a second
 * reader on the same path to count without disturbing this one.
 */
#include "Support/AudioFile.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Support/FFmpeg.h"

namespace helper::support {

namespace ff = ffmpeg;

struct AudioFile::Impl {
    std::filesystem::path path;
    ff::Input input;
    int stream = -1;
    ff::Codec codec;
    ff::Resampler resampler;
    ff::Packet packet;
    ff::Frame frame;
    // The resampler's input form, to notice a frame of another form.
    ff::FrameForm resampler_form;
    // Converted samples not yet handed out: frames [pending_at, pending_size)
    // of each plane.
    std::vector<std::vector<float>> pending;
    // Counts the valid frames; the plane vectors can be longer, because they are not shrunk.
    std::size_t pending_size = 0;
    std::size_t pending_at = 0;
    // Frames given to the caller since open(), on the same scale as stop_at.
    std::int64_t handed_out = 0;
    bool flushing = false;  // the demuxer is done and the decoder was told
    bool finished = false;  // the decoder has given its last frame
    // The length the container states, and where reading stops while the
    // decoder's output stays within a second beyond it (the encoder's
    // padding of its last frame, which the stated length leaves out).
    std::optional<std::int64_t> stated_length;
    std::optional<std::int64_t> stop_at;
    std::optional<std::int64_t> counted_length;

    Result<void> configure_resampler(const AVFrame& in);
    Result<void> convert(const AVFrame& in);
    Result<void> decode_more();
};

namespace {

Error ffmpeg_error(int code) { return other_error(ff::error_text(code)); }

// Relies on FFmpeg numbering its PCM codecs in one block that ends before the first ADPCM id.
bool is_pcm(AVCodecID id) { return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT; }

}  // namespace

// Keeps the current resampler while frames have the form it was made for. A new sample format
// leads to a new resampler, but a channel count or rate that differs from the codec context's is
// an error.
Result<void> AudioFile::Impl::configure_resampler(const AVFrame& in) {
    if (resampler && resampler_form.matches(in)) return {};
    const ff::Layout in_layout(in.ch_layout);
    if (in_layout.channels() != codec->ch_layout.nb_channels || in.sample_rate != codec->sample_rate) {
        return std::unexpected(other_error("the audio track changes its form part-way"));
    }
    SwrContext* raw = nullptr;
    // Same rate and channels: only the sample format changes, so the
    // resampler adds no delay.
    int rc = swr_alloc_set_opts2(&raw, in_layout.get(), AV_SAMPLE_FMT_FLTP, in.sample_rate, in_layout.get(),
                                 static_cast<AVSampleFormat>(in.format), in.sample_rate, 0, nullptr);
    // Owned before the result is checked, so each early return frees it. The previous resampler is
    // replaced only once the new one is initialised.
    ff::Resampler next(raw);
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));
    rc = swr_init(next.get());
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));
    resampler = std::move(next);
    resampler_form.assign(in);
    return {};
}

Result<void> AudioFile::Impl::convert(const AVFrame& in) {
    HELPER_CHECK(configure_resampler(in));
    // Moves the unread frames to the front so the buffer does not grow with the track. With
    // pending_at 300 and pending_size 1024, 724 frames move to index 0 and the new ones start at
    // 724.
    if (pending_at > 0) {
        for (auto& plane : pending) {
            std::copy(plane.begin() + static_cast<std::ptrdiff_t>(pending_at),
                      plane.begin() + static_cast<std::ptrdiff_t>(pending_size), plane.begin());
        }
        pending_size -= pending_at;
        pending_at = 0;
    }
    const auto count = static_cast<std::size_t>(in.nb_samples);
    std::vector<std::uint8_t*> planes;
    for (auto& plane : pending) {
        if (plane.size() < pending_size + count) plane.resize(pending_size + count);
        // The pointer is taken after the resize, which may move the plane's storage.
        planes.push_back(reinterpret_cast<std::uint8_t*>(plane.data() + pending_size));
    }
    const int converted = swr_convert(resampler.get(), planes.data(), in.nb_samples,
                                      const_cast<const std::uint8_t**>(in.extended_data), in.nb_samples);
    if (converted < 0) return std::unexpected(ffmpeg_error(converted));
    pending_size += static_cast<std::size_t>(converted);
    return {};
}

// Decodes until one more frame is pending or the track is over.
Result<void> AudioFile::Impl::decode_more() {
    while (true) {
        // The decoder is asked first because one packet can yield several frames; EAGAIN means it
        // needs another packet.
        int rc = avcodec_receive_frame(codec.get(), frame.get());
        if (rc == 0) {
            auto converted = convert(*frame);
            av_frame_unref(frame.get());
            return converted;
        }
        if (rc == AVERROR_EOF) {
            finished = true;
            return {};
        }
        if (rc != AVERROR(EAGAIN)) return std::unexpected(ffmpeg_error(rc));
        if (flushing) {
            // The decoder wants input after being drained: nothing more comes.
            finished = true;
            return {};
        }
        rc = av_read_frame(input.get(), packet.get());
        if (rc == AVERROR_EOF) {
            flushing = true;
            // A null packet starts draining: the decoder gives up the frames it held back, then
            // reports AVERROR_EOF.
            avcodec_send_packet(codec.get(), nullptr);
            continue;
        }
        if (rc < 0) return std::unexpected(ffmpeg_error(rc));
        if (packet->stream_index != stream) {
            av_packet_unref(packet.get());
            continue;
        }
        // The callers notice the frames a damaged packet cost when they
        // compare lengths.
        rc = ff::send_packet(*codec, *packet);
        // The packet was already released by send_packet(), so it can be filled again. A damaged
        // one gives 0 here and the loop simply reads on.
        if (rc < 0) return std::unexpected(ffmpeg_error(rc));
    }
}

AudioFile::AudioFile(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
// Defined here, where Impl is complete, because destroying the unique_ptr needs its full type.
AudioFile::~AudioFile() = default;

Result<AudioFile> AudioFile::open(const std::filesystem::path& path) {
    ff::silence();
    auto impl = std::make_unique<Impl>();
    impl->path = path;

    auto input = ff::open_input(path);
    if (!input) return std::unexpected(ffmpeg_error(input.error()));
    impl->input = std::move(*input);
    AVFormatContext* raw = impl->input.get();

    // Asking for the decoder passes over audio tracks that have none.
    const AVCodec* decoder = nullptr;
    int rc = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (rc < 0) return std::unexpected(ffmpeg_error(rc));
    impl->stream = rc;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        // Tells the demuxer to drop the other streams' packets, so video in the same file is not
        // handed over for nothing.
        if (static_cast<int>(i) != impl->stream) raw->streams[i]->discard = AVDISCARD_ALL;
    }

    auto codec = ff::open_decoder(*raw->streams[impl->stream]->codecpar);
    if (!codec) return std::unexpected(ffmpeg_error(codec.error()));
    impl->codec = std::move(*codec);
    // Checked before both values are used: the rate becomes a time base denominator and the
    // channel count sizes the buffer.
    if (impl->codec->ch_layout.nb_channels < 1 || impl->codec->sample_rate < 1) {
        return std::unexpected(ffmpeg_error(AVERROR_INVALIDDATA));
    }

    impl->packet.reset(av_packet_alloc());
    impl->frame.reset(av_frame_alloc());
    if (!impl->packet || !impl->frame) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    impl->pending.resize(static_cast<std::size_t>(impl->codec->ch_layout.nb_channels));

    const AVStream& stream = *raw->streams[impl->stream];
    // A duration is taken as stated only when FFmpeg derived it from the streams, or when the
    // codec is PCM. Otherwise both lengths stay empty, and reading ends where the decoder does.
    const bool stated = stream.duration != AV_NOPTS_VALUE && stream.duration > 0 &&
                        (raw->duration_estimation_method == AVFMT_DURATION_FROM_STREAM ||
                         is_pcm(stream.codecpar->codec_id));
    if (stated) {
        // Converts from stream ticks to frames: 180000 ticks of 1/90000 s at 48000 Hz give 96000.
        impl->stated_length = av_rescale_q(stream.duration, stream.time_base, AVRational{1, impl->codec->sample_rate});
        impl->stop_at = impl->stated_length;
    }
    return AudioFile(std::move(impl));
}

int AudioFile::channels() const { return m_impl->codec->ch_layout.nb_channels; }

int AudioFile::sample_rate() const { return m_impl->codec->sample_rate; }

Result<std::int64_t> AudioFile::length() {
    if (m_impl->stated_length) return *m_impl->stated_length;
    if (m_impl->counted_length) return *m_impl->counted_length;
    // A separate reader does the counting, so this one keeps its position. The total is cached,
    // and later calls do not decode again.
    AudioFile counter = HELPER_TRY(open(m_impl->path));
    std::vector<std::vector<float>> planes(static_cast<std::size_t>(counter.channels()), std::vector<float>(65536));
    std::vector<float*> pointers;
    for (auto& plane : planes) pointers.push_back(plane.data());
    std::int64_t total = 0;
    while (true) {
        const std::size_t got = HELPER_TRY(counter.read(pointers, 65536));
        if (got == 0) break;
        total += static_cast<std::int64_t>(got);
    }
    m_impl->counted_length = total;
    return total;
}

Result<std::size_t> AudioFile::read(std::span<float* const> planes, std::size_t frames) {
    Impl& d = *m_impl;
    std::size_t got = 0;
    while (got < frames) {
        std::size_t allowed = d.pending_size - d.pending_at;
        if (d.stop_at) {
            // Holds back what lies beyond the stated end. With stop_at 96000, 95900 frames handed
            // out and 1024 pending, only 100 are allowed; after that the allowance is 0.
            allowed = std::min<std::size_t>(allowed,
                                            static_cast<std::size_t>(std::max<std::int64_t>(0, *d.stop_at - d.handed_out)));
        }
        if (allowed > 0) {
            const std::size_t n = std::min(frames - got, allowed);
            // Bounded by both sides: track channels without a plane are skipped, and planes beyond
            // the track's channels stay untouched.
            for (std::size_t c = 0; c < planes.size() && c < d.pending.size(); ++c) {
                std::copy_n(d.pending[c].data() + d.pending_at, n, planes[c] + got);
            }
            d.pending_at += n;
            d.handed_out += static_cast<std::int64_t>(n);
            got += n;
            continue;
        }
        // Tested only when nothing more may be handed out, so the decoder's last frames still
        // reach the caller.
        if (d.finished) break;
        HELPER_CHECK(d.decode_more());
        // Far more audio than the container states: its length is wrong,
        // and all of the audio counts.
        const auto decoded = d.handed_out + static_cast<std::int64_t>(d.pending_size - d.pending_at);
        // At 48000 Hz with stop_at 96000, the limit falls once more than 144000 frames are
        // decoded. The frames held back until then are still pending, so they follow without a
        // gap.
        if (d.stop_at && decoded > *d.stop_at + d.codec->sample_rate) d.stop_at.reset();
    }
    return got;
}

}  // namespace helper::support
