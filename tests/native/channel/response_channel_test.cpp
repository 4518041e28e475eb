#include "channel/response_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quelm_channel::ResponseChannel;
using quelm_channel::ResponseStart;

// Runs one coroutine to completion on a private io_context thread.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    std::thread runner([&] { io.run(); });
    T value = future.get();
    runner.join();
    io.restart();
    return value;
}

asio::awaitable<std::vector<std::string>> read_body(ResponseChannel& channel) {
    std::vector<std::string> chunks;
    while (auto chunk = co_await channel.next_chunk()) chunks.emplace_back(chunk->view());
    co_return chunks;
}

TEST(response_channel_test, start_then_every_chunk_before_the_end) {
    asio::io_context io;
    auto channel = std::make_shared<ResponseChannel>(io.get_executor());
    std::thread producer([&] {
        EXPECT_TRUE(channel->send_start({201, {{"x-a", "1"}}}));
        EXPECT_FALSE(channel->send_start({500, {}}));  // the first start wins
        for (const char* text : {"a", "bb", "ccc"}) {
            quelm_base::Bytes chunk{std::string(text)};
            EXPECT_EQ(channel->try_push(chunk), ResponseChannel::PushResult::pushed);
        }
        channel->finish_body();
        quelm_base::Bytes late{std::string("late")};
        EXPECT_EQ(channel->try_push(late), ResponseChannel::PushResult::closed);
    });
    auto start = run(io, channel->wait_start(5s));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 201);
    producer.join();
    EXPECT_EQ(run(io, read_body(*channel)), (std::vector<std::string>{"a", "bb", "ccc"}));
}

TEST(response_channel_test, missing_start_ends_the_wait) {
    struct Case {
        const char* what;
        bool close_producer;
        std::chrono::milliseconds timeout;
    };
    for (const Case& c : {Case{"producer released", true, 5000ms}, Case{"timeout", false, 50ms}}) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        auto channel = std::make_shared<ResponseChannel>(io.get_executor());
        if (c.close_producer) channel->close_producer();
        EXPECT_FALSE(run(io, channel->wait_start(c.timeout)).has_value());
        if (c.close_producer) {
            EXPECT_TRUE(run(io, read_body(*channel)).empty());
        }
    }
}

TEST(response_channel_test, full_queue_blocks_producer_until_consumer_reads) {
    asio::io_context io;
    ResponseChannel channel(io.get_executor(), 2);
    quelm_base::Bytes a{std::string("a")}, b{std::string("b")}, c{std::string("c")};
    ASSERT_EQ(channel.try_push(a), ResponseChannel::PushResult::pushed);
    ASSERT_EQ(channel.try_push(b), ResponseChannel::PushResult::pushed);
    ASSERT_EQ(channel.try_push(c), ResponseChannel::PushResult::full);
    EXPECT_EQ(c.view(), "c");  // a refused chunk stays with the caller
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        EXPECT_EQ(channel.push_waiting(c), ResponseChannel::PushResult::pushed);
        pushed = true;
        channel.finish_body();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(pushed.load());
    EXPECT_EQ(run(io, read_body(channel)), (std::vector<std::string>{"a", "b", "c"}));
    producer.join();
}

TEST(response_channel_test, consumer_gone_unblocks_producer_and_notifies_once) {
    asio::io_context io;
    ResponseChannel channel(io.get_executor(), 1);
    quelm_base::Bytes a{std::string("a")};
    ASSERT_EQ(channel.try_push(a), ResponseChannel::PushResult::pushed);
    int notified = 0;
    channel.on_consumer_done([&] { ++notified; });
    std::thread producer([&] { EXPECT_EQ(channel.push_waiting(std::string("b")), ResponseChannel::PushResult::closed); });
    std::this_thread::sleep_for(20ms);
    channel.close_consumer();
    channel.close_consumer();
    producer.join();
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(channel.consumer_done());
    bool late = false;
    channel.on_consumer_done([&] { late = true; });
    EXPECT_TRUE(late);
}

// A consumer holding the response back learns from the listener when the
// producer can go no further without it.
TEST(response_channel_test, producer_listener_tells_when_the_consumer_is_needed) {
    struct Case {
        const char* what;
        void (*act)(ResponseChannel&);
        bool start;
        bool waits;
    };
    const Case cases[] = {
        {"start only", [](ResponseChannel& c) { c.send_start({200, {}}); }, true, false},
        {"a chunk with room left",
         [](ResponseChannel& c) {
             quelm_base::Bytes a{std::string("a")};
             c.try_push(a);
         },
         false, false},
        {"queue full",
         [](ResponseChannel& c) {
             quelm_base::Bytes a{std::string("a")}, b{std::string("b")}, d{std::string("d")};
             c.try_push(a);
             c.try_push(b);
             c.try_push(d);
         },
         false, true},
        {"body finished", [](ResponseChannel& c) { c.finish_body(); }, false, true},
        {"producer gone", [](ResponseChannel& c) { c.close_producer(); }, false, true},
        {"start aborted", [](ResponseChannel& c) { c.abort_start("no"); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        ResponseChannel channel(io.get_executor(), 2);
        int told = 0;
        channel.set_producer_listener([&] { ++told; });
        EXPECT_FALSE(channel.has_start());
        EXPECT_FALSE(channel.producer_waits_for_consumer());
        c.act(channel);
        EXPECT_EQ(channel.has_start(), c.start);
        EXPECT_EQ(channel.producer_waits_for_consumer(), c.waits);
        // Told on every step that may change either answer.
        EXPECT_EQ(told > 0, c.start || c.waits);
    }
}

}  // namespace
