// A job: the record producers enqueue and consumers are handed. Jobs are
// values: every structure of the engine holds its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelm_queue {

enum class JobStatus : std::uint8_t { Pending = 0, Scheduled = 1, Running = 2, Completed = 3, Failed = 4, Retry = 5 };

// "pending", "scheduled", ...: the text job dictionaries carry.
std::string_view status_text(JobStatus status) noexcept;

// Priorities callers name; the engine accepts any byte, higher runs first.
namespace priority {
constexpr std::uint8_t low = 0;
constexpr std::uint8_t normal = 1;
constexpr std::uint8_t high = 2;
constexpr std::uint8_t critical = 3;
}  // namespace priority

struct QueueJob {
    std::string id;  // chosen by the caller, never checked for uniqueness
    std::string queue;
    std::string job_class;
    std::string payload;  // opaque bytes
    std::uint8_t priority = priority::normal;
    JobStatus status = JobStatus::Pending;
    std::uint32_t attempts = 0;  // failures recorded so far
    std::uint32_t max_attempts = 3;
    double retry_delay = 30.0;  // base of the back-off, seconds
    double scheduled_at = 0.0;  // creation time; orders equal priorities
    std::optional<double> run_at;
    std::optional<double> started_at;
    std::optional<double> completed_at;
    std::optional<double> failed_at;
    std::optional<std::string> error;
    std::optional<std::string> trace_id;

    // A job created now: every field but the three names at its default.
    static QueueJob create(std::string id, std::string queue, std::string job_class, double now);
};

}  // namespace quelm_queue
