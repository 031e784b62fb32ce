/*
 * Translates between job rows and the domain's Job, with kind and state stored as words rather
 * than numbers. The `interruptions` counter stays in the table: reading the queue does not return
 * it, requeueing raises and reports it, and a separate call sets it back to zero.
 */
#include "app/store/jobs.h"

#include "domain/json/enum.h"

namespace app::store::jobs {

namespace {

using domain::jobs::Job;
using domain::jobs::JobKind;
using domain::jobs::JobState;

// The indexes follow the SELECT in `all`. For kind and state the inner APP_TRY catches a failed
// column read, the outer one a word that names no enum value.
Result<JobRow> read_job_row(const Row& r) {
    JobRow row;
    Job& job = row.job;
    job.id = APP_TRY(r.get<std::string>(0));
    job.kind = APP_TRY(enum_of<JobKind>(APP_TRY(r.get<std::string>(1)), "job kind"));
    job.state = APP_TRY(enum_of<JobState>(APP_TRY(r.get<std::string>(2)), "job state"));
    job.meeting_id = APP_TRY(r.get<std::optional<std::string>>(3));
    job.model_id = APP_TRY(r.get<std::optional<std::string>>(4));
    row.payload = APP_TRY(r.get<std::string>(5));
    job.stage = APP_TRY(r.get<std::string>(6));
    job.error = APP_TRY(r.get<std::optional<std::string>>(7));
    job.started_at = APP_TRY(r.get<std::int64_t>(8));
    return row;
}

}  // namespace

// The writes below take their words from these two functions, so the stored text follows the
// enum's JSON names.
std::string_view kind_text(JobKind kind) { return domain::json::to_string(kind); }
std::string_view state_text(JobState state) { return domain::json::to_string(state); }

Result<std::vector<JobRow>> all(Connection& conn) {
    return conn.query_all(
        "SELECT id, kind, state, meeting_id, model_id, payload, stage, error, started_at FROM job ORDER BY id",
        read_job_row);
}

Result<void> insert(Connection& conn, const Job& job, std::string_view payload) {
    APP_TRY(conn.execute(
        "INSERT INTO job(id, kind, state, meeting_id, model_id, payload, stage, error, started_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        job.id, kind_text(job.kind), state_text(job.state), job.meeting_id, job.model_id, payload, job.stage,
        job.error, job.started_at));
    return {};
}

Result<void> set_state(Connection& conn, std::string_view id, JobState state, std::string_view stage,
                       const std::optional<std::string>& error) {
    // `error` is written on each call, so passing none clears the message of an earlier failure.
    APP_TRY(conn.execute("UPDATE job SET state = ?2, stage = ?3, error = ?4 WHERE id = ?1", id, state_text(state),
                         stage, error));
    return {};
}

Result<std::optional<std::int64_t>> requeue_interrupted(Connection& conn, std::string_view id) {
    // Raising and reading the counter in one statement leaves no gap between the two: a stored 2
    // becomes 3, and 3 is returned. The row's current state is not checked, and its stage and
    // error stay as they were.
    return conn.query_row(
        "UPDATE job SET state = ?2, interruptions = interruptions + 1 WHERE id = ?1 RETURNING interruptions",
        [](const Row& r) { return r.get<std::int64_t>(0); }, id, state_text(JobState::queued));
}

// After this the next requeue_interrupted returns 1. An id without a row changes nothing and still
// succeeds.
Result<void> reset_interruptions(Connection& conn, std::string_view id) {
    APP_TRY(conn.execute("UPDATE job SET interruptions = 0 WHERE id = ?1", id));
    return {};
}

Result<void> remove(Connection& conn, std::string_view id) {
    APP_TRY(conn.execute("DELETE FROM job WHERE id = ?1", id));
    return {};
}

}  // namespace app::store::jobs
