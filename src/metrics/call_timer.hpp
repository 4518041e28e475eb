// CallTimer: monotonic elapsed nanoseconds for timing short calls (a
// serialization is often well under a microsecond, where two clock_gettime
// calls would be a large share of it). On a CPU whose time-stamp counter
// runs at a constant rate, the counter is read instead; its rate is learned
// from the steady clock over the first `calibration_window` of use, and
// until then, or without such a counter, the steady clock serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define QUELM_HAS_TSC 1
#endif

namespace quelm_metrics {

namespace detail {
// Nanoseconds per counter tick once learned, 0 before.
inline std::atomic<double> ns_per_tick{0.0};
}  // namespace detail

class CallTimer {
public:
    static constexpr std::chrono::milliseconds calibration_window{20};

    CallTimer() noexcept {
#if QUELM_HAS_TSC
        ticks_ = __rdtsc();
        if (detail::ns_per_tick.load(std::memory_order_relaxed) > 0.0) return;
#endif
        start_uncalibrated();
    }

    std::uint64_t elapsed_ns() const noexcept {
#if QUELM_HAS_TSC
        if (steady_ns_ < 0) {
            const double rate = detail::ns_per_tick.load(std::memory_order_relaxed);
            return static_cast<std::uint64_t>(static_cast<double>(__rdtsc() - ticks_) * rate);
        }
#endif
        return elapsed_uncalibrated();
    }

private:
    void start_uncalibrated() noexcept;
    std::uint64_t elapsed_uncalibrated() const noexcept;

    std::uint64_t ticks_ = 0;
    // Set when the counter's rate was not yet known at the start.
    std::int64_t steady_ns_ = -1;
};

}  // namespace quelm_metrics
