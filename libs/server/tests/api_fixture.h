/*
 * Brings up a runtime, an app on a temporary data folder and a server for each test, and sends
 * that server HTTP requests carrying its own bearer token. Tests act through call() and its verb
 * shortcuts, or seed rows straight into the app's database. They then check the reply, the events
 * drained since the last look, or the tasks in the fake queue, which the app shares with the test.
 * The server must be stopped before the app and the runtime beneath it go away.
 */
#pragma once

// The real server over a real App on a fresh data folder, talked to with
// libcurl on 127.0.0.1; a fake job queue records what routes queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/events.h"
#include "app/tests/app_fixture.h"
#include "app/tests/seed.h"
#include "server/forms/error_body.h"
#include "server/server.h"
#include "server/tests/failure_bodies.h"
#include "support/http/client.h"

namespace server::testkit {

using app::testing::ok;

using JobsFactory = std::function<app::Result<std::shared_ptr<app::jobs::Jobs>>(const std::shared_ptr<app::core::Core>&)>;

class ApiTest : public ::testing::Test {
protected:
    // An empty factory tests false, which is what selects the fake queue below.
    ApiTest() : ApiTest(nullptr) {}
    // `queue` builds the app's job queue; none: the fake that records.
    explicit ApiTest(JobsFactory queue, std::shared_ptr<const llm::client::Environment> llm_environment = nullptr) {
        runtime = app::core::Runtime::start({.loop_threads = 1, .blocking_threads = 2});
        app::App::Options options;
        options.runtime = runtime;
        options.vault = app::testing::file_vault(data());
        options.llm_environment = std::move(llm_environment);
        // Hands out the `jobs` member itself, so a test that reads jobs->added or sets jobs->fail
        // works on the object the app uses. The member's initializer has run before this body.
        options.jobs = queue ? std::move(queue) : [this](const std::shared_ptr<app::core::Core>&) {
            return app::Result<std::shared_ptr<app::jobs::Jobs>>(jobs);
        };
        app = ok(app::App::open(data(), options));
        server = ok(Server::start(app, {}));
        // Subscribed after the app and server are up, so what they send while starting comes
        // before the subscription.
        receiver.emplace(app->events().subscribe());
    }
    // A derived fixture's destructor runs before this one and can still let go of work that would
    // hold up the stop.
    ~ApiTest() override {
        server->stop();
        server.reset();
        receiver.reset();
        app.reset();
        runtime->stop();
    }

    std::filesystem::path data() const { return tmp.path() / "data"; }
    app::store::Db& db() { return app->db(); }

    // Any HTTP status comes back as a reply; a request that gets no reply throws, which ends the
    // test.
    support::http::Response call(support::http::Method method, const std::string& path,
                                 std::optional<std::string> body = std::nullopt,
                                 std::string content_type = "application/json") {
        support::http::Request request{.method = method, .url = server->url() + path};
        request.headers.push_back({"Authorization", "Bearer " + server->token()});
        // An engaged but empty string still counts as a body and gets a Content-Type; nullopt
        // sends neither.
        if (body) {
            request.headers.push_back({"Content-Type", content_type});
            request.body = *body;
        }
        auto reply = support::http::Client().send(request);
        if (!reply) throw std::runtime_error("request failed: " + reply.error().message);
        return std::move(*reply);
    }
    support::http::Response get(const std::string& path) { return call(support::http::Method::get, path); }
    support::http::Response post(const std::string& path, std::optional<std::string> body = std::nullopt) {
        return call(support::http::Method::post, path, std::move(body));
    }
    support::http::Response put(const std::string& path, std::string body) {
        return call(support::http::Method::put, path, std::move(body));
    }
    support::http::Response patch(const std::string& path, std::string body) {
        return call(support::http::Method::patch, path, std::move(body));
    }
    support::http::Response del(const std::string& path) { return call(support::http::Method::del, path); }

    // The event types sent since the last call ("meetingChanged:<id>" ...).
    std::vector<std::string> events() { return app::testing::drain(*receiver); }

    // Writes the row without going through a route. `started_at` is in milliseconds since 1970.
    void add_meeting(const std::string& id, std::int64_t started_at = 1000, const std::string& title = "周会",
                     std::optional<std::string> folder = std::nullopt,
                     std::optional<std::string> calendar_event = std::nullopt) {
        app::store::meetings::NewMeeting m;
        m.id = id;
        m.title = title;
        m.started_at = started_at;
        m.status = domain::meeting::MeetingStatus::ready;
        m.folder_id = std::move(folder);
        m.calendar_event_id = std::move(calendar_event);
        app::testing::seed::meeting(db(), m);
    }

    // Declared first, so the folder is destroyed after the members that may still have files in
    // it.
    app::testing::TempDir tmp;
    std::shared_ptr<app::testing::FakeJobs> jobs = std::make_shared<app::testing::FakeJobs>();
    std::shared_ptr<app::core::Runtime> runtime;
    std::shared_ptr<app::App> app;
    std::unique_ptr<Server> server;
    std::optional<app::events::Receiver> receiver;
};

// Whether `wanted` appears in `seen` in this order (others may come between).
inline bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
    auto at = seen.begin();
    for (const auto& w : wanted) {
        at = std::find(at, seen.end(), w);
        if (at == seen.end()) return false;
        // Steps past the match, so one event cannot serve two wanted entries: {a, a} is not found
        // in {a, b}.
        ++at;
    }
    return true;
}

// The JSON failure body.
inline std::string failure_body(std::string_view code, std::string_view message) {
    return forms::write_error_body({0, std::string(code), std::string(message)});
}

// Status and exact body; `note` names the case in a table of them.
inline void expect_reply(const support::http::Response& reply, int status, std::string_view body, int line,
                         const std::string& note = {}) {
    // Prints the body with a wrong status, since the failure message in it tells the reason.
    EXPECT_EQ(reply.status(), status) << "line " << line << " " << note << ": " << reply.body;
    EXPECT_EQ(reply.body, body) << "line " << line << " " << note;
}

// __LINE__ expands where the macro is used, so a failure names the test's line and not the
// helper's. __VA_OPT__ adds the comma just when a note is given.
#define EXPECT_REPLY(reply, status, body, ...) \
    ::server::testkit::expect_reply((reply), (status), (body), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

}  // namespace server::testkit
