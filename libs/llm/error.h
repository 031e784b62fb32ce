#pragma once

// The one error type of the language-model layer. Every failure of a request
// to a hosted provider, a local model server or a coding agent reaches callers
// as one `LlmError`: a fixed kind with a fixed Chinese display text, plus the
// few payload texts that the text names (base URL, model id, endpoint label,
// provider detail, tool name).
//
// The values are plain data: they own their texts, except the tool display
// name and login command of the agent kinds, which point into the program's
// constant tables (string literals) and so live forever.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/try.h"
#include "support/result.h"

namespace llm {

// In display order; the numbers are part of the contract (logs, tests).
enum class LlmErrorKind : std::uint8_t {
    missing_key,        // "未填写 API 密钥"
    no_model,           // "未选择模型"
    bad_base_url,       // base URL as configured
    invalid_key,
    key_not_allowed,
    quota,
    rate_limited,
    model_not_found,    // model id
    not_llm_endpoint,
    unreachable,        // endpoint label
    local_server_down,  // endpoint label
    timeout,
    connection_lost,
    overloaded,
    context_too_long,
    output_truncated,
    refused,
    repetition,
    empty,
    provider,           // status (0 = none) and detail
    tools_unsupported,
    cancelled,
    tool_missing,       // tool display name
    not_logged_in,      // tool display name, login command
    tool_failed,        // message, tool display name
    exhausted,          // this machine had no descriptor left for the connection
};

// How the application treats a kind once it leaves this layer.
enum class LlmErrorClass : std::uint8_t { not_configured, cancelled, unavailable };

class LlmError {
public:
    using Kind = LlmErrorKind;

    static LlmError missing_key() { return LlmError(Kind::missing_key); }
    static LlmError no_model() { return LlmError(Kind::no_model); }
    static LlmError bad_base_url(std::string base_url) { return LlmError(Kind::bad_base_url, std::move(base_url)); }
    static LlmError invalid_key() { return LlmError(Kind::invalid_key); }
    static LlmError key_not_allowed() { return LlmError(Kind::key_not_allowed); }
    static LlmError quota() { return LlmError(Kind::quota); }
    static LlmError rate_limited() { return LlmError(Kind::rate_limited); }
    static LlmError model_not_found(std::string model) { return LlmError(Kind::model_not_found, std::move(model)); }
    static LlmError not_llm_endpoint() { return LlmError(Kind::not_llm_endpoint); }
    static LlmError unreachable(std::string label) { return LlmError(Kind::unreachable, std::move(label)); }
    static LlmError local_server_down(std::string label) { return LlmError(Kind::local_server_down, std::move(label)); }
    static LlmError timeout() { return LlmError(Kind::timeout); }
    static LlmError connection_lost() { return LlmError(Kind::connection_lost); }
    static LlmError overloaded() { return LlmError(Kind::overloaded); }
    static LlmError context_too_long() { return LlmError(Kind::context_too_long); }
    static LlmError output_truncated() { return LlmError(Kind::output_truncated); }
    static LlmError refused() { return LlmError(Kind::refused); }
    static LlmError repetition() { return LlmError(Kind::repetition); }
    static LlmError empty() { return LlmError(Kind::empty); }
    // `status` 0 means the provider gave none.
    static LlmError provider(std::uint16_t status, std::string detail) {
        LlmError e(Kind::provider, std::move(detail));
        e.m_status = status;
        return e;
    }
    static LlmError tools_unsupported() { return LlmError(Kind::tools_unsupported); }
    static LlmError exhausted() { return LlmError(Kind::exhausted); }
    static LlmError cancelled() { return LlmError(Kind::cancelled); }
    // `tool` and `login` must be string literals (constant tables).
    static LlmError tool_missing(std::string_view tool) {
        LlmError e(Kind::tool_missing);
        e.m_tool = tool;
        return e;
    }
    static LlmError not_logged_in(std::string_view tool, std::string_view login) {
        LlmError e(Kind::not_logged_in);
        e.m_tool = tool;
        e.m_login = login;
        return e;
    }
    // The user's own start command: no kind name, the program it runs.
    static LlmError not_logged_in_command(std::string program) {
        return LlmError(Kind::not_logged_in, std::move(program));
    }
    static LlmError tool_failed(std::string message, std::string_view tool) {
        LlmError e(Kind::tool_failed, std::move(message));
        e.m_tool = tool;
        return e;
    }

    Kind kind() const { return m_kind; }
    // The Chinese display text shown to the user unchanged.
    std::string message() const;
    // not configured / cancelled / unavailable, as the application maps it.
    LlmErrorClass app_class() const;

    // HTTP status of a `provider` error (0 when none, and for other kinds).
    std::uint16_t status() const { return m_status; }
    // The owned payload text: base URL, model id, endpoint label, provider
    // detail or agent message; empty for kinds without one.
    const std::string& text() const { return m_text; }
    // Tool display name of the agent kinds; empty otherwise.
    std::string_view tool() const { return m_tool; }
    // Login command of `not_logged_in`; empty otherwise.
    std::string_view login() const {
        return m_kind == Kind::not_logged_in && m_tool.empty() ? std::string_view(m_text) : m_login;
    }

    friend bool operator==(const LlmError&, const LlmError&) = default;

private:
    explicit LlmError(Kind kind, std::string text = {}) : m_kind(kind), m_text(std::move(text)) {}

    Kind m_kind;
    std::uint16_t m_status = 0;
    std::string m_text;
    std::string_view m_tool;
    std::string_view m_login;
};

template <class T>
using Result = support::Result<T, LlmError>;

// Evaluates a Result expression; on failure returns its LlmError from the
// enclosing function, else yields the value. Not for coroutines.
#define LLM_TRY(...) SUPPORT_TRY_AS(::llm::LlmError, __VA_ARGS__)

// The stable name of a kind for logs ("missing_key", ...).
std::string_view kind_name(LlmErrorKind kind);

}  // namespace llm

namespace support::http {
struct Error;
}

// Turning a provider's failure into a kind. All pure functions; none fails.
namespace llm::error {

using llm::LlmError;

// White space runs collapsed to one blank, the key (6 bytes or more) masked
// as "***", a web page replaced by a fixed sentence, at most 200 characters
// followed by "…".
std::string clean_detail(std::string_view text, std::optional<std::string_view> key);

// Host (lower case, IPv6 in brackets) and ":port" when the URL names one; the
// text unchanged when it does not parse.
std::string endpoint_label(std::string_view base_url);

// `local_server_down` for a base URL on this machine, else `unreachable`.
LlmError connect_failed(std::string_view base_url);

// A failed reply: its status and body, the configured model id and key.
LlmError from_status(std::uint16_t status, std::string_view body, std::string_view model,
                     std::optional<std::string_view> key);

// A provider error reply without a usable HTTP status, e.g. an error event
// inside a stream: the message and the provider's error code.
struct ProviderReply {
    std::string message;
    std::uint16_t status = 0;
    std::optional<std::string> code;
};
LlmError from_reply(const ProviderReply& reply, std::string_view model, std::optional<std::string_view> key);

// A failure of the HTTP client itself, by libcurl's codes: the request could
// not be built -> invalid key (in practice a key a header cannot carry); name
// lookup, proxy or connect failure (also by time-out) -> connect failed;
// time-out after connecting -> `timeout`; anything else -> connection lost.
LlmError from_http(const support::http::Error& failure, std::string_view base_url);

// A reply that could not be decoded (bad JSON or an unexpected shape).
LlmError undecodable(std::string_view description, std::optional<std::string_view> key);

}  // namespace llm::error
