// kelvary-seed as the front end's checks run it: meetings as JSON on
// standard input, into a fresh data folder.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process/process.h"
#include "support/testing/files.h"

namespace {

using namespace std::chrono_literals;
namespace sp = support::process;

// A status of -1 stays when the program could not be started or did not finish in time, so it
// cannot be taken for an exit code of 0 or 1.
struct SeedRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Writes `input` to the child's standard input and collects both outputs, with one minute for the
// whole exchange. The data folder is created first, and an existing one is kept, so a second run
// can build on the first.
SeedRun run_seed(const std::filesystem::path& data, const std::string& input) {
    std::filesystem::create_directories(data);
    sp::Command command{.program = KELVARY_SEED_PATH, .args = {"--data", data.string()}};
    command.in = sp::Stdio::pipe;
    command.err = sp::Stdio::pipe;
    auto child = sp::Child::spawn(command);
    if (!child) return {};
    auto done = child->communicate(sp::Deadline::after(60s), {}, input);
    if (!done) return {};
    return {done->status.code, done->out, done->err};
}

// A meeting whose minutes hold one actions block with these item ids.
std::string seeded_meeting(const std::string& id, const std::vector<std::string>& action_ids) {
    // The ids go into the JSON as they are, so they must need no escaping. No ids at all give an
    // empty items list.
    std::string items;
    for (const auto& a : action_ids) {
        if (!items.empty()) items += ",";
        items += R"({"id":")" + a + R"(","text":"写发布说明 )" + a + R"(","owner":null,"due":null,"done":false,"refs":[]})";
    }
    return R"({"id":")" + id + R"(","title":"周会","startedAt":1767225600000,"status":"ready","minutes":{"id":"","meetingId":")" + id +
           R"(","createdAt":1767225600000,"model":"scripted","effort":null,"title":"周会","tldr":"","keywords":[],"blocks":[{"id":"b-)" +
           id + R"(","type":"actions","items":[)" + items + R"(]}],"edited":false}})";
}

// The messages are compared whole, as they must name the meetings and the id. A repeat inside one
// meeting is worded differently from one shared by two.
TEST(Seed, SaysWhichActionItemIdIsRepeated) {
    const struct {
        const char* name;
        std::string input;
        int status;
        std::string err;
    } cases[] = {
        {"distinct ids", "[" + seeded_meeting("m-1", {"a-1", "a-2"}) + "," + seeded_meeting("m-2", {"a-3"}) + "]", 0, ""},
        {"two meetings share an id", "[" + seeded_meeting("m-1", {"a-1", "a-2"}) + "," + seeded_meeting("m-2", {"a-2"}) + "]", 1,
         "kelvary-seed: meetings m-1 and m-2 share the action item id a-2 (action item ids must be unique across meetings)\n"},
        {"one meeting repeats an id", "[" + seeded_meeting("m-1", {"a-1", "a-1"}) + "]", 1,
         "kelvary-seed: meeting m-1 has the action item id a-1 twice\n"},
    };
    for (const auto& c : cases) {
        support::testing::TempDir tmp;
        const SeedRun run = run_seed(tmp / "data", c.input);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_EQ(run.err, c.err) << c.name;
        if (c.status == 0) {
            // Standard output is the number of meetings stored, here m-1 and m-2.
            EXPECT_EQ(run.out, "2\n") << c.name;
        }
    }
}

TEST(Seed, ADatabaseFailureNamesItsCause) {
    support::testing::TempDir tmp;
    // This run has to succeed, as it puts a-1 into the database. The second input has no repeat
    // within itself, so only the stored row can clash with it.
    ASSERT_EQ(run_seed(tmp / "data", "[" + seeded_meeting("m-1", {"a-1"}) + "]").status, 0);
    // The same action item again in a later run: the store refuses it.
    const SeedRun again = run_seed(tmp / "data", "[" + seeded_meeting("m-2", {"a-1"}) + "]");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("UNIQUE constraint failed"), std::string::npos) << again.err;
}

}  // namespace
