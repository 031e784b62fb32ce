// The job and speech-model routes over a real app whose job queue runs with
// scripted work: listing, retrying and cancelling jobs, the model catalog,
// queuing downloads, importing and deleting models.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/jobs/queue.h"
#include "app/jobs/runner.h"
#include "server/tests/api_fixture.h"
#include "speech/models/store.h"
#include "support/testing/eventually.h"

namespace server::testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::jobs::CancelToken;
using nlohmann::json;

using support::testing::eventually;

// Work the test steers: transcriptions wait until released (or cancelled);
// downloads fail for "broken" and succeed otherwise.
struct JobScript {
    // Set by the test while the work reads it on another thread, hence atomic. It stays as set:
    // while true, later transcriptions do not wait either.
    std::atomic<bool> release{false};
    std::atomic<int> transcribing{0};
};

// The factory and the work share ownership of the script, so it lives as long as whichever of them
// is last to need it.
JobsFactory scripted(std::shared_ptr<JobScript> script) {
    return [script](const std::shared_ptr<app::core::Core>& core) -> app::Result<std::shared_ptr<app::jobs::Jobs>> {
        auto queue = app::jobs::Queue::load(core);
        // Handed back as the factory's own error, so the caller that opens the app sees why there
        // is no queue.
        if (!queue) return std::unexpected(queue.error());
        app::jobs::Work work;
        work.transcribe = [script](std::string_view, const app::jobs::StageProgress&, const CancelToken& cancel,
                                   app::jobs::KeptLive) -> app::Result<void> {
            ++script->transcribing;
            while (!script->release && !cancel.cancelled()) std::this_thread::sleep_for(2ms);
            // Cancelling is looked at first, so a job both released and cancelled ends as
            // cancelled. A job that is merely released ends with an error, which is how the tests
            // get a failed job; no transcription here succeeds.
            if (cancel.cancelled()) return std::unexpected(app::AppError::cancelled());
            return std::unexpected(app::AppError::not_configured("识别模型未下载"));
        };
        work.download = [](std::string_view model, const app::jobs::ByteProgress&,
                           const CancelToken&) -> app::Result<void> {
            if (model == "broken") return std::unexpected(app::AppError::unavailable("模型下载失败：404"));
            return {};
        };
        (*queue)->set_work(std::move(work));
        // The work is in place before the app receives the queue, so a job queued by a route finds
        // the scripted functions.
        return std::shared_ptr<app::jobs::Jobs>(*queue);
    };
}

// Made before the app that the script steers.
struct HoldsScript {
    std::shared_ptr<JobScript> script_ = std::make_shared<JobScript>();
};

// Bases are built in the order listed, so `script_` exists when the ApiTest constructor needs it.
// As a member of this class it would be initialized after that constructor had run.
class JobsApiTest : protected HoldsScript, public ApiTest {
protected:
    JobsApiTest() : ApiTest(scripted(script_)) {}
    // Runs before the base destructor, so a transcription still waiting can leave its loop before
    // the app and the runtime are stopped.
    ~JobsApiTest() override { script_->release = true; }

    json jobs_now() { return json::parse(get("/v1/jobs").body); }
    // Writes the files of rows [first, last) of the model table.
    void install_rows(std::size_t first, std::size_t last) {
        // Rows are picked by position, so the ranges the tests pass depend on the order of this
        // table.
        const auto& table = speech::models::model_file_table();
        for (std::size_t i = first; i < last; ++i) {
            const fs::path path = data() / "models" / std::string(table[i].path);
            fs::create_directories(path.parent_path());
            // A single byte is enough: the tests expect such models to be listed as installed.
            std::ofstream(path) << "x";
        }
    }
    json catalog() { return json::parse(get("/v1/speech/models").body); }
    // Asks the route, so it gives what a client sees; the result is empty when no model is marked.
    std::string active() {
        for (const auto& m : catalog())
            if (m.at("active") == true) return m.at("id");
        return "";
    }
};

TEST_F(JobsApiTest, JobsAreListedRetriedAndCancelled) {
    add_meeting("m1");
    add_meeting("m2");
    EXPECT_REPLY(get("/v1/jobs"), 200, "[]");
    EXPECT_REPLY(post("/v1/meetings/m1/transcribe"), 204, "");
    EXPECT_REPLY(post("/v1/meetings/m2/transcribe"), 204, "");
    // The posts return before the work starts, so the state has to be polled. The script then
    // holds the first job, which keeps the second one waiting behind it.
    ASSERT_TRUE(eventually([&] { return jobs_now().at(0).at("state") == "running"; }));
    auto listed = jobs_now();
    ASSERT_EQ(listed.size(), 2u);
    const std::string running = listed[0].at("id"), waiting = listed[1].at("id");
    EXPECT_EQ(listed[0].at("kind"), "transcribe");
    EXPECT_EQ(listed[0].at("meetingId"), "m1");
    EXPECT_EQ(listed[0].at("modelId"), nullptr);
    EXPECT_EQ(listed[1].at("stage"), "排队中");
    EXPECT_EQ(listed[1].at("error"), nullptr);

    // Retrying a job that is not failed changes nothing.
    EXPECT_REPLY(post("/v1/jobs/" + running + "/retry"), 204, "");
    EXPECT_REPLY(post("/v1/jobs/" + waiting + "/retry"), 204, "");
    EXPECT_EQ(jobs_now().at(1).at("state"), "queued");
    for (const char* action : {"retry", "cancel"})
        EXPECT_REPLY(post(std::string("/v1/jobs/no-such-job/") + action), 404, failure_body("not_found", "任务已结束"));

    // A queued job goes at once; a running one is answered before it stops.
    EXPECT_REPLY(post("/v1/jobs/" + waiting + "/cancel"), 204, "");
    // Checked without polling, since a waiting job must be gone by the time the cancel is
    // answered.
    EXPECT_EQ(jobs_now().size(), 1u);
    EXPECT_REPLY(post("/v1/jobs/" + running + "/cancel"), 204, "");
    // A running job goes only after its work has noticed the cancel, which the scripted loop
    // checks about every 2 ms.
    EXPECT_TRUE(eventually([&] { return jobs_now().empty(); }));

    // A failed job: retried, then dismissed by a cancel.
    script_->release = true;
    EXPECT_REPLY(post("/v1/meetings/m1/transcribe"), 204, "");
    // The empty check comes first because at(0) throws on an empty list.
    ASSERT_TRUE(eventually([&] { return !jobs_now().empty() && jobs_now().at(0).at("state") == "failed"; }));
    EXPECT_EQ(jobs_now().at(0).at("error"), "识别模型未下载");
    const std::string failed = jobs_now().at(0).at("id");
    // Cleared before the retry; otherwise the job would fail again at once and the running state
    // could be missed.
    script_->release = false;
    EXPECT_REPLY(post("/v1/jobs/" + failed + "/retry"), 204, "");
    ASSERT_TRUE(eventually([&] { return jobs_now().at(0).at("state") == "running"; }));
    // A retry runs the same job again under its old id.
    EXPECT_EQ(jobs_now().at(0).at("id"), failed);
    script_->release = true;
    ASSERT_TRUE(eventually([&] { return jobs_now().at(0).at("state") == "failed"; }));
    EXPECT_REPLY(post("/v1/jobs/" + failed + "/cancel"), 204, "");
    EXPECT_REPLY(get("/v1/jobs"), 200, "[]");
}

// The script holds the first job, so it cannot finish before the second request arrives.
TEST_F(JobsApiTest, AnEqualJobInProgressIsRefusedWith409) {
    add_meeting("m1");
    EXPECT_REPLY(post("/v1/meetings/m1/transcribe"), 204, "");
    EXPECT_REPLY(post("/v1/meetings/m1/transcribe"), 409, failure_body("conflict", "任务正在进行"));
    EXPECT_EQ(jobs_now().size(), 1u);
}

TEST_F(JobsApiTest, DownloadsAreQueuedForKnownModels) {
    // Empties the receiver, so the event found below was sent after this point.
    events();
    // Downloads run at once here; a failing one stays listed.
    EXPECT_REPLY(post("/v1/speech/models/base/download"), 204, "");
    EXPECT_REPLY(post("/v1/speech/models/no-such-model/download"), 404, failure_body("not_found", "识别模型不存在"));
    // A download that succeeds leaves the list, while a failed one would stay and make this time
    // out.
    ASSERT_TRUE(eventually([&] { return jobs_now().empty(); }));
    // Collects over all polls, because events() hands out each event once and what one poll takes
    // is gone for the next.
    std::vector<std::string> seen;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : events()) seen.push_back(e);
        return std::find(seen.begin(), seen.end(), "modelsChanged") != seen.end();
    })) << testing::PrintToString(seen);
}

TEST_F(JobsApiTest, TheCatalogMarksTheChosenModelAndDeletingSettlesTheChoice) {
    auto models = catalog();
    ASSERT_GE(models.size(), 2u);
    EXPECT_EQ(models[0].at("id"), "firered-asr2");
    EXPECT_EQ(models[0].at("installed"), false);
    // The choice does not depend on the files: this model is active although the line above finds
    // it not installed.
    EXPECT_EQ(models[0].at("active"), true);
    EXPECT_EQ(models[0].at("recommended"), true);
    for (const auto& m : models) EXPECT_NE(m.at("id"), "apple-speech") << "offered where the system cannot run it";

    // The end is exclusive, so this writes rows 0 to 11.
    install_rows(0, 12);  // both built-in models and the base files
    EXPECT_EQ(catalog().at(0).at("installed"), true);
    EXPECT_EQ(catalog().at(1).at("installed"), true);
    // Drops what came before, so the list compared after the delete holds just the delete's own
    // events, in order.
    events();
    EXPECT_REPLY(del("/v1/speech/models/firered-asr2"), 204, "");
    // The choice moves on to the other model whose files are in place.
    EXPECT_EQ(active(), "qwen3-asr");
    EXPECT_EQ(events(), (std::vector<std::string>{"settingsChanged", "modelsChanged"}));

    // With nothing usable left the choice stays.
    EXPECT_REPLY(del("/v1/speech/models/qwen3-asr"), 204, "");
    EXPECT_EQ(active(), "qwen3-asr");
    EXPECT_REPLY(del("/v1/speech/models/imported-nothing"), 400,
                 failure_body("invalid", "识别模型不存在：imported-nothing"));
}

TEST_F(JobsApiTest, ImportingAModelFolderQueuesTheSharedFilesItLacks) {
    // The id comes from the folder's name: "sherpa-onnx-" is dropped and "imported-" put in front,
    // which gives imported-nemo-ctc-tiny. The folder lies outside the data folder, as one picked
    // by a user would.
    const fs::path chosen = tmp.path() / "chosen" / "sherpa-onnx-nemo-ctc-tiny";
    fs::create_directories(chosen);
    for (const char* f : {"model.onnx", "tokens.txt"})
        fs::copy_file(fs::path(KELVARY_TEST_MODELS) / "nemo_ctc" / f, chosen / f);

    const auto reply = post("/v1/speech/models/import", json{{"path", chosen.string()}}.dump());
    ASSERT_EQ(reply.status(), 200) << reply.body;
    const auto entry = json::parse(reply.body);
    EXPECT_EQ(entry.at("id"), "imported-nemo-ctc-tiny");
    // The model's own two files are there, but the shared ones are not, so it does not count as
    // installed yet.
    EXPECT_EQ(entry.at("installed"), false);
    // One snapshot serves both checks below, since a second request might find the list already
    // empty.
    const auto queued = jobs_now();
    // The scripted download may already have finished.
    if (!queued.empty()) {
        EXPECT_EQ(queued.at(0).at("modelId"), "imported-nemo-ctc-tiny");
    }

    // With the shared files in place (base and punctuation) nothing is queued.
    install_rows(9, 12);
    // Waits for the first import's download to go, so that the empty list further down speaks for
    // the second import alone.
    ASSERT_TRUE(eventually([&] { return jobs_now().empty(); }));
    const auto again = post("/v1/speech/models/import", json{{"path", chosen.string()}}.dump());
    ASSERT_EQ(again.status(), 200) << again.body;
    EXPECT_EQ(json::parse(again.body).at("installed"), true);
    EXPECT_EQ(jobs_now().size(), 0u);

    const auto missing = post("/v1/speech/models/import", json{{"path", (tmp.path() / "nowhere").string()}}.dump());
    EXPECT_EQ(missing.status(), 503) << missing.body;
    // Compares the beginning only, because the rest of the message depends on the underlying
    // error.
    EXPECT_TRUE(json::parse(missing.body).at("message").get<std::string>().starts_with("读取模型文件夹失败："));
    EXPECT_REPLY(post("/v1/speech/models/import", "{}"), 400, failure_body("invalid", "请求格式无效"));
}

}  // namespace
}  // namespace server::testkit
