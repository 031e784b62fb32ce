/*
 * Turns a folder the user picked into a stored sherpa-onnx model. The entry names and the folder's
 * own name decide the architecture and which entry plays which role. The chosen entries are copied
 * into a new folder under "imported", the copy is loaded once through probe::recognizer, and the
 * manifest is written last. That order matters: imported::list skips a folder without a manifest,
 * so a half-finished copy does not show up as a model. The m_import lock covers just the choice
 * and creation of the folder; copying and the trial load run outside it.
 */
#include "speech/models/import.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "domain/text/utf8.h"
#include "speech/models/probe.h"
#include "speech/models/store.h"
#include "support/places.h"

namespace fs = std::filesystem;

namespace speech::models {

namespace import {

namespace {

using domain::text::to_lower_ascii;

// ".onnx" names containing `keyword` (lower-cased match): "int8" first, then
// shorter, then listing order.
std::vector<std::string> candidates(const std::vector<std::string>& names, std::string_view keyword) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
        // `keyword` is compared as given, so callers pass it in lower case; the name keeps its own
        // spelling in the result because it is later used as a path.
        if (name.ends_with(".onnx") && to_lower_ascii(name).find(keyword) != std::string::npos) out.push_back(name);
    }
    // For "encoder", the names "encoder-v2.onnx", "encoder.onnx" and "encoder.int8.onnx" come out
    // as "encoder.int8.onnx", "encoder.onnx", "encoder-v2.onnx". The sort is stable, so names of
    // equal rank keep their listing order.
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        const bool a8 = a.find("int8") != std::string::npos;
        const bool b8 = b.find("int8") != std::string::npos;
        if (a8 != b8) return a8;
        return a.size() < b.size();
    });
    return out;
}

std::optional<std::string> best(const std::vector<std::string>& names, std::string_view keyword) {
    auto found = candidates(names, keyword);
    if (found.empty()) return std::nullopt;
    return found.front();
}

SpeechError unrecognised() { return SpeechError::invalid(std::string(unrecognised_text)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Tests run from the most telling file set to the least: frontend plus tokenizer folder, then
// joiner, then encoder with decoder, then a single model file. The hint is consulted just where
// the file names leave several architectures open. A failure returns an error, so roles already
// filled in `out` are dropped with it.
Result<Recognised> recognise(const std::vector<std::string>& names, std::string_view hint) {
    Recognised out;
    // Fills the roles from the best candidates of their keywords; all required.
    const auto take = [&](std::initializer_list<std::string_view> roles) -> bool {
        for (std::string_view role : roles) {
            auto name = best(names, role);
            if (!name) return false;
            out.files[std::string(role)] = *name;
        }
        return true;
    };

    const bool has_frontend = std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return n.size() > 12 && n.starts_with("conv_frontend");
    });
    const bool has_tokenizer = std::find(names.begin(), names.end(), "tokenizer") != names.end();
    // This must come before the search for a tokens file: this layout has a "tokenizer" entry in
    // its place and would otherwise be refused below.
    if (has_frontend && has_tokenizer) {
        if (!take({role_conv_frontend, role_encoder, role_decoder})) return std::unexpected(unrecognised());
        out.files[std::string(role_tokenizer)] = "tokenizer";
        out.arch = Arch::qwen3_asr;
        return out;
    }

    auto tokens = std::find_if(names.begin(), names.end(), [](const std::string& n) {
        return n == "tokens.txt" || (n.size() > 10 && n.ends_with("-tokens.txt"));
    });
    // From here on a token table is required; its role is filled once for the remaining
    // architectures.
    if (tokens == names.end()) return std::unexpected(unrecognised());
    out.files[std::string(role_tokens)] = *tokens;

    // The joiner sets a transducer apart from the other encoder and decoder pairs, so it is looked
    // for before them. A joiner without its encoder or decoder is refused, not tried as something
    // else.
    if (best(names, role_joiner)) {
        if (!take({role_encoder, role_decoder, role_joiner})) return std::unexpected(unrecognised());
        out.arch = Arch::transducer;
        return out;
    }
    if (best(names, role_encoder) && best(names, role_decoder)) {
        // A prefixed table such as "tiny-tokens.txt" is enough to mean Whisper, whatever the
        // folder is called. With a plain "tokens.txt" the folder name has to tell the two apart.
        if (tokens->ends_with("-tokens.txt") || contains(hint, "whisper")) {
            out.arch = Arch::whisper;
        } else if (contains(hint, "fire")) {
            out.arch = Arch::fire_red_asr;
        } else {
            return std::unexpected(unrecognised());
        }
        // The result can be ignored: the condition above has already found a candidate for both
        // roles.
        take({role_encoder, role_decoder});
        return out;
    }

    // These architectures have the same file layout, so the folder name alone decides, and the
    // first match wins: a hint with both "dolphin" and "zipformer" gives dolphin. A folder renamed
    // to something neutral is not recognised.
    if (contains(hint, "sense-voice") || contains(hint, "sensevoice") || contains(hint, "sense_voice")) {
        out.arch = Arch::sense_voice;
    } else if (contains(hint, "paraformer")) {
        out.arch = Arch::paraformer;
    } else if (contains(hint, "dolphin")) {
        out.arch = Arch::dolphin;
    } else if (contains(hint, "nemo") || contains(hint, "parakeet") || contains(hint, "citrinet") ||
               contains(hint, "conformer-ctc")) {
        out.arch = Arch::nemo_ctc;
    } else if (contains(hint, "zipformer")) {
        out.arch = Arch::zipformer_ctc;
    } else {
        return std::unexpected(unrecognised());
    }
    auto model = best(names, role_model);
    if (!model) model = best(names, "");
    if (!model) return std::unexpected(unrecognised());
    out.files[std::string(role_model)] = *model;
    return out;
}

// Strips the prefix as often as it repeats: "sherpa-onnx-sherpa-onnx-whisper-tiny" becomes
// "whisper-tiny". A folder named just "sherpa-onnx-" gives an empty name, for which folder_source
// then returns "model".
std::string display_name_of(std::string_view folder_name) {
    constexpr std::string_view prefix = "sherpa-onnx-";
    while (folder_name.starts_with(prefix)) folder_name.remove_prefix(prefix.size());
    return std::string(folder_name);
}

// The result stays within the characters that imported::folder_of accepts; a wider set here would
// create folders whose ids are later refused. Runs of "-" are not merged: "Paraformer 中文 v2"
// becomes "paraformer----v2", one "-" for each space and each Chinese character.
std::string folder_source(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += std::isalnum(c) ? to_lower_ascii(static_cast<char>(c)) : '-';
            ++i;
            continue;
        }
        // One "-" per non-ASCII character, however many bytes it takes.
        out += '-';
        // Steps over the lead byte, then over the continuation bytes (10xxxxxx) that belong to the
        // same character.
        ++i;
        while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return "model";
    const auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

}  // namespace import

namespace {

// Calls itself for folders, which the tokenizer role needs; the other roles name single files. If
// the type of `from` cannot be read, is_directory yields false and copy_file reports the error.
Result<void> copy_entry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::is_directory(from, ec)) {
        ec = support::places::create_private_folders(to);
        if (ec) return std::unexpected(SpeechError::context("保存模型", ec));
        fs::directory_iterator it(from, ec);
        if (ec) return std::unexpected(SpeechError::context("读取模型文件夹", ec));
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return std::unexpected(SpeechError::context("读取模型文件夹", ec));
            auto copied = copy_entry(it->path(), to / it->path().filename());
            if (!copied) return copied;
        }
        return {};
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(SpeechError::context("复制模型文件", ec));
    return {};
}

// Writes the manifest in place (the folder is new and removed on failure).
Result<void> write_manifest(const fs::path& folder, const Imported& model) {
    std::ofstream out(folder / imported::manifest_name, std::ios::binary | std::ios::trunc);
    const std::string text = imported::manifest_json(model);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Checked after close(), since closing flushes the buffer and a full disk may not show before
    // that.
    if (!out) return std::unexpected(SpeechError::context("保存模型", std::make_error_code(std::errc::io_error)));
    return {};
}

}  // namespace

Result<std::string> ModelStore::import(const fs::path& folder) const {
    std::vector<std::string> names;
    {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return std::unexpected(SpeechError::context("读取模型文件夹", ec));
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            names.push_back(domain::text::to_valid(it->path().filename().string()));
        }
    }
    // A path with a trailing "/" has no filename of its own: "/models/whisper/" goes through its
    // parent path "/models/whisper" to give "whisper".
    const fs::path last = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
    // "." and ".." say nothing about the model, so they count as no name; the display name then
    // comes from the architecture and the hint is empty.
    const std::string component = last == "." || last == ".." ? std::string() : domain::text::to_valid(last.string());
    const std::string hint = domain::text::to_lower_ascii(component);

    // Runs before anything is created, so an unrecognised folder can return at once with nothing
    // to clean up.
    const auto recognised = SPEECH_TRY(import::recognise(names, hint));

    const std::string name =
        component.empty() ? std::string(display_name(recognised.arch)) : import::display_name_of(component);
    const std::string source = import::folder_source(name);

    // Picking the folder name and creating the folder happen under one lock,
    // so two imports never share a folder.
    fs::path target;
    std::string folder_name;
    {
        std::lock_guard lock(m_import);
        for (int n = 1;; ++n) {
            folder_name = n == 1 ? source : source + "-" + std::to_string(n);
            std::error_code ec;
            // symlink_status does not follow links, so a dangling link also counts as taken. With
            // "whisper-tiny" and "whisper-tiny-2" present, the third import gets "whisper-tiny-3".
            if (fs::symlink_status(m_dir / "imported" / folder_name, ec).type() == fs::file_type::not_found) break;
        }
        target = m_dir / "imported" / folder_name;
        std::error_code ec = support::places::create_private_folders(target);
        if (ec) return std::unexpected(SpeechError::context("保存模型", ec));
    }

    // Later errors must leave through here, or the half-filled folder stays behind and keeps its
    // name taken. A failed removal is ignored so that the caller sees the original error.
    const auto fail = [&](SpeechError error) -> Result<std::string> {
        std::error_code ignored;
        fs::remove_all(target, ignored);
        return std::unexpected(std::move(error));
    };

    Imported model{std::string(imported::id_prefix) + folder_name, name, recognised.files, recognised.arch};
    recognize::LocalModel local{model.arch, {}, model.name};
    for (const auto& [role, entry] : model.files) {
        auto copied = copy_entry(folder / entry, target / entry);
        if (!copied) return fail(std::move(copied.error()));
        // The trial gets the paths of the copies, so it checks what will be used later, not the
        // user's folder.
        local.files[role] = target / entry;
    }

    auto loaded = probe::recognizer(local);
    // Two different failures: an error means the trial could not be carried out, false means it
    // ran and the model did not load.
    if (!loaded) return fail(std::move(loaded.error()));
    if (!*loaded) return fail(SpeechError::invalid(name + " 无法加载：文件可能不完整，或不是 sherpa-onnx 格式"));

    auto written = write_manifest(target, model);
    if (!written) return fail(std::move(written.error()));
    return model.id;
}

}  // namespace speech::models
