/*
 * Builds the error for a failed system call and words each kind of error for the user.
 */
#include "helper_client/error.h"

namespace helper_client {

HelperError HelperError::context(std::string_view what, std::error_code source,
                                 std::optional<std::string> description) {
    HelperError e{ErrorKind::Context, {}};
    e.m_what = std::string(what);
    e.m_source = source;
    // A given description replaces only the text; the code stays in m_source.
    e.m_description = description ? std::move(*description) : source.message();
    return e;
}

std::string HelperError::display() const {
    switch (m_kind) {
        case ErrorKind::Missing: return "录音组件缺失：需重新安装 Kelvary";
        case ErrorKind::Cancelled: return "已取消";
        case ErrorKind::Context: return m_what + "失败：" + m_description;
        case ErrorKind::Failed: break;
    }
    // Only Failed leaves the switch, so its message is shown as it is.
    return m_message;
}

}  // namespace helper_client
