#pragma once

// Cuts a model's streamed answer into complete top-level JSON objects, one
// per block line of the minutes (or extraction) output, whatever the piece
// boundaries are. Text outside objects (prose, code fences, commas, array
// brackets) is ignored; braces and quotes inside JSON strings do not count.
// A line that starts with {"type" while an object is still open abandons
// that object (the model started over) and begins a new one from there.
//
// Keeps only the open object and a few bytes of the current line; looks at
// each byte once. One scanner per answer, used by one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app::minutes::scanner {

class Scanner {
public:
    // The objects that this piece completes, in order. Never fails. A piece
    // may end inside a UTF-8 sequence: the rest comes with the next piece.
    std::vector<std::string> push(std::string_view piece);

private:
    void character(std::string_view bytes, char32_t c, std::vector<std::string>& out);
    void open_block();

    std::string m_block;            // the open object's text so far
    char m_prefix[8] = {};          // first non-blank bytes of the current line
    std::uint8_t m_prefix_len = 0;  // up to 8; only exactly 7 is looked at
    std::uint32_t m_depth = 0;      // open braces; 0 = no object open
    bool m_in_string = false;
    bool m_escape = false;
    std::string m_partial;          // an unfinished UTF-8 sequence from the last piece
};

}  // namespace app::minutes::scanner
