/*
 * Checks CloudRecognizer over real HTTP connections to a server inside the test process. Most
 * tests script a Service with replies, build a recognizer on its address, and call transcribe for
 * the bare text or recognize for utterances with times. They then compare the result with the
 * requests the server recorded and the waits the FakeClock recorded, which together show what was
 * sent, how often and after which delays. Tests that need a broken, endless or stalled reply give
 * HttpServer a handler of their own.
 */
#include "speech/recognize/cloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "fake_clock.h"
#include "speech/audio/wav.h"
#include "support/testing/http_server.h"

namespace recognize = speech::recognize;
using namespace std::chrono_literals;
using recognize::CloudRecognizer;
using recognize::CloudSpeechConfig;
using recognize::RecognizeOptions;
using speech::ErrorKind;
using speech_test::FakeClock;
using support::testing::Connection;
using support::testing::FormPart;
using support::testing::HttpServer;

namespace {

// A default Reply is a successful transcription, so a Service without a script answers each
// request with "你好".
struct Reply {
    int status = 200;
    std::string body = R"({"text":"你好"})";
    std::vector<std::pair<std::string, std::string>> headers;
};

// A transcription service that answers with the scripted replies in turn,
// then with the last one again.
class Service {
public:
    Service() : m_server([this](Connection& c) { answer(c); }) {}

    void then(Reply r) {
        // The server's handler takes from the same queue, so adding to it needs the lock.
        std::lock_guard lock(m_mutex);
        m_replies.push_back(std::move(r));
    }
    std::string url(std::string_view path = "/v1") const { return m_server.url(path); }
    std::vector<support::testing::HttpRequest> requests() const { return m_server.requests(); }

    std::vector<FormPart> form(std::size_t i) const {
        // at() throws if there was no such request. A body that is not a form is reported by
        // EXPECT, since ASSERT cannot be used in a function that returns a value, and the caller
        // gets an empty form.
        const auto parts = support::testing::form_parts(requests().at(i));
        EXPECT_TRUE(parts) << "request " << i << " is not a multipart form";
        return parts.value_or(std::vector<FormPart>{});
    }

private:
    void answer(Connection& c) {
        Reply r;
        {
            std::lock_guard lock(m_mutex);
            if (!m_replies.empty()) {
                r = m_replies.front();
                // The last reply stays in the queue: with A and B scripted, the answers are A, B,
                // B and so on. A single 429 thus fails all the attempts.
                if (m_replies.size() > 1) m_replies.pop_front();
            }
        }
        // Sent after the lock is released, so a slow connection does not hold up the others.
        c.reply(r.status, "application/json", r.body, r.headers);
    }

    std::mutex m_mutex;
    std::deque<Reply> m_replies;
    // Declared last because its handler uses the mutex and the replies: they exist before the
    // server starts and outlive it when the Service is destroyed.
    HttpServer m_server;
};

// A sawtooth that climbs from -0.5 to about 0.48 every 64 samples.
std::vector<float> tone(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>((i % 64) / 64.0 - 0.5);
    return s;
}

FormPart text_part(std::string name, std::string value) {
    // The two empty fields are the file name and the content type, which only the file part
    // carries.
    return {std::move(name), std::nullopt, std::nullopt, std::move(value)};
}

// The form without its file part (checked on its own).
std::vector<FormPart> fields(std::vector<FormPart> parts) {
    // Only a file part in first place is taken off, so one sent anywhere else stays and fails the
    // comparison.
    if (!parts.empty() && parts.front().name == "file") parts.erase(parts.begin());
    return parts;
}

// The "ok: " in front keeps a transcript from being taken for an error message, so one expected
// string can cover both outcomes.
std::string error_text(const speech::Result<std::string>& r) { return r ? "ok: " + *r : r.error().display(); }

}  // namespace

TEST(CloudRecognizer, FormFieldsFollowTheModelAndLanguage) {
    struct Case {
        std::string model;
        std::string language;
        std::vector<std::string> vocabulary;
        std::vector<FormPart> expected;
    };
    // The last two entries are there to be left out: one has angle brackets, the other a line
    // break. The keywords of gpt-transcribe carry only the first two.
    const std::vector<std::string> vocabulary = {"Kelvary", "纪要", "<b>", "two\nlines"};
    // The model's name decides the fields. Names starting with "gpt-transcribe" get lists of
    // languages and keywords, and "yue" stays "yue". The others get one language, with "yue" sent
    // as "zh", and the vocabulary joined by "、" as a prompt; the diarizing model gets no
    // vocabulary at all. "auto" and the empty setting send no language.
    const std::vector<Case> cases = {
        {"gpt-transcribe", "yue", vocabulary,
         {text_part("model", "gpt-transcribe"), text_part("languages[]", "yue"), text_part("keywords[]", "Kelvary"),
          text_part("keywords[]", "纪要")}},
        {"gpt-transcribe-mini", "auto", {},  // any model whose name starts so
         {text_part("model", "gpt-transcribe-mini")}},
        {"whisper-1", "yue", {"纪要", "会议"},
         {text_part("model", "whisper-1"), text_part("response_format", "json"), text_part("language", "zh"),
          text_part("prompt", "纪要、会议")}},
        {"whisper-1", "auto", {},
         {text_part("model", "whisper-1"), text_part("response_format", "json")}},
        {"FunAudioLLM/SenseVoiceSmall", "", {"x"},
         {text_part("model", "FunAudioLLM/SenseVoiceSmall"), text_part("response_format", "json"),
          text_part("prompt", "x")}},
        {"gpt-4o-transcribe-diarize", "en", vocabulary,
         {text_part("model", "gpt-4o-transcribe-diarize"), text_part("response_format", "json"),
          text_part("chunking_strategy", "auto"), text_part("language", "en")}},
    };
    const auto samples = tone(1600);
    for (const Case& c : cases) {
        Service service;
        FakeClock clock;
        CloudRecognizer r({service.url(), c.model, std::string("sk-1")}, {c.language, c.vocabulary}, clock);
        ASSERT_TRUE(r.transcribe(speech::audio::wav::wav_bytes(samples), r.prompt())) << c.model;
        const auto parts = service.form(0);
        EXPECT_EQ(fields(parts), c.expected) << c.model << " " << c.language;
        // Stops here if the form could not be read, since front() of an empty vector is undefined.
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(parts.front(), (FormPart{"file", "audio.wav", "audio/wav", speech::audio::wav::wav_bytes(samples)}));
    }
}

TEST(CloudRecognizer, RequestAddressAndHeaders) {
    Service service;
    FakeClock clock;
    const auto wav = speech::audio::wav::wav_bytes(tone(10));

    // Trailing slashes of the base address are dropped.
    CloudRecognizer keyed({service.url("/v1//"), "whisper-1", std::string("sk-secret")}, {}, clock);
    ASSERT_TRUE(keyed.transcribe(wav, std::nullopt));
    CloudRecognizer no_key({service.url("/v1"), "whisper-1", std::string("")}, {}, clock);
    ASSERT_TRUE(no_key.transcribe(wav, std::nullopt));
    CloudRecognizer absent({service.url("/v1/"), "whisper-1", std::nullopt}, {}, clock);
    ASSERT_TRUE(absent.transcribe(wav, std::nullopt));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The three base addresses end in two slashes, none and one, and must all lead to the same
    // target.
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/v1/audio/transcriptions");
        EXPECT_EQ(request.header("user-agent"), "kelvary");
        EXPECT_TRUE(request.header("content-type")->starts_with("multipart/form-data; boundary="));
    }
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-secret");
    EXPECT_FALSE(requests[1].header("authorization")) << "an empty key sends no header";
    EXPECT_FALSE(requests[2].header("authorization"));
}

TEST(CloudRecognizer, RetriesWaitForRetryAfterOrOneThenTwoSeconds) {
    struct Case {
        std::string name;
        std::vector<Reply> replies;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
        std::string result;
    };
    const Reply ok{};
    // There are at most three attempts, with waits of 1 s and then 2 s. A whole number in
    // Retry-After replaces the wait, up to 20 s: "+3" counts as 3, and a number too large for an
    // integer gives the 20 s limit. A date or a fraction is ignored and the usual wait applies. In
    // the third case the second wait is 1 s because the header says so; without it the wait would
    // be 2 s.
    const std::vector<Case> cases = {
        {"429 three times", {{429, "{}", {}}}, 3, {1s, 2s}, "云端识别请求过于频繁或额度已用尽"},
        {"429 asking for 120 s", {{429, "", {{"Retry-After", "120"}}}, ok}, 2, {20s}, "ok: 你好"},
        {"429 asking for +3 s, then 1 s", {{429, "", {{"Retry-After", "+3"}}}, {429, "", {{"Retry-After", "1"}}}, ok},
         3, {3s, 1s}, "ok: 你好"},
        {"Retry-After as a date", {{429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, ok}, 2, {1s},
         "ok: 你好"},
        {"Retry-After with a fraction", {{503, "", {{"Retry-After", "1.5"}}}, ok}, 2, {1s}, "ok: 你好"},
        {"Retry-After beyond any integer", {{503, "", {{"Retry-After", "99999999999999999999999"}}}, ok}, 2, {20s},
         "ok: 你好"},
        {"503 three times", {{503, "busy", {}}}, 3, {1s, 2s}, "云端识别服务暂时不可用（503）"},
        {"500 then success", {{500, "", {}}, ok}, 2, {1s}, "ok: 你好"},
    };
    for (const Case& c : cases) {
        Service service;
        for (const Reply& r : c.replies) service.then(r);
        FakeClock clock;
        CloudRecognizer r({service.url(), "whisper-1", std::nullopt}, {}, clock);
        // Three plain letters serve as audio here: transcribe sends the bytes without needing a
        // valid WAV file.
        const auto text = r.transcribe("wav", std::nullopt);
        EXPECT_EQ(error_text(text), c.result) << c.name;
        EXPECT_EQ(service.requests().size(), c.requests) << c.name;
        // Three attempts make two waits; there is none after the last failure.
        EXPECT_EQ(clock.sleeps(), c.waits) << c.name;
        if (!text) {
            EXPECT_EQ(text.error().kind(), ErrorKind::Cloud) << c.name;
            // The error stays marked as retryable after the attempts are used up, so a caller can
            // still tell it from a final refusal.
            EXPECT_TRUE(text.error().retryable()) << c.name;
        }
    }
}

// A recognition whose cancel flag fires ends at once, whatever it is doing,
// and is never sent again.
TEST(CloudRecognizer, ACancelledRecognitionEndsAtOnce) {
    enum class When { before, during_the_request, during_the_retry_wait };
    for (const When when : {When::before, When::during_the_request, When::during_the_retry_wait}) {
        SCOPED_TRACE(static_cast<int>(when));
        const speech::CancelFlag cancel;
        // Atomic because the server's handler writes it while the test runs in another thread.
        std::atomic<bool> client_left{false};
        HttpServer server([&](Connection& c) {
            if (when == When::during_the_retry_wait) {
                // Asks for the longest wait, so that the cancel arrives while the recognizer is
                // waiting to try again.
                c.reply(429, "application/json", "{}", {{"Retry-After", "20"}});
                return;
            }
            // Stalls until the client goes away.
            cancel.cancel();
            // Becomes true only if the client closes the connection within the limit, which shows
            // that the request was really dropped and not just ignored.
            client_left = c.wait_closed(60s);
        });
        FakeClock clock;
        // Fires the flag at the moment the retry wait begins; the second request must then never
        // go out.
        clock.on_sleep = [&](std::size_t) { cancel.cancel(); };
        if (when == When::before) cancel.cancel();
        CloudRecognizer r({server.url("/v1"), "whisper-1", std::nullopt}, {}, clock);
        const std::vector<recognize::SampleRange> spans = {{0, 1600}};
        const auto utterances = r.recognize(tone(1600), 0, spans, &cancel);
        ASSERT_FALSE(utterances);
        EXPECT_EQ(utterances.error().kind(), ErrorKind::Cancelled);
        // A flag that was set beforehand stops the recognition before anything is sent; otherwise
        // the first request is also the last.
        EXPECT_EQ(server.requests().size(), when == When::before ? 0u : 1u);
        EXPECT_EQ(clock.sleeps().size(), when == When::during_the_retry_wait ? 1u : 0u);
        if (when == When::during_the_request) {
            // recognize can return before the handler has noticed the closed connection, so
            // client_left is read only after the server is idle.
            ASSERT_TRUE(server.wait_idle(60s));
            EXPECT_TRUE(client_left);
        }
    }
}

TEST(CloudRecognizer, StatusesThatAreNeverRetried) {
    struct Case {
        int status;
        std::string message;
    };
    const Case cases[] = {
        {401, "云端识别 API 密钥无效或无权限"},
        {403, "云端识别 API 密钥无效或无权限"},
        {402, "云端识别的账户余额不足"},
        {404, "云端识别地址或模型名无效"},
        {400, "云端识别拒绝请求（400）"},
        {304, "云端识别拒绝请求（304）"},
        {422, "云端识别拒绝请求（422）"},
    };
    for (const Case& c : cases) {
        Service service;
        // Each of these statuses comes with both a wait and another address, and neither may have
        // an effect: no sleep, no second request. This matters most for 304, which is in the
        // redirect range but is treated as a refusal.
        service.then({c.status, R"({"error":{"message":"no"}})", {{"Retry-After", "5"}, {"Location", "/elsewhere"}}});
        FakeClock clock;
        CloudRecognizer r({service.url(), "whisper-1", std::string("bad")}, {}, clock);
        const auto text = r.transcribe("wav", std::nullopt);
        ASSERT_FALSE(text) << c.status;
        EXPECT_EQ(text.error().display(), c.message);
        EXPECT_EQ(text.error().kind(), ErrorKind::Cloud);
        EXPECT_FALSE(text.error().retryable());
        EXPECT_EQ(service.requests().size(), 1u) << c.status;
        EXPECT_TRUE(clock.sleeps().empty()) << c.status;
    }
}

TEST(CloudRecognizer, ARedirectedRequestIsSentAgainWhole) {
    Service service;
    // A 307 keeps the method and the body, so the upload has to be sent a second time in full, not
    // turned into a GET.
    service.then({307, "", {{"Location", "/v2/audio/transcriptions"}}});
    service.then({200, R"({"text":"到了"})", {}});
    FakeClock clock;
    CloudRecognizer r({service.url("/v1"), "whisper-1", std::string("sk-1")}, {}, clock);
    EXPECT_EQ(error_text(r.transcribe(speech::audio::wav::wav_bytes(tone(100)), std::nullopt)), "ok: 到了");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/v2/audio/transcriptions");
    // The bodies match byte for byte, including the boundary between the form's parts.
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-1") << "the same host keeps the key";
}

TEST(CloudRecognizer, RepliesThatCannotBeRead) {
    struct Case {
        std::string body;
        std::string result;
    };
    // Other fields and white space around the object are accepted, and an empty text is a valid
    // result. A text that is not a string, a missing one, or a second object after the first makes
    // the whole reply unreadable.
    const Case cases[] = {
        {R"({"text":"你好","language":"zh","duration":1.5})", "ok: 你好"},
        {" \n{\"text\":\"\"}\r\n ", "ok: "},
        {"", "无法解析云端响应：地址或模型可能不支持语音识别"},
        {"<html>gateway</html>", "无法解析云端响应：地址或模型可能不支持语音识别"},
        {R"({"text":5})", "无法解析云端响应：地址或模型可能不支持语音识别"},
        {R"({"result":"hi"})", "无法解析云端响应：地址或模型可能不支持语音识别"},
        {R"({"text":"a"} {"text":"b"})", "无法解析云端响应：地址或模型可能不支持语音识别"},
    };
    for (const Case& c : cases) {
        Service service;
        service.then({200, c.body, {}});
        FakeClock clock;
        CloudRecognizer r({service.url(), "whisper-1", std::nullopt}, {}, clock);
        EXPECT_EQ(error_text(r.transcribe("wav", std::nullopt)), c.result) << c.body;
        EXPECT_EQ(service.requests().size(), 1u) << "never retried: " << c.body;
    }
}

TEST(CloudRecognizer, ASuccessReplyCutShortOrFloodingIsUnreadable) {
    for (const bool flood : {false, true}) {
        HttpServer server([&](Connection& c) {
            if (!flood) {
                // Promises 1000 bytes and then closes early, so the reply has a good status but an
                // incomplete body.
                c.begin(200, "application/json", 1000);
                c.write(R"({"text":"半)");
                return;  // closes after a few of the 1000 bytes
            }
            c.begin_chunked(200, "application/json");
            c.chunk(R"({"text":")");
            const std::string block(1 << 16, 'a');
            // Goes on until writing fails, so the test can only end if the recognizer stops
            // reading at some size and closes the connection.
            while (c.chunk(block)) {
            }
        });
        FakeClock clock;
        CloudRecognizer r({server.url(), "whisper-1", std::nullopt}, {}, clock);
        EXPECT_EQ(error_text(r.transcribe("wav", std::nullopt)), "无法解析云端响应：地址或模型可能不支持语音识别");
        // Once a success status has arrived, a bad body is final; the failures before a reply,
        // tested next, are tried again.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(CloudRecognizer, TransportFailures) {
    FakeClock clock;
    // Nothing listens on this port, so the connection itself is refused.
    const std::string refused = "http://127.0.0.1:" + std::to_string(support::testing::closed_port());
    CloudRecognizer unreachable({refused, "whisper-1", std::nullopt}, {}, clock);
    const auto text = unreachable.transcribe("wav", std::nullopt);
    EXPECT_EQ(error_text(text), "云端识别失败：无法连接服务器");
    EXPECT_TRUE(text.error().retryable());
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s})) << "three attempts";

    // A reply that never begins: the head is cut off after the connection was made.
    HttpServer hangs_up([](Connection& c) { c.write("HTTP/1.1 200"); });
    FakeClock clock2;
    CloudRecognizer broken({hangs_up.url(), "whisper-1", std::nullopt}, {}, clock2);
    // The connection was made here, so the message differs from that of a refused one, but the
    // request is still tried three times.
    EXPECT_EQ(error_text(broken.transcribe("wav", std::nullopt)), "云端识别失败：网络中断");
    EXPECT_EQ(hangs_up.requests().size(), 3u);
}

TEST(CloudRecognizer, RequestsThatCannotBeBuiltAreNotSent) {
    Service service;
    struct Case {
        std::string base;
        std::optional<std::string> key;
    };
    // The first three have no usable HTTP address. The last two have a good address but a key with
    // control characters, which cannot stand in a header: a line break would end the header and
    // start another.
    const Case cases[] = {
        {"", std::nullopt},
        {"ftp://127.0.0.1/v1", std::nullopt},
        {"not a url", std::nullopt},
        {service.url(), std::string("sk-1\r\nX-Injected: 1")},
        {service.url(), std::string("sk-\x01")},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        CloudRecognizer r({c.base, "whisper-1", c.key}, {}, clock);
        const auto text = r.transcribe("wav", std::nullopt);
        EXPECT_EQ(error_text(text), "云端识别地址无效") << c.base;
        EXPECT_FALSE(text.error().retryable());
        EXPECT_TRUE(clock.sleeps().empty());
    }
    // Two of the cases point at this server, so an empty record shows that they were stopped
    // before sending.
    EXPECT_TRUE(service.requests().empty());
}

TEST(CloudRecognizer, AnEchoedPromptIsAskedAgainWithoutIt) {
    struct Case {
        std::string first;
        std::string second;  // empty: no second request
        std::vector<recognize::Utterance> result;
    };
    // A reply made up only of prompt words counts as an echo: "纪要、Kelvary！" splits at its
    // punctuation into two keywords. The request is then repeated without the prompt. If the
    // second reply is an echo too, as "Kelvary." is, the result is empty and there is no third
    // request. One word outside the list, a difference in case, or no word at all makes the first
    // reply stand.
    const std::vector<Case> cases = {
        {"Kelvary", "Kelvary.", {}},
        {"纪要、Kelvary！", "今天开会", {{"今天开会", 100, 1000}}},
        {"Kelvary 会议", "", {{"Kelvary 会议", 100, 1000}}},  // 会议 is not a keyword
        {"kelvary", "", {{"kelvary", 100, 1000}}},              // words match exactly
        {"……", "", {{"……", 100, 1000}}},                       // no word at all
    };
    for (const Case& c : cases) {
        Service service;
        service.then({200, R"({"text":")" + c.first + R"("})", {}});
        // Without a second reply the first would simply be repeated, so it is the request count
        // below that shows an unwanted second request.
        if (!c.second.empty()) service.then({200, R"({"text":")" + c.second + R"("})", {}});
        FakeClock clock;
        CloudRecognizer r({service.url(), "whisper-1", std::nullopt}, {"zh", {"Kelvary", "纪要"}}, clock);
        ASSERT_EQ(r.prompt(), "Kelvary、纪要");
        // At 16 samples per millisecond this is 100 to 1000 ms, the times expected in the table.
        const std::vector<recognize::SampleRange> spans = {{1600, 16000}};
        const auto utterances = r.recognize(tone(16000), 0, spans);
        ASSERT_TRUE(utterances) << utterances.error().display();
        EXPECT_EQ(*utterances, c.result) << c.first;
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), c.second.empty() ? 1u : 2u) << c.first;
        EXPECT_EQ(fields(service.form(0)).back(), text_part("prompt", "Kelvary、纪要"));
        if (requests.size() == 2) {
            // The prompt would come after the language, so the language in last place shows that
            // it was left out.
            EXPECT_EQ(fields(service.form(1)).back(), text_part("language", "zh"));
        }
    }
}

TEST(CloudRecognizer, UtteranceTimesAreTrackTimes) {
    Service service;
    service.then({200, R"({"text":"你好"})", {}});
    FakeClock clock;
    CloudRecognizer r({service.url(), "whisper-1", std::nullopt}, {}, clock);
    EXPECT_EQ(r.batching(), recognize::cloud_batching);
    const std::vector<recognize::SampleRange> spans = {{1600, 16000}, {20000, 30000}};
    const auto utterances = r.recognize(tone(32000), 5000, spans);
    ASSERT_TRUE(utterances) << utterances.error().display();
    // A single sentence runs from the start of the first span to the end of the last: 5000 +
    // 1600/16 = 5100 and 5000 + 30000/16 = 6875.
    EXPECT_EQ(*utterances, (std::vector<recognize::Utterance>{{"你好", 5100, 6875}}));
    // The whole pack is uploaded, with the parts outside the spans.
    EXPECT_EQ(service.form(0).front().content, speech::audio::wav::wav_bytes(tone(32000)));
}

TEST(CloudRecognizer, SentencesAreSpreadOverTheSpansInTrackTime) {
    Service service;
    service.then({200, R"({"text":"一二三。四五六。"})", {}});
    FakeClock clock;
    CloudRecognizer r({service.url(), "whisper-1", std::nullopt}, {}, clock);
    // Speech at 0-4 s and 6-10 s of the pack, which starts 1 s into the track.
    const std::vector<recognize::SampleRange> spans = {{0, 64000}, {96000, 160000}};
    const auto utterances = r.recognize(tone(160000), 1000, spans);
    ASSERT_TRUE(utterances) << utterances.error().display();
    // The spans hold 8 s of speech and the two sentences are equally long, so each gets 4 s. The
    // second begins after 4 s of speech, which is 6 s into the pack and 7000 ms on the track. The
    // pause between the spans belongs to neither sentence.
    EXPECT_EQ(*utterances, (std::vector<recognize::Utterance>{{"一二三。", 1000, 5000}, {"四五六。", 7000, 11000}}));
}

TEST(CloudRecognizer, PacksAreSentFromSeveralThreadsAtOnce) {
    Service service;
    FakeClock clock;
    // One const recognizer is shared by the four threads, so recognize has to work without
    // changing unguarded state.
    const CloudRecognizer r({service.url(), "whisper-1", std::nullopt}, {}, clock);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            const std::vector<recognize::SampleRange> spans = {{0, 1600}};
            // The threads only count their successes; the check comes after all of them are
            // joined, when the count is final.
            if (r.recognize(tone(1600), 0, spans)) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(service.requests().size(), 4u);
}
