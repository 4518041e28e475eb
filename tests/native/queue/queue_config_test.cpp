/*
 * Checks the pure configuration helpers. from_ratios turns a capacity and two watermark ratios
 * into counts. check_ratios validates a ratio pair, and classify maps a queue depth to a
 * backpressure state; their text forms are checked too.
 */
#include "queue/queue_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace quelm_queue {
namespace {

// One from_ratios case. high and low are the expected counts: the capacity times the ratio clamped
// to 0..1, truncated, with a NaN ratio giving 0.
struct WatermarkCase {
    std::uint64_t capacity;
    double hwm_ratio;
    double lwm_ratio;
    std::uint64_t high;
    std::uint64_t low;
};

class watermark_test : public ::testing::TestWithParam<WatermarkCase> {};

TEST_P(watermark_test, ratios_become_clamped_truncated_counts) {
    const WatermarkCase c = GetParam();
    // The fourth argument becomes dlq_retention. from_ratios leaves dlq_ttl_secs at 0, which the
    // last check expects.
    const QueueConfig config = QueueConfig::from_ratios(c.capacity, c.hwm_ratio, c.lwm_ratio, 7);
    EXPECT_EQ(config.capacity, c.capacity);
    EXPECT_EQ(config.high_watermark, c.high);
    EXPECT_EQ(config.low_watermark, c.low);
    EXPECT_EQ(config.dlq_retention, 7u);
    EXPECT_EQ(config.dlq_ttl_secs, 0u);
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    cases, watermark_test,
    ::testing::Values(WatermarkCase{65536, 0.80, 0.20, 52428, 13107}, WatermarkCase{10, 0.80, 0.20, 8, 2},
                      WatermarkCase{10, 1.5, -0.5, 10, 0}, WatermarkCase{10, nan, nan, 0, 0},
                      WatermarkCase{10, inf, -inf, 10, 0}, WatermarkCase{0, 0.8, 0.2, 0, 0},
                      WatermarkCase{7, 0.999, 0.001, 6, 0},
                      // 2^64 − 1 is 2^64 as a double: the product saturates.
                      WatermarkCase{u64_max, 1.0, 0.5, u64_max, 9223372036854775808ull}));

struct RatioCheckCase {
    double hwm_ratio;
    double lwm_ratio;
    std::optional<RatioError> error;
};

TEST(ratio_check_test, refuses_nan_and_a_low_watermark_above_the_high_one) {
    // Ratios are clamped to 0..1 before they are compared. So 0.5 against 1.5 fails as 0.5 < 1,
    // and −inf against 0.1 fails as 0 < 0.1. When both ratios are NaN, the high ratio's error is
    // the one reported.
    const RatioCheckCase cases[] = {
        {0.8, 0.2, std::nullopt},
        {0.5, 0.5, std::nullopt},
        {1.5, 1.2, std::nullopt},    // both clamp to 1
        {-0.5, -0.2, std::nullopt},  // both clamp to 0
        {0.0, 0.0, std::nullopt},
        {nan, 0.2, RatioError::hwm_not_a_number},
        {0.8, nan, RatioError::lwm_not_a_number},
        {nan, nan, RatioError::hwm_not_a_number},
        {0.2, 0.8, RatioError::low_above_high},
        {0.5, 1.5, RatioError::low_above_high},
        {-inf, 0.1, RatioError::low_above_high},
    };
    for (const RatioCheckCase& c : cases) {
        EXPECT_EQ(check_ratios(c.hwm_ratio, c.lwm_ratio), c.error) << c.hwm_ratio << " " << c.lwm_ratio;
    }
    EXPECT_EQ(ratio_error_text(RatioError::low_above_high), "lwm_ratio is above hwm_ratio");
}

struct StateCase {
    std::uint64_t depth;
    BackpressureState state;
};

// With capacity 10 the high watermark is 8. Depths 0–7 are normal, 8–9 high, and 10 or more full,
// since reaching the capacity is tested before the watermark.
TEST(backpressure_test, full_is_tested_before_high) {
    const QueueConfig config = QueueConfig::from_ratios(10, 0.8, 0.2, 0);
    const StateCase cases[] = {{0, BackpressureState::normal}, {7, BackpressureState::normal},
                               {8, BackpressureState::high},   {9, BackpressureState::high},
                               {10, BackpressureState::full},  {11, BackpressureState::full}};
    for (const StateCase& c : cases) EXPECT_EQ(classify(c.depth, config), c.state) << c.depth;

    // Capacity 0 is full even when empty; a zero high watermark is high.
    EXPECT_EQ(classify(0, QueueConfig::from_ratios(0, 0.8, 0.2, 0)), BackpressureState::full);
    EXPECT_EQ(classify(0, QueueConfig::from_ratios(10, 0.0, 0.0, 0)), BackpressureState::high);
    EXPECT_EQ(state_text(BackpressureState::high), "high");
}

}  // namespace
}  // namespace quelm_queue
