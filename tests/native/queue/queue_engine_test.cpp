/*
 * Exercises QueueEngine through the EngineTest helpers job, put, take and take_one, with a clock
 * the tests move by hand. It pins the dequeue order across priorities and across the listed
 * queues. It also covers the status and timestamps a job gets from dequeue through complete or
 * fail, and the refusal of a second job while an id is unfinished. Delayed delivery through the
 * scheduled map and its promotion, and the retry backoff that ends in the dead-letter store, come
 * last. Results are read back through queue_size and stats(), whose counts must agree with the
 * jobs moved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "queue_test_support.hpp"

namespace quelm_queue {
namespace {

using testing::EngineTest;
using Ids = std::vector<std::string>;

class queue_engine_test : public EngineTest {};

// A and B share the default priority, so creation order decides between them. C's critical
// priority puts it first. Once all three are out, the queue is empty.
TEST_F(queue_engine_test, higher_priority_first_then_creation_order) {
    put(job("A"));
    put(job("B"));
    put(job("C", "default", priority::critical));
    EXPECT_EQ(take({"default"}, 3), (Ids{"C", "A", "B"}));
    EXPECT_EQ(take({"default"}, 3), Ids{});
}

// Both jobs have high priority, so the tie goes to the queue listed last: Q2 first, then Q1 when
// the order is reversed.
TEST_F(queue_engine_test, the_queue_listed_last_wins_a_tie) {
    put(job("q1-job", "Q1", priority::high));
    put(job("q2-job", "Q2", priority::high));
    EXPECT_EQ(take({"Q1", "Q2"}, 1), Ids{"q2-job"});
    put(job("q2-again", "Q2", priority::high));
    EXPECT_EQ(take({"Q2", "Q1"}, 1), Ids{"q1-job"});
    // Unknown names are skipped; a name listed twice is just visited twice.
    EXPECT_EQ(take({"nowhere", "Q2", "Q2"}, 5), Ids{"q2-again"});
}

// Listing a name before its queue exists does not stop a later dequeue from finding the queue once
// it is made.
TEST_F(queue_engine_test, a_listed_name_that_matched_nothing_finds_its_queue_once_made) {
    EXPECT_EQ(take({"late", "default"}, 5), Ids{});
    put(job("d1"));
    EXPECT_EQ(take({"late", "default"}, 5), Ids{"d1"});
    put(job("l1", "late"));  // a new queue under a name listed before
    EXPECT_EQ(take({"late", "default"}, 5), Ids{"l1"});
    engine_.configure_queue("other", QueueConfig::from_ratios(10, 0.8, 0.2, 10));
    put(job("o1", "other"));
    put(job("l2", "late"));
    EXPECT_EQ(take({"late", "other"}, 5), (Ids{"o1", "l2"}));  // the queue listed last wins a tie
    // Both queues were emptied by the previous take.
    EXPECT_EQ(take({"other", "late"}, 5), Ids{});
}

// old is created first, yet new comes out first. At equal priority the queue listed last wins, so
// creation times are not compared across queues.
TEST_F(queue_engine_test, creation_times_are_never_compared_across_queues) {
    put(job("old", "Q1"));
    put(job("new", "Q2"));
    EXPECT_EQ(take({"Q1", "Q2"}, 2), (Ids{"new", "old"}));
}

// queue_size counts jobs waiting in the FIFO; a taken job no longer counts. A name never used
// answers 0.
TEST_F(queue_engine_test, queue_size_counts_every_waiting_job) {
    for (int i = 0; i < 10; ++i) put(job("j" + std::to_string(i)));
    EXPECT_EQ(engine_.queue_size("default"), 10u);
    EXPECT_EQ(take({"default"}, 1), Ids{"j0"});
    EXPECT_EQ(engine_.queue_size("default"), 9u);
    EXPECT_EQ(engine_.stats().queues, (std::vector<std::pair<std::string, std::size_t>>{{"default", 9}}));
    EXPECT_EQ(take({"default"}, 100).size(), 9u);
    EXPECT_EQ(engine_.queue_size("default"), 0u);
    EXPECT_EQ(engine_.queue_size("never-used"), 0u);
}

// Dequeue marks the job Running and stamps started_at from the clock. complete later stamps
// completed_at, 5 s on, and keeps started_at.
TEST_F(queue_engine_test, dequeued_jobs_are_running_and_recorded) {
    put(job("j1"));
    const QueueJob taken = take_one();
    EXPECT_EQ(taken.status, JobStatus::Running);
    EXPECT_EQ(taken.started_at, clock_.now());
    EXPECT_EQ(engine_.stats().processing, 1u);

    clock_.advance(5);
    auto done = engine_.complete("j1");
    ASSERT_TRUE(done);
    // complete answers with a pointer-like handle to the packed job, unpacked here to read its
    // fields.
    const QueueJob completed = done.value()->unpack();
    EXPECT_EQ(completed.status, JobStatus::Completed);
    EXPECT_EQ(completed.completed_at, clock_.now());
    EXPECT_EQ(completed.started_at, taken.started_at);
    const QueueStats stats = engine_.stats();
    EXPECT_EQ(stats.processing, 0u);
    EXPECT_EQ(stats.completed, 1u);
}

// An id finished by complete is gone for both complete and fail, the same as an id never seen.
TEST_F(queue_engine_test, unknown_or_finished_ids_are_not_found) {
    EXPECT_EQ(engine_.complete("ghost").error(), QueueError::not_found);
    EXPECT_EQ(engine_.fail("ghost", "boom").error(), QueueError::not_found);
    put(job("j1"));
    take_one();
    EXPECT_TRUE(engine_.complete("j1"));
    EXPECT_EQ(engine_.complete("j1").error(), QueueError::not_found);
    EXPECT_EQ(engine_.fail("j1", "late").error(), QueueError::not_found);
}

// Where the first job with an id is when the second arrives, and what
// frees the id again.
struct DuplicateCase {
    // The name is also the queue name, so each case works in its own queue while all of them reuse
    // the id dup.
    const char* name;
    bool delayed;      // the first waits in the scheduled map
    bool handed_out;   // the first is running
    const char* ends;  // "": it stays unfinished; "complete", "fail", "retry"
    bool id_free_after;
};

// Each case must end with dup finished, since the next case enqueues the same id. The final
// processing check confirms nothing is left running.
TEST_F(queue_engine_test, an_unfinished_id_refuses_a_second_job) {
    const DuplicateCase cases[] = {
        {"waiting", false, false, "", false},
        {"delayed", true, false, "", false},
        {"running", false, true, "", false},
        {"retrying", false, true, "retry", false},
        {"completed", false, true, "complete", true},
        {"dead-lettered", false, true, "fail", true},
    };
    for (const DuplicateCase& c : cases) {
        const std::string queue = c.name;
        QueueJob first = job("dup", queue);
        first.payload = "first";
        // Five attempts make the single failure a retry that still holds the id. One attempt makes
        // it final and dead-letters the job, which frees the id.
        first.max_attempts = std::string_view(c.ends) == "retry" ? 5 : 1;
        if (c.delayed) first.run_at = clock_.now() + 3600;
        put(std::move(first));
        if (c.handed_out) take_one(queue);
        const std::string_view ends = c.ends;
        if (ends == "complete") {
            ASSERT_TRUE(engine_.complete("dup")) << c.name;
        }
        if (ends == "fail" || ends == "retry") {
            ASSERT_TRUE(engine_.fail("dup", "boom")) << c.name;
        }

        // Snapshots that show the refused enqueue leaves no trace in the FIFO, the scheduled map
        // or the running count.
        const QueueStats before = engine_.stats();
        const std::size_t waiting_before = engine_.queue_size(queue);
        QueueJob second = job("dup", queue);
        second.payload = "second";
        auto answer = engine_.enqueue(std::move(second));
        if (c.id_free_after) {
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(take({queue}, 5), Ids{"dup"}) << c.name;
            ASSERT_TRUE(engine_.complete("dup")) << c.name;
        } else {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), QueueError::duplicate_id) << c.name;
            EXPECT_EQ(engine_.queue_size(queue), waiting_before) << c.name;
            const QueueStats after = engine_.stats();
            EXPECT_EQ(after.scheduled, before.scheduled) << c.name;
            EXPECT_EQ(after.processing, before.processing) << c.name;
            // The first job is still whole: it can be finished.
            clock_.advance(7200);
            // A job never handed out, or one put back for retry, must be taken before complete
            // accepts it; a running job already has been.
            if (!c.handed_out || ends == "retry") take_one(queue);
            auto done = engine_.complete("dup");
            ASSERT_TRUE(done) << c.name;
            // The payload is "first", showing the refused second job replaced nothing.
            EXPECT_EQ(done.value()->payload(), "first") << c.name;
        }
        EXPECT_EQ(engine_.stats().processing, 0u) << c.name;
    }
}

// 1001 jobs complete in default, then one in second. The total is 1001 because default keeps only
// its latest 1000 and second adds 1 (1000 + 1).
TEST_F(queue_engine_test, completed_history_keeps_the_latest_thousand_per_queue) {
    for (int i = 0; i < 1001; ++i) {
        put(job("j" + std::to_string(i)));
        take_one();
        ASSERT_TRUE(engine_.complete("j" + std::to_string(i)));
    }
    put(job("other", "second"));
    take_one("second");
    ASSERT_TRUE(engine_.complete("other"));
    EXPECT_EQ(engine_.stats().completed, 1001u);
}

// A future run_at puts the job in the scheduled map. Enqueue answers Ok, but the FIFO, the queue
// list and a dequeue see nothing, and promotion before the time moves nothing.
TEST_F(queue_engine_test, delayed_jobs_wait_in_the_scheduled_map_until_due) {
    QueueJob later = job("later");
    later.run_at = clock_.now() + 3600;
    const EnqueueResult result = engine_.enqueue(std::move(later)).value();
    EXPECT_EQ(result.outcome, EnqueueOutcome::Ok);
    EXPECT_EQ(result.id, "later");
    EXPECT_EQ(engine_.queue_size("default"), 0u);
    EXPECT_TRUE(engine_.stats().queues.empty()) << "a delayed job creates no queue";
    EXPECT_EQ(engine_.stats().scheduled, 1u);
    EXPECT_EQ(take({"default"}, 1), Ids{});
    EXPECT_EQ(engine_.promote_scheduled(), 0u);

    // After exactly 3600 s the job is due, and take_one promotes it as part of the dequeue.
    clock_.advance(3600);
    const QueueJob taken = take_one();
    EXPECT_EQ(taken.id, "later");
    EXPECT_EQ(taken.run_at, clock_.now()) << "run_at is kept after delivery";
    EXPECT_EQ(engine_.stats().scheduled, 0u);
}

TEST_F(queue_engine_test, due_or_unordered_delivery_times_mean_now) {
    // A past, present or NaN run_at sends the job straight to the FIFO, with run_at stored
    // unchanged. NaN needs isnan, because it never compares equal to itself.
    const double offsets[] = {-10.0, 0.0, std::numeric_limits<double>::quiet_NaN()};
    for (double offset : offsets) {
        // The ids differ per offset because each taken job stays running and would otherwise hold
        // its id.
        QueueJob made = job("j" + std::to_string(offset));
        const double at = clock_.now() + offset;
        made.run_at = at;
        put(std::move(made));
        EXPECT_EQ(engine_.queue_size("default"), 1u) << offset;
        const QueueJob taken = take_one();
        ASSERT_TRUE(taken.run_at.has_value());
        EXPECT_TRUE(*taken.run_at == at || (std::isnan(at) && std::isnan(*taken.run_at)));
    }
    EXPECT_EQ(engine_.stats().scheduled, 0u);
}

// A dequeue with limit 0 hands out nothing but still promotes the due job. The job then waits in
// the FIFO and the scheduled count is 0.
TEST_F(queue_engine_test, dequeue_of_nothing_still_promotes) {
    QueueJob soon = job("soon");
    soon.run_at = clock_.now() + 1;
    put(std::move(soon));
    clock_.advance(2);
    EXPECT_EQ(take({"default"}, 0), Ids{});
    EXPECT_EQ(engine_.queue_size("default"), 1u);
    EXPECT_EQ(engine_.stats().scheduled, 0u);
}

// At base + 30, t10 and both t30 jobs are due and t90 is not. Promotion goes in time order, t10
// first, and the two jobs due at 30 keep the order they were enqueued in.
TEST_F(queue_engine_test, promotion_walks_times_in_order_and_keeps_insertion_order) {
    const double base = clock_.now();
    const std::pair<const char*, double> plan[] = {{"t30-a", 30}, {"t10", 10}, {"t30-b", 30}, {"t90", 90}};
    for (const auto& [id, delay] : plan) {
        QueueJob made = job(id);
        made.run_at = base + delay;
        made.scheduled_at = base;  // equal creation times: FIFO order decides
        put(std::move(made));
    }
    clock_.set(base + 30);
    EXPECT_EQ(engine_.promote_scheduled(), 3u);
    EXPECT_EQ(take({"default"}, 10), (Ids{"t10", "t30-a", "t30-b"}));
    EXPECT_EQ(engine_.stats().scheduled, 1u);
}

struct RetryStep {
    double delay_from_now;  // expected run_at − now after this failure
    JobStatus status;
};

// With the fixture's default job, the first failure retries after 30 s and the second after 60 s.
// The third dead-letters, stamping failed_at and leaving nothing scheduled or running.
TEST_F(queue_engine_test, failures_back_off_exponentially_then_dead_letter) {
    put(job("j1"));
    const RetryStep steps[] = {{30, JobStatus::Retry}, {60, JobStatus::Retry}, {0, JobStatus::Failed}};
    std::uint32_t attempts = 0;
    for (const RetryStep& step : steps) {
        take_one();
        const double now = clock_.now();
        auto failed = engine_.fail("j1", "boom " + std::to_string(attempts));
        ASSERT_TRUE(failed);
        const QueueJob updated = failed.value();
        EXPECT_EQ(updated.attempts, ++attempts);
        EXPECT_EQ(updated.status, step.status);
        EXPECT_EQ(updated.error, "boom " + std::to_string(attempts - 1));
        if (step.status == JobStatus::Retry) {
            // run_at is the failure time plus the backoff. Half a second early nothing is due, and
            // the last half second makes it due for the next take_one.
            EXPECT_EQ(*updated.run_at, now + step.delay_from_now);
            // Not due a moment before its time.
            clock_.advance(step.delay_from_now - 0.5);
            EXPECT_EQ(take({"default"}, 1), Ids{});
            clock_.advance(0.5);
        } else {
            EXPECT_EQ(updated.failed_at, now);
        }
    }
    const QueueStats stats = engine_.stats();
    EXPECT_EQ(stats.dead_letter, 1u);
    EXPECT_EQ(stats.scheduled, 0u);
    EXPECT_EQ(stats.processing, 0u);
}

TEST_F(queue_engine_test, exhausted_or_saturated_attempts_dead_letter_at_once) {
    struct Case {
        std::uint32_t max_attempts;
        std::uint32_t attempts;
    };
    // 0/0 and 3/7 are already at or past the limit, and 1/0 and 3/2 reach it with this failure.
    // UINT32_MAX/UINT32_MAX cannot count higher. Every case dead-letters on its first failure
    // here.
    const Case cases[] = {{0, 0}, {1, 0}, {3, 2}, {3, 7}, {UINT32_MAX, UINT32_MAX}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "j" + std::to_string(n++);
        QueueJob made = job(id);
        made.max_attempts = c.max_attempts;
        made.attempts = c.attempts;
        put(std::move(made));
        take_one();
        auto failed = engine_.fail(id, "boom");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed.value().status, JobStatus::Failed) << c.max_attempts << "/" << c.attempts;
    }
    EXPECT_EQ(engine_.stats().dead_letter, std::size(cases));
}

// early is created first and fails after newer is enqueued. With retry_delay 0 it returns to the
// FIFO at once and still comes out ahead of newer, so the retried job keeps its creation time for
// ordering.
TEST_F(queue_engine_test, a_retried_job_keeps_its_creation_time) {
    QueueJob early = job("early");
    early.retry_delay = 0;
    put(std::move(early));
    take_one();
    put(job("newer"));
    ASSERT_TRUE(engine_.fail("early", "again"));
    EXPECT_EQ(take({"default"}, 2), (Ids{"early", "newer"}));
}

// A negative, zero or NaN delay makes the retry due at once, so the job comes straight back.
// Completing it frees id j for the next delay.
TEST_F(queue_engine_test, odd_retry_delays_never_lose_the_job) {
    const double delays[] = {-5.0, 0.0, std::numeric_limits<double>::quiet_NaN()};
    for (double delay : delays) {
        QueueJob made = job("j");
        made.retry_delay = delay;
        put(std::move(made));
        take_one();
        ASSERT_TRUE(engine_.fail("j", "boom"));
        EXPECT_EQ(take({"default"}, 1), Ids{"j"}) << delay;
        ASSERT_TRUE(engine_.complete("j"));
    }
    // An infinite delay is never due. Even 1e12 s later the job stays in the scheduled map, held
    // and not dropped.
    QueueJob forever = job("forever");
    forever.retry_delay = std::numeric_limits<double>::infinity();
    put(std::move(forever));
    take_one();
    ASSERT_TRUE(engine_.fail("forever", "boom"));
    clock_.advance(1e12);
    EXPECT_EQ(take({"default"}, 1), Ids{});
    EXPECT_EQ(engine_.stats().scheduled, 1u);
}

}  // namespace
}  // namespace quelm_queue
