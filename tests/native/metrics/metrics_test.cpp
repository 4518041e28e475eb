#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using quelm_metrics::MetricsBuffer;
using quelm_metrics::Span;

Span span_for(int i) { return Span{"GET", "/p/" + std::to_string(i), static_cast<std::uint16_t>(200 + i % 3), static_cast<std::uint64_t>(i)}; }

TEST(metrics_buffer_test, full_ring_discards_oldest_and_keeps_order) {
    MetricsBuffer buffer;
    for (int i = 0; i < 10001; ++i) buffer.push(span_for(i));
    EXPECT_EQ(buffer.buffered(), quelm_metrics::metrics_capacity);

    auto last = buffer.tail(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].path, "/p/10000");

    auto all = buffer.drain();
    ASSERT_EQ(all.size(), 10000u);
    EXPECT_EQ(all.front().path, "/p/1");
    EXPECT_EQ(all.back().path, "/p/10000");
    EXPECT_EQ(buffer.buffered(), 0u);
    EXPECT_TRUE(buffer.drain().empty());
}

TEST(metrics_buffer_test, tail_bounds_and_leaves_ring_unchanged) {
    MetricsBuffer buffer;
    EXPECT_TRUE(buffer.tail(100).empty());
    for (int i = 0; i < 3; ++i) buffer.push(span_for(i));
    EXPECT_TRUE(buffer.tail(0).empty());
    auto all = buffer.tail(50);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, "/p/0");
    EXPECT_EQ(all[2].path, "/p/2");
    auto two = buffer.tail(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].path, "/p/1");
    EXPECT_EQ(buffer.buffered(), 3u);
}

TEST(metrics_buffer_test, ring_restarts_cleanly_after_drain_mid_wrap) {
    MetricsBuffer buffer;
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
        threads.emplace_back([buffer, t]() mutable {
            for (int i = 0; i < 1000; ++i) buffer.push(span_for(t * 1000 + i));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(buffer.buffered(), 4000u);
}

TEST(metrics_counters_test, additions_wrap_around) {
    auto& counter = quelm_metrics::QUELM_DATABASE_WAIT_TIME_NS;
    std::uint64_t start = counter.load();
    counter.fetch_add(UINT64_MAX);
    counter.fetch_add(2);
    EXPECT_EQ(counter.load(), start + 1);
}

}  // namespace
