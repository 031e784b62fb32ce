/*
 * Checks the exact JSON that ServerEvent::to_json writes: the type tag first, then the keys of
 * that kind in a fixed order, on a single line. Events are only written here, not read back. The
 * earlier tests use short ids and build the expected text of nested records with those records'
 * own writers. The later ones spell nested JSON out in full, start from shared builder functions
 * for a job, a live recording and a message, and track which kinds have been covered.
 */
#include "domain/event/event.h"

#include <gtest/gtest.h>

using domain::event::ServerEvent;

TEST(ServerEvent, KindsWriteTheirTagFirstThenTheirKeys) {
    // Ids are written as plain text, which is why short ones such as "j" and "m" serve as well as
    // this one in the rows below.
    const std::string id = "0190d6a4-0000-7000-8000-000000000001";
    struct Case {
        ServerEvent event;
        std::string json;
    };
    // The expected texts are raw strings, where \n is a backslash and an n. The askDelta event
    // itself holds a real line feed and real quotes, so that row checks the escaping.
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
        // A line feed inside a text must come out escaped; a raw one would break an event in two
        // for a reader that splits its input by lines.
        EXPECT_EQ(c.event.to_json().find('\n'), std::string::npos);
        // type() must agree with the written tag. The closing quote belongs to the prefix, since
        // without it a shortened name such as ask would also match askDelta.
        EXPECT_TRUE(c.json.starts_with(R"({"type":")" + std::string(c.event.type()) + "\"")) << c.json;
    }
}

// The expected text calls the nested record's own to_json, so a change in that record's format
// doesn't fail this test. What it checks is that the event embeds the text unchanged under the
// right key.
TEST(ServerEvent, NestedRecordsUseTheirOwnWriters) {
    const domain::ask::Citation citation{"m1", "周会", 3, 1500, "张三", "我们先看预算"};
    const ServerEvent cited{ServerEvent::AskCited{"t", "x", citation}};
    EXPECT_EQ(cited.to_json(),
              R"({"type":"askCited","threadId":"t","messageId":"x","citation":)" + citation.to_json() + "}");

    const domain::ask::SearchedMeeting meeting{"m1", "周会"};
    // The same meeting is listed twice, which shows the comma between elements and that repeats
    // are kept.
    const ServerEvent searched{ServerEvent::AskSearched{"t", "x", {meeting, meeting}}};
    EXPECT_EQ(searched.to_json(), R"({"type":"askSearched","threadId":"t","messageId":"x","meetings":[)" +
                                      meeting.to_json() + "," + meeting.to_json() + "]}");

    const domain::ask::AskStep step{domain::ask::AskStep::Search{"预算", 2}};
    // Two types share a name here: ServerEvent::AskStep is the kind of event, and
    // domain::ask::AskStep is the record it carries.
    const ServerEvent stepped{ServerEvent::AskStep{"t", "x", step}};
    EXPECT_EQ(stepped.to_json(), R"({"type":"askStep","threadId":"t","messageId":"x","step":)" + step.to_json() + "}");
}

TEST(ServerEvent, MinutesBlockCarriesTheBlockObject) {
    const domain::minutes::Block block{"b1", {domain::minutes::BlockContent::Conclusions{}}};
    std::string expected_block;
    // The block writes into a string it is given instead of returning one, so an empty target is
    // set up first.
    block.to_json(expected_block);
    const ServerEvent event{ServerEvent::MinutesBlock{"m1", block}};
    EXPECT_EQ(event.to_json(), R"({"type":"minutesBlock","meetingId":"m1","block":)" + expected_block + "}");
}
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace domain;
using E = event::ServerEvent;

// The three ids differ in their last character, so an id written under the wrong key fails the
// comparison. M serves as meeting id, T as thread id, and X as message, job and change set id.
constexpr const char* M = "0190a6b2-7c1d-7e3f-8a4b-5c6d7e8f9a0b";
constexpr const char* T = "0190a6b2-7c1d-7e3f-8a4b-5c6d7e8f9a0c";
constexpr const char* X = "0190a6b2-7c1d-7e3f-8a4b-5c6d7e8f9a0d";

// Fields are filled by position, so a field added in the middle of jobs::Job shifts the values
// here. Model id, progress and error are left empty and must be written as null. The start time is
// too large for 32 bits.
jobs::Job queued_transcription() {
    return {X, jobs::JobKind::transcribe, jobs::JobState::queued, M, std::nullopt, "排队中", std::nullopt,
            std::nullopt, 1700000000000};
}

// The levels 1.0 and 0.25 are exact in binary, so their text doesn't depend on rounding. 1.0 keeps
// its decimal part when written.
recording::Live live() {
    return {M, "周会", recording::Phase::recording, 65000, true, true, 1.0f, 0.25f, std::nullopt, std::nullopt,
            {1000, 2000}};
}

// Sets just the fields a plain question needs and leaves the optional ones and the lists at their
// defaults. The askDone row made from it shows these as null and []. It is also the base for the
// full answer in the next test.
ask::Message bare_question() {
    ask::Message m;
    m.id = X;
    m.thread_id = T;
    m.role = ask::Role::user;
    m.text = "进度如何？";
    m.state = ask::MessageState::done;
    m.created_at = 1700000000001;
    return m;
}

struct EventCase {
    E event;
    std::string text;
};

// Kinds with optional or nested data have two rows where the empty and the filled form differ. An
// event without a recording writes "state":null, while an empty outline is still an object with an
// empty summary, empty lists and a null updatedAt.
TEST(ServerEvent, EveryKindWritesTypeFirstAndEveryKey) {
    // These are std::string copies because a string literal and a const char* can't be joined with
    // +.
    const std::string m = M, t = T, x = X;
    // The counterpart to the bare question: the fields that are null or empty there are filled
    // here. Its state is failed and it has both text and error, so the row also shows that an
    // error doesn't suppress the text or the citations.
    ask::Message answer = bare_question();
    answer.role = ask::Role::assistant;
    answer.text = "已完成";
    answer.state = ask::MessageState::failed;
    answer.error = "超时";
    answer.model = "m1";
    answer.effort = "high";
    answer.duration_ms = 1200;
    answer.reasoning = "想";
    answer.thought_ms = 300;
    answer.citations = {{m, "周会", 3, 4000, "张三", "好的"}};
    answer.searched = {{m, "周会"}};
    answer.steps = {{ask::AskStep::Search{"进度", 2}}};

    // The reverse of the queued job: it has a model id, progress and an error but no meeting id.
    // Between the two, each of these four keys is written once as null and once with a value. The
    // start time of -1 shows that the number is signed.
    jobs::Job failed{x, jobs::JobKind::model_download, jobs::JobState::failed, std::nullopt, "sense", "下载",
                     0.5f, "网络错误", -1};

    // A block's content is not nested under a key of its own: its type and items stand beside the
    // block's id. Speaker 1 is written as a number and an unknown speaker as null. The carriage
    // return in the askDelta row must come out as an escape.
    const std::vector<EventCase> cases = {
        {{E::Hello{}}, R"({"type":"hello"})"},
        {{E::MeetingChanged{m}}, R"({"type":"meetingChanged","meetingId":")" + m + R"("})"},
        {{E::MeetingRemoved{m}}, R"({"type":"meetingRemoved","meetingId":")" + m + R"("})"},
        {{E::FoldersChanged{}}, R"({"type":"foldersChanged"})"},
        {{E::SettingsChanged{}}, R"({"type":"settingsChanged"})"},
        {{E::ModelsChanged{}}, R"({"type":"modelsChanged"})"},
        {{E::CalendarChanged{}}, R"({"type":"calendarChanged"})"},
        {{E::JobChanged{queued_transcription()}},
         R"({"type":"jobChanged","job":{"id":")" + x + R"(","kind":"transcribe","state":"queued","meetingId":")" + m +
             R"(","modelId":null,"stage":"排队中","progress":null,"error":null,"startedAt":1700000000000}})"},
        {{E::JobChanged{failed}},
         R"({"type":"jobChanged","job":{"id":")" + x +
             R"(","kind":"modelDownload","state":"failed","meetingId":null,"modelId":"sense","stage":"下载","progress":0.5,"error":"网络错误","startedAt":-1}})"},
        {{E::JobRemoved{x}}, R"({"type":"jobRemoved","jobId":")" + x + R"("})"},
        {{E::Recording{}}, R"({"type":"recording","state":null})"},
        {{E::Recording{live()}},
         R"({"type":"recording","state":{"meetingId":")" + m +
             R"(","title":"周会","phase":"recording","elapsedMs":65000,"system":true,"mic":true,"systemLevel":1.0,"micLevel":0.25,"autoStopInS":null,"notice":null,"marks":[1000,2000]}})"},
        {{E::LiveLines{}}, R"({"type":"liveLines","lines":[]})"},
        {{E::LiveLines{{{7, std::nullopt, 1500, "大家好"}, {8, 1, 3000, "开始"}}}},
         R"({"type":"liveLines","lines":[{"id":7,"speaker":null,"startMs":1500,"text":"大家好"},{"id":8,"speaker":1,"startMs":3000,"text":"开始"}]})"},
        {{E::LiveOutline{}},
         R"({"type":"liveOutline","outline":{"summary":"","topics":[],"actions":[],"updatedAt":null}})"},
        {{E::LiveOutline{{"概要", {{"预算", {"削减"}, 1500}}, {"发邮件"}, 1700000000000}}},
         R"({"type":"liveOutline","outline":{"summary":"概要","topics":[{"title":"预算","points":["削减"],"startMs":1500}],"actions":["发邮件"],"updatedAt":1700000000000}})"},
        {{E::MinutesStarted{m}}, R"({"type":"minutesStarted","meetingId":")" + m + R"("})"},
        {{E::MinutesHead{m, "周会", "一句话", {}}},
         R"({"type":"minutesHead","meetingId":")" + m + R"(","title":"周会","tldr":"一句话","keywords":[]})"},
        {{E::MinutesBlock{m, {"b1", {minutes::BlockContent::Conclusions{{{"结论", {{3, 4000}}}}}}}}},
         R"({"type":"minutesBlock","meetingId":")" + m +
             R"(","block":{"id":"b1","type":"conclusions","items":[{"text":"结论","refs":[{"segmentId":3,"startMs":4000}]}]}})"},
        {{E::AskReasoning{t, x, "想\n\"一\""}},
         R"({"type":"askReasoning","threadId":")" + t + R"(","messageId":")" + x + R"(","text":"想\n\"一\""})"},
        {{E::AskSearched{t, x, {{m, "周会"}}}},
         R"({"type":"askSearched","threadId":")" + t + R"(","messageId":")" + x + R"(","meetings":[{"meetingId":")" +
             m + R"(","title":"周会"}]})"},
        {{E::AskStep{t, x, {ask::AskStep::Gather{2, 5}}}},
         R"({"type":"askStep","threadId":")" + t + R"(","messageId":")" + x +
             R"(","step":{"type":"gather","meetings":2,"quotes":5}})"},
        {{E::AskDelta{t, x, "答\r"}},
         R"({"type":"askDelta","threadId":")" + t + R"(","messageId":")" + x + R"(","text":"答\r"})"},
        {{E::AskCited{t, x, {m, "周会", 3, 4000, "张三", "好的"}}},
         R"({"type":"askCited","threadId":")" + t + R"(","messageId":")" + x + R"(","citation":{"meetingId":")" + m +
             R"(","meetingTitle":"周会","segmentId":3,"startMs":4000,"speaker":"张三","quote":"好的"}})"},
        {{E::AskDone{bare_question()}},
         R"({"type":"askDone","message":{"id":")" + x + R"(","threadId":")" + t +
             R"(","role":"user","text":"进度如何？","citations":[],"state":"done","error":null,"model":null,"effort":null,"durationMs":null,"reasoning":null,"thoughtMs":null,"searched":[],"steps":[],"createdAt":1700000000001}})"},
        {{E::AskDone{answer}},
         R"({"type":"askDone","message":{"id":")" + x + R"(","threadId":")" + t +
             R"(","role":"assistant","text":"已完成","citations":[{"meetingId":")" + m +
             R"(","meetingTitle":"周会","segmentId":3,"startMs":4000,"speaker":"张三","quote":"好的"}],"state":"failed","error":"超时","model":"m1","effort":"high","durationMs":1200,"reasoning":"想","thoughtMs":300,"searched":[{"meetingId":")" +
             m + R"(","title":"周会"}],"steps":[{"type":"search","query":"进度","meetings":2}],"createdAt":1700000000001}})"},
        {{E::AskPredicted{t, x, "下一步？"}},
         R"({"type":"askPredicted","threadId":")" + t + R"(","messageId":")" + x + R"(","question":"下一步？"})"},
        {{E::ChangeSetChanged{m, x}},
         R"({"type":"changeSetChanged","meetingId":")" + m + R"(","changeSetId":")" + x + R"("})"},
        {{E::AskWaiting{t, x}}, R"({"type":"askWaiting","threadId":")" + t + R"(","messageId":")" + x + R"("})"},
    };
    // One flag for each alternative of the variant, with the count taken from the type at compile
    // time. A new kind of event without a row above keeps its flag false and fails the loop at the
    // end.
    std::vector<bool> seen(std::variant_size_v<E::Variant>, false);
    for (const auto& c : cases) {
        const std::string text = c.event.to_json();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // index() is the position of the held alternative, so a kind with two rows, such as
        // jobChanged, sets the same flag twice.
        seen[c.event.value.index()] = true;
    }
    // The number in the message counts from 0 in the order in which E::Variant lists its
    // alternatives.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " not covered";
}

// JSON has no NaN or infinity, so these are written as null. A finite float gets the shortest text
// that identifies it as a float: 0.1f gives 0.1, where widening it to double first would give
// 0.10000000149011612.
TEST(ServerEvent, LevelsAndProgressAreShortFloats) {
    recording::Live l = live();
    l.system_level = std::numeric_limits<float>::quiet_NaN();
    l.mic_level = 0.1f;
    // This and the notice are null in live(), so here their filled form is checked.
    l.auto_stop_in_s = 30;
    l.notice = "麦克风无声音";
    const std::string text = E{E::Recording{l}}.to_json();
    // The search text spans four neighbouring keys, so it fixes their order as well as their
    // values, without repeating the whole event.
    EXPECT_NE(text.find(R"("systemLevel":null,"micLevel":0.1,"autoStopInS":30,"notice":"麦克风无声音")"),
              std::string::npos)
        << text;

    jobs::Job j = queued_transcription();
    // An infinite progress gives the same text as an absent one, so a reader can't tell the two
    // apart.
    j.progress = std::numeric_limits<float>::infinity();
    EXPECT_NE(E{E::JobChanged{j}}.to_json().find(R"("progress":null)"), std::string::npos);
    j.progress = 0.3f;
    // The comma is part of the search text; without it a longer number such as 0.30000001 would
    // match too.
    EXPECT_NE(E{E::JobChanged{j}}.to_json().find(R"("progress":0.3,)"), std::string::npos);
}

}  // namespace
