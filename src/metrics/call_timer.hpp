// CallTimer: monotonic elapsed nanoseconds for timing short calls (a
// serialization is often well under a microsecond, where two clock_gettime
// calls would be a large share of it). On a CPU whose time-stamp counter
// runs at a constant rate, the counter is read instead; its rate is learned
// from the steady clock over the first `calibration_window` of use, and
// until then, or without such a counter, the steady clock serves.
#pragma once

#include <chrono>
#include <cstdint>

namespace quelm_metrics {

class CallTimer {
public:
    static constexpr std::chrono::milliseconds calibration_window{20};

    CallTimer() noexcept;
    std::uint64_t elapsed_ns() const noexcept;

private:
    std::uint64_t ticks_ = 0;
    // Set when the counter's rate was not yet known at the start.
    std::int64_t steady_ns_ = -1;
};

}  // namespace quelm_metrics
