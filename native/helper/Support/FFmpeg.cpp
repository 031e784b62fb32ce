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
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&layout) == 0 ||
        av_channel_layout_copy(&m_value, &layout) < 0) {
        av_channel_layout_uninit(&m_value);
        av_channel_layout_default(&m_value, layout.nb_channels > 0 ? layout.nb_channels : 1);
    }
}

}  // namespace helper::support::ffmpeg
