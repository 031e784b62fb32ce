/*
 * Gives each error kind its display text, application class and log name, and sorts failures of a
 * provider or of the HTTP client into those kinds. A failed reply is read for a message and codes,
 * then matched by keyword, then by status; what remains becomes a `provider` error with cleaned
 * text. Errors reported inside a stream are given a status and take the same path. Transport
 * failures and undecodable replies are mapped separately, without keyword matching.
 */
#include "llm/error.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/json/node.h"
#include "llm/log.h"
#include "llm/loopback.h"
#include "domain/text/utf8.h"
#include "support/http/client.h"
#include "support/http/url.h"

namespace llm {

// The switch has no default, so a compiler that checks enum switches can point out a kind without
// a text. The empty string at the end is reached only by a value outside the enum.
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
            // Without a status the number is left out, so the user never sees a "0" in
            // parentheses.
            if (m_status == 0) return fmt::format("服务商返回错误：{}", m_text);
            return fmt::format("服务商返回错误（{}）：{}", m_status, m_text);
        case Kind::tools_unsupported: return "模型不支持工具调用";
        case Kind::cancelled: return "已取消";
        case Kind::tool_missing: return fmt::format("未找到 {}，请先安装", m_tool);
        case Kind::not_logged_in:
            // A custom command has no name of its own: the text names its program.
            if (m_tool.empty()) return fmt::format("未登录：请在终端运行 {} 完成登录", login());
            return fmt::format("{} 未登录，请在终端运行 {} 完成登录", m_tool, m_login);
        case Kind::tool_failed: return fmt::format("{} 报错：{}", m_tool, m_text);
        case Kind::exhausted: return "本机资源不足：同时打开的文件过多，请稍后再试";
    }
    return {};
}

// A used-up quota counts as not configured, while rate limiting falls to the default and is
// unavailable. A new kind is also unavailable until it is listed here.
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
    // Indexed by the enum's number, so the names must stay in the enum's order: missing_key is 0
    // and exhausted is 25. A new kind needs its name here and a larger array size; a value past
    // the end gives "unknown".
    static constexpr std::array<std::string_view, 26> names{
        "missing_key", "no_model", "bad_base_url", "invalid_key", "key_not_allowed",
        "quota", "rate_limited", "model_not_found", "not_llm_endpoint", "unreachable",
        "local_server_down", "timeout", "connection_lost", "overloaded", "context_too_long",
        "output_truncated", "refused", "repetition", "empty", "provider",
        "tools_unsupported", "cancelled", "tool_missing", "not_logged_in", "tool_failed",
        "exhausted"};
    const auto i = static_cast<std::size_t>(kind);
    return i < names.size() ? names[i] : std::string_view("unknown");
}

}  // namespace llm


namespace llm::error {
namespace {

// Compares bytes as they are, so the keywords are written in lower case to fit the lowered
// message.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (const auto w : words) {
        if (text.find(w) != std::string_view::npos) return true;
    }
    return false;
}

// The pointer refers into `v` and is valid only while that value lives. Null stands for a
// non-object, a missing key and a value of another type alike, which lets callers try several keys
// in turn.
const nlohmann::json* string_at(const nlohmann::json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return nullptr;
    return &*it;
}

}  // namespace

// The order of steps matters: white space is collapsed first so that a page's "<" is at the front,
// and the key is masked before the cut, since a key lying across the 200th character would
// otherwise lose its end and no longer match.
std::string clean_detail(std::string_view text, std::optional<std::string_view> key) {
    std::string out;
    bool in_space = false;
    for (const char32_t c : domain::text::decode_all(text)) {
        if (domain::text::is_white_space(c)) {
            in_space = true;
            continue;
        }
        // The blank is written only when another character follows, so leading and trailing white
        // space vanish: "  a \n b " becomes "a b".
        if (in_space && !out.empty()) out += ' ';
        in_space = false;
        domain::text::append_utf8(out, c);
    }
    // A very short key could match pieces of ordinary words, so it is not masked.
    if (key && key->size() >= 6) {
        std::string masked;
        std::size_t from = 0;
        // `from` jumps past each match and the text between matches is copied; with key "abcdef",
        // "bad abcdef!" becomes "bad ***!". Without a match the append after the loop copies
        // everything.
        for (std::size_t at; (at = out.find(*key, from)) != std::string::npos; from = at + key->size()) {
            masked.append(out, from, at - from);
            masked += "***";
        }
        masked.append(out, from);
        out = std::move(masked);
    }
    if (out.starts_with('<')) return "返回了网页而非接口响应";
    // Counts characters, not bytes, so Chinese text gets the same room as English. Exactly 200
    // characters stay uncut.
    if (domain::text::char_count(out) > 200) {
        std::string cut(domain::text::first_chars(out, 200));
        cut += "…";
        return cut;
    }
    return out;
}

std::string endpoint_label(std::string_view base_url) {
    const auto url = support::http::parse_url(base_url);
    if (!url) return std::string(base_url);
    return url->host_port();
}

LlmError connect_failed(std::string_view base_url) {
    if (local::is_local(base_url)) return LlmError::local_server_down(endpoint_label(base_url));
    return LlmError::unreachable(endpoint_label(base_url));
}

// Keywords outrank the status because providers report the same trouble under different numbers: a
// 400 that says "maximum context length" becomes context_too_long, not a plain provider error.
LlmError from_status(std::uint16_t status, std::string_view body, std::string_view model,
                     std::optional<std::string_view> key) {
    // 1. The message, 2. the codes, from the body when it is JSON.
    std::string message;
    std::string codes;
    bool have_message = false;
    if (auto parsed = domain::json::parse_value(body)) {
        const nlohmann::json& value = *parsed;
        // Some replies wrap the error in an array; its first element then serves as the root. An
        // empty array stays as it is and yields no message.
        const nlohmann::json& root = value.is_array() && !value.empty() ? value.front() : value;
        // contains() must come before [], which on a const object requires the key to exist.
        const nlohmann::json* error = root.is_object() && root.contains("error") && root["error"].is_object() ? &root["error"] : nullptr;
        const nlohmann::json* found = error ? string_at(*error, "message") : nullptr;
        // The nested error.message wins; these top-level names are tried in order only without it.
        // "error" here covers replies such as {"error":"no access"}, where it is a string.
        for (const auto name : {"message", "error", "msg", "detail"}) {
            if (found) break;
            found = string_at(root, name);
        }
        if (found) {
            message = found->get<std::string>();
            // Separate from the text, so that an empty message in the JSON is kept and not
            // replaced by the whole body.
            have_message = true;
        }
        if (value.is_object()) {
            const nlohmann::json* err = value.contains("error") && value["error"].is_object() ? &value["error"] : nullptr;
            // Codes are joined by blanks for the keyword search: code "model_not_found" with type
            // "invalid_request_error" gives "model_not_found invalid_request_error". They never
            // appear in the displayed detail.
            for (const auto* code : {err ? string_at(*err, "code") : nullptr, err ? string_at(*err, "type") : nullptr,
                                     string_at(value, "code")}) {
                if (!code) continue;
                if (!codes.empty()) codes += ' ';
                codes += code->get<std::string>();
            }
        }
    }
    if (!have_message) message = std::string(domain::text::trim(body));

    // 3. What the keyword tests look at.
    const std::string examined = domain::text::to_lower_ascii(message) + " " + codes;

    // 4. Keyword classes come before the status.
    if (contains_any(examined, {"insufficient balance", "insufficient_quota", "exceeded your current quota", "余额",
                                "欠费", "arrearage", "credit balance"})) {
        // Must precede the status switch: a 429 with "exceeded your current quota" means an empty
        // account, not a limit that passes with waiting.
        return LlmError::quota();
    }
    if (contains_any(examined, {"context_length_exceeded", "maximum context length", "context length",
                                "context window", "prompt is too long", "input is too long", "range of input length",
                                "exceeds the model's max"})) {
        return LlmError::context_too_long();
    }
    if (contains_any(examined, {"model_not_found", "model not found", "model not exist", "no such model", "invalid model"})) {
        // Names the model that was configured, not whatever the reply calls it.
        return LlmError::model_not_found(std::string(model));
    }

    // 5. By status.
    if (status >= 300 && status <= 399) return LlmError::not_llm_endpoint();
    switch (status) {
        case 400:
            // Other 400 replies go on to the `provider` error below, with their message.
            if (contains_any(examined, {"api key", "api_key", "authentication"})) return LlmError::invalid_key();
            break;
        case 401: return LlmError::invalid_key();
        case 402: return LlmError::quota();
        case 403: return LlmError::key_not_allowed();
        case 404:
            // Both a wrong model and a wrong path can give 404; the word "model" anywhere in the
            // message or codes decides for the model.
            if (examined.find("model") != std::string::npos) return LlmError::model_not_found(std::string(model));
            return LlmError::not_llm_endpoint();
        case 405: return LlmError::not_llm_endpoint();
        case 408:
        case 504: return LlmError::timeout();
        case 413: return LlmError::context_too_long();
        case 429: return LlmError::rate_limited();
        case 500:
        case 502:
        case 503:
        case 529: return LlmError::overloaded();
        default: break;
    }
    // Statuses without a kind, such as 422, keep their number. The message is cleaned only now, so
    // the keyword tests saw its full length.
    return LlmError::provider(status, clean_detail(message, key));
}

LlmError from_reply(const ProviderReply& reply, std::string_view model, std::optional<std::string_view> key) {
    if (reply.status != 0) return from_status(reply.status, reply.message, model, key);
    // 400 is the neutral start: unless a keyword matches, it ends as a `provider` error with the
    // message. Known codes pick a status with a kind of its own, so "overloaded_error" becomes 503
    // and then `overloaded`. Keywords in the message still come first.
    std::uint16_t status = 400;
    if (reply.code) {
        const auto& c = *reply.code;
        if (c == "api_error" || c == "server_error" || c == "overloaded_error") status = 503;
        else if (c == "rate_limit_error" || c == "rate_limit_exceeded") status = 429;
        else if (c == "authentication_error") status = 401;
    }
    return from_status(status, reply.message, model, key);
}

LlmError from_http(const support::http::Error& failure, std::string_view base_url) {
    using support::http::ErrorKind;
    switch (failure.kind) {
        case ErrorKind::invalid_request: return LlmError::invalid_key();
        case ErrorKind::connect_failed: return connect_failed(base_url);
        case ErrorKind::exhausted:
            // Not the server's fault: say so, and keep libcurl's words for the log.
            log::warn("本机资源不足，未能连接模型服务", {{"endpoint", endpoint_label(base_url)}, {"error", failure.message}});
            return LlmError::exhausted();
        case ErrorKind::timeout: return LlmError::timeout();
        case ErrorKind::cancelled: return LlmError::cancelled();
        case ErrorKind::connection_lost:
        case ErrorKind::aborted:
        case ErrorKind::other: return LlmError::connection_lost();
    }
    // Reached only by a value outside the enumerators above.
    return LlmError::connection_lost();
}

// Status 0 keeps a number out of the text. Only the description is cleaned, so the 200-character
// limit does not cut the fixed sentence around it.
LlmError undecodable(std::string_view description, std::optional<std::string_view> key) {
    return LlmError::provider(
        0, fmt::format("回复的格式无法识别，请检查接口地址和协议是否与该服务一致（{}）", clean_detail(description, key)));
}

}  // namespace llm::error
