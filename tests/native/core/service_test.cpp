// QuelmService: method check, path decoding and dispatch to the pipeline
// or a native answer (501, 400, 404), driven without sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/connection.hpp"
#include "core/service.hpp"
#include "test_support.hpp"

namespace {

using quelm_core::IncomingRequest;
using quelm_core::Pipeline;
using quelm_core::QuelmService;
using quelm_core::Response;
using quelm_core::tcp;
using quelm_http::Method;
using quelm_test::run_sync;

// What the handler observed on its last invocation; tests reset it with Seen{} before a case so
// that calls counts only that case's invocations.
struct Seen {
    Method method{};
    bool standard_method = false;
    std::string method_name;
    std::string raw_method;
    std::string path;
    std::string raw_path;
    // Copy of routed_by_own_method(); as the tests use it, it is true when a route registered for
    // this very method matched, and false when only the path matched.
    bool own_method = false;
    std::string query;
    std::vector<std::pair<std::string, std::string>> params;
    std::string peer;
    std::string local;
    int calls = 0;
};

class service_fixture : public ::testing::Test {
protected:
    service_fixture() {
        // The "/a%20b" template is literal text, matched only by a path that decodes to it.
        // {rest:path} can take slashes, while {id} takes one segment.
        router_ = std::make_shared<quelm_router::Router>();
        (void)router_->add_route(Method::GET, "/users/{id}", 7);
        (void)router_->add_route(Method::GET, "/caf\xC3\xA9", 8);
        (void)router_->add_route(Method::GET, "/files/{rest:path}", 9);
        (void)router_->add_route(Method::POST, "/api/v1/hello", 10);
        (void)router_->add_route(Method::GET, "/a%20b", 11);
        // All routes are added before freeze(). The route values 7 to 11 are never checked here;
        // the tests look only at what the handler receives.
        router_->freeze();
        pipeline_ = std::make_shared<Pipeline>();
        // The handler only records the request into seen_ and answers 200 "ok", so any other
        // status from call() means the handler did not give the answer. The lambda captures this,
        // so the fixture must outlive every call.
        pipeline_->set_handler(quelm_core::make_request_handler(
            [this](quelm_core::RequestRecord&& request) -> boost::asio::awaitable<Response> {
                seen_.calls++;
                seen_.method = request.method();
                seen_.standard_method = request.standard_method();
                // Each view is copied into an owned std::string so that seen_ keeps the values
                // after the handler returns.
                seen_.method_name = std::string(request.method_name());
                seen_.raw_method = std::string(request.head().method());
                seen_.path = std::string(request.path());
                seen_.raw_path = std::string(request.raw_path());
                seen_.own_method = request.routed_by_own_method();
                seen_.query = std::string(request.query());
                // Parameters are read in index order, so the expected vectors list them in
                // template order.
                for (std::size_t i = 0; i < request.param_count(); ++i) {
                    const auto p = request.param(i);
                    seen_.params.emplace_back(std::string(p.name), std::string(p.value));
                }
                seen_.peer = quelm_core::format_endpoint(request.peer());
                // call() builds the service with std::nullopt for the local endpoint, so this
                // records "none" in every test here.
                seen_.local = request.local() ? quelm_core::format_endpoint(*request.local()) : "none";
                co_return Response::full(200, {}, quelm_base::Bytes::borrow("ok"));
            }));
    }

    // A new QuelmService is built for each call from the current router_, pipeline_ and options_.
    // A test may swap the router or set options, and the change takes effect on the next call.
    Response call(std::string method, std::string target) {
        QuelmService service(tcp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 5000), std::nullopt,
                             quelm_core::TransportKind::tcp, router_, pipeline_, options_);
        IncomingRequest request;
        request.head.set_request_line(method, target, 11);
        // run_sync drives the coroutine on a private io_context, so no socket or server thread is
        // involved.
        return run_sync(service.call(std::move(request)));
    }

    std::shared_ptr<quelm_router::Router> router_;
    std::shared_ptr<Pipeline> pipeline_;
    quelm_core::ServiceOptions options_;
    Seen seen_;
};

// A native answer is recognised by its shape: exactly one content-type header of application/json,
// and a non-streaming body that holds the expected text and is borrowed rather than owned.
void expect_native(const Response& r, std::uint16_t status, std::string_view body) {
    EXPECT_EQ(r.status, status);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], (quelm_http::Header{"content-type", "application/json"}));
    ASSERT_FALSE(r.is_streaming());
    EXPECT_EQ(std::get<0>(r.body).view(), body);
    EXPECT_TRUE(std::get<0>(r.body).is_borrowed());
}

// Each target misses every route for any method: "/users" lacks the id segment and "/users/1/x"
// has one too many. calls staying 0 shows that none reached the handler.
TEST_F(service_fixture, path_no_route_takes_gets_native_404) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/nope"}, {"DELETE", "/nope"}, {"GET", "/users"}, {"OPTIONS", "/users/1/x"}}) {
        SCOPED_TRACE(method + " " + target);
        expect_native(call(method, target), 404, quelm_http::not_found_body);
    }
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(service_fixture, the_nine_methods_reach_the_handler_by_path) {
    // Indexes 0 to method_count-1 are cast to Method so that every standard method is tried, and
    // seen_ is reset each round.
    for (std::size_t i = 0; i < quelm_http::method_count; ++i) {
        const auto method = static_cast<Method>(i);
        seen_ = Seen{};
        SCOPED_TRACE(quelm_http::to_string(method));
        EXPECT_EQ(call(std::string(quelm_http::to_string(method)), "/users/1").status, 200);
        EXPECT_EQ(seen_.calls, 1);
        EXPECT_EQ(seen_.method, method);
        // Only GET has a route of its own there; the others reach the
        // handler through the path alone.
        EXPECT_EQ(seen_.own_method, method == Method::GET);
        EXPECT_EQ(seen_.params, (std::vector<std::pair<std::string, std::string>>{{"id", "1"}}));
    }
}

// Any token is a method: one outside the nine (or one spelt in another
// case) reaches the handler on a path some route takes, under its own
// text, and gets the native 501 only where no route takes the path.
TEST_F(service_fixture, extension_methods_reach_the_handler_where_a_route_takes_the_path) {
    // The list mixes unregistered tokens, lower- or mixed-case spellings of standard names, and a
    // token with punctuation. Each must be reported as non-standard under its exact text, with the
    // {id} parameter still extracted.
    for (const char* method : {"PROPFIND", "PURGE", "QUERY", "get", "Get", "post", "X-CUSTOM_1!"}) {
        SCOPED_TRACE(method);
        seen_ = Seen{};
        EXPECT_EQ(call(method, "/users/1").status, 200);
        EXPECT_EQ(seen_.calls, 1);
        EXPECT_FALSE(seen_.standard_method);
        EXPECT_EQ(seen_.method_name, method);
        EXPECT_FALSE(seen_.own_method);
        EXPECT_EQ(seen_.params, (std::vector<std::pair<std::string, std::string>>{{"id", "1"}}));
        // The second call, on the unrouted "/nope", must give 501. calls still being 1 shows that
        // the 501 did not come from the handler.
        expect_native(call(method, "/nope"), 501, quelm_http::not_implemented_body);
        EXPECT_EQ(seen_.calls, 1);
    }
    // "get" reads as GET through method(), but it is not GET: the native
    // hello stays for the standard method alone.
    auto router = std::make_shared<quelm_router::Router>();
    (void)router->add_route(Method::GET, "/api/v1/hello", 1);
    router->freeze();
    router_ = router;
    seen_ = Seen{};
    // "get" on a GET-only hello route reaches the handler (calls is 1), whereas standard GET on
    // that route gets the native hello answer, as tested further down.
    EXPECT_EQ(call("get", "/api/v1/hello").status, 200);
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.method_name, "get");
}

TEST_F(service_fixture, method_that_is_no_token_gets_native_501) {
    // A space, a double quote, the empty string and parentheses make these non-tokens. They get
    // 501 even on "/users/1", which a route does take.
    for (const char* method : {"PRO FIND", "GE\"T", "", "M(1)"}) {
        SCOPED_TRACE(method);
        expect_native(call(method, "/users/1"), 501, quelm_http::not_implemented_body);
    }
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(service_fixture, unmatched_to_handler_takes_what_no_route_takes) {
    // Set before any call, so every service built in this test carries it.
    options_.unmatched_to_handler = true;
    struct Row {
        std::string method;
        std::string target;
        bool standard;
        bool own_method;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // With unmatched_to_handler, paths that no route takes also reach the handler, with no params.
    // A path a route takes keeps its params whatever the method, but own_method is true only for
    // GET on /users/3, the one method registered there.
    for (const Row& row : {
             Row{"GET", "/nope", true, false, {}},
             Row{"DELETE", "/users", true, false, {}},
             Row{"PURGE", "/nope", false, false, {}},
             Row{"PROPFIND", "/users/3", false, false, {{"id", "3"}}},
             Row{"POST", "/users/3", true, false, {{"id", "3"}}},
             Row{"GET", "/users/3", true, true, {{"id", "3"}}},
         }) {
        SCOPED_TRACE(row.method + " " + row.target);
        seen_ = Seen{};
        EXPECT_EQ(call(row.method, row.target).status, 200);
        EXPECT_EQ(seen_.calls, 1);
        EXPECT_EQ(seen_.standard_method, row.standard);
        EXPECT_EQ(seen_.method_name, row.method);
        EXPECT_EQ(seen_.own_method, row.own_method);
        EXPECT_EQ(seen_.params, row.params);
    }
    // What cannot be told to any handler is still answered natively.
    seen_ = Seen{};
    // "%zz" cannot be decoded, so even with unmatched_to_handler the handler is skipped and the
    // answer is 400. "BAD METHOD" contains a space and gets 501.
    expect_native(call("GET", "/nope/%zz"), 400, quelm_http::bad_request_body);
    expect_native(call("BAD METHOD", "/nope"), 501, quelm_http::not_implemented_body);
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(service_fixture, matched_request_reaches_handler_with_path_and_params) {
    // The query is split off at '?', so path and raw_path both stop before it, and query excludes
    // the '?'.
    Response r = call("GET", "/users/42?verbose=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.method, Method::GET);
    EXPECT_TRUE(seen_.own_method);
    EXPECT_EQ(seen_.path, "/users/42");
    EXPECT_EQ(seen_.raw_path, "/users/42");
    EXPECT_EQ(seen_.query, "verbose=1");
    const std::vector<std::pair<std::string, std::string>> params = {{"id", "42"}};
    EXPECT_EQ(seen_.params, params);
    // The peer is the endpoint passed to QuelmService in call(), formatted as address:port.
    EXPECT_EQ(seen_.peer, "10.0.0.1:5000");
    EXPECT_EQ(seen_.local, "none");
}

TEST_F(service_fixture, paths_are_routed_and_passed_decoded) {
    struct Row {
        std::string target;
        std::string path;
        std::string raw_path;
        std::string query;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // path is the percent-decoded form used for routing and params. raw_path is the undecoded text
    // before '?'. query is the text after '?' with any '#' fragment dropped and its escapes left
    // as they are. For example, "/users/%41b?x=1#f" gives path "/users/Ab", id "Ab" and query
    // "x=1".
    for (const Row& row : {
             // A trailing slash is kept. '+' stays a plus sign ("a+b%2B" gives "a+b+"), and hex
             // digits may be either case. A decoded %2F inside {rest:path} becomes part of the
             // value. "%2520" decodes once to "%20", matching the literal template. An
             // absolute-form target is routed by its path alone.
             Row{"/users/42/", "/users/42/", "/users/42/", "", {{"id", "42"}}},
             Row{"/users/%41b?x=1#f", "/users/Ab", "/users/%41b", "x=1", {{"id", "Ab"}}},
             Row{"/users/a%20b", "/users/a b", "/users/a%20b", "", {{"id", "a b"}}},
             Row{"/users/a+b%2B", "/users/a+b+", "/users/a+b%2B", "", {{"id", "a+b+"}}},
             Row{"/files/a%2Fb/c.txt?v", "/files/a/b/c.txt", "/files/a%2Fb/c.txt", "v", {{"rest", "a/b/c.txt"}}},
             Row{"/caf%C3%A9", "/caf\xC3\xA9", "/caf%C3%A9", "", {}},
             Row{"/CAF%c3%a9?q=%20", "/CAF\xC3\xA9", "/CAF%c3%a9", "q=%20", {}},
             Row{"/caf\xC3\xA9", "/caf\xC3\xA9", "/caf\xC3\xA9", "", {}},
             // The application's template is text: an escape in it stands
             // for itself, as the decoded path "/a%20b" does.
             Row{"/a%2520b", "/a%20b", "/a%2520b", "", {}},
             Row{"http://host/users/%37?q", "/users/7", "/users/%37", "q", {{"id", "7"}}},
         }) {
        seen_ = Seen{};
        SCOPED_TRACE(row.target);
        EXPECT_EQ(call("GET", row.target).status, 200);
        EXPECT_EQ(seen_.path, row.path);
        EXPECT_EQ(seen_.raw_path, row.raw_path);
        EXPECT_EQ(seen_.query, row.query);
        EXPECT_EQ(seen_.params, row.params);
    }
    // A slash that was escaped is a slash: the one-segment parameter does
    // not take it.
    expect_native(call("GET", "/users/a%2Fb"), 404, quelm_http::not_found_body);
    // The target "/a%20b" decodes to "/a b", which the literal template "/a%20b" does not match,
    // so the answer is 404.
    expect_native(call("GET", "/a%20b"), 404, quelm_http::not_found_body);
}

TEST_F(service_fixture, undecodable_paths_get_native_400) {
    // The targets cover a non-hex escape, escapes cut short, an incomplete UTF-8 sequence, and
    // bytes that are not valid UTF-8 (%FF, the overlong %C0%AF, the surrogate %ED%A0%80, a raw
    // 0xFF). "/nope/%zz" gets 400, not 404, because decoding fails before routing.
    for (const char* target : {"/users/%zz", "/users/%4", "/users/%", "/caf%C3", "/users/%FF", "/users/%C0%AF",
                               "/users/%ED%A0%80", "/users/\xFF", "/nope/%zz"}) {
        SCOPED_TRACE(target);
        expect_native(call("GET", target), 400, quelm_http::bad_request_body);
    }
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(service_fixture, hello_is_native_only_where_a_get_route_takes_it) {
    // Only POST is registered for the hello path here: GET reaches the
    // handler, which answers for the application.
    EXPECT_EQ(call("GET", "/api/v1/hello").status, 200);
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.method, Method::GET);
    EXPECT_FALSE(seen_.own_method);

    auto router = std::make_shared<quelm_router::Router>();
    (void)router->add_route(Method::GET, "/api/v1/hello", 1);
    router->freeze();
    router_ = router;
    seen_ = Seen{};
    // "%68" decodes to 'h', so the native hello is chosen on the decoded path. calls staying 0
    // shows that the service answered without the handler.
    const Response hello = call("GET", "/api/v1/%68ello");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(std::get<0>(hello.body).view(), quelm_http::hello_body);
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(service_fixture, missing_handler_gives_internal_error) {
    // With no handler set, the call answers 500 with the internal-error body, and the recording
    // lambda never runs.
    pipeline_->set_handler(nullptr);
    Response r = call("GET", "/users/1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(std::get<0>(r.body).view(), quelm_http::internal_error_body);
    EXPECT_EQ(seen_.calls, 0);
}

}  // namespace
