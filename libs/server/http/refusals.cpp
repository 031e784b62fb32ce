/*
 * Limits how often refusals reach the log: refused() asks note() whether a line is due and, only
 * then, writes it with the count, after note() has released the mutex.
 */
#include "server/http/refusals.h"

#include <string>
#include <string_view>
#include <utility>

#include "app/log.h"

namespace server::http {

namespace {

std::string_view message_of(Refusal kind) {
    switch (kind) {
        case Refusal::head: return "已拒绝无效的请求头";
        case Refusal::body: return "已拒绝过大或不完整的请求体";
        case Refusal::relay_key: return "已拒绝未知的工具运行";
        case Refusal::connections: return "连接过多，已关闭未验证的连接";
    }
    return "";
}

}  // namespace

std::uint64_t RefusalLog::note(Refusal kind, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    Kind& k = m_kinds[static_cast<std::size_t>(kind)];
    ++k.held;
    // `written` makes a kind's first refusal due whatever the clock reads. With a one-minute
    // interval, refusals at 0 s, 10 s, 59 s and 60 s return 1, 0, 0 and 3.
    if (k.written && now - k.last < m_every) return 0;
    k.written = true;
    k.last = now;
    return std::exchange(k.held, 0);
}

void RefusalLog::refused(Refusal kind) {
    const std::uint64_t count = note(kind, Clock::now());
    if (count == 0) return;
    app::log::warn("kelvary_server::http", message_of(kind),
                   {{"count", std::to_string(count)}});
}

}  // namespace server::http
