#pragma once

// The updater facility: reads the signed release description from the
// manifest endpoint, downloads a newer release, checks it against the
// configured public key and installs it beside the running program.
//
// The manifest is JSON: {"version": "1.2.0", "notes": "..." or null,
// "url": "https://.../kelvary-1.2.0.tar.gz", "signature": "<the .minisig
// file's text>"}. The release is a gzip'd tar of the program's files (the
// program, its helper and the helper's modules) at the top level.
//
// Rules: the endpoint and the download are HTTPS only (no redirects); only a
// version strictly greater than the running one counts as newer; the bytes
// are checked against the signature (key id included) before anything is
// unpacked, and the signature's trusted comment must name the manifest's
// version and the download's file name ("version:1.2.0 file:kelvary-1.2.0.tar.gz",
// fields separated by spaces or tabs), so that an older signed release cannot
// be offered as a newer one; installing unpacks into a fresh folder beside the program and
// swaps each file in by rename, putting the old ones back if any step fails,
// so the old program keeps working.
//
// All calls block; an Updater may be used from several threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "minisign.h"

namespace shell::updater {

struct Settings {
    std::string endpoint;         // with {{current_version}} and {{arch}}
    std::string public_key;       // minisign's base64 key line
    std::string current_version;  // a semantic version
    std::string arch;             // filled into the endpoint
    std::filesystem::path program;  // the installed program, swapped by install
    std::string ca_file;          // tests only: the CA to trust instead of the system's
};

struct Release {
    std::string version;
    std::optional<std::string> notes;  // null when only white space
    std::string url;
    std::string signature;
};

// Called with the length of each piece as it arrives and the announced total.
using Progress = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

class Updater {
public:
    // Errors: Invalid for what the settings, the manifest, the signature or
    // the release get wrong, Unavailable for what the network or the file
    // system refused; their text is for the log.
    // Fails when the settings are unusable: no
    // endpoint, an endpoint that is not https, an unreadable public key.
    static Result<Updater> create(Settings settings);

    // The newer release, nullopt when the manifest's is not newer.
    Result<std::optional<Release>> check() const;
    // The release's bytes, checked against its signature.
    Result<std::string> download(const Release& release, const Progress& progress) const;
    // Checks the bytes again and swaps the release in beside the program.
    Result<void> install(const Release& release, std::string_view bytes) const;

    const Settings& settings() const { return m_settings; }

private:
    Updater(Settings settings, minisign::PublicKey key) : m_settings(std::move(settings)), m_key(key) {}
    Settings m_settings;
    minisign::PublicKey m_key;
};

// Whether `bytes` are the release the manifest describes: signed with `key`,
// and signed as the manifest's version and file name.
Result<void> verify_release(const minisign::PublicKey& key, const Release& release,
                                                std::string_view bytes);

// Semantic version order: <0, 0, >0; nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Notes as they are sent: the full text, or null when blank.
std::optional<std::string> notes_of(std::optional<std::string> text);

// The manifest's release; the error says what is missing.
Result<Release> parse_manifest(std::string_view json);

// The endpoint with the version and architecture filled in (URL-escaped).
std::string fill_endpoint(std::string_view endpoint, std::string_view version, std::string_view arch);

// Removes staging folders that an install ended without removing (the
// program was killed midway) once they are older than `age`; the count.
std::size_t remove_stale_staging(const std::filesystem::path& folder, std::chrono::seconds age);

// The largest release accepted, so a flooding server cannot fill memory.
inline constexpr std::uint64_t max_release_bytes = 512ull << 20;

}  // namespace shell::updater
