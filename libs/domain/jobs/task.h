#pragma once

// The payload of a queued background job, kept as compact JSON in the job
// row. The tag "downloadModel" differs from the job kind "modelDownload".

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/json/read.h"
#include "domain/json/wrapped.h"
#include "domain/settings/model_choice.h"

namespace domain::jobs {

struct Task {
    struct Transcribe {
        std::string meeting_id;
        bool operator==(const Transcribe&) const = default;
    };
    struct Import {
        std::string meeting_id;
        bool operator==(const Import&) const = default;
    };
    struct Summarize {
        std::string meeting_id;
        std::optional<std::string> instruction;     // the user's, for this one generation
        std::optional<settings::ModelChoice> model;  // absent: the settings' choice for minutes
        bool operator==(const Summarize&) const = default;
    };
    struct DownloadModel {
        std::string model_id;
        bool operator==(const DownloadModel&) const = default;
    };
    using Variant = std::variant<Transcribe, Import, Summarize, DownloadModel>;
    Variant value;

    bool operator==(const Task&) const = default;

    // Every key written; absent instruction, model or effort as null.
    std::string to_json() const;
    static json::Result<Task> from_json(std::string_view text);
};

}  // namespace domain::jobs

namespace domain::json {

template <>
struct Union<jobs::Task::Variant> {
    static constexpr std::string_view name = "Task";
    static constexpr std::array<std::string_view, 4> tags{"transcribe", "import", "summarize", "downloadModel"};
};
template <>
struct Record<jobs::Task::Transcribe> {
    static constexpr std::string_view name = "variant Task::Transcribe";
    static constexpr auto fields() { return std::tuple{field("meetingId", &jobs::Task::Transcribe::meeting_id)}; }
};
template <>
struct Record<jobs::Task::Import> {
    static constexpr std::string_view name = "variant Task::Import";
    static constexpr auto fields() { return std::tuple{field("meetingId", &jobs::Task::Import::meeting_id)}; }
};
template <>
struct Record<jobs::Task::Summarize> {
    using T = jobs::Task::Summarize;
    static constexpr std::string_view name = "variant Task::Summarize";
    // In the array form the instruction must be present, the model may be left off.
    static constexpr auto fields() {
        return std::tuple{field("meetingId", &T::meeting_id), field("instruction", &T::instruction),
                          defaulted("model", &T::model)};
    }
};
template <>
struct Record<jobs::Task::DownloadModel> {
    static constexpr std::string_view name = "variant Task::DownloadModel";
    static constexpr auto fields() { return std::tuple{field("modelId", &jobs::Task::DownloadModel::model_id)}; }
};

}  // namespace domain::json
