// Pipeline: pre-routing hooks, the handler slot and post-response hooks.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/pipeline.hpp"
#include "test_support.hpp"

namespace {

using quelm_core::HookAction;
using quelm_core::IncomingRequest;
using quelm_core::Pipeline;
using quelm_core::RequestRecord;
using quelm_core::Response;
using quelm_core::tcp;
using quelm_http::Method;
using quelm_test::run_sync;

// Builds a handler that answers every request with `status` and an empty body. When `calls` is
// non-null it counts each call through that pointer, so the counter must outlive the handler and
// every request it serves.
quelm_core::RequestHandler status_handler(std::uint16_t status, int* calls = nullptr) {
    return quelm_core::make_request_handler(
        [status, calls](RequestRecord&&) -> boost::asio::awaitable<Response> {
            if (calls) ++*calls;
            co_return Response::full(status, {}, quelm_base::Bytes{});
        });
}

// Builds an HTTP/1.1 request record; the 11 passed to the request line is the version. The Upgrade
// field is added only when `upgrade` is non-empty. Connection defaults to "Upgrade", so plain
// requests built here still carry it. `.value()` assumes the record is always made.
RequestRecord record(Method method, std::string path, std::string upgrade = {}, std::string connection = "Upgrade") {
    IncomingRequest request;
    request.head.set_request_line(quelm_http::to_string(method), path, 11);
    if (!upgrade.empty()) request.head.add_header("Upgrade", upgrade);
    if (!connection.empty()) request.head.add_header("Connection", connection);
    return RequestRecord::make(std::move(request), tcp::endpoint{}, std::nullopt).value();
}

// Runs one request through the pipeline to completion on the calling thread and returns the
// response.
Response execute(const Pipeline& pipeline, Method method = Method::GET, std::string path = "/p") {
    return run_sync(pipeline.execute(record(method, std::move(path))));
}

TEST(pipeline_test, no_hooks_goes_straight_to_handler) {
    Pipeline pipeline;
    int calls = 0;
    pipeline.set_handler(status_handler(201, &calls));
    EXPECT_EQ(execute(pipeline).status, 201);
    EXPECT_EQ(calls, 1);
}

// Pre-routing hooks run in the order they were added, and the first rejection ends the chain. Here
// "first" proceeds, "second" answers 403, and "third" (429) and the handler never run. The
// rejection reply is a fixed 29-byte JSON body with a single content-type field.
TEST(pipeline_test, first_rejecting_hook_answers_and_later_ones_do_not_run) {
    Pipeline pipeline;
    int calls = 0;
    pipeline.set_handler(status_handler(200, &calls));
    std::vector<std::string> order;
    // Each hook captures `order` by reference, so the hooks must not outlive this test. Each one
    // records "name:path" before it decides.
    auto hook = [&order](std::string name, std::optional<std::uint16_t> reject) {
        return std::make_shared<const std::function<HookAction(std::string_view, std::string_view)>>(
            [&order, name, reject](std::string_view, std::string_view path) {
                order.push_back(name + ":" + std::string(path));
                return reject ? HookAction::reject(*reject) : HookAction::proceed();
            });
    };
    pipeline.add_pre_routing_hook(hook("first", std::nullopt));
    pipeline.add_pre_routing_hook(hook("second", 403));
    pipeline.add_pre_routing_hook(hook("third", 429));

    Response r = execute(pipeline, Method::GET, "/blocked");
    EXPECT_EQ(r.status, 403);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], (quelm_http::Header{"content-type", "application/json"}));
    EXPECT_EQ(std::get<0>(r.body).view(), "{\"detail\":\"Request rejected\"}");
    EXPECT_EQ(std::get<0>(r.body).size(), 29u);
    EXPECT_EQ(order, (std::vector<std::string>{"first:/blocked", "second:/blocked"}));
    EXPECT_EQ(calls, 0);
}

TEST(pipeline_test, post_response_hooks_run_in_order_with_the_status) {
    Pipeline pipeline;
    pipeline.set_handler(status_handler(418));
    std::vector<std::string> seen;
    for (const char* name : {"a", "b"}) {
        pipeline.add_post_response_hook(std::make_shared<const std::function<boost::asio::awaitable<void>(
                                            std::string_view, std::string_view, std::uint16_t)>>(
            [&seen, name](std::string_view m, std::string_view path, std::uint16_t status) -> boost::asio::awaitable<void> {
                seen.push_back(std::string(name) + " " + std::string(m) + " " +
                               std::string(path) + " " + std::to_string(status));
                co_return;
            }));
    }
    // PATCH shows that the method text reaches the hooks as sent. Every hook sees the handler's
    // final status, 418.
    EXPECT_EQ(execute(pipeline, Method::PATCH, "/x").status, 418);
    EXPECT_EQ(seen, (std::vector<std::string>{"a PATCH /x 418", "b PATCH /x 418"}));
}

// With no handler set, the pipeline answers 500 with the shared internal-error body. The
// post-response hooks still run and see that 500.
TEST(pipeline_test, post_response_hooks_also_see_the_missing_handler_500) {
    Pipeline pipeline;
    std::vector<std::uint16_t> statuses;
    pipeline.add_post_response_hook(std::make_shared<const std::function<boost::asio::awaitable<void>(
                                        std::string_view, std::string_view, std::uint16_t)>>(
        [&statuses](std::string_view, std::string_view, std::uint16_t status) -> boost::asio::awaitable<void> {
            statuses.push_back(status);
            co_return;
        }));
    Response r = execute(pipeline);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(std::get<0>(r.body).view(), quelm_http::internal_error_body);
    EXPECT_EQ(statuses, std::vector<std::uint16_t>{500});
}

TEST(pipeline_test, set_handler_replaces_and_releases_the_previous_one) {
    Pipeline pipeline;
    auto first = status_handler(200);
    pipeline.set_handler(first);
    // A count of 2 means this test's copy plus the pipeline's. Dropping to 1 after the replacement
    // shows the pipeline released the first handler.
    EXPECT_EQ(first.use_count(), 2);
    pipeline.set_handler(status_handler(202));
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(execute(pipeline).status, 202);
    // Passing nullptr clears the slot, which then reads back as null.
    pipeline.set_handler(nullptr);
    EXPECT_EQ(pipeline.handler(), nullptr);
}

// Two workers each run 300 requests while this thread swaps the handler 300 times. Every answer
// must come from one of the two handlers, 200 or 201. Any other status, such as the
// missing-handler 500, would mean a request saw the slot between handlers.
TEST(pipeline_test, handler_swaps_while_requests_run_on_other_threads) {
    Pipeline pipeline;
    pipeline.set_handler(status_handler(200));
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const auto s = execute(pipeline).status;
                if (s != 200 && s != 201) ++bad;
            }
        });
    }
    // The status alternates with i: i = 0 installs 201, i = 1 installs 200, and so on.
    for (int i = 0; i < 300; ++i) pipeline.set_handler(status_handler(i % 2 ? 200 : 201));
    for (auto& w : workers) w.join();
    EXPECT_EQ(bad.load(), 0);
}

// A GET to /api/v1/hello is answered by the pipeline itself with a fixed JSON welcome and is
// recorded as one metrics span. A POST to the same path falls through to the handler (201), which
// is why `calls` ends at 1 and only the GET span is drained.
TEST(pipeline_test, hello_is_answered_natively_and_recorded) {
    Pipeline pipeline;
    int calls = 0;
    pipeline.set_handler(status_handler(201, &calls));
    quelm_metrics::MetricsBuffer metrics;
    pipeline.set_metrics(metrics);
    for (Method method : {Method::GET, Method::POST}) {
        Response r = execute(pipeline, method, "/api/v1/hello");
        if (method == Method::POST) {
            EXPECT_EQ(r.status, 201) << "only GET is answered natively";
            continue;
        }
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers, (std::vector<quelm_http::Header>{{"content-type", "application/json"}}));
        EXPECT_EQ(std::get<0>(r.body).view(), "{\"message\": \"Welcome to Quelm!\"}");
    }
    EXPECT_EQ(calls, 1);
    const auto spans = metrics.drain();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].method, "GET");
    EXPECT_EQ(spans[0].path, "/api/v1/hello");
    EXPECT_EQ(spans[0].status, 200);
}

// A request goes to the WebSocket handler only when one is set, Upgrade names websocket (any
// case), and Connection lists an upgrade token. That token may sit among others, as in
// "keep-alive, upgrade". An h2c or empty Upgrade, or a missing Connection, goes to the ordinary
// handler.
TEST(pipeline_test, websocket_requests_go_to_their_own_handler_when_there_is_one) {
    Pipeline pipeline;
    pipeline.set_handler(status_handler(200));
    const auto status_of = [&](std::string upgrade, std::string connection = "Upgrade") {
        return run_sync(pipeline.execute(record(Method::GET, "/ws", std::move(upgrade), std::move(connection)))).status;
    };
    EXPECT_EQ(status_of("websocket"), 200) << "without a WebSocket handler the request handler serves";
    pipeline.set_websocket_handler(status_handler(400));
    EXPECT_EQ(status_of("websocket"), 400);
    EXPECT_EQ(status_of("WebSocket"), 400);
    EXPECT_EQ(status_of("h2c"), 200);
    EXPECT_EQ(status_of(""), 200);
    EXPECT_EQ(status_of("websocket", ""), 200) << "an Upgrade field alone is only an offer";
    EXPECT_EQ(status_of("websocket", "keep-alive, upgrade"), 400);
}

}  // namespace
