/*
 * Edits the language-model settings in memory: services are added, changed and removed, and the
 * scenes that choose a model are kept pointing at services that exist. The functions work on the
 * LlmSettings they are given and save nothing themselves. Adding, updating and removing each end
 * in fill_scenes, which gives an empty minutes or ask scene the first model available. The
 * migration builds a fresh LlmSettings through the same add, copies the older keys to the new
 * service ids through Secrets, and replaces the "llm" member only as its last step.
 */
#include "app/settings/llm_config.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/secrets/secrets.h"
#include "domain/id/id.h"
#include "domain/json/read.h"
#include "domain/text/utf8.h"
#include "llm/effort.h"
#include "llm/presets.h"

namespace app::settings::llm_config {

namespace {

using domain::settings::CliTool;
using domain::settings::LlmModel;
using domain::settings::LlmProtocol;
using domain::settings::ModelChoice;
using domain::settings::trim_space;
using domain::settings::trim_url;
namespace presets = ::llm::presets;

// The preset a new service is built from; the custom row counts as none.
const presets::Preset* building_preset(std::string_view provider) {
    // An unknown provider gives null as well, so add turns it into a custom service.
    const auto* row = presets::by_id(provider);
    return row && row->id == "custom" ? nullptr : row;
}

// Words joined by single spaces; an absent command is the empty line.
std::string command_line(const std::optional<std::string>& command) {
    // Makes command lines comparable: "agent   --acp " and "agent --acp" both become "agent
    // --acp".
    if (!command) return {};
    std::string out;
    for (const auto word : domain::text::split_white_space(*command)) {
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
    return out;
}

// The program's file name: the first word, after its last "/".
std::string program_name(std::string_view command) {
    const auto words = domain::text::split_white_space(command);
    if (words.empty()) return {};
    // For "/usr/local/bin/agent --acp" the first word is "/usr/local/bin/agent" and the result
    // "agent".
    std::string_view first = words.front();
    if (const auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
    return std::string(first);
}

std::vector<std::string> assumed_efforts(LlmProtocol protocol, std::string_view base_url) {
    return ::llm::effort::assumed(protocol, base_url);
}

// The pointer goes into llm.services, so adding or removing a service makes it invalid.
ModelService* find(LlmSettings& llm, std::string_view id) {
    for (auto& s : llm.services) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

bool service_exists(std::span<const ModelService> services, std::string_view id) {
    return std::any_of(services.begin(), services.end(), [&](const ModelService& s) { return s.id == id; });
}

// Only the service is looked up. The model need not be in the service's list, just not blank.
std::optional<ModelChoice> keep_valid(std::span<const ModelService> services, const std::optional<ModelChoice>& c) {
    if (!c || trim_space(c->model).empty() || !service_exists(services, c->service_id)) return std::nullopt;
    return c;
}

std::optional<std::string> first_effort(const LlmModel& model) {
    if (model.efforts.empty()) return std::nullopt;
    return model.efforts.front();
}

// A text member trimmed, or empty when the member holds no string.
std::string text_member(const domain::json::Value& object, const char* key) {
    const auto at = object.find(key);
    if (at == object.end() || !at->is_string()) return {};
    return std::string(trim_space(at->get_ref<const std::string&>()));
}

}  // namespace

std::optional<std::string> duplicate_of(const LlmSettings& llm, const settings::ModelServiceDraft& draft) {
    // Unlike everywhere else, the custom row is found here: two custom
    // services at one address are the same service.
    const auto* row = presets::by_id(draft.provider);
    // A provider without a row cannot be compared, so it is not reported as a duplicate.
    if (!row) return std::nullopt;
    for (const auto& s : llm.services) {
        bool same = false;
        // What makes two services the same depends on the row: the normalised address for custom
        // ones, the command line for acp, and the provider alone for the rest, which can therefore
        // be present once.
        if (row->id == "custom") {
            same = s.provider == "custom" && trim_url(s.base_url) == trim_url(draft.base_url);
        } else if (row->tool == CliTool::acp) {
            same = s.cli == CliTool::acp && command_line(s.command) == command_line(draft.command);
        } else {
            same = s.provider == draft.provider;
        }
        if (same) return s.name + std::string(already_added);
    }
    return std::nullopt;
}

// Does not look for duplicates; duplicate_of is the separate check for that. The id of the new
// service is returned so that a key can be stored under it.
std::string add(LlmSettings& llm, const settings::ModelServiceDraft& draft) {
    const auto* row = building_preset(draft.provider);
    const std::string base_url(trim_space(draft.base_url));
    std::optional<std::string> command;
    if (draft.command) {
        const auto trimmed = trim_space(*draft.command);
        // A blank command stays absent, and an acp service then takes the preset's name below.
        if (!trimmed.empty()) command = std::string(trimmed);
    }

    std::string name;
    if (!row) {
        name = name_from_url(base_url);
    } else if (row->tool == CliTool::acp && command) {
        name = program_name(*command);
    } else {
        name = std::string(row->name);
    }

    ModelService service;
    service.id = domain::id::new_id();
    service.provider = row ? std::string(row->id) : std::string("custom");
    // The name must be made unique before the service joins the list, or it would clash with
    // itself.
    service.name = unique_name(llm.services, name);
    service.protocol = draft.protocol;
    service.base_url = base_url;
    service.cli = row ? row->tool : std::nullopt;
    service.command = std::move(command);
    if (row) {
        // A custom service has no preset and starts without models, so fill_scenes passes over it
        // until some are added.
        for (const auto model : row->default_models)
            service.models.push_back(
                domain::settings::preset_model(model, assumed_efforts(draft.protocol, base_url)));
    }
    llm.services.push_back(std::move(service));
    // Runs after the push, so that a first service with models can fill the scenes at once.
    fill_scenes(llm);
    return llm.services.back().id;
}

// Members absent from the patch are left as they are.
Result<void> update(LlmSettings& llm, std::string_view id, const settings::UpdateModelService& patch) {
    ModelService* service = find(llm, id);
    if (!service) return std::unexpected(AppError::not_found(std::string(service_missing)));

    if (patch.name) {
        const auto wanted = trim_space(*patch.name);
        if (wanted.empty()) return std::unexpected(AppError::invalid(std::string(name_blank)));
        // The service itself is left out, so saving it under its present name does not turn "Work"
        // into "Work 2".
        std::vector<ModelService> others;
        for (const auto& s : llm.services) {
            if (&s != service) others.push_back(s);
        }
        service->name = unique_name(others, wanted);
    }
    if (patch.protocol) service->protocol = *patch.protocol;
    // The stored key is bound to the address. After a move to another one, Secrets::service_key
    // gives none until set_service stores a key for it.
    if (patch.base_url) service->base_url = std::string(trim_space(*patch.base_url));
    if (patch.models) {
        // The list is replaced whole, in the order given. Ids " a", "a" and "" leave one model
        // "a": the first of equal ids is kept, blank ones are skipped.
        std::vector<LlmModel> kept;
        for (LlmModel model : *patch.models) {
            model.id = std::string(trim_space(model.id));
            if (model.id.empty()) continue;
            if (std::any_of(kept.begin(), kept.end(), [&](const LlmModel& m) { return m.id == model.id; })) continue;
            kept.push_back(std::move(model));
        }
        service->models = std::move(kept);
    }
    if (patch.command) {
        const auto command = trim_space(*patch.command);
        if (command.empty()) return std::unexpected(AppError::invalid(std::string(command_blank)));
        service->command = std::string(command);
    }
    fill_scenes(llm);
    return {};
}

Result<void> remove(LlmSettings& llm, std::string_view id) {
    const auto before = llm.services.size();
    std::erase_if(llm.services, [&](const ModelService& s) { return s.id == id; });
    if (llm.services.size() == before) return std::unexpected(AppError::not_found(std::string(service_missing)));
    // Must come before fill_scenes, which touches only empty scenes: a choice of the removed
    // service has to be cleared before another can take its place.
    llm.scenes = keep_valid_choices(llm.services, llm.scenes);
    fill_scenes(llm);
    return {};
}

LlmScenes keep_valid_choices(std::span<const ModelService> services, const LlmScenes& scenes) {
    return LlmScenes{keep_valid(services, scenes.minutes), keep_valid(services, scenes.ask),
                     keep_valid(services, scenes.quick)};
}

// Scenes already chosen are not changed, and with no model anywhere nothing happens. The quick
// scene is left empty, as it is not given a default.
void fill_scenes(LlmSettings& llm) {
    const auto with_model =
        std::find_if(llm.services.begin(), llm.services.end(), [](const ModelService& s) { return !s.models.empty(); });
    if (with_model == llm.services.end()) return;
    const LlmModel& model = with_model->models.front();
    // The two defaults differ: minutes gets no effort, ask gets the first one the model lists.
    if (!llm.scenes.minutes) llm.scenes.minutes = ModelChoice{with_model->id, model.id, std::nullopt};
    if (!llm.scenes.ask) llm.scenes.ask = ModelChoice{with_model->id, model.id, first_effort(model)};
}

// With "Work" and "Work 2" taken, a wanted "Work" becomes "Work 3". The comparison is exact, so
// names differing in case count as different.
std::string unique_name(std::span<const ModelService> services, std::string_view wanted) {
    const auto taken = [&](std::string_view name) {
        return std::any_of(services.begin(), services.end(), [&](const ModelService& s) { return s.name == name; });
    };
    if (!taken(wanted)) return std::string(wanted);
    // Ends because the list is finite: some number is free.
    for (std::size_t n = 2;; ++n) {
        std::string candidate = std::string(wanted) + " " + std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
}

std::optional<std::string> pick_effort(std::span<const std::string> efforts) {
    // The order is the preference: "high" is taken even when "on" is listed before it, and a list
    // with neither gives none.
    for (const std::string_view wanted : {"high", "on"}) {
        if (std::find(efforts.begin(), efforts.end(), wanted) != efforts.end()) return std::string(wanted);
    }
    return std::nullopt;
}

// True means the document was changed and needs saving, false that there was nothing to migrate.
// The older keys are only read here; Secrets::finish_migration clears them and so has to come
// afterwards.
Result<bool> migrate_legacy(domain::json::Value& document, secrets::Secrets& secrets) {
    if (!document.is_object()) return false;
    const auto llm_at = document.find("llm");
    // The "services" member marks the new shape, so a second run over a migrated document does
    // nothing.
    if (llm_at == document.end() || !llm_at->is_object() || llm_at->contains("services")) return false;
    const domain::json::Value& old = *llm_at;

    const std::string provider = text_member(old, "provider");
    const std::string base_url = text_member(old, "baseUrl");
    const std::string model_id = text_member(old, "model");
    LlmProtocol protocol = LlmProtocol::openai;
    // Any other value, or none, counts as openai.
    if (const auto p = old.find("protocol"); p != old.end() && p->is_string() && *p == "anthropic")
        protocol = LlmProtocol::anthropic;
    const auto think_at = old.find("think");
    const bool think = think_at != old.end() && think_at->is_boolean() && think_at->get<bool>();

    LlmSettings next;
    const auto old_key = base_url.empty() ? std::nullopt : secrets.get(secrets::KeyMap::Llm, base_url);
    // An address alone is not enough; it needs a model or a stored key to be worth a service.
    const bool becomes_service = !base_url.empty() && (!model_id.empty() || old_key);
    if (becomes_service) {
        const std::string id = add(next, {provider, protocol, base_url, std::nullopt, std::nullopt});
        // A failure here returns with the document untouched, so the migration can run again.
        if (old_key) APP_TRY(secrets.set_service(id, base_url, *old_key));
        if (!model_id.empty()) {
            const auto built = ::llm::effort::assumed_model(protocol, base_url, model_id);
            const LlmModel model{built.id, built.name, built.efforts, built.default_effort};
            ModelService& service = *find(next, id);
            // The preset may have brought the same model already. It is removed first so that the
            // id appears once, now at the end of the list.
            std::erase_if(service.models, [&](const LlmModel& m) { return m.id == model.id; });
            service.models.push_back(model);
            // Replaces what add filled in from the preset's defaults. With efforts "low", "high"
            // and think set, minutes gets "high" and ask gets "low"; without think both get "low".
            next.scenes.minutes = ModelChoice{id, model.id, think ? pick_effort(model.efforts) : first_effort(model)};
            next.scenes.ask = ModelChoice{id, model.id, first_effort(model)};
        }
    }

    const std::string old_address = trim_url(base_url);
    for (const auto& url : secrets.legacy_llm_urls()) {
        // A key at this address has already made its service above; a second one would be a
        // duplicate.
        if (url == old_address) continue;
        const presets::Preset* match = nullptr;
        for (const auto& row : presets::all()) {
            // Only the preset's address is normalised here, as Secrets::set stores its addresses
            // normalised. Rows without an address cannot match.
            if (row.id != "custom" && !row.base_url.empty() && trim_url(row.base_url) == url) {
                match = &row;
                break;
            }
        }
        // A key whose address belongs to no preset gets no service.
        if (!match) continue;
        const std::string id =
            add(next, {std::string(match->id), match->protocol, std::string(match->base_url), std::nullopt, std::nullopt});
        if (const auto key = secrets.get(secrets::KeyMap::Llm, url)) APP_TRY(secrets.set_service(id, url, *key));
    }

    // Needed when the old settings named no model: a service made from a preset may still supply
    // one.
    fill_scenes(next);
    // Passing through text gives the member the shape in which settings are written. The old
    // member is replaced only once this has parsed.
    auto value = domain::json::parse_value(domain::json::write_text(next));
    if (!value) return std::unexpected(AppError::from_json(value.error()));
    *llm_at = std::move(*value);
    return true;
}

}  // namespace app::settings::llm_config
