/*
 * Searches UTF-8 text with PCRE2. The constructor compiles a pattern once; find() runs a single
 * match and copies its offsets into a RegexMatch, find_all() repeats find() from a moving offset,
 * and replace_all() stitches a new string from those matches. A RegexMatch keeps a view of the
 * subject and a pointer to its Regex, so both must outlive it.
 */
#include "support/regex.h"

// Must come before pcre2.h, which uses it to map generic names such as pcre2_match to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace support {

// Owns the compiled pattern. pcre2_code_free ignores null, so this also cleans up when the
// constructor throws after a failed compile.
struct Regex::Code {
    pcre2_code* code = nullptr;
    std::uint32_t groups = 0;  // capture groups, group 0 not counted
    ~Code() { pcre2_code_free(code); }
};

namespace {

// Scratch space for one match, made anew by each find(), so threads sharing a Regex never write to
// the same block. Its size comes from the pattern, which leaves room for every group.
struct MatchData {
    pcre2_match_data* data;
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (!data) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
    // 0xF0 to 0xF7 give 4; 0xF8 and above fail here and get 1 from the next line. Continuation
    // bytes, 0x80 to 0xBF, reach the last return.
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

Regex::Regex(std::string_view pattern, Syntax syntax) : m_code(std::make_unique<Code>()) {
    // Without PCRE2_MATCH_INVALID_UTF an ill-formed subject would make pcre2_match fail, and
    // find() would report no match for the whole text.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (syntax == Syntax::verbose) options |= PCRE2_EXTENDED;
    int error = 0;
    PCRE2_SIZE at = 0;
    m_code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &at,
                                 nullptr);
    if (!m_code->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::invalid_argument("regular expression does not compile at " + std::to_string(at) + ": " +
                                    reinterpret_cast<const char*>(message) + ": " + std::string(pattern));
    }
    // Without the JIT (not built for this machine) the interpreter runs.
    pcre2_jit_compile(m_code->code, PCRE2_JIT_COMPLETE);
    pcre2_pattern_info(m_code->code, PCRE2_INFO_CAPTURECOUNT, &m_code->groups);
}

Regex::~Regex() = default;

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t offset) const {
    // An offset equal to the size is allowed: an empty match can sit at the very end.
    if (offset > subject.size()) return std::nullopt;
    MatchData md(m_code->code);
    const int rc = pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0,
                               md.data, nullptr);
    if (rc < 0) return std::nullopt;  // no match, or a resource limit: both count as none
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    RegexMatch m;
    m.m_subject = subject;
    m.m_regex = this;
    m.m_spans.resize(m_code->groups + 1, {RegexMatch::npos, RegexMatch::npos});
    // A positive rc is one more than the highest group that took part. For (a)|(b)|(c) on "b" it
    // is 3: group 1 is PCRE2_UNSET, group 2 is set, and group 3 lies beyond rc; 1 and 3 keep npos.
    for (std::size_t i = 0; i <= m_code->groups; ++i) {
        if (i < static_cast<std::size_t>(rc) && ov[2 * i] != PCRE2_UNSET) m.m_spans[i] = {ov[2 * i], ov[2 * i + 1]};
    }
    return m;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    std::size_t offset = 0;
    while (offset <= subject.size()) {
        auto m = find(subject, offset);
        if (!m) break;
        if (m->end() == m->begin()) {
            // An empty match: step over one character so the search moves on.
            if (m->end() >= subject.size()) {
                out.push_back(std::move(*m));
                break;
            }
            // A whole character is skipped so that the next search does not start inside a
            // sequence. A sequence cut off at the end can push the offset past the size, which
            // ends the loop.
            offset = m->end() + sequence_length(static_cast<unsigned char>(subject[m->end()]));
        } else {
            offset = m->end();
        }
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& with) const {
    std::string out;
    out.reserve(subject.size());
    std::size_t copied = 0;
    // `copied` marks the end of the subject text already dealt with. Replacing \d+ by "#" in
    // "a1b22" appends "a", "#", "b", "#" while it moves from 0 to 2 to 5, giving "a#b#".
    for (const auto& m : find_all(subject)) {
        out.append(subject.substr(copied, m.begin() - copied));
        out.append(with(m));
        copied = m.end();
    }
    out.append(subject.substr(copied));
    return out;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
    // PCRE2 wants a zero-terminated name, which a string_view does not promise.
    const std::string z(name);
    const int n = pcre2_substring_number_from_name(m_code->code, reinterpret_cast<PCRE2_SPTR>(z.c_str()));
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}

std::string_view RegexMatch::group(std::size_t i) const {
    if (!has(i)) return {};
    return m_subject.substr(m_spans[i].first, m_spans[i].second - m_spans[i].first);
}

std::string_view RegexMatch::group(std::string_view name) const {
    const auto n = m_regex ? m_regex->group_number(name) : std::nullopt;
    return n ? group(*n) : std::string_view();
}

bool RegexMatch::has(std::string_view name) const {
    const auto n = m_regex ? m_regex->group_number(name) : std::nullopt;
    return n && has(*n);
}

}  // namespace support
