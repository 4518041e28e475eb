// Per-queue settings and the watermark classification that turns a queue's
// depth into the producer's backpressure answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelm_queue {

struct QueueConfig {
    std::uint64_t capacity = 0;        // slots of a queue made with it; the full threshold
    std::uint64_t high_watermark = 0;  // depth at which the queue counts as high
    std::uint64_t low_watermark = 0;   // kept for callers; the state has no hysteresis
    std::uint64_t dlq_retention = 0;   // most entries a dead-letter store keeps
    std::uint64_t dlq_ttl_secs = 0;    // 0: dead letters never expire

    // Watermarks as fractions of the capacity, each ratio clamped into
    // [0, 1] (NaN gives 0). dlq_ttl_secs starts at 0.
    static QueueConfig from_ratios(std::uint64_t capacity, double hwm_ratio, double lwm_ratio,
                                   std::uint64_t dlq_retention) noexcept;
};

// Ratios an owner should refuse before building a config from them: a NaN
// would make every queue "high" from its first job, and a low watermark
// above the high one cannot be meant.
enum class RatioError : std::uint8_t { hwm_not_a_number, lwm_not_a_number, low_above_high };

// Compared as clamped into [0, 1], as the watermarks are made.
std::optional<RatioError> check_ratios(double hwm_ratio, double lwm_ratio) noexcept;
std::string_view ratio_error_text(RatioError error) noexcept;

constexpr std::uint64_t default_capacity = 65536;
constexpr double default_hwm_ratio = 0.80;
constexpr double default_lwm_ratio = 0.20;
constexpr std::uint64_t default_dlq_retention = 5000;

enum class BackpressureState : std::uint8_t { normal, high, full };

std::string_view state_text(BackpressureState state) noexcept;

// depth = jobs waiting in the queue.
constexpr BackpressureState classify(std::uint64_t depth, const QueueConfig& config) noexcept {
    if (depth >= config.capacity) return BackpressureState::full;
    if (depth >= config.high_watermark) return BackpressureState::high;
    return BackpressureState::normal;
}

}  // namespace quelm_queue
