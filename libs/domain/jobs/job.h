#pragma once

// One entry of the job queue as the front end sees it, in answers and in the
// job change event alike.

#include <cstdint>
#include <optional>
#include <string>

#include "domain/jobs/enums.h"
#include "domain/json/read.h"

namespace domain::jobs {

struct Job {
    std::string id;
    JobKind kind = JobKind::transcribe;
    JobState state = JobState::queued;
    std::optional<std::string> meeting_id;  // none for a model download
    std::optional<std::string> model_id;    // only for a model download
    std::string stage;                      // the text shown, e.g. "排队中"
    std::optional<float> progress;          // 0..1 of the current stage; not finite is written null
    std::optional<std::string> error;       // the text of a failed job
    std::int64_t started_at = 0;            // Unix ms: queued, then started

    bool operator==(const Job&) const = default;
};

}  // namespace domain::jobs

template <>
struct domain::json::Record<domain::jobs::Job> {
    using T = domain::jobs::Job;
    static constexpr std::string_view name = "Job";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),         field("kind", &T::kind),         field("state", &T::state),
                          field("meetingId", &T::meeting_id), field("modelId", &T::model_id), field("stage", &T::stage),
                          field("progress", &T::progress),    field("error", &T::error),
                          field("startedAt", &T::started_at)};
    }
};
