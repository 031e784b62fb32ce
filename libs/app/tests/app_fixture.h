#pragma once

// Fakes of the services that App and the meetings service reach through
// interfaces (the job queue, the active recording), an opened core over a
// real data folder, and event helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/core/core.h"
#include "app/events.h"
#include "app/jobs/jobs.h"
#include "app/meetings/active_recording.h"
#include "app/secrets/vault.h"
#include "app/settings/service.h"
#include "support/testing/env.h"
#include "temp_dir.h"

namespace app::testing {

// Remembers what was queued; answers is_busy from a set the test fills.
class FakeJobs final : public jobs::Jobs {
public:
    Result<void> add(jobs::Task task) override {
        std::lock_guard lock(m_mutex);
        if (fail) return std::unexpected(*fail);
        added.push_back(std::move(task));
        return {};
    }
    // Queues Task::Transcribe and keeps `live` for take_live, as the queue
    // does; a failing add drops it.
    Result<void> add_transcription(std::string_view meeting, jobs::KeptLive live) override {
        auto added_now = add(jobs::Task{jobs::Task::Transcribe{std::string(meeting)}});
        if (!added_now || !live) return added_now;
        std::lock_guard lock(m_mutex);
        kept.emplace_back(std::string(meeting), std::move(live));
        return added_now;
    }
    jobs::KeptLive take_live(std::string_view meeting) override {
        std::lock_guard lock(m_mutex);
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->first != meeting) continue;
            auto live = std::move(it->second);
            kept.erase(it);
            return live;
        }
        return nullptr;
    }
    bool is_busy(std::string_view meeting) const override {
        std::lock_guard lock(m_mutex);
        return busy.contains(std::string(meeting));
    }
    void cancel_for_meeting(std::string_view meeting) override {
        std::lock_guard lock(m_mutex);
        cancelled.emplace_back(meeting);
    }
    std::vector<jobs::Job> list() const override { return {}; }
    Result<void> retry(std::string_view) override { return std::unexpected(AppError::not_found("任务已结束")); }
    Result<void> cancel(std::string_view) override { return std::unexpected(AppError::not_found("任务已结束")); }
    void start(const std::shared_ptr<core::Runtime>&) override {}
    void close() override {}

    mutable std::mutex m_mutex;
    std::vector<jobs::Task> added;
    std::vector<std::pair<std::string, jobs::KeptLive>> kept;  // (meeting, session) from add_transcription
    std::set<std::string> busy;
    std::vector<std::string> cancelled;
    std::optional<AppError> fail;
};

class FakeRecording final : public meetings::ActiveRecording {
public:
    bool is_recording() const override { return meeting.has_value(); }
    bool is_recording_meeting(std::string_view id) const override { return meeting && *meeting == id; }
    void rename(std::string_view id, std::string_view title) override {
        if (is_recording_meeting(id)) renamed.emplace_back(title);
    }

    std::optional<std::string> meeting;
    std::vector<std::string> renamed;
};

using support::testing::ScopedEnv;

// Keys in the data folder's file, never the desktop keyring.
inline std::function<std::unique_ptr<secrets::Vault>()> file_vault(const std::filesystem::path& root) {
    return [root] { return std::unique_ptr<secrets::Vault>(std::make_unique<secrets::FileVault>(root)); };
}

// Options for opening an app on `root` in a test: keys in a file and, when
// given, the fake job queue.
inline App::Options options_for(const std::filesystem::path& root, std::shared_ptr<FakeJobs> jobs = nullptr) {
    App::Options options;
    options.vault = file_vault(root);
    if (jobs) {
        options.jobs = [jobs](const std::shared_ptr<core::Core>&) -> Result<std::shared_ptr<app::jobs::Jobs>> {
            return jobs;
        };
    }
    return options;
}

inline std::shared_ptr<core::Core> open_core(const std::filesystem::path& root) {
    auto core = core::Core::open(root, core::Core::Options{file_vault(root)});
    if (!core) throw std::runtime_error(core.error().debug());
    return *core;
}

// Model "m1" of an OpenAI-compatible service at `base_url`, chosen for the
// minutes scene (which the quick scene falls back to). Returns the
// service's id.
inline std::string use_minutes_model(settings::SettingsService& settings, const std::string& base_url,
                                     std::optional<std::string> key = std::nullopt) {
    const auto id = settings.add_service(
        {"custom", domain::settings::LlmProtocol::openai, base_url, std::move(key), std::nullopt});
    if (!id) throw std::runtime_error(id.error().debug());
    domain::settings::LlmScenes scenes;
    scenes.minutes = domain::settings::ModelChoice{*id, "m1", std::nullopt};
    if (auto done = settings.update_service(*id, {.models = std::vector<domain::settings::LlmModel>{{"m1"}}});
        !done)
        throw std::runtime_error(done.error().debug());
    if (auto done = settings.update({.llm_scenes = scenes}); !done) throw std::runtime_error(done.error().debug());
    return *id;
}

// The types of the events received so far ("meetingChanged:<id>" for
// meeting events).
inline std::vector<std::string> drain(events::Receiver& receiver) {
    std::vector<std::string> out;
    while (auto got = receiver.try_recv()) {
        const auto* e = std::get_if<events::ServerEvent>(&*got);
        if (!e) continue;
        std::string text(e->type());
        if (const auto* m = std::get_if<events::ServerEvent::MeetingChanged>(&e->value)) text += ":" + m->meeting_id;
        if (const auto* m = std::get_if<events::ServerEvent::MeetingRemoved>(&e->value)) text += ":" + m->meeting_id;
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace app::testing
