/*
 * Performs HTTP requests with libcurl, one fresh transfer per hop, and follows redirects itself.
 * `Client::stream` sets up each hop and runs a polling loop; libcurl calls back into the header
 * and body functions, which share that hop's `Transfer` and pass the reply to the caller piece by
 * piece. When the loop ends, the flags left in `Transfer` and libcurl's result code are turned
 * into a next hop, an error or the final head. `Client::send` is the same path with the body
 * collected in memory.
 */
#include "support/http/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "support/http/url.h"
#include "support/http/text.h"

namespace support::http {
namespace {

using Clock = std::chrono::steady_clock;

// How often a running transfer looks at its cancel token and idle timer.
constexpr std::chrono::milliseconds poll_step{50};

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's global setup must be done before its other calls, and `call_once` makes simultaneous
// first requests wait for one setup.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error make_error(ErrorKind kind, std::string message, int curl_code = 0, int status = 0) {
    return Error{kind, curl_code, status, std::move(message)};
}

// One transfer (one hop of a request) and everything its callbacks touch.
struct Transfer {
    const BodyCallback* on_body = nullptr;
    const HeadCallback* on_head = nullptr;
    Redirects redirects = Redirects::none;
    bool may_follow = false;  // a redirect from this hop may still be followed
    std::string host;         // host of the address asked in this hop

    ResponseHead head;
    // Set only by the blank line that ends a header block with status 200 or above; still false at
    // the end, it means no full reply head came.
    bool head_done = false;
    bool following = false;  // this reply is a redirect being followed: drop its body
    std::string location;
    std::string next_url;  // where a followed redirect goes
    bool aborted = false;
    std::exception_ptr thrown;  // from a caller's callback; rethrown after cleanup
    // Starts at the hop's creation, so time spent connecting counts towards the idle limit too.
    Clock::time_point last_activity = Clock::now();
    int socket_errno = 0;  // why the last socket could not be made
};

// Opens the connection's socket as libcurl would, close-on-exec, and keeps
// the reason when none can be had: libcurl reports that as a failed connect.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) static_cast<Transfer*>(user)->socket_errno = errno;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Whether an errno says the process or the system ran out of descriptors or
// memory, rather than anything about the other side.
bool exhausted(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// A failure to reach the server may be this process having no descriptor
// left for the socket or the name lookup. Asked right after the failure.
bool out_of_descriptors(const Transfer& t) {
    // An errno kept by `open_socket` settles the question. Without one, a failed name lookup for
    // instance, a socket is opened as a probe: if that works, descriptors are not the problem.
    if (t.socket_errno != 0) return exhausted(t.socket_errno);
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        return false;
    }
    return exhausted(errno);
}

// Where a redirect goes, resolved against the address that sent it.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    // Setting a second URL on a handle that already holds one resolves it against the first: with
    // base path /a/b, a Location of c gives /a/c, while a full address replaces the base.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    // libcurl allocated `out`, so it is copied first and then released with `curl_free`.
    curl_free(out);
    return text;
}

// Headers that prove who the caller is: sent to the first host only.
bool is_credential(std::string_view name) {
    const std::string n = lower_ascii(name);
    return n == "authorization" || n == "proxy-authorization" || n == "cookie";
}

// Other 3xx replies, such as 304, are not followed and reach the caller as ordinary replies.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Hands a piece of the reply to the caller's callback from inside libcurl's
// C frames, which no exception may cross: false stops the transfer, when
// the callback declines or throws (what it threw is kept for the caller).
template <class Callback, class Piece>
bool hand_over(Transfer& t, const Callback& callback, const Piece& piece) {
    try {
        if (callback(piece)) return true;
    } catch (...) {
        // The exception is parked here and `Client::stream` throws it again once libcurl's frames
        // are off the stack.
        t.thrown = std::current_exception();
    }
    t.aborted = true;
    return false;
}

// libcurl calls this once per complete header line, including the status line and the blank line
// that ends a block. Returning anything other than `n` makes libcurl fail the transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = Clock::now();
    const std::string_view line(data, n);
    // Everything gathered from the earlier block is cleared, so headers of an interim reply do not
    // mix with those of the final one.
    if (line.starts_with("HTTP/")) {
        // A new header block (after 1xx replies or proxy CONNECT answers).
        t.head.headers.clear();
        t.location.clear();
        t.head.status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            int status = 0;
            // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and so
            // does "HTTP/2 404", which has no reason text.
            for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) status = status * 10 + (line[i] - '0');
            t.head.status = status;
        }
        return n;
    }
    const auto text = trim_line(line);
    if (text.empty()) {
        if (t.head.status < 200) return n;  // end of an interim block
        t.head_done = true;
        t.following = false;
        // Whether to follow is decided here, before any body arrives, because `on_body_data` needs
        // to know whether to drop it. A redirect that fails one of these tests, or one of those
        // below, is delivered to the caller like any other reply.
        if (t.may_follow && is_redirect(t.head.status) && !t.location.empty()) {
            const auto next = resolve(t.head.url, t.location);
            const auto next_url = next ? parse_url(*next) : std::nullopt;
            if (next_url && (next_url->scheme == "http" || next_url->scheme == "https") &&
                (t.redirects == Redirects::any || next_url->host == t.host)) {
                t.following = true;
                t.next_url = *next;
            }
        }
        // The caller's head callback runs only for a reply that is not followed, so it never sees
        // the head of a redirect being followed.
        if (!t.following && t.on_head && *t.on_head && !hand_over(t, *t.on_head, t.head)) return 0;
        return n;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return n;
    // Names are stored in lower case, which `ResponseHead::header` relies on.
    Header h{lower_ascii(trim_ows(text.substr(0, colon))), std::string(trim_ows(text.substr(colon + 1)))};
    if (h.name == "location") t.location = h.value;
    t.head.headers.push_back(std::move(h));
    return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = Clock::now();
    // The full count is reported as taken, so libcurl finishes the transfer normally while the
    // redirect's body is discarded.
    if (t.following) return n;
    if (t.on_body && *t.on_body && !hand_over(t, *t.on_body, std::string_view(data, n))) return 0;
    return n;
}

// The owner of the loop sets these; libcurl's progress callback reads them so
// that a transfer stuck inside libcurl still stops.
struct StopFlags {
    const CancelToken* cancel = nullptr;
    bool stop = false;
};

// A non-zero return makes libcurl end the transfer with `CURLE_ABORTED_BY_CALLBACK`.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& flags = *static_cast<StopFlags*>(user);
    if (flags.stop) return 1;
    if (flags.cancel && flags.cancel->cancelled()) return 1;
    return 0;
}

// libcurl leaves the connect time at zero until the connection to the host or proxy is made. If
// the time cannot be read, the transfer counts as not connected.
bool was_connected(CURL* easy) {
    curl_off_t connect_us = 0;
    if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us) != CURLE_OK) return false;
    return connect_us > 0;
}

// libcurl's codes sorted into what callers act on.
ErrorKind classify(CURLcode code, bool connected) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
            return ErrorKind::invalid_request;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return ErrorKind::connect_failed;
        case CURLE_OPERATION_TIMEDOUT:
            // The same libcurl code covers both phases: a limit reached while still connecting is
            // a failed connect, one reached later is a timeout.
            return connected ? ErrorKind::timeout : ErrorKind::connect_failed;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR:
        case CURLE_WEIRD_SERVER_REPLY:
            return ErrorKind::connection_lost;
        default:
            return ErrorKind::other;
    }
}

const char* method_name(Method m) {
    switch (m) {
        case Method::get: return "GET";
        case Method::post: return "POST";
        case Method::put: return "PUT";
        case Method::patch: return "PATCH";
        case Method::del: return "DELETE";
        case Method::head: return "HEAD";
    }
    return "GET";
}

}  // namespace

// The comparison is exact against lower-case names, so `name` must be given in lower case. Of
// repeated headers the first is returned, and the view is valid only as long as this head's
// headers are unchanged.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (h.name == name) return std::string_view(h.value);
    }
    return std::nullopt;
}

// The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
// before it. A line break inside a value would otherwise start a new header line in the request.
bool header_is_safe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// An HTTP error status is not an `Error` here: a 404 comes back as a `Response` with its body.
// When the transfer fails, the part of the body collected so far is dropped.
Result<Response> Client::send(const Request& request, const CancelToken* cancel) const {
    Response response;
    const BodyCallback collect = [&](std::string_view piece) {
        response.body.append(piece);
        return true;
    };
    auto head = stream(request, {}, collect, cancel);
    if (!head) return std::unexpected(std::move(head.error()));
    response.head = std::move(*head);
    return response;
}

Result<ResponseHead> Client::stream(const Request& request, const HeadCallback& on_head, const BodyCallback& on_body,
                                    const CancelToken* cancel) const {
    global_init();
    for (const auto& h : request.headers) {
        // A colon inside a name would move the point where the receiver splits name from value.
        if (h.name.empty() || !header_is_safe(h.name) || !header_is_safe(h.value) ||
            h.name.find(':') != std::string::npos) {
            return std::unexpected(make_error(ErrorKind::invalid_request, "header cannot carry this text"));
        }
    }
    // The request's own limit wins over the client's, and if neither is positive there is no
    // limit. `started` is taken once, outside the loop, so all hops share the one limit.
    const auto total = request.total_timeout.count() > 0 ? request.total_timeout : m_options.total_timeout;
    const auto started = Clock::now();

    std::string url = request.url;
    Method method = request.method;
    // POST, PUT and PATCH send a body even when it has no bytes, so that its length of 0 is
    // stated.
    bool send_body = !request.body.empty() || method == Method::post || method == Method::put || method == Method::patch;
    int hops = 0;
    std::string origin_host;

    for (;;) {
        if (cancel && cancel->cancelled()) return std::unexpected(make_error(ErrorKind::cancelled, "cancelled"));
        const auto parsed = parse_url(url);
        if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
            return std::unexpected(make_error(ErrorKind::invalid_request, "only http and https addresses are allowed"));
        }

        Easy easy(curl_easy_init());
        Multi multi(curl_multi_init());
        if (!easy || !multi) return std::unexpected(make_error(ErrorKind::other, "libcurl could not start a transfer"));
        CURL* h = easy.get();

        Transfer t;
        t.on_body = &on_body;
        t.on_head = &on_head;
        t.host = parsed->host;
        t.head.url = url;
        t.redirects = m_options.redirects;
        // With `max_redirects` at 3, the requests at hops 0, 1 and 2 may be followed; a redirect
        // answering hop 3 is returned to the caller as the reply.
        t.may_follow = m_options.redirects != Redirects::none && hops < m_options.max_redirects;
        if (hops == 0) origin_host = parsed->host;
        StopFlags flags{cancel, false};

        List headers;
        for (const auto& hd : request.headers) {
            // The comparison is with the first hop's host, not the previous one, so a chain that
            // returns to the first host sends these headers there again.
            if (parsed->host != origin_host && is_credential(hd.name)) continue;
            // libcurl takes "Name:" without a value as an order to leave that header out; "Name;"
            // is its form for sending a header with no value.
            const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
            // Appending to a non-empty list returns the same head pointer. The old pointer is
            // therefore released before `reset`, which would otherwise free the list just
            // extended; on failure the old list is still owned and gets freed.
            curl_slist* next = curl_slist_append(headers.get(), line.c_str());
            if (!next) return std::unexpected(make_error(ErrorKind::other, "out of memory"));
            (void)headers.release();
            headers.reset(next);
        }
        // No "Expect: 100-continue" pause before large bodies.
        if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
            (void)headers.release();
            headers.reset(next);
        }

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are left to the loop here, since the host rule, the dropping of credentials
        // and the change of method are applied between hops.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its timeouts, which would be unsound in a process
        // with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        // Without these options libcurl would pick up a proxy from environment variables such as
        // `http_proxy`.
        if (m_options.proxy == Options::Proxy::none) {
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        }
        if (!m_options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, m_options.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
        // Progress reporting is off by default, and `on_progress` would then never be called.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &flags);
        if (m_options.connect_timeout.count() > 0) {
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout.count()));
        }
        if (total.count() > 0) {
            const auto left = total - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            // With a limit of 10 s and 4 s used by the first hop, the second gets 6 s. Nothing
            // left has to end the request here, because libcurl reads a timeout of 0 as no limit.
            if (left.count() <= 0) return std::unexpected(make_error(ErrorKind::timeout, "request time limit reached"));
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        if (method == Method::head) {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (method != Method::get || send_body) {
            // The body options below already make libcurl send POST; any other method needs its
            // name set. That includes a GET with a body, which would otherwise go out as POST.
            if (method != Method::post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(method));
            if (send_body) {
                // The explicit size lets the body contain NUL bytes. libcurl does not copy the
                // data set on the next line, so `request` must stay unchanged until the transfer
                // is over.
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            }
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }

        curl_multi_add_handle(multi.get(), h);
        bool cancelled = false;
        bool idle = false;
        int running = 1;
        while (running) {
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
            if (!running) break;
            if (cancel && cancel->cancelled()) {
                cancelled = true;
                break;
            }
            // Only received header lines and body pieces restart this timer; time spent sending
            // the request counts as idle.
            if (m_options.idle_timeout.count() > 0 && Clock::now() - t.last_activity > m_options.idle_timeout) {
                idle = true;
                break;
            }
            int ready = 0;
            // Returns early on socket activity, so the 50 ms step bounds how late a cancel or idle
            // limit is noticed here without slowing the transfer.
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(poll_step.count()), &ready);
        }
        CURLcode code = CURLE_OK;
        if (!cancelled && !idle) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
            }
            // The progress callback may have seen the token first.
            if (code == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->cancelled()) cancelled = true;
        }
        // Read while the easy handle still exists. The status below is given only for a complete
        // head, so an error carries 0 when no full head arrived.
        const bool connected = was_connected(h);
        const int status = t.head_done ? t.head.status : 0;
        flags.stop = true;
        curl_multi_remove_handle(multi.get(), h);
        // An exception from a callback goes before every other outcome, even a cancellation. Both
        // handles are cleaned up first, the easy handle after its removal from the multi handle.
        if (t.thrown) {
            easy.reset();
            multi.reset();
            std::rethrow_exception(t.thrown);
        }

        if (cancelled) return std::unexpected(make_error(ErrorKind::cancelled, "cancelled", 0, status));
        if (idle) {
            return std::unexpected(make_error(connected ? ErrorKind::timeout : ErrorKind::connect_failed,
                                              "no data within the idle limit", CURLE_OPERATION_TIMEDOUT, status));
        }
        // Tested before `code`, because libcurl reports a refused piece as a write error, which
        // `classify` would sort under `other`.
        if (t.aborted) return std::unexpected(make_error(ErrorKind::aborted, "stopped by the caller", code, status));
        if (code != CURLE_OK) {
            ErrorKind kind = classify(code, connected);
            std::string message = curl_easy_strerror(code);
            // A connect that failed with EMFILE becomes `exhausted` instead of `connect_failed`,
            // with the system's reason added in brackets. The check comes straight after the
            // transfer, while the shortage is likely to persist.
            if (!connected && kind != ErrorKind::invalid_request && out_of_descriptors(t)) {
                kind = ErrorKind::exhausted;
                // When the probe gave the answer, no errno was kept in `t`, so EMFILE stands for
                // the cause in the text.
                const int cause = t.socket_errno != 0 ? t.socket_errno : EMFILE;
                message += std::string(" (") + std::strerror(cause) + ")";
            }
            return std::unexpected(make_error(kind, std::move(message), code, status));
        }
        if (!t.head_done) return std::unexpected(make_error(ErrorKind::connection_lost, "no reply", 0, 0));

        if (t.following) {
            url = t.next_url;
            ++hops;
            const int s = t.head.status;
            // A 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST. A
            // PUT answered with 302, or a POST with 307 or 308, is repeated with its method and
            // body.
            if ((s == 303 && method != Method::head) || ((s == 301 || s == 302) && method == Method::post)) {
                method = Method::get;
                send_body = false;
            }
            continue;
        }
        // The body has already gone through `on_body`; only the head is left to return, with `url`
        // naming the address of the last hop.
        return std::move(t.head);
    }
}

}  // namespace support::http
