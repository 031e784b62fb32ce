// The installed program: this build installed into a temporary prefix and
// run with the build folder out of reach (an empty folder mounted over it in
// a mount namespace of its own), so that it can only use what was installed.
// The test programs are installed beside it (the testing component): the same
// program, with the listed file picker and the API address on its output.

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "app/app.h"
#include "app/core/core.h"
#include "app/core/runtime.h"
#include "app/settings/service.h"
#include "audio_fixtures.h"
#include "domain/json/node.h"
#include "engine_fixtures.h"
#include "program.h"
#include "support/http/client.h"
#include "support/testing/pulse_server.h"

namespace shell::testing {
namespace {

namespace fs = std::filesystem;
namespace json = domain::json;
using namespace std::chrono_literals;

const fs::path build_folder = KELVARY_BUILD_FOLDER;

support::process::Command command(const fs::path& program, std::vector<std::string> args) {
    support::process::Command c;
    c.program = program;
    c.args = std::move(args);
    return c;
}

// Empty when the prefix holds this build's installation; else why not.
std::string install(const fs::path& prefix) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--install", build_folder.string(), "--prefix", prefix.string()},
                                          {"--install", build_folder.string(), "--prefix", prefix.string(), "--component", "testing"}}) {
        auto ran = support::process::run(command(KELVARY_CMAKE, args), support::process::Deadline::after(300s));
        if (!ran || !ran->status.success()) return "cmake --install failed: " + (ran ? ran->out + ran->err : ran.error().message());
    }
    return {};
}

// Whether this account may hide a folder in a mount namespace of its own.
bool can_hide_folders() {
    auto ran = support::process::run(command("/usr/bin/unshare", {"-rm", "--", "/bin/true"}), support::process::Deadline::after(60s));
    return ran && ran->status.success();
}

// The arguments for unshare that start `program` with the build folder hidden.
std::vector<std::string> hidden_build(const fs::path& program, std::vector<std::string> args) {
    std::vector<std::string> out{"-rm", "--", "/bin/sh", "-c", R"(mount -t tmpfs none "$0" && exec "$@")",
                                 build_folder.string(), program.string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// The data folder with the test speech models, the test recogniser chosen.
void prepare_models(const fs::path& data) {
    auto runtime = app::core::Runtime::start({1, 2});
    auto opened = app::App::open(data, {.runtime = runtime});
    ASSERT_TRUE(opened) << opened.error().display();
    speech::testing::install_test_models((*opened)->core()->data_dir().models());
    ASSERT_TRUE((*opened)->settings()->switch_model(speech::testing::nemo_id));
    // Past the first-run guide: the real front end opens what it is sent to.
    domain::settings::UpdateSettings onboarded;
    onboarded.onboarded = true;
    ASSERT_TRUE((*opened)->settings()->update(onboarded));
    opened->reset();
    runtime->stop();
}

// The first column of the first row of `sql` over the meeting `id`, as text.
std::optional<std::string> query(const fs::path& data, const char* sql, const std::string& id) {
    sqlite3* db = nullptr;
    std::optional<std::string> out;
    if (sqlite3_open_v2((data / "kelvary.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
                out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

bool transcribed(const fs::path& data, const std::string& meeting) {
    return query(data, "SELECT count(*) FROM segment WHERE meeting_id = ?", meeting).value_or("0") != "0";
}

std::optional<support::http::Response> call(const json::Value& address, support::http::Method method, const std::string& route,
                                            const std::string& body = {}) {
    support::http::Options options;
    options.proxy = support::http::Options::Proxy::none;
    support::http::Request request;
    request.method = method;
    request.url = address["url"].get<std::string>() + "/v1" + route;
    request.headers = {{"Authorization", "Bearer " + address["token"].get<std::string>()}, {"Content-Type", "application/json"}};
    request.body = body;
    auto reply = support::http::Client(options).send(request);
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

// The family fontconfig picks for `wanted` with the system's fonts and only
// the rules of `mapping`.
std::string family_for(const std::string& wanted, const fs::path& mapping, const fs::path& folder) {
    const fs::path file = folder / "fonts.conf";
    support::testing::write_file(file, "<?xml version=\"1.0\"?>\n<fontconfig><dir>/usr/share/fonts</dir>"
                                       "<cachedir>/var/cache/fontconfig</cachedir><cachedir>" + (folder / "cache").string() +
                                       "</cachedir><include>" + mapping.string() + "</include></fontconfig>\n");
    FcConfig* config = FcConfigCreate();
    std::string family;
    if (FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue) && FcConfigBuildFonts(config)) {
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(wanted.c_str()));
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
            FcChar8* name = nullptr;
            if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch) family = reinterpret_cast<const char*>(name);
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pattern);
    }
    FcConfigDestroy(config);
    return family;
}

// The CJK font mapping exported documents rely on: installed with the
// program, linked where fontconfig reads by make install's second step
// (staged under DESTDIR here), and mapping the fonts documents name.
TEST(InstalledFonts, TheCjkMappingIsInstalledLinkedWhereFontconfigReadsAndMapsTheDocumentsFonts) {
    support::testing::TempDir root;
    const fs::path stage = root / "stage";
    for (const char* component : {"fonts", "fonts-enable"}) {
        auto c = command(KELVARY_CMAKE, {"--install", build_folder.string(), "--prefix", "/usr", "--component", component});
        c.env = {{"DESTDIR", stage.string()}};
        auto ran = support::process::run(c, support::process::Deadline::after(300s));
        ASSERT_TRUE(ran && ran->status.success()) << component << ": " << (ran ? ran->out + ran->err : ran.error().message());
    }
    const fs::path installed = "/usr/share/fontconfig/conf.avail/65-kelvary-cjk.conf";
    const fs::path staged = stage / installed.relative_path();
    EXPECT_EQ(support::testing::read_file(staged), support::testing::read_file(KELVARY_CJK_FONT_MAPPING));
    const fs::path link = stage / "etc/fonts/conf.d/65-kelvary-cjk.conf";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), installed);
    for (const auto& [named, drawn] : std::vector<std::pair<std::string, std::string>>{
             {"PingFang SC", "Noto Sans CJK SC"}, {"Microsoft YaHei", "Noto Sans CJK SC"},
             {"Songti SC", "Noto Serif CJK SC"}, {"Menlo", "DejaVu Sans Mono"}}) {
        EXPECT_EQ(family_for(named, staged, root.path()), drawn) << named;
    }
}

class InstalledTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
        if (!can_hide_folders()) GTEST_SKIP() << "no mount namespace for this account (unshare -rm)";
        const std::string why = install(prefix());
        ASSERT_EQ(why, "");
        prepare_models(sandbox.data());
    }
    fs::path prefix() const { return sandbox.root() / "prefix"; }
    fs::path bin() const { return prefix() / "bin"; }
    Sandbox sandbox;
};

TEST_F(InstalledTest, TheInstallationHoldsWhatItLoadsAndNamesNoBuildFolder) {
    for (const char* file : {"bin/kelvary", "bin/kelvary-helper", "lib/kelvary/kelvary-model-probe", "lib/kelvary/kelvary-helper-media.so",
                             "lib/kelvary/kelvary-helper-pdf.so", "lib/kelvary/libsherpa-onnx-c-api.so", "lib/kelvary/libonnxruntime.so"})
        EXPECT_TRUE(fs::is_regular_file(prefix() / file)) << file;
    // Every library the program needs resolves, from the prefix or the system.
    auto ldd = support::process::run(command("/usr/bin/unshare", hidden_build("/usr/bin/ldd", {(bin() / "kelvary").string()})),
                                     support::process::Deadline::after(60s));
    ASSERT_TRUE(ldd && ldd->status.success()) << (ldd ? ldd->out + ldd->err : ldd.error().message());
    EXPECT_EQ(ldd->out.find("not found"), std::string::npos) << ldd->out;
    EXPECT_NE(ldd->out.find((bin() / "../lib/kelvary/libsherpa-onnx-c-api.so").string()), std::string::npos) << ldd->out;
    EXPECT_EQ(ldd->out.find(build_folder.string()), std::string::npos) << ldd->out;
}

// The picked spoken file imported by the installed program: the meeting's
// id, or empty (with the failure reported).
std::string import_spoken(Program& program) {
    auto line = program.wait_for_line("KELVARY-TEST ", wait_limit);
    EXPECT_TRUE(line) << program.output();
    if (!line) return {};
    auto r = json::parse_value(*report_of(*line));
    EXPECT_TRUE(r) << *line;
    if (!r) return {};
    const json::Value& imported = (*r)["imports"]["all"];
    EXPECT_EQ(imported.size(), 1u) << r->dump();
    if (imported.size() != 1 || !imported[0]["resolved"]["meetingId"].is_string()) return {};
    return imported[0]["resolved"]["meetingId"].get<std::string>();
}

// The installed test page, with the build folder hidden, handed a spoken
// file (10 s of two voices, as MP3 by name) by its picker.
Program importing_program(const Sandbox& sandbox, const fs::path& bin) {
    const fs::path picked = sandbox.root() / "picked.mp3";
    const std::string cut = "sox '" + (speech::testing::test_models() / "meeting" / "mono.wav").string() + "' '" +
                            (sandbox.root() / "clip.wav").string() + "' trim 0 10";
    EXPECT_EQ(std::system(cut.c_str()), 0) << cut;
    fs::copy_file(sandbox.root() / "clip.wav", picked);
    support::testing::write_file(sandbox.root() / "picks.txt", picked.string() + "\n");
    return Program(sandbox, "/usr/bin/unshare", hidden_build(bin / "kelvary-test-page", {"kelvary://meetings/import-test"}),
                   {{"KELVARY_TEST_PICKS", (sandbox.root() / "picks.txt").string()}, {"KELVARY_HELPER", std::nullopt}});
}

// A spoken file from the picker to its transcript: the helper decodes it
// with its media module, the probe tries the models, the program transcribes.
TEST_F(InstalledTest, APickedRecordingIsImportedAndTranscribed) {
    Program program = importing_program(sandbox, bin());
    const std::string id = import_spoken(program);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(eventually([&] { return transcribed(sandbox.data(), id); }, 2 * wait_limit)) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

// Without the model probe the transcription fails, saying in Chinese which
// part of the program is missing.
TEST_F(InstalledTest, WithoutTheModelProbeTheFailureNamesTheMissingPart) {
    fs::remove(prefix() / "lib/kelvary/kelvary-model-probe");
    Program program = importing_program(sandbox, bin());
    const std::string id = import_spoken(program);
    ASSERT_FALSE(id.empty());
    std::optional<std::string> error;
    // A transcript ends the wait too.
    ASSERT_TRUE(eventually(
        [&] {
            error = query(sandbox.data(), "SELECT error FROM meeting WHERE id = ?", id);
            return error || transcribed(sandbox.data(), id);
        },
        2 * wait_limit))
        << program.output();
    ASSERT_FALSE(transcribed(sandbox.data(), id));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("缺少程序组件 kelvary-model-probe"), std::string::npos) << *error;
    EXPECT_EQ(error->find("No such file"), std::string::npos) << *error;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

// Keeps the real front end on the recording page and reports the API's
// address, then the first live caption the page shows.
constexpr const char* caption_script = R"((() => {
  const log = (what, value) => console.log("KELVARY-LIVE " + what + " " + JSON.stringify(value));
  window.__KELVARY__.invoke("backend").then((b) => log("backend", { url: b.url, token: b.token }), (e) => log("failed", String(e)));
  let done = false;
  setInterval(() => {
    if (done || !document.body) return;
    if (location.hash !== "#/recording") location.hash = "#/recording";
    const caption = [...document.querySelectorAll('[aria-label="实时字幕"] .caption-text')].map((p) => p.textContent).join("");
    if (caption) { done = true; log("caption", caption); }
  }, 200);
})();
)";

// Drives the real front end on a meeting's page: presses 播放 once it can,
// then reports when the player's position is past 1 s, or its error.
constexpr const char* play_script = R"((() => {
  const log = (what) => console.log("KELVARY-PLAY " + what);
  let pressed = false, done = false;
  setInterval(() => {
    if (done || !document.body) return;
    const error = document.querySelector(".player-error");
    if (error) { done = true; return log("error " + error.textContent); }
    const play = document.querySelector('button[aria-label="播放"]');
    if (!pressed && play && !play.disabled) { pressed = true; log("pressed"); play.click(); }
    const audio = document.querySelector("audio[data-meeting]");
    if (audio && audio.currentTime > 1) { done = true; log("past 1 s"); }
  }, 200);
})();
)";

// A recording through a sound server shows live captions in the window
// (the real front end) while it runs, is transcribed once stopped, and its
// audio.m4a plays on its page: the position advances and the sound server
// plays the stream. About 20 s: a real recording of the spoken file, its
// transcription, and a second start of the program to play it.
TEST_F(InstalledTest, ARecordingThroughTheSoundServerShowsLiveCaptionsAndPlaysBack) {
    support::testing::PulseServer pulse;
    if (auto why = pulse.start(); !why.empty()) GTEST_SKIP() << why;
    Env env{{"KELVARY_HELPER", std::nullopt}, {"KELVARY_LOG", "info"}, {"KELVARY_FAKE_AUDIO", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvary-test-bus"}};
    for (const auto& [name, value] : pulse.client_env()) env.emplace_back(name, value);
    const auto speech = speech::testing::spoken();
    ASSERT_GT(speech.size(), 16000u * 4);
    std::string id;
    {
        support::testing::write_file(sandbox.root() / "captions.js", caption_script);
        Env recording_env = env;
        recording_env.emplace_back("KELVARY_TEST_SCRIPT", (sandbox.root() / "captions.js").string());
        Program program(sandbox, "/usr/bin/unshare", hidden_build(bin() / "kelvary-test-ui", {}), recording_env);
        auto line = program.wait_for_line("KELVARY-LIVE backend ", wait_limit);
        ASSERT_TRUE(line) << program.output();
        auto address = json::parse_value(line->substr(line->find('{')));
        ASSERT_TRUE(address) << *line;
        auto started = call(*address, support::http::Method::post, "/recording/start",
                            R"({"title":null,"system":true,"mic":true,"folderId":null,"calendarEventId":null,"attendees":[]})");
        ASSERT_TRUE(started && started->status() == 200) << (started ? started->body : "no reply") << program.output();

        std::string snapshot;
        const auto has_lines = [&] {
            auto got = call(*address, support::http::Method::get, "/recording");
            if (!got || got->status() != 200) return false;
            snapshot = got->body;
            auto value = json::parse_value(snapshot);
            if (!value || !(*value)["state"].is_object()) return false;
            id = (*value)["state"]["meetingId"].get<std::string>();
            return (*value)["lines"].is_array() && !(*value)["lines"].empty();
        };
        {
            // Silence after the speech: seconds left to play once the position is past 1 s.
            support::testing::Player player(pulse, "speakers", support::testing::Player::once(speech, 3.0));
            ASSERT_TRUE(player.playing());
            EXPECT_TRUE(eventually(has_lines, wait_limit)) << snapshot << "\n" << program.output();
            // The window shows them as they come.
            EXPECT_TRUE(program.wait_for_line("KELVARY-LIVE caption ", wait_limit)) << snapshot << "\n" << program.output();
            ASSERT_TRUE(eventually([&] { return player.finished(); }, wait_limit));
        }
        ASSERT_FALSE(id.empty()) << snapshot;
        ASSERT_TRUE(call(*address, support::http::Method::post, "/recording/stop"));
        EXPECT_TRUE(eventually([&] { return transcribed(sandbox.data(), id); }, 2 * wait_limit)) << program.output();
        ASSERT_TRUE(eventually([&] { return query(sandbox.data(), "SELECT audio FROM meeting WHERE id = ?", id) == "audio.m4a"; },
                               wait_limit))
            << program.output();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
    }

    support::testing::write_file(sandbox.root() / "play.js", play_script);
    env.emplace_back("KELVARY_TEST_SCRIPT", (sandbox.root() / "play.js").string());
    Program program(sandbox, "/usr/bin/unshare", hidden_build(bin() / "kelvary-test-ui", {"kelvary://meetings/" + id}), env);
    EXPECT_TRUE(played_until(program, "KELVARY-PLAY", "past 1 s", pulse, wait_limit))
        << ::testing::PrintToString(playback_streams(pulse)) << "\n" << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

}  // namespace
}  // namespace shell::testing
