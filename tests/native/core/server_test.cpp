// The server end to end: a real listener on 127.0.0.1, an io_context on two
// threads, a native test handler, and clients on raw sockets.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.hpp"
#include "core/server.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
using quelm_core::BodyChunk;
using quelm_core::BodySource;
using quelm_core::IncomingRequest;
using quelm_core::Response;
using quelm_core::tcp;
using quelm_core::UpgradedConnection;
using quelm_core::UpgradeError;
using quelm_http::Method;
using quelm_base::Bytes;
using quelm_test::connect_to;
using quelm_test::exchange;
using quelm_test::LogCapture;
using quelm_test::ParsedResponse;
using quelm_test::peer_closed;
using quelm_test::read_until_close;
using quelm_test::ResponseReader;
using quelm_test::RunningServer;
using quelm_test::send_all;

// A body given as a list; `ready` says whether try_next may hand out items.
class ListSource final : public BodySource {
public:
    // The items are copied into a deque so pop can take from the front; `ready` is fixed for the
    // source's whole life.
    ListSource(std::vector<BodyChunk> items, bool ready) : items_(items.begin(), items.end()), ready_(ready) {}

    // next ignores `ready` and always pops, so a source that is not ready is still drained in full
    // by awaiting.
    asio::awaitable<std::optional<BodyChunk>> next() override { co_return pop(); }
    // When not ready, returns false and leaves `out` untouched, which tells the caller to await
    // next() instead; when ready, it hands out the next item, or nullopt once the list is empty.
    bool try_next(std::optional<BodyChunk>& out) override {
        if (!ready_) return false;
        out = pop();
        return true;
    }

private:
    // nullopt marks the end of the body; each item is moved out exactly once.
    std::optional<BodyChunk> pop() {
        if (items_.empty()) return std::nullopt;
        BodyChunk c = std::move(items_.front());
        items_.pop_front();
        return c;
    }
    std::deque<BodyChunk> items_;
    bool ready_;
};

// Every part becomes a data chunk, empty strings included, which is how /stream-slow carries an
// empty chunk.
std::vector<BodyChunk> chunks(std::initializer_list<std::string_view> parts) {
    std::vector<BodyChunk> out;
    for (auto p : parts) out.push_back(BodyChunk::data(std::string(p)));
    return out;
}

// Serves an upgraded socket as a raw echo: bytes the server had already read past the request head
// are written back first, then every read is written back until a read or a write fails, end of
// stream included.
asio::awaitable<void> echo_raw(std::shared_ptr<UpgradedConnection> conn) {
    // as_tuple turns failures into returned error codes, so the loop ends by breaking rather than
    // by an exception.
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    if (!conn->leftover.empty()) co_await asio::async_write(conn->transport, asio::buffer(conn->leftover), tuple);
    char buf[1024];
    for (;;) {
        auto [ec, n] = co_await conn->transport.async_read_some(asio::buffer(buf), tuple);
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(conn->transport, asio::buffer(buf, n), tuple);
        if (wec) break;
    }
}

// The application under test. Thread-safe: counters are atomic, the rest
// is per request.
struct TestApp {
    // Incremented on every call to serve, so tests can tell whether a request reached the
    // application at all.
    std::atomic<int> calls{0};
    // Requests in /hold, and the switch that lets them answer.
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::mutex mutex;
    // Upgrade callbacks append here under `mutex`, and tests read it under the same lock.
    std::vector<std::string> upgrade_errors;

    static std::shared_ptr<quelm_router::Router> router() {
        auto r = std::make_shared<quelm_router::Router>();
        // Route ids are 1, 2, ... in list order; the result of add_route is discarded.
        std::uint32_t id = 1;
        const std::vector<std::pair<Method, std::string>> routes = {
            {Method::GET, "/hello"},     {Method::HEAD, "/hello"},      {Method::POST, "/hello"},
            {Method::GET, "/echo"},      {Method::POST, "/echo"},       {Method::PUT, "/echo"},
            {Method::GET, "/users/{id}"}, {Method::GET, "/a%20b"},      {Method::GET, "/stream"},
            {Method::GET, "/stream-slow"}, {Method::GET, "/fixed"},     {Method::GET, "/boom"},
            {Method::GET, "/upgrade"},   {Method::GET, "/not-upgrade"}, {Method::GET, "/blocked"},
            {Method::HEAD, "/stream"},   {Method::GET, "/hold"}};
        for (const auto& [m, p] : routes) (void)r->add_route(m, p, id++);
        return r;
    }

    quelm_core::RequestHandler handler() {
        // The lambda forwards the moved request to serve and captures `this`, so the TestApp must
        // outlive the server; the fixture declares server_ after app_, so the server is destroyed
        // first.
        return quelm_core::make_request_handler(
            [this](quelm_core::RequestRecord&& request) -> asio::awaitable<Response> {
                return serve(std::move(request));
            });
    }

    // Dispatches on the decoded path, so a request matched through a template or carrying an
    // extension method ends in the echo branch below.
    asio::awaitable<Response> serve(quelm_core::RequestRecord request) {
        ++calls;
        const std::string method(request.method_name());
        const std::string path(request.path());
        // /hold counts itself in `holding` and polls `release` every 5 ms on a timer, so the io
        // thread stays free while the request is parked.
        if (path == "/hold") {
            ++holding;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!release.load()) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            --holding;
            co_return Response::full(200, {}, Bytes::borrow("held"));
        }
        if (path == "/hello")
            co_return Response::full(200, {{"content-type", "text/plain"}}, Bytes::borrow("hello"));
        // /stream's source is ready, so chunks can be taken without suspending; /stream-slow's is
        // not, so each chunk comes through next(), and its empty middle chunk must not appear on
        // the wire.
        if (path == "/stream")
            co_return Response::streaming(200, {}, std::make_unique<ListSource>(chunks({"one", "two", "three"}), true));
        if (path == "/stream-slow")
            co_return Response::streaming(200, {}, std::make_unique<ListSource>(chunks({"one", "", "two"}), false));
        // /fixed declares content-length 6, matching "abc" plus "def"; the test expects it sent as
        // declared, without chunked framing.
        if (path == "/fixed")
            co_return Response::streaming(200, {{"content-length", "6"}},
                                          std::make_unique<ListSource>(chunks({"abc", "def"}), true));
        // /boom yields one data chunk and then an error chunk, so the client sees part of a
        // chunked body before the connection ends.
        if (path == "/boom") {
            auto items = chunks({"partial"});
            items.push_back(BodyChunk::error("source failed"));
            co_return Response::streaming(200, {}, std::make_unique<ListSource>(std::move(items), true));
        }
        if (path == "/upgrade" || path == "/not-upgrade") {
            // /upgrade answers 101 with upgrade headers and an empty body, /not-upgrade an
            // ordinary 200; both attach on_upgrade so the test can read the reason each one got no
            // socket.
            Response r = path == "/upgrade"
                             ? Response::full(101, {{"upgrade", "echo"}, {"connection", "upgrade"}}, Bytes{})
                             : Response::full(200, {}, Bytes::borrow("plain"));
            r.on_upgrade = [this](quelm_base::Result<UpgradedConnection, UpgradeError> result) {
                // A failed upgrade is only recorded as its text.
                if (!result) {
                    std::lock_guard lock(mutex);
                    upgrade_errors.emplace_back(quelm_core::to_string(result.error()));
                    return;
                }
                // On success the connection is moved into a shared_ptr so the detached echo
                // coroutine owns it after the callback returns.
                auto conn = std::make_shared<UpgradedConnection>(std::move(result).value());
                auto ex = conn->transport.get_executor();
                asio::co_spawn(ex, echo_raw(std::move(conn)), asio::detached);
            };
            co_return r;
        }

        // Everything else echoes what arrived.
        std::string text;
        // Each fact is one key=value line ended by a newline, the layout has_line relies on.
        text += "method=" + method + "\n";
        text += "raw_method=" + std::string(request.head().method()) + "\n";
        text += "path=" + path + "\n";
        text += "target=" + std::string(request.head().target()) + "\n";
        text += "version=" + std::to_string(request.version()) + "\n";
        // Route parameters come already percent-decoded, so /users/a%20b gives "param id=a b".
        for (std::size_t i = 0; i < request.param_count(); ++i) {
            const auto p = request.param(i);
            text += "param " + std::string(p.name) + "=" + std::string(p.value) + "\n";
        }
        // Headers in received order and case, duplicates included.
        for (const auto h : request.head()) text += "header " + std::string(h.name) + ": " + std::string(h.value) + "\n";
        text += "peer_is_loopback=" + std::to_string(request.peer().address().is_loopback()) + "\n";
        text += "local=" + (request.local() ? quelm_core::format_endpoint(*request.local()) : std::string("none")) + "\n";
        // A failed body read is written into the text instead of changing the status, so this
        // branch answers 200 even for a malformed body; the 400 those tests see comes from the
        // server.
        auto body = co_await request.body().read_all();
        if (body) {
            text += "body=" + body.value() + "\n";
        } else {
            text += "body_error=" + std::string(quelm_core::to_string(body.error())) + "\n";
        }
        co_return Response::full(200, {{"content-type", "text/plain"}}, Bytes(std::move(text)));
    }
};

// A newline is put in front so the first line can match too, and the trailing newline forces a
// whole-line match: "body=ab" does not match a line "body=abc".
bool has_line(const ParsedResponse& r, std::string_view line) {
    return ("\n" + r.body).find("\n" + std::string(line) + "\n") != std::string::npos;
}

class server_test : public ::testing::Test {
protected:
    // with_handler false passes a null handler, for the 500 test; configure, when set, receives
    // the pipeline to add hooks to.
    void start(quelm_core::ServerBuilder builder = quelm_test::local_builder(), bool with_handler = true,
               std::function<void(quelm_core::Pipeline&)> configure = {}) {
        server_.emplace(std::move(builder), TestApp::router(), with_handler ? app_.handler() : nullptr,
                        std::move(configure));
        // A port of 0 means the server never began listening.
        ASSERT_NE(server_->port(), 0) << "server did not start listening";
    }
    std::uint16_t port() const { return server_->port(); }

    TestApp app_;
    std::optional<RunningServer> server_;
};

TEST_F(server_test, routes_and_native_404) {
    start();
    const ParsedResponse hello = exchange(port(), "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body, "hello");
    // content-length 5 is the length of "hello"; the date header is added by the server.
    EXPECT_EQ(hello.header("content-length"), "5");
    EXPECT_EQ(hello.header("content-type"), "text/plain");
    EXPECT_TRUE(hello.header("date").has_value());

    // Three ways to miss the router: an unknown path, a method with no route on this path, and an
    // extra segment after a fixed route.
    for (const char* request : {"GET /nope HTTP/1.1\r\nHost: h\r\n\r\n", "DELETE /nope HTTP/1.1\r\nHost: h\r\n\r\n",
                                "GET /hello/extra HTTP/1.1\r\nHost: h\r\n\r\n"}) {
        const ParsedResponse r = exchange(port(), request);
        EXPECT_EQ(r.status, 404) << request;
        EXPECT_EQ(r.body, "{\"detail\":\"Not Found\"}");
        EXPECT_EQ(r.header("content-type"), "application/json");
        // 22 is the byte length of {"detail":"Not Found"}.
        EXPECT_EQ(r.header("content-length"), "22");
    }
    // Only the first /hello reached the application; every 404 was answered natively.
    EXPECT_EQ(app_.calls.load(), 1);
}

// Where `app_line` is set, the application answers and echoes it.
struct NativeOrAppRow {
    std::string request;
    int status;
    std::string body;
    std::string app_line;
};

// Rows with an empty app_line expect a native JSON answer and check its body exactly; the others
// expect the application's echo and look for that one line in it.
void expect_rows(std::uint16_t port, const std::vector<NativeOrAppRow>& rows) {
    for (const NativeOrAppRow& row : rows) {
        SCOPED_TRACE(row.request);
        const ParsedResponse r = quelm_test::exchange(port, row.request);
        EXPECT_EQ(r.status, row.status);
        if (row.app_line.empty()) {
            EXPECT_EQ(r.body, row.body);
            EXPECT_EQ(r.header("content-type"), "application/json");
        } else {
            EXPECT_TRUE(has_line(r, row.app_line)) << r.body;
        }
    }
}

TEST_F(server_test, extension_methods_reach_routed_paths_and_the_rest_is_answered_natively) {
    start();
    // PURGE and lowercase get both reach the routed /echo and are echoed as written; PROPFIND on
    // an unrouted path gets 501 rather than 404; %zz is not a valid escape, and %FF also draws a
    // native 400.
    expect_rows(port(), {
        {"PURGE /echo HTTP/1.1\r\nHost: h\r\n\r\n", 200, "", "method=PURGE"},
        {"get /echo HTTP/1.1\r\nHost: h\r\n\r\n", 200, "", "method=get"},
        {"PROPFIND /nope HTTP/1.1\r\nHost: h\r\n\r\n", 501, "{\"detail\":\"Not Implemented\"}", ""},
        {"GET /nope HTTP/1.1\r\nHost: h\r\n\r\n", 404, "{\"detail\":\"Not Found\"}", ""},
        {"GET /users/%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "{\"detail\":\"Bad Request\"}", ""},
        {"GET /users/%FF HTTP/1.1\r\nHost: h\r\n\r\n", 400, "{\"detail\":\"Bad Request\"}", ""},
    });
    // Only the PURGE and get rows reached the application.
    EXPECT_EQ(app_.calls.load(), 2);
}

TEST_F(server_test, unmatched_requests_go_to_the_handler_when_asked) {
    auto builder = quelm_test::local_builder();
    // With unmatched_to_handler, unrouted paths and methods reach the application, and DELETE
    // /users/4 still gets its parameter though only GET has that route; a bad escape is still
    // answered 400 natively.
    builder.unmatched_to_handler(true);
    start(std::move(builder));
    expect_rows(port(), {
        {"GET /nope HTTP/1.1\r\nHost: h\r\n\r\n", 200, "", "path=/nope"},
        {"PROPFIND /nope HTTP/1.1\r\nHost: h\r\n\r\n", 200, "", "method=PROPFIND"},
        {"DELETE /users/4 HTTP/1.1\r\nHost: h\r\n\r\n", 200, "", "param id=4"},
        {"GET /users/%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "{\"detail\":\"Bad Request\"}", ""},
    });
    // Three rows reached the application; the bad escape did not.
    EXPECT_EQ(app_.calls.load(), 3);
}

TEST_F(server_test, requests_over_the_concurrency_limit_get_503_until_one_ends) {
    auto builder = quelm_test::local_builder();
    // With one place, the parked /hold request takes it, and every other request is refused until
    // it ends.
    builder.max_concurrency(1);
    start(std::move(builder));
    const int held = connect_to(port());
    send_all(held, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waits up to 1000 × 5 ms for the handler to be entered.
    for (int i = 0; i < 1000 && app_.holding.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(app_.holding.load(), 1);

    // A routed GET, an unrouted path and a POST with a body all get the same 503 and close; the
    // unrouted one getting 503 rather than 404 shows the limit is checked before routing.
    for (const char* request : {"GET /hello HTTP/1.1\r\nHost: h\r\n\r\n", "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n",
                                "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"}) {
        SCOPED_TRACE(request);
        const int fd = connect_to(port());
        send_all(fd, request);
        ResponseReader reader(fd);
        const ParsedResponse r = reader.next();
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, "Service Unavailable");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(peer_closed(fd));
        ::close(fd);
    }
    // Only the held request has reached the application so far.
    const int calls_while_held = app_.calls.load();

    app_.release = true;
    ResponseReader held_reader(held);
    EXPECT_EQ(held_reader.next().body, "held");
    // The place is given back once the held response is written.
    send_all(held, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    // The same connection is served again after the held response is written.
    EXPECT_EQ(held_reader.next().status, 200);
    ::close(held);
    // The client may read the answer a moment before the server gives the
    // place back: a 503 may still come, then 200.
    std::uint16_t status = 503;
    // Retries up to 1000 times, 5 ms apart, until a fresh connection gets 200 instead of 503.
    for (int i = 0; i < 1000 && status == 503; ++i) {
        status = exchange(port(), "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n").status;
        if (status == 503) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(calls_while_held, 1);
}

TEST_F(server_test, handler_sees_method_decoded_path_params_and_addresses) {
    start();
    struct Row {
        std::string request;
        std::vector<std::string> lines;
    };
    // DELETE reaches /echo though only GET, POST and PUT are routed there; %2520 is decoded once
    // to %20 in path while target keeps the raw text; the query stays in target and is dropped
    // from path, and the param is decoded.
    const std::vector<Row> rows = {
        // Served for its path, though only GET, POST and PUT have routes.
        {"DELETE /echo HTTP/1.1\r\nHost: h\r\n\r\n", {"method=DELETE", "raw_method=DELETE", "path=/echo"}},
        {"GET /a%2520b HTTP/1.1\r\nHost: h\r\n\r\n", {"method=GET", "path=/a%20b", "target=/a%2520b"}},
        {"GET /users/a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
         {"path=/users/a b", "target=/users/a%20b?x=1", "param id=a b"}},
        {"PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", {"method=PUT", "body="}},
    };
    for (const Row& row : rows) {
        const ParsedResponse r = exchange(port(), row.request);
        ASSERT_EQ(r.status, 200) << row.request;
        for (const auto& line : row.lines) EXPECT_TRUE(has_line(r, line)) << row.request << "\n" << r.body;
        // Every request comes from loopback, and the local endpoint is the listener's own address
        // and port.
        EXPECT_TRUE(has_line(r, "peer_is_loopback=1"));
        EXPECT_TRUE(has_line(r, "local=127.0.0.1:" + std::to_string(port())));
    }
}

TEST_F(server_test, header_order_case_and_duplicates_reach_handler) {
    start();
    // Mixed case, a repeated X-B and a lowercase host must come back unchanged and in exactly this
    // order.
    const ParsedResponse r =
        exchange(port(), "GET /echo HTTP/1.1\r\nX-B: 1\r\nhost: h\r\nx-a: 2\r\nX-B: 3\r\nCOOKIE: c=1\r\n\r\n");
    ASSERT_EQ(r.status, 200);
    const std::string expected = "header X-B: 1\nheader host: h\nheader x-a: 2\nheader X-B: 3\nheader COOKIE: c=1\n";
    EXPECT_NE(r.body.find(expected), std::string::npos) << r.body;
}

TEST_F(server_test, request_bodies_arrive_whole_whatever_the_framing_and_split) {
    start();
    struct Row {
        std::string name;
        std::vector<std::string> parts;  // sent as separate writes
        std::string body;
    };
    // Parts are separate writes: length_split breaks inside a header name and inside the body,
    // chunked_split inside chunk data and between CR and LF; a trailer field is accepted but is
    // not body; with no framing header a POST has an empty body.
    const std::vector<Row> rows = {
        {"length_one_write", {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"}, "hello"},
        {"length_split", {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Le", "ngth: 11\r\n\r\nhel", "lo world"}, "hello world"},
        {"chunked_split",
         {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n6\r\n world\r", "\n0\r\n\r\n"},
         "hello world"},
        {"chunked_with_trailer", {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: 1\r\n\r\n"},
         "ok"},
        {"no_framing_means_no_body", {"POST /echo HTTP/1.1\r\nHost: h\r\n\r\n"}, ""},
    };
    for (const Row& row : rows) {
        const int fd = connect_to(port());
        for (const auto& part : row.parts) {
            send_all(fd, part);
            // yield gives the server a chance to read each part on its own.
            std::this_thread::yield();
        }
        ResponseReader reader(fd);
        const ParsedResponse r = reader.next();
        EXPECT_EQ(r.status, 200) << row.name;
        EXPECT_TRUE(has_line(r, "body=" + row.body)) << row.name << "\n" << r.body;
        // The connection stays usable for the next request.
        send_all(fd, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(reader.next().body, "hello") << row.name;
        ::close(fd);
    }
}

TEST_F(server_test, expect_continue_is_answered_when_the_body_is_read) {
    start();
    const int fd = connect_to(port());
    // Expect: 100-continue with 4 bytes declared; the body is held back until the interim answer
    // arrives.
    send_all(fd, "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    ResponseReader reader(fd);
    const ParsedResponse interim = reader.next();
    // The interim response is exactly a status line and an empty header block.
    EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
    send_all(fd, "data");
    const ParsedResponse final = reader.next();
    EXPECT_EQ(final.status, 200);
    EXPECT_TRUE(has_line(final, "body=data"));
    ::close(fd);
}

TEST_F(server_test, keep_alive_and_pipelined_requests_in_one_write) {
    start();
    const int fd = connect_to(port());
    // Three requests in one write must be answered in order: a fixed body, an echo of the 3 body
    // bytes, and a chunked stream whose chunks the reader joins.
    send_all(fd,
             "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
             "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    ResponseReader reader(fd);
    EXPECT_EQ(reader.next().body, "hello");
    const ParsedResponse echo = reader.next();
    EXPECT_TRUE(has_line(echo, "body=abc")) << echo.body;
    EXPECT_EQ(reader.next().body, "onetwothree");
    // Later requests on the same connection still work.
    send_all(fd, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    const ParsedResponse again = reader.next();
    EXPECT_EQ(again.status, 200);
    // A kept-alive HTTP/1.1 response carries no connection header.
    EXPECT_FALSE(again.header("connection").has_value());
    ::close(fd);
}

TEST_F(server_test, connection_close_request_closes_after_the_response) {
    start();
    const int fd = connect_to(port());
    // The second request follows in the same write; after Connection: close it must be ignored.
    send_all(fd, "GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string all = read_until_close(fd);
    EXPECT_EQ(all.find("HTTP/1.1 200 OK"), 0u);
    EXPECT_NE(all.find("connection: close\r\n"), std::string::npos);
    // Searching from offset 5 skips the first status line, so any further "HTTP/1.1" would be a
    // second response.
    EXPECT_EQ(all.find("HTTP/1.1", 5), std::string::npos) << "second request must not be served";
    ::close(fd);
}

TEST_F(server_test, streaming_bodies_use_exact_chunked_framing) {
    start();
    for (const char* path : {"/stream", "/stream-slow"}) {
        const int fd = connect_to(port());
        send_all(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        ResponseReader reader(fd);
        const ParsedResponse r = reader.next();
        EXPECT_EQ(r.header("transfer-encoding"), "chunked") << path;
        EXPECT_FALSE(r.header("content-length").has_value()) << path;
        // Chunk sizes are hex byte counts, 3 for "one" and "two" and 5 for "three", then the 0
        // terminator; /stream-slow's empty chunk is not written, since a zero-size chunk would end
        // the body early.
        const std::string expected_body = std::string(path) == "/stream" ? "3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n"
                                                                         : "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n";
        // Matching from the blank line onward checks the exact framing, not just the decoded text.
        EXPECT_TRUE(r.raw.ends_with("\r\n\r\n" + expected_body)) << path << "\n" << r.raw;
        ::close(fd);
    }
}

TEST_F(server_test, application_content_length_is_honoured) {
    start();
    const int fd = connect_to(port());
    send_all(fd, "GET /fixed HTTP/1.1\r\nHost: h\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    ResponseReader reader(fd);
    const ParsedResponse r = reader.next();
    EXPECT_EQ(r.header("content-length"), "6");
    EXPECT_FALSE(r.header("transfer-encoding").has_value());
    EXPECT_EQ(r.body, "abcdef");
    // The next response parses only if exactly 6 body bytes were sent.
    EXPECT_EQ(reader.next().body, "hello");
    ::close(fd);
}

TEST_F(server_test, head_gets_headers_without_body) {
    start();
    const int fd = connect_to(port());
    send_all(fd, "HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\nHEAD /stream HTTP/1.1\r\nHost: h\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    ResponseReader reader(fd);
    // next(true) reads a response with no body, as a HEAD response has none even with
    // content-length 5.
    const ParsedResponse head = reader.next(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "5");
    const ParsedResponse streamed = reader.next(true);
    EXPECT_EQ(streamed.status, 200);
    // HEAD on the streaming route announces no chunked framing.
    EXPECT_FALSE(streamed.header("transfer-encoding").has_value());
    // Had any body bytes been sent, this would not parse as the next response.
    const ParsedResponse get = reader.next();
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "hello");
    ::close(fd);
}

TEST_F(server_test, http10_clients) {
    start();
    {
        const int fd = connect_to(port());
        // HTTP/1.0 without keep-alive: the server adds content-length and connection: close, then
        // closes.
        send_all(fd, "GET /hello HTTP/1.0\r\n\r\n");
        const std::string all = read_until_close(fd);
        EXPECT_NE(all.find("content-length: 5\r\n"), std::string::npos) << all;
        EXPECT_NE(all.find("connection: close\r\n"), std::string::npos) << all;
        EXPECT_TRUE(all.ends_with("\r\n\r\nhello")) << all;
        ::close(fd);
    }
    {
        // A streamed body ends with the connection.
        const int fd = connect_to(port());
        // The stream goes out without chunked framing and its end is marked by the close, even
        // though keep-alive was asked for.
        send_all(fd, "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        const std::string all = read_until_close(fd);
        EXPECT_EQ(all.find("transfer-encoding"), std::string::npos) << all;
        EXPECT_TRUE(all.ends_with("\r\n\r\nonetwothree")) << all;
        ::close(fd);
    }
    {
        const int fd = connect_to(port());
        send_all(fd, "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        ResponseReader reader(fd);
        const ParsedResponse first = reader.next();
        // Keep-alive is granted to HTTP/1.0 when asked for and echoed back; the next request
        // without it closes the connection.
        EXPECT_EQ(first.header("connection"), "keep-alive");
        send_all(fd, "GET /echo HTTP/1.0\r\n\r\n");
        const ParsedResponse second = reader.next();
        // HTTP/1.0 is reported as version 10.
        EXPECT_TRUE(has_line(second, "version=10"));
        EXPECT_TRUE(peer_closed(fd));
        ::close(fd);
    }
}

TEST_F(server_test, unread_body_is_drained_before_the_next_request) {
    start();
    const int fd = connect_to(port());
    // The /hello handler never reads its body.
    send_all(fd,
             "POST /hello HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nxxxxx"
             "POST /hello HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nyyy\r\n0\r\n\r\n"
             "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    // Both unread bodies, 5 bytes by length and 3 by chunks, are skipped by the server, so each
    // following request parses from the right place.
    ResponseReader reader(fd);
    for (int i = 0; i < 3; ++i) {
        const ParsedResponse r = reader.next();
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_EQ(r.body, "hello") << i;
    }
    ::close(fd);
}

TEST_F(server_test, body_source_failure_aborts_the_connection) {
    start();
    const int fd = connect_to(port());
    send_all(fd, "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string all = read_until_close(fd);
    // The 7-byte chunk "partial" is written and the connection closes with no 0 terminator, so the
    // client can tell the body was cut short.
    EXPECT_TRUE(all.ends_with("\r\n\r\n7\r\npartial\r\n")) << all;
    ::close(fd);
}

TEST_F(server_test, missing_handler_answers_500) {
    // A routed request has no handler to go to.
    start(quelm_test::local_builder(), false);
    const ParsedResponse r = exchange(port(), "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"detail\":\"Internal Server Error\"}");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Unmatched requests still get the native 404.
    EXPECT_EQ(exchange(port(), "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
}

TEST_F(server_test, hooks_reject_before_the_handler_and_observe_statuses) {
    auto statuses = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    // The pre-routing hook sees method and path; the post-response hook records method, path and
    // status under the shared mutex, since it runs on a server io thread.
    start(quelm_test::local_builder(), true, [statuses, mutex](quelm_core::Pipeline& p) {
        p.add_pre_routing_hook(std::make_shared<const std::function<quelm_core::HookAction(std::string_view, std::string_view)>>(
            [](std::string_view, std::string_view path) {
                // reject(403) ends the request before routing.
                return path == "/blocked" ? quelm_core::HookAction::reject(403) : quelm_core::HookAction::proceed();
            }));
        p.add_post_response_hook(std::make_shared<const std::function<asio::awaitable<void>(
                                     std::string_view, std::string_view, std::uint16_t)>>(
            [statuses, mutex](std::string_view m, std::string_view path, std::uint16_t s) -> asio::awaitable<void> {
                std::lock_guard lock(*mutex);
                statuses->push_back(std::string(m) + " " + std::string(path) + " " +
                                    std::to_string(s));
                co_return;
            }));
    });
    const ParsedResponse rejected = exchange(port(), "GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(rejected.status, 403);
    // The rejection body is JSON, and calls staying 0 shows the handler was skipped.
    EXPECT_EQ(rejected.body, "{\"detail\":\"Request rejected\"}");
    EXPECT_EQ(rejected.header("content-type"), "application/json");
    EXPECT_EQ(app_.calls.load(), 0);

    EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
    // Only the /hello exchange is recorded; the rejected request left no entry.
    std::lock_guard lock(*mutex);
    // The hooks run before the response is written, so the entry is there.
    EXPECT_EQ(*statuses, std::vector<std::string>{"GET /hello 200"});
}

TEST_F(server_test, smuggling_framings_get_400_and_close) {
    start();
    // Framings that could be read two ways: an unknown coding, chunked not last, chunked under
    // HTTP/1.0, content-length with chunked in either order, and a non-chunked coding with a
    // length.
    const std::vector<std::string> requests = {
        "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc",
        "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
        "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
    };
    for (const auto& request : requests) {
        const int fd = connect_to(port());
        // A valid GET follows each bad request; nothing may be answered after the 400.
        send_all(fd, request + "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
        ResponseReader reader(fd);
        const ParsedResponse r = reader.next();
        EXPECT_EQ(r.status, 400) << request;
        EXPECT_EQ(r.header("connection"), "close") << request;
        EXPECT_TRUE(peer_closed(fd)) << request;
        EXPECT_EQ(reader.pending(), "") << "nothing after the 400: " << request;
        ::close(fd);
        // A fresh connection is still served afterwards.
        EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n").body, "hello") << request;
    }
    // Only the follow-up GETs, one per row, reached the application.
    EXPECT_EQ(app_.calls.load(), static_cast<int>(requests.size()));
}

TEST_F(server_test, unreadable_requests_are_answered_and_the_server_carries_on) {
    start();
    struct Row {
        std::string request;
        int status;
    };
    // Repeats a 210-byte X-Fill line until the head passes 70 KiB, which draws 431.
    std::string huge = "GET /hello HTTP/1.1\r\nHost: h\r\n";
    while (huge.size() < 70 * 1024) huge += "X-Fill: " + std::string(200, 'z') + "\r\n";
    huge += "\r\n";
    // An unparseable request line, a header line with no colon, an unsupported version (505), the
    // oversized head (431) and a non-numeric content-length.
    for (const Row& row : {Row{"GARBAGE\r\n\r\n", 400}, Row{"GET /hello HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n", 400},
                           Row{"GET /hello HTTP/9.9\r\n\r\n", 505}, Row{huge, 431},
                           Row{"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400}}) {
        const int fd = connect_to(port());
        send_all(fd, row.request);
        ResponseReader reader(fd);
        const ParsedResponse r = reader.next();
        EXPECT_EQ(r.status, row.status) << row.request.substr(0, 40);
        EXPECT_TRUE(peer_closed(fd));
        ::close(fd);
    }
    EXPECT_EQ(exchange(port(), "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n").body, "hello");
}

TEST_F(server_test, malformed_chunked_body_gets_400_and_close_whatever_the_handler_answers) {
    start();
    // The echo handler answers 200 even when its body read fails.
    for (const std::string body : {"zz\r\nhello\r\n0\r\n\r\n", "-1\r\nhello\r\n0\r\n\r\n", "0x5\r\nhello\r\n0\r\n\r\n",
                                   "5\r\nhelloXX0\r\n\r\n", "5;a\nb\r\nhello\r\n0\r\n\r\n"}) {
        // Malformed chunks: a non-hex size, a negative size, a 0x prefix, data not followed by
        // CRLF, and a bare LF inside a chunk extension.
        const int fd = connect_to(port());
        send_all(fd, "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                         "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
        ResponseReader reader(fd);
        const ParsedResponse r = reader.next();
        // The 400 goes out although the echo handler answers 200, and the connection then closes.
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.header("connection"), "close") << body;
        EXPECT_TRUE(peer_closed(fd)) << body;
        ::close(fd);
    }
}

TEST_F(server_test, bodies_over_the_cap_get_413_and_close) {
    auto builder = quelm_test::local_builder();
    // A cap of 1024 body bytes.
    builder.max_body_size(1024);
    start(std::move(builder));
    const std::string chunk = std::string(600, 'c');
    const std::string chunked = "600\r\n"  // hex: 1536 bytes in one chunk
                                + std::string(0x600, 'c') + "\r\n0\r\n\r\n";
    // 0x258 is 600, so two chunks give 1200 bytes: each chunk is under the cap but their sum is
    // not.
    const std::string two_chunks = "258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n";
    // A declared length of 5000 is over the cap before any body is read.
    for (const std::string& request : {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'l'),
                                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
                                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + two_chunks}) {
        const int fd = connect_to(port());
        send_all(fd, request);
        ResponseReader reader(fd);
        const ParsedResponse r = reader.next();
        EXPECT_EQ(r.status, 413) << request.substr(0, 60);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.body, "{\"detail\":\"Request body too large\"}");
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(peer_closed(fd));
        ::close(fd);
    }
    // Exactly 1024 bytes is accepted: the cap is inclusive.
    const ParsedResponse at_cap =
        exchange(port(), "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'k'));
    EXPECT_EQ(at_cap.status, 200);
    EXPECT_TRUE(has_line(at_cap, "body=" + std::string(1024, 'k')));
}

TEST_F(server_test, no_body_limit_takes_bodies_of_any_framing) {
    auto builder = quelm_test::local_builder();
    builder.max_body_size(quelm_core::no_body_limit);
    start(std::move(builder));
    // 300 KiB is sent in 64 KiB (0x10000) chunks: four full ones and a last of 45056 bytes
    // (0xb000).
    const std::string body(300 * 1024, 'n');
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 0x10000) {
        const std::size_t n = std::min<std::size_t>(0x10000, body.size() - at);
        char size_line[16];
        // %zx writes the size in lowercase hex, followed by CRLF.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        chunked += size_line + body.substr(at, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    for (const std::string& request :
         {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
          "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked}) {
        SCOPED_TRACE(request.substr(0, 60));
        const ParsedResponse r = exchange(port(), request);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(has_line(r, "body=" + body));
    }
}

// The answer goes out before the body is read; the rest is dropped up to
// the bound and the connection then closes, rather than read for ever.
TEST_F(server_test, body_left_after_an_early_answer_is_dropped_within_a_bound) {
    start();
    // 64 MiB is declared, but the /hello handler answers without reading it.
    constexpr std::size_t declared = 64 * 1024 * 1024;
    const int fd = connect_to(port());
    // A 10 s send timeout makes a stalled send fail instead of blocking the test for ever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(send_all(fd, "POST /hello HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(declared) +
                                 "\r\n\r\n"));
    ResponseReader reader(fd);
    const ParsedResponse r = reader.next();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    // connection: close announces that the body will not be read to its end.
    EXPECT_EQ(r.header("connection"), "close");

    const std::string piece(1024 * 1024, 'p');
    std::size_t sent = 0;
    int error = 0;
    // Sends 1 MiB pieces until a send fails; the test expects a reset or broken pipe once at least
    // max_early_answer_discard bytes are sent, before the declared 64 MiB.
    while (sent < declared) {
        if (!send_all(fd, piece)) {
            error = errno;
            break;
        }
        sent += piece.size();
    }
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error) << " after " << sent << " bytes";
    EXPECT_GE(sent, quelm_core::max_early_answer_discard);
    EXPECT_LT(sent, declared);
    ::close(fd);
}

TEST_F(server_test, connection_limit_rejects_then_recovers) {
    LogCapture log;
    auto builder = quelm_test::local_builder();
    // Two places, held by two kept-alive connections after their first answer.
    builder.max_connections(2);
    start(std::move(builder));

    // Two served connections hold both places.
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connect_to(port()));
        send_all(held.back(), "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
        ResponseReader reader(held.back());
        ASSERT_EQ(reader.next().status, 200);
    }
    // The kernel still accepts the third connection, so connect succeeds; the server then closes
    // it with no response and logs the rejection.
    const int third = connect_to(port());
    ASSERT_GE(third, 0);
    send_all(third, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(read_until_close(third), "") << "the third connection gets no response";
    ::close(third);
    EXPECT_TRUE(log.wait_for("Max connections reached, rejecting 127.0.0.1:"));

    // Once a place is free, a new connection is served (the server notices the close asynchronously).
    ::close(held[0]);
    bool served = false;
    // Retries up to 200 times, 10 ms apart.
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        const ParsedResponse r = exchange(port(), "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
        served = r.status == 200;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
    ::close(held[1]);
}

TEST_F(server_test, many_clients_on_two_io_threads) {
    start();
    // 8 clients on their own threads each send 25 echo requests over one kept-alive connection;
    // the unique tag c-i in header and body shows no response was crossed between connections.
    constexpr int clients = 8;
    constexpr int requests = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const int fd = connect_to(port());
            ResponseReader reader(fd);
            for (int i = 0; i < requests; ++i) {
                const std::string tag = std::to_string(c) + "-" + std::to_string(i);
                send_all(fd, "POST /echo HTTP/1.1\r\nHost: h\r\nX-Tag: " + tag + "\r\nContent-Length: " +
                                 std::to_string(tag.size()) + "\r\n\r\n" + tag);
                const ParsedResponse r = reader.next();
                if (has_line(r, "header X-Tag: " + tag) && has_line(r, "body=" + tag)) ++good;
            }
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), clients * requests);
    EXPECT_EQ(app_.calls.load(), clients * requests);
}

TEST_F(server_test, upgrade_hands_the_socket_over) {
    start();
    const int fd = connect_to(port());
    // The bytes after the head, "early bytes|", are already buffered by the server when it
    // switches; they become the leftover echoed first.
    send_all(fd, "GET /upgrade HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\nearly bytes|");
    ResponseReader reader(fd);
    const ParsedResponse r = reader.next();
    // The 101 carries the application's headers and nothing else.
    EXPECT_EQ(r.raw, "HTTP/1.1 101 Switching Protocols\r\nupgrade: echo\r\nconnection: upgrade\r\n\r\n");
    // The bytes sent behind the head come back first, then whatever follows.
    send_all(fd, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string expected = "early bytes|GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
    // fill reads more into pending until enough echoed bytes arrive or the socket ends; the GET
    // comes back raw, unanswered, since the socket is no longer served as HTTP.
    while (reader.pending().size() < expected.size() && reader.fill()) {
    }
    EXPECT_EQ(reader.pending(), expected);
    ::close(fd);
}

TEST_F(server_test, upgrade_callback_hears_why_it_got_no_socket) {
    start();
    // 101 to a request that did not ask to switch: refused with the fallback.
    const ParsedResponse refused = exchange(port(), "GET /upgrade HTTP/1.1\r\nHost: h\r\n\r\n");
    // A 101 to a request without upgrade headers is replaced by a plain-text 500, and the callback
    // hears why.
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "Internal Server Error");
    // An ordinary response carrying a callback.
    const ParsedResponse plain = exchange(port(), "GET /not-upgrade HTTP/1.1\r\nHost: h\r\nUpgrade: echo\r\n\r\n");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "plain");
    // Both failures reach the callback, in the order the requests were made.
    std::lock_guard lock(app_.mutex);
    EXPECT_EQ(app_.upgrade_errors, (std::vector<std::string>{"the request did not ask to upgrade",
                                                             "the response did not switch protocols"}));
}

TEST_F(server_test, peer_reset_mid_request_is_only_traced) {
    LogCapture log;
    start();
    const int fd = connect_to(port());
    send_all(fd, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\npartial");
    // l_onoff 1 with l_linger 0 makes close send a reset instead of an orderly end.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);  // sends a reset
    // A reset mid-body is logged only as a close by the peer, never as a connection error.
    EXPECT_TRUE(log.wait_for("Connection closed by peer 127.0.0.1:"));
    EXPECT_FALSE(log.contains("Connection error for"));

    // A client that leaves mid-head without a reset is a connection error.
    const int half = connect_to(port());
    // Half a request line, then a write shutdown: the server meets end of stream mid-head, logs a
    // connection error and closes.
    send_all(half, "GET /hel");
    ::shutdown(half, SHUT_WR);
    EXPECT_TRUE(peer_closed(half));
    ::close(half);
    EXPECT_TRUE(log.wait_for("Connection error for 127.0.0.1:"));
}

// ---- listener set-up and lifecycle --------------------------------------------

int listening_socket(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// F_GETFD fails with EBADF only for a closed descriptor; any other outcome counts as open.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(server_builder_test, defaults_and_settings) {
    quelm_core::ServerBuilder b = quelm_core::Server::builder();
    const auto& s = b.settings();
    EXPECT_EQ(s.drain_timeout, std::chrono::seconds(30));
    EXPECT_EQ(quelm_core::format_endpoint(s.listen_address), "0.0.0.0:8000");
    const unsigned hc = std::thread::hardware_concurrency();
    EXPECT_EQ(s.worker_threads, hc == 0 ? 4u : hc);
    EXPECT_EQ(s.max_connections, 65536u);
    EXPECT_EQ(s.listener_fd, -1);
    EXPECT_TRUE(s.tcp_nodelay);
    EXPECT_FALSE(s.http2);
    EXPECT_EQ(s.max_body_size, 128u * 1024 * 1024);
    EXPECT_EQ(s.timeouts.request_head, std::chrono::seconds(30));
    EXPECT_EQ(s.timeouts.keep_alive_idle, std::chrono::seconds(30));
    EXPECT_EQ(s.timeouts.body_read, std::chrono::seconds(60));
    EXPECT_EQ(s.timeouts.linger, std::chrono::seconds(2));

    // Zero workers is raised to 1.
    b.worker_threads(0);
    EXPECT_EQ(b.settings().worker_threads, 1u);
    // Setters return the builder, so they chain.
    b.worker_threads(6).max_connections(3).tcp_nodelay(false).http2(true).drain_timeout(std::chrono::milliseconds(7));
    EXPECT_EQ(b.settings().worker_threads, 6u);
    EXPECT_EQ(b.settings().max_connections, 3u);
    EXPECT_FALSE(b.settings().tcp_nodelay);
    EXPECT_TRUE(b.settings().http2);
    EXPECT_EQ(b.settings().drain_timeout, std::chrono::milliseconds(7));
}

TEST(server_builder_test, listener_descriptors_are_owned_and_closed) {
    std::uint16_t port = 0;
    const int first = listening_socket(&port);
    const int second = listening_socket(&port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        quelm_core::ServerBuilder b;
        b.listener(first);
        EXPECT_TRUE(fd_open(first));
        // Setting a second listener closes the first descriptor.
        b.listener(second);
        EXPECT_FALSE(fd_open(first)) << "the replaced descriptor is closed";
        EXPECT_TRUE(fd_open(second));
    }
    EXPECT_FALSE(fd_open(second)) << "an unused builder closes its descriptor";

    // A server that never runs closes it too.
    const int third = listening_socket(&port);
    {
        quelm_core::ServerBuilder b;
        b.listener(third);
        // Building moves the descriptor into the server, leaving -1 in the builder; the server
        // closes it when destroyed without running.
        quelm_core::Server server = b.build_with_router_and_handler(nullptr, nullptr);
        EXPECT_EQ(b.settings().listener_fd, -1);
        EXPECT_TRUE(fd_open(third));
    }
    EXPECT_FALSE(fd_open(third));
}

TEST(server_lifecycle_test, adopted_listener_is_used_as_is_and_named_in_the_banner) {
    LogCapture log;
    std::uint16_t port = 0;
    const int fd = listening_socket(&port);
    ASSERT_GE(fd, 0);
    auto builder = quelm_test::local_builder();
    builder.listen_address({asio::ip::make_address("0.0.0.0"), 1}).listener(fd).worker_threads(3).http2(true);
    TestApp app;
    RunningServer server(std::move(builder), TestApp::router(), app.handler());
    ASSERT_TRUE(server.endpoint().has_value());
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(exchange(port, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n").body, "hello");
    const std::string banner =
        "QUELM engine listening on 127.0.0.1:" + std::to_string(port) + " (workers: 3, http2: true)";
    EXPECT_TRUE(log.contains(banner)) << log.text();
    // http2 true only logs a notice; HTTP/1.1 is served.
    EXPECT_TRUE(log.contains("HTTP/2 is not supported; serving HTTP/1.1"));
    EXPECT_TRUE(server.stop().ok());
    // Stopping the run closes the adopted descriptor.
    EXPECT_FALSE(fd_open(fd)) << "the run closes the adopted listener";
}

TEST(server_lifecycle_test, ipv6_banner_brackets_the_address) {
    // Checks that ::1 can be bound, and skips where there is no IPv6 loopback.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool has_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (!has_v6) GTEST_SKIP() << "no IPv6 loopback here";

    LogCapture log;
    auto builder = quelm_test::local_builder();
    builder.listen_address({asio::ip::make_address("::1"), 0}).worker_threads(1);
    TestApp app;
    RunningServer server(std::move(builder), TestApp::router(), app.handler());
    ASSERT_NE(server.port(), 0);
    // IPv6 addresses are bracketed both in the banner and in the echoed local endpoint.
    EXPECT_TRUE(log.contains("QUELM engine listening on [::1]:" + std::to_string(server.port()) +
                             " (workers: 1, http2: false)"))
        << log.text();

    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    addr.sin6_port = htons(server.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send_all(fd, "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    ResponseReader reader(fd);
    const ParsedResponse r = reader.next();
    EXPECT_TRUE(has_line(r, "local=[::1]:" + std::to_string(server.port()))) << r.body;
    ::close(fd);
}

TEST(server_lifecycle_test, address_in_use_fails_run_with_the_system_error) {
    std::uint16_t port = 0;
    const int holder = listening_socket(&port);
    ASSERT_GE(holder, 0);
    auto builder = quelm_test::local_builder();
    // The port is held by another socket, so run fails with address_in_use and the system's
    // message for EADDRINUSE.
    builder.listen_address({asio::ip::make_address("127.0.0.1"), port});
    quelm_core::Server server = builder.build_with_router_and_handler(TestApp::router(), nullptr);
    std::optional<quelm_base::Status<quelm_core::RunFailure>> result;
    // run's status is captured from inside the awaited coroutine.
    quelm_test::run_sync([&]() -> asio::awaitable<void> { result.emplace(co_await server.run()); }());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().message, std::strerror(EADDRINUSE));
    EXPECT_EQ(result->error().code, boost::system::errc::address_in_use);
    ::close(holder);

    // A descriptor that is not a socket fails too, and is closed.
    const int not_socket = ::open("/dev/null", O_RDONLY);
    auto bad = quelm_test::local_builder();
    // A /dev/null descriptor is not a socket: run fails with not_a_socket and still closes it.
    bad.listener(not_socket);
    quelm_core::Server bad_server = bad.build_with_router_and_handler(TestApp::router(), nullptr);
    std::optional<quelm_base::Status<quelm_core::RunFailure>> bad_result;
    quelm_test::run_sync([&]() -> asio::awaitable<void> { bad_result.emplace(co_await bad_server.run()); }());
    ASSERT_TRUE(bad_result.has_value());
    EXPECT_FALSE(bad_result->ok());
    EXPECT_EQ(bad_result->error().code, boost::system::errc::not_a_socket) << bad_result->error().message;
    EXPECT_FALSE(fd_open(not_socket));
}

TEST(server_lifecycle_test, shutdown_requested_before_run_is_remembered) {
    auto builder = quelm_test::local_builder();
    quelm_core::Server server = builder.build_with_router_and_handler(TestApp::router(), nullptr);
    // A shutdown asked for before run is kept, so run ends and reports ok.
    server.shutdown();
    std::optional<quelm_base::Status<quelm_core::RunFailure>> result;
    quelm_test::run_sync([&]() -> asio::awaitable<void> { result.emplace(co_await server.run()); }());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
}

std::atomic<int> host_sigint_count{0};
// Counts the SIGINTs that reach the host's own handler.
void host_sigint_handler(int) { ++host_sigint_count; }

TEST(server_lifecycle_test, real_sigint_stops_the_server_and_the_host_handler_comes_back) {
    host_sigint_count = 0;
    struct sigaction host {};
    host.sa_handler = host_sigint_handler;
    sigemptyset(&host.sa_mask);
    // Installs a host handler before the server starts, to check that the server takes SIGINT
    // while running and restores this handler afterwards.
    ASSERT_EQ(::sigaction(SIGINT, &host, nullptr), 0);

    LogCapture log;
    TestApp app;
    RunningServer server(quelm_test::local_builder(), TestApp::router(), app.handler());
    ASSERT_NE(server.port(), 0);
    // raise delivers SIGINT to this process; the server takes it and drains, so the host count
    // stays 0.
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(server.wait().ok());
    EXPECT_EQ(host_sigint_count.load(), 0) << "the server took the signal";
    EXPECT_TRUE(log.contains("Shutdown signal received, draining connections..."));
    EXPECT_TRUE(log.contains("Server shutdown complete"));

    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
    // After the run the host handler is back and receives the next SIGINT.
    EXPECT_EQ(now.sa_handler, &host_sigint_handler);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(host_sigint_count.load(), 1);
    ::signal(SIGINT, SIG_DFL);
}

}  // namespace
