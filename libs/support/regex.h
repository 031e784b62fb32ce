#pragma once

// Regular expressions over UTF-8 text (PCRE2 in UTF mode with Unicode
// properties, so \d, \s and \w take every script). The patterns of this
// program are constants: compile each once (a function-local static) and share
// it; a compiled pattern is immutable and may be used from any number of
// threads at once. Subjects that are not valid UTF-8 are searched too; an
// ill-formed sequence simply never matches.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class Regex;

// One match: the whole match is group 0; a group that took no part has none.
class RegexMatch {
public:
    std::size_t begin() const { return m_spans[0].first; }
    std::size_t end() const { return m_spans[0].second; }
    std::string_view text() const { return group(0); }
    // Whether group `i` took part in the match.
    bool has(std::size_t i) const { return i < m_spans.size() && m_spans[i].first != npos; }
    // The text of group `i`; empty when it took no part.
    std::string_view group(std::size_t i) const;
    // The same, by the group's name; empty when the name is unknown.
    std::string_view group(std::string_view name) const;
    bool has(std::string_view name) const;

private:
    friend class Regex;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::string_view m_subject;
    std::vector<std::pair<std::size_t, std::size_t>> m_spans;
    const Regex* m_regex = nullptr;
};

class Regex {
public:
    enum class Syntax { plain, verbose };  // verbose: white space and # comments in the pattern are ignored

    // Throws std::invalid_argument naming the pattern when it does not compile:
    // patterns are the program's own constants, so that is a programming error.
    explicit Regex(std::string_view pattern, Syntax syntax = Syntax::plain);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The first match starting at or after byte `offset`.
    std::optional<RegexMatch> find(std::string_view subject, std::size_t offset = 0) const;
    // Every non-overlapping match, left to right.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // The subject with every match replaced by what `with` makes of it; the
    // text between matches is copied unchanged.
    std::string replace_all(std::string_view subject, const std::function<std::string(const RegexMatch&)>& with) const;
    // The number of a named group, or none.
    std::optional<std::size_t> group_number(std::string_view name) const;

private:
    struct Code;
    std::unique_ptr<Code> m_code;
};

}  // namespace support
