/*
 * Tests LockedEngine, which runs callables against one QueueEngine under a lock and wraps their
 * results in an outcome that can be refused. The tests cover poisoning after a throwing operation,
 * serialising many producer threads, and run_until_found waiting for a non-empty result until a
 * deadline. They also check waking for a newly enqueued or newly due job, and a stress run in
 * which producers meet a full queue while consumers complete every job exactly once. Waits are
 * bounded so that a lost wake-up fails the test instead of hanging it.
 */
#include "queue/locked_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


namespace quelm_queue {
namespace {

TEST(locked_engine_test, a_failed_operation_poisons_every_later_one) {
    LockedEngine locked(QueueConfig::from_ratios(10, 0.8, 0.2, 10));
    auto size = [](QueueEngine& engine) { return engine.queue_size("q"); };
    ASSERT_TRUE(locked.run(size));

    // The exception escapes run() to the caller, but it leaves the lock poisoned.
    EXPECT_THROW(locked.run([](QueueEngine&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
    // Every later run is refused with an error that names the poisoned lock and the type of the
    // original exception.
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
                // The outer check means the lock ran the call; the inner one means the enqueue
                // itself was accepted.
                ASSERT_TRUE(outcome);
                ASSERT_TRUE(outcome.value());
            }
        });
    }
    for (std::thread& producer : producers) producer.join();
    auto size = locked.run([](QueueEngine& engine) { return engine.queue_size("q"); });
    // 4 threads times 2000 ids gives 8000, so no enqueue was lost.
    EXPECT_EQ(size.value(), 8000u);
}

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// dequeue takes a list of queue names; the one-element array restricts it to this single queue.
std::vector<PackedJob> take_from(QueueEngine& engine, std::string_view name, std::size_t count) {
    const std::string_view names[] = {name};
    return engine.dequeue(names, count);
}

// Bounds every wait below, so that a lost wake-up fails instead of hanging.
constexpr auto generous = 10s;

TEST(locked_engine_wait_test, a_waiting_consumer_wakes_for_a_job_and_gives_up_on_time) {
    LockedEngine locked(QueueConfig::from_ratios(100, 0.8, 0.2, 10));
    auto take = [](QueueEngine& engine) { return take_from(engine, "q", 1); };

    const SteadyClock::time_point start = SteadyClock::now();
    // With nothing queued, run_until_found returns an empty result only once the deadline has
    // passed, as the elapsed-time check confirms.
    auto nothing = locked.run_until_found(take, start + 50ms);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing.value().empty());
    EXPECT_GE(SteadyClock::now() - start, 50ms);

    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);  // lets the consumer go to sleep first
        (void)locked.run([](QueueEngine& engine) { return engine.enqueue(QueueJob::create("late", "q", "T", 0)); });
    });
    // The consumer waits with a long deadline, so only the producer's enqueue can end the wait in
    // time.
    auto found = locked.run_until_found(take, SteadyClock::now() + generous);
    producer.join();
    ASSERT_TRUE(found);
    ASSERT_EQ(found.value().size(), 1u);
    EXPECT_EQ(found.value().front().id(), "late");
}

TEST(locked_engine_wait_test, a_waiting_consumer_wakes_when_a_delayed_job_comes_due) {
    LockedEngine locked(QueueConfig::from_ratios(100, 0.8, 0.2, 10));
    auto made = locked.run([](QueueEngine& engine) {
        // The job is created now but becomes due 50 ms later, so the first dequeue attempt finds
        // nothing.
        QueueJob job = QueueJob::create("soon", "q", "T", engine.now());
        job.run_at = engine.now() + 0.05;
        return engine.enqueue(std::move(job)).ok();
    });
    ASSERT_TRUE(made && made.value());
    const SteadyClock::time_point start = SteadyClock::now();
    auto found = locked.run_until_found([](QueueEngine& engine) { return take_from(engine, "q", 1); },
                                        start + generous);
    ASSERT_TRUE(found);
    ASSERT_EQ(found.value().size(), 1u);
    // Returning well before half the deadline shows that the job's due time ended the wait.
    EXPECT_LT(SteadyClock::now() - start, generous / 2) << "woken by the due time, not by the deadline";
}

// Producers and consumers on many threads, consumers waiting for work:
// every job is handed out exactly once and completed.
TEST(locked_engine_wait_test, many_producers_and_consumers_hand_out_every_job_once) {
    constexpr int producers = 4;
    constexpr int consumers = 4;
    constexpr int jobs_each = 2000;
    constexpr int total = producers * jobs_each;
    LockedEngine locked(QueueConfig::from_ratios(64, 0.8, 0.2, 10));  // small: producers meet "full"
    std::atomic<int> done{0};
    std::vector<std::vector<std::string>> seen(consumers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&locked, p] {
            for (int i = 0; i < jobs_each;) {
                const std::string id = std::to_string(p) + "-" + std::to_string(i);
                auto answer = locked.run([&](QueueEngine& engine) {
                    QueueJob job = QueueJob::create(id, "q", "T", engine.now());
                    job.priority = static_cast<std::uint8_t>(i % 4);
                    return engine.enqueue(std::move(job));
                });
                ASSERT_TRUE(answer && answer.value());
                // A Full outcome does not advance i: the same id is retried after yielding until
                // consumers free room.
                if (answer.value().value().outcome != EnqueueOutcome::Full) ++i;
                else std::this_thread::yield();
            }
        });
    }
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&, c] {
            const SteadyClock::time_point give_up = SteadyClock::now() + generous;
            // Consumers stop once every job is done or give_up passes; the short 20 ms wait
            // deadline makes them recheck done often.
            while (done.load() < total && SteadyClock::now() < give_up) {
                auto taken = locked.run_until_found([](QueueEngine& engine) { return take_from(engine, "q", 8); },
                                                    SteadyClock::now() + 20ms);
                ASSERT_TRUE(taken);
                for (const PackedJob& job : taken.value()) {
                    const std::string id(job.id());
                    // Each taken job is completed in its own locked run, and every completion must
                    // succeed.
                    auto completed = locked.run([&](QueueEngine& engine) { return engine.complete(id).ok(); });
                    ASSERT_TRUE(completed && completed.value()) << id;
                    seen[c].push_back(id);
                    ++done;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::set<std::string> distinct;
    std::size_t handed = 0;
    for (const auto& ids : seen) {
        handed += ids.size();
        distinct.insert(ids.begin(), ids.end());
    }
    // Matching both the number handed out and the number of distinct ids to the total shows that
    // each job was given out exactly once.
    EXPECT_EQ(handed, static_cast<std::size_t>(total));
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(total));
    auto stats = locked.run([](QueueEngine& engine) { return engine.stats(); });
    // Nothing left processing and an empty first queue mean that every job was completed.
    EXPECT_EQ(stats.value().processing, 0u);
    EXPECT_EQ(stats.value().queues.front().second, 0u);
}

}  // namespace
}  // namespace quelm_queue
