/*
 * Exercises MetricsBuffer, a bounded ring of request spans whose copies share one store, and
 * add_saturating for atomic counters. The ring tests cover overwriting the oldest span when full,
 * tail reads that leave the ring unchanged, drain emptying the ring and restarting after a wrap,
 * store sharing between copies, and concurrent pushes. The counter tests check that additions stop
 * at counter_ceiling instead of wrapping, both one at a time and under four racing threads.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using quelm_metrics::add_saturating;
using quelm_metrics::counter_ceiling;
using quelm_metrics::MetricsBuffer;
using quelm_metrics::Span;

// Builds a distinct span for each index: the path /p/i makes order visible, the status cycles
// through 200 to 202, and the last field takes i.
Span span_for(int i) { return Span{"GET", "/p/" + std::to_string(i), static_cast<std::uint16_t>(200 + i % 3), static_cast<std::uint64_t>(i)}; }

TEST(metrics_buffer_test, full_ring_discards_oldest_and_keeps_order) {
    MetricsBuffer buffer;
    // 10001 pushes into a ring that holds 10000 (per the drain size below) evict only span 0.
    for (int i = 0; i < 10001; ++i) buffer.push(span_for(i));
    EXPECT_EQ(buffer.buffered(), quelm_metrics::metrics_capacity);

    auto last = buffer.tail(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].path, "/p/10000");

    auto all = buffer.drain();
    ASSERT_EQ(all.size(), 10000u);
    // The oldest survivor is /p/1, because /p/0 was overwritten.
    EXPECT_EQ(all.front().path, "/p/1");
    EXPECT_EQ(all.back().path, "/p/10000");
    EXPECT_EQ(buffer.buffered(), 0u);
    EXPECT_TRUE(buffer.drain().empty());
}

TEST(metrics_buffer_test, tail_bounds_and_leaves_ring_unchanged) {
    MetricsBuffer buffer;
    EXPECT_TRUE(buffer.tail(100).empty());
    for (int i = 0; i < 3; ++i) buffer.push(span_for(i));
    // tail(0) is empty, and a count above the stored number returns everything, oldest first.
    EXPECT_TRUE(buffer.tail(0).empty());
    auto all = buffer.tail(50);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, "/p/0");
    EXPECT_EQ(all[2].path, "/p/2");
    // tail(2) gives the two newest spans, oldest first: /p/1, then /p/2.
    auto two = buffer.tail(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].path, "/p/1");
    EXPECT_EQ(buffer.buffered(), 3u);
}

TEST(metrics_buffer_test, ring_restarts_cleanly_after_drain_mid_wrap) {
    MetricsBuffer buffer;
    // 10005 pushes leave the ring's start five slots past its origin, so after the drain the new
    // spans must still come out in push order.
    for (int i = 0; i < 10005; ++i) buffer.push(span_for(i));
    (void)buffer.drain();
    buffer.push(span_for(1));
    buffer.push(span_for(2));
    auto spans = buffer.drain();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].path, "/p/1");
    EXPECT_EQ(spans[1].path, "/p/2");
}

TEST(metrics_buffer_test, copies_share_one_store) {
    MetricsBuffer a;
    // A copy shares the store, so a push through b is seen by a, while the separately built c
    // stays empty.
    MetricsBuffer b = a;
    MetricsBuffer c;
    b.push(span_for(7));
    EXPECT_EQ(a.buffered(), 1u);
    EXPECT_EQ(c.buffered(), 0u);
    EXPECT_TRUE(a.shares_store_with(b));
    EXPECT_FALSE(a.shares_store_with(c));
}

TEST(metrics_buffer_test, concurrent_pushes_are_all_counted) {
    MetricsBuffer buffer;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread captures its own copy of buffer by value; because the copies share one
        // store, all 4000 pushes land in the same ring, which is within capacity.
        threads.emplace_back([buffer, t]() mutable {
            for (int i = 0; i < 1000; ++i) buffer.push(span_for(t * 1000 + i));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(buffer.buffered(), 4000u);
}

// Each case from a fresh counter: a start, then additions in turn.
TEST(metrics_counters_test, additions_saturate_at_the_ceiling_and_never_wrap) {
    struct Case {
        const char* name;
        std::uint64_t start;
        std::vector<std::uint64_t> additions;
        std::uint64_t expected;
    };
    // The cases straddle the ceiling: once there, any further amount leaves the counter at the
    // ceiling, and so does adding the ceiling twice.
    const Case cases[] = {
        {"small additions add", 5, {1, 2}, 8},
        {"zero changes nothing", 7, {0}, 7},
        {"reaching the ceiling exactly", counter_ceiling - 3, {3}, counter_ceiling},
        {"one past the ceiling", counter_ceiling, {2}, counter_ceiling},
        {"two large additions", counter_ceiling - 1, {counter_ceiling, counter_ceiling}, counter_ceiling},
        {"the largest addition from zero", 0, {counter_ceiling}, counter_ceiling},
        {"the largest addition, then one", 0, {counter_ceiling, 1}, counter_ceiling},
    };
    for (const Case& c : cases) {
        std::atomic<std::uint64_t> counter{c.start};
        for (const std::uint64_t amount : c.additions) add_saturating(counter, amount);
        EXPECT_EQ(counter.load(), c.expected) << c.name;
    }
}

// Racing adders: every addition lands once below the ceiling, and the
// ones that cross it stop there.
TEST(metrics_counters_test, concurrent_additions_are_all_counted_then_saturate) {
    constexpr int threads_n = 4;
    constexpr std::uint64_t per_thread = 10000;
    // The second start leaves room for 20000 of the 40000 additions, so the count must stop
    // exactly at the ceiling; from zero, all 40000 land.
    for (const std::uint64_t start : {std::uint64_t{0}, counter_ceiling - 2 * per_thread}) {
        std::atomic<std::uint64_t> counter{start};
        std::vector<std::thread> threads;
        for (int t = 0; t < threads_n; ++t) {
            threads.emplace_back([&] {
                for (std::uint64_t i = 0; i < per_thread; ++i) add_saturating(counter, 1);
            });
        }
        for (auto& th : threads) th.join();
        const std::uint64_t room = counter_ceiling - start;
        // The expected value is start plus whichever is smaller: the room left or the total of the
        // additions.
        EXPECT_EQ(counter.load(), start + std::min<std::uint64_t>(room, threads_n * per_thread)) << start;
    }
}

}  // namespace
