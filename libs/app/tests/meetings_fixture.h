/*
 * Gives each test its own temporary folder, a core opened on it and the service under test.
 * Seeding and checking go straight to the store, while the service publishes on the core's events,
 * where receiver has been subscribed since construction. A test puts rows in place, calls the
 * service, then compares rows and events.
 */
#pragma once

// The meetings service over a real data folder and database, with fake job
// queue and recording, and helpers that put meetings, transcripts, minutes
// and action items in place.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/core.h"
#include "app/meetings/service.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/minutes.h"
#include "app/store/transcripts.h"
#include "app_fixture.h"
#include "seed.h"
#include "store_fixture.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/minutes.h"

namespace app::testing {

class MeetingsTest : public ::testing::Test {
protected:
    MeetingsTest()
        : core(open_core(tmp.path())),
          jobs(std::make_shared<FakeJobs>()),
          recording(std::make_shared<FakeRecording>()),
          service(core, jobs, recording),
          receiver(core->events().subscribe()) {}

    store::Db& db() { return *core->db(); }

    // f returns a store result, not a bare value; ok unwraps it so tests can use the value
    // directly.
    template <class F>
    auto read(F&& f) {
        return ok(db().read([&](store::Connection& c) { return f(c); }));
    }
    // f gets the transaction's connection, so all statements of one call share a transaction.
    template <class F>
    auto write(F&& f) {
        return ok(db().transaction([&](store::Tx& tx) { return f(tx.conn()); }));
    }
    // Accepts several statements separated by semicolons.
    void sql(const std::string& text) {
        write([&](store::Connection& c) { return c.execute_batch(text); });
    }

    void add_meeting(const std::string& id, domain::meeting::MeetingStatus status = domain::meeting::MeetingStatus::ready,
                     std::int64_t started_at = 1000, const std::string& title = "周会") {
        store::meetings::NewMeeting m;
        m.id = id;
        m.title = title;
        m.started_at = started_at;
        m.status = status;
        write([&](store::Connection& c) { return store::meetings::insert(c, m); });
    }
    void add_transcript(const std::string& meeting, const std::string& version,
                        const domain::meeting::Transcript& transcript, std::int64_t created_at = 1) {
        seed::transcript(db(), meeting, version, transcript, created_at);
    }
    void add_minutes(const domain::minutes::Minutes& minutes, bool current) { seed::minutes(db(), minutes, current); }
    void add_action(const std::string& meeting, const std::string& id, const std::string& text,
                    std::optional<std::string> owner, std::int64_t position = 0) {
        seed::action(db(), meeting, id, text, owner, position);
    }
    domain::meeting::MeetingSummary meeting(const std::string& id) {
        return read([&](store::Connection& c) { return store::meetings::get(c, id); });
    }
    bool exists(const std::string& id) {
        return read([&](store::Connection& c) { return store::meetings::exists(c, id); });
    }
    // Empties the queue, so a second call returns only what arrived since the first.
    std::vector<std::string> events() { return drain(receiver); }

    // Declaration order matters: members are built from top to bottom, and core needs the folder's
    // path, service and receiver need core. Destruction runs the other way, so the folder goes
    // last.
    TempDir tmp;
    std::shared_ptr<core::Core> core;
    std::shared_ptr<FakeJobs> jobs;
    std::shared_ptr<FakeRecording> recording;
    meetings::MeetingsService service;
    events::Receiver receiver;
};

}  // namespace app::testing
