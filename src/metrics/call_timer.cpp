/*
 * Provides CallTimer's slow path: the steady clock is read while the counter's rate is unknown,
 * and each reading, paired with a counter reading, feeds one calibration shared by every timer.
 * Once that calibration stores ns_per_tick, newly constructed timers skip these calls.
 */
#include "metrics/call_timer.hpp"

#if QUELM_HAS_TSC
#include <cpuid.h>
#endif

namespace quelm_metrics {

namespace {

std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#if QUELM_HAS_TSC

bool has_invariant_tsc() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0x80000007 must exist before it is read; bit 8 of its EDX is the invariant-counter
    // flag.
    if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007) return false;
    __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx);
    return (edx & (1u << 8)) != 0;
}

// The counter's rate, learned once: the first reading pair is kept, and the
// first reading after the window has passed fixes nanoseconds per tick.
// Races between threads only repeat the same arithmetic on close values.
struct Calibration {
    const bool usable = has_invariant_tsc();
    std::atomic<std::uint64_t> first_ticks{0};
    std::atomic<std::int64_t> first_ns{0};

    void observe(std::uint64_t ticks, std::int64_t now_ns) noexcept {
        if (!usable) return;
        // The first observer stores the starting pair; later observers measure their span from it.
        if (first_ticks.load(std::memory_order_relaxed) == 0) {
            first_ns.store(now_ns, std::memory_order_relaxed);
            first_ticks.store(ticks, std::memory_order_relaxed);
            return;
        }
        const std::int64_t span_ns = now_ns - first_ns.load(std::memory_order_relaxed);
        const std::uint64_t span_ticks = ticks - first_ticks.load(std::memory_order_relaxed);
        // E.g. 25,000,000 ns over 75,000,000 ticks gives about 0.333 ns per tick; shorter spans
        // leave the rate at 0 and the steady clock in use.
        if (span_ns >= std::chrono::nanoseconds(CallTimer::calibration_window).count() && span_ticks > 0) {
            detail::ns_per_tick.store(static_cast<double>(span_ns) / static_cast<double>(span_ticks),
                                      std::memory_order_relaxed);
        }
    }
};

Calibration& calibration() noexcept {
    static Calibration c;
    return c;
}

#endif

}  // namespace

void CallTimer::start_uncalibrated() noexcept {
    steady_ns_ = steady_now_ns();
#if QUELM_HAS_TSC
    // ticks_ was read by the constructor just before, so it pairs with this steady reading.
    calibration().observe(ticks_, steady_ns_);
#endif
}

std::uint64_t CallTimer::elapsed_uncalibrated() const noexcept {
    const std::int64_t now = steady_now_ns();
#if QUELM_HAS_TSC
    calibration().observe(__rdtsc(), now);
#endif
    return static_cast<std::uint64_t>(now - steady_ns_);
}

}  // namespace quelm_metrics
