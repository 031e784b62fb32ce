#pragma once

// The desktop program's side of the helper program `kelvary-helper`: finding
// it and running its one-shot subcommands, one child process per request.
// Every operation blocks the calling thread; run them on worker threads.
// A Helper holds no other state, so any number of runs may use one Helper one
// after another or at the same time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper_client/error.h"
#include "helper_client/replies.h"

namespace helper_client {

inline constexpr std::string_view program_name = "kelvary-helper";

// Where the helper may be, in the order they are tried.
struct Locations {
    std::optional<std::filesystem::path> env;         // KELVARY_HELPER, taken unchanged
    std::optional<std::filesystem::path> executable;  // the running program
    std::filesystem::path development;                // the build output, fixed at build time

    // This process's values.
    static Locations current();
};

class Helper {
public:
    // KELVARY_HELPER if set (even empty, unchecked); else beside the running
    // program; else in "../Resources" from it; else the build output. The
    // last three count only as regular files (links followed). None: the
    // helper-missing error. The new Helper has a cancellation flag of its own.
    static Result<Helper> locate();
    static Result<Helper> locate(const Locations& where);

    // A Helper for a known path with a fresh flag.
    explicit Helper(std::filesystem::path path) : m_path(std::move(path)), m_cancel(CancelFlag{}) {}

    // The same helper, cancelled by the caller's flag from now on (the old
    // flag is released).
    Helper cancelled_by(CancelFlag cancel) && {
        m_cancel = std::move(cancel);
        return std::move(*this);
    }

    const std::filesystem::path& path() const { return m_path; }
    const CancelFlag& cancel() const { return m_cancel; }

    // "pdf" with a temporary copy of `html`; 90 s.
    Result<void> html_to_pdf(std::string_view html, const std::filesystem::path& output) const;
    // "decode" input output; 3600 s.
    Result<void> decode_to_wav(const std::filesystem::path& input, const std::filesystem::path& output) const;
    // "decode" input output "--right" right; 3600 s. True when a two-channel
    // input was split (the right-channel file exists afterwards).
    Result<bool> decode_tracks(const std::filesystem::path& input, const std::filesystem::path& output,
                               const std::filesystem::path& right) const;
    // "speech" "install" "--language" zh|en; 1800 s.
    Result<void> speech_install(std::string_view language) const;
    // "speech" "transcribe" "--language" zh|en input; 120 s.
    Result<std::vector<AppleSpan>> speech_transcribe(std::string_view language,
                                                     const std::filesystem::path& input) const;
    // "calendars"; 20 s. Failures name the calendar component, as those of
    // calendar_events do. The lines the helper writes about calendar files
    // it left out go to `notices`.
    Result<std::vector<CalendarInfo>> calendars(std::vector<std::string>* notices = nullptr) const;
    // "events" "--from" from "--to" to (Unix ms); 20 s. The lines the helper
    // writes about calendar files it left out go to `notices`.
    Result<std::vector<CalendarEvent>> calendar_events(std::int64_t from, std::int64_t to,
                                                       std::vector<std::string>* notices = nullptr) const;
    // "compress" input output ["--mic" mic]; 3600 s. The output must then
    // exist and not be empty. The inputs are never touched here.
    Result<void> compress(const std::filesystem::path& input, const std::filesystem::path& output,
                          const std::optional<std::filesystem::path>& mic = std::nullopt) const;
    // "permissions" followed by `args` ("status", or "request" and a kind's
    // command word) with the caller's time-out.
    Result<Permissions> run_permissions(const std::vector<std::string>& args, std::uint64_t timeout_s) const;

    // Opens the system's settings for a permission. On Linux there is no
    // privacy page: the desktop's sound settings are opened where a known
    // settings program exists.
    static Result<void> open_permission_settings(PermissionKind kind);

    // Runs one subcommand with this helper's path and flag.
    Result<std::string> run(const std::vector<std::string>& args, std::uint64_t timeout_s) const;

private:
    std::filesystem::path m_path;
    CancelFlag m_cancel;
};

}  // namespace helper_client
