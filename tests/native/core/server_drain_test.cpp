// The drain after shutdown(): new clients are refused at once, idle
// connections close, requests already under way are answered in full with
// `connection: close`, and run still waits the whole drain period.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/server.hpp"
#include "lifecycle_support.hpp"
#include "test_support.hpp"

namespace {

using quelm_test::connect_to;
using quelm_test::LifecycleApp;
using quelm_test::LogCapture;
using quelm_test::ParsedResponse;
using quelm_test::peer_closed;
using quelm_test::ResponseReader;
using quelm_test::RunningServer;
using quelm_test::send_all;

constexpr std::string_view hello = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";

// A kept-alive connection: one exchange done.
int kept_alive(std::uint16_t port, ResponseReader*& reader, std::vector<std::unique_ptr<ResponseReader>>& readers) {
    const int fd = connect_to(port);
    readers.push_back(std::make_unique<ResponseReader>(fd));
    reader = readers.back().get();
    send_all(fd, hello);
    EXPECT_EQ(reader->next().status, 200);
    return fd;
}

TEST(server_drain_test, refuses_new_clients_closes_idle_ones_and_finishes_what_is_under_way) {
    LogCapture log;
    // Long enough for every check below to happen inside the drain.
    constexpr auto drain = std::chrono::seconds(3);
    auto builder = quelm_test::local_builder();
    builder.drain_timeout(drain);
    LifecycleApp app;
    RunningServer server(std::move(builder), LifecycleApp::router(), app.handler());
    ASSERT_NE(server.port(), 0);

    std::vector<std::unique_ptr<ResponseReader>> readers;
    ResponseReader* idle_reader = nullptr;
    ResponseReader* midway_reader = nullptr;
    const int idle = kept_alive(server.port(), idle_reader, readers);
    // Half a head sent: a request has begun, the connection is not idle.
    const int midway = kept_alive(server.port(), midway_reader, readers);
    send_all(midway, "GET /hello HTTP/1.1\r\n");
    // A handler at work when the drain begins.
    const int busy = connect_to(server.port());
    ResponseReader busy_reader(busy);
    send_all(busy, "GET /held HTTP/1.1\r\nHost: t\r\n\r\n");
    for (int i = 0; i < 1000 && app.held.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(app.held.load(), 1);

    const auto asked = std::chrono::steady_clock::now();
    server.server().shutdown();

    EXPECT_TRUE(peer_closed(idle)) << "the idle connection is closed when the drain begins";
    EXPECT_EQ(idle_reader->pending(), "");
    EXPECT_EQ(connect_to(server.port()), -1) << "the listener is closed";

    send_all(midway, "Host: t\r\n\r\n");
    const ParsedResponse finished_head = midway_reader->next();
    EXPECT_EQ(finished_head.status, 200);
    EXPECT_EQ(finished_head.body, "hello");
    EXPECT_EQ(finished_head.header("connection"), "close");
    EXPECT_TRUE(peer_closed(midway));

    app.release = true;
    const ParsedResponse held = busy_reader.next();
    EXPECT_TRUE(held.complete);
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body, std::string(LifecycleApp::held_body_size, 'h'));
    EXPECT_EQ(held.header("connection"), "close");
    EXPECT_TRUE(peer_closed(busy));
    EXPECT_FALSE(server.finished()) << "all of this happened during the drain";

    EXPECT_TRUE(server.wait().ok());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, drain) << "run waits the drain period in full";
    const std::string text = log.text();
    const auto banner = text.find("QUELM engine listening on 127.0.0.1:");
    const auto draining = text.find("Shutdown signal received, draining connections...");
    const auto complete = text.find("Server shutdown complete");
    ASSERT_NE(banner, std::string::npos);
    ASSERT_NE(complete, std::string::npos);
    EXPECT_LT(banner, draining);
    EXPECT_LT(draining, complete);
    for (int fd : {idle, midway, busy}) ::close(fd);
}

}  // namespace
