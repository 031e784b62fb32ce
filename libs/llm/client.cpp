/*
 * Answers model requests either over a streaming HTTP API or through an installed agent program,
 * and fetches lists of models. `run` checks the settings first; HTTP requests then go through
 * `attempts`, which repeats `once` or `tool_loop` as long as a failure can be mended. Both send
 * through `turn`, where a `Reception` decodes the stream and gathers the reply while an `Attempt`
 * passes text on to the caller. What a provider refuses is remembered in `m_adjustments`, guarded
 * by `m_mutex`, and `outgoing` applies it when the next request is built. An attempt that has
 * already shown output to the caller is not repeated.
 */
#include "llm/client.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/agent.h"
#include "llm/anthropic.h"
#include "llm/effort.h"
#include "llm/loopback.h"
#include "llm/log.h"
#include "llm/openai.h"
#include "llm/presets.h"
#include "llm/reply.h"
#include "llm/stream.h"
#include "domain/text/utf8.h"
#include "support/http/url.h"

namespace llm::client {
namespace {

using namespace std::chrono_literals;

// Retries after the first try, so three tries at most; rounds repeated because `adjust` changed
// something are not counted.
constexpr int max_retries = 2;
// Doubles with each retry: 2 s, then 4 s.
constexpr auto first_retry_wait = 2s;
// A wait above this ends the retries instead of being shortened. Doubling from 2 s passes it at
// the fifth wait (32 s), so with two retries `max_retries` ends the loop first.
constexpr auto longest_retry_wait = 30s;
constexpr std::uint64_t anthropic_initial_cap = 32768;
// An error reply's body is read up to this size; the rest is dropped.
constexpr std::size_t error_body_limit = 1 << 20;

// The view points into `c`, so the config must outlive it. A key that is set but empty gives an
// empty view, not none.
std::optional<std::string_view> key_of(const Config& c) {
    if (!c.key) return std::nullopt;
    return std::string_view(*c.key);
}

bool is_openai(const Config& c) { return c.protocol == LlmProtocol::openai; }

// Failures that the same request may get past a little later; any other kind goes back to the
// caller without waiting.
bool retryable(const LlmError& e) {
    using K = LlmErrorKind;
    return e.kind() == K::rate_limited || e.kind() == K::timeout || e.kind() == K::connection_lost ||
           e.kind() == K::overloaded;
}

// True means the wait ended through cancellation, which is how `attempts` reads the result.
bool default_wait(std::chrono::milliseconds duration, const support::CancelToken& cancel) {
    return cancel.wait_for(duration);
}

}  // namespace

// ---- creation ---------------------------------------------------------------

Client::Client(Config config, Environment environment, support::http::Client http)
    : m_config(std::move(config)), m_env(std::move(environment)), m_http(std::move(http)) {
    // `attempts` calls `wait` without testing it, so it must be filled here.
    if (!m_env.wait) m_env.wait = default_wait;
    // The Anthropic Messages API requires a token limit in every request, so this protocol starts
    // out with a cap.
    if (m_config.protocol == LlmProtocol::anthropic) m_adjustments.output_cap = anthropic_initial_cap;
}

Result<std::shared_ptr<Client>> Client::create(Config config, Environment environment) {
    if (!config.cli) {
        const std::string_view trimmed = domain::text::trim(config.base_url);
        const bool scheme_ok = trimmed.starts_with("http://") || trimmed.starts_with("https://");
        if (!scheme_ok || !support::http::parse_url(trimmed)) return std::unexpected(LlmError::bad_base_url(config.base_url));
    }
    support::http::Options options;
    options.connect_timeout = environment.connect_timeout;
    // The same limit is applied a second time to decoded events, in `Reception::stream`.
    options.idle_timeout = environment.idle_timeout;
    options.redirects = support::http::Redirects::same_host;
    options.max_redirects = 5;
    return std::shared_ptr<Client>(new Client(std::move(config), std::move(environment), support::http::Client(options)));
}

// A missing or empty key is an error only for the Anthropic protocol or a preset that has a
// `key_url`. Other OpenAI-style endpoints, such as a server on the user's own machine, may run
// without one.
Result<void> Client::check_key() const {
    if (m_config.key && !m_config.key->empty()) return {};
    const auto* preset = presets::by_base_url(m_config.base_url);
    if ((preset && preset->key_url) || m_config.protocol == LlmProtocol::anthropic) {
        return std::unexpected(LlmError::missing_key());
    }
    return {};
}

// False for agent programs. For HTTP it turns false once `provider_error` has recognised a refusal
// of tools.
bool Client::supports_tools() const {
    if (m_config.cli) return false;
    std::lock_guard lock(m_mutex);
    return m_adjustments.tools_accepted;
}

// Returns a copy taken under the lock, so the caller sees one consistent state while other calls
// go on learning.
Adjustments Client::adjustments() const {
    std::lock_guard lock(m_mutex);
    return m_adjustments;
}

// True only when the cap really changed, which tells the caller that asking again can give a
// different result. Agent programs and local servers are left as they are.
bool Client::raise_output_limit() {
    const bool siliconflow = presets::provider_of_host(provider::host(m_config.base_url)) == "siliconflow";
    const std::uint64_t target = siliconflow ? 16384 : 131072;
    if (m_config.cli || local::is_local(m_config.base_url)) return false;
    std::lock_guard lock(m_mutex);
    // A cap that `adjust` set after a refusal stays: raising it again would only bring the same
    // refusal back.
    if (m_adjustments.output_cap == target || m_adjustments.cap_fixed) return false;
    m_adjustments.output_cap = target;
    return true;
}

// ---- learning from refusals -----------------------------------------------

LlmError Client::provider_error(LlmError classified, bool tools_sent) {
    // Only a 400 or 422 to a request that carried tools can count as a refusal of tools; without
    // the `tools_sent` test, an unrelated error that mentions a "function" would switch tools off
    // for good. Every other error passes through unchanged.
    if (classified.kind() == LlmErrorKind::provider && (classified.status() == 400 || classified.status() == 422) &&
        tools_sent) {
        const std::string lower = domain::text::to_lower_ascii(classified.text());
        if (lower.find("tool") != std::string::npos || lower.find("function") != std::string::npos) {
            log::info("模型不接受工具调用，此后不再尝试");
            std::lock_guard lock(m_mutex);
            m_adjustments.tools_accepted = false;
            return LlmError::tools_unsupported();
        }
    }
    return classified;
}

// Looks in the text of a 400 or 422 for the setting the provider objected to and changes that one;
// true means the request is worth sending again. Each change can only go one way: a switch goes
// off, or the cap falls and finally disappears. This is what ends the loop in `attempts`, which
// does not count these rounds.
bool Client::adjust(const LlmError& error) {
    if (error.kind() != LlmErrorKind::provider || (error.status() != 400 && error.status() != 422)) return false;
    const std::string lower = domain::text::to_lower_ascii(error.text());
    const bool openai = is_openai(m_config);
    std::lock_guard lock(m_mutex);
    auto& a = m_adjustments;
    // One setting is changed per call, in this order. A text naming both temperature and
    // max_tokens drops the temperature first; the cap changes only if the next refusal names it
    // again.
    if (a.temperature_accepted && openai && lower.find("temperature") != std::string::npos) {
        log::info("模型不接受 temperature，此后不再发送");
        a.temperature_accepted = false;
        return true;
    }
    // Hosts whose switch is `reasoning_level` are left out, so there a text that mentions thinking
    // goes on to the cap test.
    if (a.thinking_accepted && openai && provider::thinking_switch(m_config.base_url) != provider::ThinkingSwitch::reasoning_level &&
        lower.find("thinking") != std::string::npos) {
        log::info("模型不接受思考开关，此后不再发送");
        a.thinking_accepted = false;
        return true;
    }
    // Without a cap there is nothing to lower, and the error goes back to the caller.
    if (a.output_cap && openai &&
        (lower.find("max_tokens") != std::string::npos || lower.find("max tokens") != std::string::npos ||
         lower.find("max_completion_tokens") != std::string::npos)) {
        const auto limit = provider::output_limit(error.text());
        const std::uint64_t current = *a.output_cap;
        // With a cap of 131072, a stated limit of 65536 becomes the new cap. If the text gives no
        // limit, or one below 256 or not under the current cap, the cap drops to 8192. If it was
        // already 8192 or less, it is removed altogether.
        if (limit && *limit >= 256 && *limit < current) {
            a.output_cap = *limit;
        } else if (current > 8192) {
            a.output_cap = 8192;
        } else {
            a.output_cap.reset();
        }
        // From here on `raise_output_limit` leaves the cap alone.
        a.cap_fixed = true;
        log::info("服务商不接受当前的输出上限，已调整",
                  {{"limit", a.output_cap ? std::to_string(*a.output_cap) : std::string("none")}});
        return true;
    }
    return false;
}

// ---- running ----------------------------------------------------------------

struct Client::Attempt {
    // One reader serves a whole attempt, including every turn of a tool loop. A new attempt gets a
    // new one, so text from a failed try cannot slip into the next answer.
    stream::Reader reader;
    bool streamed = false;  // output reached the caller in this attempt

    // Text and reasoning go on to the caller as they come; other items are
    // the caller's business.
    Result<void> pass_on(const wire::Item& item, const DeltaSink& sink) {
        if (const auto* t = std::get_if<wire::item::Text>(&item)) {
            // Set before the push, so the attempt counts as streamed even when the push itself
            // fails.
            streamed = true;
            return reader.push(t->text, {}, sink);
        }
        if (const auto* r = std::get_if<wire::item::Reasoning>(&item)) {
            streamed = true;
            return reader.push({}, r->text, sink);
        }
        return {};
    }
};

// The reply as gathered from its stream.
struct Client::TurnEnd : reply::Gathered {};

// The model, the key and cancellation are checked before anything is sent or started, so a faulty
// setup fails without network traffic.
Result<std::string> Client::run(const Request& request, const DeltaSink& on_delta, const Tools* tools,
                                const support::CancelToken& cancel) {
    const std::string model(domain::text::trim(m_config.model));
    if (model.empty()) return std::unexpected(LlmError::no_model());
    if (!m_config.cli) {
        if (auto key = check_key(); !key) return std::unexpected(key.error());
    }
    if (cancel.cancelled()) return std::unexpected(LlmError::cancelled());
    Result<std::string> result;
    if (m_config.cli) {
        // Agent programs are run once, without the retries of `attempts`. When tools are given,
        // their event sink takes the place of `on_delta`.
        const DeltaSink& sink = tools ? tools->on_event : on_delta;
        // An `agent_run` in the environment replaces the real program start.
        result = m_env.agent_run ? m_env.agent_run(m_config, model, request, sink, cancel)
                                 : cli::complete(*m_config.cli, m_config.command, model, request, sink, cancel,
                                                 {.idle_limit = m_env.agent_idle_limit,
                                                  .setup_limit = m_env.agent_setup_limit});
    } else {
        result = attempts(request, on_delta, tools, cancel);
    }
    // Cancellation wins over whatever came back, be it a finished answer or an error the
    // cancellation itself caused.
    if (cancel.cancelled()) return std::unexpected(LlmError::cancelled());
    return result;
}

// Repeats the request for two reasons: at once when `adjust` changed a setting, or after a wait
// when the failure looks temporary. Success, cancellation and any other error end the loop.
Result<std::string> Client::attempts(const Request& request, const DeltaSink& on_delta_given, const Tools* tools_given,
                                     const support::CancelToken& cancel) {
    // Callers may pass no sink at all.
    const DeltaSink on_delta = on_delta_given ? on_delta_given : DeltaSink([](Delta) {});
    // The caller's tools are copied so that a missing event sink can be replaced by an empty one;
    // the code below calls the sink without testing it.
    std::optional<Tools> with_sink;
    if (tools_given) {
        with_sink = *tools_given;
        if (!with_sink->on_event) with_sink->on_event = [](Delta) {};
    }
    const Tools* tools = with_sink ? &*with_sink : nullptr;
    int retries = 0;
    for (;;) {
        Attempt attempt;
        auto result = tools ? tool_loop(request, *tools, attempt, cancel) : once(request, on_delta, attempt, cancel);
        if (result) return result;
        const LlmError& error = result.error();
        if (error.kind() == LlmErrorKind::cancelled) return result;
        // The next round builds its request anew through `outgoing` and so picks up the change.
        // Once output has been shown, a repeat would give the caller the same text twice.
        if (!attempt.streamed && adjust(error)) continue;
        // `retries` is 0 before the first repeat, giving 2000 ms, and 1 before the second, giving
        // 4000 ms.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(first_retry_wait) * (1 << retries);
        if (attempt.streamed || retries >= max_retries || !retryable(error) || wait > longest_retry_wait) return result;
        ++retries;
        log::info("大模型暂时不可用，稍后重试",
                  {{"attempt", std::to_string(retries)}, {"wait", std::to_string(wait.count() / 1000)}});
        // True from `wait` means cancelled, so no further request is sent.
        if (m_env.wait(wait, cancel)) return std::unexpected(LlmError::cancelled());
    }
}

Result<provider::Outgoing> Client::outgoing(const Request& request) {
    // Held while the request is built, so the cap and both switches come from the same state even
    // if another call is learning from a refusal.
    std::lock_guard lock(m_mutex);
    auto out = provider::Outgoing::create(request, m_config.protocol, m_config.base_url, m_adjustments.output_cap,
                                          m_adjustments.thinking_accepted);
    // The temperature comes from the request itself, so a refused one is removed afterwards.
    if (out && !m_adjustments.temperature_accepted) out->temperature.reset();
    return out;
}

namespace {

// The HTTP request that asks for one streamed reply.
support::http::Request reply_request(const Config& config, const wire::Settings& settings) {
    const bool anthropic = config.protocol == LlmProtocol::anthropic;
    const auto key = key_of(config);
    support::http::Request http;
    http.method = support::http::Method::post;
    http.url = anthropic ? anthropic::messages_url(config.base_url) : openai::api_base(config.base_url) + "/chat/completions";
    http.headers = anthropic ? anthropic::headers(key) : openai::headers(key);
    http.body = anthropic ? anthropic::body(settings) : openai::body(settings);
    return http;
}

// Status 0, meaning no head has arrived, does not count as success.
bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

// One reply as it arrives: the head's status, then either an error body or
// the event stream, whose items are gathered and handed on. The body callback
// stops the transfer by returning false after setting `m_failed`.
class Client::Reception {
public:
    // Holds references to the client and the handler, and a view of the client's key; all of them
    // must outlive the transfer.
    Reception(Client& client, const ItemHandler& on_item, bool tools_sent)
        : m_client(client),
          m_on_item(on_item),
          m_tools_sent(tools_sent),
          m_key(key_of(client.m_config)),
          m_events(client.m_config.protocol == LlmProtocol::anthropic) {}

    // Must run before `body`, which uses the status to choose between error text and event stream.
    bool head(const support::http::ResponseHead& head) {
        m_status = head.status;
        if (auto ct = head.header("content-type")) m_content_type = std::string(*ct);
        return true;
    }

    bool body(std::string_view piece) {
        // Lets `outcome` tell a reply with unreadable content from one that brought nothing.
        m_any_bytes = m_any_bytes || !piece.empty();
        if (!success(m_status)) return keep_error_body(piece);
        return stream(piece);
    }

    // What the transfer amounts to once it has ended.
    Result<TurnEnd> outcome(const support::http::Result<support::http::ResponseHead>& sent) {
        // Comes first because stopping the transfer from the body callback may also show up as an
        // error in `sent`, while the real reason is kept here.
        if (m_failed) return std::unexpected(std::move(*m_failed));
        const auto& config = m_client.m_config;
        if (!sent) {
            if (sent.error().kind == support::http::ErrorKind::cancelled) return std::unexpected(LlmError::cancelled());
            if (success(m_status) && sent.error().kind == support::http::ErrorKind::timeout) {
                return std::unexpected(LlmError::timeout());
            }
            // A failed reply whose body broke off is still judged by its status.
            if (m_status == 0 || success(m_status)) {
                const auto failure = error::from_http(sent.error(), config.base_url);
                return std::unexpected(m_client.provider_error(failure, m_tools_sent));
            }
        }
        if (!success(m_status)) {
            const auto body = models::decode_body(m_error_body, m_content_type);
            // Clamped before narrowing to 16 bits, where 65536 would otherwise wrap to 0.
            const auto status = static_cast<std::uint16_t>(std::clamp(m_status, 0, 65535));
            return std::unexpected(
                m_client.provider_error(error::from_status(status, body, config.model, m_key), m_tools_sent));
        }
        // The transfer finished but the stream never announced its end. An empty body also ends up
        // here and counts as a lost connection, which `attempts` may retry.
        if (!m_gatherer.gathered().ended) {
            // Bytes that held no event at all are not a stream of this protocol.
            if (!m_any_event && m_any_bytes) {
                return std::unexpected(error::undecodable("the reply is not an event stream", m_key));
            }
            return std::unexpected(LlmError::connection_lost());
        }
        TurnEnd end;
        static_cast<reply::Gathered&>(end) = m_gatherer.take_gathered();
        return end;
    }

private:
    // Enough of an error body to classify it; the rest is not waited for.
    bool keep_error_body(std::string_view piece) {
        // The stored size never exceeds the limit, so the subtraction cannot wrap. With 1048000
        // bytes held and 1000 arriving, 576 are kept. Returning false then ends the transfer
        // without setting `m_failed`, so `outcome` still judges the reply by its status.
        m_error_body.append(piece.substr(0, error_body_limit - m_error_body.size()));
        return m_error_body.size() < error_body_limit;
    }

    bool stop(LlmError error) {
        m_failed = std::move(error);
        return false;
    }

    bool stream(std::string_view piece) {
        // Pieces need not line up with events: one piece may complete several or none.
        auto events = m_events.push(piece);
        if (!events) return stop(error::undecodable(events.error(), m_key));
        // The idle limit is on events: comments alone (keep-alive pings) do
        // not keep a reply alive that never says anything.
        const auto now = std::chrono::steady_clock::now();
        const auto idle_limit = m_client.m_env.idle_timeout;
        if (!events->empty()) {
            // The clock starts when the object is made, so the wait for the first event counts
            // too. This test runs only when bytes arrive; complete silence is left to the HTTP
            // client's own idle timeout. A limit of zero switches the test off.
            m_last_event = now;
        } else if (idle_limit.count() > 0 && now - m_last_event >= idle_limit) {
            return stop(LlmError::timeout());
        }
        for (const auto& event : *events) {
            m_any_event = true;
            auto items = m_events.decode(event);
            if (!items) return stop(error::undecodable(items.error(), m_key));
            for (const auto& item : *items) {
                if (auto taken = take(item); !taken) return stop(std::move(taken.error()));
            }
        }
        return true;
    }

    // Gathers one item into the reply, then hands it on.
    Result<void> take(const wire::Item& item) {
        // A provider can report an error inside a stream that began with a good status. It goes
        // through `provider_error` like any other, so a refusal of tools can be recognised here as
        // well.
        if (const auto* f = std::get_if<wire::item::Failure>(&item)) {
            return std::unexpected(m_client.provider_error(
                error::from_reply({f->message, 0, f->code}, m_client.m_config.model, m_key), m_tools_sent));
        }
        // Items for which the gatherer answers false are not handed to the caller.
        if (!m_gatherer.take(item)) return {};
        return m_on_item(item);
    }

    Client& m_client;
    const ItemHandler& m_on_item;
    const bool m_tools_sent;
    const std::optional<std::string_view> m_key;

    int m_status = 0;
    std::optional<std::string> m_content_type;
    std::string m_error_body;
    reply::Events m_events;
    reply::Gatherer m_gatherer;
    std::chrono::steady_clock::time_point m_last_event = std::chrono::steady_clock::now();
    std::optional<LlmError> m_failed;
    bool m_any_event = false;
    bool m_any_bytes = false;
};

// Sends one request and receives one reply. `sent` only tells how the transfer ended; `outcome`
// combines it with what the callbacks collected.
Result<Client::TurnEnd> Client::turn(const wire::Settings& settings, const ItemHandler& on_item, bool tools_sent,
                                     const support::CancelToken& cancel) {
    Reception reception(*this, on_item, tools_sent);
    const auto on_head = [&](const support::http::ResponseHead& head) { return reception.head(head); };
    const auto on_body = [&](std::string_view piece) { return reception.body(piece); };
    const auto sent = m_http.stream(reply_request(m_config, settings), on_head, on_body, &cancel);
    return reception.outcome(sent);
}

namespace {

// A missing finish reason equals neither value and passes. A reply cut at the token limit is an
// error even though its text may already have been streamed.
Result<void> check_finish(const std::optional<wire::Finish>& finish) {
    if (finish == wire::Finish::length) return std::unexpected(LlmError::output_truncated());
    if (finish == wire::Finish::content_filter) return std::unexpected(LlmError::refused());
    return {};
}

// A different model is only worth a warning, and a provider that names none is passed over in
// silence.
void log_served(std::string_view configured, const std::optional<std::string>& served) {
    if (served && !models::same_model(configured, *served)) {
        log::warn("服务商实际使用的模型与设置不一致", {{"requested", std::string(configured)}, {"served", *served}});
    }
}

// A reply that ended: the model it came from noted, and a cut or refused
// one turned into its error.
Result<void> settle(const std::string& model, const std::optional<std::string>& served,
                    const std::optional<wire::Finish>& finish) {
    // Logged before the check, so the model is noted for cut and refused replies too.
    log_served(model, served);
    return check_finish(finish);
}

}  // namespace

// Handles a request without tools: one turn whose text is streamed to `sink` and also returned
// whole.
Result<std::string> Client::once(const Request& request, const DeltaSink& sink, Attempt& attempt,
                                 const support::CancelToken& cancel) {
    auto out = LLM_TRY(outgoing(request));
    const std::string model(domain::text::trim(m_config.model));
    const auto settings = out.settings(model);
    const ItemHandler on_item = [&](const wire::Item& item) { return attempt.pass_on(item, sink); };
    // `false` says that no tools were sent, so an error here cannot switch them off for the
    // client.
    auto end = LLM_TRY(turn(settings, on_item, false, cancel));
    // Flushed before the finish is judged, so the caller gets the last held-back text even when
    // the reply turns out to be cut.
    attempt.reader.flush(sink);
    LLM_TRY(settle(model, end.served, end.finish));
    std::string answer = std::move(attempt.reader).into_answer();
    if (answer.empty()) return std::unexpected(LlmError::empty());
    return answer;
}

// Sends the conversation, runs the tools the model calls, appends their results and sends it
// again, until a reply calls no tool or `max_turns` is used up.
Result<std::string> Client::tool_loop(const Request& request, const Tools& tools, Attempt& attempt,
                                      const support::CancelToken& cancel) {
    auto out = LLM_TRY(outgoing(request));
    for (const auto& tool : request.tools)
        if (tool.name.empty()) return std::unexpected(LlmError::tools_unsupported());
    const std::string model(domain::text::trim(m_config.model));
    const DeltaSink& sink = tools.on_event;
    auto settings = out.settings(model);
    settings.tools = request.tools;

    const ItemHandler on_item = [&](const wire::Item& item) -> Result<void> {
        if (std::holds_alternative<wire::item::ToolStart>(item)) {
            // Marking the attempt here keeps `attempts` from starting the loop over once a call
            // has begun, which could run the same tools twice.
            attempt.streamed = true;
            // Text still held by the reader has to reach the caller before the notice that a tool
            // started.
            attempt.reader.flush(sink);
            sink(delta::ToolStarted{});
            return {};
        }
        return attempt.pass_on(item, sink);
    };

    // Stays true unless a reply without calls ends the loop. With `max_turns` 2 and calls in both
    // replies, a third request follows with calls forbidden; with 0, that last request is the only
    // one.
    bool limit_reached = true;
    for (std::uint32_t turn_no = 0; turn_no < tools.max_turns; ++turn_no) {
        auto end = LLM_TRY(turn(settings, on_item, true, cancel));
        LLM_TRY(settle(model, end.served, end.finish));
        if (end.calls.empty()) {
            limit_reached = false;
            break;
        }
        // The model's own turn must precede the results that answer it. Thinking goes back with
        // its signature because the Anthropic API expects signed thinking to be returned unchanged
        // alongside tool calls.
        wire::Turn assistant;
        assistant.role = wire::Turn::Role::assistant;
        assistant.text = end.text;
        assistant.thinking = end.thinking;
        assistant.thinking_signature = end.signature;
        assistant.calls = end.calls;
        settings.turns.push_back(assistant);
        for (auto& call : end.calls) {
            // The runner only ever sees names the request offered. Any other name ends the reply
            // with status 0, which neither `adjust` nor the retry test accepts, so it is not
            // repeated.
            const bool offered = std::any_of(request.tools.begin(), request.tools.end(),
                                             [&](const auto& d) { return d.name == call.name; });
            if (!offered) return std::unexpected(LlmError::provider(0, fmt::format("模型调用了未提供的工具：{}", call.name)));
            // Missing arguments and arguments that are not valid JSON both become an empty object,
            // so the runner gets a parsed value in either case and has to check the fields itself.
            auto args = domain::json::parse_value(call.arguments.empty() ? "{}" : call.arguments);
            const domain::json::Value arguments = args ? std::move(*args) : domain::json::Value::object();
            std::string result = tools.runner ? tools.runner(call.name, arguments) : std::string();
            sink(delta::ToolFinished{});
            wire::Turn reply;
            reply.role = wire::Turn::Role::tool;
            // The id ties the result to its call, which matters when one reply makes several
            // calls.
            reply.call_id = call.id;
            reply.call_name = call.name;
            reply.text = std::move(result);
            settings.turns.push_back(std::move(reply));
            // Tested after each call, so if the user cancels during the first of three, the other
            // two are not run.
            if (cancel.cancelled()) return std::unexpected(LlmError::cancelled());
        }
    }
    if (limit_reached) {
        // The model kept calling tools: one more answer, tools shown but not callable.
        settings.tool_choice_none = true;
        // Any calls in this last reply are ignored; only its text counts.
        auto end = LLM_TRY(turn(settings, on_item, true, cancel));
        LLM_TRY(settle(model, end.served, end.finish));
    }
    attempt.reader.flush(sink);
    std::string answer = std::move(attempt.reader).into_answer();
    if (answer.empty()) return std::unexpected(LlmError::empty());
    return answer;
}

// ---- model lists --------------------------------------------------------------

Result<std::vector<models::Model>> Client::list_models(const support::CancelToken* cancel) const {
    // Agent programs are asked through `agent_models` if the environment has it, otherwise through
    // the program itself.
    if (m_config.cli) {
        if (m_env.agent_models) return m_env.agent_models(m_config);
        return cli::list_models(*m_config.cli, m_config.command, cancel);
    }
    if (auto key = check_key(); !key) return std::unexpected(key.error());
    auto request = models::request(m_config);
    // Limits the whole transfer, unlike streamed replies, which may run on as long as events keep
    // coming.
    request.total_timeout = 20s;
    const auto key = key_of(m_config);
    std::string body;
    int status = 0;
    std::optional<std::string> content_type;
    const auto on_head = [&](const support::http::ResponseHead& head) {
        status = head.status;
        if (auto ct = head.header("content-type")) content_type = std::string(*ct);
        return true;
    };
    const auto on_body = [&](std::string_view piece) {
        body.append(piece);
        return true;
    };
    auto sent = m_http.stream(request, on_head, on_body, cancel);
    if (!sent) {
        // A body that broke off after the head counts as empty.
        if (status == 0) return std::unexpected(error::from_http(sent.error(), m_config.base_url));
        if (sent.error().kind == support::http::ErrorKind::cancelled) return std::unexpected(LlmError::cancelled());
        // The partial text is dropped but the status still counts, so a broken-off 401 is reported
        // as a 401.
        body.clear();
    }
    const std::string text = models::decode_body(body, content_type);
    if (status < 200 || status > 299) {
        return std::unexpected(
            error::from_status(static_cast<std::uint16_t>(std::clamp(status, 0, 65535)), text, m_config.model, key));
    }
    auto parsed = domain::json::parse_value(text);
    // Tested from left to right: "data" is read only once the value is known to be an object that
    // contains it.
    if (!parsed || !parsed->is_object() || !parsed->contains("data") || !(*parsed)["data"].is_array()) {
        return std::unexpected(LlmError::not_llm_endpoint());
    }
    const auto fallback = effort::assumed(m_config.protocol, m_config.base_url);
    std::vector<models::Model> list;
    for (const auto& element : (*parsed)["data"]) {
        // Elements that `models::entry` cannot use are skipped and do not spoil the rest of the
        // list.
        if (auto model = models::entry(element, fallback)) list.push_back(std::move(*model));
    }
    // `std::unique` removes only neighbours, so the list has to be sorted first. The stable sort
    // keeps the provider's order among equal ids: for b, a, b the result is a, b with the details
    // of the first b.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id == b.id; }), list.end());
    return list;
}

}  // namespace llm::client
