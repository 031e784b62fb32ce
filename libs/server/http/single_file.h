#pragma once

// One file answered the way a browser's media element expects: the whole
// file, or one byte range of it, with Last-Modified and the conditional
// requests that go with it. The body is read from the open file in 64 KiB
// pieces while it is written, never held whole.
//
//   GET, no Range                 200, Content-Length, Accept-Ranges: bytes
//   Range: bytes=a-b (one range)  206 with Content-Range "bytes a-b/size"
//   several ranges, or none that  416 with Content-Range "bytes */size"
//   lies inside the file
//   If-Unmodified-Since older     412
//   than the file
//   If-Modified-Since not older   304
//   than the file
//
// A Range header that is not a byte range at all is ignored (200), as is a
// Range on a request other than GET. Dates are compared in whole seconds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.h"

namespace server::http::single_file {

// Bytes per piece of a streamed file body.
inline constexpr std::size_t piece_bytes = 64 * 1024;

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t unix_seconds);
// The three date forms HTTP allows (IMF-fixdate, RFC 850, asctime); none
// when the text is none of them.
std::optional<std::int64_t> parse_http_date(std::string_view text);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of a file of `size` bytes.
struct RangeAsk {
    enum class Kind : std::uint8_t { whole, one, unsatisfiable };
    Kind kind = Kind::whole;
    ByteRange range;  // for `one`
    bool operator==(const RangeAsk&) const = default;
};
RangeAsk read_range(std::optional<std::string_view> header, std::uint64_t size);

// How a request for a file of `size` bytes last changed at `modified`
// (Unix seconds) is answered: 200, 206 (with the range), 304, 412 or 416.
struct Plan {
    unsigned status = 200;
    std::optional<ByteRange> range;
    bool operator==(const Plan&) const = default;
};
Plan plan(Method method, const Headers& headers, std::uint64_t size, std::int64_t modified);

// The whole answer for the file at `path`, opened now: 404 with an empty
// body when it is gone (or not a regular file), 500 when it cannot be read.
Response serve(const Request& request, const std::filesystem::path& path, std::string_view content_type);

}  // namespace server::http::single_file
