// The job queue's clock: wall-clock seconds since the Unix epoch as a
// double. Every time field of a job uses it. The engine reads it through a
// Clock so that tests can move time by hand instead of sleeping.
#pragma once

#include <functional>

namespace quelm_queue {

// Seconds (with nanoseconds as the fraction) since the epoch; 0.0 when the
// system clock reads earlier than the epoch.
double now_secs() noexcept;

using Clock = std::function<double()>;

inline Clock system_clock() { return &now_secs; }

}  // namespace quelm_queue
