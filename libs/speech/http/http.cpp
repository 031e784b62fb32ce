/*
 * Builds an HTTP client on first use and hands the same shared pointer to later callers, without a
 * lock. Requests get their User-Agent from prepare, and a failed exchange is reduced to a short
 * text for the user. The atomic pointer is the state threads share; destruction empties it and
 * leaves the release to another thread.
 */
#include "speech/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "domain/text/utf8.h"

namespace speech::http {

namespace {

std::atomic<std::size_t> g_release_threads{0};

std::expected<std::shared_ptr<const Client>, std::string> build_client(const support::http::Options& options) {
    return std::make_shared<const Client>(options);
}

bool is_user_agent(const support::http::Header& header) {
    return domain::text::equals_ignoring_ascii_case(header.name, "user-agent");
}

}  // namespace

Http::Http(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout)
    : Http(connect_timeout, timeout, &build_client) {}

Http::Http(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout, Builder builder)
    : m_connect_timeout(connect_timeout), m_timeout(timeout), m_builder(std::move(builder)) {}

Http::~Http() {
    auto client = m_client.exchange(nullptr);
    if (!client) return;
    // Whatever releasing a client costs is not paid by the thread dropping
    // its holder. std::thread throwing here ends the program: a fatal fault.
    g_release_threads.fetch_add(1, std::memory_order_relaxed);
    // The capture takes over this holder's reference; callers that still hold the client keep it
    // alive past the reset.
    std::thread([c = std::move(client)]() mutable { c.reset(); }).detach();
}

Result<std::shared_ptr<const Client>> Http::client() const {
    if (auto built = m_client.load()) return built;
    support::http::Options options;
    options.connect_timeout = m_connect_timeout;
    // An idle limit, not a total one, so a long download may run on while bytes keep arriving.
    options.idle_timeout = m_timeout;
    options.redirects = support::http::Redirects::any;
    options.max_redirects = 10;
    auto made = m_builder(options);
    if (!made) return std::unexpected(SpeechError::invalid("网络组件初始化失败：" + made.error()));
    std::shared_ptr<const Client> expected;
    // Several threads may each have built a client by now. The exchange succeeds only while
    // m_client is still null; otherwise it loads the installed client into expected.
    if (m_client.compare_exchange_strong(expected, *made)) return std::move(*made);
    return expected;  // another thread installed its client first; ours is dropped
}

support::http::Request Http::prepare(support::http::Request request) {
    if (std::ranges::none_of(request.headers, is_user_agent))
        request.headers.push_back({"User-Agent", std::string(user_agent)});
    return request;
}

std::string network_message(const support::http::Error& error) {
    using support::http::ErrorKind;
    // Tested before connect_failed, so that a connection attempt curl ended with a time-out reads
    // as a time-out.
    if (error.kind == ErrorKind::timeout || error.curl_code == CURLE_OPERATION_TIMEDOUT) return "网络超时";
    if (error.kind == ErrorKind::connect_failed) return "无法连接服务器";
    if (error.kind == ErrorKind::exhausted) return "本机资源不足：同时打开的文件过多";
    return "网络中断";
}

std::size_t release_threads_started() { return g_release_threads.load(std::memory_order_relaxed); }

}  // namespace speech::http
