#include "app/export/service.h"

#include "app/core/core.h"
#include "app/export/material.h"
#include "app/export/notes.h"

namespace app::exports {

Result<std::string> ExportService::markdown(std::string_view meeting_id) const {
    const auto material = APP_TRY(read_material(*m_core->db(), meeting_id, false));
    if (!material.minutes) return std::unexpected(AppError::conflict("暂无纪要"));
    return notes::document(material, notes::Times::hidden);
}

}  // namespace app::exports
