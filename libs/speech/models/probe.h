#pragma once

// Trial loads of model files in a child process. sherpa-onnx ends the whole
// process on some bad models (exit on missing metadata, abort on a corrupt
// file), so a model that has not been loaded before is first loaded by the
// small program kelvary-model-probe; only its success lets the caller go on.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "speech/error.h"
#include "speech/recognize/local_config.h"

namespace speech::models::probe {

// The probe program: beside the running program, else in an installation's
// private library folder (lib/kelvary beside bin), else in the build folder.
std::filesystem::path program();

// Each answers true when the child loaded the model and exited normally.
Result<bool> recognizer(const recognize::LocalModel& model);
Result<bool> voice_activity(const std::filesystem::path& model);
Result<bool> punctuation(const std::filesystem::path& model);
Result<bool> speaker_embedding(const std::filesystem::path& model);

// Runs `trial` (one of the above) unless these files passed a trial load
// in this process before and none of them changed since (size or
// modification time); true when they may be loaded here. Only a passed
// trial is remembered. Safe from several threads at once.
Result<bool> first_load(std::span<const std::filesystem::path> files, const std::function<Result<bool>()>& trial);

// Every load of a model file in this process goes through one of these
// first: true when the files passed a trial load before and have not changed
// since, else the outcome of a new trial. The file a caller then loads is
// the one that was tried, unless it changes in between.
Result<bool> loadable_recognizer(const recognize::LocalModel& model,
                                 const std::optional<std::filesystem::path>& punctuation);
Result<bool> loadable_voice_activity(const std::filesystem::path& model);
Result<bool> loadable_speaker_embedding(const std::filesystem::path& model);

// The child's side: runs a trial load described by the arguments and returns
// the exit status (0 loaded, 1 refused, 2 bad arguments).
int run(int argc, char** argv);

}  // namespace speech::models::probe
