#pragma once

// Configuring the services the system talks to: the provider lists offered
// when a service is added, the bodies that add, change and probe services,
// and the state of the system's MCP server in each external client. The
// configured services themselves are shown inside the settings view.

#include <optional>
#include <string>
#include <vector>

#include "domain/json/read.h"
#include "domain/mcp_clients/status.h"
#include "domain/settings/changes.h"
#include "llm/presets.h"

namespace server::forms {

using ModelServiceDraft = domain::settings::ModelServiceDraft;
using LlmProbe = domain::settings::LlmProbe;
using CloudSpeechDraft = domain::settings::CloudSpeechDraft;
using UpdateModelService = domain::settings::UpdateModelService;
using UpdateCloudSpeech = domain::settings::UpdateCloudSpeech;

// One entry of the language-model provider list, as probed on this machine.
using LlmProvider = llm::presets::ProviderInfo;
using CliStatus = llm::presets::CliStatus;

// A model a cloud speech provider withdraws.
struct RetiredModel {
    std::string model;
    std::string replacement;
    std::string shutdown;  // "YYYY-MM-DD"
    bool operator==(const RetiredModel&) const = default;
};

// One entry of the cloud speech provider list.
struct SpeechProvider {
    std::string id;
    std::string name;
    std::string base_url;
    std::vector<std::string> suggested_models;
    bool needs_key = false;
    std::optional<std::string> key_url;
    std::vector<RetiredModel> retiring;
    bool operator==(const SpeechProvider&) const = default;
};

using ClientId = domain::mcp_clients::ClientId;
using ClientLink = domain::mcp_clients::Link;
using ClientStatus = domain::mcp_clients::ClientStatus;

}  // namespace server::forms

namespace domain::json {

template <>
struct Record<llm::presets::CliStatus> {
    using T = llm::presets::CliStatus;
    static constexpr std::string_view name = "CliStatus";
    static constexpr auto fields() {
        return std::tuple{field("path", &T::path), field("version", &T::version), field("loggedIn", &T::logged_in)};
    }
};
template <>
struct Record<llm::presets::ProviderInfo> {
    using T = llm::presets::ProviderInfo;
    static constexpr std::string_view name = "LlmProvider";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),
                          field("name", &T::name),
                          field("protocol", &T::protocol),
                          field("baseUrl", &T::base_url),
                          field("suggestedModels", &T::suggested_models),
                          field("needsKey", &T::needs_key),
                          field("keyUrl", &T::key_url),
                          field("running", &T::running),
                          field("cli", &T::tool),
                          field("cliStatus", &T::cli_status)};
    }
};
template <>
struct Record<server::forms::RetiredModel> {
    using T = server::forms::RetiredModel;
    static constexpr std::string_view name = "RetiredModel";
    static constexpr auto fields() {
        return std::tuple{field("model", &T::model), field("replacement", &T::replacement),
                          field("shutdown", &T::shutdown)};
    }
};
template <>
struct Record<server::forms::SpeechProvider> {
    using T = server::forms::SpeechProvider;
    static constexpr std::string_view name = "SpeechProvider";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),
                          field("name", &T::name),
                          field("baseUrl", &T::base_url),
                          field("suggestedModels", &T::suggested_models),
                          field("needsKey", &T::needs_key),
                          field("keyUrl", &T::key_url),
                          field("retiring", &T::retiring)};
    }
};

}  // namespace domain::json
