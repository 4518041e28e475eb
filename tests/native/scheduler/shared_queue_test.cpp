// Where tasks wait and the order workers take them, without threads.
#include "scheduler/shared_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelm_scheduler {
namespace {

// Each task records its name when run.
struct Recorder {
    std::vector<std::string> ran;

    Task task(std::string name, Priority priority) {
        Task made = Task::create([this, name] { ran.push_back(name); });
        made.priority = priority;
        return made;
    }
};

std::vector<std::string> drain(SharedQueue& queue, Recorder& recorder, std::size_t worker) {
    recorder.ran.clear();
    while (auto task = queue.take(worker)) task->func();
    return recorder.ran;
}

using Names = std::vector<std::string>;

TEST(shared_queue_test, heap_first_then_own_deque_newest_normal_then_oldest_low) {
    SharedQueue queue(1);
    Recorder r;
    queue.push(r.task("L", Priority::Low));
    queue.push(r.task("A", Priority::Normal));
    queue.push(r.task("B", Priority::Normal));
    queue.push(r.task("C", Priority::Critical));
    EXPECT_EQ(drain(queue, r, 0), (Names{"C", "B", "A", "L"}));
}

TEST(shared_queue_test, critical_before_high_and_highs_in_submission_order) {
    SharedQueue queue(1);
    Recorder r;
    queue.push(r.task("H1", Priority::High));
    queue.push(r.task("H2", Priority::High));
    queue.push(r.task("C", Priority::Critical));
    queue.push(r.task("L", Priority::Low));
    EXPECT_EQ(drain(queue, r, 0), (Names{"C", "H1", "H2", "L"}));
}

// Taking one task as `worker` and running it: its name.
std::string take_one(SharedQueue& queue, Recorder& recorder, std::size_t worker) {
    recorder.ran.clear();
    auto task = queue.take(worker);
    if (!task) return "(none)";
    task->func();
    return recorder.ran.at(0);
}

TEST(shared_queue_test, normal_tasks_are_dealt_by_submission_number_then_stolen_from_the_back) {
    SharedQueue queue(4);
    Recorder r;
    // Worker seq % 4 gets each; the High task takes a number too, so the
    // rotation moves past it.
    for (int i = 0; i < 6; ++i) queue.push(r.task("n" + std::to_string(i), Priority::Normal));
    queue.push(r.task("h6", Priority::High));
    queue.push(r.task("n7", Priority::Normal));
    // Deques now: 0 [n4 n0], 1 [n5 n1], 2 [n2], 3 [n7 n3].
    const std::pair<std::size_t, const char*> steps[] = {
        {2, "h6"}, {2, "n2"}, {1, "n5"}, {3, "n7"}, {0, "n4"},
        // Worker 2 is empty: it steals from 3 first (next in index order),
        // from the back.
        {2, "n3"},
        // Worker 0: its own n0, then steals 1's n1.
        {0, "n0"}, {0, "n1"}, {0, "(none)"}};
    for (const auto& [worker, expected] : steps) EXPECT_EQ(take_one(queue, r, worker), expected) << worker;
}

TEST(shared_queue_test, a_thief_takes_the_newest_low_task_first) {
    SharedQueue queue(2);
    Recorder r;
    queue.push(r.task("low0", Priority::Low));    // seq 0 -> worker 0
    queue.push(r.task("skip", Priority::Low));    // seq 1 -> worker 1
    queue.push(r.task("low2", Priority::Low));    // seq 2 -> worker 0
    queue.push(r.task("normal3", Priority::Normal));  // seq 3 -> worker 1
    queue.push(r.task("normal4", Priority::Normal));  // seq 4 -> worker 0
    // Worker 0's deque: [normal4 low0 low2]. Worker 1 empties its own, then
    // steals from worker 0's back: low2 (newest low) before low0.
    const std::pair<std::size_t, const char*> steps[] = {
        {1, "normal3"}, {1, "skip"}, {1, "low2"}, {1, "low0"}, {1, "normal4"}, {1, "(none)"}};
    for (const auto& [worker, expected] : steps) EXPECT_EQ(take_one(queue, r, worker), expected);
}

TEST(shared_queue_test, a_wait_returns_for_a_push_made_after_the_last_look) {
    SharedQueue queue(1);
    Recorder r;
    const std::uint64_t seen = queue.signal_count();
    EXPECT_FALSE(queue.take(0));
    queue.push(r.task("late", Priority::Normal));
    queue.wait_for_work(seen);  // returns at once: the push was counted
    EXPECT_EQ(take_one(queue, r, 0), "late");
}

}  // namespace
}  // namespace quelm_scheduler
