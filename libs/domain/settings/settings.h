#pragma once

// The user's settings document: its records, their defaults and their JSON
// form. The stored text and the text sent to the front end are the same
// form; API keys are never part of it (only `has_key` and `key_hint`, which
// the settings service fills in from the secrets store when it hands a copy
// out).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/ask/records.h"
#include "domain/json/read.h"
#include "domain/settings/enums.h"
#include "domain/settings/model_choice.h"

namespace domain::settings {

// One model offered by a language-model service.
struct LlmModel {
    std::string id;
    std::optional<std::string> name;
    std::vector<std::string> efforts;  // effort level names the model accepts
    std::optional<std::string> default_effort;

    bool operator==(const LlmModel&) const = default;
};

// One configured language-model service: a hosted API (`base_url`,
// `protocol`) or a coding-agent tool on the machine (`cli` set).
struct ModelService {
    std::string id;
    std::string provider;
    std::string name;
    LlmProtocol protocol = LlmProtocol::openai;
    std::string base_url;
    std::optional<CliTool> cli;
    std::optional<std::string> command;
    std::vector<LlmModel> models;
    bool has_key = false;
    std::optional<std::string> key_hint;

    bool operator==(const ModelService&) const = default;
};

// The model chosen for each scene; none means no model for that scene.
struct LlmScenes {
    std::optional<ModelChoice> minutes;
    std::optional<ModelChoice> ask;
    std::optional<ModelChoice> quick;

    bool operator==(const LlmScenes&) const = default;
};

struct LlmSettings {
    std::vector<ModelService> services;
    LlmScenes scenes;

    bool operator==(const LlmSettings&) const = default;
};

// One OpenAI-compatible cloud transcription service.
struct CloudSpeechService {
    std::string id;
    std::string provider;
    std::string name;
    std::string base_url;
    std::string model;
    bool has_key = false;
    std::optional<std::string> key_hint;

    bool operator==(const CloudSpeechService&) const = default;
};

struct SpeechSettings {
    SpeechEngine engine = SpeechEngine::local;
    std::string local_model = "firered-asr2";
    std::string language = "auto";
    std::vector<CloudSpeechService> services;
    std::optional<std::string> cloud_service;  // id of a service in `services`

    bool operator==(const SpeechSettings&) const = default;
};

struct RecordingSettings {
    bool system = true;
    bool mic = true;
    std::uint32_t auto_stop_silence_min = 10;  // 0 turns the automatic stop off

    bool operator==(const RecordingSettings&) const = default;
};

struct MinutesSettings {
    std::string language = "auto";
    bool auto_generate = true;
    bool live_outline = false;
    std::string instruction;

    bool operator==(const MinutesSettings&) const = default;
};

struct CalendarSettings {
    bool enabled = false;
    std::vector<std::string> hidden_calendar_ids;

    bool operator==(const CalendarSettings&) const = default;
};

struct ObsidianSettings {
    std::optional<std::string> vault;
    std::string folder = "会议纪要";  // "/"-separated, inside the vault
    bool auto_export = false;
    bool include_transcript = true;

    bool operator==(const ObsidianSettings&) const = default;
};

struct McpSettings {
    ask::AskScope scope{ask::AskScope::All{}};

    bool operator==(const McpSettings&) const = default;
};

// The whole document. A value-initialised `Settings` holds the defaults.
struct Settings {
    bool onboarded = false;
    LlmSettings llm;
    SpeechSettings speech;
    RecordingSettings recording;
    MinutesSettings minutes;
    CalendarSettings calendar;
    ObsidianSettings obsidian;
    McpSettings mcp;
    std::vector<std::string> vocabulary;
    std::string user_name;
    Appearance appearance = Appearance::system;
    bool check_updates = true;

    // The document of a fresh installation.
    static Settings defaults() { return Settings{}; }

    bool operator==(const Settings&) const = default;
};

// Every field in table order, none skipped: absent optionals as null,
// enumerations as their names. Cannot fail.
std::string to_text(const Settings& settings);
json::Value to_value(const Settings& settings);

// Strict reading: every field present with its type except the "or null"
// ones; unknown keys ignored; records may be positional arrays. The first
// violation makes the whole document unreadable.
json::Result<Settings> read(const json::Value& value);

// A stored document completed from the defaults (deep merge) and then read.
json::Result<Settings> complete(const json::Value& stored);

// A model entry made from one identifier of a provider preset's list.
LlmModel preset_model(std::string_view id, std::vector<std::string> efforts);

}  // namespace domain::settings

// ---- field tables ------------------------------------------------------------

template <>
struct domain::json::Record<domain::settings::LlmModel> {
    static constexpr std::string_view name = "LlmModel";
    static constexpr auto fields() {
        using T = domain::settings::LlmModel;
        return std::tuple{json::field("id", &T::id), json::field("name", &T::name),
                          json::field("efforts", &T::efforts), json::field("defaultEffort", &T::default_effort)};
    }
};
template <>
struct domain::json::Record<domain::settings::ModelService> {
    static constexpr std::string_view name = "ModelService";
    static constexpr auto fields() {
        using T = domain::settings::ModelService;
        return std::tuple{json::field("id", &T::id),           json::field("provider", &T::provider),
                          json::field("name", &T::name),       json::field("protocol", &T::protocol),
                          json::field("baseUrl", &T::base_url), json::field("cli", &T::cli),
                          json::field("command", &T::command), json::field("models", &T::models),
                          json::field("hasKey", &T::has_key),  json::field("keyHint", &T::key_hint)};
    }
};
template <>
struct domain::json::Record<domain::settings::LlmScenes> {
    static constexpr std::string_view name = "LlmScenes";
    static constexpr auto fields() {
        using T = domain::settings::LlmScenes;
        return std::tuple{json::field("minutes", &T::minutes), json::field("ask", &T::ask),
                          json::field("quick", &T::quick)};
    }
};
template <>
struct domain::json::Record<domain::settings::LlmSettings> {
    static constexpr std::string_view name = "LlmSettings";
    static constexpr auto fields() {
        using T = domain::settings::LlmSettings;
        return std::tuple{json::field("services", &T::services), json::field("scenes", &T::scenes)};
    }
};
template <>
struct domain::json::Record<domain::settings::CloudSpeechService> {
    static constexpr std::string_view name = "CloudSpeechService";
    static constexpr auto fields() {
        using T = domain::settings::CloudSpeechService;
        return std::tuple{json::field("id", &T::id),         json::field("provider", &T::provider),
                          json::field("name", &T::name),     json::field("baseUrl", &T::base_url),
                          json::field("model", &T::model),   json::field("hasKey", &T::has_key),
                          json::field("keyHint", &T::key_hint)};
    }
};
template <>
struct domain::json::Record<domain::settings::SpeechSettings> {
    static constexpr std::string_view name = "SpeechSettings";
    static constexpr auto fields() {
        using T = domain::settings::SpeechSettings;
        return std::tuple{json::field("engine", &T::engine), json::field("localModel", &T::local_model),
                          json::field("language", &T::language), json::field("services", &T::services),
                          json::field("cloudService", &T::cloud_service)};
    }
};
template <>
struct domain::json::Record<domain::settings::RecordingSettings> {
    static constexpr std::string_view name = "RecordingSettings";
    static constexpr auto fields() {
        using T = domain::settings::RecordingSettings;
        return std::tuple{json::field("system", &T::system), json::field("mic", &T::mic),
                          json::field("autoStopSilenceMin", &T::auto_stop_silence_min)};
    }
};
template <>
struct domain::json::Record<domain::settings::MinutesSettings> {
    static constexpr std::string_view name = "MinutesSettings";
    static constexpr auto fields() {
        using T = domain::settings::MinutesSettings;
        return std::tuple{json::field("language", &T::language), json::field("autoGenerate", &T::auto_generate),
                          json::field("liveOutline", &T::live_outline),
                          json::field("instruction", &T::instruction)};
    }
};
template <>
struct domain::json::Record<domain::settings::CalendarSettings> {
    static constexpr std::string_view name = "CalendarSettings";
    static constexpr auto fields() {
        using T = domain::settings::CalendarSettings;
        return std::tuple{json::field("enabled", &T::enabled),
                          json::field("hiddenCalendarIds", &T::hidden_calendar_ids)};
    }
};
template <>
struct domain::json::Record<domain::settings::ObsidianSettings> {
    static constexpr std::string_view name = "ObsidianSettings";
    static constexpr auto fields() {
        using T = domain::settings::ObsidianSettings;
        return std::tuple{json::field("vault", &T::vault), json::field("folder", &T::folder),
                          json::field("autoExport", &T::auto_export),
                          json::field("includeTranscript", &T::include_transcript)};
    }
};
template <>
struct domain::json::Record<domain::settings::McpSettings> {
    static constexpr std::string_view name = "McpSettings";
    static constexpr auto fields() { return std::tuple{json::field("scope", &domain::settings::McpSettings::scope)}; }
};
template <>
struct domain::json::Record<domain::settings::Settings> {
    static constexpr std::string_view name = "Settings";
    static constexpr auto fields() {
        using T = domain::settings::Settings;
        return std::tuple{json::field("onboarded", &T::onboarded),     json::field("llm", &T::llm),
                          json::field("speech", &T::speech),           json::field("recording", &T::recording),
                          json::field("minutes", &T::minutes),         json::field("calendar", &T::calendar),
                          json::field("obsidian", &T::obsidian),       json::field("mcp", &T::mcp),
                          json::field("vocabulary", &T::vocabulary),   json::field("userName", &T::user_name),
                          json::field("appearance", &T::appearance),   json::field("checkUpdates", &T::check_updates)};
    }
};
