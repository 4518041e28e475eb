/*
 * Checks that a WakeBatch holds back the wake-ups that ResponseChannel::send_start would send to a
 * connection waiting for its start. Held wake-ups go out when the outermost batch ends, when it is
 * flushed, or once max_deferred_wakes of them have piled up. Each WaitingConnection owns an
 * io_context that is only polled by hand, so a wake-up counts as delivered only if it has reached
 * that context by the time woken polls.
 */
#include "channel/wake_batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "channel/response_channel.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quelm_channel::ResponseChannel;
using quelm_channel::ResponseStart;
using quelm_channel::WakeBatch;

// A connection waiting for its response's start, run by hand.
struct WaitingConnection {
    asio::io_context io;
    std::shared_ptr<ResponseChannel> channel = std::make_shared<ResponseChannel>(io.get_executor());
    std::future<std::optional<ResponseStart>> start =
        asio::co_spawn(io, channel->wait_start(10s), asio::use_future);

    // Polls once so the wait_start coroutine runs up to its suspension and is already waiting
    // before any start is sent.
    WaitingConnection() { io.poll(); }
    // Whether the connection has its start once it has run what is ready.
    bool woken() {
        // restart is needed because a poll that runs out of ready work leaves the context stopped,
        // and a stopped context would run nothing.
        io.restart();
        io.poll();
        return start.wait_for(0s) == std::future_status::ready;
    }
};

TEST(wake_batch_test, wake_ups_wait_for_the_end_of_the_batch) {
    WaitingConnection connection;
    {
        WakeBatch batch;
        connection.channel->send_start(ResponseStart{200, {}});
        // The batch is still alive, so the wake-up is held and the poll finds nothing.
        EXPECT_FALSE(connection.woken());
    }
    EXPECT_TRUE(connection.woken());
    EXPECT_EQ(connection.start.get()->status, 200);
}

TEST(wake_batch_test, flush_sends_what_was_deferred_and_an_inner_batch_sends_nothing) {
    WaitingConnection first, second;
    WakeBatch outer;
    {
        WakeBatch inner;
        first.channel->send_start(ResponseStart{200, {}});
    }
    // The inner batch has ended but the outer one is still alive, so the wake-up stays held.
    EXPECT_FALSE(first.woken());
    outer.flush();
    EXPECT_TRUE(first.woken());
    second.channel->send_start(ResponseStart{204, {}});
    // After flush the outer batch is still open, so new wake-ups are held again.
    EXPECT_FALSE(second.woken());
}

TEST(wake_batch_test, a_batch_that_reaches_its_cap_sends_what_it_deferred) {
    std::vector<std::unique_ptr<WaitingConnection>> connections;
    for (std::size_t i = 0; i <= quelm_channel::max_deferred_wakes; ++i) {
        connections.push_back(std::make_unique<WaitingConnection>());
    }
    WakeBatch batch;
    // max_deferred_wakes minus one held wake-ups stay held; the one that reaches
    // max_deferred_wakes sends them all, and the count starts over, as the extra connection shows.
    for (std::size_t i = 0; i < quelm_channel::max_deferred_wakes - 1; ++i) {
        connections[i]->channel->send_start(ResponseStart{200, {}});
    }
    EXPECT_FALSE(connections[0]->woken());
    connections[quelm_channel::max_deferred_wakes - 1]->channel->send_start(ResponseStart{200, {}});
    for (std::size_t i = 0; i < quelm_channel::max_deferred_wakes; ++i) EXPECT_TRUE(connections[i]->woken()) << i;
    // The next one waits for the batch again.
    connections.back()->channel->send_start(ResponseStart{200, {}});
    EXPECT_FALSE(connections.back()->woken());
}

TEST(wake_batch_test, without_a_batch_the_wake_up_goes_at_once) {
    WaitingConnection connection;
    connection.channel->send_start(ResponseStart{200, {}});
    // With no batch alive, send_start wakes the connection directly, so one poll is enough.
    EXPECT_TRUE(connection.woken());
}

}  // namespace
