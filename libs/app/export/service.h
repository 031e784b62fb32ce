#pragma once

// The export service of the app: the meeting's minutes as Markdown notes
// for copying. Stateless; every call reads its material afresh. Blocks on
// the store: call it on the blocking pool.

#include <memory>
#include <string>
#include <string_view>

#include "app/error.h"

namespace app::core {
class Core;
}

namespace app::exports {

class ExportService {
public:
    explicit ExportService(std::shared_ptr<const core::Core> core) : m_core(std::move(core)) {}

    // The current minutes as Markdown notes without reference times.
    // Conflict "暂无纪要" without minutes; NotFound for an unknown meeting.
    Result<std::string> markdown(std::string_view meeting_id) const;

private:
    std::shared_ptr<const core::Core> m_core;
};

}  // namespace app::exports
