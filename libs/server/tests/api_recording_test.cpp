// The recording routes over a real app: the file recorder replays a meeting
// through the real helper, the real job queue transcribes it with the
// generated test models, and the minutes come from a language model served
// on 127.0.0.2. The event stream is read over the wire as the front end
// reads it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/jobs/queue.h"
#include "app/jobs/runner.h"
#include "app/recording/service.h"
#include "app/settings/service.h"
#include "engine_fixtures.h"
#include "server/tests/api_fixture.h"
#include "server/tests/provider_fixture.h"
#include "server/tests/wire.h"
#include "support/testing/eventually.h"

namespace server::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace llm_test;
using nlohmann::json;

using support::testing::eventually;

// Uses the queue as it was loaded, without replacing its work, so a finished recording can go
// through transcription and then the minutes. A load error is passed on to the caller.
JobsFactory every_job() {
    return [](const std::shared_ptr<app::core::Core>& core) -> app::Result<std::shared_ptr<app::jobs::Jobs>> {
        auto queue = app::jobs::Queue::load(core);
        if (!queue) return std::unexpected(queue.error());
        return std::shared_ptr<app::jobs::Jobs>(*queue);
    };
}

// Two complete lines, a head and one topic. Reference 1 must exist in the transcript and 9999 must
// not, so the checked point keeps one reference.
const std::string minutes_answer =
    R"({"type":"head","title":"录音周会","tldr":"定了计划 [1]","keywords":["计划"]})" "\n"
    R"({"type":"topic","title":"计划","summary":"按期推进","points":[{"text":"先做第一步","refs":[1,9999]}]})" "\n";

// The event stream as the front end reads it: each event's type, and for
// `recording` its phase or "null".
class EventStream {
public:
    // Sends the request on the constructing thread and only then starts the reader, so the two
    // threads do not use the connection at the same time. The token travels in the query string.
    EventStream(std::uint16_t port, const std::string& token) : m_wire(port) {
        m_wire.send(request_text("GET", "/v1/events?token=" + token));
        m_thread = std::thread([this] { read(); });
    }
    ~EventStream() { m_thread.join(); }  // the server's stop ends the stream

    // Returns a copy made under the lock, so callers can search or print it while the reader
    // thread keeps adding events.
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // Compares whole entries, so "recording:paused" has to be spelled out and "recording" alone
    // would not match.
    bool has(const std::string& what) const {
        const auto now = seen();
        return std::find(now.begin(), now.end(), what) != now.end();
    }

private:
    void read() {
        if (!m_wire.read_head()) return;
        std::string buffer;
        // A chunk may hold part of an event or several, so the bytes are collected in the buffer
        // and cut at blank lines. An empty chunk marks the end of the stream.
        while (auto chunk = m_wire.read_chunk()) {
            if (chunk->empty()) return;
            buffer += *chunk;
            // Takes out every complete event before reading on. With "data: A", a blank line and
            // half of B in the buffer, A is handled and the half stays for the next chunk.
            for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
                const std::string event = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                if (!event.starts_with("data: ")) continue;
                // The 6 skips the prefix "data: ", which the line above has just checked.
                const auto value = json::parse(event.substr(6));
                std::string text = value.at("type");
                if (text == "recording")
                    text += ":" + (value.at("state").is_null() ? std::string("null")
                                                               : value.at("state").at("phase").get<std::string>());
                // Taken before the fold check because that check reads the last entry. Only
                // neighbours are folded: recording, paused, recording stays three entries, so a
                // pause remains visible in the sequence.
                std::lock_guard lock(m_mutex);
                // Five states a second: repeats fold.
                if (text.starts_with("recording:") && !m_seen.empty() && m_seen.back() == text) continue;
                m_seen.push_back(std::move(text));
            }
        }
    }

    Wire m_wire;
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
    std::thread m_thread;
};

// The provider base is constructed before the app. The environment members at the end are set
// after the app has opened but before the constructor body runs, so they are in place for the
// stream and for every recording a test starts.
class RecordingApiTest : protected HoldsProvider, public ApiTest {
protected:
    RecordingApiTest() : ApiTest(every_job()) {
        auto& settings = *app->settings();
        ::speech::testing::install_test_models(app->core()->data_dir().models());
        // The test models must be installed in the data folder first, since this switches the
        // settings to one of them.
        ok(settings.switch_model(::speech::testing::nemo_id));
        app::testing::use_minutes_model(settings, provider.url("/v1"), "sk-test");
        domain::settings::UpdateSettings patch;
        patch.recording = domain::settings::RecordingSettings{.auto_stop_silence_min = 0};
        ok(settings.update(patch));
        // Opened after the settings changes, so their events do not come into the recorded
        // sequence.
        stream.emplace(server->port(), server->token());
        // Subscribed before any test acts: events sent before the server
        // takes the stream would never reach it.
        EXPECT_TRUE(eventually([this] { return stream->has("hello"); }));
    }
    // The order matters. A recording left over from a failed test is discarded while the server
    // still answers, then the stop ends the event stream, and only then can the reset join the
    // reader thread. Resetting first would wait for a stream that is still open.
    ~RecordingApiTest() override {
        if (app->recording()->is_recording()) post("/v1/recording/discard");
        server->stop();
        stream.reset();
    }

    json state() { return json::parse(get("/v1/recording").body).at("state"); }
    json meeting(const std::string& id) { return json::parse(get("/v1/meetings/" + id).body); }
    // Returns the id of the meeting that the start created. A refused start is reported with its
    // body before the missing id makes the lookup throw.
    std::string start(const std::string& body) {
        const auto reply = post("/v1/recording/start", body);
        EXPECT_EQ(reply.status(), 200) << reply.body;
        return json::parse(reply.body).at("meetingId");
    }

    app::testing::ScopedEnv helper{"KELVARY_HELPER", KELVARY_HELPER_PROGRAM};
    // The recording plays this file instead of capturing sound, so live lines and the transcript
    // come from known speech.
    app::testing::ScopedEnv audio{"KELVARY_FAKE_AUDIO", (::speech::testing::test_models() / "meeting/mono.wav").string()};
    // Slow enough that a loaded machine does not record far past the
    // meeting's end while the test waits for live lines.
    app::testing::ScopedEnv speed{"KELVARY_FAKE_SPEED", "3"};
    // Optional because the port and token are known only once the server runs, and so that the
    // destructor can end the reader at a chosen moment.
    std::optional<EventStream> stream;
};

TEST_F(RecordingApiTest, ARecordingBecomesATranscribedMeetingWithMinutes) {
    // The complete idle document. The same text is expected again after the stop, so nothing of
    // the recording may remain in it.
    const std::string idle = R"({"state":null,"lines":[],"outline":{"summary":"","topics":[],"actions":[],"updatedAt":null}})";
    EXPECT_REPLY(get("/v1/recording"), 200, idle);

    // The title is sent with blanks around it and must come back trimmed.
    const std::string id = start(R"({"title":"  录音周会 ","system":true,"mic":true,"folderId":"","attendees":["李雷"]})");
    EXPECT_EQ(state().at("phase"), "recording");
    EXPECT_EQ(state().at("title"), "录音周会");
    EXPECT_EQ(meeting(id).at("meeting").at("status"), "recording");

    // One recording at a time; a start without a source is refused first.
    EXPECT_REPLY(post("/v1/recording/start", R"({"system":true,"mic":false,"attendees":[]})"), 409,
                 failure_body("conflict", "已有录音正在进行"));
    EXPECT_REPLY(post("/v1/recording/start", R"({"system":false,"mic":false,"attendees":[]})"), 400,
                 failure_body("invalid", "至少选择一路声音"));
    // The list of attendees is missing, which makes the request malformed. That is reported even
    // though a recording is running.
    EXPECT_REPLY(post("/v1/recording/start", R"({"system":true,"mic":true})"), 400,
                 failure_body("invalid", "请求格式无效"));

    EXPECT_REPLY(post("/v1/recording/pause"), 204, "");
    EXPECT_EQ(state().at("phase"), "paused");
    // A repeated pause is accepted and changes nothing, so a client may send it twice.
    EXPECT_REPLY(post("/v1/recording/pause"), 204, "");
    EXPECT_REPLY(post("/v1/recording/resume"), 204, "");
    EXPECT_EQ(state().at("phase"), "recording");
    EXPECT_REPLY(post("/v1/recording/keep"), 204, "");

    // Live lines arrive while the meeting plays.
    ASSERT_TRUE(eventually([&] { return stream->has("liveLines"); })) << testing::PrintToString(stream->seen());
    EXPECT_FALSE(json::parse(get("/v1/recording").body).at("lines").empty());

    EXPECT_REPLY(post("/v1/recording/mark"), 204, "");
    const auto marks = state().at("marks");
    ASSERT_EQ(marks.size(), 1u);
    // The mark is already stored with the meeting while the recording goes on and does not wait
    // for the stop.
    EXPECT_EQ(meeting(id).at("marks"), marks);

    // Waits for 30 seconds of recorded time, which is the least duration the finished meeting is
    // checked against below.
    ASSERT_TRUE(eventually([&] { return state().at("elapsedMs").get<std::uint32_t>() >= 30'000; }));
    // Both replies are queued before the stop, because the stop itself sets off the transcription
    // and the minutes without another request. The first one answers the correction.
    provider.then(openai_text_stream(R"({"fixes":[]})"));
    provider.then(openai_text_stream(minutes_answer));
    EXPECT_REPLY(post("/v1/recording/stop"), 204, "");
    // The recording is already idle when the stop has answered. Transcription goes on afterwards
    // as a job.
    EXPECT_REPLY(get("/v1/recording"), 200, idle);
    EXPECT_REPLY(post("/v1/recording/stop"), 409, failure_body("conflict", "当前未在录音"));

    // Transcribed, then summarized.
    ASSERT_TRUE(eventually([&] { return meeting(id).at("minutes") != nullptr && json::parse(get("/v1/jobs").body).empty(); },
                           std::chrono::minutes(5)))
        << meeting(id).dump() << get("/v1/jobs").body;
    const auto detail = meeting(id);
    EXPECT_EQ(detail.at("meeting").at("status"), "ready");
    EXPECT_GE(detail.at("meeting").at("durationMs").get<std::uint32_t>(), 30'000u);
    EXPECT_EQ(detail.at("marks"), marks);
    EXPECT_EQ(detail.at("minutes").at("title"), "录音周会");
    // The reference to a sentence the transcript lacks is gone.
    const auto refs = detail.at("minutes").at("blocks")[0].at("points")[0].at("refs");
    ASSERT_EQ(refs.size(), 1u) << refs.dump();
    // The model sent plain numbers, but the stored references are objects: 1 becomes one with
    // segmentId 1, and 9999 is dropped.
    EXPECT_EQ(refs[0].at("segmentId"), 1);
    const auto transcript = json::parse(get("/v1/meetings/" + id + "/transcript").body);
    EXPECT_FALSE(transcript.at("segments").empty()) << transcript.dump();

    // The stream is read on its own thread and can lag behind the HTTP replies, so the test waits
    // for the last events before it compares the order.
    ASSERT_TRUE(eventually([&] { return stream->has("jobRemoved") && stream->has("minutesBlock"); }));
    const auto seen = stream->seen();
    // The second recording:recording comes from the resume. The pause between the two keeps them
    // from being folded into one.
    EXPECT_TRUE(in_order(seen, {"hello", "recording:starting", "recording:recording", "meetingChanged",
                                "recording:paused", "recording:recording", "liveLines", "recording:saving",
                                "recording:null", "meetingChanged", "jobChanged", "minutesStarted", "minutesHead",
                                "minutesBlock", "meetingChanged", "jobRemoved"}))
        << testing::PrintToString(seen);
}

// Discarding removes the audio folder and the meeting and queues no job, and the recording
// controls then answer with a conflict.
TEST_F(RecordingApiTest, DiscardThrowsTheRecordingAndItsMeetingAway) {
    // The title is made of an ordinary space and a full-width one, written as a JSON escape. Both
    // count as blank.
    const std::string id = start(R"({"title":" \u3000 ","system":false,"mic":true,"folderId":"nope","attendees":[]})");
    // A blank title: the default one. A folder that does not exist: none.
    EXPECT_NE(state().at("title").get<std::string>().find(" 会议"), std::string::npos);
    EXPECT_EQ(meeting(id).at("meeting").at("folderId"), nullptr);
    // Shows that the audio file was really there, so its absence after the discard means
    // something.
    EXPECT_TRUE(fs::exists(data() / "recordings" / id / "mic.wav"));
    EXPECT_REPLY(post("/v1/recording/discard"), 204, "");
    EXPECT_EQ(state(), nullptr);
    EXPECT_EQ(get("/v1/meetings/" + id).status(), 404);
    EXPECT_FALSE(fs::exists(data() / "recordings" / id));
    ASSERT_TRUE(eventually([&] { return stream->has("meetingRemoved"); }));
    EXPECT_TRUE(in_order(stream->seen(), {"recording:starting", "recording:recording", "meetingChanged",
                                          "recording:saving", "recording:null", "meetingRemoved"}))
        << testing::PrintToString(stream->seen());
    EXPECT_TRUE(json::parse(get("/v1/jobs").body).empty());
    // With nothing being recorded every one of these controls is refused in the same way,
    // including a second discard.
    for (const char* path : {"/v1/recording/pause", "/v1/recording/resume", "/v1/recording/keep",
                             "/v1/recording/mark", "/v1/recording/discard"})
        EXPECT_REPLY(post(path), 409, failure_body("conflict", "当前未在录音"), path);
}

TEST_F(RecordingApiTest, AStartThatFailsLeavesNothingBehind) {
    // Replaces the fixture's audio path for the length of this test. The app is already running,
    // so the new value counts because it is looked up when a recording starts.
    app::testing::ScopedEnv missing{"KELVARY_FAKE_AUDIO", (tmp.path() / "missing.wav").string()};
    const auto reply = post("/v1/recording/start", R"({"system":true,"mic":true,"attendees":[]})");
    EXPECT_NE(reply.status(), 200) << reply.body;
    EXPECT_EQ(state(), nullptr);
    EXPECT_TRUE(json::parse(get("/v1/meetings").body).empty());
    // The folder may be missing or empty. The existence check comes first because asking whether a
    // missing folder is empty would throw.
    EXPECT_FALSE(fs::exists(data() / "recordings") && !fs::is_empty(data() / "recordings"));
    ASSERT_TRUE(eventually([&] { return stream->has("recording:null"); }));
    // The start was announced before it failed, so listeners must get a null state afterwards to
    // clear it.
    EXPECT_TRUE(in_order(stream->seen(), {"recording:starting", "recording:null"}));
}

}  // namespace
}  // namespace server::testkit
