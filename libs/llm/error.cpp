#include "llm/error.h"

#include <array>

#include <fmt/format.h>

namespace llm {

std::string LlmError::message() const {
    switch (m_kind) {
        case Kind::missing_key: return "未填写 API 密钥";
        case Kind::no_model: return "未选择模型";
        case Kind::bad_base_url: return fmt::format("接口地址无效：{}，须以 http:// 或 https:// 开头", m_text);
        case Kind::invalid_key: return "API 密钥无效";
        case Kind::key_not_allowed: return "API 密钥无权使用所选模型";
        case Kind::quota: return "账户余额或额度不足";
        case Kind::rate_limited: return "请求过于频繁，已被服务商限流";
        case Kind::model_not_found: return fmt::format("模型不存在：{}", m_text);
        case Kind::not_llm_endpoint: return "接口地址有误：不是大模型接口";
        case Kind::unreachable: return fmt::format("无法连接 {}", m_text);
        case Kind::local_server_down: return fmt::format("本机模型服务未运行（{}）", m_text);
        case Kind::timeout: return "模型响应超时";
        case Kind::connection_lost: return "连接中断";
        case Kind::overloaded: return "服务商繁忙";
        case Kind::context_too_long: return "内容超出模型的上下文长度";
        case Kind::output_truncated: return "输出达到模型上限，内容不完整";
        case Kind::refused: return "模型拒绝回答";
        case Kind::repetition: return "模型输出重复，已停止";
        case Kind::empty: return "模型未返回内容";
        case Kind::provider:
            if (m_status == 0) return fmt::format("服务商返回错误：{}", m_text);
            return fmt::format("服务商返回错误（{}）：{}", m_status, m_text);
        case Kind::tools_unsupported: return "模型不支持工具调用";
        case Kind::cancelled: return "已取消";
        case Kind::tool_missing: return fmt::format("未找到 {}，请先安装", m_tool);
        case Kind::not_logged_in: return fmt::format("{} 未登录，请在终端运行 {} 完成登录", m_tool, m_login);
        case Kind::tool_failed: return fmt::format("{} 报错：{}", m_tool, m_text);
    }
    return {};
}

LlmErrorClass LlmError::app_class() const {
    switch (m_kind) {
        case Kind::missing_key:
        case Kind::no_model:
        case Kind::bad_base_url:
        case Kind::invalid_key:
        case Kind::key_not_allowed:
        case Kind::quota:
        case Kind::model_not_found:
        case Kind::not_llm_endpoint:
        case Kind::tool_missing:
        case Kind::not_logged_in:
            return LlmErrorClass::not_configured;
        case Kind::cancelled:
            return LlmErrorClass::cancelled;
        default:
            return LlmErrorClass::unavailable;
    }
}

std::string_view kind_name(LlmErrorKind kind) {
    static constexpr std::array<std::string_view, 25> names{
        "missing_key", "no_model", "bad_base_url", "invalid_key", "key_not_allowed",
        "quota", "rate_limited", "model_not_found", "not_llm_endpoint", "unreachable",
        "local_server_down", "timeout", "connection_lost", "overloaded", "context_too_long",
        "output_truncated", "refused", "repetition", "empty", "provider",
        "tools_unsupported", "cancelled", "tool_missing", "not_logged_in", "tool_failed"};
    const auto i = static_cast<std::size_t>(kind);
    return i < names.size() ? names[i] : std::string_view("unknown");
}

}  // namespace llm
