// Shared fixture of the engine tests: an engine on a hand-moved clock and
// short ways to make jobs and read results.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "manual_clock.hpp"
#include "queue/queue_engine.hpp"

namespace quelm_queue::testing {

class EngineTest : public ::testing::Test {
protected:
    explicit EngineTest(QueueConfig config = QueueConfig::from_ratios(65536, 0.8, 0.2, 5000))
        : engine_(config, clock_.clock()) {}

    QueueJob job(std::string id, std::string queue = "default", std::uint8_t priority = priority::normal) {
        QueueJob made = QueueJob::create(std::move(id), std::move(queue), "Task", clock_.now());
        made.priority = priority;
        // Distinct creation times, as a real clock gives them.
        clock_.advance(0.001);
        return made;
    }

    EnqueueOutcome put(QueueJob made) {
        auto result = engine_.enqueue(std::move(made));
        EXPECT_TRUE(result) << "enqueue refused the job";
        return result ? result.value().outcome : EnqueueOutcome::Full;
    }

    std::vector<std::string> take(std::vector<std::string_view> queues, std::size_t count) {
        std::vector<std::string> ids;
        for (const PackedJob& taken : engine_.dequeue(queues, count)) ids.emplace_back(taken.id());
        return ids;
    }

    QueueJob take_one(std::string_view queue = "default") {
        const std::string_view names[] = {queue};
        auto jobs = engine_.dequeue(names, 1);
        EXPECT_EQ(jobs.size(), 1u);
        return jobs.empty() ? QueueJob{} : jobs.front().unpack();
    }

    ManualClock clock_;
    QueueEngine engine_;
};

}  // namespace quelm_queue::testing
