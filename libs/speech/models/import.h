#pragma once

// Recognising a sherpa-onnx model folder by its file names, and naming the
// imported copy. ModelStore::import puts these together.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/error.h"
#include "speech/models/imported.h"

namespace speech::models::import {

struct Recognised {
    Arch arch = Arch::sense_voice;
    std::map<std::string, std::string> files;  // role -> entry name
};

inline constexpr std::string_view unrecognised_text =
    "无法识别该模型。请选择 sherpa-onnx 格式的模型文件夹，如 SenseVoice、Paraformer、Whisper、FireRedASR、Dolphin";

// `names`: the folder's entries in listing order; `hint`: its last path
// component, lower-cased.
Result<Recognised> recognise(const std::vector<std::string>& names, std::string_view hint);

// The display name: the folder's name without leading "sherpa-onnx-".
std::string display_name_of(std::string_view folder_name);

// The folder name made from a display name: ASCII letters lower-cased,
// digits kept, anything else one "-", trimmed of "-"; "model" when empty.
std::string folder_source(std::string_view name);

}  // namespace speech::models::import
