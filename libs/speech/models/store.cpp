/*
 * Answers which speech models exist, whether each is installed and how much space it accounts for,
 * and deletes models on request. Two constant tables, one of built-in models and one of files, are
 * joined by index, so their row order is part of the logic. An id is tried first as a built-in
 * model and then as an imported folder, and the files found on disk decide the rest. Base files
 * count towards every model, while the punctuation model is shared only by the models that need
 * it. The methods here take no lock, so an answer can be out of date as soon as the folder
 * changes.
 */
#include "speech/models/store.h"

#include <sys/stat.h>

#include <array>

namespace fs = std::filesystem;

namespace speech::models {

namespace {

struct BuiltInRow {
    std::string_view id;
    std::string_view name;
    std::string_view languages;
    std::string_view description;
    std::string_view folder;
};

// Row order must match the enumerators of BuiltIn: id_of, name_of, catalog and remove turn an
// enumerator into an index here, and built_in turns an index back into an enumerator.
constexpr std::array<BuiltInRow, 3> built_in_rows{{
    {"firered-asr2", "FireRedASR2", "中文、英文", "中文会议识别准确，可识别中英混合和方言口音；不支持词汇表",
     "firered-asr2"},
    {"qwen3-asr", "Qwen3-ASR", "中文、英文等多种语言", "中英文识别均衡，可识别中英混合，含标点，支持词汇表",
     "qwen3-asr"},
    {"apple-speech", "Apple 语音识别", "中文、英文", "使用系统内置模型，不占用 Kelvary 内存", "apple-speech"},
}};

// Zero-based indexes into model_file_table: 9 is "punct/model.onnx", 10 and 11 are the two base
// files. A row inserted above them shifts these numbers and the ranges in own_rows.
constexpr std::size_t punct_row = 9;
constexpr std::array<std::size_t, 2> base_rows{10, 11};

// Rows of the file table that belong to each built-in model.
std::pair<std::size_t, std::size_t> own_rows(BuiltIn model) {
    // Ranges are half open: {3, 9} covers rows 3 to 8, the six qwen3-asr files. The equal bounds
    // for apple_speech make an empty range, so loops over it do nothing and its own size adds up
    // to 0.
    switch (model) {
        case BuiltIn::firered_asr2: return {0, 3};
        case BuiltIn::qwen3_asr: return {3, 9};
        case BuiltIn::apple_speech: return {0, 0};
    }
    return {0, 0};
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined simply reads as not
    // being a regular file. Links are followed, so a link to a regular file passes.
    return fs::is_regular_file(p, ec);
}

std::string not_found(std::string_view id) { return "识别模型不存在：" + std::string(id); }

enum class IfMissing { fail, ignore };

// Deletes a folder with everything in it; a missing folder fails unless
// told to be ignored.
Result<void> delete_tree(const fs::path& folder, IfMissing if_missing) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as existing and
    // gets removed. An examination error other than "not found" also goes on to remove_all, which
    // then reports its own error.
    const bool exists = fs::symlink_status(folder, ec).type() != fs::file_type::not_found;
    if (!exists) {
        if (if_missing == IfMissing::ignore) return {};
        return std::unexpected(SpeechError::context("删除模型", std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(SpeechError::context("删除模型", ec));
    return {};
}

}  // namespace

const std::vector<ModelFile>& model_file_table() {
    // The hub's owner accounts: the newer speech models sit in a second
    // account of the same publisher. A row without a digest is checked by its
    // size alone; the digests of the published files belong in these rows
    // as they become known (only the voice-activity model's is here).
    static const std::vector<ModelFile> table{
        {"firered-asr2/encoder.int8.onnx", "", "csukuangfj2", "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26", "encoder.int8.onnx", 817286833},
        {"firered-asr2/decoder.int8.onnx", "", "csukuangfj2", "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26", "decoder.int8.onnx", 417291928},
        {"firered-asr2/tokens.txt", "", "csukuangfj2", "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26", "tokens.txt", 79172},
        {"qwen3-asr/conv_frontend.onnx", "", "csukuangfj2", "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25", "conv_frontend.onnx", 44148281},
        {"qwen3-asr/encoder.int8.onnx", "", "csukuangfj2", "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25", "encoder.int8.onnx", 182491662},
        {"qwen3-asr/decoder.int8.onnx", "", "csukuangfj2", "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25", "decoder.int8.onnx", 755914231},
        {"qwen3-asr/tokenizer/tokenizer_config.json", "", "csukuangfj2", "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25", "tokenizer/tokenizer_config.json", 12487},
        {"qwen3-asr/tokenizer/vocab.json", "", "csukuangfj2", "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25", "tokenizer/vocab.json", 2776833},
        {"qwen3-asr/tokenizer/merges.txt", "", "csukuangfj2", "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25", "tokenizer/merges.txt", 1671853},
        {"punct/model.onnx", "", "csukuangfj", "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12", "model.onnx", 294372519},
        {"silero_vad.onnx", "a35ebf52fd3ce5f1469b2a36158dba761bc47b973ea3382b3186ca15b1f5af28", "csukuangfj", "vad", "silero_vad.onnx", 1807522},
        {"campplus_zh.onnx", "", "csukuangfj", "speaker-embedding-models", "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx", 28281139},
    };
    return table;
}

// The index is not checked, so the value must be one of the declared enumerators.
std::string_view id_of(BuiltIn model) { return built_in_rows[static_cast<std::size_t>(model)].id; }

std::string_view name_of(BuiltIn model) { return built_in_rows[static_cast<std::size_t>(model)].name; }

std::string display_name(const ModelRef& model) {
    if (model.built_in) return std::string(name_of(*model.built_in));
    // A reference with neither member set gives an empty name.
    return model.imported ? model.imported->name : std::string();
}

std::optional<BuiltIn> built_in(std::string_view id) {
    for (std::size_t i = 0; i < built_in_rows.size(); ++i) {
        if (built_in_rows[i].id == id) return static_cast<BuiltIn>(i);
    }
    return std::nullopt;
}

std::vector<std::string> model_files(BuiltIn model) {
    // This model has no rows in the file table; its marker file takes their place, which lets
    // installed() treat it like the others.
    if (model == BuiltIn::apple_speech) return {std::string(apple_marker_path)};
    std::vector<std::string> out;
    const auto [first, last] = own_rows(model);
    for (std::size_t i = first; i < last; ++i) out.emplace_back(model_file_table()[i].path);
    return out;
}

std::optional<std::string> punct_model_path(const fs::path& models) {
    for (const char* candidate : {"punct/model.int8.onnx", "punct/model.onnx"}) {
        if (regular_file(models / candidate)) return std::string(candidate);
    }
    return std::nullopt;
}

std::uint64_t storage_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // A folder that is missing or cannot be opened counts as 0 bytes.
    if (ec) return 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // Errors of a single entry are kept apart from the walk's own `ec`, so one unreadable
        // entry is skipped while the walk goes on.
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec) continue;
        if (fs::is_symlink(status)) {
            struct stat st;
            // lstat gives the size of the link itself; file_size would follow the link and count
            // its target.
            if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
            continue;
        }
        if (fs::is_regular_file(status)) {
            const auto size = it->file_size(entry_ec);
            if (!entry_ec) total += size;
        } else if (fs::is_directory(status)) {
            struct stat st;
            // Subfolders add the size of their own directory entry, but `folder` itself is not
            // visited and adds nothing. With one 100-byte file and one empty subfolder of 4096
            // bytes the total is 4196.
            if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return total;
}

// Only the name and kind of the file are checked, not its size or digest. An unfinished transfer
// does not count, because it is still under its ".part" name.
bool ModelStore::present(std::string_view relative) const { return regular_file(m_dir / relative); }

bool ModelStore::base_present() const {
    for (std::size_t row : base_rows) {
        if (!present(model_file_table()[row].path)) return false;
    }
    return true;
}

// With both base files missing this is 1807522 + 28281139 = 30088661; with both present it is 0.
std::uint64_t ModelStore::missing_base_bytes() const {
    std::uint64_t bytes = 0;
    for (std::size_t row : base_rows) {
        if (!present(model_file_table()[row].path)) bytes += model_file_table()[row].size;
    }
    return bytes;
}

bool ModelStore::installed(std::string_view id) const {
    // Comes before any look at the id: without the base files no model counts as installed, even
    // when its own files are complete.
    if (!base_present()) return false;
    if (id == base_id) return true;
    if (auto model = built_in(id)) {
        for (const std::string& file : model_files(*model)) {
            if (!present(file)) return false;
        }
        // Of the built-in models only firered_asr2 also depends on the punctuation model; either
        // of the two accepted punctuation files will do.
        return *model != BuiltIn::firered_asr2 || punct_model_path(m_dir).has_value();
    }
    if (auto folder = imported::folder_of(id)) {
        auto model = imported::load(m_dir, *folder);
        if (!model) return false;
        return !needs_punctuation(model->arch) || punct_model_path(m_dir).has_value();
    }
    return false;
}

// Says only that the id names a model, not that its files are complete: a built-in id resolves
// even with an empty folder, while an imported one needs a manifest that loads.
Result<ModelRef> ModelStore::resolve(std::string_view id) const {
    if (auto model = built_in(id)) return ModelRef{*model, std::nullopt};
    if (auto folder = imported::folder_of(id)) {
        if (auto model = imported::load(m_dir, *folder)) return ModelRef{std::nullopt, std::move(*model)};
    }
    return std::unexpected(SpeechError::invalid(not_found(id)));
}

std::vector<CatalogEntry> ModelStore::catalog(std::string_view active_id) const {
    const auto imported_models = imported::list(m_dir);
    const bool have_punct = punct_model_path(m_dir).has_value();
    const std::uint64_t punct_bytes = model_file_table()[punct_row].size;
    const std::uint64_t base_bytes = missing_base_bytes();

    std::vector<CatalogEntry> out;
    for (std::size_t i = 0; i < built_in_rows.size(); ++i) {
        const auto& row = built_in_rows[i];
        const auto model = static_cast<BuiltIn>(i);
        CatalogEntry entry{std::string(row.id), std::string(row.name), std::string(row.description),
                           std::string(row.languages)};
        // A model this system cannot run at all is not offered.
        if (model == BuiltIn::apple_speech && !m_options.system_speech) continue;
        if (model == BuiltIn::apple_speech && !m_options.helper) entry.unavailable = "需要 macOS 26 或更高版本";
        const auto [first, last] = own_rows(model);
        // Own files count in full even when already present, whereas punctuation and base files
        // count only while missing. For firered_asr2 the own rows give 1234657933 bytes; in an
        // empty folder 294372519 and 30088661 are added, which makes 1559119113.
        for (std::size_t r = first; r < last; ++r) entry.size_bytes += model_file_table()[r].size;
        if (model == BuiltIn::firered_asr2 && !have_punct) entry.size_bytes += punct_bytes;
        entry.size_bytes += base_bytes;
        entry.installed = installed(row.id);
        entry.active = row.id == active_id;
        entry.recommended = model == BuiltIn::firered_asr2;
        out.push_back(std::move(entry));
    }
    for (const Imported& model : imported_models) {
        CatalogEntry entry{model.id, model.name, "已导入 · " + std::string(display_name(model.arch)) + " 结构", ""};
        // Measured on disk, since imported models have no rows in the file table. The result of
        // dir() is dereferenced unchecked, which relies on the id having come from imported::list.
        entry.size_bytes = storage_bytes(*imported::dir(m_dir, model.id));
        if (needs_punctuation(model.arch) && !have_punct) entry.size_bytes += punct_bytes;
        entry.size_bytes += base_bytes;
        entry.installed = installed(model.id);
        entry.active = model.id == active_id;
        out.push_back(std::move(entry));
    }
    return out;
}

// A partly present firered_asr2 does not hold on to the punctuation model, but a listed import
// whose structure needs punctuation does, whatever the state of its other files.
bool ModelStore::punct_needed_by_others() const {
    bool firered_complete = true;
    for (const std::string& file : model_files(BuiltIn::firered_asr2)) firered_complete &= present(file);
    if (firered_complete) return true;
    for (const Imported& model : imported::list(m_dir)) {
        if (needs_punctuation(model.arch)) return true;
    }
    return false;
}

Result<void> ModelStore::remove(std::string_view id) const {
    // Resolving first makes an unknown id fail before anything is deleted.
    const auto model = SPEECH_TRY(resolve(id));
    // A built-in model that was never fetched may have no folder, so removing it still succeeds.
    // An import was just loaded from its folder, so a missing one is an error. For apple_speech
    // only the folder with the marker goes; the helper is not asked to uninstall anything.
    auto deleted = model.built_in
                       ? delete_tree(m_dir / built_in_rows[static_cast<std::size_t>(*model.built_in)].folder, IfMissing::ignore)
                       : delete_tree(*imported::dir(m_dir, model.imported->id), IfMissing::fail);
    // The deletion has to come before the punctuation check below, which looks at the disk and
    // would otherwise still count the model being removed. After a failed deletion the punctuation
    // model is left alone.
    if (!deleted) return deleted;
    // The shared punctuation model goes once nothing left needs it.
    if (!punct_needed_by_others()) return delete_tree(m_dir / "punct", IfMissing::ignore);
    return {};
}

}  // namespace speech::models
