/*
 * Tests how a Stored secrets document is written as pretty JSON and read back. The first test
 * compares exact text and then sends the same documents through Stored::from_json, so writer and
 * reader are held to one format. The other two run tables of JSON text through from_json and
 * compare the outcome with error_of, where an empty expected string means the text must read.
 * Together they pin which omissions, repeats and unknown members are accepted and which are
 * refused.
 */
#include <gtest/gtest.h>

#include "domain/secrets/stored.h"
#include "test_util.h"

using domain::secrets::ServiceKey;
using domain::secrets::Stored;
using domain::testing::Case;
using domain::testing::error_of;

TEST(SecretsDocument, PrettyFormLeavesOutEmptyLegacyMaps) {
    // With nothing stored, service_keys and speech still appear as empty objects, while llm and
    // llm_services are left out.
    EXPECT_EQ(Stored{}.to_json_pretty(), "{\n  \"service_keys\": {},\n  \"speech\": {}\n}");

    // beta is inserted before alpha, yet the expected text lists alpha first: the output order
    // follows the keys, not the insertions.
    Stored s;
    s.service_keys["beta"] = {"https://b.example/v1", "kb"};
    s.service_keys["alpha"] = {"https://a.example/v1", "ka"};
    s.speech["https://asr.example"] = "ks";
    EXPECT_EQ(s.to_json_pretty(),
              "{\n"
              "  \"service_keys\": {\n"
              "    \"alpha\": {\n"
              "      \"address\": \"https://a.example/v1\",\n"
              "      \"key\": \"ka\"\n"
              "    },\n"
              "    \"beta\": {\n"
              "      \"address\": \"https://b.example/v1\",\n"
              "      \"key\": \"kb\"\n"
              "    }\n"
              "  },\n"
              "  \"speech\": {\n"
              "    \"https://asr.example\": \"ks\"\n"
              "  }\n"
              "}");

    // A legacy map that has an entry is written, and llm comes ahead of service_keys.
    Stored legacy;
    legacy.llm["https://api.example/v1"] = "k1";
    EXPECT_EQ(legacy.to_json_pretty(),
              "{\n  \"llm\": {\n    \"https://api.example/v1\": \"k1\"\n  },\n  \"service_keys\": {},\n  \"speech\": {}\n}");
    // Added only after the exact text check, so that text stays small while the round trip below
    // covers both legacy maps.
    legacy.llm_services["svc"] = "k2";
    for (const Stored& doc : {Stored{}, s, legacy}) {
        auto back = Stored::from_json(doc.to_json_pretty());
        // ASSERT stops the test here on a failed read, since the next line dereferences the
        // result.
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, doc);
    }
}

TEST(SecretsDocument, ReadingRules) {
    // Absent maps are fine, but a map given as null is refused, as is a service key without its
    // key. An unknown member such as "other" is skipped whatever its value.
    const std::vector<Case> cases = {
        {"{}", ""},
        {R"({"service_keys":{}})", ""},
        {R"({"service_keys":{"a":{"address":"u"}}})", "missing field `key`"},
        {R"({"service_keys":{"a":"k"}})", "invalid type: string \"k\", expected struct ServiceKey"},
        {R"({"speech":{"u":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"llm":{},"llm":{}})", "duplicate field `llm`"},
        {R"({"other":[1],"llm_services":{"s":"k"}})", ""},
        {R"("x")", "invalid type: string \"x\", expected struct Stored"},
        {R"({"speech":null})", "invalid type: null, expected a map"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(Stored::from_json(c.text)), c.error) << c.text;
    auto no_speech = Stored::from_json(R"({"service_keys":{"a":{"address":"u","key":"k"}}})");
    ASSERT_TRUE(no_speech);
    EXPECT_TRUE(no_speech->speech.empty());
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(no_speech->service_keys.at("a"), (ServiceKey{"u", "k"}));
}

TEST(SecretsDocument, RepeatedKeysTrailingTextAndBlankDocuments) {
    // Repeats are judged by level: the key "a" twice inside speech reads, while speech itself
    // twice is a duplicate field.
    const std::vector<Case> cases = {
        {R"({"speech":{"a":"1","a":"2"}})", ""},
        {R"({"service_keys":{"id":{"address":"a","key":"k","extra":1}}})", ""},
        {"  {}  \n", ""},
        {R"({"speech":{},"speech":{}})", "duplicate field `speech`"},
        {R"({"llm":[]})", "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(Stored::from_json(c.text)), c.error) << c.text;
    // Within one map a key given twice keeps its last value.
    EXPECT_EQ(Stored::from_json(R"({"speech":{"a":"1","a":"2"}})")->speech.at("a"), "2");
    // Blank text is not an empty document, and anything but white space after the closing brace
    // refuses the whole text. Only the failure is checked here, not its message.
    for (const char* bad : {"", "   ", R"({} x)"}) EXPECT_FALSE(Stored::from_json(bad)) << bad;
}
