/*
 * Exercises find, which takes a list of optional texts and gives the first meeting link in them,
 * or nullopt. The first three tests are tables whose rows go one by one through in, so each row
 * covers spotting a URL in the text, trimming it and matching its host and path. The fourth passes
 * several texts at once to settle which link wins. The last looks at the data behind the matching,
 * the service table and the redirect host.
 */
#include <gtest/gtest.h>

#include "Support/MeetingLink.h"

namespace helper::meeting_link {
namespace {

// The link is compared as an exact string, so a row also checks where the link starts and ends. A
// nullopt link means that the text must give no result.
struct Case {
    std::string text;
    std::optional<std::string> link;
};

// One text searched on its own.
std::optional<std::string> in(const std::string& text) {
    // A list of one text, so no other text can supply the link. The result is an owning string and
    // outlives this local array.
    const std::optional<std::string> texts[] = {text};
    return find(texts);
}

TEST(MeetingLink, FindsTheJoinLinkOfEachServiceInFreeText) {
    // Meet codes are matched to their end: a closing slash or a capital letter refuses the link,
    // while both abc-defg-hij and abcd-efgh-ijk pass, so the first group is not fixed at three
    // letters. The Feishu rows accept the vc and meetings hosts but not www, so that domain is not
    // open to every subdomain.
    const std::vector<Case> cases = {
        // Zoom: main, alternative, China and government domains, subdomains.
        {"加入会议 https://zoom.us/j/123456789?pwd=abc", "https://zoom.us/j/123456789?pwd=abc"},
        {"https://us02web.zoom.us/j/85512345678", "https://us02web.zoom.us/j/85512345678"},
        {"https://acme.zoom.com/my/alice", "https://acme.zoom.com/my/alice"},
        {"https://zoom.com.cn/j/987654321", "https://zoom.com.cn/j/987654321"},
        {"https://agency.zoomgov.com/w/1610001234", "https://agency.zoomgov.com/w/1610001234"},
        {"https://zoom.us/wc/123/join", "https://zoom.us/wc/123/join"},
        {"https://zoom.us/j/", std::nullopt},
        {"https://zoom.us/download", std::nullopt},
        {"https://notzoom.us/j/123", std::nullopt},
        {"https://ZOOM.US/j/123", "https://ZOOM.US/j/123"},
        {"https://zoom.us/J/123", std::nullopt},
        // Microsoft Teams: work, personal and the newer cloud domain.
        {"https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc%40thread.v2/0?context=%7b%7d",
         "https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc%40thread.v2/0?context=%7b%7d"},
        {"https://teams.live.com/meet/9876543210", "https://teams.live.com/meet/9876543210"},
        {"https://teams.cloud.microsoft/meet/123?p=x", "https://teams.cloud.microsoft/meet/123?p=x"},
        {"https://teams.microsoft.com/l/meetup-join/", std::nullopt},
        {"https://teams.microsoft.com/l/channel/19%3a", std::nullopt},
        // Google Meet codes.
        {"https://meet.google.com/abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
        {"https://meet.google.com/abcd-efgh-ijk", "https://meet.google.com/abcd-efgh-ijk"},
        {"https://meet.google.com/abc-defg-hij/", std::nullopt},
        {"https://meet.google.com/ABC-defg-hij", std::nullopt},
        {"https://meet.google.com/lookup/abc123", "https://meet.google.com/lookup/abc123"},
        {"https://meet.google.com/lookup/", std::nullopt},
        {"https://meet.google.com/", std::nullopt},
        // Tencent Meeting and VooV Meeting.
        {"https://meeting.tencent.com/dm/AbCdEf12", "https://meeting.tencent.com/dm/AbCdEf12"},
        {"https://voovmeeting.com/dm/xyz", "https://voovmeeting.com/dm/xyz"},
        {"https://meeting.tencent.com/p/123", "https://meeting.tencent.com/p/123"},
        {"https://meeting.tencent.com/download", std::nullopt},
        // Feishu and Lark.
        {"https://vc.feishu.cn/j/123456789", "https://vc.feishu.cn/j/123456789"},
        {"https://meetings.feishu.cn/s/abc", "https://meetings.feishu.cn/s/abc"},
        {"https://vc.larksuite.com/j/987", "https://vc.larksuite.com/j/987"},
        {"https://meetings.larksuite.com/s/x", "https://meetings.larksuite.com/s/x"},
        {"https://www.feishu.cn/j/123", std::nullopt},
        // Webex: "/j.php" anywhere, else its prefixes.
        {"https://acme.webex.com/acme/j.php?MTID=m123", "https://acme.webex.com/acme/j.php?MTID=m123"},
        {"https://acme.webex.com/x/j.php/more", "https://acme.webex.com/x/j.php/more"},
        {"https://acme.webex.com/meet/alice", "https://acme.webex.com/meet/alice"},
        {"https://acme.webex.com.cn/join/bob", "https://acme.webex.com.cn/join/bob"},
        {"https://acme.webex.com/webappng/sites/acme/meeting/info/1",
         "https://acme.webex.com/webappng/sites/acme/meeting/info/1"},
        {"https://www.webex.com/downloads.html", std::nullopt},
        // DingTalk: any path longer than "/".
        {"https://meeting.dingtalk.com/j/abc123", "https://meeting.dingtalk.com/j/abc123"},
        {"https://meeting.dingtalk.com/", std::nullopt},
        {"https://meeting.dingtalk.com", std::nullopt},
        // Not a meeting service, or not a candidate.
        {"https://example.com/j/123", std::nullopt},
        {"HTTPS://zoom.us/j/123", std::nullopt},
        {"zoom.us/j/123", std::nullopt},
        {"", std::nullopt},
    };
    // A failed row prints its text and the loop goes on, so one run shows every broken row.
    for (const auto& c : cases) EXPECT_EQ(in(c.text), c.link) << c.text;
}

// Two different cuts are at work. Full-width punctuation, an ideographic space, a quote mark or an
// angle bracket ends the link where it stands, even with more text right behind it. ASCII
// punctuation is dropped only from the tail: /j/8!?;:]} loses its last six characters and becomes
// /j/8, while the question mark before pwd=x stays because the query follows it.
TEST(MeetingLink, PunctuationAndFullWidthTextAroundALinkStayOutside) {
    // The row with &amp; needs both decoding and trimming: ?pwd=x&amp;uname=y&amp; becomes
    // ?pwd=x&uname=y&, and then the loose ampersand at the end goes.
    const std::vector<Case> cases = {
        {"会议链接：https://zoom.us/j/123456789，请准时参加。", "https://zoom.us/j/123456789"},
        {"点击https://zoom.us/j/123456789。谢谢", "https://zoom.us/j/123456789"},
        {"（https://meet.google.com/abc-defg-hij）", "https://meet.google.com/abc-defg-hij"},
        {"【腾讯会议】https://meeting.tencent.com/dm/AbC【会议号】", "https://meeting.tencent.com/dm/AbC"},
        {"「https://vc.feishu.cn/j/1」", "https://vc.feishu.cn/j/1"},
        {"https://zoom.us/j/1；https://zoom.us/j/2", "https://zoom.us/j/1"},
        {"Join: https://zoom.us/j/123456789.", "https://zoom.us/j/123456789"},
        {"(https://zoom.us/j/123456789), then", "https://zoom.us/j/123456789"},
        {"see https://zoom.us/j/123?pwd=x&amp;uname=y&amp;", "https://zoom.us/j/123?pwd=x&uname=y"},
        {"<a href=\"https://zoom.us/j/42\">加入</a>", "https://zoom.us/j/42"},
        {"链接\u3000https://zoom.us/j/7\u3000密码 123", "https://zoom.us/j/7"},
        {"https://zoom.us/j/8!?;:]}", "https://zoom.us/j/8"},
    };
    for (const auto& c : cases) EXPECT_EQ(in(c.text), c.link) << c.text;
}

// The url parameter is decoded exactly once per redirect. In the first row %253a becomes %3a and
// must stay so, because that is how the Teams link itself is written; a second decoding would turn
// it into a colon. The data and reserved parameters belong to the redirect and are left out, while
// an encoded %26x%3D1 is part of the target and comes back as &x=1.
TEST(MeetingLink, SafeLinksAreUnwrappedToTheirTarget) {
    // In the nested row the inner address is encoded twice, so each unwrapping takes off one
    // layer: %253A, then %3A, then a colon. The unwrapped target must still be a meeting link
    // itself, and if it is not, the search continues with the next URL in the same text.
    const std::vector<Case> cases = {
        {"https://nam12.safelinks.protection.outlook.com/?url=https%3A%2F%2Fteams.microsoft.com%2Fl%2Fmeetup-join%"
         "2F19%253ameeting_x%2540thread.v2%2F0&data=05%7C01&reserved=0",
         "https://teams.microsoft.com/l/meetup-join/19%3ameeting_x%40thread.v2/0"},
        {"<https://eur01.safelinks.protection.outlook.com/?url=https%3A%2F%2Fzoom.us%2Fj%2F123%3Fpwd%3Dab%26x%3D1"
         "&amp;data=05%7C02>",
         "https://zoom.us/j/123?pwd=ab&x=1"},
        // A redirect inside a redirect.
        {"https://a.safelinks.protection.outlook.com/?url=https%3A%2F%2Fb.safelinks.protection.outlook.com%2F%3Furl%"
         "3Dhttps%253A%252F%252Fmeet.google.com%252Fabc-defg-hij",
         "https://meet.google.com/abc-defg-hij"},
        // Pointing elsewhere, or with no target: nothing, and the search goes on.
        {"https://nam12.safelinks.protection.outlook.com/?url=https%3A%2F%2Fexample.com%2F", std::nullopt},
        {"https://nam12.safelinks.protection.outlook.com/?data=1 https://zoom.us/j/5", "https://zoom.us/j/5"},
        {"https://nam12.safelinks.protection.outlook.com/?url https://zoom.us/j/6", "https://zoom.us/j/6"},
        {"https://nam12.safelinks.protection.outlook.com/?url=https%3A%2F%2Fexample.com%2F https://zoom.us/j/9",
         "https://zoom.us/j/9"},
    };
    for (const auto& c : cases) EXPECT_EQ(in(c.text), c.link) << c.text;
}

// The order of the texts decides first, then the position within a text. Which service a link
// belongs to gives it no priority.
TEST(MeetingLink, TheLeftmostLinkOfTheEarliestTextWins) {
    using Texts = std::vector<std::optional<std::string>>;
    // The named parameter type lets each call below pass a braced list, which becomes a vector
    // that lives until find returns.
    const auto find_in = [](const Texts& texts) { return find(texts); };
    EXPECT_EQ(find_in({std::nullopt, std::string("见 https://zoom.us/j/2"), std::string("https://zoom.us/j/3")}),
              "https://zoom.us/j/2");
    // A URL of no known service and a text without any URL are both passed over, so the third text
    // supplies the link.
    EXPECT_EQ(find_in({std::string("https://example.com"), std::string("无链接"), std::string("https://zoom.us/j/3")}),
              "https://zoom.us/j/3");
    EXPECT_EQ(find_in({std::string("https://meet.google.com/abc-defg-hij https://zoom.us/j/1")}),
              "https://meet.google.com/abc-defg-hij");
    // An empty list and a list holding only an absent text are ordinary input and give nullopt.
    EXPECT_EQ(find_in({}), std::nullopt);
    EXPECT_EQ(find_in({std::nullopt}), std::nullopt);
}

// Comparing the whole vector checks the number of services, their order and each host count
// together, so adding a host or moving a service means changing this list too.
TEST(MeetingLink, TheServiceTableHasTheSevenServicesWithTheirHostCounts) {
    std::vector<std::size_t> counts;
    for (const auto& service : services()) counts.push_back(service.hosts.size());
    EXPECT_EQ(counts, (std::vector<std::size_t>{4, 3, 1, 2, 4, 2, 1}));
    // The redirect host used in the rows above, safelinks.protection.outlook.com, has
    // 9+1+10+1+7+1+3 = 32 characters when counted without a leading dot.
    EXPECT_EQ(safe_links_host.size(), 32u);
}

}  // namespace
}  // namespace helper::meeting_link
