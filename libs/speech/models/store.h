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

#include "speech/error.h"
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

enum class BuiltIn : std::uint8_t { firered_asr2, qwen3_asr, apple_speech };

inline constexpr std::string_view firered_id = "firered-asr2";
inline constexpr std::string_view qwen3_id = "qwen3-asr";
inline constexpr std::string_view apple_id = "apple-speech";
inline constexpr std::string_view base_id = "base";

std::string_view id_of(BuiltIn model);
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

class ModelStore {
public:
    explicit ModelStore(std::filesystem::path dir) : m_dir(std::move(dir)) {}

    const std::filesystem::path& dir() const { return m_dir; }

    // Built-in entries in table order, then the imported models by name.
    std::vector<CatalogEntry> catalog(std::string_view active_id) const;
    bool installed(std::string_view id) const;
    // A model id to its model; unknown ids and imported ids whose manifest
    // does not load are "识别模型不存在：{id}".
    Result<ModelRef> resolve(std::string_view id) const;
    Result<void> remove(std::string_view id) const;
    // Imports a sherpa-onnx model folder; returns the new model's id.
    Result<std::string> import(const std::filesystem::path& folder) const;

    // Held by a model download for its whole run.
    std::mutex& download_lock() const { return m_download; }

private:
    bool present(std::string_view relative) const;
    bool base_present() const;
    std::uint64_t missing_base_bytes() const;
    bool punct_needed_by_others() const;

    std::filesystem::path m_dir;
    mutable std::mutex m_download;
    // Keeps two imports from picking the same folder name.
    mutable std::mutex m_import;
};

}  // namespace speech::models
