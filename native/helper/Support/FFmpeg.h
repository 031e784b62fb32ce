#pragma once

// FFmpeg handles shared by the media commands. Include only from .cpp files:
// it pulls in the FFmpeg headers.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace helper::support::ffmpeg {

struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

// An output context owns its file handle once avio_open has run.
struct OutputCloser {
    void operator()(AVFormatContext* context) const {
        if (context->pb != nullptr && !(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;

struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;

struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using Resampler = std::unique_ptr<SwrContext, ResamplerFreer>;

struct FifoFreer {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
using Fifo = std::unique_ptr<AVAudioFifo, FifoFreer>;

// FFmpeg's text for an error code ("No such file or directory").
std::string error_text(int code);

// FFmpeg logs to standard error by default; a successful helper run leaves
// it empty. Safe to call any number of times.
void silence();

// A channel layout that releases what it holds.
class Layout {
public:
    Layout() = default;
    // The given layout, or the default layout for its channel count when
    // the container did not say which channels they are.
    explicit Layout(const AVChannelLayout& layout) { assign(layout); }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    Layout(Layout&& other) noexcept : m_value(other.m_value) { other.m_value = AVChannelLayout{}; }
    Layout& operator=(Layout&& other) noexcept {
        if (this != &other) {
            av_channel_layout_uninit(&m_value);
            m_value = other.m_value;
            other.m_value = AVChannelLayout{};
        }
        return *this;
    }
    ~Layout() { av_channel_layout_uninit(&m_value); }

    void assign(const AVChannelLayout& layout);

    // Non-const for FFmpeg calls that take the layout as a plain pointer
    // although they only read it.
    AVChannelLayout* get() const { return const_cast<AVChannelLayout*>(&m_value); }
    int channels() const { return m_value.nb_channels; }

private:
    AVChannelLayout m_value{};
};

// Opens a media file and reads its stream information. Fails with FFmpeg's
// error code.
std::expected<Input, int> open_input(const std::filesystem::path& path);

// A decoder opened for a stream's parameters. Fails with FFmpeg's error code
// (AVERROR_DECODER_NOT_FOUND when there is no decoder for them).
std::expected<Codec, int> open_decoder(const AVCodecParameters& parameters);

// Hands a packet to its decoder and releases the packet's data. A damaged
// packet is skipped as FFmpeg's own tools do (0); any other failure gives
// FFmpeg's error code.
int send_packet(AVCodecContext& codec, AVPacket& packet);

// The form of the frames a resampler was made for: sample format, rate and
// channel layout. A decoder may change them part-way, and a frame of another
// form then needs a new resampler.
class FrameForm {
public:
    // False until assign() ran.
    bool matches(const AVFrame& frame) const;
    void assign(const AVFrame& frame);

private:
    int m_format = -1;
    int m_rate = 0;
    Layout m_layout;
};

}  // namespace helper::support::ffmpeg
