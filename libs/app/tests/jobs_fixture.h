/*
 * Gives the queue tests a core on a temporary folder, helpers that seed meetings and transcripts,
 * and ways to read back what the queue did. A test seeds its meetings, calls load() for a queue,
 * acts on it, and then compares three views: the queue's own list, the rows in the job table, and
 * the events sent. The receiver subscribes in the constructor, so it also collects the events of
 * the setup; a test calls events() to discard those before the step it checks.
 */
#pragma once

// The persistent job queue over a real data folder and database: meetings to
// queue work for, the rows as stored, and the events in a compact text.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/core.h"
#include "app/events.h"
#include "app/jobs/queue.h"
#include "app/store/db.h"
#include "app/store/jobs.h"
#include "app/store/meetings.h"
#include "app_fixture.h"
#include "seed.h"
#include "store_fixture.h"

namespace app::testing {

using domain::jobs::Job;
using domain::jobs::JobKind;
using domain::jobs::JobState;
using domain::meeting::MeetingStatus;
using jobs::Task;

inline Task transcribe(std::string meeting) { return Task{Task::Transcribe{std::move(meeting)}}; }
inline Task import_(std::string meeting) { return Task{Task::Import{std::move(meeting)}}; }
inline Task summarize(std::string meeting, std::optional<std::string> instruction = std::nullopt) {
    // The last field is left unset; it is stored as a null model in the payload.
    return Task{Task::Summarize{std::move(meeting), std::move(instruction), std::nullopt}};
}
inline Task download(std::string model) { return Task{Task::DownloadModel{std::move(model)}}; }

// One event as text: "jobChanged:<kind>:<state>:<stage>[:<progress>]",
// "jobRemoved", "meetingChanged:<id>", "modelsChanged", ...
inline std::string event_text(const events::ServerEvent& e) {
    using E = events::ServerEvent;
    std::string text(e.type());
    if (const auto* j = std::get_if<E::JobChanged>(&e.value)) {
        text += ":" + std::string(store::jobs::kind_text(j->job.kind)) + ":" +
                std::string(store::jobs::state_text(j->job.state)) + ":" + j->job.stage;
        // std::to_string writes six decimals, so four characters keep two of them: 0.5 gives
        // "0.500000" and then "0.50".
        if (j->job.progress) text += ":" + std::to_string(*j->job.progress).substr(0, 4);
    }
    if (const auto* m = std::get_if<E::MeetingChanged>(&e.value)) text += ":" + m->meeting_id;
    return text;
}

class JobsTest : public ::testing::Test {
protected:
    JobsTest() : core(open_core(tmp.path())), receiver(core->events().subscribe()) {}

    store::Db& db() { return *core->db(); }

    // Each call loads a new queue from the same database, which is how tests play a restart of the
    // program.
    std::shared_ptr<jobs::Queue> load() { return ok(jobs::Queue::load(core)); }

    // Writes the meeting straight to the store, without the queue.
    void add_meeting(const std::string& id, MeetingStatus status = MeetingStatus::ready) {
        store::meetings::NewMeeting m;
        m.id = id;
        m.title = "周会";
        m.started_at = 1000;
        m.status = status;
        seed::meeting(db(), m);
    }
    // The meeting gets a current transcript of one line.
    void add_transcript(const std::string& meeting) {
        domain::meeting::Transcript t;
        t.segments.push_back({1, 0, 0, 1000, "你好"});
        t.speakers.push_back({0, "说话人 1", false});
        seed::transcript(db(), meeting, "t-" + meeting, t);
    }

    std::pair<MeetingStatus, std::optional<std::string>> status(const std::string& meeting) {
        // The status and the error are read from the database, so they show what was stored and
        // not what the queue holds in memory.
        const auto m = ok(db().read([&](store::Connection& c) { return store::meetings::get(c, meeting); }));
        return {m.status, m.error};
    }
    std::vector<store::jobs::JobRow> rows() {
        return ok(db().read([](store::Connection& c) { return store::jobs::all(c); }));
    }
    std::int64_t interruptions(const std::string& id) {
        return ok(db().read([&](store::Connection& c) {
                      return c.query_row("SELECT interruptions FROM job WHERE id = ?1",
                                         [](const store::Row& r) { return r.get<std::int64_t>(0); }, id);
                  }))
            .value_or(-1);
    }
    // Changes the tables behind the queue's back: a queue already loaded does not learn of it.
    void sql(const std::string& text) {
        seed::write(db(), [&](store::Connection& c) { return c.execute_batch(text); });
    }

    // The events sent since the last call.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // Empties the receiver without waiting. Messages of other types than ServerEvent are taken
        // out too, but not listed.
        while (auto got = receiver.try_recv())
            if (const auto* e = std::get_if<events::ServerEvent>(&*got)) out.push_back(event_text(*e));
        return out;
    }

    // The order of these three matters: the core opens tmp's folder and the receiver comes from
    // the core, and they are destroyed in reverse, the folder last.
    TempDir tmp;
    std::shared_ptr<core::Core> core;
    events::Receiver receiver;
};

// The ids of the listed jobs, in order.
inline std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
}

}  // namespace app::testing
