#pragma once

// Temporary model folders for the model store tests.

#include <filesystem>

#include "support/testing/files.h"

namespace speech::testing {

using support::testing::read_file;
using support::testing::TempDir;
using support::testing::write_file;

// The folder of generated test models (nemo_ctc/, zipformer_ctc/, punct/, speech.wav).
inline std::filesystem::path test_models() { return KELVARY_TEST_MODELS; }

}  // namespace speech::testing
