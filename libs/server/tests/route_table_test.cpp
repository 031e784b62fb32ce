/*
 * Checks how a table of routes matches paths, methods and access, and how groups of routes become
 * bound ones. The table tests share one small table and ask it in two steps: match a path first,
 * then ask that match for its allowed methods, its access or the route of one method. The last
 * test binds a group to an application state and calls the handlers directly, without a
 * connection. One of them answers on the spot, the other through the state's pool.
 */
#include "server/http/route_table.h"

#include <gtest/gtest.h>

#include <future>

#include "server/routes/router.h"
#include "server/runtime/blocking_pool.h"

namespace {

using server::http::Access;
using server::http::Method;
using server::http::Reply;
using server::http::Request;
using server::http::Response;
using server::http::Route;
using server::http::RouteTable;

// The handler only fills its place: the table tests look at which route is found and never call
// it.
Route route(Method m, std::string path, Access access = Access::token) {
    return Route{m, std::move(path), [](Request&) -> Reply { return Response::empty(204); }, access, std::nullopt};
}

// "/v1/folders/order" also fits "/v1/folders/{id}", which gives the tests a path that two patterns
// could claim. Routes that share a path share their access too, since a table that mixes them ends
// the program.
RouteTable sample() {
    return RouteTable({
        route(Method::get, "/v1/meetings/{id}"),
        route(Method::patch, "/v1/meetings/{id}"),
        route(Method::del, "/v1/meetings/{id}"),
        route(Method::put, "/v1/meetings/{id}/segments/{segment_id}"),
        route(Method::post, "/v1/folders/order"),
        route(Method::put, "/v1/folders/{id}"),
        route(Method::del, "/v1/folders/{id}"),
        route(Method::get, "/v1/tools/{key}", Access::open),
        route(Method::post, "/v1/tools/{key}", Access::open),
        route(Method::get, "/v1/app"),
    });
}

TEST(RouteTable, MatchesLiteralsBeforeParameters) {
    const RouteTable t = sample();
    auto order = t.match("/v1/folders/order");
    ASSERT_TRUE(order);
    EXPECT_TRUE(order->params.empty());
    EXPECT_EQ(t.allow(*order), "POST");
    EXPECT_NE(t.find(*order, Method::post), nullptr);
    // PUT exists for "/v1/folders/{id}", but once the literal has won there is no falling back to
    // the pattern.
    EXPECT_EQ(t.find(*order, Method::put), nullptr);

    auto folder = t.match("/v1/folders/abc");
    ASSERT_TRUE(folder);
    ASSERT_EQ(folder->params.size(), 1u);
    EXPECT_EQ(folder->params[0].name, "id");
    EXPECT_EQ(folder->params[0].value, "abc");
    EXPECT_EQ(t.allow(*folder), "PUT,DELETE");
}

TEST(RouteTable, AllowListsFollowTheTableWithHeadAfterGet) {
    const RouteTable t = sample();
    // HEAD is declared nowhere in sample(): it is listed because GET is, directly after it. The
    // rest keeps the order in which the routes were given.
    EXPECT_EQ(t.allow(*t.match("/v1/meetings/x")), "GET,HEAD,PATCH,DELETE");
    EXPECT_EQ(t.allow(*t.match("/v1/app")), "GET,HEAD");
    EXPECT_EQ(t.allow(*t.match("/v1/tools/k")), "GET,HEAD,POST");
    const auto m = t.match("/v1/meetings/x");
    EXPECT_EQ(t.find(*m, Method::head), t.find(*m, Method::get));
    EXPECT_EQ(t.find(*m, Method::options), nullptr);
    EXPECT_EQ(t.find(*m, Method::other), nullptr);
    EXPECT_EQ(t.access(*t.match("/v1/tools/k")), Access::open);
    EXPECT_EQ(t.access(*m), Access::token);
}

TEST(RouteTable, PathsMatchWholeSegmentsExactly) {
    const RouteTable t = sample();
    // Nothing is normalised before matching: a trailing or doubled slash, other letter case, a
    // missing leading slash or a path that stops halfway each make a different path.
    for (const char* path : {"/v1/meetings/", "/v1/meetings", "/v1/Meetings/x", "/v1/meetings/x/", "/v1//meetings/x",
                             "/v1/app/", "/v1/meetings/x/segments", "v1/app", "", "/v1/APP"})
        EXPECT_FALSE(t.match(path)) << path;
    auto seg = t.match("/v1/meetings/a/segments/12");
    ASSERT_TRUE(seg);
    Request r;
    r.params = seg->params;
    EXPECT_EQ(r.param("segment_id"), "12");
    EXPECT_EQ(r.param("id"), "a");
    EXPECT_FALSE(r.param("key"));
}

TEST(RouteTable, ParametersArePercentDecodedAndMustBeUtf8) {
    const RouteTable t = sample();
    // "%E4%BC%9A" is the UTF-8 form of 会. "%2F" becomes a slash without splitting the segment,
    // "%zz" is no hex pair and stays as written, and "+" does not turn into a space.
    auto m = t.match("/v1/meetings/%E4%BC%9A%2F..%zz+");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->params_ok);
    EXPECT_EQ(m->params[0].value, "会/..%zz+");
    // The byte FF cannot occur in UTF-8. The path still matches, so a caller has to look at
    // params_ok before using the values.
    auto bad = t.match("/v1/meetings/%FF");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->params_ok);
}

TEST(RouteTableDeathTest, ProgrammingErrorsStopAtStart) {
    EXPECT_DEATH(RouteTable({route(Method::get, "/a"), route(Method::get, "/a")}), "duplicate route");
    // The methods differ, yet one position in a path may have only one parameter name.
    EXPECT_DEATH(RouteTable({route(Method::get, "/a/{id}"), route(Method::put, "/a/{key}")}), "two ways");
    EXPECT_DEATH(RouteTable({route(Method::get, "a")}), "start with");
    EXPECT_DEATH(RouteTable({route(Method::get, "/a//b")}), "empty segment");
    EXPECT_DEATH(RouteTable({route(Method::get, "/a/{}")}), "malformed");
    EXPECT_DEATH(RouteTable({route(Method::head, "/a")}), "not routable");
    EXPECT_DEATH(RouteTable({route(Method::get, "/t/{k}", Access::open), route(Method::post, "/t/{k}")}), "access");
}

}  // namespace

// ---- route groups as other modules declare them ----------------------------------


namespace {

server::http::Reply answer_204(const server::routes::AppState&, server::http::Request&) {
    return server::http::Response::empty(204);
}

TEST(RouteGroups, RoutesAreBoundUnderV1WithTheirAccessLimitAndThread) {
    using namespace server::routes;
    AppState state;
    state.pool = std::make_shared<server::runtime::BlockingPool>();
    const auto bound = bind_routes({without_token(post("/tools/{key}", answer_204)),
                                    without_body_limit(post("/import", answer_204)),
                                    inline_route(get("/app", answer_204)), del("/folders/{id}", answer_204)},
                                   state);
    ASSERT_EQ(bound.size(), 4u);
    EXPECT_EQ(bound[0].path, "/v1/tools/{key}");
    EXPECT_EQ(bound[0].access, Access::open);
    // A route that says nothing gets the default limit; an empty body_limit, as for the import
    // below, means that there is none.
    EXPECT_EQ(bound[0].body_limit, server::forms::max_body_bytes);
    EXPECT_EQ(bound[1].path, "/v1/import");
    EXPECT_EQ(bound[1].access, Access::token);
    EXPECT_FALSE(bound[1].body_limit);
    EXPECT_EQ(bound[3].method, Method::del);

    Request request;
    auto inline_reply = bound[2].handler(request);
    ASSERT_TRUE(std::holds_alternative<Response>(inline_reply));
    EXPECT_EQ(std::get<Response>(inline_reply).status, 204u);
    auto pooled = bound[3].handler(request);
    // A route not marked inline answers with a Deferred. The promise makes the test wait for
    // completion before take(), and keeps `request` and `done` alive while the pool still works
    // with them.
    ASSERT_TRUE(std::holds_alternative<server::http::Deferred>(pooled));
    std::promise<void> done;
    std::get<server::http::Deferred>(pooled).on_complete([&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_EQ(std::get<server::http::Deferred>(pooled).take()->status, 204u);
    state.pool->shutdown();
}

}  // namespace
