/*
 * Checks the holder that builds an HTTP client when first asked, shares it among later callers and
 * lets go of it on a separate thread. The first tests hand it a builder that counts its calls and
 * can be made to fail, so that caching and retrying show up in a number. The later ones use the
 * default builder against local servers that answer, stall or hang up. `failure_text` turns a
 * status, a failed build or a network error into one string, so the tests can compare them alike.
 */
#include "speech/http/http.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/testing/http_server.h"

namespace http = speech::http;
using namespace std::chrono_literals;
using support::http::Method;
using support::http::Request;
using support::testing::closed_port;

namespace {

// A builder that counts its builds and fails while `failing` is set.
struct CountingBuilder {
    // The function returned by `builder` holds its own copies of these pointers, so the test can
    // read the count and switch the failure while the holder owns that function. They are atomic
    // because several threads may ask for a client at once.
    std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);

    http::Http::Builder builder() const {
        return [b = builds, f = failing](const support::http::Options& options)
                   -> std::expected<std::shared_ptr<const http::Client>, std::string> {
            ++*b;
            // The count has already gone up, so failed attempts are included in it.
            if (*f) return std::unexpected(std::string("out of handles"));
            return std::make_shared<const http::Client>(options);
        };
    }
};

std::string failure_text(const http::Http& h, const std::string& url) {
    auto client = h.client();
    if (!client) return client.error().display();
    auto reply = (*client)->send(http::Http::prepare({.method = Method::get, .url = url}));
    // Any reply at all counts as an exchange that worked, whatever its status.
    if (reply) return "status " + std::to_string(reply->status());
    return http::network_message(reply.error());
}

}  // namespace

TEST(SpeechHttp, TheClientIsBuiltOnceWithTheHoldersTimeOuts) {
    CountingBuilder counting;
    const http::Http h(10s, 60s, counting.builder());
    auto first = h.client();
    auto second = h.client();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(*counting.builds, 1);
    EXPECT_EQ((*first)->options().connect_timeout, 10s);
    EXPECT_EQ((*first)->options().idle_timeout, 60s);
}

TEST(SpeechHttp, AFailedBuildCachesNothing) {
    CountingBuilder counting;
    *counting.failing = true;
    const http::Http h(15s, 30s, counting.builder());
    auto failed = h.client();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), speech::ErrorKind::Invalid);
    EXPECT_EQ(failed.error().display(), "网络组件初始化失败：out of handles");
    *counting.failing = false;
    EXPECT_TRUE(h.client());
    // One failed build and one good one: the failure was not kept, so the next call tried again.
    EXPECT_EQ(*counting.builds, 2);
}

TEST(SpeechHttp, ConcurrentFirstCallsShareOneClient) {
    CountingBuilder counting;
    const http::Http h(15s, 30s, counting.builder());
    std::vector<const http::Client*> seen(8);
    {
        std::vector<std::jthread> threads;
        // Each thread writes only its own slot, and the threads are joined at the end of the
        // block, before the slots are read.
        for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = h.client()->get(); });
    }
    for (const auto* c : seen) EXPECT_EQ(c, seen.front());
}

TEST(SpeechHttp, ReleasingABuiltClientHappensOnAThreadOfItsOwn) {
    // The counter covers the whole process, and other tests may have raised it, so only the
    // difference counts.
    const std::size_t before = http::release_threads_started();
    { const http::Http unused(15s, 30s); }
    // A holder that was never asked for a client has nothing to release and starts no thread.
    EXPECT_EQ(http::release_threads_started(), before);

    std::weak_ptr<const http::Client> watch;
    {
        const http::Http h(15s, 30s);
        // Only a weak pointer is kept, so the test itself does not hold the client alive.
        watch = *h.client();
    }
    EXPECT_EQ(http::release_threads_started(), before + 1);
    // The client is released on another thread, so its end is awaited for up to 200 times 10 ms,
    // or 2 s.
    for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired());
}

TEST(SpeechHttp, RequestsCarryTheUserAgent) {
    support::testing::HttpServer server([](support::testing::Connection& c) { c.reply(200, "text/plain", "ok"); });
    const http::Http h(5s, 5s);
    EXPECT_EQ(failure_text(h, server.url("/a")), "status 200");
    // This request is prepared but never sent, so the server sees just one. The caller's own
    // header is recognised in any letter case, and no second one is added.
    auto request = http::Http::prepare({.method = Method::get, .url = server.url("/b"), .headers = {{"USER-AGENT", "own"}}});
    EXPECT_EQ(request.headers.size(), 1u);
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("user-agent"), "kelvary");
}

TEST(SpeechHttp, NetworkMessagesForFailedExchanges) {
    // The short idle limit of 300 ms runs out well before the stalling server's 5 s.
    const http::Http h(2s, 300ms);
    EXPECT_EQ(failure_text(h, "http://127.0.0.1:" + std::to_string(closed_port()) + "/"), "无法连接服务器");

    support::testing::HttpServer stalling([](support::testing::Connection& c) { c.wait_closed(5s); });
    EXPECT_EQ(failure_text(h, stalling.url("/")), "网络超时");

    support::testing::HttpServer hanging_up([](support::testing::Connection&) {});
    EXPECT_EQ(failure_text(h, hanging_up.url("/")), "网络中断");

    // A connection attempt that runs out of time is a time-out too.
    support::http::Error connect_timeout{.kind = support::http::ErrorKind::connect_failed,
                                         .curl_code = CURLE_OPERATION_TIMEDOUT};
    EXPECT_EQ(http::network_message(connect_timeout), "网络超时");
    EXPECT_EQ(http::network_message({.kind = support::http::ErrorKind::other}), "网络中断");
}
