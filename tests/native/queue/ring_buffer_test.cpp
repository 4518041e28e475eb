/*
 * Checks RingBuffer against std::deque as a reference. A seeded pseudo-random run of pushes, front
 * pops and middle takes is applied to both, and after every step the sizes and every seventh
 * element are compared. A second test uses shared_ptr use counts to show that a move leaves the
 * source empty and that destruction releases just the elements still held.
 */
#include "queue/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace quelm_queue {
namespace {

// Pushes, pops and takes from the middle across wrap-arounds and growths,
// checked step by step against std::deque.
TEST(ring_buffer_test, matches_a_deque_across_wraps_and_growth) {
    RingBuffer<std::string> ring;
    std::deque<std::string> model;
    unsigned state = 7;
    for (int step = 0; step < 5000; ++step) {
        state = state * 1103515245u + 12345u;
        // The upper bits of the state pick one of eight actions: 0 to 3 push, 4 to 6 pop the front
        // and 7 takes from the middle, so the buffer tends to grow and wraps often. An empty model
        // forces a push, so pop and take never run on nothing.
        const unsigned action = (state >> 16) % 8;
        if (action < 4 || model.empty()) {
            std::string value = "value-" + std::to_string(step) + std::string(step % 40, 'x');
            ring.push_back(value);
            model.push_back(value);
        } else if (action < 7) {
            ASSERT_EQ(ring.pop_front(), model.front());
            model.pop_front();
        } else {
            const std::size_t index = (state >> 8) % model.size();
            ASSERT_EQ(ring.take(index), model[index]);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(index));
        }
        ASSERT_EQ(ring.size(), model.size());
        for (std::size_t i = 0; i < model.size(); i += 7) ASSERT_EQ(ring.at(i), model[i]);
    }
}

TEST(ring_buffer_test, destroys_what_it_still_holds) {
    auto token = std::make_shared<int>(1);
    {
        RingBuffer<std::shared_ptr<int>> ring;
        for (int i = 0; i < 10; ++i) ring.push_back(token);
        ring.pop_front();
        RingBuffer<std::shared_ptr<int>> moved = std::move(ring);
        // Ten copies were pushed and one popped, so nine sit in the buffer plus the local token
        // makes ten. A count of nineteen would mean the move copied the elements.
        EXPECT_EQ(token.use_count(), 10);
        EXPECT_TRUE(ring.empty());
    }
    // Back to one: leaving the scope destroyed the nine pointers that the moved-to buffer still
    // held.
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace quelm_queue
