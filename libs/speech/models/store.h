#pragma once

// The models folder: the built-in speech models and the files each needs, the
// shared base files, and the imported models. Every answer is computed from
// the folder at the time of the call; nothing is cached.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/cancel.h"
#include "speech/clock.h"
#include "speech/error.h"
#include "helper_client/helper.h"
#include "speech/models/download.h"
#include "speech/models/imported.h"

namespace speech::models {

// One downloadable file of the models folder.
struct ModelFile {
    std::string_view path;    // relative to the models folder
    std::string_view sha256;  // lower-case hex, empty when not checked
    std::string_view owner;   // account on the model hub
    std::string_view repo;
    std::string_view file;    // path inside the repository
    std::uint64_t size;       // bytes
};

// The model file table, rows 1 to 12 (index 0 to 11).
const std::vector<ModelFile>& model_file_table();

// Paths of the rows every model shares: the base files (voice activity,
// speaker embedding) and the punctuation model that is downloaded.
inline constexpr std::string_view vad_file = "silero_vad.onnx";
inline constexpr std::string_view embedding_file = "campplus_zh.onnx";
inline constexpr std::string_view punct_file = "punct/model.onnx";
// Written once the system's own speech models are installed.
inline constexpr std::string_view apple_marker_path = "apple-speech/installed";

enum class BuiltIn : std::uint8_t { firered_asr2, qwen3_asr, apple_speech };

inline constexpr std::string_view firered_id = "firered-asr2";
inline constexpr std::string_view qwen3_id = "qwen3-asr";
inline constexpr std::string_view apple_id = "apple-speech";
inline constexpr std::string_view base_id = "base";

std::string_view id_of(BuiltIn model);
// "FireRedASR2", "Qwen3-ASR", "Apple 语音识别".
std::string_view name_of(BuiltIn model);
std::optional<BuiltIn> built_in(std::string_view id);

// The relative paths of a built-in model's own files, in table order.
std::vector<std::string> model_files(BuiltIn model);

// The punctuation model to load, relative to `models`: "punct/model.int8.onnx"
// when that is a regular file, else "punct/model.onnx" when that is one.
std::optional<std::string> punct_model_path(const std::filesystem::path& models);

// Bytes below `folder`, links counted by their own size and never followed;
// anything that can't be examined counts 0.
std::uint64_t storage_bytes(const std::filesystem::path& folder);

// A model an id names: a built-in one or an imported one.
struct ModelRef {
    std::optional<BuiltIn> built_in;
    std::optional<Imported> imported;
};

// The name shown for a model: the built-in name or the imported manifest's.
std::string display_name(const ModelRef& model);

struct CatalogEntry {
    std::string id;
    std::string name;
    std::string description;
    std::string languages;
    std::optional<std::string> unavailable;
    std::uint64_t size_bytes = 0;
    bool installed = false;
    bool active = false;
    bool recommended = false;
};

// What a store reaches outside its folder. The defaults are this machine's;
// tests swap in a local hub, a free-space source and a clock of their own.
struct StoreOptions {
    // The helper program, for installing the system's speech models.
    std::optional<helper_client::Helper> helper;
    bool system_speech = system_speech_supported();
    Endpoints endpoints = Endpoints::configured();
    // The rows the download fetches, by path; their paths are the table's.
    std::vector<ModelFile> files = model_file_table();
    FreeSpace free_space = &available_space;
    const Clock* clock = &steady_clock();  // must outlive the store
};

class ModelStore {
public:
    explicit ModelStore(std::filesystem::path dir) : ModelStore(std::move(dir), StoreOptions{}) {}
    ModelStore(std::filesystem::path dir, StoreOptions options)
        : m_dir(std::move(dir)), m_options(std::move(options)) {}

    const std::filesystem::path& dir() const { return m_dir; }
    const std::optional<helper_client::Helper>& helper() const { return m_options.helper; }

    // Built-in entries in table order, then the imported models by name.
    std::vector<CatalogEntry> catalog(std::string_view active_id) const;
    bool installed(std::string_view id) const;
    // A model id to its model; unknown ids and imported ids whose manifest
    // does not load are "识别模型不存在：{id}".
    Result<ModelRef> resolve(std::string_view id) const;
    Result<void> remove(std::string_view id) const;
    // Imports a sherpa-onnx model folder; returns the new model's id.
    Result<std::string> import(const std::filesystem::path& folder) const;

    // Fetches what the model `id` still lacks ("base": the base files only)
    // and verifies it; for "apple-speech" asks the helper to install the
    // system's models. Blocks until the model is installed, fails or is
    // cancelled; one download runs at a time (others wait for the lock).
    //
    // Files come from the hub's primary endpoint, else its mirror (one HEAD
    // probe decides which is asked first), up to 8 attempts per file
    // alternating between them, 2 s apart. A file arrives as "<path>.part";
    // an interrupted transfer is resumed from that file's length with a
    // Range request by the next attempt or the next call. Only a file whose
    // size (and SHA-256, where the table has one) checks out is renamed into
    // place; one that fails is deleted and fetched again.
    //
    // `cancel` is looked at before every attempt, every 100 ms of the pause
    // between attempts and before every piece of the body (and at least every
    // 50 ms while a request waits): once set the call ends with
    // SpeechError::cancelled() and the ".part" file stays for the next call.
    //
    // Errors: "识别模型不存在：<id>" (invalid), "需要 macOS 26 或更高版本"
    // (invalid), "磁盘空间不足：需要 <x.y> GB", "模型下载失败：<reason>",
    // "模型文件不完整" (download), "网络组件初始化失败：..." (invalid),
    // context "保存模型" / "校验模型", the helper's errors, cancelled.
    Result<void> download(std::string_view id, const DownloadProgress& progress, const CancelFlag& cancel) const;

private:
    bool present(std::string_view relative) const;
    bool base_present() const;
    std::uint64_t missing_base_bytes() const;
    bool punct_needed_by_others() const;

    std::filesystem::path m_dir;
    StoreOptions m_options;
    mutable std::mutex m_download;  // held by a model download for its whole run
    // Keeps two imports from picking the same folder name.
    mutable std::mutex m_import;
};

}  // namespace speech::models
