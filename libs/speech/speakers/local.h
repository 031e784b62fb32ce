#pragma once

// The local speaker: which speaker of a two-track recording's transcript is
// the person at the microphone. A line spoken while the system track (the
// remote side) is quiet was spoken at the microphone; the speaker whose
// lines are overwhelmingly of that kind, for at least 10 s, is the local
// speaker, provided the remote side spoke at least 10 s too.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "speech/audio/wav.h"
#include "speech/error.h"

namespace speech::transcribe {
struct DraftLine;
}

namespace speech::speakers::local {

// The side of a two-track recording a stretch of speech belongs to.
enum class Side : std::uint8_t {
    Mic = 0,     // the microphone: the user of this computer
    System = 1,  // the computer's audio output: the remote participants
};

// The local speaker's number, or none (a one-track recording, too little
// remote speech, nobody clearly at the microphone). Lines may come in any
// order; only their speaker, start and end are read. Errors: opening
// "system.wav" (its own error), reading it (context "读取录音").
Result<std::optional<std::uint32_t>> local_speaker(const std::filesystem::path& folder,
                                                   std::span<const transcribe::DraftLine> lines);

// Whether a track file holds audio: a regular file longer than a WAV header.
// False when the path does not exist; an error when it exists but is not a
// regular file or cannot be examined.
audio::wav::OsResult<bool> has_audio(const std::filesystem::path& path);

}  // namespace speech::speakers::local
