// Route registration, freezing and matching.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "router/router.hpp"

namespace {

using quelm_http::Method;
using quelm_router::MatchResult;
using quelm_router::normalize_path;
using quelm_router::Params;
using quelm_router::Router;

using NamedValues = std::vector<std::pair<std::string, std::string>>;

// One registration: the template and the handler id that add_route stores for it under the method.
struct Route {
    Method method;
    std::string path;
    std::uint32_t id;
};

// One lookup and its required outcome. params lists names with values in reported order and is
// compared as a whole, so an empty list also demands that nothing was captured.
struct Probe {
    Method method;
    std::string path;
    // Absent when the lookup must report nothing found.
    std::optional<std::uint32_t> id;
    NamedValues params = {};
};

// A named table of routes registered into one fresh router and probes run after freeze. The name
// also becomes the test instance name.
struct Scenario {
    std::string name;
    std::vector<Route> routes;
    std::vector<Probe> probes;
};

// Built by appending: GCC 12 warns spuriously on literal + std::string.
std::string numbered(std::string_view stem, std::size_t n) {
    std::string out(stem);
    out += std::to_string(n);
    return out;
}

// gtest finds PrintTo for the parameter type, so failure output shows the scenario name instead of
// a byte dump of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

NamedValues named_values(const MatchResult& result, std::string_view request_path) {
    NamedValues out;
    // Values are read by slicing normalize_path's result, the same normalised string that the
    // match's offsets are compared against in every test here.
    const std::string_view normalised = normalize_path(request_path);
    for (const auto& p : result.params) out.emplace_back(std::string(p.name), std::string(p.value(normalised)));
    return out;
}

// An ASSERT inside a void helper returns only from the helper. A refused route stops further
// registration, but the caller continues, and gtest still marks the test failed.
void add_all(Router& router, const std::vector<Route>& routes) {
    for (const Route& r : routes) {
        ASSERT_TRUE(router.add_route(r.method, r.path, r.id).ok()) << r.path;
    }
}

// A miss must be entirely empty: found false, handler id zero and no captures, so a failed branch
// must not leave partial parameters behind.
void expect_not_found(const MatchResult& r) {
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.handler_id, 0u);
    EXPECT_TRUE(r.params.empty());
}

// Each entry nests as name, routes {method, template, id}, then probes {method, request, expected
// id or {} for a miss, expected parameters}.
std::vector<Scenario> scenarios() {
    const Method GET = Method::GET;
    const Method POST = Method::POST;
    // The cases below pin several rules. Static text folds ASCII letters only, and non-ASCII bytes
    // must match exactly. A static route beats a parameter in either registration order. A
    // parameter takes one non-empty segment. A catch-all needs a non-empty remainder after
    // normalisation drops one trailing slash, so "/files//" misses. The walk backtracks from a
    // failed static or parameter branch into siblings. A parameter keeps the name from its first
    // registration, so "/users/5/posts" reports "id", not "user_id".
    std::vector<Scenario> all = {
        {"trailing_slash_is_the_same_route",
         {{GET, "/users", 1}},
         {{GET, "/users", 1}, {GET, "/users/", 1}, {GET, "users", 1}, {GET, "/users//", {}}, {GET, "//users", {}}}},
        {"template_trailing_slash_is_dropped",
         {{GET, "/users/", 1}},
         {{GET, "/users", 1}, {GET, "/users/", 1}, {GET, "/users//", {}}}},
        {"template_keeps_inner_of_doubled_slashes",
         {{GET, "//a", 1}, {GET, "b//", 2}},
         {{GET, "//a", 1}, {GET, "/a", {}}, {GET, "/b//", 2}, {GET, "b//", 2}, {GET, "/b/", {}}}},
        {"static_text_folds_ascii_letters_only",
         {{GET, "/users/{name}", 1}, {GET, "/a_b", 2}, {GET, "/x[", 3}, {GET, "/@", 4}, {GET, "/\xC3\xA9", 5}},
         {{GET, "/USERS/Alice", 1, {{"name", "Alice"}}},
          {GET, "/Users/bOb", 1, {{"name", "bOb"}}},
          {GET, "/A_B", 2},
          {GET, "/X[", 3},
          {GET, "/x{", {}},
          {GET, "/`", {}},
          {GET, "/\xC3\xA9", 5},
          {GET, "/\xC3\x89", {}}}},
        {"static_beats_parameter_static_first",
         {{GET, "/users/me", 1}, {GET, "/users/{id}", 2}},
         {{GET, "/users/me", 1},
          {GET, "/users/ME", 1},
          {GET, "/users/7", 2, {{"id", "7"}}},
          {GET, "/users/mex", 2, {{"id", "mex"}}},
          {GET, "/users", {}}}},
        {"static_beats_parameter_parameter_first",
         {{GET, "/users/{id}", 2}, {GET, "/users/me", 1}},
         {{GET, "/users/me", 1},
          {GET, "/users/ME", 1},
          {GET, "/users/7", 2, {{"id", "7"}}},
          {GET, "/users/mex", 2, {{"id", "mex"}}},
          {GET, "/users", {}}}},
        {"first_parameter_name_wins",
         {{GET, "/users/{id}", 1}, {GET, "/users/{user_id}/posts", 2}},
         {{GET, "/users/5/posts", 2, {{"id", "5"}}}, {GET, "/users/5", 1, {{"id", "5"}}}}},
        {"catch_all_takes_the_non_empty_rest",
         {{GET, "/files/{rest:path}", 1}},
         {{GET, "/files/a/b/c", 1, {{"rest", "a/b/c"}}},
          {GET, "/files/a", 1, {{"rest", "a"}}},
          {GET, "/files/a/", 1, {{"rest", "a"}}},
          {GET, "/FILES/A/B", 1, {{"rest", "A/B"}}},
          {GET, "/files", {}},
          {GET, "/files/", {}},
          {GET, "/files//", {}}}},
        {"segments_after_catch_all_are_ignored",
         {{GET, "/f/{rest:path}/tail", 1}, {POST, "/f/{other:path}", 2}},
         {{GET, "/f/x/tail", 1, {{"rest", "x/tail"}}},
          {GET, "/f/x", 1, {{"rest", "x"}}},
          {POST, "/f/x", 2, {{"rest", "x"}}}}},
        {"converters_are_not_enforced",
         {{GET, "/items/{id:int}", 1}, {GET, "/orders/{key:uuid}", 2}},
         {{GET, "/items/abc", 1, {{"id", "abc"}}}, {GET, "/orders/x", 2, {{"key", "x"}}}}},
        {"parameter_takes_one_non_empty_segment",
         {{GET, "/files/{name}.json", 1}, {GET, "/g/{x}/b", 2}},
         {{GET, "/files/a.json", {}},
          {GET, "/files/a", {}},
          {GET, "/files/a/.json", {}},
          {GET, "/g/q/b", 2, {{"x", "q"}}},
          {GET, "/g//b", {}}}},
        {"method_must_match",
         {{GET, "/a", 1}},
         {{GET, "/a", 1}, {POST, "/a", {}}, {Method::HEAD, "/a", {}}}},
        {"single_segment_parameter_shadows_catch_all",
         {{GET, "/files/{name}", 1}, {POST, "/files/{rest:path}", 2}},
         {{POST, "/files/a", {}},
          {POST, "/files/a/b", 2, {{"rest", "a/b"}}},
          {GET, "/files/a", 1, {{"name", "a"}}},
          {GET, "/files/a/b", {}}}},
        {"later_registration_replaces",
         {{GET, "/items", 1}, {GET, "/items", 2}, {GET, "/users/{id}", 3}, {GET, "/users/{uid}", 4}, {POST, "/items", 5}},
         {{GET, "/items", 2}, {GET, "/users/9", 4, {{"id", "9"}}}, {POST, "/items", 5}}},
        {"split_on_shared_first_letter",
         {{GET, "/items", 1}, {GET, "/info/{x}", 2}},
         {{GET, "/info/5", 2, {{"x", "5"}}},
          {GET, "/INFO/Z", 2, {{"x", "Z"}}},
          {GET, "/items", 1},
          {GET, "/i5", {}},
          {GET, "/i", {}},
          {GET, "/info", {}}}},
        {"split_moves_slots_and_children",
         {{POST, "/abc/{x}", 1}, {GET, "/abc", 2}, {GET, "/ab", 3}},
         {{POST, "/abc/v", 1, {{"x", "v"}}},
          {GET, "/abc", 2},
          {GET, "/ab", 3},
          {GET, "/abc/v", {}},
          {POST, "/abc", {}},
          {GET, "/a", {}}}},
        {"repeated_splits",
         {{GET, "/team", 1}, {GET, "/tea", 2}, {GET, "/ten", 3}, {GET, "/te/{x}", 4}},
         {{GET, "/team", 1},
          {GET, "/tea", 2},
          {GET, "/ten", 3},
          {GET, "/te/q", 4, {{"x", "q"}}},
          {GET, "/te", {}},
          {GET, "/teams", {}}}},
        {"root_route",
         {{GET, "/", 1}},
         {{GET, "/", 1}, {GET, "", 1}, {GET, "//", {}}, {GET, "/a", {}}}},
        {"failed_parameter_branch_is_forgotten",
         {{GET, "/{a}/x", 1}, {GET, "/{b:path}", 2}},
         {{GET, "/q/x", 1, {{"a", "q"}}},
          {GET, "/q/y", 2, {{"b", "q/y"}}},
          {GET, "/q/x/z", 2, {{"b", "q/x/z"}}},
          {GET, "/q", {}}}},
        {"backtracks_from_static_into_parameters",
         {{GET, "/s/{x}/end", 1}, {GET, "/{y}/{z}/other", 2}},
         {{GET, "/s/v/end", 1, {{"x", "v"}}}, {GET, "/s/v/other", 2, {{"y", "s"}, {"z", "v"}}}}},
        {"unclosed_brace_is_literal",
         {{GET, "/a/{b", 1}, {GET, "/c/{d}/{e", 2}},
         {{GET, "/a/{b", 1},
          {GET, "/A/{B", 1},
          {GET, "/a/x", {}},
          {GET, "/c/7/{e", 2, {{"d", "7"}}},
          {GET, "/c/7/x", {}}}},
        {"empty_parameter_names",
         {{GET, "/a/{}", 1}, {GET, "/b/{:int}", 2}, {GET, "/c/{:path}", 3}},
         {{GET, "/a/x", 1, {{"", "x"}}}, {GET, "/b/y", 2, {{"", "y"}}}, {GET, "/c/p/q", 3, {{"", "p/q"}}}}},
    };

    // Re-registering a route nested below an existing static node replaces
    // it instead of adding a shadowed twin.
    all.push_back({"nested_route_registered_twice_is_replaced",
                   {{GET, "/items", 1}, {GET, "/items/a", 2}, {GET, "/items/a", 3}},
                   {{GET, "/items/a", 3}, {GET, "/items", 1}}});
    // A static leaf added after the deeper parameter route and its sibling parameter still wins
    // for its exact path. "/files/a/c" falls to id 1 and "/files/z" falls to id 2.
    all.push_back({"static_route_added_after_a_deeper_one_still_wins",
                   {{GET, "/files/a/{x}", 1}, {GET, "/files/{n}", 2}, {GET, "/files/a/b", 3}},
                   {{GET, "/files/a/b", 3}, {GET, "/files/a/c", 1, {{"x", "c"}}}, {GET, "/files/z", 2, {{"n", "z"}}}}});

    // The same template is registered under every method with ids from 100 up. Each probe must get
    // its own method's id, so no method's registration replaces another's.
    Scenario methods{"every_method_has_its_own_slot", {}, {}};
    // Casting each index below method_count to Method relies on the enum's values running from
    // zero without gaps.
    for (std::size_t i = 0; i < quelm_http::method_count; ++i) {
        const auto m = static_cast<Method>(i);
        const auto id = static_cast<std::uint32_t>(100 + i);
        methods.routes.push_back({m, "/m/{v}", id});
        methods.probes.push_back({m, "/m/z", id, {{"v", "z"}}});
    }
    all.push_back(std::move(methods));
    return all;
}

// Each Scenario from scenarios() becomes its own test case.
class router_match : public ::testing::TestWithParam<Scenario> {};

// Each scenario gets a fresh router: registration, then freeze, then probes. Lookups before freeze
// report nothing, as router_lifecycle shows, so freeze must come before matching.
TEST_P(router_match, reports_route_and_parameters) {
    const Scenario& s = GetParam();
    Router router;
    add_all(router, s.routes);
    router.freeze();
    for (const Probe& p : s.probes) {
        SCOPED_TRACE(std::string(quelm_http::to_string(p.method)) + " '" + p.path + "'");
        const MatchResult r = router.match_route(p.method, p.path);
        // An empty expected id means the probe needs a complete miss.
        if (!p.id) {
            expect_not_found(r);
            continue;
        }
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.handler_id, *p.id);
        // Pairs are compared in order and by name, so a value reported under another name or
        // position fails.
        EXPECT_EQ(named_values(r, p.path), p.params);
    }
}

// The lambda's result becomes the test name suffix. gtest needs these to be unique and made of
// letters, digits and underscores, so scenario names must keep that form.
INSTANTIATE_TEST_SUITE_P(scenarios, router_match, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// A probe for match_any_method, which takes no method.
struct AnyMethodProbe {
    std::string path;
    std::optional<std::uint32_t> id;
    NamedValues params = {};
};

// One tree probed without a method: a path is served when a route of any
// method takes it, and the parameters are those of that route; a lookup
// under one method that misses says whether that would find anything.
TEST(router_any_method, finds_a_route_whatever_its_method) {
    const Method GET = Method::GET;
    const Method POST = Method::POST;
    Router router;
    // Routes are spread over methods so most probes can only be found by looking past GET. "/both"
    // exists under HEAD and POST to show which slot wins. "/d" pairs a GET parameter with a POST
    // catch-all.
    add_all(router, {{GET, "/items/{id}", 1},
                     {POST, "/items", 2},
                     {Method::DELETE, "/items/{item_id}/tags", 3},
                     {Method::PUT, "/files/{rest:path}", 4},
                     {Method::OPTIONS, "/only-options", 5},
                     {Method::HEAD, "/both", 6},
                     {POST, "/both", 7},
                     {GET, "/s/{x}/end", 8},
                     {POST, "/{y}/{z}/other", 9},
                     {GET, "/d/{name}", 10},
                     {POST, "/d/{rest:path}", 11},
                     {GET, "/caf\xC3\xA9/{w}", 12}});
    router.freeze();
    // Mixed case and a trailing slash, as in "/ITEMS/7/", show that the any-method walk normalises
    // and folds like the per-method one.
    for (const AnyMethodProbe& p : std::vector<AnyMethodProbe>{
             {"/items/7", 1, {{"id", "7"}}},
             {"/ITEMS/7/", 1, {{"id", "7"}}},
             {"/items", 2},
             {"/items/7/tags", 3, {{"id", "7"}}},
             {"/files/a/b", 4, {{"rest", "a/b"}}},
             {"/only-options", 5},
             // The first method in slot order: POST before HEAD.
             {"/both", 7},
             {"/s/v/end", 8, {{"x", "v"}}},
             {"/s/v/other", 9, {{"y", "s"}, {"z", "v"}}},
             // A whole-remainder parameter settles the lookup, as for one method.
             {"/d/a", 10, {{"name", "a"}}},
             {"/d/a/b", 11, {{"rest", "a/b"}}},
             {"/caf\xC3\xA9/x y", 12, {{"w", "x y"}}},
             {"/caf%C3%A9/x", {}},
             {"/nowhere", {}},
             {"/items/7/other/x", {}},
             {"/files", {}},
         }) {
        SCOPED_TRACE("'" + p.path + "'");
        // The any-method result is both the reference for other_method below and the outcome
        // checked against the expected id.
        const MatchResult r = router.match_any_method(p.path);
        // A miss under one method tells whether the walk under any method
        // would find something, so that a plain 404 needs one walk only.
        for (const Method method : {GET, POST, Method::PATCH}) {
            const MatchResult own = router.match_route(method, p.path);
            // Example: "/items" misses under GET but POST has it, so GET's other_method is true.
            // Under POST it is found, so false. For "/nowhere", every other_method is false.
            EXPECT_EQ(own.other_method, !own.found && r.found) << quelm_http::to_string(method);
        }
        // This comes after the other_method loop so that misses also confirm other_method stays
        // false.
        if (!p.id) {
            expect_not_found(r);
            continue;
        }
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.handler_id, *p.id);
        EXPECT_EQ(named_values(r, p.path), p.params);
    }
}

// "/{p0}/{p1}/.../{p<count-1>}" and the matching request "/v0/v1/...".
std::pair<std::string, std::string> chain(std::size_t count) {
    // One loop builds both strings so template index i lines up with value "v" plus i. chain(2)
    // gives "/{p0}/{p1}" and "/v0/v1".
    std::string tmpl, path;
    for (std::size_t i = 0; i < count; ++i) {
        tmpl += numbered("/{p", i);
        tmpl += '}';
        path += numbered("/v", i);
    }
    return {tmpl, path};
}

// Expected captures for a chain: ("p0","v0"), ("p1","v1") and so on, count pairs.
NamedValues expected_chain(std::size_t count) {
    NamedValues out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(numbered("p", i), numbered("v", i));
    return out;
}

// All seventeen segments must match, but the captures returned stop at Params::capacity pairs, in
// template order.
TEST(router_limits, records_at_most_sixteen_parameters) {
    const auto [tmpl, path] = chain(17);
    const auto [tail_tmpl, tail_path] = chain(16);

    Router router;
    ASSERT_TRUE(router.add_route(Method::GET, tmpl, 1).ok());
    // A catch-all placed after a sixteen-parameter chain.
    ASSERT_TRUE(router.add_route(Method::PUT, tail_tmpl + "/{rest:path}", 2).ok());
    router.freeze();

    const MatchResult seventeen = router.match_route(Method::GET, path);
    ASSERT_TRUE(seventeen.found);
    EXPECT_EQ(seventeen.handler_id, 1u);
    EXPECT_EQ(named_values(seventeen, path), expected_chain(Params::capacity));

    // Unrecorded parameters still have to match.
    expect_not_found(router.match_route(Method::GET, path + "/extra"));

    // "/x/y" after the chain is the catch-all's remainder.
    const std::string rest_path = tail_path + "/x/y";
    const MatchResult with_rest = router.match_route(Method::PUT, rest_path);
    ASSERT_TRUE(with_rest.found);
    EXPECT_EQ(with_rest.handler_id, 2u);
    // The same list as for the chain alone: the catch-all still matches, but its value is dropped
    // once the list is full.
    EXPECT_EQ(named_values(with_rest, rest_path), expected_chain(Params::capacity));
}

TEST(router_limits, failed_branch_frees_room_at_the_limit) {
    // Fifteen shared parameters, then a two-parameter branch that fails and a
    // catch-all: the sixteenth slot must go to the catch-all.
    const auto [prefix, prefix_path] = chain(15);
    Router router;
    // For "/v15/v16/y", this branch captures a=v15 and b=v16, then "x" fails against "y". Those
    // two captures must be undone before the catch-all is tried.
    ASSERT_TRUE(router.add_route(Method::GET, prefix + "/{a}/{b}/x", 1).ok());
    ASSERT_TRUE(router.add_route(Method::GET, prefix + "/{c:path}", 2).ok());
    router.freeze();

    const std::string path = prefix_path + "/v15/v16/y";
    const MatchResult r = router.match_route(Method::GET, path);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.handler_id, 2u);
    NamedValues expected = expected_chain(15);
    // The catch-all's remainder spans the two segments that the failed branch had captured.
    expected.emplace_back("c", "v15/v16/y");
    EXPECT_EQ(named_values(r, path), expected);
}

// Matching handles a request of about 400000 characters. "/{x}/y" fails at its second segment, and
// "/s/{rest:path}" takes the whole tail as one value.
TEST(router_limits, long_request_paths_do_not_deepen_matching) {
    Router router;
    ASSERT_TRUE(router.add_route(Method::GET, "/{x}/y", 1).ok());
    ASSERT_TRUE(router.add_route(Method::GET, "/s/{rest:path}", 2).ok());
    router.freeze();

    std::string slashes;
    for (int i = 0; i < 200000; ++i) slashes += "a/";
    // This misses because "/{x}/y" needs "y" but gets "a" as the second segment, and no route
    // starts with "s/".
    expect_not_found(router.match_route(Method::GET, "/" + slashes));

    const std::string path = "/s/" + slashes + "z";
    const MatchResult r = router.match_route(Method::GET, path);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(named_values(r, path), (NamedValues{{"rest", slashes + "z"}}));
}

// add_route succeeds only before freeze. match_route and match_any_method answer only after it,
// and a repeated freeze has no effect.
TEST(router_lifecycle, matches_only_after_freeze_and_rejects_routes_after) {
    Router router;
    EXPECT_FALSE(router.frozen());
    ASSERT_TRUE(router.add_route(Method::GET, "/", 1).ok());
    ASSERT_TRUE(router.add_route(Method::GET, "/a/{x}", 2).ok());
    // Before freeze, even registered paths give a clean miss, not a partial result.
    for (std::string_view path : {"/", "", "/a/1"}) {
        expect_not_found(router.match_route(Method::GET, path));
        expect_not_found(router.match_any_method(path));
    }

    router.freeze();
    EXPECT_TRUE(router.frozen());
    EXPECT_EQ(router.match_route(Method::GET, "/a/1").handler_id, 2u);

    const auto late = router.add_route(Method::GET, "/late", 3);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "Router is frozen and cannot accept new routes");
    // Replacing an existing route is refused after freeze, just like adding a new one.
    const auto replacing = router.add_route(Method::GET, "/a/{x}", 4);
    ASSERT_FALSE(replacing.ok());

    // A second freeze changes nothing.
    router.freeze();
    expect_not_found(router.match_route(Method::GET, "/late"));
    EXPECT_EQ(router.match_route(Method::GET, "/a/1").handler_id, 2u);
    EXPECT_EQ(router.match_route(Method::GET, "/").handler_id, 1u);
    EXPECT_FALSE(router.add_route(Method::POST, "/b", 5).ok());
}

// A tree frozen with no routes misses every path, including the root and the empty string.
TEST(router_lifecycle, empty_frozen_router_matches_nothing) {
    Router router;
    router.freeze();
    for (std::string_view path : {"/", "", "/a"}) {
        expect_not_found(router.match_route(Method::GET, path));
        expect_not_found(router.match_any_method(path));
    }
}

// Four writers register 150 distinct routes each at once. Then four readers look up all 600 with
// no further writes. Reader mismatches are tallied in an atomic and checked once on the main
// thread.
TEST(router_concurrency, concurrent_registration_then_lock_free_lookups) {
    constexpr int threads = 4;
    constexpr int per_thread = 150;
    // path_of(1, 2) gives "/t1/r2/{id}" and id_of(1, 2) gives 1*150+2+1 = 153. Ids start at 1, so
    // none equals the zero that a miss reports.
    auto path_of = [](int t, int i) { return numbered("/t", t) + numbered("/r", i) + "/{id}"; };
    auto id_of = [](int t, int i) { return static_cast<std::uint32_t>(t * per_thread + i + 1); };

    Router router;
    {
        // std::jthread joins in its destructor, so leaving this block waits for every writer
        // before freeze runs.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) ASSERT_TRUE(router.add_route(Method::GET, path_of(t, i), id_of(t, i)).ok());
            });
        }
    }
    router.freeze();

    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> readers;
        for (int t = 0; t < threads; ++t) {
            readers.emplace_back([&] {
                for (int rt = 0; rt < threads; ++rt) {
                    for (int i = 0; i < per_thread; ++i) {
                        // The request for route (rt, i) uses i as its value, e.g. "/t1/r2/2",
                        // whose single parameter must read "2".
                        const std::string path = numbered("/t", rt) + numbered("/r", i) + numbered("/", i);
                        const MatchResult r = router.match_route(Method::GET, path);
                        const bool ok = r.found && r.handler_id == id_of(rt, i) && r.params.size() == 1 &&
                                        r.params[0].value(normalize_path(path)) == numbered("", i);
                        if (!ok) wrong.fetch_add(1);
                    }
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Readers start before freeze and spin on "/k/5". Every answer before publication must be a clean
// miss, and the first hit must carry the whole route.
TEST(router_concurrency, lookups_racing_freeze_see_nothing_or_the_full_tree) {
    Router router;
    ASSERT_TRUE(router.add_route(Method::GET, "/k/{v}", 7).ok());

    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> readers;
        for (int t = 0; t < 3; ++t) {
            readers.emplace_back([&] {
                // Spin until the published tree is visible.
                for (;;) {
                    const MatchResult r = router.match_route(Method::GET, "/k/5");
                    if (!r.found) {
                        // A miss before publication must still be clean: any handler id or capture
                        // counts as an error.
                        if (r.handler_id != 0 || !r.params.empty()) wrong.fetch_add(1);
                        continue;
                    }
                    // A hit must be complete: id 7 and exactly one parameter, named "v".
                    if (r.handler_id != 7 || r.params.size() != 1 || r.params[0].name != "v") wrong.fetch_add(1);
                    break;
                }
            });
        }
        // freeze runs while the readers spin. Each reader leaves its loop only on a hit, so the
        // jthread joins at block end also wait until the frozen tree is visible to every reader.
        router.freeze();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
