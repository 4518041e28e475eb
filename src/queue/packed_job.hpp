// PackedJob: a job as it waits in a queue, in one allocation. A QueueJob
// spreads over a 300-byte record plus a heap block for each long text; a
// waiting job packs its numbers, its texts and its set optional times
// back to back, so a queue holding a hundred thousand jobs costs little
// more than their payloads. Only the status changes while a job waits;
// everything else is read back by unpack().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "queue/job.hpp"

namespace quelm_queue {

// Longest text or payload a job can carry (its length is stored in 32 bits).
constexpr std::size_t max_job_field_bytes = UINT32_MAX;

// A job's fields as views into the caller's storage: a producer packs
// straight from its own buffers, with no QueueJob and no copy in between.
struct JobFields {
    std::string_view id;
    std::string_view queue;
    std::string_view job_class;
    std::string_view payload;
    std::uint8_t priority = priority::normal;
    JobStatus status = JobStatus::Pending;
    std::uint32_t attempts = 0;
    std::uint32_t max_attempts = 3;
    double retry_delay = 30.0;
    double scheduled_at = 0.0;
    std::optional<double> run_at;
    std::optional<double> started_at;
    std::optional<double> completed_at;
    std::optional<double> failed_at;
    std::optional<std::string_view> error;
    std::optional<std::string_view> trace_id;

    static JobFields of(const QueueJob& job) noexcept;
};

class PackedJob {
public:
    PackedJob() = default;

    // Throws std::length_error for a field over max_job_field_bytes: callers
    // refuse such input before it reaches the engine.
    static PackedJob pack(const JobFields& job);
    static PackedJob pack(const QueueJob& job) { return pack(JobFields::of(job)); }
    QueueJob unpack() const;

    explicit operator bool() const noexcept { return block_ != nullptr; }

    // A copy in a block of its own (one allocation, one memcpy).
    PackedJob clone() const;

    // The optional times, in the order they are stored.
    enum class Time : std::uint8_t { run_at = 0, started_at = 1, completed_at = 2, failed_at = 3 };
    // Sets `time` to `value` and changes the status. In place while the
    // block has room for another time (a packed job keeps room for the two
    // a job usually gets, started and completed); otherwise in a new block.
    void set_time(Time time, double value, JobStatus status);

    std::string_view id() const noexcept;
    std::string_view queue() const noexcept;
    std::string_view job_class() const noexcept;
    std::string_view payload() const noexcept;
    std::optional<std::string_view> error() const noexcept;
    std::optional<std::string_view> trace_id() const noexcept;
    std::optional<double> time(Time which) const noexcept;
    std::uint8_t priority() const noexcept { return header().priority; }
    JobStatus status() const noexcept { return header().status; }
    std::uint32_t attempts() const noexcept { return header().attempts; }
    std::uint32_t max_attempts() const noexcept { return header().max_attempts; }
    double retry_delay() const noexcept { return header().retry_delay; }
    double scheduled_at() const noexcept { return header().scheduled_at; }
    void set_status(JobStatus status) noexcept { header_mut().status = status; }
    // Which optional fields are set, a bit each in the order they are
    // stored: run_at, started_at, completed_at, failed_at, error, trace_id.
    std::uint8_t optional_fields() const noexcept { return header().present; }

private:
    // Which optional fields follow the header, in this order.
    enum Present : std::uint8_t {
        has_run_at = 1,
        has_started_at = 2,
        has_completed_at = 4,
        has_failed_at = 8,
        has_error = 16,
        has_trace_id = 32,
    };

    struct Header {
        double retry_delay;
        double scheduled_at;
        std::uint32_t attempts;
        std::uint32_t max_attempts;
        // Text lengths: id, queue, job_class, payload, error, trace_id.
        std::uint32_t lengths[6];
        std::uint8_t priority;
        JobStatus status;
        std::uint8_t present;
        // Times the block has room for beyond those present.
        std::uint8_t spare_times;
    };

    struct Release {
        void operator()(std::byte* block) const noexcept { ::operator delete(block); }
    };

    const Header& header() const noexcept { return *reinterpret_cast<const Header*>(block_.get()); }
    Header& header_mut() noexcept { return *reinterpret_cast<Header*>(block_.get()); }
    // The texts come first, so that a time set later moves no more than
    // the times after it.
    const std::byte* texts() const noexcept { return block_.get() + sizeof(Header); }
    std::size_t text_bytes() const noexcept;
    // Start of the optional times, after the texts (8 bytes each, only those
    // present, then the spare room).
    const std::byte* times() const noexcept { return texts() + text_bytes(); }
    std::byte* times_mut() noexcept { return block_.get() + sizeof(Header) + text_bytes(); }
    std::string_view text(int index) const noexcept;
    std::size_t block_size() const noexcept;

    std::unique_ptr<std::byte[], Release> block_;
};

}  // namespace quelm_queue
