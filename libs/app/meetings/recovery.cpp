#include "app/meetings/recovery.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/core.h"
#include "app/core/data_dir.h"
#include "app/core/recording_files.h"
#include "app/jobs/jobs.h"
#include "app/log.h"
#include "app/meetings/title.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/usage/usage.h"
#include "domain/id/id.h"
#include "domain/text/utf8.h"
#include "speech/audio/wav.h"
#include "support/cancel.h"
#include "support/places.h"

namespace app::meetings {

namespace fs = std::filesystem;
using domain::meeting::MeetingStatus;

namespace {

constexpr std::string_view target = "meetings";

// A track holds audio when it is a regular file longer than its header;
// a file that cannot be examined does not count.
bool has_audio(const fs::path& track) {
    std::error_code ec;
    if (!fs::is_regular_file(track, ec)) return false;
    const auto size = fs::file_size(track, ec);
    return !ec && size > ::speech::audio::wav::canonical_header_size;
}

Result<void> transaction(const core::Core& core, const std::function<Result<void>(store::Connection&)>& body) {
    return core.db()->transaction([&](store::Tx& tx) { return body(tx.conn()); });
}

// A folder named by a time-based UUID that no meeting has, holding tracks,
// compressed audio or an imported source, becomes an interrupted meeting.
// Registered in one transaction, so that a kill leaves it either whole or
// owed to the next start. Returns whether it was registered.
Result<bool> register_orphan(const core::Core& core, const fs::path& folder, const std::string& name,
                             std::int64_t started_at) {
    std::error_code ignored;
    fs::remove(folder / core::space_reserve_name, ignored);
    const auto audio = core::find_audio(folder, std::nullopt);
    const auto tracks = recover_tracks(folder);
    std::uint32_t duration = 0;
    bool imported = false;
    if (tracks) {
        duration = *tracks;
    } else if (audio) {
        imported = true;
    } else if (core::find_source(folder)) {
        imported = true;
    } else {
        return false;  // nothing to register; the folder stays as it is
    }
    store::meetings::NewMeeting m;
    m.id = name;
    m.title = default_title(started_at);
    m.started_at = started_at;
    m.duration_ms = duration;
    m.status = MeetingStatus::interrupted;
    m.imported = imported;
    bool added = false;
    APP_TRY(transaction(core, [&](store::Connection& c) -> Result<void> {
        // A meeting given the id since the listing keeps its own row.
        if (APP_TRY(store::meetings::exists(c, m.id))) return {};
        APP_TRY(store::meetings::insert(c, m));
        if (audio) APP_TRY(store::meetings::set_audio(c, m.id, domain::text::to_valid(audio->filename().string())));
        added = true;
        return {};
    }));
    if (added) log::warn(target, "发现一场未登记的录音，补建记录");
    return added;
}

// Passes 3 and 4: work left half-done by a job that no longer exists.
Result<void> settle_processing(const core::Core& core, const jobs::Jobs* jobs, MeetingStatus status) {
    const auto ids = APP_TRY(
        core.db()->read([&](store::Connection& c) { return store::meetings::ids_with_status(c, status); }));
    for (const auto& id : ids) {
        if (jobs && jobs->is_busy(id)) continue;
        const auto meeting =
            APP_TRY(core.db()->read([&](store::Connection& c) { return store::meetings::get(c, id); }));
        APP_TRY(transaction(core, [&](store::Connection& c) {
            if (meeting.has_transcript) return store::meetings::set_status(c, id, MeetingStatus::ready, std::nullopt);
            return store::meetings::set_status(c, id, MeetingStatus::failed, std::string(processing_interrupted));
        }));
    }
    return {};
}

}  // namespace

std::optional<std::uint32_t> recover_tracks(const fs::path& folder) {
    std::optional<std::uint32_t> longest;
    for (const char* name : {"system.wav", "mic.wav"}) {
        const fs::path track = folder / name;
        if (!has_audio(track)) continue;
        std::uint32_t ms = 0;
        if (auto repaired = ::speech::audio::wav::recover_wav(track)) {
            ms = *repaired;
        } else {
            log::warn(target, "音轨未能修复", {{"error", repaired.error().display()}});
        }
        longest = std::max(longest.value_or(0), ms);
    }
    return longest;
}

Result<void> settle_recording(const core::Core& core, std::string_view id) {
    const fs::path folder = core.data_dir().recording(id);
    // The space a recording held for its final save, which never came.
    std::error_code ignored;
    fs::remove(folder / core::space_reserve_name, ignored);
    if (const auto longest = recover_tracks(folder)) {
        log::info(target, "已恢复一场中断的录音", {{"duration", std::to_string(*longest)}});
        core.usage()->add(usage::Counter::recordings_interrupted, 1);
        return transaction(core, [&](store::Connection& c) -> Result<void> {
            APP_TRY(store::meetings::set_duration(c, id, *longest));
            return store::meetings::set_status(c, id, MeetingStatus::interrupted, std::nullopt);
        });
    }
    if (const auto audio = core::find_audio(folder, std::nullopt)) {
        const std::string name = audio->filename().string();
        return transaction(core, [&](store::Connection& c) -> Result<void> {
            if (domain::text::to_valid(name) == name) APP_TRY(store::meetings::set_audio(c, id, name));
            return store::meetings::set_status(c, id, MeetingStatus::interrupted, std::nullopt);
        });
    }
    const auto extra = APP_TRY(core.db()->read([&](store::Connection& c) { return store::meetings::extra(c, id); }));
    if (!domain::text::trim(extra.notes).empty()) {
        // The user wrote notes before anything was recorded: keep them.
        return transaction(core, [&](store::Connection& c) {
            return store::meetings::set_status(c, id, MeetingStatus::failed, std::string(not_started));
        });
    }
    APP_TRY(core.data_dir().remove_recording(id));
    return transaction(core, [&](store::Connection& c) { return store::meetings::remove(c, id); });
}

Result<void> recover_recordings(const core::Core& core, const jobs::Jobs* jobs) {
    const auto recording = APP_TRY(core.db()->read(
        [&](store::Connection& c) { return store::meetings::ids_with_status(c, MeetingStatus::recording); }));
    for (const auto& id : recording) APP_TRY(settle_recording(core, id));
    APP_TRY(settle_processing(core, jobs, MeetingStatus::transcribing));
    APP_TRY(settle_processing(core, jobs, MeetingStatus::summarizing));
    return {};
}

Result<void> recover_folders(const core::Core& core, std::int64_t run_started_ms, const support::CancelToken& stop) {
    const fs::path recordings = core.data_dir().recordings();
    struct Named {
        std::string name;
        std::int64_t started_at;
    };
    std::vector<Named> named;
    std::vector<std::string> leftovers;
    // One listing serves both: a large archive has a folder per meeting.
    const std::error_code listed = support::places::each_name(recordings, [&](std::string_view name) {
        if (core::is_leftover_removal(name)) {
            leftovers.emplace_back(name);
            return;
        }
        // Not UTF-8, or not a time-based id: not one of ours. An id from
        // this run's clock belongs to a recording or an import under way,
        // whose row may not be written yet.
        const auto started_at = domain::id::uuid_unix_ms(name);
        if (started_at && *started_at >= 0 && *started_at < run_started_ms && domain::text::is_valid(name))
            named.push_back({std::string(name), *started_at});
    });
    if (listed) return std::unexpected(error::FileContext::doing(listed, "读取录音"));
    if (!named.empty()) {
        // The ids are read after the listing: a meeting deleted meanwhile
        // has lost its folder first, so it is never taken for an orphan.
        const auto known =
            APP_TRY(core.db()->read([](store::Connection& c) { return store::meetings::all_ids(c); }));
        for (const auto& [name, started_at] : named) {
            if (stop.cancelled()) return {};
            if (std::binary_search(known.begin(), known.end(), name)) continue;
            if (APP_TRY(register_orphan(core, recordings / name, name, started_at))) core.events().meeting_changed(name);
        }
    }
    for (const std::string& name : leftovers) {
        if (stop.cancelled()) return {};
        core::finish_removal(recordings, name);
    }
    return {};
}

}  // namespace app::meetings
