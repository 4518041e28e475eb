// Watermark answers, queue configuration, dead letters and the paths where
// a queue's FIFO is full.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "queue_test_support.hpp"

namespace quelm_queue {
namespace {

using testing::EngineTest;
using Ids = std::vector<std::string>;
using Outcomes = std::vector<EnqueueOutcome>;
// Short names for the three enqueue answers, so each expected outcome list reads as one row.
constexpr EnqueueOutcome ok = EnqueueOutcome::Ok;
constexpr EnqueueOutcome backpressure = EnqueueOutcome::Backpressure;
constexpr EnqueueOutcome full = EnqueueOutcome::Full;

class queue_backpressure_test : public EngineTest {
protected:
    // Enqueues n jobs into the named queue in order and returns each answer, so a whole run
    // compares against one expected list.
    Outcomes fill(std::string_view queue, int n) {
        Outcomes outcomes;
        // Ids unique across queues: an unfinished job's id is taken.
        for (int i = 0; i < n; ++i) {
            outcomes.push_back(put(job(std::string(queue) + "-j" + std::to_string(i), std::string(queue))));
        }
        return outcomes;
    }
};

// The name doubles as the queue name. Each run configures its own queue with low ratio 0.2 and
// retention 10.
struct WatermarkRun {
    const char* name;
    double hwm_ratio;
    std::uint64_t capacity;
    Outcomes outcomes;
    BackpressureState final_state;
};

TEST_F(queue_backpressure_test, enqueue_answers_follow_the_watermarks) {
    // With capacity 10 and ratio 0.8 the high watermark is 8. Jobs one to seven answer ok, the
    // eighth brings the depth to 8 and asks for backpressure, the tenth fills the queue, and the
    // eleventh is refused. Ratio 0 makes every accepted job ask for backpressure. Ratio 1.5 clamps
    // to a watermark of 3, so only the third job does.
    const WatermarkRun runs[] = {
        // The job that fills the queue is accepted and asks for a slower pace.
        {"default ratios", 0.8, 10,
         {ok, ok, ok, ok, ok, ok, ok, backpressure, backpressure, backpressure, full}, BackpressureState::full},
        {"zero ratio", 0.0, 3, {backpressure, backpressure, backpressure, full}, BackpressureState::full},
        {"ratio above one", 1.5, 3, {ok, ok, backpressure, full}, BackpressureState::full},
        {"capacity zero", 0.8, 0, {full, full}, BackpressureState::full},
    };
    for (const WatermarkRun& run : runs) {
        engine_.configure_queue(run.name, QueueConfig::from_ratios(run.capacity, run.hwm_ratio, 0.2, 10));
        EXPECT_EQ(fill(run.name, static_cast<int>(run.outcomes.size())), run.outcomes) << run.name;
        EXPECT_EQ(engine_.backpressure_state(run.name), run.final_state) << run.name;
        // Refused jobs are not stored, so the depth never passes the capacity.
        EXPECT_LE(engine_.queue_size(run.name), run.capacity) << run.name;
    }
    // A name never seen reports normal. Asking about it adds no entry, so watermark_states lists
    // exactly the four configured queues.
    EXPECT_EQ(engine_.backpressure_state("unknown"), BackpressureState::normal);
    EXPECT_EQ(engine_.watermark_states().size(), std::size(runs));
}

TEST_F(queue_backpressure_test, a_waiting_job_holds_its_slot_until_handed_out) {
    // Capacity 10, high watermark 8. After the first round, each round's first put refills the
    // slot freed by the last take and the other ten are refused. Taking one leaves 9, still at or
    // above the watermark, so the state drops from full to high, not to normal.
    engine_.configure_queue("q", QueueConfig::from_ratios(10, 0.8, 0.2, 10));
    // Three rounds of filling and taking one: the queue never holds more
    // than its capacity, and the sizes agree with the state.
    for (int round = 0; round < 3; ++round) {
        Outcomes outcomes;
        for (int i = 0; i < 11; ++i) {
            outcomes.push_back(put(job("r" + std::to_string(round) + "-" + std::to_string(i), "q")));
        }
        EXPECT_EQ(outcomes.back(), full) << "round " << round;
        EXPECT_EQ(engine_.queue_size("q"), 10u) << "round " << round;
        EXPECT_EQ(engine_.backpressure_state("q"), BackpressureState::full) << "round " << round;
        EXPECT_EQ(take({"q"}, 1).size(), 1u);
        EXPECT_EQ(engine_.queue_size("q"), 9u) << "round " << round;
        // stats() lists only the one queue, with the same count queue_size reports.
        EXPECT_EQ(engine_.stats().queues, (std::vector<std::pair<std::string, std::size_t>>{{"q", 9}}));
        EXPECT_EQ(engine_.backpressure_state("q"), BackpressureState::high) << "round " << round;
    }
    EXPECT_EQ(take({"q"}, 100).size(), 9u);
}

TEST_F(queue_backpressure_test, reconfiguring_moves_thresholds_not_the_fifo) {
    // The second configure raises the capacity and the watermark to 100, yet the third job is
    // refused. The FIFO keeps the capacity of 2 it was made with, and under the new watermark
    // neither accepted job asks for backpressure.
    engine_.configure_queue("grow", QueueConfig::from_ratios(2, 1.0, 0.2, 10));
    engine_.configure_queue("grow", QueueConfig::from_ratios(100, 1.0, 0.2, 10));
    EXPECT_EQ(fill("grow", 3), (Outcomes{ok, ok, full}));

    engine_.configure_queue("shrink", QueueConfig::from_ratios(5, 1.0, 0.2, 10));
    engine_.configure_queue("shrink", QueueConfig::from_ratios(2, 1.0, 0.2, 10));
    // The FIFO still holds 5, but the new watermark is 2. The second job reaches the watermark,
    // jobs two to five are accepted with backpressure, and the sixth is refused. Depth 5 against
    // the new capacity 2 classifies as full.
    EXPECT_EQ(fill("shrink", 6), (Outcomes{ok, backpressure, backpressure, backpressure, backpressure, full}));
    EXPECT_EQ(engine_.backpressure_state("shrink"), BackpressureState::full);
}

TEST_F(queue_backpressure_test, implicit_queues_take_the_default_config) {
    // A separate engine whose default config has capacity 2 and ratio 0.5, so a watermark of 1.
    // The queue made by the first enqueue takes these settings: every accepted job asks for
    // backpressure and the third is refused.
    QueueEngine engine(QueueConfig::from_ratios(2, 0.5, 0.2, 1), clock_.clock());
    Outcomes outcomes;
    for (const char* id : {"a", "b", "c"}) outcomes.push_back(engine.enqueue(job(id, "implicit")).value().outcome);
    EXPECT_EQ(outcomes, (Outcomes{backpressure, backpressure, full}));
    EXPECT_EQ(engine.stats().watermarks,
              (std::vector<std::pair<std::string, BackpressureState>>{{"implicit", BackpressureState::full}}));
}

class queue_dead_letter_test : public EngineTest {
protected:
    // Queues not configured otherwise keep two dead letters and have no TTL.
    queue_dead_letter_test() : EngineTest(QueueConfig::from_ratios(65536, 0.8, 0.2, 2)) {}

    // Enqueues, hands out and fails a job until it is dead-lettered.
    void dead_letter(const std::string& id, std::string queue = "default") {
        QueueJob made = job(id, queue);
        made.max_attempts = 1;
        put(std::move(made));
        take_one(queue);
        auto failed = engine_.fail(id, "boom");
        ASSERT_TRUE(failed);
        ASSERT_EQ(failed.value().status, JobStatus::Failed);
    }

    // Ids of up to limit dead letters from one queue's store, newest first.
    Ids dead(std::string_view queue, std::size_t limit) {
        Ids ids;
        for (const PackedJob& held : engine_.get_dead_letter(queue, limit)) ids.emplace_back(held.id());
        return ids;
    }
};

// Retention 2 drops d1, the oldest. A limit of 0, or a queue without a store, gives an empty list.
// The stats count what the stores hold, not how many jobs died.
TEST_F(queue_dead_letter_test, retention_keeps_the_newest_newest_first) {
    dead_letter("d1");
    dead_letter("d2");
    dead_letter("d3");
    EXPECT_EQ(dead("default", 50), (Ids{"d3", "d2"}));
    EXPECT_EQ(dead("default", 1), Ids{"d3"});
    EXPECT_EQ(dead("default", 0), Ids{});
    EXPECT_EQ(dead("no-store", 50), Ids{});
    EXPECT_EQ(engine_.stats().dead_letter, 2u);
}

TEST_F(queue_dead_letter_test, a_store_keeps_the_settings_it_was_made_with) {
    // The mail store is made by its first dead letter under the default settings: retention 2 and
    // no TTL. Configuring the queue afterwards changes neither, so only d4 and d3 remain and
    // nothing expires.
    dead_letter("d1", "mail");
    QueueConfig wider = QueueConfig::from_ratios(100, 0.8, 0.2, 10);
    wider.dlq_ttl_secs = 1;
    engine_.configure_queue("mail", wider);
    for (const char* id : {"d2", "d3", "d4"}) dead_letter(id, "mail");
    EXPECT_EQ(dead("mail", 50), (Ids{"d4", "d3"}));
    clock_.advance(100);
    EXPECT_EQ(engine_.purge_expired_dlq(), 0u) << "the store was made without a TTL";

    // A queue configured before its first dead letter passes its settings on.
    engine_.configure_queue("fresh", wider);
    for (const char* id : {"f1", "f2", "f3"}) dead_letter(id, "fresh");
    EXPECT_EQ(dead("fresh", 50), (Ids{"f3", "f2", "f1"}));
}

TEST_F(queue_dead_letter_test, retention_zero_keeps_none) {
    engine_.configure_queue("zero", QueueConfig::from_ratios(10, 0.8, 0.2, 0));
    dead_letter("z1", "zero");
    dead_letter("z2", "zero");
    EXPECT_EQ(dead("zero", 50), Ids{});
    EXPECT_EQ(engine_.stats().dead_letter, 0u);
}

TEST_F(queue_dead_letter_test, retry_waits_while_an_unfinished_job_holds_the_id) {
    // The second put reuses the id while the dead letter holds it, so a dead letter does not block
    // a new job. Retry is then refused and the dead letter kept until the live job completes.
    dead_letter("twin");
    put(job("twin"));
    EXPECT_EQ(engine_.retry_dead_letter("twin").error(), QueueError::duplicate_id);
    EXPECT_EQ(dead("default", 50), Ids{"twin"});
    take_one();
    ASSERT_TRUE(engine_.complete("twin"));
    ASSERT_TRUE(engine_.retry_dead_letter("twin"));
    EXPECT_EQ(take({"default"}, 5), Ids{"twin"});
}

TEST_F(queue_dead_letter_test, purge_removes_expired_entries_from_the_oldest) {
    // TTL 60 s. old enters at t0 and young at t2, so at t61 only old is past 60 s. The purge
    // answers how many entries it removed.
    QueueConfig config = QueueConfig::from_ratios(100, 0.8, 0.2, 10);
    config.dlq_ttl_secs = 60;
    engine_.configure_queue("ttl", config);
    dead_letter("old", "ttl");
    clock_.advance(2);
    dead_letter("young", "ttl");
    clock_.advance(59);  // old entered 61 s ago, young 59 s ago
    EXPECT_EQ(engine_.purge_expired_dlq(), 1u);
    EXPECT_EQ(dead("ttl", 50), Ids{"young"});
    EXPECT_EQ(engine_.purge_expired_dlq(), 0u);

    dead_letter("kept-forever");  // the default store has no TTL
    // After 1e9 s, young in the TTL store expires and is counted. The default store was made
    // without a TTL and keeps its entry.
    clock_.advance(1e9);
    EXPECT_EQ(engine_.purge_expired_dlq(), 1u) << "only the TTL store expires";
    EXPECT_EQ(dead("default", 50), Ids{"kept-forever"});
}

TEST_F(queue_dead_letter_test, retry_resets_the_job_and_requeues_it) {
    // retry_delay 0 makes each failed attempt due at once, so take_one can hand it out again. The
    // third failure reaches max_attempts and dead-letters the job with attempts 3.
    QueueJob made = job("r1");
    made.max_attempts = 3;
    made.retry_delay = 0;
    made.trace_id = "trace";
    put(std::move(made));
    for (int i = 0; i < 3; ++i) {
        take_one();
        ASSERT_TRUE(engine_.fail("r1", "boom " + std::to_string(i)));
    }
    const QueueJob dead_job = engine_.get_dead_letter("default", 1).at(0).unpack();
    EXPECT_EQ(dead_job.attempts, 3u);

    // Retry resets status, attempts, error and run_at. It keeps the failed run's timestamps and
    // the trace id. The job leaves the store, so a second retry finds nothing.
    auto retried = engine_.retry_dead_letter("r1");
    ASSERT_TRUE(retried);
    const QueueJob job = retried.value();
    EXPECT_EQ(job.status, JobStatus::Pending);
    EXPECT_EQ(job.attempts, 0u);
    EXPECT_FALSE(job.error.has_value());
    EXPECT_FALSE(job.run_at.has_value());
    EXPECT_EQ(job.failed_at, dead_job.failed_at);
    EXPECT_EQ(job.started_at, dead_job.started_at);
    EXPECT_EQ(job.trace_id, "trace");
    EXPECT_EQ(engine_.stats().dead_letter, 0u);
    EXPECT_EQ(take_one().id, "r1");
    EXPECT_EQ(engine_.retry_dead_letter("r1").error(), QueueError::not_found);
}

TEST_F(queue_dead_letter_test, retry_into_a_full_queue_leaves_the_dead_letter_in_place) {
    // Capacity 1. While filler waits, retry answers queue_full and leaves the dead letter where it
    // was; it succeeds once filler is taken.
    engine_.configure_queue("tight", QueueConfig::from_ratios(1, 0.8, 0.2, 10));
    dead_letter("stuck", "tight");
    put(job("filler", "tight"));
    EXPECT_EQ(engine_.retry_dead_letter("stuck").error(), QueueError::queue_full);
    EXPECT_EQ(dead("tight", 50), Ids{"stuck"});

    EXPECT_EQ(take({"tight"}, 1), Ids{"filler"});
    ASSERT_TRUE(engine_.retry_dead_letter("stuck"));
    EXPECT_EQ(take({"tight"}, 1), Ids{"stuck"});
}

TEST_F(queue_dead_letter_test, due_jobs_wait_for_room_in_a_full_queue) {
    // Capacity 1. The delayed job is due after 20 s, but filler holds the only slot, so promotion
    // moves nothing and the job stays scheduled.
    engine_.configure_queue("tight", QueueConfig::from_ratios(1, 0.8, 0.2, 10));
    QueueJob made = job("delayed", "tight");
    made.run_at = clock_.now() + 10;
    put(std::move(made));
    put(job("filler", "tight"));
    clock_.advance(20);

    EXPECT_EQ(engine_.promote_scheduled(), 0u) << "nothing moved while the FIFO is full";
    EXPECT_EQ(engine_.stats().scheduled, 1u);
    // This dequeue promotes first (still full), then frees the FIFO.
    EXPECT_EQ(take({"tight"}, 1), Ids{"filler"});
    EXPECT_EQ(engine_.promote_scheduled(), 1u);
    const QueueJob taken = take_one("tight");
    EXPECT_EQ(taken.id, "delayed");
    EXPECT_EQ(engine_.stats().scheduled, 0u);
}

}  // namespace
}  // namespace quelm_queue

namespace quelm_queue {
namespace {

// CTest runs each case in a process of its own, so this one may install
// the process-wide log output.
TEST(queue_engine_log_test, enqueue_logs_each_answer_with_its_fields) {
    // Installing must succeed, since the test reads what the log writes to stdout.
    ASSERT_EQ(quelm_log::install("quelm_queue=debug,error", false), quelm_log::InstallResult::installed);
    // Capacity 3, high watermark 2.
    QueueEngine engine(QueueConfig::from_ratios(3, 0.67, 0.2, 10));
    ::testing::internal::CaptureStdout();
    for (const char* id : {"a", "b", "c", "d"}) (void)engine.enqueue(QueueJob::create(id, "mail", "T", 0.0));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Job a brings the depth to 1 and is logged at debug. b reaches the watermark and c fills the
    // queue, and both log a backpressure warning; d is refused. The regex must match all of
    // stdout, so no other line may appear, and each leading \S+ stands for the one field before
    // the level.
    const std::regex lines(
        R"(\S+ DEBUG quelm_queue::engine: Job enqueued queue=mail job_id=a
\S+  WARN quelm_queue::engine: Queue above high-watermark — applying backpressure queue=mail
\S+  WARN quelm_queue::engine: Queue above high-watermark — applying backpressure queue=mail
\S+  WARN quelm_queue::engine: Queue channel full — rejecting job queue=mail
)");
    EXPECT_TRUE(std::regex_match(out, lines)) << out;
}

}  // namespace
}  // namespace quelm_queue
