#include "queue/dead_letter_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelm_queue {
namespace {

QueueJob named(const std::string& id) { return QueueJob::create(id, "q", "Task", 0.0); }

std::vector<std::string> ids(const std::vector<PackedJob>& jobs) {
    std::vector<std::string> out;
    for (const PackedJob& job : jobs) out.emplace_back(job.id());
    return out;
}

TEST(dead_letter_queue_test, remove_by_id_takes_the_oldest_match_with_its_time) {
    DeadLetterQueue store(10, 30);
    store.push(named("a"), 100);
    store.push(named("dup"), 110);
    store.push(named("dup"), 200);
    ASSERT_TRUE(store.remove_by_id("dup"));
    EXPECT_FALSE(store.remove_by_id("missing"));
    EXPECT_EQ(ids(store.newest(10)), (std::vector<std::string>{"dup", "a"}));
    // The entry time left the store with its job: the remaining dup (200)
    // outlives a purge at 150 that takes "a" (100).
    EXPECT_EQ(store.purge(150), 1u);
    EXPECT_EQ(ids(store.newest(10)), std::vector<std::string>{"dup"});
}

TEST(dead_letter_queue_test, purge_stops_at_the_first_entry_inside_the_ttl) {
    DeadLetterQueue store(10, 60);
    store.push(named("old"), 0);
    store.push(named("fresh"), 100);
    store.push(named("clock-went-back"), 10);
    EXPECT_EQ(store.purge(100), 1u);
    EXPECT_EQ(store.size(), 2u);
    // Exactly at the cutoff is not expired.
    EXPECT_EQ(store.purge(160), 0u);
    EXPECT_EQ(store.purge(160.5), 2u);
}

}  // namespace
}  // namespace quelm_queue
