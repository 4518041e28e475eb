// CallTimer before and after it has learned the time-stamp counter's rate:
// over the same interval it agrees with the steady clock (a wrong rate
// would be off by the ratio of the two clocks).
#include "metrics/call_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(call_timer_test, agrees_with_the_steady_clock_before_and_after_calibration) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The first round runs past the calibration window; the later ones
        // read the counter.
        const auto sleep = round == 0 ? quelm_metrics::CallTimer::calibration_window + 5ms : 10ms;
        const auto steady_start = std::chrono::steady_clock::now();
        const quelm_metrics::CallTimer timer;
        std::this_thread::sleep_for(sleep);
        const double elapsed = static_cast<double>(timer.elapsed_ns());
        const double steady = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - steady_start).count());
        EXPECT_GE(elapsed, static_cast<double>(std::chrono::nanoseconds(sleep).count()));
        EXPECT_LE(elapsed, steady);
        EXPECT_GT(elapsed, steady * 0.5);
    }
}

}  // namespace
