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
