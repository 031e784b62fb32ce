#include "domain/event/event.h"

#include <gtest/gtest.h>

using domain::event::ServerEvent;

TEST(ServerEvent, KindsWriteTheirTagFirstThenTheirKeys) {
    const std::string id = "0190d6a4-0000-7000-8000-000000000001";
    struct Case {
        ServerEvent event;
        std::string json;
    };
    const Case cases[] = {
        {{ServerEvent::Hello{}}, R"({"type":"hello"})"},
        {{ServerEvent::FoldersChanged{}}, R"({"type":"foldersChanged"})"},
        {{ServerEvent::SettingsChanged{}}, R"({"type":"settingsChanged"})"},
        {{ServerEvent::ModelsChanged{}}, R"({"type":"modelsChanged"})"},
        {{ServerEvent::CalendarChanged{}}, R"({"type":"calendarChanged"})"},
        {{ServerEvent::MeetingChanged{id}}, R"({"type":"meetingChanged","meetingId":")" + id + "\"}"},
        {{ServerEvent::MeetingRemoved{id}}, R"({"type":"meetingRemoved","meetingId":")" + id + "\"}"},
        {{ServerEvent::JobRemoved{"j"}}, R"({"type":"jobRemoved","jobId":"j"})"},
        {{ServerEvent::MinutesStarted{"m"}}, R"({"type":"minutesStarted","meetingId":"m"})"},
        {{ServerEvent::MinutesHead{"m", "周会", "要点", {}}},
         R"({"type":"minutesHead","meetingId":"m","title":"周会","tldr":"要点","keywords":[]})"},
        {{ServerEvent::MinutesHead{"m", "t", "d", {"预算", "排期"}}},
         R"({"type":"minutesHead","meetingId":"m","title":"t","tldr":"d","keywords":["预算","排期"]})"},
        {{ServerEvent::AskReasoning{"t", "m", "想一想"}},
         R"({"type":"askReasoning","threadId":"t","messageId":"m","text":"想一想"})"},
        {{ServerEvent::AskDelta{"t", "m", "第一行\n\"引号\""}},
         R"({"type":"askDelta","threadId":"t","messageId":"m","text":"第一行\n\"引号\""})"},
        {{ServerEvent::AskPredicted{"t", "m", "下一步做什么？"}},
         R"({"type":"askPredicted","threadId":"t","messageId":"m","question":"下一步做什么？"})"},
        {{ServerEvent::ChangeSetChanged{"m", "c"}}, R"({"type":"changeSetChanged","meetingId":"m","changeSetId":"c"})"},
        {{ServerEvent::AskSearched{"t", "m", {}}}, R"({"type":"askSearched","threadId":"t","messageId":"m","meetings":[]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.event.to_json(), c.json);
        EXPECT_EQ(c.event.to_json().find('\n'), std::string::npos);
        EXPECT_TRUE(c.json.starts_with(R"({"type":")" + std::string(c.event.type()) + "\"")) << c.json;
    }
}

TEST(ServerEvent, NestedRecordsUseTheirOwnWriters) {
    const domain::ask::Citation citation{"m1", "周会", 3, 1500, "张三", "我们先看预算"};
    const ServerEvent cited{ServerEvent::AskCited{"t", "x", citation}};
    EXPECT_EQ(cited.to_json(),
              R"({"type":"askCited","threadId":"t","messageId":"x","citation":)" + citation.to_json() + "}");

    const domain::ask::SearchedMeeting meeting{"m1", "周会"};
    const ServerEvent searched{ServerEvent::AskSearched{"t", "x", {meeting, meeting}}};
    EXPECT_EQ(searched.to_json(), R"({"type":"askSearched","threadId":"t","messageId":"x","meetings":[)" +
                                      meeting.to_json() + "," + meeting.to_json() + "]}");

    const domain::ask::AskStep step{domain::ask::AskStep::Search{"预算", 2}};
    const ServerEvent stepped{ServerEvent::AskStep{"t", "x", step}};
    EXPECT_EQ(stepped.to_json(), R"({"type":"askStep","threadId":"t","messageId":"x","step":)" + step.to_json() + "}");
}

TEST(ServerEvent, MinutesBlockCarriesTheBlockObject) {
    const domain::minutes::Block block{"b1", {domain::minutes::BlockContent::Conclusions{}}};
    std::string expected_block;
    block.to_json(expected_block);
    const ServerEvent event{ServerEvent::MinutesBlock{"m1", block}};
    EXPECT_EQ(event.to_json(), R"({"type":"minutesBlock","meetingId":"m1","block":)" + expected_block + "}");
}
