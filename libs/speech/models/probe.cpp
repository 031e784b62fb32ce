/*
 * Finds out whether model files load by loading them in a separate process, so a crash or hang
 * inside the library does not take the calling program down. The calling side builds a command
 * line, starts the probe program and reduces its ending to true or false; run is the other side,
 * which parses the same arguments and answers with its exit code. The loadable_ functions add a
 * memory of trials that passed, shared by the whole process, while the plain ones start a child on
 * each call.
 */
#include "speech/models/probe.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <set>

#include "speech/sherpa/c_api.h"
#include "support/places.h"
#include "support/process/process.h"

// Where an installation keeps the probe, relative to the program's folder
// (set by the build from the install folders).
#ifndef KELVARY_PRIVATE_LIB_FROM_BIN
#define KELVARY_PRIVATE_LIB_FROM_BIN "../lib/kelvary"
#endif

namespace fs = std::filesystem;
namespace process = support::process;

namespace speech::models::probe {

namespace {

constexpr const char* probe_name = "kelvary-model-probe";
// Loading the largest built-in model takes some seconds; anything beyond
// this is a hung library.
constexpr auto load_limit = std::chrono::minutes(3);

// True means the child exited by itself with success. A crash or a non-zero exit code gives false;
// an error is returned when the child could not be started or communicating with it failed.
Result<bool> run_child(std::vector<std::string> args) {
    const fs::path probe = program();
    auto child = process::Child::spawn({.program = probe, .args = std::move(args), .out = process::Stdio::null});
    if (!child && child.error() == std::errc::no_such_file_or_directory) {
        // A build or installation without it: say which part is missing.
        return std::unexpected(SpeechError::context("加载模型", child.error(),
                                                    "缺少程序组件 " + probe.filename().string() + "（模型检查程序），请重新安装 Kelvary"));
    }
    if (!child) return std::unexpected(SpeechError::context("加载模型", child.error()));
    auto done = child->communicate(process::Deadline::after(load_limit), process::Cancel());
    if (!done) return std::unexpected(SpeechError::context("加载模型", done.error()));
    return done->ending == process::Ending::exited && done->status.success();
}

// What identifies one state of a file: its path, size and modification time.
struct Stamp {
    std::string path;
    // Stays -1 when stat fails, so a missing file differs from an empty one, whose size is 0.
    std::int64_t size = -1;
    std::int64_t mtime_ns = 0;
    // The ordering is what lets a vector of stamps be an element of a std::set.
    auto operator<=>(const Stamp&) const = default;
};

Stamp stamp(const fs::path& path) {
    Stamp s{path.string()};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        s.size = st.st_size;
        // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
        s.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    return s;
}

// Holds successes only, in memory, so a new process starts with none. The mutex must be held for
// each access to `trials`.
struct Passed {
    std::mutex mutex;
    std::set<std::vector<Stamp>> trials;
};

Passed& passed() {
    static Passed p;
    return p;
}

// The receiving side splits at the first "=", so a path may contain one but a role may not.
std::string role_argument(const std::string& role, const fs::path& path) { return role + "=" + path.string(); }

}  // namespace

// The last path is returned without checking that it exists; if it is missing, run_child finds out
// when starting it and names the missing component.
fs::path program() {
    std::error_code ec;
    if (const auto self = support::places::own_executable()) {
        const fs::path folder = self->parent_path();
        // Beside the program, or in an installation's private library folder.
        for (const fs::path& candidate : {folder / probe_name, (folder / KELVARY_PRIVATE_LIB_FROM_BIN / probe_name).lexically_normal()}) {
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
    }
    return fs::path(KELVARY_MODEL_PROBE_BUILD_PATH);
}

// The argument order is a contract with run: the kind, the architecture as manifest text, then one
// "role=path" per file.
Result<bool> recognizer(const recognize::LocalModel& model) {
    std::vector<std::string> args{"recognizer", std::string(manifest_text(model.arch))};
    for (const auto& [role, path] : model.files) args.push_back(role_argument(role, path));
    return run_child(std::move(args));
}

Result<bool> voice_activity(const fs::path& model) { return run_child({"vad", model.string()}); }

Result<bool> punctuation(const fs::path& model) { return run_child({"punctuation", model.string()}); }

Result<bool> speaker_embedding(const fs::path& model) { return run_child({"speaker", model.string()}); }

// The stamps are taken before the trial, so a file replaced while it runs has a different key next
// time and is tried again. Failures and errors are not recorded and lead to a new trial on the
// next call. Two threads may run the same trial at once; the second insert then changes nothing.
Result<bool> first_load(std::span<const fs::path> files, const std::function<Result<bool>()>& trial) {
    std::vector<Stamp> key;
    for (const auto& f : files) key.push_back(stamp(f));
    auto& record = passed();
    {
        std::lock_guard lock(record.mutex);
        if (record.trials.contains(key)) return true;
    }
    // Outside the lock: a trial takes a process start and a model load.
    const bool loaded = SPEECH_TRY(trial());
    if (loaded) {
        std::lock_guard lock(record.mutex);
        record.trials.insert(std::move(key));
    }
    return loaded;
}

Result<bool> loadable_recognizer(const recognize::LocalModel& model, const std::optional<fs::path>& punct) {
    std::vector<fs::path> files;
    for (const auto& [role, path] : model.files) files.push_back(path);
    // The punctuation model is part of the key, so replacing it alone repeats the trial of both.
    if (punct) files.push_back(*punct);
    return first_load(files, [&]() -> Result<bool> {
        // The recognizer goes first, and a failure there saves starting a second child.
        if (!SPEECH_TRY(recognizer(model))) return false;
        return punct ? punctuation(*punct) : Result<bool>(true);
    });
}

Result<bool> loadable_voice_activity(const fs::path& model) {
    return first_load(std::span(&model, 1), [&] { return voice_activity(model); });
}

Result<bool> loadable_speaker_embedding(const fs::path& model) {
    return first_load(std::span(&model, 1), [&] { return speaker_embedding(model); });
}

// The exit code is the answer: 0 when the model loaded, 1 when the library returned no object, 2
// when the arguments make no sense. The calling side treats 1 and 2 alike, as not loadable.
int run(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string_view what = argv[1];
    if (what == "recognizer") {
        recognize::LocalModel model;
        bool known = false;
        // The bound is the number of Arch values; an architecture added to the enum is refused
        // here until it is raised.
        for (std::size_t i = 0; i < 9; ++i) {
            if (manifest_text(static_cast<Arch>(i)) == argv[2]) {
                model.arch = static_cast<Arch>(i);
                known = true;
            }
        }
        if (!known) return 2;
        for (int i = 3; i < argc; ++i) {
            const std::string_view arg = argv[i];
            // "model=/data/a=b/m.onnx" splits into the role "model" and the path
            // "/data/a=b/m.onnx".
            const auto eq = arg.find('=');
            if (eq == std::string_view::npos) return 2;
            model.files[std::string(arg.substr(0, eq))] = fs::path(std::string(arg.substr(eq + 1)));
        }
        const recognize::LocalConfig config(model, {});
        const auto* handle = SherpaOnnxCreateOfflineRecognizer(&config.get());
        if (!handle) return 1;
        SherpaOnnxDestroyOfflineRecognizer(handle);
        return 0;
    }
    if (what == "vad") {
        SherpaOnnxVadModelConfig config;
        // The struct starts out uninitialised; zeroing it gives the fields not set below a defined
        // value before the library reads them.
        std::memset(&config, 0, sizeof config);
        config.silero_vad = {argv[2], 0.5f, 0.3f, 0.25f, 512, 10.0f};
        config.sample_rate = 16000;
        auto* vad = SherpaOnnxCreateVoiceActivityDetector(&config, 1.0f);
        if (!vad) return 1;
        SherpaOnnxDestroyVoiceActivityDetector(vad);
        return 0;
    }
    if (what == "punctuation") {
        SherpaOnnxOfflinePunctuationConfig config;
        // Zeroed for the same reason as the voice activity settings above.
        std::memset(&config, 0, sizeof config);
        config.model = {argv[2], 1, 0, "cpu"};
        const auto* punct = SherpaOnnxCreateOfflinePunctuation(&config);
        if (!punct) return 1;
        SherpaOnnxDestroyOfflinePunctuation(punct);
        return 0;
    }
    if (what == "speaker") {
        const SherpaOnnxSpeakerEmbeddingExtractorConfig config{argv[2], 1, 0, "cpu"};
        const auto* extractor = SherpaOnnxCreateSpeakerEmbeddingExtractor(&config);
        if (!extractor) return 1;
        SherpaOnnxDestroySpeakerEmbeddingExtractor(extractor);
        return 0;
    }
    return 2;
}

}  // namespace speech::models::probe
