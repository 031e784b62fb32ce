#include "app/jobs/summarize.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// First: it names the llm library unqualified, before app::llm exists.
#include "app/minutes/generate.h"

#include "app/core/core.h"
#include "app/corrections/corrections.h"
#include "app/export/obsidian.h"
#include "app/jobs/runner.h"
#include "app/llm/service.h"
#include "app/log.h"
#include "app/minutes/service.h"
#include "app/settings/service.h"
#include "app/store/corrections.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/transcripts.h"
#include "llm/local.h"

namespace app::jobs::summarize {

namespace {

using domain::minutes::Minutes;

constexpr std::string_view target = "summarize";

// What the correction pass needs to know before it asks for a model.
struct Start {
    bool needs_correction = false;
    std::vector<std::string> attendees;
};

Result<Start> start_read(store::Db& db, std::string_view meeting_id) {
    return db.read([&](store::Connection& conn) -> Result<Start> {
        Start s;
        s.attendees = APP_TRY(store::meetings::extra(conn, meeting_id)).attendees;
        const bool done = APP_TRY(store::corrections::done(conn, meeting_id));
        if (!done) s.needs_correction = !APP_TRY(store::transcripts::get(conn, meeting_id)).segments.empty();
        return s;
    });
}

// The correction pass; only a cancellation or a store failure ends the job.
Result<void> correct(const core::Core& core, const Task::Summarize& task, const Start& start,
                     const minutes::generate::Context& ctx) {
    const auto settings = core.settings()->get();
    auto light = APP_TRY(core.llm()->resolve_light(llm::Scene::minutes, task.model));
    corrections::Input input{task.meeting_id, start.attendees, settings.vocabulary, settings.user_name, light.effort};
    const auto written = APP_TRY(corrections::correct(*core.db(), input, *light.client, ctx));
    if (written > 0) core.events().meeting_changed(task.meeting_id);
    return {};
}

// The fallback after a failed generation: the draft, when it is usable and
// the meeting has nothing better. True when it was published.
Result<bool> publish_draft(store::Db& db, const minutes::generate::Writer& writer, std::optional<Minutes> draft) {
    if (!draft || !usable_draft(*draft)) return false;
    const Minutes finished = writer.finish(std::move(*draft));
    return db.transaction([&](store::Tx& tx) -> Result<bool> {
        store::Connection& conn = tx;
        // Checked in the same transaction as the publish: minutes that
        // arrived meanwhile are never replaced by a half-written draft.
        if (APP_TRY(store::meetings::get(conn, finished.meeting_id)).has_minutes) return false;
        APP_TRY(minutes::service::publish(conn, finished));
        return true;
    });
}

}  // namespace

bool usable_draft(const Minutes& draft) {
    for (const auto& block : draft.blocks)
        if (std::holds_alternative<domain::minutes::BlockContent::Topic>(block.content.value)) return true;
    return false;
}

Result<void> publish(store::Db& db, const Minutes& minutes) {
    return db.transaction([&](store::Tx& tx) -> Result<void> {
        store::Connection& conn = tx;
        return minutes::service::publish(conn, minutes);
    });
}

Result<void> run(const core::Core& core, Context& context, const Task::Summarize& task) {
    const std::string& id = task.meeting_id;
    auto& db = *core.db();

    minutes::generate::Context ctx;
    ctx.cancel = context.speech_cancel();
    ctx.report = [&context](std::string_view stage, std::optional<double> progress) {
        context.report(stage, progress ? std::optional<float>(static_cast<float>(*progress)) : std::nullopt);
    };
    ctx.set_draft = [&core](const Minutes& draft) { core.drafts().set(draft); };
    const events::Events events = core.events();
    ctx.send = [events](domain::event::ServerEvent event) { events.send(std::move(event)); };

    const auto start = APP_TRY(start_read(db, id));
    if (start.needs_correction) APP_TRY(correct(core, task, start, ctx));

    auto material = APP_TRY(minutes::generate::load(db, core.settings()->get(), id, task.instruction));
    if (material.segments.empty()) return std::unexpected(AppError::conflict(std::string(not_transcribed)));
    auto resolved = APP_TRY(core.llm()->resolve(llm::Scene::minutes, task.model));
    const std::uint64_t budget = ::llm::local::context_length(*resolved.client, &ctx.cancel);

    const minutes::generate::Writer writer{resolved.label, resolved.effort, &ctx, resolved.client,
                                           std::move(material)};
    auto generated = minutes::generate::run(writer, budget);
    auto draft = core.drafts().get(id);
    core.drafts().clear(id);

    if (generated) {
        APP_TRY(publish(db, *generated));
    } else {
        const bool kept = APP_TRY(publish_draft(db, writer, std::move(draft)));
        if (!kept) return std::unexpected(std::move(generated.error()));
        log::info(target, "生成中断，保留已写出的纪要", {{"meeting", id}});
    }
    events.meeting_changed(id);
    // The vault's note follows the published minutes; its failure is only logged.
    exports::auto_export(core, id);
    return {};
}

}  // namespace app::jobs::summarize
