/*
 * Wraps the FFmpeg calls for opening inputs and decoders, feeding packets and comparing frame
 * forms. Failures come back as FFmpeg's own codes, which error_text() turns into words. Handles
 * are owned from the moment they exist, so a failed later step releases them.
 */
#include "Support/FFmpeg.h"

#include <array>

namespace helper::support::ffmpeg {

std::string error_text(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    if (av_strerror(code, text.data(), text.size()) != 0) return "error " + std::to_string(code);
    return text.data();
}

void silence() { av_log_set_level(AV_LOG_QUIET); }

void Layout::assign(const AVChannelLayout& layout) {
    av_channel_layout_uninit(&m_value);
    // An unspecified or invalid layout is replaced by the default for its channel count: 2 becomes
    // stereo, and 0 is treated as 1, mono.
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&layout) == 0 ||
        av_channel_layout_copy(&m_value, &layout) < 0) {
        av_channel_layout_uninit(&m_value);
        av_channel_layout_default(&m_value, layout.nb_channels > 0 ? layout.nb_channels : 1);
    }
}

std::expected<Input, int> open_input(const std::filesystem::path& path) {
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (opened < 0) return std::unexpected(opened);
    // Owned before probing, so a failure there closes the file.
    Input input(raw);
    const int found = avformat_find_stream_info(raw, nullptr);
    if (found < 0) return std::unexpected(found);
    return input;
}

std::expected<Codec, int> open_decoder(const AVCodecParameters& parameters) {
    const AVCodec* decoder = avcodec_find_decoder(parameters.codec_id);
    if (decoder == nullptr) return std::unexpected(AVERROR_DECODER_NOT_FOUND);
    Codec codec(avcodec_alloc_context3(decoder));
    if (!codec) return std::unexpected(AVERROR(ENOMEM));
    int rc = avcodec_parameters_to_context(codec.get(), &parameters);
    if (rc >= 0) rc = avcodec_open2(codec.get(), decoder, nullptr);
    if (rc < 0) return std::unexpected(rc);
    return codec;
}

int send_packet(AVCodecContext& codec, AVPacket& packet) {
    const int rc = avcodec_send_packet(&codec, &packet);
    // The decoder keeps its own reference to the data, so releasing the packet here is fine
    // whatever the result.
    av_packet_unref(&packet);
    return rc == AVERROR_INVALIDDATA ? 0 : rc;
}

bool FrameForm::matches(const AVFrame& frame) const {
    if (m_format < 0 || frame.format != m_format || frame.sample_rate != m_rate) return false;
    // Passes the frame through the same normalising as assign(), so a frame with an unspecified
    // layout still matches the default stored for it.
    const Layout layout(frame.ch_layout);
    return av_channel_layout_compare(layout.get(), m_layout.get()) == 0;
}

void FrameForm::assign(const AVFrame& frame) {
    m_format = frame.format;
    m_rate = frame.sample_rate;
    m_layout.assign(frame.ch_layout);
}

}  // namespace helper::support::ffmpeg
