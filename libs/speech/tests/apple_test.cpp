/*
 * Runs AppleRecognizer against small shell scripts that play the helper program. Most tests write
 * such a script into a TempDir of their own through recognizer_helper, call recognize on generated
 * samples, and then read what the script left beside itself: its arguments in "args" and a copy of
 * the audio in "seen.wav". The temporary file the recognizer made is looked up from those
 * arguments, to check that it is gone once the call returns, whether by success, failure or
 * cancelling. The last test runs the real helper program instead.
 */
#include "speech/recognize/apple.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

#include "speech/audio/wav.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
namespace recognize = speech::recognize;
using namespace std::chrono_literals;
using recognize::AppleRecognizer;
using recognize::Utterance;
using speech::ErrorKind;
using helper_client::Helper;
using speech_test::read_file;
using speech_test::TempDir;
using speech_test::write_file;

namespace {

// A stand-in for the helper: records its arguments in "args" (one per line),
// keeps a copy of the audio it was given as "seen.wav", then runs `tail`.
Helper recognizer_helper(const TempDir& dir, std::string_view tail) {
    const fs::path path = dir / "kelvary-helper";
    // The order of steps matters. "args" appears by a rename, so a test that sees it sees it
    // whole, and the audio has been copied by then. `tail` runs last, so even a script that
    // crashes or hangs has left its arguments. "$5" is the path of the temporary WAV file.
    write_file(path, "#!/bin/sh\n"
                     "d=$(dirname \"$0\")\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args.tmp\"\n"
                     "cp \"$5\" \"$d/seen.wav\" 2>/dev/null\n"
                     "mv \"$d/args.tmp\" \"$d/args\"\n" +
                         std::string(tail) + "\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(path, fs::perms::owner_all);
    return Helper(path);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        // At a last line without a newline `end` is npos, and substr cuts the oversized count at
        // the end of the text. "a\nb\n" gives {"a", "b"}, with no empty piece after the last
        // newline.
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

std::vector<float> samples(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = (i % 2 ? 0.25f : -0.25f);
    return s;
}

// The temporary file the helper was handed, from its arguments.
fs::path handed_file(const TempDir& dir) { return lines(read_file(dir / "args")).at(4); }

}  // namespace

TEST(AppleRecognizer, TheHelperGetsTheAudioAsATemporaryWavFile) {
    TempDir dir;
    const AppleRecognizer r(recognizer_helper(dir, "echo '[]'"), "en");
    EXPECT_EQ(r.batching(), recognize::apple_batching);
    const auto audio = samples(8000);
    const auto utterances = r.recognize(audio, 0, {});
    ASSERT_TRUE(utterances) << utterances.error().display();
    EXPECT_TRUE(utterances->empty());

    const auto args = lines(read_file(dir / "args"));
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 4)),
              (std::vector<std::string>{"speech", "transcribe", "--language", "en"}));
    const fs::path file = args[4];
    EXPECT_EQ(file.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(file.filename().native().starts_with(".tmp"));
    // Only the length is compared, since the six characters after ".tmp" differ from file to file.
    EXPECT_EQ(file.filename().native().size(), std::string(".tmpXXXXXX.wav").size());
    EXPECT_TRUE(file.native().ends_with(".wav"));
    // The script's copy is read, because the file itself is removed by the time recognize returns.
    EXPECT_EQ(read_file(dir / "seen.wav"), speech::audio::wav::wav_bytes(audio));
    EXPECT_FALSE(fs::exists(file)) << "removed after a successful call";
}

TEST(AppleRecognizer, SpansBecomeUtterancesClampedToTheAudio) {
    TempDir dir;
    // The reply goes through a file and cat, so its quotes and JSON escapes never pass through the
    // shell's own quoting.
    write_file(dir / "reply", R"([
        {"start": 0.5, "end": 1.25, "text": " 你好 "},
        {"start": 3, "end": 2, "text": "倒序"},
        {"start": 1.0, "end": 99, "text": "超出"},
        {"start": 1, "end": 2, "text": " \t\n"},
        {"start": 1.5, "end": 1.2, "text": "回退"},
        {"start": -1, "end": 0.0009, "text": "负数"},
        {"start": 0.1, "end": 1e300, "text": "极大"}
    ])");
    const AppleRecognizer r(recognizer_helper(dir, "cat \"$d/reply\""), "zh");
    const auto utterances = r.recognize(samples(32000), 1000, {});  // 2 s of audio
    ASSERT_TRUE(utterances) << utterances.error().display();
    // The audio covers 1000 to 3000 ms of the track. A start of 0.5 s gives 1500; a start of 3 s
    // is pulled back to 3000. An end before its start is raised to it: 1.5 to 1.2 s gives 2500,
    // 2500. 0.0009 s is cut down to 0 ms, not rounded up to 1. The blank text yields no utterance,
    // and the others are trimmed.
    EXPECT_EQ(*utterances, (std::vector<Utterance>{
                               {"你好", 1500, 2250},
                               {"倒序", 3000, 3000},
                               {"超出", 2000, 3000},
                               {"回退", 2500, 2500},
                               {"负数", 1000, 1000},
                               {"极大", 1100, 3000},
                           }));
}

TEST(AppleRecognizer, HelperFailuresComeBackUnchangedAndTheFileIsRemoved) {
    struct Case {
        std::string name;
        std::string tail;
        std::string message;
    };
    // The first two scripts report an error object and exit with 1, and its text is shown as it
    // stands. The third exits normally, but its span has no end or text; the fourth kills its own
    // shell and replies nothing. Both of these end in the general message.
    const Case cases[] = {
        {"the Linux gate", "echo '{\"error\":\"系统语音识别需要 macOS 26 或更高版本\"}'; exit 1",
         "系统语音识别需要 macOS 26 或更高版本"},
        {"a model not installed", "echo '{\"error\":\"系统语音模型未安装\"}'; exit 1", "系统语音模型未安装"},
        {"an unreadable reply", "echo '[{\"start\":0}]'", "录音组件出错"},
        {"a crash", "kill -9 $$", "录音组件出错"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const AppleRecognizer r(recognizer_helper(dir, c.tail), "zh");
        const auto utterances = r.recognize(samples(1600), 0, {});
        ASSERT_FALSE(utterances) << c.name;
        EXPECT_EQ(utterances.error().kind(), ErrorKind::Helper) << c.name;
        EXPECT_EQ(utterances.error().display(), c.message) << c.name;
        EXPECT_FALSE(fs::exists(handed_file(dir))) << c.name;
    }
}

TEST(AppleRecognizer, CancellingKillsTheHelperAndRemovesTheFile) {
    TempDir dir;
    speech::CancelFlag cancel;
    // exec replaces the shell with sleep in the same process, so killing the helper leaves no
    // sleeping child behind.
    const AppleRecognizer r(recognizer_helper(dir, "exec sleep 30").cancelled_by(cancel), "zh");
    std::thread canceller([&] {
        // Once the helper has started (its arguments are written), give up.
        while (!fs::exists(dir / "args")) std::this_thread::sleep_for(5ms);
        cancel.cancel();
    });
    const auto utterances = r.recognize(samples(1600), 0, {});
    // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(utterances);
    EXPECT_EQ(utterances.error().kind(), ErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(handed_file(dir)));
}

TEST(AppleRecognizer, ATemporaryFileThatCannotBeMadeIsAContextError) {
    TempDir dir;
    const char* old = ::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer from getenv; after that `old`
    // only tells whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
    const AppleRecognizer r(recognizer_helper(dir, "echo '[]'"), "zh");
    const auto utterances = r.recognize(samples(1600), 0, {});
    // Put back before the first ASSERT, so that a failure here does not leave later tests with a
    // missing temporary directory.
    if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_FALSE(utterances);
    EXPECT_EQ(utterances.error().kind(), ErrorKind::Context);
    EXPECT_TRUE(utterances.error().display().starts_with("识别语音失败：")) << utterances.error().display();
    EXPECT_FALSE(fs::exists(dir / "args")) << "the helper never ran";
}

TEST(AppleRecognizer, OnlyEnglishRunsTheHelperInEnglish) {
    struct Case {
        std::string setting;
        std::string language;
    };
    // The match is exact: "EN" in capitals falls to "zh", like the empty setting.
    const Case cases[] = {{"en", "en"}, {"zh", "zh"}, {"yue", "zh"}, {"auto", "zh"}, {"", "zh"}, {"EN", "zh"}};
    for (const Case& c : cases) {
        EXPECT_EQ(AppleRecognizer::language_for({c.setting, {}}), c.language) << c.setting;
    }
}

TEST(AppleRecognizer, TheRealHelperAnswersWithItsGateOnLinux) {
    // Checked first, so a helper that was not built shows up as such and not as a wrong error
    // message.
    ASSERT_TRUE(fs::is_regular_file(KELVARY_HELPER_PROGRAM));
    const AppleRecognizer r(Helper(KELVARY_HELPER_PROGRAM), "zh");
    const auto utterances = r.recognize(samples(16000), 0, {});
    ASSERT_FALSE(utterances);
    EXPECT_EQ(utterances.error().display(), "系统语音识别需要 macOS 26 或更高版本");
}
