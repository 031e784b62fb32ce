// The audio, waveform and Markdown routes over a real App and server, with
// raw requests where the exact bytes matter.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/export/material.h"
#include "app/export/notes.h"
#include "app/tests/seed.h"
#include "server/http/single_file.h"
#include "server/routes/media.h"
#include "server/tests/api_fixture.h"
#include "support/testing/files.h"
#include "server/tests/wire.h"
#include "speech/audio/wav.h"
#include "helper_client/helper.h"

namespace {

namespace fs = std::filesystem;
using namespace server;
using namespace server::testkit;
using app::testing::ok;

const std::string no_audio = R"({"code":"not_found","message":"会议没有录音"})";

// Replaces an existing file. The stream is a temporary that closes at the end of the statement, so
// the bytes can be read by others on return.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sets the file's modification time `seconds` from now.
void touch(const fs::path& path, int seconds) {
    // A negative value lies in the past. Tests set times this way so that which file is newer does
    // not hang on how fast they were written.
    const auto when = fs::file_time_type::clock::now() + std::chrono::seconds(seconds);
    fs::last_write_time(path, when);
}

class Media : public ApiTest {
protected:
    fs::path folder(const std::string& id) { return data() / "recordings" / id; }

    // Sends over the caller's wire, so several requests can share one connection, and adds the
    // token to the given fields.
    WireResponse raw(Wire& wire, std::string_view method, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> fields = {}) {
        fields.emplace_back("Authorization", "Bearer " + server->token());
        EXPECT_TRUE(wire.send(request_text(method, target, fields)));
        // The reply to a HEAD states a length but carries no body, so the reader must be told not
        // to wait for one.
        auto reply = wire.read_response(method == "HEAD");
        EXPECT_TRUE(reply) << method << " " << target;
        // An empty reply lets the caller's own checks fail, where reading a missing value would
        // not be allowed.
        return reply.value_or(WireResponse{});
    }
};

TEST_F(Media, AudioAnswersOneRangeAndTheConditionalRequestsOnOneConnection) {
    add_meeting("m1");
    write_file(folder("m1") / "mic.wav", "0123456789");
    struct stat st{};
    ASSERT_EQ(::stat((folder("m1") / "mic.wav").c_str(), &st), 0);
    // The expected date comes from the file's real time, cut to whole seconds, which is as fine as
    // an HTTP date goes.
    const std::string modified = http::single_file::http_date(st.st_mtim.tv_sec);
    Wire wire(server->port());
    const std::string audio = "/v1/meetings/m1/audio";

    auto whole = raw(wire, "GET", audio);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    EXPECT_EQ(whole.header("content-length"), "10");
    EXPECT_EQ(whole.header("content-type"), "audio/wav");
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.header("last-modified"), modified);
    // The size is known in advance, so the body has a stated length and is not sent in chunks.
    EXPECT_FALSE(whole.has("transfer-encoding"));

    // Both ends of a range are included, so 0-1 is two bytes.
    auto two = raw(wire, "GET", audio, {{"Range", "bytes=0-1"}});
    EXPECT_EQ(two.status, 206);
    EXPECT_EQ(two.body, "01");
    EXPECT_EQ(two.header("content-range"), "bytes 0-1/10");
    EXPECT_EQ(two.header("content-length"), "2");

    // A range without a start counts from the end: the last 3 of 10 bytes are 7 to 9.
    auto tail = raw(wire, "GET", audio, {{"Range", "bytes=-3"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, "789");
    EXPECT_EQ(tail.header("content-range"), "bytes 7-9/10");

    // The first asks for two ranges, and just one is supported. The others begin past the last
    // byte, which is 9, so 10 is the first start to be refused. The reply names the full size in
    // place of a range.
    for (const char* several : {"bytes=0-1,4-5", "bytes=10-", "bytes=40-50"}) {
        auto refused = raw(wire, "GET", audio, {{"Range", several}});
        EXPECT_EQ(refused.status, 416) << several;
        EXPECT_EQ(refused.header("content-range"), "bytes */10") << several;
        EXPECT_EQ(refused.body, "") << several;
    }

    auto unchanged = raw(wire, "GET", audio, {{"If-Modified-Since", modified}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");
    EXPECT_EQ(unchanged.header("last-modified"), modified);

    // The file is newer than 1970, so the condition fails and the body is not sent.
    auto changed = raw(wire, "GET", audio, {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
    EXPECT_EQ(changed.status, 412);

    // Gives the length that a GET would. Stray body bytes here would be taken for the start of the
    // next reply on this connection.
    auto head = raw(wire, "HEAD", audio);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(head.body, "");

    // Still the same connection: every answer above left it usable.
    EXPECT_EQ(raw(wire, "GET", audio, {{"Range", "bytes=9-"}}).body, "9");
}

TEST_F(Media, AudioStreamsALargeFileInPiecesAndTakesTheTokenFromTheQuery) {
    add_meeting("m1");
    std::string bytes(200 * 1024 + 7, '\0');
    // i * 31 alone repeats every 256 bytes; adding i / 7 stretches that to 896, which does not
    // divide 64 KiB. A block sent twice or out of place would therefore differ from the original.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 7) & 0xff);
    write_file(folder("m1") / "audio.m4a", bytes);
    // The meeting's row names this file, whereas the mic.wav of other tests is just placed in the
    // folder.
    app::testing::seed::write(db(), [](app::store::Connection& c) {
        return app::store::meetings::set_audio(c, "m1", "audio.m4a");
    });

    Wire wire(server->port());
    // Sent without an Authorization field, so the token in the query is the only one the server
    // gets.
    wire.send(request_text("GET", "/v1/meetings/m1/audio?token=" + server->token()));
    auto whole = wire.read_response();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("content-type"), "audio/m4a");
    EXPECT_EQ(whole->body, bytes);

    // The range starts 5 bytes before the first multiple of 64 KiB and ends just past the third:
    // 65531 to 196610, or 131080 bytes. Both edges fall inside a 64 KiB block, and three block
    // borders are crossed.
    const std::size_t first = 64 * 1024 - 5;
    const std::size_t last = 3 * 64 * 1024 + 2;
    wire.send(request_text("GET", "/v1/meetings/m1/audio?token=" + server->token(),
                           {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}}));
    auto part = wire.read_response();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, bytes.substr(first, last - first + 1));

    // A fresh connection with no token in either place.
    Wire anonymous(server->port());
    anonymous.send(request_text("GET", "/v1/meetings/m1/audio"));
    auto refused = anonymous.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

TEST_F(Media, MissingRecordingsUnknownMeetingsAndIdsThatLeaveTheFolder) {
    add_meeting("m1");
    // A known meeting without a recording and an unknown meeting are both 404, but with different
    // bodies.
    EXPECT_REPLY(get("/v1/meetings/m1/audio"), 404, no_audio);
    EXPECT_REPLY(get("/v1/meetings/m1/waveform"), 404, no_audio);
    EXPECT_REPLY(get("/v1/meetings/nope/audio"), 404, gone_body);
    EXPECT_REPLY(get("/v1/meetings/nope/waveform"), 404, gone_body);
    // A file outside the recordings folder that a crafted id would reach.
    write_file(data() / "secret.wav", "secret");
    // Makes the folder x real, so the ids below that start with x have something to resolve
    // against.
    write_file(data() / "recordings" / "x" / "placeholder", "");
    // These decode to ../../secret, x followed by a backslash and two dots, two dots alone, and x
    // followed by a zero byte. They must be answered just like a meeting that does not exist.
    for (const char* id : {"..%2F..%2Fsecret", "x%5C..", "%2E%2E", "x%00"}) {
        EXPECT_REPLY(get(std::string("/v1/meetings/") + id + "/audio"), 404, gone_body, id);
        EXPECT_REPLY(get(std::string("/v1/meetings/") + id + "/waveform"), 404, gone_body, id);
    }
    // Sent as is: a client library would resolve the dot segment first.
    Wire wire(server->port());
    auto dots = raw(wire, "GET", "/v1/meetings/../audio");
    EXPECT_EQ(dots.status, 404);
    EXPECT_EQ(dots.body, gone_body);
}

TEST_F(Media, ContentTypesByExtension) {
    const struct {
        const char* file;
        std::string_view type;
    } cases[] = {
        {"audio.m4a", "audio/m4a"},  {"a.M4A", "audio/m4a"},   {"mic.wav", "audio/wav"},
        {"x.mp3", "audio/mpeg"},     {"x.aac", "audio/aac"},   {"x.flac", "audio/flac"},
        {"x.caf", "audio/x-caf"},    {"x.mp4", "video/mp4"},   {"noext", "application/octet-stream"},
        {"x.xyz", "application/octet-stream"},
    };
    // The extension is matched without regard to case, and an unknown or missing one gives the
    // general binary type.
    for (const auto& c : cases) EXPECT_EQ(routes::meetings::audio_content_type(c.file), c.type) << c.file;
}

TEST_F(Media, TheWaveformCacheCountsOnlyWhileItIsNotOlderThanTheAudio) {
    const fs::path audio = tmp.path() / "audio.m4a";
    const fs::path cache = tmp.path() / "waveform.json";
    write_file(audio, "x");
    // The text must be one array of numbers: white space after it is fine, other text is not. An
    // empty array is a usable cache with no peaks, which differs from nullopt, where there is no
    // usable cache.
    const struct {
        const char* text;
        int cache_age;  // seconds relative to now; the audio is 100 s old
        std::optional<std::vector<float>> want;
    } cases[] = {
        {"[0.5,1,0]", 0, std::vector<float>{0.5f, 1.0f, 0.0f}},
        {"[0.25]\n  ", 0, std::vector<float>{0.25f}},
        {"[]", 0, std::vector<float>{}},
        {"[0.5,1,0]", -200, std::nullopt},  // older than the audio
        {"[0.5,", 0, std::nullopt},         // cut short by a crash
        {"[0.5] x", 0, std::nullopt},
        {"{\"peaks\":[1]}", 0, std::nullopt},
        {"[\"1\"]", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(cache, c.text);
        // Must follow the write, which sets the cache's time to now. With the audio at -100, an
        // age of 0 makes the cache newer and -200 makes it 100 s too old.
        touch(audio, -100);
        touch(cache, c.cache_age);
        EXPECT_EQ(routes::meetings::cached_peaks(cache, audio), c.want) << c.text << " age " << c.cache_age;
    }
    fs::remove(cache);
    EXPECT_EQ(routes::meetings::cached_peaks(cache, audio), std::nullopt);
}

TEST_F(Media, TheWaveformIsAnsweredFromItsCache) {
    add_meeting("m1");
    // Four bytes are no readable recording, so the peaks in the reply can only have come from the
    // cache.
    write_file(folder("m1") / "mic.wav", "RIFF");
    // Puts the audio in the past, so the cache written next is clearly not older.
    touch(folder("m1") / "mic.wav", -10);
    write_file(folder("m1") / "waveform.json", "[0.5,1,0.125]");
    // The cached 1 comes back as 1.0: the peaks are parsed and written anew, not copied from the
    // file.
    EXPECT_REPLY(get("/v1/meetings/m1/waveform"), 200, "[0.5,1.0,0.125]");
    EXPECT_EQ(get("/v1/meetings/m1/waveform").head.header("content-type"), "application/json");
}

// A 16 kHz mono WAV whose loudness rises from silence to full scale.
std::string rising_wav(int samples) {
    std::vector<float> pcm(samples);
    for (int i = 0; i < samples; ++i) {
        // Runs from 0 at the first sample to 1 at the last, so `samples` must be at least 2 or
        // this divides by zero.
        const float level = static_cast<float>(i) / static_cast<float>(samples - 1);
        // The sign alternates while the size grows: of 16000 samples the last, number 15999, is
        // -1.
        pcm[i] = i % 2 ? -level : level;
    }
    return speech::audio::wav::wav_bytes(pcm);
}

TEST_F(Media, TheWaveformIsComputedOnceThenCached) {
    add_meeting("m1");
    write_file(folder("m1") / "mic.wav", rising_wav(16000));
    touch(folder("m1") / "mic.wav", -10);
    const auto reply = get("/v1/meetings/m1/waveform");
    ASSERT_EQ(reply.head.status, 200) << reply.body;
    const auto peaks = nlohmann::json::parse(reply.body);
    ASSERT_TRUE(peaks.is_array()) << reply.body;
    // Spread evenly, 16000 samples make 40 per peak. The first peak is then at most 39 / 15999,
    // about 0.002, and well under the bound below.
    ASSERT_EQ(peaks.size(), 400u);
    EXPECT_LT(peaks[0].get<double>(), 0.01);
    EXPECT_GT(peaks[399].get<double>(), 0.9);
    // Equal neighbours are allowed, since rounding may bring two peaks to the same value.
    for (std::size_t i = 1; i < 400; ++i) EXPECT_GE(peaks[i].get<double>(), peaks[i - 1].get<double>()) << i;
    // Written beside the recording; the next answer is the same bytes.
    EXPECT_TRUE(fs::exists(folder("m1") / "waveform.json"));
    EXPECT_REPLY(get("/v1/meetings/m1/waveform"), 200, reply.body);
}

TEST_F(Media, MarkdownOfTheCurrentMinutes) {
    add_meeting("m1", 1741069800000, "周会");
    // The meeting exists but has no minutes, so this is a conflict and not a 404.
    EXPECT_REPLY(get("/v1/meetings/m1/markdown"), 409, R"({"code":"conflict","message":"暂无纪要"})");
    EXPECT_REPLY(get("/v1/meetings/nope/markdown"), 404, gone_body);

    domain::minutes::Minutes minutes{"v1", "m1", 1, "gpt", "周会", "按期上线", {"预算"}, {}, false, std::nullopt};
    domain::minutes::Block risks{"b1", {domain::minutes::BlockContent::Risks{{{"人手不足", {{3, 12000}}}}}}};
    minutes.blocks.push_back(risks);
    app::testing::seed::minutes(db(), minutes, true);
    const auto reply = get("/v1/meetings/m1/markdown");
    // The expected text comes from the app's own exporter, so this checks that the route passes it
    // on unchanged.
    const auto material = ok(app::exports::read_material(db(), "m1", false));
    EXPECT_REPLY(reply, 200, app::exports::notes::document(material, app::exports::notes::Times::hidden));
    EXPECT_EQ(reply.head.header("content-type"), "text/markdown; charset=utf-8");
    // Pins the actual text as well, since the comparison above would miss a mistake in the
    // exporter. The risk refers to 12000 ms, yet no time is shown here.
    EXPECT_NE(reply.body.find("\n> 按期上线\n\n## 风险\n\n- 人手不足\n"), std::string::npos) << reply.body;
}

TEST_F(Media, ExportWritesTheChosenFileAndRefusesWhatItCannotWrite) {
    add_meeting("m1", 1741069800000, "周会");
    const fs::path out = data() / "out";
    fs::create_directories(out);
    // The path goes through the JSON writer, so characters that need escaping stay valid in the
    // body.
    const auto body = [](std::string_view format, const std::string& path) {
        return "{\"format\":\"" + std::string(format) + "\",\"includeTranscript\":false,\"path\":" +
               nlohmann::json(path).dump() + "}";
    };
    // Each format is refused for what it lacks: minutes, a transcript, or a finished recording.
    EXPECT_REPLY(post("/v1/meetings/m1/export", body("markdown", out.string())), 409,
                 R"({"code":"conflict","message":"暂无纪要"})");
    EXPECT_REPLY(post("/v1/meetings/m1/export", body("srt", out.string())), 409,
                 R"({"code":"conflict","message":"无法导出：尚未转写"})");
    EXPECT_REPLY(post("/v1/meetings/m1/export", body("audio", out.string())), 409,
                 R"({"code":"conflict","message":"无法导出：暂无处理完成的录音"})");
    EXPECT_EQ(post("/v1/meetings/m1/export", R"({"format":"rtf","includeTranscript":false})").status(), 400);

    domain::minutes::Minutes minutes{"v1", "m1", 1, "gpt", "周会", "按期上线", {"预算"}, {}, false, std::nullopt};
    minutes.blocks.push_back({"b1", {domain::minutes::BlockContent::Risks{{{"人手不足", {{3, 12000}}}}}}});
    app::testing::seed::minutes(db(), minutes, true);
    EXPECT_REPLY(post("/v1/meetings/m1/export", body("markdown", "out/notes")), 400,
                 R"({"code":"invalid","message":"保存位置须为完整路径"})");
    // Given a folder, the export names the file by date and title. The start time is 2025-03-04
    // 06:30 UTC.
    const fs::path md = out / "2025-03-04 周会.md";
    EXPECT_REPLY(post("/v1/meetings/m1/export", body("markdown", out.string())), 200,
                 "{\"path\":" + nlohmann::json(md.string()).dump() + "}");
    // Here the time is shown: 12000 ms become 00:12.
    EXPECT_NE(support::testing::read_file(md).find("- 人手不足 `00:12`"), std::string::npos);
    // This path is not an existing folder, so it is taken as the file's name and gets the missing
    // extension.
    EXPECT_REPLY(post("/v1/meetings/m1/export", body("docx", (out / "纪要").string())), 200,
                 "{\"path\":" + nlohmann::json((out / "纪要.docx").string()).dump() + "}");
    // A docx is a ZIP archive, which begins with these two letters.
    EXPECT_EQ(support::testing::read_file(out / "纪要.docx").substr(0, 2), "PK");
    // No path is sent, as the place would come from the chosen vault. The status is again 409, but
    // the code tells it apart from missing minutes.
    EXPECT_REPLY(post("/v1/meetings/m1/export", R"({"format":"obsidian","includeTranscript":false})"), 409,
                 R"({"code":"not_configured","message":"未选择 Obsidian 仓库"})");
}

// The audio export copies the meeting's compressed recording as the helper
// packed it: byte for byte, under the recording's own extension, and a free
// name beside an earlier copy.
TEST_F(Media, AudioExportCopiesTheCompressedRecording) {
    add_meeting("m1", 1741069800000, "周会");
    // Two seconds at 16 kHz.
    std::vector<float> tone(16000 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.1));
    const fs::path wav = data() / "tone.wav";
    write_file(wav, speech::audio::wav::wav_bytes(tone));
    const auto helper = helper_client::Helper::locate();
    ASSERT_TRUE(helper) << helper.error().message();
    // Made before packing, so the helper has a folder to write into.
    fs::create_directories(folder("m1"));
    const fs::path recording = folder("m1") / "audio.m4a";
    const auto packed_ok = helper->compress(wav, recording);
    ASSERT_TRUE(packed_ok) << packed_ok.error().message();
    app::testing::seed::write(db(), [](app::store::Connection& c) {
        return app::store::meetings::set_audio(c, "m1", "audio.m4a");
    });
    const std::string packed = support::testing::read_file(recording);
    // An MP4 file opens with a four-byte size followed by the box type, so the type sits at bytes
    // 4 to 7.
    ASSERT_EQ(packed.substr(4, 4), "ftyp") << "an MP4 container";

    const fs::path out = data() / "out";
    fs::create_directories(out);
    const auto body = [](const fs::path& path) {
        return R"({"format":"audio","includeTranscript":false,"path":)" + nlohmann::json(path.string()).dump() + "}";
    };
    const auto reply = [](const fs::path& path) { return "{\"path\":" + nlohmann::json(path.string()).dump() + "}"; };
    EXPECT_REPLY(post("/v1/meetings/m1/export", body(out)), 200, reply(out / "2025-03-04 周会.m4a"));
    EXPECT_EQ(support::testing::read_file(out / "2025-03-04 周会.m4a"), packed);
    // The same request again keeps the earlier copy and adds a number to the new name.
    EXPECT_REPLY(post("/v1/meetings/m1/export", body(out)), 200, reply(out / "2025-03-04 周会 2.m4a"));
    // A name chosen with another audio extension gets the recording's own.
    EXPECT_REPLY(post("/v1/meetings/m1/export", body(out / "录音.mp3")), 200, reply(out / "录音.m4a"));
    EXPECT_EQ(support::testing::read_file(out / "录音.m4a"), packed);
    // The export copies and does not move, so the meeting keeps its audio.
    EXPECT_EQ(support::testing::read_file(recording), packed) << "the recording itself stays";
}

}  // namespace
