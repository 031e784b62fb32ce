#pragma once

// Live capture through the sound server's client library (PulseAudio, or
// PipeWire's pulse server): the microphone is the default source (a monitor
// is never a microphone); system audio is the monitor of the default sink,
// found by name from the sink's own info. Each open source has a connection
// of its own with a threaded main loop; device changes arrive through the
// connection's subscription and become the source's invalidation callback.

#include <memory>

#include "Capture/AudioSource.h"
#include "Support/HelperError.h"

namespace helper::capture::pulse {

// Fails with "未检测到麦克风，连接后自动开始录制" when there is no server or
// no real input source.
Result<std::unique_ptr<AudioSource>> open_microphone(InvalidationCallback invalidation, DataCallback data);
// Fails with "未检测到输出设备，连接后自动开始录制" when there is no server,
// no sink or only the "auto_null" dummy.
Result<std::unique_ptr<AudioSource>> open_system_audio(InvalidationCallback invalidation, DataCallback data);

}  // namespace helper::capture::pulse
