/*
 * Round-trips QueueJob through PackedJob, comparing each accessor, a clone and the unpacked job
 * field by field. Times are compared bit for bit, so NaN, -0.0 and infinity must survive
 * unchanged. Each time is also set on its own, once on a fresh pack and once on a clone, and then
 * all four are set in turn on one pack, checking that no other field moves.
 */
#include "queue/packed_job.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace quelm_queue {
namespace {

// Two absent values match; present values match only if their bits are identical, so NaN equals
// NaN and -0.0 differs from 0.0, unlike with operator==.
bool same_time(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return std::memcmp(&*a, &*b, sizeof(double)) == 0;  // NaN and -0.0 bit for bit
}

// Declared ahead because expect_round_trip calls it before its definition below.
void expect_same(const QueueJob& back, const QueueJob& job);

// What the accessors read is what was packed.
void expect_accessors(const PackedJob& packed, const QueueJob& job) {
    EXPECT_EQ(packed.id(), job.id);
    EXPECT_EQ(packed.queue(), job.queue);
    EXPECT_EQ(packed.job_class(), job.job_class);
    EXPECT_EQ(packed.payload(), job.payload);
    EXPECT_EQ(packed.priority(), job.priority);
    EXPECT_EQ(packed.status(), job.status);
    EXPECT_EQ(packed.attempts(), job.attempts);
    EXPECT_EQ(packed.max_attempts(), job.max_attempts);
    EXPECT_TRUE(same_time(packed.retry_delay(), job.retry_delay));
    EXPECT_TRUE(same_time(packed.scheduled_at(), job.scheduled_at));
    EXPECT_TRUE(same_time(packed.time(PackedJob::Time::run_at), job.run_at));
    EXPECT_TRUE(same_time(packed.time(PackedJob::Time::started_at), job.started_at));
    EXPECT_TRUE(same_time(packed.time(PackedJob::Time::completed_at), job.completed_at));
    EXPECT_TRUE(same_time(packed.time(PackedJob::Time::failed_at), job.failed_at));
    // Accessors return views, so the job's optional strings are turned into optional string_view
    // before comparing; an empty but present string stays present.
    EXPECT_EQ(packed.error(), job.error ? std::optional<std::string_view>(*job.error) : std::nullopt);
    EXPECT_EQ(packed.trace_id(), job.trace_id ? std::optional<std::string_view>(*job.trace_id) : std::nullopt);
}

void expect_round_trip(const QueueJob& job) {
    const PackedJob packed = PackedJob::pack(job);
    expect_accessors(packed, job);
    expect_accessors(packed.clone(), job);
    expect_same(packed.unpack(), job);

    // Setting each time, where it was absent or present, moves no other field.
    const std::pair<PackedJob::Time, std::optional<double> QueueJob::*> times[] = {
        {PackedJob::Time::run_at, &QueueJob::run_at},
        {PackedJob::Time::started_at, &QueueJob::started_at},
        {PackedJob::Time::completed_at, &QueueJob::completed_at},
        {PackedJob::Time::failed_at, &QueueJob::failed_at}};
    // In place (a packed job keeps room for two more times) and in a new
    // block (a clone keeps none).
    for (const auto& [which, field] : times) {
        QueueJob expected = job;
        expected.*field = 42.5;
        expected.status = JobStatus::Running;
        for (const bool from_clone : {false, true}) {
            // A fresh pack keeps room for the new time, while a clone keeps none, so both in-place
            // and reallocating writes are exercised.
            PackedJob changed = from_clone ? packed.clone() : PackedJob::pack(job);
            changed.set_time(which, 42.5, JobStatus::Running);
            expect_accessors(changed, expected);
            expect_same(changed.unpack(), expected);
        }
    }
    // Every time in turn: the room runs out on the way.
    PackedJob all = PackedJob::pack(job);
    QueueJob expected = job;
    double value = 1.5;
    // Values step through 1.5, 2.5, 3.5 and 4.5, so each time stays distinguishable, and the
    // status is set to Completed at every step.
    for (const auto& [which, field] : times) {
        expected.*field = value;
        expected.status = JobStatus::Completed;
        all.set_time(which, value, JobStatus::Completed);
        expect_accessors(all, expected);
        value += 1.0;
    }
    expect_same(all.unpack(), expected);
}

void expect_same(const QueueJob& back, const QueueJob& job) {
    EXPECT_EQ(back.id, job.id);
    EXPECT_EQ(back.queue, job.queue);
    EXPECT_EQ(back.job_class, job.job_class);
    EXPECT_EQ(back.payload, job.payload);
    EXPECT_EQ(back.priority, job.priority);
    EXPECT_EQ(back.status, job.status);
    EXPECT_EQ(back.attempts, job.attempts);
    EXPECT_EQ(back.max_attempts, job.max_attempts);
    EXPECT_TRUE(same_time(back.retry_delay, job.retry_delay));
    EXPECT_TRUE(same_time(back.scheduled_at, job.scheduled_at));
    EXPECT_TRUE(same_time(back.run_at, job.run_at));
    EXPECT_TRUE(same_time(back.started_at, job.started_at));
    EXPECT_TRUE(same_time(back.completed_at, job.completed_at));
    EXPECT_TRUE(same_time(back.failed_at, job.failed_at));
    EXPECT_EQ(back.error, job.error);
    EXPECT_EQ(back.trace_id, job.trace_id);
}

// Every optional field alone and together, empty texts that are present
// (an empty error is not a missing one), binary payloads and odd numbers.
TEST(packed_job_test, every_field_survives_packing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QueueJob base = QueueJob::create("job-1", "emails", "SendMail", 1'700'000'000.25);
    // The explicit length of 11 keeps the leading NUL and the 0xff byte in the payload.
    base.payload = std::string("\0\x01\xff payload", 11);
    expect_round_trip(base);

    // Six mask bits choose which of run_at, started_at, completed_at, failed_at, error and
    // trace_id are present, so all 64 combinations are packed.
    for (int mask = 0; mask < 64; ++mask) {
        QueueJob job = base;
        if (mask & 1) job.run_at = nan;
        if (mask & 2) job.started_at = -0.0;
        if (mask & 4) job.completed_at = 3.5;
        if (mask & 8) job.failed_at = std::numeric_limits<double>::infinity();
        if (mask & 16) job.error = "";
        if (mask & 32) job.trace_id = std::string(300, 't');
        // The status cycles through the enum values 0 to 5, and the priority steps by 4 up to 252.
        job.status = static_cast<JobStatus>(mask % 6);
        job.priority = static_cast<std::uint8_t>(mask * 4);
        // attempts near UINT32_MAX and a retry_delay that is negative or NaN check that wide and
        // odd numbers are stored exactly.
        job.attempts = UINT32_MAX - static_cast<std::uint32_t>(mask);
        job.max_attempts = static_cast<std::uint32_t>(mask);
        job.retry_delay = mask % 2 ? nan : -1.5;
        SCOPED_TRACE(mask);
        expect_round_trip(job);
    }

    // All texts are empty and the time is zero.
    QueueJob empty = QueueJob::create("", "", "", 0.0);
    expect_round_trip(empty);
}

TEST(packed_job_test, status_changes_in_place) {
    PackedJob packed = PackedJob::pack(QueueJob::create("a", "q", "T", 1.0));
    // set_status changes only the status, which is seen through both the accessor and unpack.
    packed.set_status(JobStatus::Retry);
    EXPECT_EQ(packed.status(), JobStatus::Retry);
    EXPECT_EQ(packed.unpack().status, JobStatus::Retry);
    EXPECT_EQ(packed.unpack().id, "a");
}

}  // namespace
}  // namespace quelm_queue
