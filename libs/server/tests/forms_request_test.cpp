/*
 * Pins down which request bodies, path parameters and query strings the form readers accept and
 * what values come out. Small structs stand in for real forms, and their Record specializations
 * supply the key names, key order and defaults that reading follows. Most tests walk a table of
 * inputs, where an empty optional or a false marks an input that must be refused, and successes
 * are compared as whole structs. The specializations belong to domain::json, so the unnamed
 * namespace closes before them and reopens after, and they have to stand ahead of the first read
 * that uses their type.
 */
#include "server/forms/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/ask/records.h"
#include "domain/json/value.h"
#include "server/forms/error_body.h"

namespace {

using server::forms::json_content_type;
using server::forms::read_body;
using server::forms::read_query;

// Both fields are optional, so a key that is missing and a key given as null end in the same
// value, and "{}" reads as Patch{}.
struct Patch {
    std::optional<std::string> title;
    std::optional<std::string> notes;
    bool operator==(const Patch&) const = default;
};

// Holds one field for each kind of value under test: text, unsigned, boolean, floating point,
// optional signed and a number with a default. The tests build it by position, so a reordered
// field changes what their initializers mean.
struct Form {
    std::string name;
    std::uint32_t count = 0;
    bool flag = false;
    double level = 0;
    std::optional<std::int64_t> at;
    // Zero here differs from the 20 that the Record gives as default, so a test can tell which of
    // the two was applied.
    std::uint32_t limit = 0;
    bool operator==(const Form&) const = default;
};

struct Listing {
    std::optional<std::string> folder_id;
    bool trashed = false;
    bool operator==(const Listing&) const = default;
};

struct Search {
    std::string q;
    bool operator==(const Search&) const = default;
};

// Pairs a signed 64-bit with an unsigned 32-bit number so that both ends of both ranges can be
// tried in a query.
struct Range {
    std::int64_t from = 0;
    std::uint32_t to = 0;
    bool operator==(const Range&) const = default;
};

}  // namespace

namespace domain::json {
template <>
struct Record<Patch> {
    static constexpr std::string_view name = "Patch";
    // The order of the fields is also the order of the array form: ["a","b"] gives title "a" and
    // notes "b".
    static constexpr auto fields() { return std::tuple{field("title", &Patch::title), field("notes", &Patch::notes)}; }
};
template <>
struct Record<Form> {
    static constexpr std::string_view name = "Form";
    static constexpr auto fields() {
        // "limit" stands last because the array form fills keys from the front, so a key that may
        // be left off has to be at the end.
        return std::tuple{field("name", &Form::name),   field("count", &Form::count), field("flag", &Form::flag),
                          field("level", &Form::level), field("at", &Form::at),
                          field("limit", &Form::limit).with_default([] { return std::uint32_t{20}; })};
    }
};
template <>
struct Record<Listing> {
    static constexpr std::string_view name = "Listing";
    static constexpr auto fields() {
        // The key is "folderId" although the member is folder_id. With defaulted(), a missing
        // "trashed" leaves false instead of refusing the input.
        return std::tuple{field("folderId", &Listing::folder_id), defaulted("trashed", &Listing::trashed)};
    }
};
template <>
struct Record<Search> {
    static constexpr std::string_view name = "Search";
    static constexpr auto fields() { return std::tuple{field("q", &Search::q)}; }
};
template <>
struct Record<Range> {
    static constexpr std::string_view name = "Range";
    // Neither key has a default, so "from=1" alone is refused.
    static constexpr auto fields() { return std::tuple{field("from", &Range::from), field("to", &Range::to)}; }
};
}  // namespace domain::json

namespace {

TEST(RequestBody, ContentTypes) {
    struct Case {
        std::optional<std::string_view> type;
        bool reads;
    };
    // Case does not matter and anything after ";" is ignored. A "+json" suffix counts when a name
    // stands before it, which is why "application/+json" fails, and it is the application family
    // that is accepted, so "text/json" fails too.
    const std::vector<Case> cases = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/merge-patch+json", true},
        {"application/vnd.kelvary+json;v=1", true},
        {"text/plain", false},
        {"text/json", false},
        {"application/+json", false},
        {"application/jsonx", false},
        {"application/json\x80", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The body is valid for Patch in each row, so the content type alone decides the outcome.
        const auto r = read_body<Patch>(c.type, R"({"title":"x"})");
        EXPECT_EQ(r.has_value(), c.reads) << (c.type ? *c.type : "(none)");
    }
}

TEST(RequestBody, SyntaxAndKeys) {
    struct Case {
        std::string body;
        std::optional<Patch> expected;  // nullopt: 400
    };
    // Whitespace may surround the value, but a second value or stray text after it refuses the
    // body. Repeated keys are refused even when both values agree. The array form is stricter than
    // the object form about omissions: {} is fine, while ["a"] leaves "notes" without a value.
    const std::vector<Case> cases = {
        {"{}\n", Patch{}},
        {" \t\r\n{} \r\n\t", Patch{}},
        {R"({"title":"a","notes":null})", Patch{"a", std::nullopt}},
        {R"({"notes":"n","title":"t"})", Patch{"t", "n"}},
        {R"({"Title":"x"})", Patch{}},                              // unlisted key passed over
        {R"({"other":{"deep":[1,2,{"x":null}]},"title":"t"})", Patch{"t", std::nullopt}},
        {R"({"title":"a","title":"a"})", std::nullopt},           // a key given twice
        {"{}{}", std::nullopt},
        {"{} x", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"null", std::nullopt},
        {"[\"a\",\"b\",\"c\"]", std::nullopt},                   // more values than keys
        {"[\"a\"]", std::nullopt},                                 // optional without default
        {"[\"a\",\"b\"]", Patch{"a", "b"}},
        {R"({"title":"a",})", std::nullopt},
        {R"({'title':"a"})", std::nullopt},
        {R"({"title":"a"/*c*/})", std::nullopt},
        {"{\"title\":\"a\tb\"}", std::nullopt},                  // raw control character
        {R"({"title":"\ud800"})", std::nullopt},                  // half a surrogate pair
        {"{\"title\":\"\xff\"}", std::nullopt},                   // not UTF-8
        {R"({"title":"\u4f1a\n"})", Patch{"会\n", std::nullopt}},
        {R"({"title":1})", std::nullopt},
        {R"({"title":NaN})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = read_body<Patch>(json_content_type, c.body);
        // Stops the test on a mismatch, so the dereferences below are reached with both sides
        // holding a value.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.body;
        if (r) {
            EXPECT_EQ(*r, *c.expected) << c.body;
        } else {
            // A refusal has to explain itself; the wording is left open here.
            EXPECT_FALSE(r.error().reason.empty());
        }
    }
}

TEST(RequestBody, ValueKinds) {
    struct Case {
        std::string body;
        bool reads;
    };
    // The arguments are pasted in as raw JSON, so "3" becomes a number and "\"3\"" a string. The
    // defaults are valid, which leaves the argument under test to decide the result.
    const auto with = [](std::string count, std::string flag = "true", std::string level = "1") {
        return R"({"name":"n","count":)" + count + R"(,"flag":)" + flag + R"(,"level":)" + level + "}";
    };
    // 4294967295 is the largest 32-bit unsigned value and one more is refused. "-0", "3.0" and
    // "1e2" are refused although each equals a whole number, so the spelling matters and not just
    // the value. For "level" a whole number is fine, but 1e400 lies beyond the range of a double,
    // which ends near 1.8e308.
    const std::vector<Case> cases = {
        {with("4294967295"), true},  {with("4294967296"), false}, {with("-1"), false},  {with("-0"), false},
        {with("3.0"), false},        {with("1e2"), false},        {with("\"3\""), false}, {with("null"), false},
        {with("3", "\"true\""), false}, {with("3", "1"), false},  {with("3", "null"), false},
        {with("3", "false", "3"), true}, {with("3", "false", "1e400"), false}, {with("3", "false", "\"1\""), false},
        {R"({"count":1,"flag":true,"level":1})", false},         // a required key missing
        {R"({"name":"n","count":1,"flag":true,"level":1,"at":-5})", true},
        {R"({"name":"n","count":1,"flag":true,"level":1,"at":1.5})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_body<Form>(json_content_type, c.body).has_value(), c.reads) << c.body;

    const auto r = read_body<Form>(json_content_type, with("3", "false", "3"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->level, 3.0);
    EXPECT_EQ(r->limit, 20u);  // the default
    // "at" may be missing in the object form, unlike in the array form below.
    EXPECT_EQ(r->at, std::nullopt);
    // Array form: a key left over needs a default; an optional one does not count.
    const auto arr = read_body<Form>(json_content_type, R"(["n",7,true,0.5,null])");
    ASSERT_TRUE(arr);
    // Five values fill the first five keys, and "limit", the sixth, takes its default of 20.
    EXPECT_EQ(*arr, (Form{"n", 7, true, 0.5, std::nullopt, 20}));
    // Four values leave "at" without one, and being optional does not make up for that here.
    EXPECT_FALSE(read_body<Form>(json_content_type, R"(["n",7,true,0.5])"));
    // Seven values for six keys.
    EXPECT_FALSE(read_body<Form>(json_content_type, R"(["n",7,true,0.5,null,1,2])"));
}

TEST(RequestBody, ListsOfIdentifiers) {
    using Ids = std::vector<std::string>;
    // The order sent is the order kept; nothing is sorted. Further down, one element of the wrong
    // type refuses the whole list, and neither a wrapping object nor a bare string passes for a
    // list.
    EXPECT_EQ(read_body<Ids>(json_content_type, R"(["b","a"])"), (Ids{"b", "a"}));
    EXPECT_EQ(read_body<Ids>(json_content_type, "[]"), Ids{});
    EXPECT_FALSE(read_body<Ids>(json_content_type, R"({"ids":["a"]})"));
    EXPECT_FALSE(read_body<Ids>(json_content_type, R"(["a",1])"));
    EXPECT_FALSE(read_body<Ids>(json_content_type, R"("a")"));
}

TEST(RequestBody, SizeLimitAndNesting) {
    std::string body = "{}";
    // Trailing spaces are legal JSON whitespace, so the padded body stays valid and its size is
    // what decides. A body of exactly max_body_bytes is read, and one byte more is refused.
    body.resize(server::forms::max_body_bytes, ' ');
    EXPECT_TRUE(read_body<Patch>(json_content_type, body));
    body += ' ';
    EXPECT_FALSE(read_body<Patch>(json_content_type, body));

    using Nested = std::vector<std::vector<std::string>>;
    EXPECT_TRUE(read_body<Nested>(json_content_type, R"([["a"],[]])"));

    // A free JSON value may nest 127 levels, the outermost counted.
    using domain::json::Value;
    // Builds empty arrays inside each other: nested(2) is "[[]]".
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(read_body<Value>(json_content_type, nested(127)));
    EXPECT_FALSE(read_body<Value>(json_content_type, nested(128)));
    // The object takes one level itself, so 126 arrays inside it reach 127. "x" is not a key of
    // Patch, so this depth occurs in a value that is passed over.
    EXPECT_TRUE(read_body<Patch>(json_content_type, R"({"x":)" + nested(126) + "}"));
}

TEST(PathParameter, Values) {
    using server::forms::read_path;
    // The whole text has to be the number: a leading space, a fraction or a value one above the
    // 32-bit maximum is refused. Text parameters come back unchanged.
    EXPECT_EQ(read_path<std::uint32_t>("7"), 7u);
    EXPECT_EQ(read_path<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(read_path<std::string>("会议 1"), "会议 1");
    for (const char* bad : {"", "-1", "4294967296", "1.5", " 1", "x"})
        EXPECT_FALSE(read_path<std::uint32_t>(bad)) << bad;
}

// Tagged unions: the object is read whole, then "type" picks the variant.
TEST(RequestBody, TaggedUnionsAreReadInTwoPasses) {
    using domain::ask::AskScope;
    using V = AskScope::Variant;
    struct Case {
        std::string body;
        std::optional<V> expected;
    };
    // "type" may stand after the keys it governs, so the variant cannot be known until the object
    // has been read. Unlisted keys such as "extra" are passed over. In the array form the tag
    // comes first and the variant's own values follow, so ["folder","f","g"] has one value too
    // many.
    const std::vector<Case> cases = {
        {R"({"type":"all"})", V{AskScope::All{}}},
        {R"({"meetingId":"m1","type":"meeting"})", V{AskScope::Meeting{"m1"}}},
        {R"({"folderId":"f","extra":[1],"type":"folder"})", V{AskScope::Folder{"f"}}},
        {R"(["folder","f"])", V{AskScope::Folder{"f"}}},
        {R"(["all"])", V{AskScope::All{}}},
        {R"({"folderId":"f"})", std::nullopt},                         // no type
        {R"({"type":"Folder","folderId":"f"})", std::nullopt},         // not a listed variant
        {R"({"type":"all","type":"all"})", std::nullopt},              // type twice
        {R"({"type":"meeting"})", std::nullopt},                       // its key missing
        {R"({"type":"meeting","meetingId":"a","meetingId":"a"})", std::nullopt},
        {R"({"type":"meeting","meetingId":1})", std::nullopt},
        {R"(["folder","f","g"])", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = read_body<V>(json_content_type, c.body);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.body;
        if (r) {
            EXPECT_EQ(*r, *c.expected) << c.body;
        }
    }
}

TEST(Query, Decoding) {
    const auto pairs = server::forms::decode_query("a=1&&b&c=x%3Dy+z&d=%zz%4&e=%E4%BC%9A&f=%ff");
    // The empty piece between the two "&" yields no pair, which leaves a, b, c, d, e and f.
    ASSERT_EQ(pairs.size(), 6u);
    EXPECT_EQ(pairs[0].name, "a");
    EXPECT_EQ(pairs[0].value, "1");
    EXPECT_EQ(pairs[1].name, "b");
    // A name without "=" is kept and gets an empty value.
    EXPECT_EQ(pairs[1].value, "");
    // Pieces are split before they are decoded, so the encoded "=" stays part of the value, while
    // "+" turns into a space.
    EXPECT_EQ(pairs[2].value, "x=y z");
    // Broken percent sequences stay as they were sent and do not fail the decoding.
    EXPECT_EQ(pairs[3].value, "%zz%4");
    EXPECT_EQ(pairs[4].value, "会");
    // The byte FF is not valid UTF-8 and is replaced by U+FFFD, whose UTF-8 form is these three
    // bytes.
    EXPECT_EQ(pairs[5].value, "\xEF\xBF\xBD");
}

TEST(Query, Forms) {
    EXPECT_EQ(read_query<Listing>(""), (Listing{std::nullopt, false}));
    EXPECT_EQ(read_query<Listing>("trashed=true&folderId=f1"), (Listing{"f1", true}));
    // %74 is "t" and %75 is "u", so the boolean is compared after decoding.
    EXPECT_EQ(read_query<Listing>("trashed=%74r%75e"), (Listing{std::nullopt, true}));
    // An empty value is a present, empty string and not a missing one.
    EXPECT_EQ(read_query<Listing>("folderId="), (Listing{"", false}));
    // The boolean words are exact and lower case. A bare "trashed" counts as an empty value, so it
    // is refused and does not mean true.
    for (const char* bad : {"trashed=1", "trashed=", "trashed", "trashed=TRUE", "trashed=true&trashed=true"})
        EXPECT_FALSE(read_query<Listing>(bad)) << bad;

    EXPECT_EQ(read_query<Search>("q=a+b"), (Search{"a b"}));
    EXPECT_EQ(read_query<Search>("q=a%2Bb"), (Search{"a+b"}));
    EXPECT_EQ(read_query<Search>("q=x&page=2"), (Search{"x"}));
    EXPECT_EQ(read_query<Search>("q="), (Search{""}));
    EXPECT_FALSE(read_query<Search>("q=a&q=b"));
    // Key names are case-sensitive: "Q" is an unlisted key, so the required "q" is missing.
    EXPECT_FALSE(read_query<Search>("Q=a"));

    // "%2B7" decodes to "+7", and a query number may carry a leading plus.
    EXPECT_EQ(read_query<Range>("from=-5&to=%2B7"), (Range{-5, 7}));
    EXPECT_EQ(read_query<Range>("from=%2B9223372036854775807&to=4294967295"),
              (Range{9223372036854775807, 4294967295u}));
    // INT64_MIN is used because the number cannot be written as a plain literal:
    // 9223372036854775808 does not fit a signed 64-bit type before the minus is applied.
    EXPECT_EQ(read_query<Range>("from=-9223372036854775808&to=0").value().from, INT64_MIN);
    // Each row spoils one number and leaves the rest valid, apart from "from=1", which lacks "to".
    // 9223372036854775808 and 4294967296 are one past their maximum, and "%2B" alone is a sign
    // without digits.
    for (const char* bad : {"from=1&to=-1", "from=%201&to=1", "from=1.5&to=1", "from=&to=1", "from=1&to=4294967296",
                            "from=9223372036854775808&to=1", "from=1", "from=1&to=1e2", "from=%2B&to=1",
                            "from=+1&to=1"})  // an unencoded "+" is a space
        EXPECT_FALSE(read_query<Range>(bad)) << bad;
}

}  // namespace
