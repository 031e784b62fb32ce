#include "app/minutes/service.h"

#include <algorithm>

#include "app/minutes/visit.h"
#include "app/store/actions.h"
#include "app/store/minutes.h"

namespace app::minutes::service {

Result<void> rewrite_all(store::Connection& conn, std::string_view meeting,
                         const domain::meeting::Transcript& transcript) {
    const auto& segments = transcript.segments;
    for (auto& version : APP_TRY(store::minutes::versions(conn, meeting))) {
        visit::refs(version.blocks, [&](std::vector<domain::minutes::Ref>& refs) {
            if (segments.empty()) {
                refs.clear();
                return;
            }
            for (auto& r : refs) {
                const auto it = std::find_if(segments.begin(), segments.end(),
                                             [&](const domain::meeting::Segment& s) { return s.end_ms > r.start_ms; });
                r.segment_id = it == segments.end() ? segments.back().id : it->id;
            }
        });
        APP_TRY(store::minutes::save(conn, version));
    }
    APP_TRY(store::actions::update_content(conn, meeting, segments));
    return {};
}

}  // namespace app::minutes::service
