#pragma once

// The holder of the speech library's blocking HTTP client (model downloads,
// cloud recognition) and the short texts of failed exchanges.
//
//   http::Http http(15s, 30s);
//   auto client = http.client();               // built once, then shared
//   auto request = http::Http::prepare({...});  // adds the User-Agent
//   auto reply = (*client)->send(request, &cancel);
//   if (!reply) reason = http::network_message(reply.error());

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "speech/error.h"
#include "support/http/client.h"

namespace speech::http {

using Client = support::http::Client;

inline constexpr std::string_view user_agent = "kelvary";

class Http {
public:
    // Makes the client from its options; a failure's text goes after
    // "网络组件初始化失败：".
    using Builder = std::function<std::expected<std::shared_ptr<const Client>, std::string>(
        const support::http::Options&)>;

    // `connect_timeout` bounds establishing a connection; `timeout` bounds
    // the wait for the response head and again each read of the body.
    // Redirects are followed to any http/https address (up to 10), the
    // credentials staying with the first host: model files live behind the
    // hub's CDN.
    Http(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout);
    Http(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout, Builder builder);
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;
    // A built client is handed to a short-lived detached thread that releases
    // it; this thread does not wait. Nothing happens when none was built.
    ~Http();

    std::chrono::milliseconds connect_timeout() const { return m_connect_timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    // The shared client, built on the first call and kept. Safe from several
    // threads: the first completed build is installed, a losing build is
    // dropped. A failed build caches nothing: SpeechError::invalid(
    // "网络组件初始化失败：<reason>").
    Result<std::shared_ptr<const Client>> client() const;

    // `request` with the library's User-Agent, unless it names one.
    static support::http::Request prepare(support::http::Request request);

private:
    std::chrono::milliseconds m_connect_timeout;
    std::chrono::milliseconds m_timeout;
    Builder m_builder;
    mutable std::atomic<std::shared_ptr<const Client>> m_client;
};

// The text for a request that failed before a response arrived: a time-out
// (connecting or waiting) → "网络超时"; a connection that could not be made →
// "无法连接服务器"; anything else → "网络中断".
std::string network_message(const support::http::Error& error);

// How many release threads have been started in this process (diagnostics).
std::size_t release_threads_started();

}  // namespace speech::http
