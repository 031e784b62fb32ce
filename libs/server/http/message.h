#pragma once

// Requests and responses as the layers and route handlers see them: plain
// values without any networking type, so that handlers and their tests
// compile without Asio or Beast.
//
// A handler answers with a `Reply`: a finished `Response`, or a `Deferred`
// that another thread completes later (work on the blocking pool). A response
// may carry a `BodySource` instead of a body: bytes produced while the
// connection lasts (the event stream).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/cancel.h"

namespace server::http {

enum class Method : std::uint8_t { get, head, post, put, patch, del, options, other };

// "GET", "HEAD", ...; "" for other (the request keeps its own text).
std::string_view method_name(Method method);
// The method of an exact, case-sensitive method token; `other` for the rest.
Method method_from(std::string_view token);

struct Field {
    std::string name;  // lower case
    std::string value;
};

// Header fields in the order they came or are written. Names are compared
// and kept in lower case.
class Headers {
public:
    // Lower-cases the name.
    void add(std::string_view name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string_view name, std::string value);
    // The first value of the field; none when absent.
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Field>& fields() const { return m_fields; }
    bool empty() const { return m_fields.empty(); }

private:
    std::vector<Field> m_fields;
};

// The body of a route that takes it while it arrives (an upload of any
// size): the connection reads the next piece from the client only when the
// handler asks for it, so no more than one piece is held at a time.
// Used by one thread at a time (the handler's); `read` blocks.
class BodyReader {
public:
    struct Piece {
        enum class Kind : std::uint8_t { data, end, broken };
        Kind kind = Kind::end;
        std::string bytes;  // data: not empty
    };

    virtual ~BodyReader() = default;
    // The next piece: data, the end of the body, or broken when the body
    // cannot be read on (the client went away, the framing is wrong, the
    // server stops). After end or broken every call gives the same.
    virtual Piece read() = 0;
};

struct Param {
    std::string_view name;  // as the route spells it
    std::string value;      // percent-decoded
};

struct Request {
    Method method = Method::get;
    std::string method_text;  // as sent
    std::string target;       // path and query as sent
    Headers headers;
    std::string body;
    // Instead of `body`, for a route that streams its body.
    std::shared_ptr<BodyReader> body_reader;
    // Path parameters of the matched route, in path order.
    std::vector<Param> params;
    // False when a parameter was not valid UTF-8 once decoded.
    bool params_ok = true;
    // Fires when the client goes away or the server stops while the request
    // is being answered.
    support::CancelToken cancel;

    // The target up to "?"; "/" when that is empty.
    std::string_view path() const;
    // The raw text after the first "?"; empty when there is none.
    std::string_view query() const;
    bool has_query() const { return target.find('?') != std::string::npos; }
    // The decoded path parameter of that name; none when the route has none.
    std::optional<std::string_view> param(std::string_view name) const;
};

// Bytes produced while the connection lasts. The connection calls `next`
// from its own thread whenever it can write; `wake` (set once, before the
// first `next`) may be called from any thread to say that `next` may have
// something new. A source that knows its length up front (a file) is sent
// with Content-Length instead of in chunks; should it end short, the
// connection closes rather than let the client wait for the rest. A source
// that cannot go on says `broken`: the connection closes without ending the
// body, so the client sees it cut short rather than complete.
class BodySource {
public:
    using Clock = std::chrono::steady_clock;

    struct Step {
        enum class Kind : std::uint8_t { data, wait, end, broken };
        Kind kind = Kind::end;
        std::string bytes;          // data
        Clock::time_point until{};  // wait: call next again at this time at the latest
    };

    virtual ~BodySource() = default;
    virtual void set_waker(std::function<void()> wake) = 0;
    virtual Step next(Clock::time_point now) = 0;
    // The number of bytes the source gives in all, when known in advance.
    virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<BodySource> stream;  // when set, the body is produced by it

    // A response with an empty body.
    static Response empty(unsigned status);
    static Response with_body(unsigned status, std::string_view content_type, std::string body);
};

// A response that another thread gives later. Copies share one state. The
// first `complete` counts; later ones are ignored.
class Deferred {
public:
    Deferred();

    void complete(Response response) const;

    // Connection side: `wake` is called once, from the completing thread (or
    // at once when already complete).
    void on_complete(std::function<void()> wake) const;
    // The response once complete; none before.
    std::optional<Response> take() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

using Reply = std::variant<Response, Deferred>;

}  // namespace server::http
