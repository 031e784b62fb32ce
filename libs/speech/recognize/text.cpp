/*
 * Cuts recognized text into sentences and gives each a time range within the speech spans. It
 * assumes that every character takes the same time: a sentence boundary falls at its share of the
 * total speech, pauses not counted, and then moves to a pause close by if there is one. The first
 * sentence starts with the first span, and the last one is given the end of the last span.
 */
#include "speech/recognize/text.h"

#include <algorithm>
#include <optional>

#include "domain/text/utf8.h"

namespace speech::recognize::text {

namespace {

// A pause further than this from the proportional boundary is not used.
constexpr std::uint32_t snap_ms = 500;

// The ASCII full stop is missing on purpose: `sentences` cuts there only before white space, so
// "3.5" stays whole.
bool is_end(char32_t c) {
    return c == U'!' || c == U'?' || c == U'…' || c == U'。' || c == U'！' || c == U'？';
}

bool is_closing_quote(char32_t c) { return c == U'”' || c == U'」' || c == U'』'; }

// After a sentence end, these keep the sentence open.
bool is_continuation(char32_t c) {
    return c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?' || c == U'…' || is_closing_quote(c);
}

bool is_full_width_end(char32_t c) { return c == U'。' || c == U'！' || c == U'？'; }

// The pause (end of one span, start of the next) nearest to `g`, within
// reach, among those that do not end before `from`.
struct Gap {
    std::uint32_t first, second;
};
std::optional<Gap> nearest_gap(std::span<const TimeSpan> spans, std::uint32_t g, std::uint32_t from) {
    std::optional<Gap> best;
    std::uint32_t best_distance = 0;
    for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
        const Gap gap{spans[i].end, spans[i + 1].start};
        // Skips pauses that the current sentence has already passed, which would put its end
        // before its start.
        if (gap.first < from) continue;
        const std::uint32_t lo = std::min(gap.first, gap.second);
        const std::uint32_t hi = std::max(gap.first, gap.second);
        // Zero when `g` lies inside the pause, else the distance to the nearer edge. Taking min
        // and max first keeps this right for overlapping spans, where one ends after the next
        // starts.
        const std::uint32_t distance = g < lo ? lo - g : g > hi ? g - hi : 0;
        if (distance > snap_ms) continue;
        // On a tie the earlier pause wins.
        if (!best || distance < best_distance) {
            best = gap;
            best_distance = distance;
        }
    }
    return best;
}

// The time at which `a` ms of speech have passed, counted over the spans;
// the end of the last span when they run out.
std::uint32_t speech_time(std::span<const TimeSpan> spans, std::uint64_t a) {
    // With spans 1000-2000 and 5000-6000, an `a` of 1500 uses up the first span and lands at 5500,
    // while 1000 gives 2000, the end of the first span. The list must not be empty, which
    // `distribute` checks.
    for (const auto& span : spans) {
        const std::uint64_t length = span.end > span.start ? span.end - span.start : 0;
        if (a <= length) return static_cast<std::uint32_t>(span.start + a);
        a -= length;
    }
    return spans.back().end;
}

}  // namespace

std::vector<std::string> sentences(std::string_view text) {
    std::vector<std::string> out;
    const auto keep = [&](std::string_view piece) {
        piece = domain::text::trim(piece);
        if (!piece.empty()) out.emplace_back(piece);
    };
    std::size_t piece = 0;
    char32_t previous = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, len] = domain::text::decode(text, i);
        const std::size_t next_at = i + len;
        const std::optional<char32_t> next =
            next_at < text.size() ? std::optional<char32_t>(domain::text::decode(text, next_at).first)
                                  : std::nullopt;
        // In a run of end marks only the last one cuts. With 。」 the mark waits because a quote
        // follows, and the quote then cuts because a full-width end came before it, so the quote
        // stays with its sentence. A full stop at the very end needs no cut, as the rest is kept
        // after the loop.
        const bool cut = (is_end(c) && !(next && is_continuation(*next))) ||
                         (c == U'.' && next && domain::text::is_white_space(*next)) ||
                         (is_closing_quote(c) && i > 0 && is_full_width_end(previous));
        if (cut) {
            keep(text.substr(piece, next_at - piece));
            piece = next_at;
        }
        previous = c;
        i = next_at;
    }
    keep(text.substr(piece));
    return out;
}

std::vector<Utterance> distribute(std::string_view text, std::span<const TimeSpan> spans) {
    std::vector<Utterance> out;
    if (spans.empty()) return out;
    auto pieces = sentences(text);
    if (pieces.empty()) return out;

    std::uint64_t total_chars = 0;
    std::vector<std::uint64_t> chars;
    // Counts characters, not bytes, so Chinese and Latin letters weigh the same. `sentences`
    // returns no empty pieces, so the total is not zero when it divides below.
    for (const auto& s : pieces) total_chars += chars.emplace_back(domain::text::char_count(s));
    std::uint64_t speech = 0;
    for (const auto& span : spans) speech += span.end > span.start ? span.end - span.start : 0;
    const std::uint32_t last_end = spans.back().end;

    std::uint32_t start = spans.front().start;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        seen += chars[i];
        std::uint32_t end = last_end;
        std::uint32_t next = last_end;
        if (i + 1 < pieces.size()) {
            // Sentences of 6 and 4 characters over spans 0-1000 and 1400-2400 have 2000 ms of
            // speech. The boundary is at 1200 ms of it, which is time 1600. The pause 1000-1400 is
            // 200 ms away, so the utterances become 0-1000 and 1400-2400.
            const std::uint32_t g = speech_time(spans, speech * seen / total_chars);
            if (const auto gap = nearest_gap(spans, g, start)) {
                end = gap->first;
                next = std::min(last_end, std::max(gap->first, gap->second));
            } else {
                // With no pause in reach the two sentences touch at the computed time, held back
                // from falling before this sentence's start.
                end = std::max(g, start);
                next = std::min(last_end, end);
            }
        }
        out.push_back({std::move(pieces[i]), start, std::max(end, start)});
        start = next;
    }
    return out;
}

}  // namespace speech::recognize::text
