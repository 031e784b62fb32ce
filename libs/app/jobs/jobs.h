#pragma once

// The job queue as the rest of the application uses it: add a task, ask
// whether a meeting has work pending, cancel a meeting's work. The
// persistent queue with its runner implements this; the services hold it
// through this interface only.

#include <string_view>

#include "app/error.h"
#include "domain/jobs/task.h"

namespace app::jobs {

using domain::jobs::Task;

class Jobs {
public:
    virtual ~Jobs() = default;

    // Queues the task as a new job ("queued"), dropping an equal task that
    // is still queued, wakes the runner and announces the change. A failure
    // to store the job is returned. Blocks on the database.
    virtual Result<void> add(Task task) = 0;
    // Whether a job of the meeting is queued or running (failed ones do
    // not count). Never fails.
    virtual bool is_busy(std::string_view meeting_id) const = 0;
    // Cancels every queued or running job of the meeting; queued ones leave
    // the queue at once. Never fails.
    virtual void cancel_for_meeting(std::string_view meeting_id) = 0;
};

}  // namespace app::jobs
