#pragma once

// The job queue as the rest of the application uses it: add a task, ask
// whether a meeting has work pending, cancel a meeting's work, and what the
// local API shows and changes. The persistent queue with its runner
// (jobs::Queue, queue.h) implements this; the services hold it through this
// interface only.

#include <memory>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "domain/jobs/job.h"
#include "domain/jobs/task.h"

namespace app::core {
class Runtime;
}
namespace speech::transcribe::live {
class LiveSession;
}

namespace app::jobs {

using domain::jobs::Job;
using domain::jobs::Task;
using LiveSession = ::speech::transcribe::live::LiveSession;

// Ends a live session and waits for its threads. Out of line, so that
// holders of a session need not see its header.
struct DropLive {
    void operator()(LiveSession* session) const;
};
// The live transcription of a finished recording, handed to the meeting's
// transcription job, which finishes it instead of recognising the tracks
// again. Null: none.
using KeptLive = std::unique_ptr<LiveSession, DropLive>;
// Takes over a running session.
KeptLive keep_live(LiveSession&& session);
KeptLive keep_live(std::unique_ptr<LiveSession> session);

class Jobs {
public:
    virtual ~Jobs() = default;

    // Queues the task as a new job ("queued"), wakes the runner and
    // announces the change. Conflict "任务正在进行" while an equal task (same
    // lane and key) is queued or running; an equal failed job is replaced.
    // A failure to store the job is returned. Blocks on the database.
    virtual Result<void> add(Task task) = 0;
    // Queues the transcription of a recording that just stopped, as `add`
    // does with Task::Transcribe (Conflict "任务正在进行" while one of the
    // meeting is queued or running). `live`, when given, is kept for the
    // job; when adding fails it is dropped (the session stops) before the
    // error is returned.
    virtual Result<void> add_transcription(std::string_view meeting_id, KeptLive live) = 0;
    // The live session kept for the meeting, now the caller's; null when
    // there is none. Never fails.
    virtual KeptLive take_live(std::string_view meeting_id) = 0;
    // Whether a job of the meeting is queued or running (failed ones do
    // not count). Never fails.
    virtual bool is_busy(std::string_view meeting_id) const = 0;
    // Cancels every job of the meeting; queued and failed ones leave the
    // queue at once, running ones are asked to stop; a live session kept for
    // the meeting is dropped. Never fails.
    virtual void cancel_for_meeting(std::string_view meeting_id) = 0;

    // Every job (queued, running, failed) in queue order.
    virtual std::vector<Job> list() const = 0;
    // Puts a failed job back in the queue; a queued or running one is left
    // as it is. NotFound "任务已结束" for an id the queue does not hold.
    virtual Result<void> retry(std::string_view job_id) = 0;
    // Removes a queued or failed job at once, asks a running one to stop
    // and returns without waiting. NotFound "任务已结束" for an unknown id.
    virtual Result<void> cancel(std::string_view job_id) = 0;

    // Starts the runner's workers on the runtime; once, after loading.
    virtual void start(const std::shared_ptr<core::Runtime>& runtime) = 0;
    // The application is closing: the workers stop, work in progress is
    // interrupted and stays in the store as it was, to be resumed at the
    // next start. Waits for the workers unless called on a thread of the
    // runtime. Idempotent.
    virtual void close() = 0;
};

}  // namespace app::jobs
