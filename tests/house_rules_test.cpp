// The house rules, checked over the source tree: each rule names what it
// looks for, the only places where that is allowed, and why there. A break
// is reported as file:line with the rule's name and the line.
//
// The scan reads each file once and splits every line into its code (string
// literals emptied, comments dropped) and the literals that start on it, so
// that a rule about code is not fooled by a comment or a message text, and a
// rule about literals (SQL, versions) is not fooled by code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The build's source folder, in a generated source of its own: a definition
// on this file's command line would name the clone's folder and keep the
// compiler cache from serving another clone.
extern const char kelvary_source_root[];

namespace {

namespace fs = std::filesystem;

// One line of a source file.
struct Line {
    // Counted from 1. check uses it to find the line as it was written, and the report prints it.
    std::size_t number = 0;
    std::string code;                   // without comments; string literals as ""
    std::vector<std::string> literals;  // contents of the string literals starting here
};

// Goes by ASCII alone, whatever the locale. A colon is no part of a name here, so a needle with
// std:: in front of it still counts as standing on its own in has_global_call.
bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits C++ text into lines of code and literals. Character literals stay in
// the code as written ('%' is code); a quote after a digit is a digit
// separator.
std::vector<Line> lex(std::string_view text) {
    // One entry exists even for empty text, so lines.back() is valid from the first character on.
    std::vector<Line> lines(1);
    lines[0].number = 1;
    // One state holds at a time, which is what keeps the parts from being confused: comment signs
    // inside a string are text, and quotes inside a comment are nothing.
    enum class State { code, line_comment, block_comment, string, raw_string, character };
    State state = State::code;
    std::string literal;
    std::string raw_end;  // )delimiter"
    // An index and not a reference, since lines may reallocate while a literal runs on over
    // several lines.
    std::size_t literal_line = 0;
    // Files the collected text under the line where the literal opened, which for a raw string can
    // be many entries back. A literal still open when the text ends never gets here and is left
    // out.
    const auto finish_literal = [&] {
        lines[literal_line].literals.push_back(std::move(literal));
        literal.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            // Only a line comment ends with its line; a block comment or raw string carries its
            // state into the next one.
            if (state == State::line_comment) state = State::code;
            // The newline stays in the literal, so that words on both sides of it do not run
            // together. sql trims one at the start and accepts one after the first word.
            if (state == State::string || state == State::raw_string) literal += c;
            lines.push_back(Line{lines.size() + 1, {}, {}});
            continue;
        }
        // Taken anew for each character, because the push_back above may have moved the entries.
        Line& line = lines.back();
        switch (state) {
            case State::code:
                if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
                    state = State::line_comment;
                } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
                    state = State::block_comment;
                    // Steps over the star, so that a slash right after it is not read as the end
                    // of the comment just opened.
                    ++i;
                } else if (c == '"') {
                    // An R right before the quote starts a raw string when it stands alone or
                    // follows the last character of an encoding prefix (u8, u, U or L). Otherwise
                    // an R that ends a longer name does not.
                    const bool raw = i > 0 && text[i - 1] == 'R' &&
                                     (i < 2 || !identifier_char(text[i - 2]) || text[i - 2] == '8' ||
                                      text[i - 2] == 'L' || text[i - 2] == 'u' || text[i - 2] == 'U');
                    // The empty pair keeps the literal's place: "none" == x becomes "" == x, so
                    // rules can still match the operators around it.
                    line.code += "\"\"";
                    literal_line = lines.size() - 1;
                    if (raw) {
                        const std::size_t open = text.find('(', i + 1);
                        // Without an opening parenthesis the end of the raw string cannot be
                        // known, so the scan stops with the lines it has.
                        if (open == std::string_view::npos) return lines;
                        // R"sql( is closed only by )sql", so a lone quote or parenthesis inside is
                        // content.
                        raw_end = ")" + std::string(text.substr(i + 1, open - i - 1)) + "\"";
                        // The loop's own increment then moves from the parenthesis to the first
                        // character of the content.
                        i = open;
                        state = State::raw_string;
                    } else {
                        state = State::string;
                    }
                } else if (c == '\'' && !(i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9')) {
                    line.code += c;
                    state = State::character;
                } else {
                    line.code += c;
                }
                break;
            case State::line_comment: break;
            case State::block_comment:
                if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
                    state = State::code;
                    ++i;
                }
                break;
            case State::string:
                // Takes the escaped character along with its backslash, so that an escaped quote
                // does not end the literal. Both are kept: a literal here is its source text, not
                // the value it stands for.
                if (c == '\\' && i + 1 < text.size()) {
                    literal += c;
                    literal += text[++i];
                } else if (c == '"') {
                    finish_literal();
                    state = State::code;
                } else {
                    literal += c;
                }
                break;
            case State::raw_string:
                if (text.substr(i).starts_with(raw_end)) {
                    finish_literal();
                    // The loop adds the last step, so the scan goes on just behind the closing
                    // quote.
                    i += raw_end.size() - 1;
                    state = State::code;
                } else {
                    literal += c;
                }
                break;
            case State::character:
                line.code += c;
                // Without this, '\'' would end at its escaped quote, and its real closing quote
                // would open another character literal.
                if (c == '\\' && i + 1 < text.size()) line.code += text[++i];
                else if (c == '\'') state = State::code;
                break;
        }
    }
    return lines;
}

// Where `needle` occurs in `code` not as the tail of a longer name or of a
// qualified name ("App::open(" is not "::open(").
bool has_global_call(std::string_view code, std::string_view needle) {
    // A refused hit moves the search on by one character instead of ending it: in App::open(p);
    // ::open(q) the first ::open( is refused for the p before it and the second is found. The >
    // refuses calls through -> and names qualified by a template, such as Box<T>::open(.
    for (std::size_t at = code.find(needle); at != std::string_view::npos; at = code.find(needle, at + 1)) {
        if (at == 0 || !(identifier_char(code[at - 1]) || code[at - 1] == '>')) return true;
    }
    return false;
}

// A descriptor from open(2) that no Fd takes over on the spot, fopen, or a
// write(2) by hand.
bool raw_file_io(std::string_view, const Line& line) {
    const std::string_view code = line.code;
    // These calls are breaks wherever they stand; only the opens further down can be excused by an
    // owner.
    if (has_global_call(code, "fopen(") || has_global_call(code, "std::fopen(")) return true;
    if (has_global_call(code, "::write(") || has_global_call(code, "::pwrite(")) return true;
    for (const std::string_view open : {"::open(", "::openat(", "::creat("}) {
        const auto at = code.find(open);
        if (at == std::string_view::npos || !has_global_call(code, open)) continue;
        const std::string_view before = code.substr(0, at);
        // Owned is judged by the text just before the call. Fd fd( ends in a parenthesis and names
        // Fd, and file.reset( ends in .reset(, while const int fd = does neither and is reported.
        // The owner has to stand on the same line, since a rule sees one line at a time.
        const bool owned = before.ends_with(".reset(") ||
                           (before.ends_with("(") && before.find("Fd ") != std::string_view::npos);
        if (!owned) return true;
    }
    return false;
}

// The result is a view into s, so the text behind s must outlive it. Blank text gives an empty
// view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// std::expected<…, std::string> (or std::unexpected<std::string>) written
// on one line.
bool string_error(std::string_view, const Line& line) {
    const std::string_view code = line.code;
    // Asked first, because the loop below passes over unexpected<.
    if (code.find("unexpected<std::string>") != std::string_view::npos) return true;
    for (std::size_t at = code.find("expected<"); at != std::string_view::npos; at = code.find("expected<", at + 1)) {
        if (at > 0 && code[at - 1] == 'n') continue;  // unexpected<
        // The scan starts at the bracket after expected, so depth is 1 inside its own argument
        // list. In expected<std::map<int, int>, std::string> the map's comma is at depth 2 and
        // ignored, and the one at depth 1 splits off the error type. Parentheses count too, so
        // that commas between a function type's parameters are passed over.
        int depth = 0;
        std::size_t last_comma = std::string_view::npos;
        std::size_t i = at + std::string_view("expected").size();
        for (; i < code.size(); ++i) {
            const char c = code[i];
            if (c == '<' || c == '(') ++depth;
            else if (c == '>' || c == ')') {
                if (--depth == 0) break;
            } else if (c == ',' && depth == 1) {
                last_comma = i;
            }
        }
        // Brackets still open at the end of the line, or a list without a comma, leave no error
        // type to judge.
        if (i >= code.size() || last_comma == std::string_view::npos) continue;
        if (trim(code.substr(last_comma + 1, i - last_comma - 1)) == "std::string") return true;
    }
    return false;
}

// A literal holding a dotted version: three numbers, no fourth (an address
// such as 127.0.0.1 has four).
bool version_literal(std::string_view, const Line& line) {
    for (const std::string& literal : line.literals) {
        std::size_t i = 0;
        while (i < literal.size()) {
            // "v1.2.3" counts; "x1.2.3" and "1.1.2.3" do not start one.
            const bool v = i > 0 && literal[i - 1] == 'v' && (i < 2 || !identifier_char(literal[i - 2]));
            if (literal[i] < '0' || literal[i] > '9' ||
                (i > 0 && !v && (identifier_char(literal[i - 1]) || literal[i - 1] == '.'))) {
                ++i;
                continue;
            }
            std::size_t end = i;
            int dots = 0;
            bool good = true;
            while (end < literal.size() && ((literal[end] >= '0' && literal[end] <= '9') || literal[end] == '.')) {
                if (literal[end] == '.') {
                    // A dot without a digit after it, as in "1.2.3." or "1..2", spoils the whole
                    // run.
                    if (end + 1 >= literal.size() || literal[end + 1] < '0' || literal[end + 1] > '9') good = false;
                    ++dots;
                }
                ++end;
            }
            if (good && dots == 2) return true;
            // The run began with a digit, so end lies beyond i and the loop moves on.
            i = end;
        }
    }
    return false;
}

bool starts_with_word(std::string_view s, std::string_view word) {
    // The word needs a space or newline after it, so SELECTED fails, and so does a literal that is
    // nothing but the word.
    return s.starts_with(word) && s.size() > word.size() && (s[word.size()] == ' ' || s[word.size()] == '\n');
}

// `s` with a-z raised, so that SQL written in lower case is seen too.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    // Other bytes stay as they are, so UTF-8 text survives and the result keeps the length of s.
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
}

// A literal that starts an SQL statement, in either case.
bool sql(std::string_view, const Line& line) {
    for (const std::string& literal : line.literals) {
        const std::string upper = upper_ascii(trim(literal));
        const std::string_view s = upper;
        // Lower case, "select" alone is a word of a message: a FROM makes it SQL.
        const bool written_upper = trim(literal).starts_with(s.substr(0, std::min<std::size_t>(s.size(), 6)));
        // So "select a file" is passed over, "select id from meeting" goes on to the test below,
        // and a SELECT in capitals needs no FROM.
        if (!written_upper && starts_with_word(s, "SELECT") && s.find(" FROM ") == std::string_view::npos) continue;
        // The other verbs are matched with their next word, since "DELETE" alone may be the name
        // of an HTTP method.
        if (starts_with_word(s, "SELECT") || s.starts_with("INSERT INTO ") || s.starts_with("INSERT OR ") ||
            s.starts_with("DELETE FROM ") || s.starts_with("CREATE TABLE ") || s.starts_with("CREATE INDEX ") ||
            s.starts_with("CREATE UNIQUE ") || s.starts_with("CREATE TRIGGER ") ||
            s.starts_with("CREATE VIRTUAL ") || s.starts_with("CREATE VIEW ") || s.starts_with("CREATE TEMP"))
            return true;
        if (starts_with_word(s, "UPDATE")) {
            // SET has to follow a single name directly. The name starts at offset 7, after "UPDATE
            // "; in UPDATE MEETING SET TITLE both searches stop at 14 and agree. "Update notes"
            // has no SET and passes.
            const auto set = s.find(" SET ");
            const auto name_end = s.find(' ', 7);
            if (set != std::string_view::npos && set == name_end) return true;
        }
    }
    return false;
}

// The whole JSON library pulled into a header.
bool json_header(std::string_view path, const Line& line) {
    // A source file may include it, as the cost stays there; a header passes it on to whatever
    // includes the header.
    if (!path.ends_with(".h") && !path.ends_with(".hpp")) return false;
    const std::string_view code = trim(line.code);
    // Angle brackets are plain code to lex, so the name is still in the line.
    // <nlohmann/json_fwd.hpp> is a different name and passes.
    return code.starts_with("#") && code.find("include") != std::string_view::npos &&
           code.find("<nlohmann/json.hpp>") != std::string_view::npos;
}

// Percent escapes written or read by hand, or through another library's codec.
bool percent_codec(std::string_view, const Line& line) {
    const std::string_view code = line.code;
    for (const std::string_view call : {"g_uri_unescape", "g_uri_escape", "curl_easy_escape", "curl_easy_unescape",
                                        "curl_unescape", "curl_escape", "xmlURIEscape", "xmlURIUnescape"}) {
        // Matches any part of a name, so g_uri_unescape covers g_uri_unescape_segment as well.
        if (code.find(call) != std::string_view::npos) return true;
    }
    // These look for the character literal, which lex leaves in the code. The same characters
    // inside a string are gone by now, so printf("100%% == '%'") passes.
    return code.find("== '%'") != std::string_view::npos || code.find("!= '%'") != std::string_view::npos ||
           code.find("+= '%'") != std::string_view::npos || code.find("push_back('%')") != std::string_view::npos;
}

// The database's file name joined to a folder by hand.
bool database_name(std::string_view, const Line& line) {
    // The whole literal has to be the name; a longer text that contains it is no break.
    return std::any_of(line.literals.begin(), line.literals.end(),
                       [](const std::string& l) { return l == "kelvary.db"; });
}

// ASCII letters lowered by hand or through <cctype>, instead of
// domain::text::to_lower_ascii.
bool ascii_lowering(std::string_view, const Line& line) {
    const std::string_view code = line.code;
    // The C library's, called or passed by name (std::transform(..., ::tolower)).
    for (const std::string_view name : {"tolower", "towlower"}) {
        for (std::size_t at = code.find(name); at != std::string_view::npos; at = code.find(name, at + 1)) {
            const std::size_t end = at + name.size();
            // Both ends are checked: u_tolower and g_ascii_tolower are other functions and pass,
            // while ::tolower is found even without a parenthesis after it.
            if ((at == 0 || !identifier_char(code[at - 1])) && (end == code.size() || !identifier_char(code[end])))
                return true;
        }
    }
    // Matched with exactly these spaces. 0x20 is the one bit in which 'A' (0x41) and 'a' (0x61)
    // differ, so or-ing it in lowers a letter.
    for (const std::string_view by_hand : {"- 'A' + 'a'", "+ 'a' - 'A'", "'a' - 'A'", "- 'A' + 97", "| 0x20", "|= 0x20"}) {
        if (code.find(by_hand) != std::string_view::npos) return true;
    }
    // Adding 32 is taken for lowering only beside a check of the upper-case range, so the line
    // must name 'Z' too. h.data() + 32 on its own is ordinary arithmetic and passes.
    if (code.find("'Z'") == std::string_view::npos) return false;
    for (const std::string_view add : {"+ 32", "+= 32", "+ 0x20", "+= 0x20"}) {
        if (code.find(add) != std::string_view::npos) return true;
    }
    return false;
}

// The local clock read straight from the C library.
bool local_clock(std::string_view, const Line& line) {
    // The parenthesis is part of each needle, so localtime( does not match localtime_r( and each
    // needs its entry. std::mktime( is found as well, because a colon in front does not hide a
    // call.
    for (const std::string_view call : {"localtime_r(", "localtime(", "mktime(", "timelocal(", "g_date_time_new_now_local(",
                                        "g_date_time_new_local(", "g_time_zone_new_local(", "current_zone("}) {
        if (has_global_call(line.code, call)) return true;
    }
    return false;
}

// The default label of an unnamed speaker spelled out.
bool speaker_label(std::string_view, const Line& line) {
    const auto& l = line.literals;
    for (std::size_t i = 0; i < l.size(); ++i) {
        // The space is what makes it a label: starts_with("说话人") in the code only tests a name and
        // passes.
        if (l[i].starts_with("说话人 ")) return true;
        // "说话人" " " + n, or "说话人" + " " + n: the space in a literal of its own.
        if (l[i] == "说话人" && i + 1 < l.size() && l[i + 1].starts_with(" ")) return true;
    }
    return false;
}

// The name shown for a speaker the transcript lacks, spelled out.
bool unknown_speaker(std::string_view, const Line& line) {
    // Only the exact literal is a break; a message that contains the word, such as "发生未知错误",
    // passes.
    return std::any_of(line.literals.begin(), line.literals.end(), [](const std::string& l) { return l == "未知"; });
}

// The end of the parenthesised run opening at `open` (one past its closer).
std::size_t past_parens(std::string_view code, std::size_t open) {
    // Counts nested parentheses, so in f(a(b), c) the run from the first one ends at the last. If
    // the closer is on a later line the result is the end of code, and the caller finds nothing
    // after the call.
    int depth = 0;
    for (std::size_t i = open; i < code.size(); ++i) {
        if (code[i] == '(') ++depth;
        else if (code[i] == ')' && --depth == 0) return i + 1;
    }
    return code.size();
}

// Two texts compared without regard to ASCII case by hand, by lowering one
// side, or through another library's comparison, instead of
// domain::text::equals_ignoring_ascii_case.
bool case_blind_comparison(std::string_view, const Line& line) {
    const std::string_view code = line.code;
    // g_strcasecmp( has an entry of its own because strcasecmp( with an underscore before it is
    // taken for the tail of another name.
    for (const std::string_view call : {"strcasecmp(", "strncasecmp(", "iequals(", "g_ascii_strcasecmp(",
                                        "g_ascii_strncasecmp(", "g_strcasecmp(", "g_strncasecmp("}) {
        if (has_global_call(code, call)) return true;
    }
    constexpr std::string_view lower = "to_lower_ascii(";
    // Counts a lowering only if its direct result is compared. In "" == text::to_lower_ascii(t)
    // the start moves back over text:: and the part before ends in ==. In
    // to_lower_ascii(name).find(k) != npos the part after begins with .find, so the comparison is
    // not about the lowered text and the line passes.
    for (std::size_t at = code.find(lower); at != std::string_view::npos; at = code.find(lower, at + 1)) {
        std::size_t start = at;  // before the call's qualifier (domain::text::)
        while (start > 0 && (identifier_char(code[start - 1]) || code[start - 1] == ':')) --start;
        const std::string_view before = trim(code.substr(0, start));
        // at + lower.size() - 1 is the call's own opening parenthesis, where past_parens has to
        // begin counting.
        std::string_view after = code.substr(past_parens(code, at + lower.size() - 1));
        while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
        if (after.starts_with("==") || after.starts_with("!=") || before.ends_with("==") || before.ends_with("!="))
            return true;
    }
    return false;
}

// The places of libs/app from the bottom up: a folder ("store/") or a file
// at the top without its extension ("paths."). A file includes from its own
// place and the places below it, never from one above, so no two places
// include each other.
const std::vector<std::string_view>& app_order() {
    // An entry's position is the rank that app_place returns, so moving an entry changes which
    // includes are allowed. The final dot or slash belongs to the prefix: "log." takes log.h and
    // log.cpp but not logging.h.
    static const std::vector<std::string_view> order = {
        "log.", "time.", "events.", "prompt_text.", "error.", "paths.", "obsidian.", "mcp_clients.",
        "secrets/", "store/", "folders.", "settings/", "llm/", "relay/", "usage/", "speech/", "core/",
        "actions.", "minutes/", "corrections/", "export/", "ask/", "assist/", "speakers/", "jobs/",
        "meetings/", "recording/", "app.", "tests/", "bench/",
    };
    return order;
}

// The place of a path inside libs/app; none when the table lacks it.
std::optional<std::size_t> app_place(std::string_view path) {
    const auto& order = app_order();
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (path.starts_with(order[i])) return i;
    }
    return std::nullopt;
}

// An `#include "app/…"` in libs/app of a place above the includer's, or of
// or from a place the folder order does not list.
// The file an #include line names, as a path below libs/ ("app/store/db.h"):
// quoted or in angle brackets, and a quoted "./" or "../" name resolved from
// the including file's folder. None for a line that includes nothing.
std::optional<std::string> included(std::string_view path, const Line& line) {
    const std::string_view code = trim(line.code);
    // Blanks after the hash are allowed, as in "#  include". A string that merely contains an
    // include line is no match, because its code does not start with the hash.
    if (!code.starts_with("#") || trim(code.substr(1)).substr(0, 7) != "include") return std::nullopt;
    std::string name;
    // A name in angle brackets is still in the code; a quoted one was emptied there by lex and has
    // to come from the literals.
    if (const auto open = code.find('<'); open != std::string_view::npos) {
        const auto close = code.find('>', open);
        if (close == std::string_view::npos) return std::nullopt;
        name = std::string(code.substr(open + 1, close - open - 1));
    } else if (line.literals.size() == 1) {
        name = line.literals[0];
    } else {
        return std::nullopt;
    }
    if (name.starts_with("./") || name.starts_with("../")) {
        // Works on the text of the paths alone, so the file need not exist. From
        // libs/app/store/a.cpp, "../minutes/service.h" becomes libs/app/minutes/service.h and,
        // with libs/ cut off, app/minutes/service.h, so that the relative spelling is judged like
        // the full one.
        const std::string resolved = (fs::path(path).parent_path() / name).lexically_normal().generic_string();
        if (!resolved.starts_with("libs/")) return resolved;
        return resolved.substr(5);
    }
    return name;
}

bool app_include_upward(std::string_view path, const Line& line) {
    constexpr std::string_view app = "libs/app/";
    if (!path.starts_with(app)) return false;
    const auto name = included(path, line);
    if (!name || !name->starts_with("app/")) return false;
    const auto from = app_place(path.substr(app.size()));
    const auto to = app_place(std::string_view(*name).substr(4));
    return !from || !to || *to > *from;
}

// An exemption from one rule. place is compared as a prefix, so "libs/llm/openai." covers the
// header and the source alike, and a folder needs its final slash to keep out neighbours whose
// names begin the same. why is for the reader; no code uses it.
struct Allowed {
    std::string_view place;  // a file, or a folder ending in "/"
    std::string_view why;
};

// One house rule. breaks is asked about a single line at a time and keeps no state between lines,
// so it can judge only what that line shows. Its path is relative to the source root with forward
// slashes, the same form as the places in allowed.
struct Rule {
    std::string_view name;
    std::function<bool(std::string_view path, const Line& line)> breaks;
    std::vector<Allowed> allowed;
};

// clang-format off
const std::vector<Rule>& rules() {
    // Built once and kept for the whole run: the set of used entries holds addresses into this
    // table, and a Break holds a view of a rule's name.
    static const std::vector<Rule> table = {
        {"raw file I/O: ::open without an Fd taking it, ::write, fopen", raw_file_io, {
            {"libs/support/process/", "the Fd layer itself; a child's descriptors between fork and exec; a process-group record file made empty"},
            {"libs/app/paths.cpp", "the paths layer: write_atomic, StagedFile, read_file"},
            {"native/helper/Support/AtomicWrite.cpp", "the helper's own atomic write (the helper links no app code)"},
            {"native/helper/Support/WavFile.cpp", "the helper's recorder writes samples as they come, with its own error type"},
            {"native/helper/Commands/Pdf.cpp", "/dev/null put over standard error around the PDF reader"},
            {"native/helper/Commands/Compress.cpp", "makes the recording owner-only before FFmpeg opens it, closing it at once"},
            {"libs/server/http/single_file.cpp", "stats and reads a served file by descriptor, closing it on each path"},
            {"libs/app/store/db.cpp", "makes the database file owner-only (O_EXCL) before SQLite opens it, and locks it to tidy companions"},
            {"libs/app/store/backup.cpp", "claims a backup's name exclusively (O_EXCL) and closes it at once"},
            {"libs/app/jobs/transcribe.cpp", "claims an empty scratch file exclusively (O_EXCL) and closes it at once"},
            {"libs/support/unnamed_file.cpp", "an unnamed O_TMPFILE whose descriptor the caller takes over, and whole reads and writes at offsets on it"},
            {"libs/speech/audio/wav.cpp", "the WAV layer's open, retried on EINTR, handing back an Fd"},
            {"libs/speech/recorder/fake.cpp", "the fake recorder writes its WAV at offsets (pwrite) through an Fd it owns"},
            {"libs/speech/models/download.cpp", "a resumed download appends to its part file through an Fd it owns"},
            {"libs/domain/bench/", "measurements wake a blocked thread through a pipe"},
            {"libs/speech/bench/", "measurements feed a child through a pipe"},
            {"libs/app/bench/search_bench.cpp", "a measurement's done marker"},
            {"apps/desktop/shell/single_instance.cpp", "a wake byte to the shell's own pipe"},
            {"apps/desktop/shell/logging.cpp", "the rolling log appends (O_APPEND) through stdio it keeps open"},
            {"apps/desktop/shell/import.cpp", "opens a chosen file without blocking (O_NONBLOCK) to check it is a regular file"},
            {"apps/desktop/shell/updater.cpp", "syncs the folder and the unpacked files during the swap (fsync takes a descriptor)"},
            {"apps/desktop/shell/window_state.cpp", "reads the saved window state through stdio"},
        }},
        {"error type std::string in std::expected", string_error, {
            {"libs/llm/openai.", "a reply decoder's reason; LlmError::undecodable is made where the key to mask is known (client.cpp)"},
            {"libs/llm/anthropic.", "a reply decoder's reason; LlmError::undecodable is made where the key to mask is known (client.cpp)"},
            {"libs/llm/codec.", "a reply decoder's reason; LlmError::undecodable is made where the key to mask is known (client.cpp)"},
            {"libs/llm/reply.", "a reply decoder's reason; LlmError::undecodable is made where the key to mask is known (client.cpp)"},
            {"libs/llm/cli/programs.", "a short run's failure text, which the agents (LlmError) and the MCP client registration (AppError) each wrap"},
            {"libs/app/mcp_clients.", "passes on the short run's failure text (see libs/llm/cli/programs)"},
            {"libs/speech/http/http.", "the client builder's seam for tests; its text goes into SpeechError \"网络组件初始化失败：…\""},
        }},
        {"version literal (x.y.z)", version_literal, {
            {"libs/speech/sherpa/runtime.h", "the speech runtime's pinned release, not ours"},
        }},
        {"SQL statement outside the store", sql, {
            {"libs/app/store/", "the store: every table, query and migration"},
            {"libs/app/bench/search_bench.cpp", "builds a large archive straight into the tables"},
        }},
        {"<nlohmann/json.hpp> included from a header", json_header, {
            // Each includer also parses JSON itself; one leaves when it
            // moves to <nlohmann/json_fwd.hpp>, and none joins.
            {"libs/llm/cli/acp.h", "holds JSON values by value (ids, results); read only by the ACP client"},
            {"libs/domain/tools/args.h", "holds JSON values by value (refs); its includers all read JSON"},
            {"libs/llm/cli/lines.h", "inline readers of JSON members for the agents' line readers"},
            {"libs/domain/minutes/draft.h", "a template body builds a value; its includers all read JSON"},
        }},
        {"percent codec outside domain/text/percent", percent_codec, {
            {"libs/domain/text/percent.cpp", "the one encoder and decoder"},
            {"libs/app/store/search.cpp", "escapes % and _ in an SQL LIKE pattern, not a URL"},
            {"apps/desktop/shell/autostart.cpp", "doubles % in a desktop entry's Exec line, not a URL"},
            {"native/helper/Support/PdfText.cpp", "% starts a comment in PDF content"},
        }},
        {"\"kelvary.db\" joined by hand", database_name, {
            {"libs/app/paths.h", "DataDir::database() and DataDir::database_at() name it"},
        }},
        {"libs/app include against the folder order (app_order)", app_include_upward, {}},
        {"ASCII lower-casing outside domain/text", ascii_lowering, {
            {"libs/domain/text/", "to_lower_ascii, the one lowering"},
            {"libs/support/http/text.h", "support sits below the domain library: lower_ascii for the HTTP client, its test server and URLs"},
            {"libs/app/corrections/pinyin_table_gen.cpp", "a build-time generator that links none of our libraries"},
        }},
        {"localtime_r outside the time module", local_clock, {
            {"libs/app/time.cpp", "time::local and time::from_local, the one reading of the local clock"},
            {"native/helper/", "the helper links no app code: calendar recurrences and PDF dates read the clock themselves"},
        }},
        {"default speaker label \"说话人 N\" outside domain::meeting::default_speaker_name", speaker_label, {
            {"libs/domain/meeting/transcript.cpp", "default_speaker_name"},
            {"libs/server/bench/", "measurements' sample transcripts"},
        }},
        {"\"未知\" for a missing speaker outside prompt_text::speaker_name", unknown_speaker, {
            {"libs/app/prompt_text.cpp", "speaker_name"},
            {"libs/app/minutes/check.cpp", "a placeholder answer of the model, dropped from optional fields"},
        }},
        {"ASCII case-insensitive comparison outside domain::text::equals_ignoring_ascii_case", case_blind_comparison, {
            {"libs/domain/text/", "equals_ignoring_ascii_case, the one comparison"},
        }},
    };
    return table;
}
// clang-format on

// The entry that allows the rule's breaks in `path`; none when they are not.
const Allowed* allowed(const Rule& rule, std::string_view path) {
    // The first entry that fits wins. The pointer leads into the static table, so it stays valid
    // and can serve as the entry's identity in the set of used ones.
    const auto it = std::find_if(rule.allowed.begin(), rule.allowed.end(),
                                 [&](const Allowed& a) { return path.starts_with(a.place); });
    return it == rule.allowed.end() ? nullptr : &*it;
}

// rule is a view into the static table, but where and code are copies, because the text of the
// scanned file is gone by the time the breaks are reported.
struct Break {
    std::string_view rule;
    std::string where;  // file:line
    std::string code;
};

// The breaks in one file; the allowed entries it needed go into `used`.
std::vector<Break> check(std::string_view path, std::string_view text, std::set<const Allowed*>* used = nullptr) {
    std::vector<Break> out;
    const auto lines = lex(text);
    std::vector<std::string_view> raw;  // the lines as written, for the report
    // The <= yields a last, empty line after a final newline, just as lex does: "a\n" gives two
    // lines in both. The numbers have to agree, or the report would show the wrong line.
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        raw.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Rules outside and lines inside, so the breaks come out in table order, which the snippet
    // test relies on.
    for (const Rule& rule : rules()) {
        const Allowed* entry = allowed(rule, path);
        for (const Line& line : lines) {
            if (!rule.breaks(path, line)) continue;
            if (entry) {
                if (used) used->insert(entry);
                // One break proves that the entry is needed. The rest of the file is then free of
                // this rule only; the others still run over it.
                break;
            }
            // The report shows the line with its literals and comments, which line.code has lost.
            const std::string_view written = line.number <= raw.size() ? raw[line.number - 1] : line.code;
            out.push_back({rule.name, std::string(path) + ":" + std::to_string(line.number), std::string(trim(written))});
        }
    }
    return out;
}

bool skipped_folder(const fs::path& dir) {
    // Looks at the last component alone, so such a folder is skipped at whatever depth the walk
    // meets it.
    const std::string name = dir.filename().string();
    return name == "tests" || name == "testing" || name == "build" || name == ".cache" || name == "node_modules" ||
           name == "third_party" || name == "third-party" || name == "vendor" || name.starts_with(".");
}

bool source_file(const fs::path& file) {
    const std::string ext = file.extension().string();
    // Files with another ending are not read at all, so the rules say nothing about them. The
    // comparison minds case.
    return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".c";
}

fs::path source_root() {
    // The environment comes before the built-in folder, so a finished test program can be pointed
    // at another tree without a rebuild.
    if (const char* dir = std::getenv("KELVARY_SOURCE_DIR")) return dir;
    return kelvary_source_root;
}

TEST(HouseRules, HoldAcrossTheSourceTree) {
    const fs::path root = source_root();
    std::vector<Break> breaks;
    std::set<const Allowed*> used;
    std::size_t files = 0;
    // The top-level tests folder is not among these, so the snippets below, which break the rules
    // on purpose, are not scanned themselves.
    for (const char* top : {"libs", "apps/desktop/shell", "native"}) {
        const fs::path start = root / top;
        // A renamed or moved folder has to fail here; otherwise the scan would shrink unnoticed.
        ASSERT_TRUE(fs::is_directory(start)) << start;
        for (auto it = fs::recursive_directory_iterator(start); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory()) {
                // Has to be said before the loop's ++it, which is the step that would enter the
                // folder.
                if (skipped_folder(it->path())) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file() || !source_file(it->path())) continue;
            std::ifstream in(it->path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Brings the path into the form the tables use, from the root and with forward
            // slashes; the prefixes would not match an absolute path.
            const std::string path = it->path().lexically_relative(root).generic_string();
            auto found = check(path, text, &used);
            breaks.insert(breaks.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
            ++files;
        }
    }
    // A scan that reads next to nothing finds no breaks either and would otherwise look like
    // success.
    EXPECT_GT(files, 100u) << "the scan found too few files under " << root;
    // ADD_FAILURE goes on after reporting, so one run lists all the breaks.
    for (const Break& b : breaks) ADD_FAILURE() << b.where << ": " << b.rule << ": " << b.code;
    // The lists only shrink: a place that no longer breaks its rule leaves.
    for (const Rule& rule : rules()) {
        for (const Allowed& a : rule.allowed) {
            // An entry is in used only if check met a break in a file it covers. This also reports
            // an entry whose file was renamed or removed, or whose files an earlier entry of the
            // same rule already takes. It must run after the whole scan, when used is complete.
            if (!used.contains(&a)) ADD_FAILURE() << a.place << ": allowed for \"" << rule.name << "\" but keeps the rule: take it off the list";
        }
    }
}

// Each rule sees what it is about and not the same words in a comment or a
// message; the scanner is checked on snippets so that it cannot go blind.
TEST(HouseRules, EachRuleCatchesItsBreakAndNotItsMention) {
    struct Case {
        std::string_view path;
        std::string_view text;
        std::vector<std::string_view> rules;  // names of the rules broken, in table order
    };
    // Names are taken from the table instead of being copied, so a rule can be reworded freely.
    // The indices follow the table's order, though: a rule inserted in the middle shifts those
    // after it, and they have to be adjusted here.
    const auto& r = rules();
    const std::string_view io = r[0].name, str = r[1].name, ver = r[2].name, sql_rule = r[3].name,
                           json = r[4].name, pct = r[5].name, db = r[6].name, order = r[7].name,
                           lower = r[8].name, clock = r[9].name, label = r[10].name, unknown = r[11].name,
                           nocase = r[12].name;
    // Most snippets run under libs/x/, which no entry allows, so that the rule itself is tested.
    // The paths below libs/app/ test an exemption, as with the SELECT in the store, or the folder
    // order. A snippet is C++ source within a C++ string, so what is an escaped quote here is a
    // plain one to lex.
    const std::vector<Case> cases = {
        {"libs/x/a.cpp", "    const int fd = ::open(p.c_str(), O_RDONLY);", {io}},
        {"libs/x/a.cpp", "    Fd fd(::open(p.c_str(), O_RDONLY));", {}},
        {"libs/x/a.cpp", "    file.reset(::open(p.c_str(), O_RDONLY));", {}},
        {"libs/x/a.cpp", "    auto db = Db::open(path);", {}},
        {"libs/x/a.cpp", "    (void)::write(fd, b, n);", {io}},
        {"libs/x/a.cpp", "    log::write(level, t);", {}},
        {"libs/x/a.cpp", "    FILE* f = std::fopen(p, \"r\");", {io}},
        {"libs/x/a.cpp", "// ::write( and fopen( in a comment", {}},
        {"libs/x/a.cpp", "std::expected<std::vector<int>, std::string> f();", {str}},
        {"libs/x/a.cpp", "std::expected<std::string, Error> f();", {}},
        {"libs/x/a.cpp", "std::expected<std::optional<std::string>, Failure> f();", {}},
        {"libs/x/a.cpp", "auto e = std::unexpected<std::string>(\"x\");", {str}},
        {"libs/x/a.cpp", "constexpr auto v = \"1.2.3\";", {ver}},
        {"libs/x/a.cpp", "constexpr auto v = \"kelvary/0.10.2 (linux)\";", {ver}},
        {"libs/x/a.cpp", "constexpr auto tag = \"v2.0.1\";", {ver}},
        {"libs/x/a.cpp", "constexpr auto host = \"127.0.0.1\";", {}},
        {"libs/x/a.cpp", "// version \"1.2.3\" in a comment", {}},
        {"libs/x/a.cpp", "run(\"SELECT id FROM meeting\");", {sql_rule}},
        {"libs/x/a.cpp", "run(R\"(\n  UPDATE meeting SET title = ?1)\");", {sql_rule}},
        {"libs/x/a.cpp", "method(\"DELETE\"); text(\"Update notes\"); text(\"SELECTED\");", {}},
        {"libs/x/a.h", "#include <nlohmann/json.hpp>", {json}},
        {"libs/x/a.h", "#include <nlohmann/json_fwd.hpp>", {}},
        {"libs/x/a.cpp", "#include <nlohmann/json.hpp>", {}},
        {"libs/x/a.cpp", "if (s[i] == '%') {", {pct}},
        {"libs/x/a.cpp", "g_uri_unescape_segment(a, b, nullptr);", {pct}},
        {"libs/x/a.cpp", "printf(\"100%% == '%'\");", {}},
        {"libs/x/a.cpp", "auto p = dir / \"kelvary.db\";", {db}},
        {"libs/x/a.cpp", "/* dir / \"kelvary.db\" */ int x = 1'000;", {}},
        {"libs/app/store/a.cpp", "run(\"SELECT id FROM meeting\");", {}},
        {"libs/app/minutes/a.cpp", "#include \"app/store/db.h\"", {}},
        {"libs/app/minutes/a.cpp", "#include \"app/minutes/service.h\"", {}},
        {"libs/app/store/a.cpp", "#include \"app/minutes/service.h\"", {order}},
        {"libs/app/usage/usage.cpp", "#include \"app/app.h\"", {order}},
        {"libs/app/app.cpp", "#include \"app/usage/usage.h\"", {}},
        {"libs/app/paths.cpp", "#include \"app/log.h\"", {}},
        {"libs/app/log.cpp", "#include \"app/paths.h\"", {order}},
        {"libs/app/unlisted/a.cpp", "#include \"app/error.h\"", {order}},
        {"libs/app/store/a.cpp", "// #include \"app/minutes/service.h\"", {}},
        {"libs/app/store/a.cpp", "text(\"#include \\\"app/app.h\\\"\");", {}},
        {"libs/server/a.cpp", "#include \"app/app.h\"", {}},
        {"libs/app/store/a.cpp", "#include <app/minutes/service.h>", {order}},
        {"libs/app/store/a.cpp", "#include \"../minutes/service.h\"", {order}},
        {"libs/app/minutes/a.cpp", "#include \"../store/db.h\"", {}},
        {"libs/app/minutes/a.cpp", "#include \"./service.h\"", {}},
        {"libs/app/store/a.cpp", "#  include <app/app.h>", {order}},
        {"libs/app/store/a.cpp", "#include <vector>", {}},
        {"libs/x/a.cpp", "std::transform(s.begin(), s.end(), s.begin(), ::tolower);", {lower}},
        {"libs/x/a.cpp", "std::transform(b, e, b, std::towlower);", {lower}},
        {"libs/x/a.cpp", "if (c >= 'A' && c <= 'Z') c += 32;", {lower}},
        {"libs/x/a.cpp", "if (c >= 'A' && c <= 'Z') c += 0x20;", {lower}},
        {"libs/x/a.cpp", "c |= 0x20;", {lower}},
        {"libs/x/a.cpp", "return (c | 0x20) >= 'a';", {lower}},
        {"libs/x/a.cpp", "const auto t = std::mktime(&tm);", {clock}},
        {"libs/x/a.cpp", "GDateTime* now = g_date_time_new_now_local();", {clock}},
        {"libs/x/a.cpp", "const auto* zone = std::chrono::current_zone();", {clock}},
        {"libs/x/a.cpp", "const auto t = timegm(&tm); g_date_time_new_now_utc();", {}},
        {"libs/x/a.cpp", "return \"说话人\" \" \" + std::to_string(i + 1);", {label}},
        {"libs/x/a.cpp", "return \"说话人\" + std::string(\" \") + n;", {label}},
        {"libs/x/a.cpp", "return std::string(\"说话人\") + \" \" + n;", {label}},
        {"libs/x/a.cpp", "run(\"select id from meeting\");", {sql_rule}},
        {"libs/x/a.cpp", "run(\"insert into meeting (id) values (?1)\");", {sql_rule}},
        {"libs/x/a.cpp", "run(\"update meeting set title = ?1\");", {sql_rule}},
        {"libs/x/a.cpp", "text(\"select a file\"); text(\"update notes\");", {}},
        {"libs/x/a.hpp", "#include <nlohmann/json.hpp>", {json}},
        {"libs/x/a.cpp", "if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');", {lower}},
        {"libs/x/a.cpp", "out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);", {lower}},
        {"libs/x/a.cpp", "std::transform(b, e, b, [](unsigned char c) { return std::tolower(c); });", {lower}},
        {"libs/x/a.cpp", "c = static_cast<char>(::tolower(c));", {lower}},
        {"libs/x/a.cpp", "return domain::text::to_lower_ascii(s);", {}},
        {"libs/x/a.cpp", "out += u_tolower(c); gtk += g_ascii_tolower(c);", {}},
        {"libs/x/a.cpp", "bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');", {}},
        {"libs/x/a.cpp", "put_u16(h.data() + 32, 2);", {}},
        {"libs/x/a.cpp", "// c - 'A' + 'a' in a comment", {}},
        {"libs/x/a.cpp", "if (!localtime_r(&t, &tm)) return;", {clock}},
        {"libs/x/a.cpp", "const std::tm* tm = std::localtime(&t);", {clock}},
        {"libs/x/a.cpp", "const auto t = time::local(ms); gmtime_r(&t, &tm);", {}},
        {"libs/x/a.cpp", "return {idx, \"说话人 \" + std::to_string(idx + 1), false};", {label}},
        {"libs/x/a.cpp", "if (name.starts_with(\"说话人\")) continue;  // \"说话人 2\"", {}},
        {"libs/x/a.cpp", "return \"未知\";", {unknown}},
        {"libs/x/a.cpp", "return \"发生未知错误\";", {}},
        {"libs/x/a.cpp", "if (domain::text::to_lower_ascii(name[i]) != lower[i]) return false;", {nocase}},
        {"libs/x/a.cpp", "return utf8::to_lower_ascii(a) == utf8::to_lower_ascii(b);", {nocase}},
        {"libs/x/a.cpp", "if (\"none\" == text::to_lower_ascii(t)) return;", {nocase}},
        {"libs/x/a.cpp", "return beast::iequals(*expect, \"100-continue\");", {nocase}},
        {"libs/x/a.cpp", "if (g_ascii_strcasecmp(a, b) == 0) return;", {nocase}},
        {"libs/x/a.cpp", "return strncasecmp(a, b, n) == 0;", {nocase}},
        {"libs/x/a.cpp", "return domain::text::equals_ignoring_ascii_case(a, \"bytes\");", {}},
        {"libs/x/a.cpp", "if (to_lower_ascii(name).find(k) != std::string::npos) out.push_back(name);", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> found;
        // No set is passed, so exemptions used by snippets are not recorded anywhere.
        for (const Break& b : check(c.path, c.text)) found.push_back(b.rule);
        // The lists have to be equal, so a snippet that trips a further rule fails too, and an
        // empty list asserts that no rule fires.
        EXPECT_EQ(found, c.rules) << c.text;
    }
}

}  // namespace
