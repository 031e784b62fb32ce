// POST /import over a real server and app: forms in any order, the checks of
// the file part before anything is written, bodies cut short or lost, text
// in other character sets, uploads past the other routes' limit, a full disk.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/folders.h"
#include "app/meetings/service.h"
#include "server/routes/import.h"
#include "server/tests/api_fixture.h"
#include "server/tests/serve_child.h"
#include "server/tests/wire.h"
#include "support/testing/files.h"
#include "support/testing/eventually.h"

namespace server::testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::http::Method;

// Must not occur in the data of a part, as form() does not check for it. Delimiter lines put two
// more dashes in front, and the last one adds two behind.
constexpr std::string_view boundary = "----kelvary-test-3c5e";

// With both optionals left out, as in {"title", "x"}, a part is a plain text field: no filename
// parameter and no Content-Type line.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

std::string form(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        // The name goes in raw, with quotes unescaped. One case below relies on that to close the
        // quote early and add a `filename*` parameter of its own.
        if (p.file_name) body += "; filename=\"" + *p.file_name + "\"";
        body += "\r\n";
        if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
        // The empty line ends the part's head, with or without a Content-Type. The line break
        // after the data belongs to the delimiter that follows, so it is not part of the stored
        // file.
        body += "\r\n" + p.data + "\r\n";
    }
    return body + "--" + std::string(boundary) + "--\r\n";
}

const std::string form_type = "multipart/form-data; boundary=" + std::string(boundary);

// Leaving an argument out gives an MP3 named 周会.mp3; passing nullopt drops that item from the
// part's head.
FormPart file(std::string data, std::optional<std::string> name = "周会.mp3",
              std::optional<std::string> type = "audio/mpeg") {
    return {"file", std::move(data), std::move(name), std::move(type)};
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty data also
// proves that it exists.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using support::testing::eventually;

class ImportTest : public ApiTest {
protected:
    support::http::Response upload(const std::string& body, const std::string& type = form_type) {
        return call(Method::post, "/v1/import", body, type);
    }
    // A folder that does not exist sets `ec` and gives an empty list, so an empty result means no
    // upload file is left, not that the folder is there.
    std::vector<fs::path> incoming() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(data() / "incoming", ec); !ec && it != fs::directory_iterator(); ++it)
            out.push_back(it->path());
        return out;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a refused
    // upload the missing key throws, which ends the test.
    std::string meeting_id(const support::http::Response& reply) {
        EXPECT_EQ(reply.status(), 200) << reply.body;
        const auto json = nlohmann::json::parse(reply.body);
        EXPECT_EQ(json.size(), 1u);
        return json.at("meetingId");
    }
    nlohmann::json meeting(const std::string& id) {
        return nlohmann::json::parse(get("/v1/meetings/" + id).body).at("meeting");
    }
    fs::path folder(const std::string& id) { return data() / "recordings" / id; }
};

// The file comes first and the fields after it, so the title and folder must still take effect
// once the file's data has gone by.
TEST_F(ImportTest, TheFormIsImportedWhateverTheOrderOfItsParts) {
    const auto made = app->folders()->create({"项目", "folder", "#336699"});
    ASSERT_TRUE(made);
    const std::string audio(100'000, '\x5a');
    const auto reply = upload(form({file(audio), {"title", "季度复盘"}, {"folderId", made->id}, {"title", "最后的标题"}}));
    const std::string id = meeting_id(reply);
    EXPECT_EQ(reply.head.header("content-type"), "application/json");

    const auto m = meeting(id);
    EXPECT_EQ(m.at("title"), "最后的标题");  // the last occurrence wins
    EXPECT_EQ(m.at("folderId"), made->id);
    EXPECT_EQ(m.at("source"), "imported");
    // The stored name is "source" with the extension of the uploaded name: 周会.mp3 becomes
    // source.mp3.
    EXPECT_EQ(read_all(folder(id) / "source.mp3"), audio);
    EXPECT_TRUE(incoming().empty());
    // ASSERT, because the next line indexes the list.
    ASSERT_EQ(jobs->added.size(), 1u);
    EXPECT_EQ(jobs->added[0], (app::jobs::Task{app::jobs::Task::Import{id}}));
}

TEST_F(ImportTest, TheFilePartIsCheckedBeforeAnythingIsWritten) {
    struct Case {
        std::optional<std::string> name, type;
        bool accepted;
        std::string title;  // of an accepted file without title part
    };
    // Name and type are weighed together. The ending .M4A passes with the neutral octet-stream but
    // not with text/plain; audio/mp4 is enough without a name, and the title then falls back to
    // 会议. In the last row `filename*` wins over x.mp3, and the encoded bytes 00 and 01 drop out of
    // its title.
    const Case cases[] = {
        {"周会.M4A", "application/octet-stream", true, "周会"},
        {"周会.M4A", "text/plain", false, ""},
        {std::nullopt, "audio/mp4", true, "会议"},
        {std::nullopt, std::nullopt, false, ""},
        {"notes.txt", "text/plain", false, ""},
        // Control characters of a name never reach the title.
        {"x.mp3\"; filename*=\"UTF-8''%E5%91%A8%00%E4%BC%9A%01.mp3", "audio/mpeg", true, "周会"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("(no name)") + " " + c.type.value_or("(no type)"));
        const auto reply = upload(form({file("data", c.name, c.type)}));
        if (c.accepted) {
            EXPECT_EQ(meeting(meeting_id(reply)).at("title"), c.title);
        } else {
            EXPECT_REPLY(reply, 400, failure_body("invalid", app::meetings::not_media));
        }
        // Holds for both outcomes: an accepted file has moved on to its meeting's folder, and a
        // refused one leaves nothing.
        EXPECT_TRUE(incoming().empty());
    }
}

TEST_F(ImportTest, ASecondFilePartReplacesTheFirst) {
    const auto reply = upload(form({file("first"), file("second", "b.wav", "audio/wav")}));
    const std::string id = meeting_id(reply);
    EXPECT_EQ(read_all(folder(id) / "source.wav"), "second");
    EXPECT_FALSE(fs::exists(folder(id) / "source.mp3"));
    EXPECT_TRUE(incoming().empty());
}

TEST_F(ImportTest, FormsWithoutAFileOrWithoutAMultipartTypeAreRefused) {
    EXPECT_REPLY(upload(form({{"title", "只有标题"}})), 400, failure_body("invalid", "未选择文件"));
    // The body is a valid form each time, so the header alone causes the refusal: another type, a
    // missing boundary, an empty boundary, and a boundary on a type that is not multipart.
    for (const std::string type : {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                                    "text/plain; boundary=x"}) {
        const auto reply = upload(form({file("x")}), type);
        EXPECT_REPLY(reply, 400, failure_body("invalid", "上传格式无效：不是带分隔符的表单"), type);
        EXPECT_EQ(reply.head.header("content-type"), "application/json");
    }
    EXPECT_TRUE(incoming().empty());
    EXPECT_TRUE(jobs->added.empty());
}

// A part head over the reader's limit is refused for what it is, not as a
// broken upload; the upload that is really cut short keeps its reason.
TEST_F(ImportTest, AHugeFileNameIsRefusedAsTooLongNotAsIncomplete) {
    const std::string huge_name = std::string(60 * 1024, 'n') + ".mp3";
    const std::string huge_type = "audio/mpeg; x=" + std::string(60 * 1024, 't');
    struct Case {
        std::string what;
        std::string body;
        std::string message;
    };
    // The second case meets the long head after a complete title part, so the reader is already
    // under way. The cut at 60 bytes falls inside the first part's head: 25 bytes of delimiter
    // line, 30 of "Content-Disposition: form-data", then "; nam".
    const std::vector<Case> cases = {
        {"file name", form({file("x", huge_name)}), "文件名或表单字段过长"},
        {"part type after a title", form({{"title", "周会"}, file("x", "a.mp3", huge_type)}), "文件名或表单字段过长"},
        {"cut short", form({file("x")}).substr(0, 60), "文件上传不完整"},
    };
    for (const auto& c : cases) {
        EXPECT_REPLY(upload(c.body), 400, failure_body("invalid", c.message), c.what);
        EXPECT_TRUE(incoming().empty()) << c.what;
    }
    EXPECT_TRUE(jobs->added.empty());
}

TEST_F(ImportTest, TextPartsAreReadInTheirCharacterSet) {
    // In GBK d6 dc is 周 and bb e1 is 会. The byte 81 opens a pair that 20 cannot complete, so it
    // becomes U+FFFD while the space itself is kept.
    const auto id = meeting_id(upload(
        form({{"title", "\xd6\xdc\xbb\xe1\x81\x20!", std::nullopt, "text/plain; charset=gbk"}, file("x")})));
    EXPECT_EQ(meeting(id).at("title"), "周会\xef\xbf\xbd !");
    // A text part past its limit is refused.
    const auto long_title = upload(form({{"title", std::string(routes::meetings::max_text_part + 1, 'a')}, file("x")}));
    // One byte over the limit is enough. The message is the one for an incomplete upload, unlike
    // that for a part head which is too long.
    EXPECT_REPLY(long_title, 400, failure_body("invalid", "文件上传不完整"));
    EXPECT_TRUE(incoming().empty());
}

TEST_F(ImportTest, UploadsLargerThanTheBodyLimitOfOtherRoutesAreTaken) {
    std::string audio(20 * 1024 * 1024, '\0');
    // Takes bits 24 to 31 of the product, so the bytes run 00, 9e, 3c and so on. With varied data,
    // a lost, repeated or swapped block would show in the comparison; a constant fill would hide
    // it.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 2654435761u >> 24);
    const std::string id = meeting_id(upload(form({file(audio)})));
    EXPECT_EQ(read_all(folder(id) / "source.mp3"), audio);
}

TEST_F(ImportTest, ABodyThatEndsInsideTheFileLeavesNothing) {
    // Chunked, and the body ends properly while the file part is still open.
    Wire wire(server->port());
    // The part has a head and data but no closing delimiter, so the form is unfinished although
    // the HTTP body is complete.
    std::string part = "--" + std::string(boundary) +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp3\"\r\n\r\n" +
                       std::string(300'000, 'q');
    std::string text = "POST /v1/import HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server->token() +
                       "\r\nContent-Type: " + form_type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    // Chunk sizes are written in hexadecimal: the 90 bytes before the data and the 300000 after
    // them make 300090, sent as 4943a.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    // The first line break closes the chunk, and the chunk of size 0 ends the body. The server
    // therefore sees a proper end and can answer, where a dropped connection would leave nobody to
    // read the reply.
    text += size + part + "\r\n0\r\n\r\n";
    ASSERT_TRUE(wire.send(text));
    const auto reply = wire.read_response();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, failure_body("invalid", "文件上传不完整"));
    EXPECT_TRUE(incoming().empty());
    EXPECT_TRUE(jobs->added.empty());
}

TEST_F(ImportTest, AClientThatGoesAwayMidUploadLeavesNothing) {
    {
        // The block limits the wire's life: leaving it is how the client goes away, with about 2
        // of the 10 million promised bytes sent.
        Wire wire(server->port());
        const std::string head = "--" + std::string(boundary) +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp3\"\r\n\r\n";
        std::string text = "POST /v1/import HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           server->token() + "\r\nContent-Type: " + form_type +
                           "\r\nContent-Length: 10000000\r\n\r\n" + head + std::string(2'000'000, 'w');
        ASSERT_TRUE(wire.send(text));
        // The upload file exists while the body arrives.
        ASSERT_TRUE(eventually([&] { return incoming().size() == 1; }));
    }
    // Polled, because no reply marks the moment when the server has noticed the lost client and
    // cleaned up.
    EXPECT_TRUE(eventually([&] { return incoming().empty(); }));
    EXPECT_TRUE(jobs->added.empty());
}

// The form itself is good and the queue is what refuses, so this covers cleaning up after an
// upload that passed the file checks.
TEST_F(ImportTest, AFailedImportLeavesNothingInIncoming) {
    jobs->fail = app::AppError::unavailable("任务队列未启动");
    const auto reply = upload(form({file("abc")}));
    EXPECT_REPLY(reply, 503, failure_body("unavailable", "任务队列未启动"));
    EXPECT_TRUE(incoming().empty());
}

// A disk that fills up: the server runs with a file size limit (and the
// signal for it ignored), so that writing past it fails as a full disk does.
TEST(ImportDisk, AFullDiskAnswers503AndLeavesNoPartialFile) {
    support::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    sp::Command command = serve_command(data);
    // An ignored signal stays ignored across exec, so a write past 4,000,000 bytes returns an
    // error to the server and does not kill it. `exec` replaces the shell, so the child's pid is
    // the server's own and the SIGTERM below reaches it.
    std::string line = "trap '' XFSZ; exec prlimit --fsize=4000000 --";
    // Each word is put in single quotes for the shell, so the paths themselves must not contain
    // one.
    for (const auto& word : std::vector<std::string>{KELVARY_SERVE_PATH, "--data", data.string()})
        line += " '" + word + "'";
    command.program = "/bin/sh";
    command.args = {"-c", line};
    Started s = start_serve(command);

    const std::string body = form({file(std::string(6'000'000, 'f'))});
    // Built by hand, since this server is a separate process with its own address and token and
    // the fixture's call() does not know it.
    support::http::Request request{.method = Method::post, .url = s.url + "/v1/import"};
    request.headers = {{"Authorization", "Bearer " + s.token}, {"Content-Type", form_type}};
    request.body = body;
    const auto reply = support::http::Client().send(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 503);
    EXPECT_EQ(reply->body, failure_body("unavailable", "文件保存失败：磁盘空间可能不足"));
    std::error_code ec;
    // On an error is_empty returns false, so unlike incoming() this also fails when the folder is
    // missing.
    EXPECT_TRUE(fs::is_empty(data / "incoming", ec)) << ec.message();

    ::kill(s.child.pid(), SIGTERM);
    // A normal exit shows that the server outlived the failed write.
    EXPECT_EQ(status_after(s.child), 0);
}

}  // namespace
}  // namespace server::testkit
