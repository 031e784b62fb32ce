#include <gtest/gtest.h>

#include "domain/secrets/stored.h"

using domain::secrets::ServiceKey;
using domain::secrets::Stored;

TEST(SecretsDocument, WrittenPrettyWithTheOlderMapsOnlyWhenTheyHoldEntries) {
    EXPECT_EQ(Stored{}.to_json_pretty(), "{\n  \"service_keys\": {},\n  \"speech\": {}\n}");

    Stored s;
    s.llm["https://a"] = "k1";
    s.service_keys["beta"] = ServiceKey{"https://b", "kb"};
    s.service_keys["alpha"] = ServiceKey{"https://a", "ka"};
    s.speech["https://s"] = "ks";
    EXPECT_EQ(s.to_json_pretty(),
              "{\n"
              "  \"llm\": {\n    \"https://a\": \"k1\"\n  },\n"
              "  \"service_keys\": {\n"
              "    \"alpha\": {\n      \"address\": \"https://a\",\n      \"key\": \"ka\"\n    },\n"
              "    \"beta\": {\n      \"address\": \"https://b\",\n      \"key\": \"kb\"\n    }\n"
              "  },\n"
              "  \"speech\": {\n    \"https://s\": \"ks\"\n  }\n"
              "}");
    auto back = Stored::from_json(s.to_json_pretty());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
}

TEST(SecretsDocument, ReadingRules) {
    struct Case {
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {R"({})", true},
        {R"({"service_keys":{},"other":[1,2]})", true},
        {R"({"llm":{}})", true},
        {R"({"speech":{"a":"1","a":"2"}})", true},  // a repeated key keeps the last
        {R"({"service_keys":{"id":{"address":"a","key":"k","extra":1}}})", true},
        {"  {}  \n", true},
        {R"({"speech":{},"speech":{}})", false},
        {R"({"speech":{"a":1}})", false},
        {R"({"service_keys":{"id":{"address":"a"}}})", false},
        {R"({"service_keys":{"id":"k"}})", false},
        {R"({"llm":[]})", false},
        {R"({} x)", false},
        {"", false},
        {"   ", false},
        {R"("text")", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Stored::from_json(c.text).has_value(), c.readable) << c.text;
    EXPECT_EQ(Stored::from_json(R"({"speech":{"a":"1","a":"2"}})")->speech.at("a"), "2");
    EXPECT_EQ(Stored::from_json("null").error().message, "invalid type: null, expected struct Stored at line 1 column 4");
}
