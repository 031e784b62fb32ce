#pragma once

// The rows of the persistent job queue, table `job`. Functions run inside
// the caller's read or transaction and never open their own. Progress is
// never stored; `started_at` is the creation time and is never rewritten.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/jobs/job.h"

namespace app::store::jobs {

// One row: the job as the queue shows it (progress absent) and its stored
// task text.
struct JobRow {
    domain::jobs::Job job;
    std::string payload;

    bool operator==(const JobRow&) const = default;
};

// Every row in id order (so in order of creation). A kind or state that is
// not one of the known words fails the whole read.
Result<std::vector<JobRow>> all(Connection& conn);
// Inserts the row; `interruptions` takes its default.
Result<void> insert(Connection& conn, const domain::jobs::Job& job, std::string_view payload);
// State, stage and error; a missing row is not an error.
Result<void> set_state(Connection& conn, std::string_view id, domain::jobs::JobState state, std::string_view stage,
                       const std::optional<std::string>& error);
// Back to "queued" after the program ended while it ran: the new count of
// interruptions; none when the row is gone.
Result<std::optional<std::int64_t>> requeue_interrupted(Connection& conn, std::string_view id);
Result<void> reset_interruptions(Connection& conn, std::string_view id);
// A missing row is not an error.
Result<void> remove(Connection& conn, std::string_view id);

std::string_view kind_text(domain::jobs::JobKind kind);
std::string_view state_text(domain::jobs::JobState state);

}  // namespace app::store::jobs
