/*
 * Checks the tray's three parts: the text made from a recording time, the two drawn glyphs, and
 * the display that turns live recording states into icon calls. The display test feeds states to a
 * Display over a fake icon and compares the ordered list of calls it received, so a call too many
 * fails as surely as one left out.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tray.h"

namespace shell::tray {
namespace {

TEST(Tray, TheTitleIsTheRecordingTime) {
    // Time is cut down to whole seconds, not rounded: 999 ms still reads 00:00. Hours appear only
    // from 3600000 ms on and are not padded, while 425000 ms is 425 s, so 07:05.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "00:00"},         {999, "00:00"},         {425000, "07:05"},       {3599999, "59:59"},
        {3600000, "1:00:00"}, {3723000, "1:02:03"},   {36000000 * 3ull, "30:00:00"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(time_text(ms), text) << ms;
}

TEST(Tray, TheGlyphsAreSquarePicturesThatDiffer) {
    for (const Pixmap& p : {idle_icon(), recording_icon()}) {
        EXPECT_EQ(p.size, 44);
        // Four bytes a pixel: 44 * 44 * 4 = 7744. The alpha byte comes first in each group, so the
        // loop steps by 4 and reads index i.
        EXPECT_EQ(p.argb.size(), 7744u);
        std::size_t opaque = 0, clear = 0;
        for (std::size_t i = 0; i < p.argb.size(); i += 4) {
            opaque += p.argb[i] == 255;
            clear += p.argb[i] == 0;
        }
        EXPECT_GT(opaque, 50u);
        EXPECT_GT(clear, 500u);
    }
    EXPECT_NE(idle_icon().argb, recording_icon().argb);
    // The recording glyph's centre dot is set, and its ring is clear.
    const auto alpha = [](const Pixmap& p, int x, int y) { return p.argb[(y * 44 + x) * 4]; };
    EXPECT_EQ(alpha(recording_icon(), 22, 22), 255);
    EXPECT_EQ(alpha(recording_icon(), 22 + 9, 22), 0);
    EXPECT_EQ(alpha(recording_icon(), 22 + 14, 22), 255);
}

// Logs the calls in order, with "-" for an absent title. With fail set a call is still logged but
// returns false, which shows what Display does after a refusal.
struct Recorded : Icon {
    std::vector<std::string> calls;
    bool fail = false;
    bool set_title(const std::optional<std::string>& title) override {
        calls.push_back("title " + title.value_or("-"));
        return !fail;
    }
    bool set_recording(bool recording) override {
        calls.push_back(recording ? "recording glyph" : "idle glyph");
        return !fail;
    }
};

domain::recording::Live live(std::uint32_t ms, domain::recording::Phase phase = domain::recording::Phase::recording) {
    domain::recording::Live l;
    l.meeting_id = "m";
    l.elapsed_ms = ms;
    l.phase = phase;
    return l;
}

TEST(Tray, TheIconChangesOnlyWhenWhatItShowsChanges) {
    using domain::recording::Phase;
    auto icon = std::make_shared<Recorded>();
    Display display(icon);
    display.update(std::nullopt);  // as built: nothing to change
    EXPECT_TRUE(icon->calls.empty());
    display.update(live(425000));
    display.update(live(425999));  // the same second
    // Pausing and saving keep the recording glyph, so just the title changes here.
    display.update(live(426000, Phase::paused));
    display.update(live(427000, Phase::saving));
    display.update(std::nullopt);
    display.update(std::nullopt);
    const std::vector<std::string> expected{"title 07:05", "recording glyph", "title 07:06", "title 07:07",
                                            "title -", "idle glyph"};
    EXPECT_EQ(icon->calls, expected);

    // A failed title skips the glyph; the values count as shown all the same.
    auto failing = std::make_shared<Recorded>();
    failing->fail = true;
    Display broken(failing);
    broken.update(live(1000));
    // 1500 ms also reads 00:01, so the failed title is not tried again.
    broken.update(live(1500));
    EXPECT_EQ(failing->calls, std::vector<std::string>{"title 00:01"});
}

}  // namespace
}  // namespace shell::tray
