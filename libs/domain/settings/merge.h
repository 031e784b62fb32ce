#pragma once

#include "domain/json/node.h"

namespace domain::settings {

// Deep merge of a stored document over the defaults. When both are objects,
// each key of `patch` is merged into `target`'s value under that key, or
// inserted when `target` lacks it; otherwise `patch` replaces `target` whole
// (arrays, scalars and null are never merged element by element).
void merge_json(json::Value& target, json::Value patch);

}  // namespace domain::settings
