#pragma once

// The answer form of the speech-model catalog entries, the model import
// body, the storage report and the program information. The job record is
// the domain's (it also travels in the job change event); a catalog entry is
// the model store's.

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.h"
#include "domain/jobs/job.h"
#include "domain/json/read.h"
#include "speech/models/store.h"

namespace server::forms {

struct ImportSpeechModel {
    std::string path;
    bool operator==(const ImportSpeechModel&) const = default;
};

// The application's own records.
using StorageReport = app::StorageReport;
using AppInfo = app::AppInfo;

}  // namespace server::forms

namespace domain::json {

template <>
struct Record<speech::models::CatalogEntry> {
    using T = speech::models::CatalogEntry;
    static constexpr std::string_view name = "SpeechModel";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),
                          field("name", &T::name),
                          field("description", &T::description),
                          field("languages", &T::languages),
                          field("sizeBytes", &T::size_bytes),
                          field("installed", &T::installed),
                          field("active", &T::active),
                          field("recommended", &T::recommended),
                          field("unavailable", &T::unavailable)};
    }
};
template <>
struct Record<server::forms::ImportSpeechModel> {
    using T = server::forms::ImportSpeechModel;
    static constexpr std::string_view name = "ImportSpeechModel";
    static constexpr auto fields() { return std::tuple{field("path", &T::path)}; }
};
template <>
struct Record<server::forms::StorageReport> {
    using T = server::forms::StorageReport;
    static constexpr std::string_view name = "StorageReport";
    static constexpr auto fields() {
        return std::tuple{field("path", &T::path), field("audioBytes", &T::audio_bytes),
                          field("modelBytes", &T::model_bytes), field("databaseBytes", &T::database_bytes),
                          field("meetingCount", &T::meeting_count)};
    }
};
template <>
struct Record<server::forms::AppInfo> {
    using T = server::forms::AppInfo;
    static constexpr std::string_view name = "AppInfo";
    static constexpr auto fields() {
        return std::tuple{field("version", &T::version), field("demo", &T::demo), field("executable", &T::executable)};
    }
};

}  // namespace domain::json
