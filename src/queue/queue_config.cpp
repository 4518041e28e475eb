/*
 * Builds per-queue configs from watermark ratios and checks those ratios. It also gives text for
 * ratio errors and backpressure states. Each ratio becomes an absolute depth by clamping it to [0,
 * 1] and scaling by the capacity.
 */
#include "queue/queue_config.hpp"

#include <cmath>
#include <limits>

namespace quelm_queue {

namespace {

double clamped(double ratio) noexcept { return ratio < 0.0 ? 0.0 : (ratio > 1.0 ? 1.0 : ratio); }

// Example: capacity 65536 at ratio 0.8 gives 52428.8, truncated to 52428. A ratio above 1 yields
// the capacity itself, and a NaN ratio yields 0.
std::uint64_t watermark(std::uint64_t capacity, double ratio) noexcept {
    if (std::isnan(ratio)) return 0;
    ratio = clamped(ratio);
    const double product = static_cast<double>(capacity) * ratio;
    // 2^64 as a double: anything at or beyond it saturates.
    constexpr double limit = 18446744073709551616.0;
    // Converting a double at or past 2^64 to uint64 is undefined behaviour, so that case is mapped
    // to the maximum first.
    if (product >= limit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

}  // namespace

QueueConfig QueueConfig::from_ratios(std::uint64_t capacity, double hwm_ratio, double lwm_ratio,
                                     std::uint64_t dlq_retention) noexcept {
    QueueConfig config;
    config.capacity = capacity;
    config.high_watermark = watermark(capacity, hwm_ratio);
    config.low_watermark = watermark(capacity, lwm_ratio);
    config.dlq_retention = dlq_retention;
    return config;
}

std::optional<RatioError> check_ratios(double hwm_ratio, double lwm_ratio) noexcept {
    if (std::isnan(hwm_ratio)) return RatioError::hwm_not_a_number;
    if (std::isnan(lwm_ratio)) return RatioError::lwm_not_a_number;
    // Both ratios are clamped first, so 1.5 and 1.2 both become 1 and pass as equal.
    if (clamped(lwm_ratio) > clamped(hwm_ratio)) return RatioError::low_above_high;
    return std::nullopt;
}

std::string_view ratio_error_text(RatioError error) noexcept {
    switch (error) {
        case RatioError::hwm_not_a_number: return "hwm_ratio is not a number";
        case RatioError::lwm_not_a_number: return "lwm_ratio is not a number";
        case RatioError::low_above_high: return "lwm_ratio is above hwm_ratio";
    }
    // Reached only for a value outside the three enumerators.
    return "invalid watermark ratios";
}

std::string_view state_text(BackpressureState state) noexcept {
    switch (state) {
        case BackpressureState::normal: return "normal";
        case BackpressureState::high: return "high";
        case BackpressureState::full: return "full";
    }
    return "normal";
}

}  // namespace quelm_queue
