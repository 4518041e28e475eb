#include "queue/locked_engine.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quelm_queue {
namespace {

TEST(locked_engine_test, a_failed_operation_poisons_every_later_one) {
    LockedEngine locked(QueueConfig::from_ratios(10, 0.8, 0.2, 10));
    auto size = [](QueueEngine& engine) { return engine.queue_size("q"); };
    ASSERT_TRUE(locked.run(size));

    EXPECT_THROW(locked.run([](QueueEngine&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
    auto refused = locked.run(size);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().description.find("poisoned lock"), std::string::npos);
    EXPECT_NE(refused.error().description.find("std::bad_alloc"), std::string::npos);
    EXPECT_TRUE(locked.poisoned());
}

TEST(locked_engine_test, threads_are_applied_one_after_another) {
    LockedEngine locked(QueueConfig::from_ratios(1'000'000, 0.8, 0.2, 10));
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&locked, t] {
            for (int i = 0; i < 2000; ++i) {
                auto outcome = locked.run([&](QueueEngine& engine) {
                    return engine.enqueue(QueueJob::create(std::to_string(t) + "-" + std::to_string(i), "q", "T", 0));
                });
                ASSERT_TRUE(outcome);
            }
        });
    }
    for (std::thread& producer : producers) producer.join();
    auto size = locked.run([](QueueEngine& engine) { return engine.queue_size("q"); });
    EXPECT_EQ(size.value(), 8000u);
}

}  // namespace
}  // namespace quelm_queue
