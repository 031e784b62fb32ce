#include "app/minutes/service.h"

#include <algorithm>
#include <unordered_map>
#include <variant>

#include "domain/minutes/visit.h"
#include "app/store/actions.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/minutes.h"
#include "app/store/transcripts.h"
#include "app/time.h"
#include "domain/id/id.h"
#include "domain/text/utf8.h"

namespace app::minutes {

namespace {

namespace dm = domain::minutes;
using store::meetings::TitleLock;

// Drops references to sentences the transcript lacks; one whose time lies
// outside its sentence points at the sentence start.
void check_refs(dm::Minutes& minutes, const domain::meeting::Transcript& transcript) {
    std::unordered_map<std::uint32_t, const domain::meeting::Segment*> by_id;
    for (const auto& s : transcript.segments) by_id[s.id] = &s;
    {
        dm::visit::refs(minutes.blocks, [&](std::vector<dm::Ref>& refs) {
            std::erase_if(refs, [&](const dm::Ref& r) { return !by_id.contains(r.segment_id); });
            for (auto& r : refs) {
                const auto* s = by_id.at(r.segment_id);
                const std::uint32_t end = std::max(s->end_ms, s->start_ms + 1);
                if (r.start_ms < s->start_ms || r.start_ms >= end) r.start_ms = s->start_ms;
            }
        });
    }
}

bool same_content(const dm::Minutes& a, const dm::Minutes& b) {
    return a.title == b.title && a.tldr == b.tldr && a.keywords == b.keywords && a.blocks.size() == b.blocks.size() &&
           dm::blocks_equal(a.blocks, b.blocks);
}

}  // namespace

namespace service {

Result<void> publish(store::Connection& conn, const Minutes& minutes) {
    std::vector<dm::ActionItem> actions;
    for (const auto& b : minutes.blocks)
        if (const auto* a = std::get_if<dm::BlockContent::Actions>(&b.content.value))
            actions.insert(actions.end(), a->items.begin(), a->items.end());
    APP_TRY(store::actions::replace_unkept(conn, minutes.meeting_id, actions));
    APP_TRY(store::minutes::save(conn, minutes));
    APP_TRY(store::minutes::set_current(conn, minutes.meeting_id, minutes.id));
    const auto extra = APP_TRY(store::meetings::extra(conn, minutes.meeting_id));
    if (!minutes.title.empty() && !extra.title_locked)
        APP_TRY(store::meetings::set_title(conn, minutes.meeting_id, minutes.title, TitleLock::unlocked));
    return {};
}

Result<Minutes> current(store::Connection& conn, std::string_view meeting_id) {
    APP_TRY(store::meetings::extra(conn, meeting_id));
    auto m = APP_TRY(store::minutes::current(conn, meeting_id));
    if (!m) return std::unexpected(AppError::not_found("暂无纪要"));
    return std::move(*m);
}

Result<void> set_title(store::Connection& conn, const Minutes& minutes, TitleLock lock) {
    const auto extra = APP_TRY(store::meetings::extra(conn, minutes.meeting_id));
    if (minutes.title.empty() || (extra.title_locked && lock == TitleLock::unlocked)) return {};
    return store::meetings::set_title(conn, minutes.meeting_id, minutes.title, lock);
}

Result<void> rewrite_all(store::Connection& conn, std::string_view meeting_id,
                         const domain::meeting::Transcript& transcript) {
    for (auto& version : APP_TRY(store::minutes::versions(conn, meeting_id))) {
        dm::visit::refs(version.blocks,
                    [&](std::vector<dm::Ref>& refs) { refs = dm::visit::move_refs(refs, transcript.segments); });
        APP_TRY(store::minutes::save(conn, version));
    }
    APP_TRY(store::actions::update_content(conn, meeting_id, transcript.segments));
    return {};
}

}  // namespace service

MinutesService::MinutesService(std::shared_ptr<store::Db> db, events::Events events)
    : m_db(std::move(db)), m_events(std::move(events)) {}

Result<dm::Minutes> MinutesService::edit(std::string_view meeting_id, const MinutesUpdate& update) {
    auto result = m_db->transaction([&](store::Tx& tx) -> Result<dm::Minutes> {
        const auto current = APP_TRY(service::current(tx, meeting_id));
        dm::Minutes edited = current;
        const std::string_view title = domain::text::trim(update.title);
        if (!title.empty()) edited.title = std::string(title);
        edited.tldr = std::string(domain::text::trim(update.tldr));
        edited.keywords.clear();
        for (const auto& k : update.keywords)
            if (!domain::text::trim(k).empty()) edited.keywords.push_back(k);
        edited.blocks = update.blocks;
        for (auto& b : edited.blocks)
            if (b.id.empty()) b.id = domain::id::new_id();
        check_refs(edited, APP_TRY(store::transcripts::get(tx, meeting_id)));
        // Stored minutes hold a bounded tree depth; a deeper one is cut rather
        // than making the version unreadable.
        dm::cut_deep_mind_maps(edited.blocks);

        if (!same_content(edited, current)) {
            if (!current.edited) {
                // The generated version stays in the archive as it was.
                edited.id = domain::id::new_id();
                edited.created_at = time::now_ms();
            }
            edited.edited = true;
        }
        APP_TRY(store::minutes::save(tx, edited));
        APP_TRY(store::minutes::set_current(tx, meeting_id, edited.id));
        if (edited.title != current.title) APP_TRY(service::set_title(tx, edited, TitleLock::locked));
        return service::current(tx, meeting_id);
    });
    if (result) m_events.meeting_changed(meeting_id);
    return result;
}

Result<dm::Minutes> MinutesService::restore(std::string_view meeting_id, std::string_view minutes_id) {
    auto result = m_db->transaction([&](store::Tx& tx) -> Result<dm::Minutes> {
        auto version = APP_TRY(store::minutes::get(tx, meeting_id, minutes_id));
        APP_TRY(store::minutes::set_current(tx, meeting_id, version.id));
        APP_TRY(service::set_title(tx, version, TitleLock::unlocked));
        return version;
    });
    if (result) m_events.meeting_changed(meeting_id);
    return result;
}

Result<dm::Minutes> MinutesService::version(std::string_view meeting_id, std::string_view minutes_id) const {
    return m_db->read([&](store::Connection& conn) { return store::minutes::get(conn, meeting_id, minutes_id); });
}

}  // namespace app::minutes
