#pragma once

// Models the user imported: one folder each under "<models>/imported", with a
// manifest "kelvary-model.json" naming the model's architecture and which
// entry of the folder plays which role.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speech::models {

// Model architectures, in manifest order.
enum class Arch : std::uint8_t {
    sense_voice, paraformer, whisper, transducer, fire_red_asr, dolphin, nemo_ctc, zipformer_ctc, qwen3_asr
};

// "sense_voice", ... as written in manifests.
std::string_view manifest_text(Arch arch);
// "SenseVoice", ... as shown to the user.
std::string_view display_name(Arch arch);
// Whether the architecture's output lacks punctuation.
bool needs_punctuation(Arch arch);

// The roles an entry of a model folder can play. "tokenizer" names a folder,
// the others files.
inline constexpr std::string_view role_tokens = "tokens";
inline constexpr std::string_view role_model = "model";
inline constexpr std::string_view role_encoder = "encoder";
inline constexpr std::string_view role_decoder = "decoder";
inline constexpr std::string_view role_joiner = "joiner";
inline constexpr std::string_view role_conv_frontend = "conv_frontend";
inline constexpr std::string_view role_tokenizer = "tokenizer";

struct Imported {
    std::string id;    // "imported-" + folder name
    std::string name;  // display name
    std::map<std::string, std::string> files;  // role -> entry name, sorted by role
    Arch arch = Arch::sense_voice;
};

namespace imported {

inline constexpr std::string_view id_prefix = "imported-";
inline constexpr std::string_view manifest_name = "kelvary-model.json";

// The folder name behind an id, when the id is "imported-" followed by a name
// the importer could have made ([a-z0-9-], not empty). Anything else names no
// imported model; this keeps ids like "imported-../x" out of every path.
std::optional<std::string> folder_of(std::string_view id);

// "<models>/imported/<folder>" for an id accepted by folder_of.
std::optional<std::filesystem::path> dir(const std::filesystem::path& models, std::string_view id);

// The model in "<models>/imported/<folder>", when its manifest reads and
// every entry it names exists.
std::optional<Imported> load(const std::filesystem::path& models, std::string_view folder);

// Every imported model that loads, sorted by name (byte order; equal names
// keep the listing order).
std::vector<Imported> list(const std::filesystem::path& models);

// The manifest text: indented by two spaces, no final line break.
std::string manifest_json(const Imported& model);

}  // namespace imported

}  // namespace speech::models
