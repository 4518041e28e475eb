#include "queue/waiting_jobs.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

namespace quelm_queue {
namespace {

// Pushes and pops interleaved at random, with creation times mostly rising
// (the in-order run) and sometimes far back (retried jobs), checked against
// an ordered set of (priority desc, creation time asc, arrival asc).
TEST(waiting_jobs_test, hands_out_in_the_same_order_as_a_full_sort) {
    using Key = std::tuple<int, double, int>;  // -priority, scheduled_at, arrival
    std::set<Key> model;
    WaitingJobs waiting;
    unsigned state = 12345;
    auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
    double clock = 1000.0;
    for (int arrival = 0; arrival < 20000; ++arrival) {
        const unsigned roll = next() % 10;
        if (roll < 6 || model.empty()) {
            clock += 0.5;
            // One in five arrives with an older creation time; some share one.
            const double created = next() % 5 == 0 ? clock - static_cast<double>(next() % 500) : clock;
            const std::uint8_t priority = next() % 4 == 0 ? static_cast<std::uint8_t>(next() % 256)
                                                          : static_cast<std::uint8_t>(next() % 4);
            QueueJob job = QueueJob::create(std::to_string(arrival), "q", "T", created);
            job.priority = priority;
            waiting.push(PackedJob::pack(job));
            model.emplace(-int{priority}, created, arrival);
        } else {
            ASSERT_FALSE(waiting.empty());
            const Key expected = *model.begin();
            model.erase(model.begin());
            ASSERT_EQ(waiting.top_priority(), -std::get<0>(expected));
            const PackedJob job = waiting.pop_top();
            ASSERT_EQ(job.id(), std::to_string(std::get<2>(expected))) << "step " << arrival;
        }
        ASSERT_EQ(waiting.size(), model.size());
    }
    while (!model.empty()) {
        ASSERT_EQ(waiting.pop_top().id(), std::to_string(std::get<2>(*model.begin())));
        model.erase(model.begin());
    }
    EXPECT_TRUE(waiting.empty());
}

}  // namespace
}  // namespace quelm_queue
