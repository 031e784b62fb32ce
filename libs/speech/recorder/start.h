#pragma once

// The one way a recording begins: checks the chosen sources, creates the
// recording folder and starts the recorder that fits: the helper recorder in
// normal use, the file recorder when KELVARY_FAKE_AUDIO is set (whatever its
// value, the empty text included) to replay that file at KELVARY_FAKE_SPEED
// (1.0 when absent or not a number).

#include <memory>
#include <optional>
#include <string_view>

#include "speech/error.h"
#include "speech/recorder/recorder.h"

namespace helper_client {
class Helper;
}

namespace speech::recorder {

// Blocks until recording has begun: for the helper recorder until the
// helper reports ready (up to 300 s), for the file recorder while the file
// is read or converted. Run it on a worker thread.
//
//   neither source chosen          → invalid "至少选择一路声音"; nothing created
//   folder cannot be created       → context "创建录音目录"
//   the recorder fails to start    → its error, unchanged
Result<std::unique_ptr<Recorder>> start_recorder(const helper_client::Helper& helper, RecordOptions options);

// The replay speed as KELVARY_FAKE_SPEED gives it: a decimal floating-point
// number (its range is checked by the file recorder), else 1.0.
double fake_speed(std::optional<std::string_view> value);

}  // namespace speech::recorder
