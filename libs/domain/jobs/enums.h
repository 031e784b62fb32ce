#pragma once

#include "domain/json/enum.h"

namespace domain::jobs {

// Kind of a queued job. The model download is "modelDownload" here but
// "downloadModel" as the job payload's tag; the two are not interchangeable.
enum class JobKind { import_, transcribe, summarize, model_download };

enum class JobState { queued, running, failed };

}  // namespace domain::jobs

template <>
struct domain::json::Enum<domain::jobs::JobKind> {
    static constexpr std::array<std::string_view, 4> names{"import", "transcribe", "summarize", "modelDownload"};
};
template <>
struct domain::json::Enum<domain::jobs::JobState> {
    static constexpr std::array<std::string_view, 3> names{"queued", "running", "failed"};
};
