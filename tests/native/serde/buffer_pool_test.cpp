#include "serde/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using quelm_serde::BufferPool;
using quelm_serde::PooledBuffer;
using quelm_serde::max_idle_per_class;
using quelm_serde::size_class_capacity;

struct ClassCase {
    std::size_t requested;
    std::size_t size_class;
};

// The bounds are inclusive; anything above the third bound is class 3, and
// a new buffer starts at its class capacity, not at the requested one.
TEST(buffer_pool_test, requested_capacity_selects_the_class) {
    const ClassCase cases[] = {
        {0, 0},     {1, 0},     {4096, 0},   {4097, 1},   {16384, 1},  {16385, 2},
        {65536, 2}, {65537, 3}, {262144, 3}, {262145, 3}, {10000000, 3},
    };
    auto pool = BufferPool::create();
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.requested);
        PooledBuffer buffer = pool->acquire_with_capacity(c.requested);
        EXPECT_EQ(buffer.size_class(), c.size_class);
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_EQ(buffer.capacity(), size_class_capacity[c.size_class]);
    }
    PooledBuffer plain = pool->acquire();
    EXPECT_EQ(plain.size_class(), 0u);
    EXPECT_GE(plain.capacity(), 4096u);
}

// A scoped loan shares the class-0 queue with ordinary loans, in both
// directions, and a moved-from buffer gives nothing back twice.
TEST(buffer_pool_test, scoped_loans_share_the_class_zero_queue) {
    auto pool = BufferPool::create();
    {
        PooledBuffer scoped = pool->acquire_scoped();
        EXPECT_EQ(scoped.size_class(), 0u);
        scoped.bytes().assign(5000, 7);
        PooledBuffer moved = std::move(scoped);
        EXPECT_EQ(pool->pool_size(), 0u);
    }
    EXPECT_EQ(pool->pool_size(), 1u);
    PooledBuffer plain = pool->acquire();
    EXPECT_EQ(pool->pool_size(), 0u);
    EXPECT_GE(plain.capacity(), 5000u);  // the grown buffer came back
    std::weak_ptr<BufferPool> watch = pool;
    pool.reset();
    EXPECT_FALSE(watch.expired());  // an ordinary loan keeps the pool
}

TEST(buffer_pool_test, destroyed_buffers_become_idle_up_to_the_cap_per_class) {
    auto pool = BufferPool::create();
    EXPECT_EQ(pool->pool_size(), 0u);
    { PooledBuffer one = pool->acquire(); }
    EXPECT_EQ(pool->pool_size(), 1u);
    {
        std::vector<PooledBuffer> held;
        for (std::size_t i = 0; i < max_idle_per_class + 1; ++i) held.push_back(pool->acquire());
        EXPECT_EQ(pool->pool_size(), 0u);
    }
    EXPECT_EQ(pool->pool_size(), max_idle_per_class);
    // Each class has a cap of its own.
    {
        std::vector<PooledBuffer> held;
        for (std::size_t c = 1; c < 4; ++c) {
            for (std::size_t i = 0; i < max_idle_per_class + 3; ++i) {
                held.push_back(pool->acquire_with_capacity(size_class_capacity[c]));
            }
        }
    }
    EXPECT_EQ(pool->pool_size(), 4 * max_idle_per_class);
}

TEST(buffer_pool_test, idle_buffers_are_reused_first_in_first_out) {
    auto pool = BufferPool::create();
    std::vector<PooledBuffer> held;
    std::vector<const std::uint8_t*> order;
    for (int i = 0; i < 5; ++i) {
        held.push_back(pool->acquire());
        order.push_back(held.back().bytes().data());
    }
    // Given back in the order 2, 0, 4, 1, 3.
    const std::size_t give_back[] = {2, 0, 4, 1, 3};
    std::vector<PooledBuffer> parked;
    for (PooledBuffer& b : held) parked.push_back(std::move(b));
    std::vector<const std::uint8_t*> returned;
    for (std::size_t index : give_back) {
        returned.push_back(order[index]);
        PooledBuffer dropped = std::move(parked[index]);
    }
    ASSERT_EQ(pool->pool_size(), 5u);
    for (const std::uint8_t* expected : returned) {
        PooledBuffer again = pool->acquire();
        EXPECT_EQ(again.bytes().data(), expected);
    }
}

TEST(buffer_pool_test, a_grown_buffer_returns_to_its_class_with_its_capacity) {
    auto pool = BufferPool::create();
    {
        PooledBuffer buffer = pool->acquire();
        buffer.bytes().resize(100000, 0xab);
        EXPECT_GE(buffer.capacity(), 100000u);
    }
    PooledBuffer again = pool->acquire();
    EXPECT_EQ(again.size_class(), 0u);
    EXPECT_EQ(again.size(), 0u);
    EXPECT_GE(again.capacity(), 100000u);
    // A larger class was not touched.
    PooledBuffer big = pool->acquire_with_capacity(200000);
    EXPECT_EQ(big.capacity(), size_class_capacity[3]);
}

TEST(buffer_pool_test, a_moved_buffer_is_given_back_once) {
    auto pool = BufferPool::create();
    {
        PooledBuffer a = pool->acquire();
        a.bytes().push_back(1);
        PooledBuffer b = std::move(a);
        EXPECT_EQ(b.size(), 1u);
        PooledBuffer c = pool->acquire();
        c = std::move(b);  // c's own bytes go back now
        EXPECT_EQ(pool->pool_size(), 1u);
        EXPECT_EQ(c.size(), 1u);
    }
    EXPECT_EQ(pool->pool_size(), 2u);
}

TEST(buffer_pool_test, lent_buffers_keep_the_pool_alive) {
    std::weak_ptr<BufferPool> watch;
    std::vector<PooledBuffer> held;
    {
        auto pool = BufferPool::create();
        watch = pool;
        held.push_back(pool->acquire());
        held.push_back(pool->acquire_with_capacity(70000));
    }
    EXPECT_FALSE(watch.expired());
    held[0].bytes().push_back(7);
    held.clear();
    EXPECT_TRUE(watch.expired());
}

// Threads taking and giving back buffers of every class: every buffer ends
// idle (up to the caps) and no two threads ever hold the same one.
TEST(buffer_pool_test, concurrent_use_loses_and_shares_no_buffer) {
    auto pool = BufferPool::create();
    constexpr int threads = 4;
    constexpr int rounds = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&pool, t] {
            for (int r = 0; r < rounds; ++r) {
                const std::size_t c = static_cast<std::size_t>((r + t) % 4);
                PooledBuffer buffer = pool->acquire_with_capacity(size_class_capacity[c]);
                ASSERT_EQ(buffer.size(), 0u);
                // Writing a tag and reading it back catches a buffer lent twice.
                buffer.bytes().assign(64, static_cast<std::uint8_t>(t));
                std::this_thread::yield();
                for (std::uint8_t b : buffer.bytes()) ASSERT_EQ(b, static_cast<std::uint8_t>(t));
            }
        });
    }
    for (std::thread& w : workers) w.join();
    const std::size_t idle = pool->pool_size();
    EXPECT_GE(idle, 4u);
    EXPECT_LE(idle, static_cast<std::size_t>(threads) * 4);
}

}  // namespace
