// Connection timeouts end to end, with short limits: a client that holds a
// connection idle, a head half sent or trickled, a body stalled, or an error
// answer unclosed is let go of; a slow handler or a slow but steady body is
// not.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/connection.hpp"
#include "core/server.hpp"
#include "lifecycle_support.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using quelm_test::connect_to;
using quelm_test::LifecycleApp;
using quelm_test::ParsedResponse;
using quelm_test::peer_closed;
using quelm_test::readable_within;
using quelm_test::ResponseReader;
using quelm_test::RunningServer;
using quelm_test::send_all;

constexpr auto short_limit = std::chrono::milliseconds(200);

quelm_core::ServerBuilder short_timeouts_builder(std::chrono::milliseconds limit = short_limit) {
    auto builder = quelm_test::local_builder();
    builder.timeouts({.request_head = limit, .keep_alive_idle = limit, .body_read = limit, .linger = limit});
    builder.max_body_size(1000);
    return builder;
}

// Sends `piece` again and again with pauses shorter than any limit, until
// the server answers or closes (at most about 15 s).
void trickle(int fd, std::string_view piece) {
    for (int i = 0; i < 300 && !readable_within(fd, 50); ++i) {
        if (!send_all(fd, piece)) return;
    }
}

struct Case {
    const char* name;
    // A full exchange first, so that the connection is a kept-alive one.
    bool warm_up;
    std::string sent;
    // Sent repeatedly after `sent`, with pauses under the limits.
    std::string trickled;
    // The answer expected before the close; 0: closed without one.
    int status;
    std::string body;
};

TEST(connection_timeouts_test, clients_that_keep_the_server_waiting_are_let_go) {
    const Case cases[] = {
        {"idle before the first request", false, "", "", 0, ""},
        {"idle between requests", true, "", "", 0, ""},
        {"blank lines only", false, "\r\n", "\r\n", 0, ""},
        {"head half sent", true, "GET /hello HTTP/1.1\r\nHost: t\r\n", "", 408, ""},
        {"head trickled past its deadline", false, "GET /hello HTTP/1.1\r\n", "x", 408, ""},
        {"body stalled", false, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", "", 0, ""},
        {"error answer never closed by the client",
         false, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\nabc", "", 413, ""},
        {"error answer, client sends on", false, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", "y", 413, ""},
    };
    LifecycleApp app;
    RunningServer server(short_timeouts_builder(), LifecycleApp::router(), app.handler());
    ASSERT_NE(server.port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        ResponseReader reader(fd);
        if (c.warm_up) {
            send_all(fd, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
            EXPECT_EQ(reader.next().status, 200);
        }
        send_all(fd, c.sent);
        if (!c.trickled.empty()) trickle(fd, c.trickled);
        if (c.status != 0) {
            const ParsedResponse r = reader.next();
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.header("connection"), "close");
        }
        EXPECT_EQ(reader.pending(), "");
        // The read gives up after 10 s: a server that waits on forever fails here.
        EXPECT_TRUE(peer_closed(fd));
        ::close(fd);
    }
    EXPECT_EQ(app.seen_body_errors(), std::vector<std::string>{std::string(quelm_core::to_string(
                                          quelm_core::BodyError::io_error))})
        << "only the stalled body's read fails";
}

TEST(connection_timeouts_test, slow_handlers_and_steady_bodies_are_not_cut_off) {
    // Wider than above, so that a busy machine's pauses between the pieces
    // sent stay well inside it.
    constexpr auto limit = std::chrono::milliseconds(400);
    LifecycleApp app;
    app.slow_pause = 3 * limit;
    RunningServer server(short_timeouts_builder(limit), LifecycleApp::router(), app.handler());
    ASSERT_NE(server.port(), 0);
    const int fd = connect_to(server.port());
    ResponseReader reader(fd);

    // The handler runs three times longer than every limit.
    send_all(fd, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    const ParsedResponse slow = reader.next();
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "hello");

    // The body takes longer than the limit in all, but never stalls that long.
    send_all(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
    for (char c : std::string("0123456789")) {
        std::this_thread::sleep_for(limit / 8);
        send_all(fd, std::string(1, c));
    }
    const ParsedResponse echoed = reader.next();
    EXPECT_EQ(echoed.status, 200);
    EXPECT_EQ(echoed.body, "0123456789");
    EXPECT_EQ(echoed.header("connection"), std::nullopt) << "still kept alive";
    ::close(fd);
    EXPECT_TRUE(app.seen_body_errors().empty());
}

}  // namespace
