/*
 * Checks a WakeSignal that one coroutine awaits with wait and any thread triggers with wake. A
 * wake with no waiter is kept until the next wait. Several wakes before that wait merge into one,
 * so wait returns once per pending wake-up, not once per call to wake.
 */
#include "channel/wake_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quelm_channel::WakeSignal;

// Returns once `wanted` waits have returned.
asio::awaitable<int> count_wakes(WakeSignal& signal, int wanted) {
    // Counts returned waits, so the future tells how many pending wake-ups the signal actually
    // delivered.
    int seen = 0;
    while (seen < wanted) {
        co_await signal.wait();
        ++seen;
    }
    co_return seen;
}

TEST(wake_signal_test, wake_before_the_wait_is_kept) {
    asio::io_context io;
    WakeSignal signal(io.get_executor());
    signal.wake();
    auto done = asio::co_spawn(io, count_wakes(signal, 1), asio::use_future);
    io.run_for(5s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(done.get(), 1);
}

TEST(wake_signal_test, wakes_sent_while_one_is_pending_merge) {
    asio::io_context io;
    WakeSignal signal(io.get_executor());
    for (int i = 0; i < 3; ++i) signal.wake();
    auto done = asio::co_spawn(io, count_wakes(signal, 2), asio::use_future);
    // One pending wake-up: the second wait has nothing to return.
    io.run_for(50ms);
    // The three earlier wakes merged: the first wait returned, and the second is still suspended
    // after 50 ms.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    signal.wake();
    io.restart();
    io.run_for(5s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(done.get(), 2);
}

TEST(wake_signal_test, wakes_a_waiter_from_another_thread) {
    asio::io_context io;
    WakeSignal signal(io.get_executor());
    auto done = asio::co_spawn(io, count_wakes(signal, 1), asio::use_future);
    std::thread runner([&] { io.run_for(10s); });
    std::thread waker([&] { signal.wake(); });
    waker.join();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    // stop ends run_for early in case work is still outstanding, so the join does not wait out the
    // ten-second limit.
    io.stop();
    runner.join();
}

}  // namespace
