/*
 * Reads and writes the manifests of imported models and maps between model ids and folders.
 * Listing goes through load for each folder found, load goes through dir, and dir through
 * folder_of, so the check on folder names applies on each of these routes to the disk. A folder
 * that fails a check is left out of the list without an error. The architecture tables are indexed
 * by the value of Arch and must keep its order.
 */
#include "speech/models/imported.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

#include "domain/json/read.h"

namespace fs = std::filesystem;

namespace speech::models {

namespace {

struct ArchRow {
    std::string_view manifest;
    std::string_view display;
    bool punctuation;
};

// Row i belongs to the Arch with value i: whisper is value 2 and reads the third row. A new
// architecture needs a row at the same position as in the enum; the lookups below do no range
// check.
constexpr std::array<ArchRow, 9> arch_rows{{
    {"sense_voice", "SenseVoice", false},
    {"paraformer", "Paraformer", true},
    {"whisper", "Whisper", false},
    {"transducer", "Transducer", true},
    {"fire_red_asr", "FireRedASR", true},
    {"dolphin", "Dolphin", true},
    {"nemo_ctc", "NeMo CTC", true},
    {"zipformer_ctc", "Zipformer CTC", true},
    {"qwen3_asr", "Qwen3-ASR", false},
}};

// The manifest as stored: name, arch, files.
struct Manifest {
    std::string name;
    Arch arch = Arch::sense_voice;
    std::map<std::string, std::string> files;
};

// An entry name must stay inside the model's folder.
bool plain_entry_name(std::string_view name) {
    // "model.int8.onnx" passes, "../model.onnx" and "sub/model.onnx" do not. A NUL is refused
    // because system calls would end the path there.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string_view manifest_text(Arch arch) { return arch_rows[static_cast<std::size_t>(arch)].manifest; }
std::string_view display_name(Arch arch) { return arch_rows[static_cast<std::size_t>(arch)].display; }
bool needs_punctuation(Arch arch) { return arch_rows[static_cast<std::size_t>(arch)].punctuation; }

}  // namespace speech::models

template <>
struct domain::json::Enum<speech::models::Arch> {
    // Repeats the manifest column of arch_rows in the same order, and the two must change
    // together: manifests are read and written through these names, while the probe's command line
    // uses manifest_text.
    static constexpr std::array<std::string_view, 9> names{"sense_voice", "paraformer",   "whisper",
                                                           "transducer",  "fire_red_asr", "dolphin",
                                                           "nemo_ctc",    "zipformer_ctc", "qwen3_asr"};
};

template <>
struct domain::json::Record<speech::models::Manifest> {
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields() {
        using M = speech::models::Manifest;
        return std::tuple{json::field("name", &M::name), json::field("arch", &M::arch),
                          json::field("files", &M::files)};
    }
};

namespace speech::models::imported {

// "imported-whisper-tiny-2" gives "whisper-tiny-2"; "imported-" and "imported-My_Model" give
// nothing.
std::optional<std::string> folder_of(std::string_view id) {
    if (!id.starts_with(id_prefix)) return std::nullopt;
    const std::string_view folder = id.substr(id_prefix.size());
    if (folder.empty()) return std::nullopt;
    const bool plain = std::all_of(folder.begin(), folder.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!plain) return std::nullopt;
    return std::string(folder);
}

std::optional<fs::path> dir(const fs::path& models, std::string_view id) {
    auto folder = folder_of(id);
    if (!folder) return std::nullopt;
    return models / "imported" / *folder;
}

std::optional<Imported> load(const fs::path& models, std::string_view folder) {
    // Building the id first sends the folder name through the check in folder_of, so a stray
    // directory such as "whisper.tmp" is skipped before its contents are read.
    const std::string id = std::string(id_prefix) + std::string(folder);
    auto model_dir = dir(models, id);
    if (!model_dir) return std::nullopt;

    std::ifstream in(*model_dir / manifest_name, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    // The JSON reader refuses text that is not UTF-8.
    auto manifest = domain::json::read_text<Manifest>(text.str());
    if (!manifest) return std::nullopt;

    for (const auto& [role, entry] : manifest->files) {
        // The name is checked before it is joined to a path, so an entry pointing elsewhere is
        // refused without a look at the disk.
        if (!plain_entry_name(entry)) return std::nullopt;
        std::error_code ec;
        // An entry whose state cannot be read counts as missing, which drops the whole model.
        if (!fs::exists(*model_dir / entry, ec)) return std::nullopt;
    }
    // The id comes from the folder, not from the manifest, so renaming the folder changes the id.
    return Imported{id, std::move(manifest->name), std::move(manifest->files), manifest->arch};
}

std::vector<Imported> list(const fs::path& models) {
    std::vector<Imported> out;
    std::error_code ec;
    fs::directory_iterator it(models / "imported", ec);
    // Before the first import the folder may not exist; that gives an empty list, not an error.
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (auto model = load(models, it->path().filename().string())) out.push_back(std::move(*model));
    }
    std::stable_sort(out.begin(), out.end(), [](const Imported& a, const Imported& b) { return a.name < b.name; });
    return out;
}

std::string manifest_json(const Imported& model) {
    // The id is left out of the manifest, since load derives it from the folder.
    const Manifest manifest{model.name, model.arch, model.files};
    return domain::json::write_text(manifest, domain::json::Style::pretty);
}

}  // namespace speech::models::imported
