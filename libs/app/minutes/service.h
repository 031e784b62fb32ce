#pragma once

// Keeping a meeting's minutes versions consistent with its transcript.

#include <string_view>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/meeting/transcript.h"

namespace app::minutes::service {

// After the meeting's current transcript changed (a new transcription, an
// older version restored): every reference of every minutes version and of
// the meeting's action items moves to the first sentence that ends after
// the reference's time (the last sentence when none does); without
// sentences the references go. Inside the caller's transaction.
Result<void> rewrite_all(store::Connection& conn, std::string_view meeting,
                         const domain::meeting::Transcript& transcript);

}  // namespace app::minutes::service
