/*
 * Serves one regular file over HTTP, honouring date conditions and a single byte range. serve()
 * opens the file and takes its size and modification time, plan() turns those and the request's
 * headers into a status and perhaps a range, and FileBody streams the chosen bytes. The descriptor
 * belongs to serve() until it is handed to FileBody, so each earlier return has to close it. Dates
 * are whole seconds since 1970, written and read by the two date functions here.
 */
#include "server/http/single_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

#include "domain/text/utf8.h"
#include "support/http/text.h"

namespace server::http::single_file {

namespace {

using support::http::trim_ows;

// Indexed by tm_wday and tm_mon, so the order matters. The entries are string literals, which lets
// http_date pass their data() to "%s".
constexpr std::array<std::string_view, 7> day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<int> month_of(std::string_view name) {
    for (std::size_t i = 0; i < month_names.size(); ++i)
        if (month_names[i] == name) return static_cast<int>(i);
    return std::nullopt;
}

// `month` counts from 0, as month_of returns it. The ranges are checked first because timegm
// normalises silently: minute 75 would roll into the next hour and leave the day unchanged,
// unnoticed by the check after it.
std::optional<std::int64_t> to_unix(int year, int month, int day, int hour, int minute, int second) {
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t t = timegm(&tm);
    // timegm rewrites tm: 31 February 1995 becomes 3 March, and 3 differs from 31.
    if (tm.tm_mday != day) return std::nullopt;  // 31 Feb and the like
    return static_cast<std::int64_t>(t);
}

// Decimal digits only; saturates at the largest value instead of wrapping.
std::optional<std::uint64_t> digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so nothing wraps. With n at 1844674407370955161, a following 5
        // gives exactly the largest value, and a following 6 saturates. A huge range end can thus
        // still be clamped to the file's size.
        n = n > (std::numeric_limits<std::uint64_t>::max() - d) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : n * 10 + d;
    }
    return n;
}

bool unit_is_bytes(std::string_view unit) { return domain::text::equals_ignoring_ascii_case(unit, "bytes"); }

// Reads the file from `next` to `end` in pieces, on the connection's thread:
// a local file read of one piece is short enough not to hold others up.
class FileBody final : public BodySource {
public:
    // Takes ownership of `fd`, which the destructor closes; a copy would close it twice, so
    // copying is deleted.
    FileBody(int fd, std::uint64_t first, std::uint64_t count) : m_fd(fd), m_next(first), m_left(count), m_count(count) {}
    ~FileBody() override { ::close(m_fd); }
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    // The waker is dropped because next() reads synchronously and has nothing to wait for.
    void set_waker(std::function<void()>) override {}
    // The announced length, which stays fixed while m_left shrinks.
    std::optional<std::uint64_t> length() const override { return m_count; }

    Step next(Clock::time_point) override {
        if (m_left == 0) return {};
        std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(m_left, piece_bytes)), '\0');
        ssize_t n;
        do {
            // pread takes its own offset, so m_next alone decides where reading goes on. A signal
            // that interrupts the read just repeats it.
            n = ::pread(m_fd, bytes.data(), bytes.size(), static_cast<off_t>(m_next));
        } while (n < 0 && errno == EINTR);
        // A file cut short or unreadable ends the body early; the connection
        // sees fewer bytes than it announced and closes.
        if (n <= 0) {
            // Later calls then end at the first check too, instead of trying the file again.
            m_left = 0;
            return {};
        }
        // A read may return less than asked for; only the bytes received are sent and counted, and
        // the next call continues behind them.
        bytes.resize(static_cast<std::size_t>(n));
        m_next += static_cast<std::uint64_t>(n);
        m_left -= static_cast<std::uint64_t>(n);
        return {Step::Kind::data, std::move(bytes), {}};
    }

private:
    int m_fd;
    std::uint64_t m_next;
    std::uint64_t m_left;
    std::uint64_t m_count;
};

}  // namespace

// Writes the names from the tables above, so the locale has no influence. 0 gives "Thu, 01 Jan
// 1970 00:00:00 GMT".
std::string http_date(std::int64_t unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday % 7].data(), tm.tm_mday,
                  month_names[tm.tm_mon % 12].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Tries three date forms in turn, each of which must span the whole trimmed text. The weekday is
// read but not compared with the date. Once a form fits, a bad month or day gives none without
// trying the next.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    text = trim_ows(text);
    if (text.size() > 64) return std::nullopt;
    const std::string s(text);
    char weekday[16] = {};
    char month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday, &day, month, &year, &hour,
                    &minute, &second, &used) == 7 &&
        static_cast<std::size_t>(used) == s.size()) {
        if (auto m = month_of(month)) return to_unix(year, *m, day, hour, minute, second);
        return std::nullopt;
    }
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    used = 0;
    // The field count alone can't show that " GMT" matched, since literals aren't counted. %n is
    // reached only after it, so `used` stays 0 on a mismatch, hence the reset before each attempt.
    // The widths 15 and 3 leave room for the null byte in both buffers.
    if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", weekday, &day, month, &year, &hour,
                    &minute, &second, &used) == 7 &&
        static_cast<std::size_t>(used) == s.size()) {
        // Two-digit years turn at 70: 94 is 1994, 69 is 2069.
        if (auto m = month_of(month)) return to_unix(year < 70 ? 2000 + year : 1900 + year, *m, day, hour, minute, second);
        return std::nullopt;
    }
    // asctime: Sun Nov  6 08:49:37 1994
    used = 0;
    if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday, month, &day, &hour, &minute,
                    &second, &year, &used) == 7 &&
        static_cast<std::size_t>(used) == s.size()) {
        if (auto m = month_of(month)) return to_unix(year, *m, day, hour, minute, second);
    }
    return std::nullopt;
}

// A missing, malformed or non-byte header gives the default RangeAsk, as if no range had been
// asked for. Unsatisfiable is kept for well-formed headers that can't be met. The loop reads every
// piece before deciding, so "bytes=0-5,x" is ignored as malformed while "bytes=0-5,7-9" is
// refused.
RangeAsk read_range(std::optional<std::string_view> header, std::uint64_t size) {
    if (!header) return {};
    const std::string_view text = trim_ows(*header);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || !unit_is_bytes(trim_ows(text.substr(0, eq)))) return {};
    std::string_view rest = text.substr(eq + 1);
    std::size_t pieces = 0;
    std::optional<ByteRange> asked;
    bool satisfiable = false;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim_ows(rest.substr(0, comma));
        // Empty list items don't count: "bytes=,0-5" is still one range.
        if (!piece.empty()) {
            ++pieces;
            const auto dash = piece.find('-');
            if (dash == std::string_view::npos) return {};
            const std::string_view a = trim_ows(piece.substr(0, dash));
            const std::string_view b = trim_ows(piece.substr(dash + 1));
            if (a.empty()) {
                const auto suffix = digits(b);
                if (!suffix) return {};
                satisfiable = *suffix > 0 && size > 0;
                // A suffix counts from the end: with size 2000, "-500" gives 1500 to 1999, and
                // "-5000" is cut to the whole file, 0 to 1999.
                if (satisfiable) asked = ByteRange{size - std::min(*suffix, size), size - 1};
            } else {
                const auto first = digits(a);
                if (!first) return {};
                std::optional<std::uint64_t> last;
                if (!b.empty()) {
                    last = digits(b);
                    if (!last || *last < *first) return {};
                }
                satisfiable = *first < size;
                // Both ends are inclusive. With size 2000, "1990-5000" gives 1990 to 1999. `size -
                // 1` can't wrap, as first < size rules out an empty file.
                if (satisfiable) asked = ByteRange{*first, last ? std::min(*last, size - 1) : size - 1};
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (pieces == 0) return {};
    // One range is all the player asks for; several are refused rather than
    // answered as a multipart body.
    if (pieces > 1 || !satisfiable) return {RangeAsk::Kind::unsatisfiable, {}};
    // `asked` is set here: the only piece was satisfiable.
    return {RangeAsk::Kind::one, *asked};
}

// The order decides which answer wins: a failed if-unmodified-since gives 412 before 304 is
// considered, and ranges come last, for GET alone. Dates that don't parse are ignored.
Plan plan(Method method, const Headers& headers, std::uint64_t size, std::int64_t modified) {
    if (const auto since = headers.get("if-unmodified-since")) {
        if (const auto date = parse_http_date(*since); date && modified > *date) return {412, std::nullopt};
    }
    if (method == Method::get || method == Method::head) {
        if (const auto since = headers.get("if-modified-since")) {
            if (const auto date = parse_http_date(*since); date && modified <= *date) return {304, std::nullopt};
        }
    }
    if (method != Method::get) return {};
    const auto range = headers.get("range");
    if (!range) return {};
    // A range that depends on a version of the file only applies to this one;
    // with no entity tags, only the date can name it.
    if (const auto if_range = headers.get("if-range")) {
        // The date must equal the modification time exactly. An entity tag doesn't parse as a
        // date, so it too leads to the answer without a range.
        const auto date = parse_http_date(*if_range);
        if (!date || *date != modified) return {};
    }
    const RangeAsk ask = read_range(range, size);
    switch (ask.kind) {
        case RangeAsk::Kind::whole: return {};
        case RangeAsk::Kind::one: return {206, ask.range};
        case RangeAsk::Kind::unsatisfiable: return {416, std::nullopt};
    }
    return {};
}

Response serve(const Request& request, const std::filesystem::path& path, std::string_view content_type) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Response::empty(errno == ENOENT || errno == ENOTDIR ? 404 : 500);
    struct stat st{};
    // Checks the open descriptor, not the path, so type, size and data belong to one file even if
    // the path is replaced meanwhile. A directory can be opened read-only but ends here as 404.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Response::empty(404);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    const Plan answer = plan(request.method, request.headers, size, modified);

    Response response = Response::empty(answer.status);
    response.headers.add("last-modified", http_date(modified));
    if (answer.status != 200 && answer.status != 206) {
        ::close(fd);
        if (answer.status == 416) {
            response.headers.add("accept-ranges", "bytes");
            response.headers.add("content-range", "bytes */" + std::to_string(size));
        }
        return response;
    }
    response.headers.add("content-type", std::string(content_type));
    response.headers.add("accept-ranges", "bytes");
    std::uint64_t first = 0;
    std::uint64_t count = size;
    if (answer.range) {
        first = answer.range->first;
        // `last` is inclusive: 0 to 499 is 500 bytes.
        count = answer.range->last - answer.range->first + 1;
        response.headers.add("content-range", "bytes " + std::to_string(answer.range->first) + "-" +
                                                   std::to_string(answer.range->last) + "/" + std::to_string(size));
    }
    // From here FileBody owns `fd`. Its length() is what head_text writes as content-length.
    response.stream = std::make_shared<FileBody>(fd, first, count);
    return response;
}

}  // namespace server::http::single_file
