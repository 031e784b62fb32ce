/*
 * Runs the model store's downloads against a local HTTP hub and checks the files on disk, the
 * requests made and their order, the progress reports and the error messages. Hub puts two servers
 * over one set of files and one log of GETs, so a test can see which host was asked, and can
 * replace the replies to stage failures. The Download fixture fills the hub with small contents
 * and points the store's options at it and at a fake clock, which records the pauses. Tests
 * arrange folder, options and replies before calling, because each store takes the options as they
 * then stand.
 */
#include "speech/models/store.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "fake_clock.h"
#include "model_fixtures.h"
#include "support/hash/sha256.h"
#include "support/testing/http_server.h"

namespace fs = std::filesystem;
namespace models = speech::models;
using namespace std::chrono_literals;
using models::ModelFile;
using models::ModelStore;
using speech::ErrorKind;
using speech::testing::read_file;
using speech::testing::TempDir;
using speech::testing::write_file;
using speech_test::FakeClock;
using support::testing::Connection;
using support::testing::HttpRequest;
using support::testing::HttpServer;

namespace {

// Gives the digest in the same hex form as the table's rows, so the fixture can compute one for
// content it makes up.
std::string sha256(std::string_view data) {
    support::hash::Sha256 sha;
    sha.update(data);
    return sha.hex();
}

// What one GET asked for: which hub, which file, from which byte.
struct Get {
    char hub;  // 'P' primary, 'M' mirror
    std::string path;
    // Empty when the request had no Range header, which is how tests tell a fresh fetch from a
    // resumed one.
    std::optional<std::string> range;
};

// Both endpoints of a model hub on 127.0.0.1, serving the test's files at
// "/<owner>/<repo>/resolve/main/<file>", with Range support. A test may
// replace how a GET is answered.
class Hub {
public:
    using Answer = std::function<void(Connection&, const std::string& content, char hub)>;

    // Both servers share one handler, and each adds its own letter, so the log can tell which
    // endpoint a request came in on.
    Hub()
        : m_primary([this](Connection& c) { handle(c, 'P'); }),
          m_mirror([this](Connection& c) { handle(c, 'M'); }) {}

    std::string url(char hub) const { return hub == 'P' ? m_primary.url() : m_mirror.url(); }

    void serve(std::string url_path, std::string content) {
        std::lock_guard lock(m_mutex);
        m_files[std::move(url_path)] = std::move(content);
    }
    // The replacement holds for both hosts and for later GETs until it is changed again; nullptr
    // brings back the default. HEAD requests and unknown paths do not reach it.
    void answer_with(Answer answer) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }

    // Returns a copy made under the lock, so a caller can walk through it while the server threads
    // may still add entries.
    std::vector<Get> gets() const {
        std::lock_guard lock(m_mutex);
        return m_gets;
    }
    // One letter per GET in order of arrival: "PM" means the primary was asked first and the
    // mirror next.
    std::string order() const {
        std::string out;
        for (const Get& g : gets()) out += g.hub;
        return out;
    }
    // HEAD requests are not in m_gets, so they are counted from the servers' own logs.
    std::size_t heads() const {
        std::size_t n = 0;
        for (const auto& r : m_primary.requests()) n += r.method == "HEAD";
        for (const auto& r : m_mirror.requests()) n += r.method == "HEAD";
        return n;
    }
    // Counts requests of every method, so zero here is stronger than an empty gets(): it rules out
    // the HEAD probe too.
    std::size_t requests() const { return m_primary.requests().size() + m_mirror.requests().size(); }
    // Waits up to 5 s for each server in turn; the mirror is not waited for when the primary is
    // still busy.
    bool idle() const { return m_primary.wait_idle(5s) && m_mirror.wait_idle(5s); }

    // The default answer: the file, or its tail for "Range: bytes=N-".
    static void serve_file(Connection& c, const std::string& content) {
        const auto range = c.request().header("range");
        if (range && range->starts_with("bytes=") && range->ends_with("-")) {
            // The 7 characters taken off are "bytes=" and the final "-". For "bytes=100-", 10
            // characters long, that leaves the 3 digits "100".
            const auto from = std::stoull(range->substr(6, range->size() - 7));
            // A start at or past the end has no tail to send, so the request falls through to a
            // whole 200 reply.
            if (from < content.size()) {
                const std::string tail = content.substr(from);
                // Both ends in Content-Range are inclusive: from byte 100 of 40000 the header
                // reads "bytes 100-39999/40000".
                c.reply(206, "application/octet-stream", tail,
                        {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) +
                                               "/" + std::to_string(content.size())}});
                return;
            }
        }
        c.reply(200, "application/octet-stream", content);
    }

private:
    void handle(Connection& c, char hub) {
        const HttpRequest& r = c.request();
        // The probe gets a 200 before anything is logged or looked up, so a host counts as
        // reachable even in tests where its GETs all fail.
        if (r.method == "HEAD") {
            c.reply(200, "text/html", "");
            return;
        }
        std::optional<std::string> content;
        Answer answer;
        {
            // The lock covers only the log entry and the copies. Some answers stall or send
            // without end, and holding the lock during those would block gets() and the other
            // host.
            std::lock_guard lock(m_mutex);
            m_gets.push_back({hub, r.target, r.header("range")});
            if (auto it = m_files.find(r.target); it != m_files.end()) content = it->second;
            answer = m_answer;
        }
        // The path is checked first, so a replaced answer is used only for files the hub knows and
        // can rely on having their content.
        if (!content) {
            c.reply(404, "text/plain", "Entry not found");
        } else if (answer) {
            answer(c, *content, hub);
        } else {
            serve_file(c, *content);
        }
    }

    // The state is declared before the servers because members are built in this order and
    // destroyed in reverse: a handler running on a server thread needs the mutex and the maps to
    // exist for as long as its server does.
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_files;
    std::vector<Get> m_gets;
    Answer m_answer;
    HttpServer m_primary;
    HttpServer m_mirror;
};

// A models folder, a hub holding small stand-ins for every file of the
// table (same paths, sizes of their own, digests where the table checks
// one), and a store wired to both with a fake clock.
class Download : public ::testing::Test {
protected:
    // Builds one row per row of the real table, with made-up content and the size and digest that
    // belong to it, so the store's checks run as they would on real files.
    Download() {
        for (const ModelFile& real : models::model_file_table()) {
            std::string content;
            // The minimum grows by 1000 bytes per file while a line is far shorter, so no two
            // files have the same size. Each line also starts with the file's path, so the
            // contents differ as well.
            for (int i = 0; content.size() < 40000 + m_contents.size() * 1000; ++i) {
                content += std::string(real.path) + ":" + std::to_string(i) + "\n";
            }
            // These two rows get an empty digest, which the store takes to mean that only the size
            // can be checked.
            const bool checked = real.path != "firered-asr2/tokens.txt" && real.path != "qwen3-asr/tokenizer/merges.txt";
            m_digests.push_back(checked ? sha256(content) : "");
            m_contents.push_back(content);
            m_files.push_back(ModelFile{real.path, m_digests.back(), real.owner, real.repo, real.file, content.size()});
            hub.serve(url_path(m_files.back()), content);
        }
        options.endpoints = {hub.url('P'), hub.url('M')};
        options.files = m_files;
        options.clock = &clock;
        // An empty result means the free space is unknown, and the store then goes on without a
        // space check.
        options.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    }

    static std::string url_path(const ModelFile& f) {
        return "/" + std::string(f.owner) + "/" + std::string(f.repo) + "/resolve/main/" + std::string(f.file);
    }
    // Throws for a path that is not in the table, so a mistyped name ends the test with that name
    // in the message.
    const ModelFile& row(std::string_view path) const {
        for (const ModelFile& f : m_files) {
            if (f.path == path) return f;
        }
        throw std::runtime_error("no row " + std::string(path));
    }
    // m_files and m_contents are filled together in the constructor, so a row's index is also the
    // index of its content.
    const std::string& content(std::string_view path) const {
        for (std::size_t i = 0; i < m_files.size(); ++i) {
            if (m_files[i].path == path) return m_contents[i];
        }
        throw std::runtime_error("no row " + std::string(path));
    }
    std::uint64_t size(std::string_view path) const { return row(path).size; }

    // Makes a new store on each call. A test can therefore change `options` between calls, and
    // whatever carries over must come from the folder on disk.
    ModelStore store() const { return ModelStore(dir.path(), options); }

    // Reports are added to `progress` and never cleared, so a test that calls this twice sees
    // those of both calls.
    speech::Result<void> download(std::string_view id, speech::CancelFlag cancel = {}) {
        return store().download(
            id, [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); }, cancel);
    }

    // Writes a file to its final path with the right content, as if an earlier download had
    // finished it.
    void place(std::string_view path) { write_file(dir / path, content(path)); }
    void place_base() {
        place(models::vad_file);
        place(models::embedding_file);
    }

    // Turns the result into text, so a failed comparison prints the actual error message.
    std::string error_of(const speech::Result<void>& r) const { return r ? "ok" : r.error().display(); }

    TempDir dir;
    Hub hub;
    FakeClock clock{100ms};  // every look at the clock lets a progress report through
    models::StoreOptions options;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

private:
    // A deque leaves its elements where they are when it grows at the end, so references to
    // earlier strings, such as a digest viewed by a row, stay valid while the constructor adds
    // more. A vector could move them.
    std::deque<std::string> m_contents;
    std::deque<std::string> m_digests;
    std::vector<ModelFile> m_files;
};

}  // namespace

TEST_F(Download, FilesAlreadyPresentCauseNoRequestAtAll) {
    place_base();
    // Base, punctuation and the model's own files together are everything that firered-asr2 needs,
    // so the folder alone must answer both calls.
    for (const auto& f : models::model_files(models::BuiltIn::firered_asr2)) place(f);
    place(models::punct_file);
    for (const char* id : {"base", "firered-asr2"}) {
        EXPECT_EQ(error_of(download(id)), "ok") << id;
    }
    EXPECT_EQ(hub.requests(), 0u) << "not even the probe";
    EXPECT_TRUE(progress.empty());
}

TEST_F(Download, BaseFetchesOnlyTheMissingBaseFiles) {
    place(models::embedding_file);
    ASSERT_EQ(error_of(download("base")), "ok");
    EXPECT_EQ(read_file(dir / models::vad_file), content(models::vad_file));
    EXPECT_FALSE(fs::exists(dir / "silero_vad.onnx.part"));
    // One HEAD over both hosts: once the primary has answered, the mirror is not probed.
    EXPECT_EQ(hub.heads(), 1u);
    ASSERT_EQ(hub.gets().size(), 1u);
    EXPECT_EQ(hub.gets()[0].path, url_path(row(models::vad_file)));
    EXPECT_EQ(hub.gets()[0].hub, 'P') << "the primary answered the probe";
    EXPECT_FALSE(hub.gets()[0].range);
    ASSERT_FALSE(progress.empty());
    // The total covers only what has to be fetched; the embedding file already on disk is not part
    // of it.
    EXPECT_EQ(progress.back(), std::make_pair(size(models::vad_file), size(models::vad_file)));
    EXPECT_TRUE(store().installed("base"));
}

TEST_F(Download, AModelFetchesBaseThenPunctuationThenItsOwnFilesInTableOrder) {
    struct Case {
        std::string id;
        std::vector<std::string> files;
    };
    // Punctuation is listed for firered-asr2 only, so the second case also shows that qwen3-asr
    // does not fetch it.
    const std::vector<Case> cases = {
        {"firered-asr2",
         {"silero_vad.onnx", "campplus_zh.onnx", "punct/model.onnx", "firered-asr2/encoder.int8.onnx",
          "firered-asr2/decoder.int8.onnx", "firered-asr2/tokens.txt"}},
        {"qwen3-asr",
         {"silero_vad.onnx", "campplus_zh.onnx", "qwen3-asr/conv_frontend.onnx", "qwen3-asr/encoder.int8.onnx",
          "qwen3-asr/decoder.int8.onnx", "qwen3-asr/tokenizer/tokenizer_config.json",
          "qwen3-asr/tokenizer/vocab.json", "qwen3-asr/tokenizer/merges.txt"}},
    };
    for (const Case& c : cases) {
        // A new folder per case; otherwise the second model would find the base files of the first
        // and skip them.
        TempDir fresh;
        ModelStore s(fresh.path(), options);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        // The hub's log runs on across the cases, so only the entries after this point belong to
        // the current one.
        const auto before = hub.gets().size();
        const auto done = s.download(c.id, [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); }, {});
        ASSERT_TRUE(done) << c.id << ": " << done.error().display();
        EXPECT_TRUE(s.installed(c.id));

        const auto gets = hub.gets();
        std::vector<std::string> fetched;
        std::uint64_t total = 0;
        for (std::size_t i = before; i < gets.size(); ++i) fetched.push_back(gets[i].path);
        std::vector<std::string> expected;
        for (const auto& f : c.files) {
            expected.push_back(url_path(row(f)));
            total += size(f);
            EXPECT_EQ(read_file(fresh / f), content(f)) << f;
        }
        EXPECT_EQ(fetched, expected) << c.id;

        // Reports grow to the total; each file's end is reported on its own.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), std::make_pair(total, total));
        std::uint64_t finished = 0;
        for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].first, reports[i].first);
        for (const auto& f : c.files) {
            // The running sum is the value `done` must have had at the end of this file. With
            // files of 40000 and 41000 bytes, 40000 and 81000 must both have been reported.
            finished += size(f);
            EXPECT_NE(std::find(reports.begin(), reports.end(), std::make_pair(finished, total)), reports.end()) << f;
        }
    }
}

TEST_F(Download, APartialFileResumesWithARangeRequest) {
    place(models::embedding_file);
    const std::string& whole = content(models::vad_file);
    // An unfinished download lies next to its final place under the same name with ".part" added,
    // and its length is the byte to resume from.
    write_file(dir / "silero_vad.onnx.part", whole.substr(0, 100));
    ASSERT_EQ(error_of(download("base")), "ok");
    ASSERT_EQ(hub.gets().size(), 1u);
    EXPECT_EQ(hub.gets()[0].range, "bytes=100-");
    // The server sent only the tail: the file is whole only if it was appended.
    EXPECT_EQ(read_file(dir / models::vad_file), whole);
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.front().first, 100u) << "counting starts from what was on disk";
}

TEST_F(Download, AFileBehindARedirectIsFetchedFromThere) {
    place(models::embedding_file);
    const std::string& whole = content(models::vad_file);
    write_file(dir / "silero_vad.onnx.part", whole.substr(0, 300));
    // This server gives the same file whatever path is asked for, so the path in the redirect does
    // not matter.
    HttpServer cdn([&](Connection& c) { Hub::serve_file(c, whole); });
    const std::string cdn_url = "http://localhost:" + std::to_string(cdn.port()) + "/blobs/abc";
    hub.answer_with([&](Connection& c, const std::string&, char) { c.reply(302, "text/plain", "", {{"Location", cdn_url}}); });
    ASSERT_EQ(error_of(download("base")), "ok");
    ASSERT_EQ(cdn.requests().size(), 1u);
    // The Range header must survive the redirect; without it the whole file would be sent again.
    EXPECT_EQ(cdn.requests()[0].header("range"), "bytes=300-");
    EXPECT_EQ(read_file(dir / models::vad_file), whole);
}

TEST_F(Download, AWholeReplyToARangeRequestRestartsTheFile) {
    place(models::embedding_file);
    // These bytes are not the start of the real file, so appending the 200 reply to them, instead
    // of starting over, would give wrong content.
    write_file(dir / "silero_vad.onnx.part", std::string(100, '#'));
    hub.answer_with([](Connection& c, const std::string& content, char) {
        c.reply(200, "application/octet-stream", content);  // Range ignored
    });
    ASSERT_EQ(error_of(download("base")), "ok");
    EXPECT_EQ(hub.gets().at(0).range, "bytes=100-");
    EXPECT_EQ(read_file(dir / models::vad_file), content(models::vad_file));
}

TEST_F(Download, A404EverywhereEndsAfterEightRequestsAlternatingHosts) {
    place_base();
    hub.answer_with([](Connection& c, const std::string&, char) { c.reply(404, "text/plain", "gone"); });
    // The base is in place, so the model's first own file is the first to fail, and that ends the
    // whole download: no GET for a later file follows.
    const auto done = download("qwen3-asr");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::Download);
    EXPECT_EQ(done.error().display(), "模型下载失败：服务器返回 404");
    EXPECT_EQ(hub.order(), "PMPMPMPM");
    for (const Get& g : hub.gets()) EXPECT_EQ(g.path, url_path(row("qwen3-asr/conv_frontend.onnx")));
    // Seven pauses of 2 s, each looked at in steps of 100 ms.
    EXPECT_EQ(clock.slept(), 14s);
    // Short steps let a cancel be noticed during a pause. Seven pauses of 2 s make 140 sleeps.
    for (auto step : clock.sleeps()) EXPECT_EQ(step, 100ms);
}

TEST_F(Download, WithThePrimaryUnreachableTheMirrorIsAskedFirst) {
    place_base();
    // Nothing listens on this port, so connections to the primary fail and never show up in the
    // hub's log.
    options.endpoints.primary = "http://127.0.0.1:" + std::to_string(support::testing::closed_port());
    ASSERT_EQ(error_of(download("qwen3-asr")), "ok");
    // One letter for each of the six files of qwen3-asr, as the base is already there.
    EXPECT_EQ(hub.order(), "MMMMMM") << "every file from the mirror at the first attempt";

    // When the mirror fails too, attempts alternate, and the last one, to the
    // unreachable primary, gives the reason.
    hub.answer_with([](Connection& c, const std::string&, char) { c.reply(503, "text/plain", "busy"); });
    TempDir fresh;
    const auto done = ModelStore(fresh.path(), options).download("base", {}, {});
    EXPECT_EQ(error_of(done), "模型下载失败：无法连接服务器");
    // The first six letters are from the earlier download. The eight new attempts go mirror,
    // primary, mirror and so on, and the four to the primary leave no trace here.
    EXPECT_EQ(hub.order(), "MMMMMM" "MMMM") << "four more tries reached the mirror";
}

TEST_F(Download, ABodyThatEndsEarlyIsResumedByTheNextAttempt) {
    place(models::embedding_file);
    // Counts the answers of both hosts together, so only the very first GET is cut short.
    int answered = 0;
    hub.answer_with([&](Connection& c, const std::string& content, char) {
        if (++answered == 1) {
            // Announces the full size but sends less, so the client can tell a broken transfer
            // from a finished one.
            c.begin(200, "application/octet-stream", content.size());
            c.write(std::string_view(content).substr(0, 5000));
            return;  // the connection closes 5000 bytes in
        }
        Hub::serve_file(c, content);
    });
    ASSERT_EQ(error_of(download("base")), "ok");
    EXPECT_EQ(hub.order(), "PM");
    // The 5000 bytes received from the primary are kept, and the mirror is asked only for the
    // rest.
    EXPECT_EQ(hub.gets()[1].range, "bytes=5000-");
    EXPECT_EQ(read_file(dir / models::vad_file), content(models::vad_file));
    EXPECT_EQ(clock.slept(), 2s);
}

TEST_F(Download, EightShortBodiesEndWithTheBrokenConnection) {
    place(models::embedding_file);
    hub.answer_with([](Connection& c, const std::string& content, char) {
        // Each reply is a 200, which restarts the file even when a range was asked for, so eight
        // attempts never get beyond 10 bytes.
        c.begin(200, "application/octet-stream", content.size());
        c.write(std::string_view(content).substr(0, 10));
    });
    EXPECT_EQ(error_of(download("base")), "模型下载失败：网络中断");
    EXPECT_EQ(hub.gets().size(), 8u);
    EXPECT_TRUE(fs::exists(dir / "silero_vad.onnx.part")) << "kept for the next call";
}

TEST_F(Download, AChecksumMismatchDeletesTheFileAndFetchesItAgain) {
    place(models::embedding_file);
    int answered = 0;
    hub.answer_with([&](Connection& c, const std::string& content, char) {
        std::string body = content;
        // Flipping the lowest bit of one byte surely changes the content and leaves the size as it
        // was, so only the digest can catch it.
        if (++answered == 1) body[body.size() / 2] ^= 1;  // same size, other bytes
        c.reply(200, "application/octet-stream", body);
    });
    ASSERT_EQ(error_of(download("base")), "ok");
    EXPECT_EQ(hub.gets().size(), 2u);
    EXPECT_FALSE(hub.gets()[1].range) << "the bad file was deleted, not resumed";
    EXPECT_EQ(read_file(dir / models::vad_file), content(models::vad_file));
}

TEST_F(Download, AChecksumThatNeverMatchesSaysSo) {
    place(models::embedding_file);
    hub.answer_with([](Connection& c, const std::string& content, char) {
        // The size is right and the bytes are wrong on every attempt. Each attempt therefore ends
        // in a failed check that deletes the file, and nothing is left after the eighth.
        c.reply(200, "application/octet-stream", std::string(content.size(), 'x'));
    });
    EXPECT_EQ(error_of(download("base")), "模型下载失败：文件校验失败");
    EXPECT_EQ(hub.gets().size(), 8u);
    EXPECT_FALSE(fs::exists(dir / "silero_vad.onnx.part"));
    EXPECT_FALSE(fs::exists(dir / models::vad_file));
}

TEST_F(Download, AFullSizePartialFileIsVerifiedBeforeAnyRequest) {
    place(models::embedding_file);
    // A file of full size cannot be resumed, since a range starting at its end would name no byte.
    // It can only be checked, and this one fails.
    write_file(dir / "silero_vad.onnx.part", std::string(size(models::vad_file), 'x'));
    ASSERT_EQ(error_of(download("base")), "ok");
    // Attempt 1 only verified (and deleted) it; attempt 2, 2 s later, asked
    // the second endpoint for the whole file.
    ASSERT_EQ(hub.gets().size(), 1u);
    EXPECT_EQ(hub.gets()[0].hub, 'M');
    EXPECT_FALSE(hub.gets()[0].range);
    EXPECT_EQ(clock.slept(), 2s);

    // A good one is simply moved into place.
    TempDir fresh;
    write_file(fresh / "silero_vad.onnx.part", content(models::vad_file));
    write_file(fresh / models::embedding_file, content(models::embedding_file));
    ASSERT_TRUE(ModelStore(fresh.path(), options).download("base", {}, {}));
    // Still the single GET from the first half of the test, so the good partial file needed none.
    EXPECT_EQ(hub.gets().size(), 1u);
}

TEST_F(Download, FilesWithoutADigestPassOnSizeAlone) {
    place_base();
    for (const auto& f : models::model_files(models::BuiltIn::qwen3_asr)) place(f);
    // Leaves one file to fetch, and it is one of the two rows without a digest.
    fs::remove(dir / "qwen3-asr/tokenizer/merges.txt");
    hub.answer_with([](Connection& c, const std::string& content, char) {
        // The length matches the row and the content does not, and the file is expected to be kept
        // all the same.
        c.reply(200, "text/plain", std::string(content.size(), 'm'));
    });
    ASSERT_EQ(error_of(download("qwen3-asr")), "ok");
    EXPECT_EQ(read_file(dir / "qwen3-asr/tokenizer/merges.txt"), std::string(size("qwen3-asr/tokenizer/merges.txt"), 'm'));
}

TEST_F(Download, AFloodingReplyStopsAtTheFileSizeAndFailsVerification) {
    place(models::embedding_file);
    hub.answer_with([](Connection& c, const std::string&, char) {
        // A chunked reply announces no length, so the client itself must stop at the size given in
        // the table.
        c.begin_chunked(200, "application/octet-stream");
        const std::string block(1 << 16, 'f');
        // Sends until a write fails, so this handler ends only once the client has closed the
        // connection.
        while (c.chunk(block)) {
        }
    });
    // What was kept has the right length, so the failure comes from the digest and not from the
    // size.
    EXPECT_EQ(error_of(download("base")), "模型下载失败：文件校验失败");
    EXPECT_FALSE(fs::exists(dir / "silero_vad.onnx.part"));
    // Shows that the client hung up after each attempt, since otherwise a handler would still be
    // sending.
    EXPECT_TRUE(hub.idle());
}

TEST_F(Download, FreeSpaceMustCoverTheFilesAndHalfAGigabyte) {
    // The real table's sizes: firered-asr2 with everything it needs.
    options.files = models::model_file_table();
    std::uint64_t total = 0;
    for (const ModelFile& f : options.files) {
        // Everything outside the qwen3-asr folder is what firered-asr2 needs: the base, the
        // punctuation and its own files.
        if (!f.path.starts_with("qwen3-asr/")) total += f.size;
    }
    std::vector<fs::path> asked;
    // One byte less than required, to test the limit exactly.
    std::uint64_t space = total + 500000000 - 1;
    // Captures `space` by reference, so the larger value set further down takes effect without a
    // new function.
    options.free_space = [&](const fs::path& folder) {
        asked.push_back(folder);
        return std::optional<std::uint64_t>(space);
    };
    // Lets the later calls end quickly. A 404 as the reason then proves that the space check was
    // passed.
    hub.answer_with([](Connection& c, const std::string&, char) { c.reply(404, "text/plain", ""); });

    const auto short_by_one = download("firered-asr2");
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error().kind(), ErrorKind::Download);
    EXPECT_EQ(short_by_one.error().display(), "磁盘空间不足：需要 1.6 GB");
    // The space is checked before the probe, so a full disk causes no traffic at all.
    EXPECT_EQ(hub.requests(), 0u);
    EXPECT_EQ(asked, std::vector<fs::path>{dir.path()});
    EXPECT_TRUE(progress.empty());

    space = total + 500000000;  // exactly enough: on to the hub (which has none of them)
    EXPECT_EQ(error_of(download("firered-asr2")), "模型下载失败：服务器返回 404");

    options.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };  // unknown: go on
    EXPECT_EQ(error_of(download("firered-asr2")), "模型下载失败：服务器返回 404");
}

TEST_F(Download, CancellingDuringAPauseEndsWithinOneStepAndKeepsThePartialFile) {
    place(models::embedding_file);
    write_file(dir / "silero_vad.onnx.part", content(models::vad_file).substr(0, 100));
    hub.answer_with([](Connection& c, const std::string&, char) { c.reply(503, "text/plain", "busy"); });
    // download() takes the flag by value, yet cancelling this one is seen inside, because copies
    // share one state.
    speech::CancelFlag cancel;
    clock.on_sleep = [&](std::size_t n) {
        // The pause goes in steps of 100 ms, and the flag is set in the third of them.
        if (n == 3) cancel.cancel();  // 300 ms into the first pause
    };
    const auto done = download("base", cancel);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(clock.slept(), 300ms) << "the flag is seen at the next 100 ms step";
    EXPECT_EQ(hub.gets().size(), 1u);
    // The "busy" body of the 503 reply must not end up in the partial file, or a later resume
    // would build on wrong bytes.
    EXPECT_EQ(read_file(dir / "silero_vad.onnx.part"), content(models::vad_file).substr(0, 100));
}

TEST_F(Download, CancellingDuringATransferLeavesAResumablePartialFile) {
    place(models::embedding_file);
    const std::string& whole = content(models::vad_file);
    speech::CancelFlag cancel;
    hub.answer_with([&](Connection& c, const std::string& content, char) {
        c.begin(200, "application/octet-stream", content.size());
        c.write(std::string_view(content).substr(0, 20000));
        // Keeps the connection open without sending the rest, so the transfer can end early only
        // if the client closes it.
        c.wait_closed(30s);  // stalls until the client gives up
    });
    const auto done = store().download(
        "base", [&](std::uint64_t, std::uint64_t) { cancel.cancel(); }, cancel);  // cancel at the first report
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
    EXPECT_TRUE(hub.idle()) << "the connection was closed";
    const std::string kept = read_file(dir / "silero_vad.onnx.part");
    ASSERT_GT(kept.size(), 0u);
    // How much was written before the cancel took effect can vary, so the test asks only that it
    // is an unbroken start of the file.
    EXPECT_EQ(kept, whole.substr(0, kept.size()));

    // The next call picks up where this one stopped.
    hub.answer_with(nullptr);
    ASSERT_EQ(error_of(download("base")), "ok");
    EXPECT_EQ(hub.gets().back().range, "bytes=" + std::to_string(kept.size()) + "-");
    EXPECT_EQ(read_file(dir / models::vad_file), whole);
}

TEST_F(Download, AFlagAlreadySetFetchesNothing) {
    speech::CancelFlag cancel;
    cancel.cancel();
    const auto done = download("base", cancel);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
    EXPECT_TRUE(hub.gets().empty());
}

TEST_F(Download, ProgressIsReportedAtMostEvery100Milliseconds) {
    // The fixture's clock moves 100 ms at every look and so lets every report through; this one
    // stands still and holds back those that depend on elapsed time.
    FakeClock frozen;  // time never moves on its own: only the end of each file is reported
    options.clock = &frozen;
    ASSERT_EQ(error_of(download("base")), "ok");
    const std::uint64_t total = size(models::vad_file) + size(models::embedding_file);
    // Exactly two reports, one at the end of each file. The first already carries the total of
    // both files.
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                            {size(models::vad_file), total}, {total, total}}));
}

TEST_F(Download, UnknownIdsAndIdsThatCouldLeaveTheFolder) {
    const std::string outside = dir.path().filename().native() + "-outside";
    // Joined to the folder of imported models, "../../" first leads back to the models folder and
    // then to its parent. That is the place checked at the end of the test.
    const std::string escaping = "imported-../../" + outside;
    // The list also covers an empty id, an import that does not exist, and "Base", which must not
    // match "base".
    for (const std::string& id : {std::string("nope"), std::string(), escaping, std::string("imported-x/../../y"),
                                 std::string("imported-missing"), std::string("Base")}) {
        const auto done = download(id);
        ASSERT_FALSE(done) << id;
        EXPECT_EQ(done.error().kind(), ErrorKind::Invalid) << id;
        EXPECT_EQ(done.error().display(), "识别模型不存在：" + id);
    }
    EXPECT_EQ(hub.requests(), 0u);
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / outside));
}

TEST_F(Download, AnImportedModelGetsTheBaseAndPunctuationItNeeds) {
    write_file(dir / "imported/para/model.onnx", "m");
    write_file(dir / "imported/para/tokens.txt", "t");
    // The manifest names the files that make up the model. One byte in each is enough, because
    // this test only downloads and never loads the model.
    write_file(dir / "imported/para/kelvary-model.json",
               R"({"name":"P","arch":"paraformer","files":{"model":"model.onnx","tokens":"tokens.txt"}})");
    ASSERT_EQ(error_of(download("imported-para")), "ok");
    std::vector<std::string> fetched;
    for (const Get& g : hub.gets()) fetched.push_back(g.path);
    // Nothing is requested for the model's own files, and the order is the same as for a built-in
    // model: base first, then punctuation.
    EXPECT_EQ(fetched, (std::vector<std::string>{url_path(row(models::vad_file)), url_path(row(models::embedding_file)),
                                                 url_path(row(models::punct_file))}));
}

TEST_F(Download, FilesInPlaceButTheModelStillIncomplete) {
    place_base();
    // A table without one of the model's rows cannot complete it.
    std::erase_if(options.files, [](const ModelFile& f) { return f.path == "firered-asr2/tokens.txt"; });
    place(models::punct_file);
    // The remaining rows can be fetched without error, so the failure comes from the check that
    // the model is complete once they are in place.
    const auto done = download("firered-asr2");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::Download);
    EXPECT_EQ(done.error().display(), "模型文件不完整");
}

TEST_F(Download, FolderFailuresAreSaveErrors) {
    // A regular file stands at the path of the models folder, so the folder cannot be created.
    write_file(dir / "models", "a file where the folder should be");
    const auto done = ModelStore(dir / "models", options).download("base", {}, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::Context);
    // Only the start is compared, because the rest may depend on the system's wording.
    EXPECT_TRUE(done.error().display().starts_with("保存模型失败：")) << done.error().display();
}

TEST_F(Download, TwoDownloadsAtOnceRunOneAfterTheOther) {
    // One store is shared by both threads. They pass empty callbacks, since the fixture's
    // `progress` has no lock.
    const ModelStore shared = store();
    speech::Result<void> first, second;
    std::thread a([&] { first = shared.download("firered-asr2", {}, {}); });
    std::thread b([&] { second = shared.download("qwen3-asr", {}, {}); });
    a.join();
    b.join();
    ASSERT_EQ(error_of(first), "ok");
    ASSERT_EQ(error_of(second), "ok");
    std::map<std::string, int> per_file;
    for (const Get& g : hub.gets()) ++per_file[g.path];
    // Whichever download runs first fetches the base; the other must wait and then find it on
    // disk. Without that order both could ask for the same file.
    EXPECT_EQ(per_file[url_path(row(models::vad_file))], 1);
    EXPECT_EQ(per_file[url_path(row(models::embedding_file))], 1);
    // Base 2, punctuation 1, firered-asr2 3 and qwen3-asr 6, each file once, whichever thread came
    // first.
    EXPECT_EQ(hub.gets().size(), 2u + 1 + 3 + 6);
}

TEST_F(Download, AppleSpeechNeedsTheSystemAndTheHelper) {
    place_base();
    struct Case {
        bool helper;
        bool system;
    };
    // In each case at least one of the two conditions is not met, so every download must be
    // refused, with the same message.
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        options.helper = c.helper ? std::optional(helper_client::Helper("/bin/false")) : std::nullopt;
        options.system_speech = c.system;
        const auto done = download("apple-speech");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), ErrorKind::Invalid);
        EXPECT_EQ(done.error().display(), "需要 macOS 26 或更高版本");
        const auto catalog = store().catalog("");
        const auto apple = std::find_if(catalog.begin(), catalog.end(), [](const auto& e) { return e.id == "apple-speech"; });
        // Without system support the entry is left out of the catalogue. With support but no
        // helper it is listed together with the reason why it cannot be used.
        if (!c.system) {
            EXPECT_EQ(apple, catalog.end()) << "offered where the system cannot run it";
        } else {
            ASSERT_NE(apple, catalog.end());
            EXPECT_EQ(apple->unavailable, "需要 macOS 26 或更高版本");
        }
    }
}

TEST_F(Download, AppleSpeechAsksTheHelperToInstallBothLanguagesOnce) {
    const fs::path script = dir / "kelvary-helper";
    // Each run adds its arguments as one line to "installs" beside the script, so the file shows
    // how often the helper was started, with what and in which order.
    write_file(script, "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/installs\"\n");
    // The store starts the script as a program, so it needs the right to execute.
    fs::permissions(script, fs::perms::owner_all);
    options.helper = helper_client::Helper(script);
    options.system_speech = true;
    EXPECT_FALSE(store().catalog("")[2].unavailable);

    ASSERT_EQ(error_of(download("apple-speech")), "ok") << "the base files come first";
    EXPECT_EQ(read_file(dir / "installs"), "speech install --language zh\nspeech install --language en\n");
    EXPECT_TRUE(fs::is_regular_file(dir / models::apple_marker_path));
    // The two base files and nothing else: the speech model itself does not come from the hub.
    EXPECT_EQ(hub.gets().size(), 2u);

    // With the base and the marker in place, a second call must not start the helper again.
    ASSERT_EQ(error_of(download("apple-speech")), "ok");
    EXPECT_EQ(read_file(dir / "installs"), "speech install --language zh\nspeech install --language en\n")
        << "installed once";
}

TEST_F(Download, AFailedSystemInstallWritesNoMarker) {
    place_base();
    const fs::path script = dir / "kelvary-helper";
    // The helper reports failure in two ways, by its exit code and by a JSON object whose "error"
    // text must reach the user unchanged.
    write_file(script, "#!/bin/sh\necho '{\"error\":\"系统语音模型下载失败\"}'\nexit 1\n");
    fs::permissions(script, fs::perms::owner_all);
    options.helper = helper_client::Helper(script);
    options.system_speech = true;
    const auto done = download("apple-speech");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::Helper);
    EXPECT_EQ(done.error().display(), "系统语音模型下载失败");
    // The marker records a finished install, so a failed one must not leave it behind.
    EXPECT_FALSE(fs::exists(dir / models::apple_marker_path));
}

TEST(DownloadEndpoints, OneVariableNamesBothEndpoints) {
    using models::Endpoints;
    struct Case {
        std::optional<std::string> value;
        Endpoints expected;
    };
    const Endpoints public_hub{"https://huggingface.co", "https://hf-mirror.com"};
    // Unset, empty and blank values all mean the public pair. Spaces around an address and slashes
    // at its end are removed, and a single address is used for both endpoints.
    const Case cases[] = {
        {std::nullopt, public_hub},
        {"", public_hub},
        {"  ", public_hub},
        {"http://127.0.0.1:8080/,http://127.0.0.1:8081//", {"http://127.0.0.1:8080", "http://127.0.0.1:8081"}},
        {" http://127.0.0.1:9 , http://127.0.0.2:9 ", {"http://127.0.0.1:9", "http://127.0.0.2:9"}},
        {"http://127.0.0.1:8080", {"http://127.0.0.1:8080", "http://127.0.0.1:8080"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Endpoints::from(c.value), c.expected) << c.value.value_or("(unset)");
    }
    ::setenv("KELVARY_MODEL_MIRRORS", "http://127.0.0.1:1,http://127.0.0.1:2", 1);
    EXPECT_EQ(Endpoints::configured(), (Endpoints{"http://127.0.0.1:1", "http://127.0.0.1:2"}));
    // Default options read the variable when they are created, so a store made without explicit
    // endpoints follows it too.
    EXPECT_EQ(models::StoreOptions{}.endpoints, (Endpoints{"http://127.0.0.1:1", "http://127.0.0.1:2"}));
    ::unsetenv("KELVARY_MODEL_MIRRORS");
    // The variable is read again on each call and not remembered. Removing it also matters for
    // later tests, because the environment belongs to the whole process.
    EXPECT_EQ(Endpoints::configured(), public_hub);
}

TEST(DownloadEndpoints, TheFreeSpaceOfAFolderIsKnownAndOfNothingIsNot) {
    TempDir dir;
    EXPECT_TRUE(models::available_space(dir.path()));
    // No space can be read for a path that does not exist. The empty result is the same "unknown"
    // that lets a download go on.
    EXPECT_FALSE(models::available_space(dir / "missing/deeper"));
}
