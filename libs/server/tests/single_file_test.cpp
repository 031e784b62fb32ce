// Answering one file: byte ranges, HTTP dates and conditional requests.

#include <gtest/gtest.h>

#include "server/http/single_file.h"

namespace {

using namespace server::http;
using namespace server::http::single_file;
using Kind = RangeAsk::Kind;

// The three forms are the usual one with a four-digit year, the older one with a full weekday and
// a two-digit year, and the C asctime layout with a space-padded day. All of them must yield the
// same second, 784111777. Spaces around the date are tolerated, but trailing text, a zone other
// than GMT, an unknown month, hour 25 or 31 February gives nullopt, not a nearby date.
TEST(SingleFile, HttpDatesWriteAndReadInAllThreeForms) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    const struct {
        const char* text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT ", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 2015 00:00:00 GMT", 1420070400},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.want) << c.text;
}

// Positions are inclusive and a file of ten bytes ends at 9. So "bytes=-3" means the last three
// bytes, 10 - 3 = 7 up to 9, while "bytes=-30" is cut to the whole file and "bytes=5-400" ends at
// 9. A well-formed ask that can't be met as one range is unsatisfiable; a malformed one equals a
// default RangeAsk, the same as sending no header.
TEST(SingleFile, RangeHeadersOfAFileOfTenBytes) {
    const struct {
        // nullopt stands for a request without the header, which is a different input from the
        // present but empty "bytes=".
        std::optional<std::string_view> header;
        RangeAsk want;
    } cases[] = {
        {std::nullopt, {}},
        {"bytes=0-1", {Kind::one, {0, 1}}},
        {"bytes=0-0", {Kind::one, {0, 0}}},
        {"bytes=4-", {Kind::one, {4, 9}}},
        {"bytes=-3", {Kind::one, {7, 9}}},
        {"bytes=-30", {Kind::one, {0, 9}}},
        {"bytes=5-400", {Kind::one, {5, 9}}},
        {"BYTES = 2 - 3", {Kind::one, {2, 3}}},
        {"bytes=0-1,", {Kind::one, {0, 1}}},
        // several ranges, or none inside the file
        {"bytes=0-1,4-5", {Kind::unsatisfiable, {}}},
        {"bytes=0-1, 0-1", {Kind::unsatisfiable, {}}},
        {"bytes=10-", {Kind::unsatisfiable, {}}},
        {"bytes=10-20", {Kind::unsatisfiable, {}}},
        {"bytes=-0", {Kind::unsatisfiable, {}}},
        {"bytes=99999999999999999999999-", {Kind::unsatisfiable, {}}},
        // not a byte range: ignored
        {"bytes=5-3", {}},
        {"bytes=a-b", {}},
        {"bytes=1", {}},
        {"bytes=", {}},
        {"items=0-1", {}},
        {"0-1", {}},
        {"bytes=0-1,x", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_range(c.header, 10), c.want) << c.header.value_or("(none)");
    // An empty file has no byte 0, so even an open range from the start, or a suffix, has nothing
    // to select.
    EXPECT_EQ(read_range("bytes=0-", 0).kind, Kind::unsatisfiable);
    EXPECT_EQ(read_range("bytes=-5", 0).kind, Kind::unsatisfiable);
}

// The rows fix an order. A failed if-unmodified-since answers 412 even when if-modified-since
// would give 304, and a 304 wins over a range. Only then does if-range decide whether the range
// counts: a date equal to the file's keeps it, while an older date or an etag falls back to the
// full 200. HEAD ignores the range and stays at 200.
TEST(SingleFile, PreconditionsComeBeforeTheRange) {
    const std::int64_t modified = 784111777;
    const std::string same = http_date(modified);
    // One second is the smallest step an HTTP date can express, so this checks the comparison
    // right at its edge.
    const std::string earlier = http_date(modified - 1);
    const std::string later = http_date(modified + 60);
    const struct {
        Method method;
        std::vector<std::pair<std::string, std::string>> fields;
        Plan want;
    } cases[] = {
        {Method::get, {}, {200, {}}},
        {Method::head, {}, {200, {}}},
        {Method::get, {{"range", "bytes=0-1"}}, {206, ByteRange{0, 1}}},
        {Method::head, {{"range", "bytes=0-1"}}, {200, {}}},
        {Method::get, {{"range", "bytes=0-1,4-5"}}, {416, {}}},
        {Method::get, {{"if-modified-since", same}}, {304, {}}},
        {Method::get, {{"if-modified-since", later}}, {304, {}}},
        {Method::head, {{"if-modified-since", same}}, {304, {}}},
        {Method::get, {{"if-modified-since", earlier}}, {200, {}}},
        {Method::get, {{"if-modified-since", "yesterday"}}, {200, {}}},
        {Method::get, {{"if-modified-since", same}, {"range", "bytes=0-1"}}, {304, {}}},
        {Method::get, {{"if-unmodified-since", earlier}}, {412, {}}},
        {Method::get, {{"if-unmodified-since", same}}, {200, {}}},
        {Method::get, {{"if-unmodified-since", earlier}, {"if-modified-since", same}}, {412, {}}},
        {Method::get, {{"if-unmodified-since", same}, {"range", "bytes=2-"}}, {206, ByteRange{2, 9}}},
        {Method::get, {{"if-range", same}, {"range", "bytes=2-3"}}, {206, ByteRange{2, 3}}},
        {Method::get, {{"if-range", earlier}, {"range", "bytes=2-3"}}, {200, {}}},
        {Method::get, {{"if-range", "\"an-etag\""}, {"range", "bytes=2-3"}}, {200, {}}},
    };
    for (const auto& c : cases) {
        Headers headers;
        // Spells out the method and fields of the row, so that a failing case can be told from the
        // others in the loop.
        std::string note = std::string(method_name(c.method));
        for (const auto& [name, value] : c.fields) {
            headers.add(name, value);
            note += " " + name + ": " + value;
        }
        // The size is 10 here too, which is why "bytes=2-" is expected to end at 9.
        EXPECT_EQ(plan(c.method, headers, 10, modified), c.want) << note;
    }
}

}  // namespace
