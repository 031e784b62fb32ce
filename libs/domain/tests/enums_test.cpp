/*
 * Runs one set of checks over enums from several domain areas, with the name table
 * json::Enum<E>::names as the reference. The template helper derives its expected text and
 * messages from that table, so it can't notice a name that is wrong in the table itself. The last
 * test compares some names and messages with literals and covers the object form in more detail.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/ask/enums.h"
#include "domain/assist/enums.h"
#include "domain/jobs/enums.h"
#include "domain/json/read.h"
#include "domain/meeting/enums.h"
#include "domain/settings/enums.h"

namespace json = domain::json;

namespace {

// Gives an empty string on success, so one comparison can check either acceptance or the exact
// message. The value read is dropped; checks that need it call the readers directly. E can't be
// deduced from the argument and has to be named in the call.
template <class E>
std::string value_read_error(const nlohmann::json& v) {
    auto r = json::read_value<E>(v);
    return r ? std::string() : r.error().message;
}

// Relies on the enumerators being numbered from 0 without gaps, in the order of the name table:
// index i is cast to E and names[i] is its expected text.
template <class E>
void expect_round_trip_and_refusals() {
    const auto& names = json::Enum<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const E value = static_cast<E>(i);
        const std::string text = json::write_text(value);
        EXPECT_EQ(text, "\"" + std::string(names[i]) + "\"");
        auto back = json::read_text<E>(text);
        // ASSERT returns from this helper alone, so the calling test still goes on to its next
        // enum.
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, value);
        // The one-member object form reads the same.
        EXPECT_EQ(value_read_error<E>(nlohmann::json{{std::string(names[i]), nullptr}}), "") << names[i];
        // Exact names only.
        std::string upper(names[i]);
        // The name has to start with a lowercase letter; otherwise this copy would equal the valid
        // name and the refusal below would fail.
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        // For queued the refused spellings are "Queued", " queued" and "queued ".
        for (const std::string& bad : {upper, " " + std::string(names[i]), std::string(names[i]) + " "}) {
            EXPECT_EQ(value_read_error<E>(bad), "unknown variant `" + bad + "`, expected " + json::one_of(names)) << bad;
        }
    }
    // A number and null fail by type. An empty object passes the type check, since a map is
    // allowed, and fails for not having exactly one key.
    EXPECT_EQ(value_read_error<E>(3), "invalid type: integer `3`, expected string or map");
    EXPECT_EQ(value_read_error<E>(nullptr), "invalid type: null, expected string or map");
    EXPECT_EQ(value_read_error<E>(nlohmann::json::object()), "invalid value: map, expected map with a single key");
}

}  // namespace

// An enum is covered once it has a line here, and it needs a json::Enum name table for the helper
// to compile.
TEST(Enumerations, EveryNameRoundTripsAndOnlyExactNamesRead) {
    expect_round_trip_and_refusals<domain::ask::Role>();
    expect_round_trip_and_refusals<domain::ask::MessageState>();
    expect_round_trip_and_refusals<domain::jobs::JobKind>();
    expect_round_trip_and_refusals<domain::jobs::JobState>();
    expect_round_trip_and_refusals<domain::assist::ProposalStatus>();
    expect_round_trip_and_refusals<domain::assist::ChangeSetStatus>();
    expect_round_trip_and_refusals<domain::meeting::MeetingStatus>();
    expect_round_trip_and_refusals<domain::meeting::MeetingSource>();
    expect_round_trip_and_refusals<domain::meeting::MatchField>();
    expect_round_trip_and_refusals<domain::settings::LlmProtocol>();
    expect_round_trip_and_refusals<domain::settings::CliTool>();
    expect_round_trip_and_refusals<domain::settings::Appearance>();
    expect_round_trip_and_refusals<domain::settings::SpeechEngine>();
}

TEST(Enumerations, Particulars) {
    using domain::assist::ChangeSetStatus;
    using domain::jobs::JobKind;
    // Ties a literal name to its enumerator, whereas the helper goes by position.
    EXPECT_EQ(json::read_value<JobKind>("modelDownload").value(), JobKind::model_download);
    EXPECT_EQ(value_read_error<JobKind>("downloadModel"),
              "unknown variant `downloadModel`, expected one of `import`, `transcribe`, `summarize`, `modelDownload`");
    EXPECT_EQ(json::read_value<ChangeSetStatus>(nlohmann::json{{"ready", nullptr}}).value(), ChangeSetStatus::ready);
    // In the object form the member's value must be null. Two members are refused even though both
    // hold null.
    EXPECT_EQ(value_read_error<ChangeSetStatus>(nlohmann::json{{"ready", 1}}), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(value_read_error<ChangeSetStatus>(nlohmann::json{{"ready", nullptr}, {"done", nullptr}}),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(value_read_error<domain::meeting::MeetingSource>("manual"),
              "unknown variant `manual`, expected `recorded` or `imported`");
    EXPECT_EQ(value_read_error<domain::settings::SpeechEngine>("apple"), "unknown variant `apple`, expected `local` or `cloud`");
    // An empty object as the member's value counts as null only among buffered members.
    auto node = json::parse_node(R"({"ready":{}})");
    // The same node is accepted or refused depending on the source given in the context, so a
    // caller must pass the one that matches where its node came from.
    EXPECT_TRUE(json::Codec<ChangeSetStatus>::read(*node, json::Ctx({}, json::Source::buffered)));
    EXPECT_FALSE(json::Codec<ChangeSetStatus>::read(*node, json::Ctx({}, json::Source::value)));
}
