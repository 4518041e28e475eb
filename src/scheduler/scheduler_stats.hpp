// Live counters of the worker pool, shared by the scheduler and its
// workers. Plain atomics: reading them never takes a lock, and a snapshot
// is read counter by counter, not as one consistent set.
#pragma once

#include <atomic>
#include <cstdint>

#include "scheduler/task.hpp"

namespace quelm_scheduler {

struct SchedulerCounters {
    std::atomic<std::uint64_t> tasks_submitted{0};
    std::atomic<std::uint64_t> tasks_completed{0};
    std::atomic<std::uint64_t> tasks_failed{0};
    std::atomic<std::uint64_t> active_workers{0};
    std::atomic<std::uint64_t> queue_depth_high{0};
    std::atomic<std::uint64_t> queue_depth_normal{0};
    std::atomic<std::uint64_t> queue_depth_low{0};

    // The depth counter of a priority class (High and Critical share one).
    std::atomic<std::uint64_t>& depth_of(Priority priority) noexcept {
        switch (priority) {
            case Priority::Low: return queue_depth_low;
            case Priority::Normal: return queue_depth_normal;
            case Priority::High:
            case Priority::Critical: return queue_depth_high;
        }
        return queue_depth_normal;
    }
};

struct SchedulerStats {
    std::uint64_t tasks_submitted = 0;
    std::uint64_t tasks_completed = 0;
    std::uint64_t tasks_failed = 0;
    std::uint64_t active_workers = 0;
    std::uint64_t queue_depth = 0;  // the sum of the three below
    std::uint64_t queue_depth_high = 0;
    std::uint64_t queue_depth_normal = 0;
    std::uint64_t queue_depth_low = 0;
};

}  // namespace quelm_scheduler
