#pragma once

// The peak envelope the player draws under a meeting: the largest absolute
// sample of each of n equal buckets of a recording, scaled so that the
// largest peak is 1.0 unless the whole file is nearly silent.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "speech/audio/wav.h"
#include "speech/error.h"
#include "helper_client/helper.h"

namespace speech::audio::waveform {

// The peaks of a WAV track, or of any file the helper can decode (through a
// temporary WAV file that is removed afterwards, whatever happens). Errors:
// context "生成波形图" (the temporary file, a read), the helper's errors
// (time-out 3600 s, its cancellation flag), the decoded file's own.
Result<std::vector<float>> waveform(const helper_client::Helper& helper, const std::filesystem::path& file,
                                    std::size_t buckets);

// The peaks of an open track: bucket c covers samples ⌊total·c/n⌋ to
// ⌊total·(c+1)/n⌋ (peak 0 when empty). Divided by the largest peak when that
// is above 0.01. Error: context "生成波形图" for a failed read.
Result<std::vector<float>> peaks(wav::WavReader& reader, std::size_t buckets);

}  // namespace speech::audio::waveform
