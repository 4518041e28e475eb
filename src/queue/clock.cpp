/*
 * Reads the realtime clock as fractional epoch seconds, clamping readings before the epoch to
 * zero.
 */
#include "queue/clock.hpp"

#include <ctime>

namespace quelm_queue {

double now_secs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace quelm_queue
