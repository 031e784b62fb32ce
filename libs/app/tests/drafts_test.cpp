/*
 * Drafts are held by meeting, at most one for each, and these tests check that storing replaces,
 * clearing stays within one meeting, and a reader can run beside a writer. A small local draft
 * type stands in as the template argument, compared field by field.
 */
#include "app/core/drafts.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct StoredDraft {
    std::string id;
    std::string meeting_id;
    std::vector<std::string> blocks;
    bool operator==(const StoredDraft&) const = default;
};

using Drafts = app::core::BasicDrafts<StoredDraft>;

}  // namespace

TEST(Drafts, OneDraftPerMeetingReplacedBySet) {
    Drafts drafts;
    drafts.set({"v1", "A", {}});
    drafts.set({"v2", "B", {"b1"}});
    // The whole draft is replaced, not merged, and the one for "B" is unaffected.
    drafts.set({"v1", "A", {"b1", "b2"}});
    EXPECT_EQ(drafts.get("A"), (StoredDraft{"v1", "A", {"b1", "b2"}}));
    EXPECT_EQ(drafts.get("B"), (StoredDraft{"v2", "B", {"b1"}}));
    EXPECT_EQ(drafts.get("C"), std::nullopt);
}

TEST(Drafts, ClearingAMeetingLeavesTheOthers) {
    Drafts drafts;
    drafts.set({"v1", "A", {}});
    drafts.set({"v2", "B", {}});
    drafts.clear("A");
    drafts.clear("A");        // nothing there: no error
    drafts.clear("unknown");
    EXPECT_EQ(drafts.get("A"), std::nullopt);
    EXPECT_TRUE(drafts.get("B").has_value());
}

TEST(Drafts, WriterAndReadersOnSeveralThreads) {
    Drafts drafts;
    std::thread writer([&] {
        StoredDraft d{"v", "A", {}};
        for (int i = 0; i < 200; ++i) {
            d.blocks.push_back(std::to_string(i));
            drafts.set(d);
        }
    });
    std::size_t last = 0;
    // Reads may come before the first write, hence the check for a value. The final count of 200
    // is certain only after the join.
    for (int i = 0; i < 200; ++i) {
        if (auto d = drafts.get("A")) {
            EXPECT_GE(d->blocks.size(), last);  // a reader never sees a draft shrink
            last = d->blocks.size();
        }
    }
    writer.join();
    EXPECT_EQ(drafts.get("A")->blocks.size(), 200u);
}
