#pragma once

// What a model download reaches outside the models folder: the model hub's
// two endpoints, the free space of the volume, and the progress report.
// `ModelStore::download` (store.h) does the work; see there for its contract.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace speech::models {

// The environment variable that points downloads elsewhere:
//   KELVARY_MODEL_MIRRORS="<primary>,<mirror>"   two base URLs, or one used as both
// e.g. "http://127.0.0.1:8080,http://127.0.0.1:8081" for a local copy of the
// hub (tests do this). Unset or empty: the public hub and its mirror.
inline constexpr std::string_view mirrors_variable = "KELVARY_MODEL_MIRRORS";

// The model hub's two endpoints, base URLs without a trailing "/". A file's
// address is "<endpoint>/<owner>/<repo>/resolve/main/<file>".
struct Endpoints {
    std::string primary;
    std::string mirror;

    // The public hub, or what KELVARY_MODEL_MIRRORS names.
    static Endpoints configured();
    // The same from a value of the variable (nothing or blank: the defaults).
    static Endpoints from(std::optional<std::string_view> value);

    friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

// Bytes available to an unprivileged user on the volume holding `folder`;
// nothing when it cannot be told.
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
std::optional<std::uint64_t> available_space(const std::filesystem::path& folder);

// Progress of a download in bytes: `done` of `total`, where total is the
// table size of every file this call fetches (whole files, even when part of
// one was already on disk) and done counts the bytes of finished files plus
// those of the file in progress, resumed bytes included. Called on the
// downloading thread at most every 100 ms while a file arrives and once after
// each file is verified; never called when nothing needs fetching.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Whether the system has a speech recognizer the helper can install models
// for (macOS 26 or later). Never on Linux.
bool system_speech_supported();

}  // namespace speech::models
