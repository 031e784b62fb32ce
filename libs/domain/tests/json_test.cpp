/*
 * Exercises the JSON layer from raw text up to typed values. Small sample types are described to
 * it through Record and Union specialisations, and the tests then parse, write and read them back.
 * Error messages are compared in full, including line and column when the source is text, so
 * wording and positions are part of the tested behaviour. Reads from an already parsed value
 * follow the same tables but report no position.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/json/number.h"
#include "domain/json/read.h"
#include "domain/text/utf8.h"

namespace json = domain::json;

namespace {

// Holds one member for each reading rule: required text, a range-checked integer, an optional, a
// defaulted list and a boolean.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    std::vector<std::uint32_t> refs;
    bool flag = false;
};

struct Circle {
    double radius = 0;
};
struct Square {
    std::uint32_t side = 0;
    // Optional like Sample::note but declared without omit_if_absent. It may still be missing on
    // input, as {"type":"square","side":2} shows.
    std::optional<std::string> label;
};
struct Empty {};
using Shape = std::variant<Circle, Square, Empty>;

}  // namespace

// Specialisations have to stand in a namespace that encloses the template, which an unnamed
// namespace does not, so the one above is closed first and reopened later.
template <>
struct json::Record<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields() {
        // The order of this tuple sets three things: the key order on writing, the positions of
        // the array form, and which missing key is reported first. Even the omittable note keeps
        // its place in the array form, where it is given as null.
        return std::tuple{
            json::field("name", &Sample::name),
            json::field("count", &Sample::count),
            json::field("note", &Sample::note).omit_if_absent(),
            json::defaulted("refs", &Sample::refs),
            json::field("flag", &Sample::flag),
        };
    }
};
template <>
struct json::Record<Circle> {
    static constexpr std::string_view name = "Circle";
    static constexpr auto fields() { return std::tuple{json::field("radius", &Circle::radius)}; }
};
template <>
struct json::Record<Square> {
    static constexpr std::string_view name = "Square";
    static constexpr auto fields() {
        return std::tuple{json::field("side", &Square::side), json::field("label", &Square::label)};
    }
};
template <>
struct json::Record<Empty> {
    static constexpr std::string_view name = "Empty";
    // With no fields, the variant is written as its tag alone, {"type":"empty"}.
    static constexpr auto fields() { return std::tuple{}; }
};
template <>
struct json::Union<Shape> {
    static constexpr std::string_view name = "Shape";
    // Tags pair with the variant's alternatives by position, so both lists must be reordered
    // together. The position also serves as the numeric tag that buffered input may use: 1 means
    // square.
    static constexpr std::array<std::string_view, 3> tags{"circle", "square", "empty"};
};

namespace {

// nested(2) gives "[[]]"; the innermost array is empty.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct TextCase {
    std::string text;
    std::string expected;  // error message, or "" for success
};

// Turns success into an empty string, so one comparison against TextCase::expected covers both
// outcomes.
template <class T>
std::string read_error(std::string_view text) {
    auto r = json::read_text<T>(text);
    return r ? std::string() : r.error().message;
}

}  // namespace

TEST(JsonText, DocumentBoundariesAndDepth) {
    // Texts with a NUL are built with an explicit length, since a plain literal would be cut at
    // that byte. Columns count from 1; at an early end they equal the bytes read on that line, 0
    // for empty input and 3 for three spaces. Depth 127 is still allowed, and the 128th open
    // bracket is refused where it stands.
    const std::vector<TextCase> cases = {
        {"[1]\n", ""},
        {" \t\r\n[1] \n", ""},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1] [2]", "trailing characters at line 1 column 5"},
        {"[1]x", "trailing characters at line 1 column 4"},
        {"[1,\n2] x", "trailing characters at line 2 column 4"},
        {nested(127), ""},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
        // the whole input is read: a NUL byte does not end it
        {std::string("{}\0{}", 5), "trailing characters at line 1 column 3"},
        {std::string("[1]\0", 4), "trailing characters at line 1 column 4"},
        {std::string("[1,\0]", 5), "unexpected NUL byte at line 1 column 4"},
        {std::string("[\"a\0\"]", 6), "unexpected NUL byte at line 1 column 4"},
        // only white space may surround the value
        {"\xEF\xBB\xBF[1]", "expected value at line 1 column 1"},
        {"[1]\xEF\xBB\xBF", "trailing characters at line 1 column 4"},
    };
    // Both entry points must agree on where a document ends and how deep it may go.
    for (const auto& c : cases) {
        auto node = json::parse_node(c.text);
        auto value = json::parse_value(c.text);
        EXPECT_EQ(node ? "" : node.error().message, c.expected) << c.text.substr(0, 20);
        EXPECT_EQ(value ? "" : value.error().message, c.expected) << c.text.substr(0, 20);
    }
    // Syntax failures keep the library's words but always say where.
    auto bad = json::parse_node("{\"a\":\n  tru}");
    ASSERT_FALSE(bad);
    // Only the line is pinned, 2 because of the break before tru; the words before it and the
    // column are left open.
    EXPECT_NE(bad.error().message.find(" at line 2 column "), std::string::npos) << bad.error().message;
    // What the library quotes of the input is always valid text.
    auto binary = json::parse_value("{\"a\": \xff\xfe}");
    ASSERT_FALSE(binary);
    // These three bytes are U+FFFD, which takes the place of input bytes that are not valid UTF-8.
    EXPECT_NE(binary.error().message.find("\xEF\xBF\xBD"), std::string::npos) << binary.error().message;
    EXPECT_EQ(domain::text::to_valid(binary.error().message), binary.error().message);
}

TEST(JsonText, ParsedValueSortsKeysAndLetsRepeatsWin) {
    auto v = json::parse_value(R"({"b":1,"a":{"y":[1,-2,3.5],"x":null},"b":"again"})");
    ASSERT_TRUE(v) << v.error().message;
    // Keys are sorted at both levels while array items keep their order. The second b replaces the
    // first, even though its type differs.
    EXPECT_EQ(json::write_value(*v), R"({"a":{"x":null,"y":[1,-2,3.5]},"b":"again"})");
    // is_number_integer is also true for unsigned values, so the stricter test is needed to show
    // that 1 was stored as unsigned.
    EXPECT_TRUE((*v)["a"]["y"][0].is_number_unsigned());
    EXPECT_TRUE((*v)["a"]["y"][1].is_number_integer());
    // This is 2^64, one more than the largest unsigned 64-bit integer, so it falls back to
    // floating point instead of failing.
    auto big = json::parse_value("18446744073709551616");
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->is_number_float());
}

TEST(JsonWrite, NumberText) {
    // Whole numbers keep a ".0" in plain form, which lets them read back as floating point. The
    // change to exponent form lies between 1e15 and 1e16 at the top and between 0.00001 and
    // 0.000001 at the bottom.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},       {-0.0, "-0.0"},         {1.0, "1.0"},          {-2.5, "-2.5"},
        {0.1, "0.1"},       {1.0 / 3, "0.3333333333333333"},               {100.0, "100.0"},
        {1e15, "1000000000000000.0"},               {1e16, "1e16"},        {1.5e16, "1.5e16"},
        {1e21, "1e21"},     {123456789.125, "123456789.125"},              {0.0001, "0.0001"},
        {0.00001, "0.00001"}, {0.000001, "1e-6"},  {1.5e-7, "1.5e-7"},     {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json::format_double(value), text);
        // Zero and minus zero compare equal here, so the sign of -0.0 is guarded by the text
        // comparison alone.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
    // JSON has no NaN. It stands outside the table because NaN never equals itself and would fail
    // the round trip.
    EXPECT_EQ(json::format_double(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonWrite, FloatsTakeTheirShortestDigits) {
    // Digits are the fewest that identify the float, not its exact value: 123456789 is stored as
    // 123456792, and 123456790 already reads back to the same float. Going through double would
    // give 0.1f a long tail of digits.
    const std::vector<std::pair<float, std::string>> cases = {
        {0.1f, "0.1"},
        {1.5f, "1.5"},
        {16777216.0f, "16777216.0"},
        {123456789.0f, "123456790.0"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-7f, "1e-7"},
        {-2.5e9f, "-2500000000.0"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json::format_float(value), text);
        // Parsed with strtof, because the digits are only enough at float precision.
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
    }
}

TEST(JsonWrite, StringsCarryOnlyTheRequiredEscapes) {
    json::Writer w;
    w.string(std::string("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f") + "中文");
    EXPECT_EQ(w.text(), "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f中文\"");
}

TEST(JsonWrite, PrettyFormIndentsByTwoWithoutFinalLineBreak) {
    // The caller gives only structure and values; commas, line breaks and indentation come from
    // the writer. Empty containers stay on one line as {} and [].
    json::Writer w(json::Style::pretty);
    w.begin_object();
    w.key("a");
    w.number(std::uint64_t{1});
    w.key("b");
    w.begin_array();
    w.string("x");
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("c");
    w.begin_array();
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.text(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    {}\n  ],\n  \"c\": []\n}");
}

TEST(JsonRecord, WritesDeclaredOrderAndReadsItBack) {
    Sample s{"会议", 7, std::nullopt, {1, 2}, true};
    const std::string text = json::write_text(s);
    // The absent note is left out entirely; once set, it appears between count and refs, its place
    // in the table.
    EXPECT_EQ(text, R"({"name":"会议","count":7,"refs":[1,2],"flag":true})");
    s.note = "n";
    EXPECT_EQ(json::write_text(s), R"({"name":"会议","count":7,"note":"n","refs":[1,2],"flag":true})");
    auto back = json::read_text<Sample>(json::write_text(s));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->name, "会议");
    EXPECT_EQ(back->note, "n");
    EXPECT_EQ(back->refs, (std::vector<std::uint32_t>{1, 2}));
}

TEST(JsonRecord, AReadCutShortLeavesNothingForTheNext) {
    // Reads on one thread share their working memory; what a failed read
    // left half built must not reach the next one.
    const struct {
        const char* text;
        bool ok;
    } reads[] = {
        {R"({"name":"a","count":1,"refs":[1,2,[3,)", false},
        {R"({"name":"b","count":2,"refs":[4],"flag":true})", true},
        {R"([{"name":"c"}])", false},
        {R"({"name":"d","count":3,"refs":[],"flag":false})", true},
    };
    // The second pass runs the first row again after the last one, on memory that both failed and
    // finished reads have used.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& r : reads) {
            const auto read = json::read_text<Sample>(r.text);
            ASSERT_EQ(read.has_value(), r.ok) << r.text;
            if (!r.ok) continue;
            // The good rows are spelt exactly as the writer would spell them, so a list item left
            // over from a failed read would show up as a difference.
            EXPECT_EQ(json::write_text(*read), r.text) << r.text;
        }
    }
}

TEST(JsonRecord, StrictReadingRules) {
    // A wrong value is reported at its last byte, a missing key at the closing bracket. In
    // {"name":"a","count":"1" the bad value fills columns 21 to 23, hence column 23. A repeated
    // key fails only if the record knows it; zz may appear twice.
    const std::vector<TextCase> cases = {
        // unknown keys, however deep, are skipped
        {R"({"zz":{"a":[[[{"b":{}}]]]},"name":"a","count":1,"flag":false})", ""},
        // keys may come in any order; a missing default takes it; null optional is absent
        {R"({"flag":true,"count":0,"name":"","note":null})", ""},
        {R"({"name":"a","name":"b","count":1,"flag":true})", "duplicate field `name` at line 1 column 22"},
        {R"({"zz":1,"zz":2,"name":"a","count":1,"flag":true})", ""},
        // the first missing required key in table order is reported
        {R"({"note":"x"})", "missing field `name` at line 1 column 12"},
        {R"({"name":"a","note":"x"})", "missing field `count` at line 1 column 23"},
        {R"({"name":null,"count":1,"flag":true})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"a","count":"1","flag":true})",
         "invalid type: string \"1\", expected u32 at line 1 column 23"},
        {R"({"name":"a","count":1.0,"flag":true})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":4294967295,"flag":true})", ""},
        {R"({"name":"a","count":4294967296,"flag":true})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"name":"a","count":-1,"flag":true})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"name":"a","count":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 30"},
        {R"({"name":"a","count":1,"flag":true,"refs":{}})",
         "invalid type: map, expected a sequence at line 1 column 43"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        // the array form, in table order
        {R"(["a",1,null,[3],true])", ""},
        {R"(["a",1])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
        {R"(["a",1,null,[3],true,0])", "trailing characters at line 1 column 23"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<Sample>(c.text), c.expected) << c.text;
}

TEST(JsonRecord, PassedOverValuesNestToAnyDepth) {
    const std::string deep = nested(5000);
    const std::string base = R"("name":"a","count":1,"flag":true)";
    // The record itself counts as one level. In the fourth case 41 bytes come before the nested
    // arrays, so their 127th bracket is the 128th level and stands at column 168. With 126 arrays
    // the depth fits, and the failure is the type of the first list item, which ends at column
    // 292.
    const std::vector<TextCase> cases = {
        {"{\"zz\":" + deep + "," + base + "}", ""},
        {"{" + base + ",\"zz\":{\"a\":" + deep + "}}", ""},
        // the array form reads every item
        {"[" + deep + "]", "recursion limit exceeded at line 1 column 128"},
        // what the record reads keeps the limit
        {"{" + base + ",\"refs\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 168"},
        {"{" + base + ",\"refs\":" + nested(126) + "}",
         "invalid type: sequence, expected u32 at line 1 column 292"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<Sample>(c.text), c.expected) << c.text.substr(0, 60);
    // Under a union only the tag and the variants' fields are kept.
    EXPECT_EQ(read_error<Shape>("{\"zz\":" + deep + ",\"type\":\"square\",\"side\":2}"), "");
    // A circle has no side, but Square does, so the value is kept and its depth counts. Two levels
    // are open before it, and its 126th bracket, at column 36 + 126 = 162, goes over the limit.
    EXPECT_EQ(read_error<std::vector<Shape>>("[{\"type\":\"circle\",\"radius\":1,\"side\":" + nested(127) + "}]"),
              "recursion limit exceeded at line 1 column 162");
    // Skipped values leave the positions of what follows unchanged.
    EXPECT_EQ(read_error<Sample>("{\"zz\":[1,[2,{\"x\":3}]],\"name\":5}"),
              "invalid type: integer `5`, expected a string at line 1 column 30");
    // A whole document keeps the limit everywhere.
    EXPECT_FALSE(json::parse_node("{\"zz\":" + nested(127) + "}"));
}

TEST(JsonRecord, ParsedValuesReadWithoutPositions) {
    auto v = json::parse_value(R"(["a",1,null,[3],true,0])");
    ASSERT_TRUE(v);
    auto r = json::read_value<Sample>(*v);
    ASSERT_FALSE(r);
    // Read straight from text, the same array fails with "trailing characters"; a parsed value
    // knows its full length and reports that instead.
    EXPECT_EQ(r.error().message, "invalid length 6, expected fewer elements in array");
    auto missing = json::read_value<Sample>(nlohmann::json::object());
    EXPECT_EQ(missing.error().message, "missing field `name`");
    // The optional note and the defaulted refs are left out, so only the required keys are needed
    // here.
    auto ok = json::read_value<Sample>(nlohmann::json{{"name", "x"}, {"count", 3}, {"flag", false}});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->count, 3u);
}

TEST(JsonUnion, TagAnywhereAndArrayForm) {
    // The tag may stand anywhere in an object but must come first in an array, where it is not
    // counted: ["square",1,null,2] has length 3.
    const std::vector<TextCase> cases = {
        {R"({"type":"square","side":2})", ""},
        {R"({"side":2,"label":"x","type":"square"})", ""},
        {R"(["circle",1.5])", ""},
        {R"({"type":"empty"})", ""},
        {R"({"side":2})", "missing field `type` at line 1 column 10"},
        {R"({"type":"square","type":"square","side":2})", "duplicate field `type` at line 1 column 32"},
        {R"({"type":"Square","side":2})",
         "unknown variant `Square`, expected one of `circle`, `square`, `empty` at line 1 column 16"},
        {R"({"type":1,"side":2})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"type":"square","side":2,"side":3})", "duplicate field `side` at line 1 column 34"},
        {R"({"type":"square"})", "missing field `side` at line 1 column 17"},
        {R"([])", "missing field `type` at line 1 column 2"},
        {R"(["square",1,null,2])", "invalid length 3, expected 2 elements in sequence at line 1 column 19"},
        {R"(["square"])", "invalid length 0, expected struct Square with 2 elements at line 1 column 10"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum Shape at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<Shape>(c.text), c.expected) << c.text;

    auto last = json::read_text<Shape>(R"({"side":2,"label":"x","type":"square"})");
    auto first = json::read_text<Shape>(R"({"type":"square","side":2,"label":"x"})");
    ASSERT_TRUE(last && first);
    // The sample types define no equality, so the values are compared through their written text,
    // which always puts the tag first.
    EXPECT_EQ(json::write_text(*last), json::write_text(*first));
    EXPECT_EQ(json::write_text(*last), R"({"type":"square","side":2,"label":"x"})");
    EXPECT_EQ(json::write_text(Shape{Empty{}}), R"({"type":"empty"})");
}

TEST(JsonUnion, BufferedMembersAcceptATagIndex) {
    auto node = json::parse_node(R"({"type":1,"side":2})");
    ASSERT_TRUE(node);
    // Only a buffered source accepts a number as tag; read from text, the same {"type":1,"side":2}
    // is refused.
    const json::Ctx buffered({}, json::Source::buffered);
    auto r = json::Codec<Shape>::read(*node, buffered);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->index(), 1u);
    // 3 is the first index past the three tags.
    auto far = json::parse_node(R"({"type":3})");
    EXPECT_EQ(json::Codec<Shape>::read(*far, buffered).error().message,
              "invalid value: integer `3`, expected variant index 0 <= i < 3");
}
