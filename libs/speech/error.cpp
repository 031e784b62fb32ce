/*
 * Builds speech errors from failed system calls and from helper client errors, and turns a stored
 * kind and its texts into the line the user reads.
 */
#include "speech/error.h"

namespace speech {

SpeechError SpeechError::context(std::string_view what, std::error_code source) {
    return context(what, source, source.message());
}

SpeechError SpeechError::context(std::string_view what, std::error_code source, std::string description) {
    SpeechError e{ErrorKind::Context, {}};
    e.m_what = std::string(what);
    e.m_source = source;
    e.m_description = std::move(description);
    return e;
}

SpeechError::SpeechError(const helper_client::HelperError& error) : m_kind(ErrorKind::Helper) {
    using K = helper_client::ErrorKind;
    // The kind starts as Helper, so Failed only has to add its message; Missing and Cancelled set
    // no text because display supplies it from the kind.
    switch (error.kind()) {
        case K::Missing: m_kind = ErrorKind::HelperMissing; break;
        case K::Failed: m_message = error.message(); break;
        case K::Context:
            m_kind = ErrorKind::Context;
            m_what = error.what();
            m_source = error.source();
            m_description = error.source_description();
            break;
        case K::Cancelled: m_kind = ErrorKind::Cancelled; break;
    }
}

std::string SpeechError::display() const {
    switch (m_kind) {
        case ErrorKind::HelperMissing: return "录音组件缺失：需重新安装 Kelvary";
        case ErrorKind::Cancelled: return "已取消";
        // The label 保存模型 gives 保存模型失败： followed by the description.
        case ErrorKind::Context: return m_what + "失败：" + m_description;
        default: return m_message;
    }
}

}  // namespace speech
