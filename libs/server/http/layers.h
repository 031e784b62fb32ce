#pragma once

// What a connection asks of the server's layers for each request. The
// connection reads the head, asks `admit`, reads the body only when a route
// takes the request (within the route's limit), runs the route, and lets
// `finish` put the last headers on whatever is answered. Implemented by the
// finished router; the connection code knows nothing of guards or CORS.

#include <chrono>
#include <cstddef>
#include <optional>

#include "server/http/message.h"
#include "server/http/refusals.h"
#include "server/http/route_table.h"

namespace server::http {

// What the layers remember of one request between the calls below.
struct Exchange {
    bool local = false;   // passed the host check; only then are CORS headers added
    bool traced = false;  // the tracing layer saw it
    std::chrono::steady_clock::time_point start{};
};

struct Admission {
    Exchange exchange;
    // Set: answer this without reading the body.
    std::optional<Response> answer;
    // Otherwise: the route to run once the body is read within its limit.
    const Route* route = nullptr;
    // The request showed the token or a live relay key: from now on the
    // connection is not one of the capped unverified ones.
    bool trusted = false;
    // Close the connection after the answer (a peer guessing relay keys).
    bool close = false;
};

class Layers {
public:
    virtual ~Layers() = default;

    // Decides from the head alone. Puts the route's path parameters into the
    // request.
    virtual Admission admit(Request& request) const = 0;
    // Runs the admitted route on the read request.
    virtual Reply run(const Route& route, Request& request) const = 0;
    // The answer to a body that was over the limit or broke off.
    virtual Response body_refused(const Route& route, const Request& request) const = 0;
    // A refusal the connections make before any route: counted, and logged
    // at most once a minute per kind.
    virtual void refused(Refusal) const {}
    // Called once the answer is known, before its head is written.
    virtual void finish(const Request& request, Response& response, const Exchange& exchange) const = 0;
    // Called when a streamed body has ended; `failed` when writing it failed.
    virtual void stream_ended(const Request& request, const Exchange& exchange,
                              std::chrono::steady_clock::duration lasted, bool failed) const = 0;
};

}  // namespace server::http
