#pragma once

// Trial loads of model files in a child process. sherpa-onnx ends the whole
// process on some bad models (exit on missing metadata, abort on a corrupt
// file), so a model that has not been loaded before is first loaded by the
// small program kelvary-model-probe; only its success lets the caller go on.

#include <filesystem>
#include <string>

#include "speech/error.h"
#include "speech/recognize/local_config.h"

namespace speech::models::probe {

// The probe program: beside the running program, else in the build folder.
std::filesystem::path program();

// Each answers true when the child loaded the model and exited normally.
Result<bool> recognizer(const recognize::LocalModel& model);
Result<bool> voice_activity(const std::filesystem::path& model);
Result<bool> punctuation(const std::filesystem::path& model);
Result<bool> speaker_embedding(const std::filesystem::path& model);

// The child's side: runs a trial load described by the arguments and returns
// the exit status (0 loaded, 1 refused, 2 bad arguments).
int run(int argc, char** argv);

}  // namespace speech::models::probe
