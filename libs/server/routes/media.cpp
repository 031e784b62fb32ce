// What the front end needs to play, picture and copy one meeting, routes
// of the meeting group: the recording (one byte range at a time, for the
// audio element), the waveform peaks (computed once, cached beside the
// recording), the minutes as Markdown and an export into a file or the
// Obsidian vault.

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/app.h"
#include "app/core/core.h"
#include "app/export/service.h"
#include "app/meetings/service.h"
#include "app/paths.h"
#include "app/usage/usage.h"
#include "domain/json/writer.h"
#include "domain/text/utf8.h"
#include "server/forms/meetings.h"
#include "server/http/single_file.h"
#include "server/routes/media.h"
#include "helper_client/helper.h"
#include "speech/audio/waveform.h"

namespace server::routes::meetings {

namespace {

namespace fs = std::filesystem;
using http::Reply;
using http::Request;

// The cached JSON holds just the peaks, and `cached_peaks` compares file times and not the length.
// After a change of this number, a cache that is still current keeps its old number of peaks.
constexpr std::size_t waveform_buckets = 400;
constexpr std::string_view waveform_file = "waveform.json";

// Reads the `id` path parameter without testing that it is there, so it may serve only routes
// whose path holds `{id}`. Callers answer an empty result with `unknown_meeting`.
std::optional<std::string> checked_id(const Request& request) {
    std::string id(*request.param("id"));
    // The id names the meeting's recording folder: one that could leave it
    // is refused like an unknown meeting before any path is made.
    if (!safe_id(id)) return std::nullopt;
    return id;
}

http::Response unknown_meeting() { return failure(app::AppError::not_found(std::string(app::meetings::meeting_gone))); }

// The stored path decides both what is served and its content type; the request supplies only the
// id and what `serve` reads from it.
Reply audio(const AppState& state, Request& request) {
    const auto id = checked_id(request);
    if (!id) return unknown_meeting();
    auto path = state.app->meetings()->audio_path(*id);
    if (!path) return failure(path.error());
    return http::single_file::serve(request, *path, audio_content_type(*path));
}

// The recording is looked up before the cache, so a failed lookup is the answer even when peaks
// are still cached.
Reply waveform(const AppState& state, Request& request) {
    const auto id = checked_id(request);
    if (!id) return unknown_meeting();
    auto path = state.app->meetings()->audio_path(*id);
    if (!path) return failure(path.error());
    const fs::path cache = state.app->core()->data_dir().recording(*id) / waveform_file;
    if (auto peaks = cached_peaks(cache, *path)) return ok(*peaks);

    // Reached only when the cache gave nothing: peaks that are already cached are answered without
    // the helper program being present.
    auto helper = helper_client::Helper::locate();
    if (!helper) return failure(app::AppError::from_helper(helper.error()));
    auto peaks = speech::audio::waveform::waveform(*helper, *path, waveform_buckets);
    if (!peaks) return failure(app::AppError::from_speech(peaks.error()));
    // The same text goes to the cache and to the client, so it must stay a plain JSON array of
    // numbers, which is the form `cached_peaks` reads back.
    std::string text = forms::write_body(*peaks);
    // A cache that cannot be written costs the next request a new computation.
    (void)app::paths::write_atomic(cache, text, 0644);
    return json_text(std::move(text));
}

Reply markdown(const AppState& state, Request& request) {
    auto text = app::exports::ExportService(state.app->core()).markdown(*request.param("id"));
    if (!text) return failure(text.error());
    return http::Response::with_body(200, "text/markdown; charset=utf-8", std::move(*text));
}

// Maps the request's format names to the export service's own enumeration, so neither type depends
// on the other. A new format needs a case here.
app::exports::Format export_format(forms::ExportFormat format) {
    using F = forms::ExportFormat;
    switch (format) {
        case F::markdown: return app::exports::Format::markdown;
        case F::docx: return app::exports::Format::docx;
        case F::pdf: return app::exports::Format::pdf;
        case F::srt: return app::exports::Format::srt;
        case F::audio: return app::exports::Format::audio;
        case F::obsidian: return app::exports::Format::obsidian;
    }
    // Needed because an enumeration variable can hold a value outside its enumerators; such a
    // value falls back to Markdown.
    return app::exports::Format::markdown;
}

// Documents, printing and copying take their time: on the blocking pool.
Reply export_meeting(const AppState& state, Request& request) {
    const auto id = checked_id(request);
    if (!id) return unknown_meeting();
    auto asked = body<forms::ExportRequest>(request);
    if (!asked) return asked.error();
    // The wanted export is built before queuing, so a malformed body is answered at once and takes
    // no pool job.
    const app::exports::Request wanted{export_format(asked->format), asked->include_transcript, asked->path};
    // The work may run after this handler has returned, so it captures the app pointer, the id and
    // the wanted export by value. A reference to `state` or `request` could dangle by then.
    return blocking(state, [app = state.app, id = *id, wanted]() -> http::Response {
        auto written = app::exports::ExportService(app->core()).export_meeting(id, wanted);
        if (!written) return failure(written.error());
        // Counted after the error check, so a failed export does not raise the number.
        app->core()->usage()->add(app::usage::Counter::exports, 1);
        std::string out = "{\"path\":";
        // The path may hold quotes or backslashes, so it is written as an escaped JSON string. A
        // file /tmp/a.md gives {"path":"/tmp/a.md"}.
        domain::json::append_quoted(out, written->string());
        return json_text(out + "}");
    });
}

}  // namespace

std::string_view audio_content_type(const fs::path& file) {
    // Keys are lower case and have no dot, because the lookup strips the dot and lowers the
    // extension first. The array size must match the number of rows.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
        {"m4a", "audio/m4a"},
        {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},
        {"aac", "audio/aac"},
        {"flac", "audio/flac"},
        {"caf", "audio/x-caf"},
        {"mp4", "video/mp4"},
        {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"webm", "audio/webm"},
        {"m4b", "audio/mp4"},
        {"aiff", "audio/aiff"},
    }};
    std::string ext = file.extension().string();
    if (ext.empty()) return "application/octet-stream";
    // Drops the leading dot: "Talk.M4A" gives ".M4A", then "m4a", and so audio/m4a. A name ending
    // in a bare dot leaves an empty text, which matches no row.
    ext = domain::text::to_lower_ascii(std::string_view(ext).substr(1));
    for (const auto& [name, type] : types)
        if (name == ext) return type;
    return "application/octet-stream";
}

std::optional<std::vector<float>> cached_peaks(const fs::path& cache, const fs::path& audio) {
    struct stat cache_stat{};
    struct stat audio_stat{};
    // Both files must exist, since without either time the age of the cache cannot be judged.
    if (::stat(cache.c_str(), &cache_stat) != 0 || ::stat(audio.c_str(), &audio_stat) != 0) return std::nullopt;
    // Compares seconds first and nanoseconds only when the seconds are equal. A cache at 100 s 200
    // ns is older than audio at 100 s 500 ns; equal times count as current.
    const auto older = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    };
    if (older(cache_stat.st_mtim, audio_stat.st_mtim)) return std::nullopt;
    std::ifstream in(cache, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    // Text that does not parse counts as no cache, so `waveform` computes the peaks again and
    // writes a new file over it.
    auto peaks = domain::json::read_text<std::vector<float>>(text.str());
    if (!peaks) return std::nullopt;
    return std::move(*peaks);
}

// `router` in meetings.cpp appends these to its own list. They keep the default lane, the blocking
// pool, because they read files and may run the helper.
std::vector<Route> media_routes() {
    return {
        get("/meetings/{id}/audio", audio),
        get("/meetings/{id}/waveform", waveform),
        get("/meetings/{id}/markdown", markdown),
        post("/meetings/{id}/export", export_meeting),
    };
}

}  // namespace server::routes::meetings
