#include "channel/chunk_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace {

using quelm_channel::ChunkQueue;

// Interleaved pushes and pops, in bursts that cross the compaction point
// again and again, must give the same order as a plain FIFO.
TEST(chunk_queue_test, keeps_fifo_order_across_compaction) {
    ChunkQueue queue;
    std::deque<std::string> reference;
    int next = 0;
    const int bursts[][2] = {{1, 1}, {40, 35}, {100, 90}, {3, 10}, {500, 499}, {64, 40}, {0, 41}};
    for (const auto& [pushes, pops] : bursts) {
        for (int i = 0; i < pushes; ++i) {
            std::string chunk = "chunk-" + std::to_string(next++);
            reference.push_back(chunk);
            queue.push(std::move(chunk));
        }
        for (int i = 0; i < pops && !reference.empty(); ++i) {
            ASSERT_FALSE(queue.empty());
            EXPECT_EQ(queue.pop().view(), reference.front());
            reference.pop_front();
        }
        ASSERT_EQ(queue.size(), reference.size());
    }
    EXPECT_TRUE(queue.empty());
}

// The byte count follows every push, pop and clear.
TEST(chunk_queue_test, counts_the_bytes_it_holds) {
    ChunkQueue queue;
    std::size_t expected = 0;
    for (int i = 0; i < 100; ++i) {
        queue.push(std::string(static_cast<std::size_t>(i), 'x'));
        expected += static_cast<std::size_t>(i);
        if (i % 3 == 0) expected -= queue.pop().size();
        ASSERT_EQ(queue.bytes(), expected);
    }
    queue.clear();
    EXPECT_EQ(queue.bytes(), 0u);
}

TEST(chunk_queue_test, clear_empties_and_allows_reuse) {
    ChunkQueue queue;
    queue.push(std::string("a"));
    queue.push(std::string("b"));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    queue.push(std::string("c"));
    EXPECT_EQ(queue.pop().view(), "c");
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
