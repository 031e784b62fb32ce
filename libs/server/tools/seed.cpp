// kelvary-seed --data DIR [--generate N]
//
// Fills a data folder with meetings for the front end's end-to-end checks
// and measurements, through the store's own functions (so that the rows are
// exactly what the app writes): a JSON array of meetings read from standard
// input, or N plain meetings made up by number. Run it while no server has
// the folder open. Built with the tests and the benchmarks; not installed.
//
// A meeting: {"id", "title", "startedAt", "status", "durationMs"?,
// "folderId"?, "trashedAt"?, "attendees"?, "calendarEventId"?, "audio"? (a file name in its
// recording folder), "transcript"? {segments, speakers}, "minutes"? (the
// minutes form; its action items become the meeting's items)}.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/paths.h"
#include "app/store/actions.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/minutes.h"
#include "app/store/transcripts.h"
#include "domain/id/id.h"
#include "domain/json/read.h"
#include "domain/meeting/enums.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/minutes.h"

namespace {

struct SeedMeeting {
    std::string id;
    std::string title;
    std::int64_t started_at = 0;
    std::uint32_t duration_ms = 0;
    domain::meeting::MeetingStatus status = domain::meeting::MeetingStatus::ready;
    std::optional<std::string> folder_id;
    std::optional<std::int64_t> trashed_at;
    std::vector<std::string> attendees;
    std::optional<std::string> calendar_event_id;
    std::optional<std::string> audio;
    std::optional<domain::meeting::Transcript> transcript;
    std::optional<domain::minutes::Minutes> minutes;
};

}  // namespace

template <>
struct domain::json::Record<SeedMeeting> {
    using T = SeedMeeting;
    static constexpr std::string_view name = "SeedMeeting";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),
                          field("title", &T::title),
                          field("startedAt", &T::started_at),
                          defaulted("durationMs", &T::duration_ms),
                          field("status", &T::status),
                          defaulted("folderId", &T::folder_id),
                          defaulted("trashedAt", &T::trashed_at),
                          defaulted("attendees", &T::attendees),
                          defaulted("calendarEventId", &T::calendar_event_id),
                          defaulted("audio", &T::audio),
                          defaulted("transcript", &T::transcript),
                          defaulted("minutes", &T::minutes)};
    }
};

namespace {

using app::Result;
using app::store::Connection;

Result<void> write(Connection& conn, const SeedMeeting& m) {
    app::store::meetings::NewMeeting row;
    row.id = m.id;
    row.title = m.title;
    row.started_at = m.started_at;
    row.duration_ms = m.duration_ms;
    row.status = m.status;
    row.folder_id = m.folder_id;
    row.attendees = m.attendees;
    row.calendar_event_id = m.calendar_event_id;
    APP_TRY(app::store::meetings::insert(conn, row));
    if (m.trashed_at) APP_TRY(app::store::meetings::set_trashed(conn, m.id, m.trashed_at));
    if (m.audio) APP_TRY(app::store::meetings::set_audio(conn, m.id, *m.audio));
    if (m.transcript) {
        APP_TRY(app::store::transcripts::add_version(conn, m.id, *m.transcript, std::string("seed"), m.started_at));
    }
    if (m.minutes) {
        domain::minutes::Minutes minutes = *m.minutes;
        minutes.meeting_id = m.id;
        if (minutes.id.empty()) minutes.id = domain::id::new_id();
        std::vector<domain::minutes::ActionItem> items;
        for (const auto& block : minutes.blocks)
            if (const auto* a = std::get_if<domain::minutes::BlockContent::Actions>(&block.content.value))
                items.insert(items.end(), a->items.begin(), a->items.end());
        APP_TRY(app::store::minutes::save(conn, minutes));
        APP_TRY(app::store::minutes::set_current(conn, m.id, minutes.id));
        APP_TRY(app::store::actions::replace_unkept(conn, m.id, items));
        APP_TRY(app::store::minutes::set_doc(conn, m.id));
    }
    return {};
}

std::vector<SeedMeeting> generated(std::size_t n) {
    std::vector<SeedMeeting> out;
    out.reserve(n);
    const std::int64_t day = 86'400'000;
    const std::int64_t start = 1'767'225'600'000;  // 2026-01-01
    for (std::size_t i = 0; i < n; ++i) {
        SeedMeeting m;
        m.id = domain::id::new_id();
        m.title = "例会 " + std::to_string(i + 1);
        m.started_at = start - static_cast<std::int64_t>(i) * day / 3;
        m.duration_ms = 1'800'000;
        out.push_back(std::move(m));
    }
    return out;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "kelvary-seed: %s\n", why.c_str());
    return 1;
}

// An internal failure (the database's) has no message of its own: its cause
// says what went wrong.
int fail(const app::AppError& error) {
    return fail(error.cause() != nullptr ? error.cause()->debug() : error.display());
}

// Action items are kept by their id across all meetings: a second use of an
// id would only surface as the database's constraint failure.
std::optional<std::string> repeated_action_id(const std::vector<SeedMeeting>& meetings) {
    std::map<std::string, const std::string*> owner;
    for (const auto& m : meetings) {
        if (!m.minutes) continue;
        for (const auto& block : m.minutes->blocks) {
            const auto* actions = std::get_if<domain::minutes::BlockContent::Actions>(&block.content.value);
            if (actions == nullptr) continue;
            for (const auto& item : actions->items) {
                const auto [at, fresh] = owner.emplace(item.id, &m.id);
                if (fresh) continue;
                if (*at->second == m.id) return "meeting " + m.id + " has the action item id " + item.id + " twice";
                return "meetings " + *at->second + " and " + m.id + " share the action item id " + item.id +
                       " (action item ids must be unique across meetings)";
            }
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data;
    std::optional<std::size_t> count;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--data") data = argv[i + 1];
        else if (name == "--generate") {
            const std::string_view value = argv[i + 1];
            std::size_t n = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (error != std::errc{} || end != value.data() + value.size()) return fail("--generate takes a count");
            count = n;
        }
        else return fail("unknown option " + name);
    }
    if (data.empty()) return fail("usage: kelvary-seed --data DIR [--generate N] < meetings.json");

    std::vector<SeedMeeting> meetings;
    if (count) {
        meetings = generated(*count);
    } else {
        const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        auto read = domain::json::read_text<std::vector<SeedMeeting>>(text);
        if (!read) return fail(read.error().message);
        meetings = std::move(*read);
    }
    if (const auto repeated = repeated_action_id(meetings)) return fail(*repeated);
    // Holding the folder's lock keeps a running app or server out meanwhile.
    auto dir = app::paths::DataDir::acquire(data);
    if (!dir) return fail(dir.error());
    auto db = app::store::Db::open(dir->database());
    if (!db) return fail(db.error());
    auto done = (*db)->transaction([&](app::store::Tx& tx) -> Result<void> {
        for (const auto& m : meetings) APP_TRY(write(tx.conn(), m));
        return {};
    });
    if (!done) return fail(done.error());
    std::printf("%zu\n", meetings.size());
    return 0;
}
