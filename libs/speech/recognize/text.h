#pragma once

// Timed sentences from an untimed transcript. A cloud reply is one block of
// text for a whole pack of speech (up to 60 s); `distribute` cuts it into
// sentences and spreads them over the pack's speech spans in proportion to
// their length in characters, snapping each boundary to a pause nearby.
// Pure computation; nothing fails.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/recognize/recognizer.h"

namespace speech::recognize::text {

// A stretch of speech in ms (track or pack time, whichever the caller uses).
struct TimeSpan {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

// The sentences of `text`, trimmed of white space, none empty, in order. A
// sentence ends after "!" "?" "…" "。" "！" "？" unless another end mark or
// a closing quote follows (so "？！" and "……" end after their last mark), after
// "." followed by white space, and after a closing quote ” 」 』 that follows
// 。！？. The bytes of the text are kept as they are.
std::vector<std::string> sentences(std::string_view text);

// The sentences of `text` as utterances in text order over `spans` (ascending
// ms). Every sentence is kept, even with an empty time range; the last ends
// at the end of the last span. No spans or no sentences give nothing.
std::vector<Utterance> distribute(std::string_view text, std::span<const TimeSpan> spans);

}  // namespace speech::recognize::text
