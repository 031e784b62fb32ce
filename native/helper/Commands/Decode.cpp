#include "Commands/Decode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Support/AtomicWrite.h"
#include "Support/AudioFile.h"
#include "Support/FFmpeg.h"
#include "Support/WavFile.h"

namespace helper::commands::decode {

namespace ff = support::ffmpeg;
namespace fs = std::filesystem;

namespace {

constexpr int track_rate = 16000;
constexpr std::size_t chunk_frames = 65536;

constexpr std::string_view damaged_prefix = "解码失败：文件可能已损坏";

Error damaged(std::string_view cause) { return helper_error(damaged_prefix, cause); }

// ---- the split of a two-channel 16 kHz archive ----

enum class Split : std::uint8_t { done, not_an_archive };

Result<Split> split_channels(const fs::path& input, const fs::path& output, const fs::path& right) {
    auto opened = support::AudioFile::open(input);
    if (!opened) return Split::not_an_archive;
    support::AudioFile& file = *opened;
    if (file.channels() != 2 || file.sample_rate() != track_rate) return Split::not_an_archive;

    std::array<std::vector<float>, 2> planes{std::vector<float>(chunk_frames), std::vector<float>(chunk_frames)};
    const std::array<float*, 2> pointers{planes[0].data(), planes[1].data()};

    HELPER_CHECK(support::write_atomically(output, [&](const fs::path& left_temporary) -> Result<void> {
        return support::write_atomically(right, [&](const fs::path& right_temporary) -> Result<void> {
            auto left = HELPER_TRY(support::WavFile::create(left_temporary, support::WavFile::Mode::fresh));
            auto right_track = HELPER_TRY(support::WavFile::create(right_temporary, support::WavFile::Mode::fresh));
            while (true) {
                auto got = file.read(pointers, chunk_frames);
                if (!got) return std::unexpected(damaged(got.error().message));
                if (*got == 0) break;
                HELPER_CHECK(left.write_samples(std::span<const float>(planes[0].data(), *got)));
                HELPER_CHECK(right_track.write_samples(std::span<const float>(planes[1].data(), *got)));
            }
            HELPER_CHECK(left.finish());
            return right_track.finish();
        });
    }));
    return Split::done;
}

// ---- the mixed decode of every audio track ----

// One audio track of the source, decoded and brought to 16 kHz mono.
struct Track {
    int index = 0;
    ff::Codec codec;
    ff::Resampler resampler;
    ff::FrameForm resampler_form;
    bool started = false;
    bool flushed = false;
    // Samples not yet mixed; `base` is the output position of pending[0].
    std::vector<float> pending;
    std::int64_t base = 0;
    // Where the container says the track ends, and where its samples stop
    // counting while the decoder's output stays within a second beyond that
    // (an encoder's padding of its last frame).
    std::optional<std::int64_t> stated_end;
    std::optional<std::int64_t> stop_at;

    std::int64_t end() const { return base + static_cast<std::int64_t>(pending.size()); }
    std::int64_t usable_end() const { return stop_at ? std::min(end(), *stop_at) : end(); }
};

// Mixes the source's audio tracks into one 16 kHz mono stream, handing it
// on in pieces as it goes so that memory does not grow with the source.
class Mixer {
public:
    using Sink = std::function<Result<void>(std::span<const float>)>;

    // Opening: a missing, unreadable or unknown file, or one without audio,
    // is the no-audio reply; a track that cannot be decoded is "解码失败".
    static Result<Mixer> open(const fs::path& input);

    // Decodes everything and hands the mix to `sink`.
    Result<void> run(const Sink& sink);

private:
    Result<void> start_track(Track& track, const AVFrame& frame);
    Result<void> configure(Track& track, const AVFrame& frame);
    Result<void> resample(Track& track, const AVFrame* frame);
    Result<void> receive(Track& track);
    Result<void> emit(std::int64_t until, const Sink& sink);

    ff::Input m_input;
    std::vector<Track> m_tracks;
    ff::Packet m_packet;
    ff::Frame m_frame;
    std::int64_t m_emitted = 0;  // output position mixed so far
    std::vector<float> m_mix;
};

// A track further behind the others than this (a track that ended early,
// or a container that interleaves badly) is taken as silent, so that the
// others need not be held back without limit.
constexpr std::int64_t max_lag = 30 * track_rate;

Result<Mixer> Mixer::open(const fs::path& input) {
    ff::silence();
    Mixer mixer;
    auto opened = ff::open_input(input);
    if (!opened) return std::unexpected(helper_error(std::string(no_audio_message)));
    mixer.m_input = std::move(*opened);
    AVFormatContext* raw = mixer.m_input.get();

    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        AVStream& stream = *raw->streams[i];
        if (stream.codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            stream.discard = AVDISCARD_ALL;
            continue;
        }
        Track track;
        track.index = static_cast<int>(i);
        mixer.m_tracks.push_back(std::move(track));
    }
    if (mixer.m_tracks.empty()) return std::unexpected(helper_error(std::string(no_audio_message)));

    const double origin = raw->start_time == AV_NOPTS_VALUE ? 0.0 : raw->start_time / double(AV_TIME_BASE);
    for (Track& track : mixer.m_tracks) {
        const AVStream& stream = *raw->streams[track.index];
        const bool stated = stream.duration != AV_NOPTS_VALUE && stream.duration > 0 &&
                            raw->duration_estimation_method == AVFMT_DURATION_FROM_STREAM;
        if (!stated) continue;
        const double start = stream.start_time == AV_NOPTS_VALUE ? 0.0 : stream.start_time * av_q2d(stream.time_base);
        const double end = start + stream.duration * av_q2d(stream.time_base) - origin;
        track.stated_end = static_cast<std::int64_t>(std::llround(end * track_rate));
        track.stop_at = track.stated_end;
    }

    for (Track& track : mixer.m_tracks) {
        auto codec = ff::open_decoder(*raw->streams[track.index]->codecpar);
        if (!codec) return std::unexpected(helper_error("解码失败", ff::error_text(codec.error())));
        track.codec = std::move(*codec);
    }
    mixer.m_packet.reset(av_packet_alloc());
    mixer.m_frame.reset(av_frame_alloc());
    if (!mixer.m_packet || !mixer.m_frame) {
        return std::unexpected(helper_error("解码失败", ff::error_text(AVERROR(ENOMEM))));
    }
    return mixer;
}

// Every channel counts the same in the mono mix.
Result<void> Mixer::configure(Track& track, const AVFrame& frame) {
    if (track.resampler && track.resampler_form.matches(frame)) return {};
    const ff::Layout in_layout(frame.ch_layout);
    // A change of form part-way: hand out what the old resampler still holds.
    if (track.resampler) HELPER_CHECK(resample(track, nullptr));

    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, track_rate, in_layout.get(),
                                 static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    ff::Resampler resampler(raw);
    if (rc >= 0) {
        const int channels = in_layout.channels();
        std::vector<double> matrix(static_cast<std::size_t>(channels), 1.0 / channels);
        rc = swr_set_matrix(resampler.get(), matrix.data(), channels);
    }
    if (rc >= 0) rc = swr_init(resampler.get());
    if (rc < 0) return std::unexpected(damaged(ff::error_text(rc)));
    track.resampler = std::move(resampler);
    track.resampler_form.assign(frame);
    return {};
}

// Where the track's first sound lies on the source's timeline: a track
// that starts late is preceded by silence.
Result<void> Mixer::start_track(Track& track, const AVFrame& frame) {
    track.started = true;
    const AVStream& stream = *m_input->streams[track.index];
    const std::int64_t pts = frame.best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) return {};
    const double origin = m_input->start_time == AV_NOPTS_VALUE ? 0.0 : m_input->start_time / double(AV_TIME_BASE);
    const double at = pts * av_q2d(stream.time_base) - origin;
    const auto offset = static_cast<std::int64_t>(std::llround(at * track_rate));
    // Only a plausible gap (under an hour) is filled.
    if (offset > track.base && offset < 3600LL * track_rate) {
        track.pending.assign(static_cast<std::size_t>(offset - track.base), 0.0F);
    }
    return {};
}

// Converts one frame (or, given none, what the resampler still holds).
Result<void> Mixer::resample(Track& track, const AVFrame* frame) {
    const int in_count = frame != nullptr ? frame->nb_samples : 0;
    const int room = swr_get_out_samples(track.resampler.get(), in_count);
    if (room < 0) return std::unexpected(damaged(ff::error_text(room)));
    if (room == 0) return {};
    const std::size_t before = track.pending.size();
    track.pending.resize(before + static_cast<std::size_t>(room));
    auto* out = reinterpret_cast<std::uint8_t*>(track.pending.data() + before);
    const int got = swr_convert(track.resampler.get(), &out, room,
                                frame != nullptr ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                                in_count);
    if (got < 0) {
        track.pending.resize(before);
        return std::unexpected(damaged(ff::error_text(got)));
    }
    track.pending.resize(before + static_cast<std::size_t>(got));
    return {};
}

Result<void> Mixer::receive(Track& track) {
    while (true) {
        const int rc = avcodec_receive_frame(track.codec.get(), m_frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc == AVERROR_INVALIDDATA) continue;  // a damaged frame is skipped
        if (rc < 0) return std::unexpected(damaged(ff::error_text(rc)));
        Result<void> step{};
        if (!track.started) step = start_track(track, *m_frame);
        if (step) step = configure(track, *m_frame);
        if (step) step = resample(track, m_frame.get());
        av_frame_unref(m_frame.get());
        if (!step) return step;
        // Far more audio than the container states: its length is wrong,
        // and all of the audio counts.
        if (track.stop_at && track.end() > *track.stop_at + track_rate) track.stop_at.reset();
    }
}

// Mixes and hands on the output up to position `until`.
Result<void> Mixer::emit(std::int64_t until, const Sink& sink) {
    while (m_emitted < until) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(until - m_emitted, chunk_frames));
        m_mix.assign(n, 0.0F);
        const std::int64_t end = m_emitted + static_cast<std::int64_t>(n);
        for (Track& track : m_tracks) {
            const std::int64_t from = std::max(m_emitted, track.base);
            const std::int64_t to = std::min(end, track.usable_end());
            for (std::int64_t p = from; p < to; ++p) {
                m_mix[static_cast<std::size_t>(p - m_emitted)] += track.pending[static_cast<std::size_t>(p - track.base)];
            }
        }
        HELPER_CHECK(sink(m_mix));
        m_emitted = end;
        for (Track& track : m_tracks) {
            const std::int64_t drop = std::clamp<std::int64_t>(m_emitted - track.base, 0,
                                                               static_cast<std::int64_t>(track.pending.size()));
            track.pending.erase(track.pending.begin(), track.pending.begin() + drop);
            // A track that fell behind continues where the mix now stands.
            track.base = std::max(track.base + drop, m_emitted);
        }
    }
    return {};
}

Result<void> Mixer::run(const Sink& sink) {
    // Everything up to the slowest track that still decodes can be mixed.
    auto ready = [&] {
        std::int64_t lowest = INT64_MAX;
        std::int64_t highest = m_emitted;
        for (const Track& track : m_tracks) {
            highest = std::max(highest, track.usable_end());
            if (!track.flushed) lowest = std::min(lowest, track.usable_end());
        }
        if (lowest == INT64_MAX) return highest;
        return std::max(lowest, highest - max_lag);
    };

    while (true) {
        const int rc = av_read_frame(m_input.get(), m_packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return std::unexpected(damaged(ff::error_text(rc)));
        auto track = std::find_if(m_tracks.begin(), m_tracks.end(),
                                  [&](const Track& t) { return t.index == m_packet->stream_index; });
        if (track == m_tracks.end()) {
            av_packet_unref(m_packet.get());
            continue;
        }
        const int sent = ff::send_packet(*track->codec, *m_packet);
        if (sent < 0) return std::unexpected(damaged(ff::error_text(sent)));
        HELPER_CHECK(receive(*track));
        HELPER_CHECK(emit(ready(), sink));
    }
    for (Track& track : m_tracks) {
        avcodec_send_packet(track.codec.get(), nullptr);
        HELPER_CHECK(receive(track));
        if (track.resampler) HELPER_CHECK(resample(track, nullptr));
        track.flushed = true;
    }
    // The source ran out well before the length its container states: it
    // was cut short.
    for (const Track& track : m_tracks) {
        if (!track.stated_end) continue;
        const std::int64_t slack = std::max<std::int64_t>(track_rate / 2, *track.stated_end / 20);
        if (track.usable_end() < *track.stated_end - slack) return std::unexpected(helper_error(std::string(damaged_prefix)));
    }
    return emit(ready(), sink);
}

Result<void> mixed_decode(const fs::path& input, const fs::path& output) {
    Mixer mixer = HELPER_TRY(Mixer::open(input));
    return support::write_atomically(output, [&](const fs::path& temporary) -> Result<void> {
        auto track = HELPER_TRY(support::WavFile::create(temporary, support::WavFile::Mode::fresh));
        HELPER_CHECK(mixer.run([&](std::span<const float> samples) { return track.write_samples(samples); }));
        return track.finish();
    });
}

}  // namespace

Result<void> decode_file(const fs::path& input, const fs::path& output, const std::optional<fs::path>& right) {
    if (right) {
        const Split split = HELPER_TRY(split_channels(input, output, *right));
        if (split == Split::done) return {};
    }
    return mixed_decode(input, output);
}

Result<void> run(const cli::Decode& args) {
    std::optional<fs::path> right;
    if (args.right) right = fs::path(*args.right);
    return decode_file(args.input, args.output, right);
}

}  // namespace helper::commands::decode
