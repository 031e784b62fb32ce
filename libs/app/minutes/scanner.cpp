#include "app/minutes/scanner.h"

#include <cstring>

#include "app/log.h"
#include "domain/text/utf8.h"

namespace app::minutes::scanner {

namespace {

constexpr std::string_view block_start = R"({"type")";

// Bytes of the UTF-8 sequence led by `lead`; 1 for a byte that leads none.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0xC2) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 1;
}

// Bytes that matter once the line's start has been looked at: a line feed
// always; outside blocks an opening brace; inside a string a quote or a
// backslash; elsewhere in a block a quote or a brace.
bool special(unsigned char b, bool open, bool in_string) {
    if (b == '\n') return true;
    if (!open) return b == '{';
    if (in_string) return b == '"' || b == '\\';
    return b == '"' || b == '{' || b == '}';
}

}  // namespace

std::vector<std::string> Scanner::push(std::string_view piece) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (!m_partial.empty()) {
        // Complete the sequence the last piece cut, then go on as usual.
        const std::size_t need = sequence_length(static_cast<unsigned char>(m_partial[0]));
        while (m_partial.size() < need && i < piece.size() &&
               (static_cast<unsigned char>(piece[i]) & 0xC0) == 0x80)
            m_partial.push_back(piece[i++]);
        if (m_partial.size() < need && i == piece.size()) return out;
        const std::string bytes = std::move(m_partial);
        m_partial.clear();
        const auto [c, len] = domain::text::decode(bytes, 0);
        character(bytes.substr(0, len), c, out);
        // A broken sequence's extra bytes each count as a character.
        for (std::size_t k = len; k < bytes.size(); ++k) character(bytes.substr(k, 1), U'\uFFFD', out);
    }
    while (i < piece.size()) {
        const auto lead = static_cast<unsigned char>(piece[i]);
        if (m_prefix_len > 7 && !m_escape) {
            // Past the start of the line only a few ASCII bytes change the
            // state; runs of other bytes are copied as they are.
            const bool open = m_depth > 0;
            std::size_t k = i;
            while (k < piece.size() && !special(static_cast<unsigned char>(piece[k]), open, m_in_string)) ++k;
            if (k == piece.size()) {
                if (open) m_block.append(piece.substr(i));
                break;
            }
            const char b = piece[k];
            if (open) m_block.append(piece.substr(i, k + 1 - i));
            i = k + 1;
            if (b == '\n') m_prefix_len = 0;
            if (!open) {
                if (b == '{') open_block();
            } else if (m_in_string) {
                if (b == '"') m_in_string = false;
                else if (b == '\\') m_escape = true;
            } else if (b == '"') {
                m_in_string = true;
            } else if (b == '{') {
                ++m_depth;
            } else if (b == '}' && --m_depth == 0) {
                out.push_back(std::move(m_block));
                m_block.clear();
            }
            continue;
        }
        if (lead < 0x80) {
            character(piece.substr(i, 1), lead, out);
            ++i;
            continue;
        }
        const std::size_t need = sequence_length(lead);
        if (i + need > piece.size()) {
            bool continues = true;
            for (std::size_t k = i + 1; k < piece.size(); ++k)
                continues = continues && (static_cast<unsigned char>(piece[k]) & 0xC0) == 0x80;
            if (continues && need > 1) {
                m_partial.assign(piece.substr(i));
                break;
            }
        }
        const auto [c, len] = domain::text::decode(piece, i);
        character(piece.substr(i, len), c, out);
        i += len;
    }
    return out;
}

void Scanner::character(std::string_view bytes, char32_t c, std::vector<std::string>& out) {
    // 1. The first non-blank bytes of the line: a line that starts a block
    // while one is open means the model gave that block up.
    if (c == U'\n') {
        m_prefix_len = 0;
    } else if (m_prefix_len <= 7) {
        const bool blank = !m_in_string && domain::text::is_white_space(c);
        if (!blank) {
            for (char b : bytes)
                if (m_prefix_len < sizeof m_prefix) m_prefix[m_prefix_len++] = b;
            if (m_prefix_len == 7 && m_depth > 0 && std::string_view(m_prefix, 7) == block_start) {
                if (m_block != block_start.substr(0, 6)) log::debug("minutes", "丢弃一个不完整的块");
                m_block.assign(block_start.substr(0, 6));
                m_depth = 1;
                m_in_string = true;
                m_escape = false;
                m_prefix_len = 0;
            }
        }
    }
    // 2. Inside a block.
    if (m_depth > 0) {
        m_block.append(bytes);
        if (m_in_string) {
            if (m_escape) m_escape = false;
            else if (c == U'"') m_in_string = false;
            else if (c == U'\\') m_escape = true;
        } else if (c == U'"') {
            m_in_string = true;
        } else if (c == U'{') {
            ++m_depth;
        } else if (c == U'}' && --m_depth == 0) {
            out.push_back(std::move(m_block));
            m_block.clear();
        }
        return;
    }
    // 3. Outside blocks only an opening brace matters.
    if (c == U'{') open_block();
}

void Scanner::open_block() {
    m_depth = 1;
    m_block.reserve(512);  // most blocks fit, so they grow without copying
    m_block.assign("{");
}

}  // namespace app::minutes::scanner
