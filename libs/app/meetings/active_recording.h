#pragma once

// What the rest of the application asks of the recording service: whether
// a recording runs, which meeting it belongs to, and a new title for it. The
// recording service implements this; the meetings service and the restore
// guard hold it through this interface only. All three are quick, never
// fail and may be called from any thread.

#include <string_view>

namespace app::meetings {

class ActiveRecording {
public:
    virtual ~ActiveRecording() = default;

    // A recording is starting or running.
    virtual bool is_recording() const = 0;
    // The active recording belongs to this meeting.
    virtual bool is_recording_meeting(std::string_view meeting_id) const = 0;
    // When the active recording belongs to this meeting, it takes the new
    // title (and announces its state); otherwise nothing happens.
    virtual void rename(std::string_view meeting_id, std::string_view title) = 0;
};

}  // namespace app::meetings
