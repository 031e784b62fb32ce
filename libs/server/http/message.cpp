/*
 * Turns method tokens into enum values and back, keeps header fields, splits a request target and
 * hands a late response from one thread to another. Header and target lookups return views into
 * the object's own strings, so a result lasts only while that object is left unchanged. The two
 * sides of a `Deferred` meet in one mutex-guarded state, and whichever of `complete` and
 * `on_complete` comes second calls the wake function.
 */
#include "server/http/message.h"

#include <array>
#include <mutex>

#include "domain/text/utf8.h"

namespace server::http {

namespace {

// Indexed by the value of `Method`, so the order must match the enum; `other` is 7, past the end,
// and gives "".
constexpr std::array<std::string_view, 7> method_names{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};


}  // namespace

std::string_view method_name(Method method) {
    const auto i = static_cast<std::size_t>(method);
    return i < method_names.size() ? method_names[i] : std::string_view{};
}

Method method_from(std::string_view token) {
    for (std::size_t i = 0; i < method_names.size(); ++i)
        if (method_names[i] == token) return static_cast<Method>(i);
    return Method::other;
}

void Headers::add(std::string_view name, std::string value) {
    m_fields.push_back({domain::text::to_lower_ascii(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
    // The new field goes to the end, not to the old one's place.
    std::erase_if(m_fields, [&](const Field& f) { return domain::text::equals_ignoring_ascii_case(f.name, name); });
    add(name, std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const Field& f : m_fields)
        if (domain::text::equals_ignoring_ascii_case(f.name, name)) return std::string_view(f.value);
    return std::nullopt;
}

std::string_view Request::path() const {
    std::string_view p = target;
    // "/a?b=1" gives "/a"; with no "?" the count is npos and the whole target stays.
    p = p.substr(0, p.find('?'));
    return p.empty() ? std::string_view("/") : p;
}

std::string_view Request::query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string_view{} : std::string_view(target).substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const Param& p : params)
        if (p.name == name) return std::string_view(p.value);
    return std::nullopt;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::with_body(unsigned status, std::string_view content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("content-type", std::string(content_type));
    r.body = std::move(body);
    return r;
}

struct Deferred::State {
    std::mutex mutex;
    std::optional<Response> response;
    // Stays true after `take`, so a late `complete` cannot put in a second response.
    bool completed = false;
    std::function<void()> wake;
};

Deferred::Deferred() : m_state(std::make_shared<State>()) {}

void Deferred::complete(Response response) const {
    std::function<void()> wake;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->completed) return;
        m_state->completed = true;
        m_state->response = std::move(response);
        // Moved out under the lock but called after it, so that `wake` may itself call `take`
        // without deadlock.
        wake = std::move(m_state->wake);
    }
    if (wake) wake();
}

void Deferred::on_complete(std::function<void()> wake) const {
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->completed) {
            m_state->wake = std::move(wake);
            return;
        }
    }
    wake();
}

std::optional<Response> Deferred::take() const {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->completed || !m_state->response) return std::nullopt;
    std::optional<Response> out = std::move(m_state->response);
    m_state->response.reset();
    return out;
}

}  // namespace server::http
