// QuelmService: method mapping, raw path extraction and dispatch to the
// pipeline or the native 404, driven without sockets.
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

TEST(service_test, method_mapping) {
    struct Row {
        std::string text;
        Method method;
    };
    for (const Row& row : {Row{"GET", Method::GET}, Row{"POST", Method::POST}, Row{"PUT", Method::PUT},
                           Row{"DELETE", Method::DELETE}, Row{"PATCH", Method::PATCH}, Row{"HEAD", Method::HEAD},
                           Row{"OPTIONS", Method::OPTIONS}, Row{"TRACE", Method::TRACE},
                           Row{"CONNECT", Method::CONNECT}, Row{"PROPFIND", Method::GET}, Row{"get", Method::GET},
                           Row{"post", Method::GET}}) {
        EXPECT_EQ(quelm_core::map_method(row.text), row.method) << row.text;
    }
}

struct Seen {
    Method method{};
    std::string raw_method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> params;
    std::string peer;
    std::string local;
    int calls = 0;
};

class service_fixture : public ::testing::Test {
protected:
    service_fixture() {
        router_ = std::make_shared<quelm_router::Router>();
        (void)router_->add_route(Method::GET, "/users/{id}", 7);
        (void)router_->add_route(Method::GET, "/a%20b", 8);
        (void)router_->add_route(Method::GET, "/files/{rest:path}", 9);
        router_->freeze();
        pipeline_ = std::make_shared<Pipeline>();
        pipeline_->set_handler(quelm_core::make_request_handler(
            [this](quelm_core::RequestRecord&& request) -> boost::asio::awaitable<Response> {
                seen_.calls++;
                seen_.method = request.method();
                seen_.raw_method = std::string(request.head().method());
                seen_.path = std::string(request.path());
                seen_.query = std::string(request.query());
                for (std::size_t i = 0; i < request.param_count(); ++i) {
                    const auto p = request.param(i);
                    seen_.params.emplace_back(std::string(p.name), std::string(p.value));
                }
                seen_.peer = quelm_core::format_endpoint(request.peer());
                seen_.local = request.local() ? quelm_core::format_endpoint(*request.local()) : "none";
                co_return Response::full(200, {}, quelm_base::Bytes::borrow("ok"));
            }));
    }

    Response call(std::string method, std::string target) {
        QuelmService service(tcp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 5000), std::nullopt, router_,
                             pipeline_);
        IncomingRequest request;
        request.head.set_request_line(method, target, 11);
        return run_sync(service.call(std::move(request)));
    }

    std::shared_ptr<quelm_router::Router> router_;
    std::shared_ptr<Pipeline> pipeline_;
    Seen seen_;
};

TEST_F(service_fixture, unmatched_request_gets_native_404) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/nope"}, {"DELETE", "/users/1"}, {"GET", "/users"}}) {
        Response r = call(method, target);
        EXPECT_EQ(r.status, 404) << method << " " << target;
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0], (quelm_http::Header{"content-type", "application/json"}));
        ASSERT_FALSE(r.is_streaming());
        EXPECT_EQ(std::get<0>(r.body).view(), quelm_http::not_found_body);
        EXPECT_TRUE(std::get<0>(r.body).is_borrowed());
    }
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(service_fixture, matched_request_reaches_handler_with_raw_path_and_params) {
    Response r = call("GET", "/users/42?verbose=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.method, Method::GET);
    EXPECT_EQ(seen_.path, "/users/42");
    EXPECT_EQ(seen_.query, "verbose=1");
    const std::vector<std::pair<std::string, std::string>> params = {{"id", "42"}};
    EXPECT_EQ(seen_.params, params);
    EXPECT_EQ(seen_.peer, "10.0.0.1:5000");
    EXPECT_EQ(seen_.local, "none");
}

TEST_F(service_fixture, parameters_are_named_values_of_the_raw_path) {
    struct Row {
        std::string target;
        std::string path;
        std::string query;
        std::vector<std::pair<std::string, std::string>> params;
    };
    for (const Row& row : {Row{"/users/42/", "/users/42/", "", {{"id", "42"}}},
                           Row{"/users/%41b?x=1#f", "/users/%41b", "x=1", {{"id", "%41b"}}},
                           Row{"/files/a/b.txt?v", "/files/a/b.txt", "v", {{"rest", "a/b.txt"}}},
                           Row{"http://host/users/7?q", "/users/7", "q", {{"id", "7"}}}}) {
        seen_ = Seen{};
        EXPECT_EQ(call("GET", row.target).status, 200) << row.target;
        EXPECT_EQ(seen_.path, row.path) << row.target;
        EXPECT_EQ(seen_.query, row.query) << row.target;
        EXPECT_EQ(seen_.params, row.params) << row.target;
    }
}

TEST_F(service_fixture, encoded_path_is_looked_up_and_passed_undecoded) {
    EXPECT_EQ(call("GET", "/a%20b").status, 200);
    EXPECT_EQ(seen_.path, "/a%20b");
    EXPECT_EQ(call("GET", "/a b").status, 404);
}

TEST_F(service_fixture, extension_method_is_served_as_get) {
    EXPECT_EQ(call("PROPFIND", "/users/1").status, 200);
    EXPECT_EQ(seen_.method, Method::GET);
    EXPECT_EQ(seen_.raw_method, "PROPFIND");
}

TEST_F(service_fixture, missing_handler_gives_internal_error) {
    pipeline_->set_handler(nullptr);
    Response r = call("GET", "/users/1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(std::get<0>(r.body).view(), quelm_http::internal_error_body);
    EXPECT_EQ(seen_.calls, 0);
}

}  // namespace
