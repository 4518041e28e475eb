/*
 * Puts a facade over a worker pool: create() makes one set of counters, hands it to the pool's
 * workers and keeps it for stats(), which reads each counter on its own and sums the three depths.
 * Dropping the scheduler only tells the pool to shut down; it does not wait for the workers. The
 * default worker count comes from the affinity mask of the process.
 */
#include "scheduler/task_scheduler.hpp"

#include <sched.h>

#include <thread>
#include <utility>

namespace quelm_scheduler {

std::size_t available_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    // Reached when the mask cannot be read or counts nothing; hardware_concurrency may itself
    // return 0.
    return std::thread::hardware_concurrency();
}

std::size_t SchedulerConfig::default_workers() noexcept {
    const std::size_t processors = available_processors();
    // Four processors give 8 workers; 0 (unknown) also gives 8.
    return processors == 0 ? 8 : 2 * processors;
}

quelm_base::Result<std::unique_ptr<TaskScheduler>, std::string> TaskScheduler::create(const SchedulerConfig& config) {
    auto counters = std::make_shared<SchedulerCounters>();
    auto pool = WorkerPool::create(config.num_workers, counters);
    if (!pool) return quelm_base::Err{std::move(pool).error()};
    return std::unique_ptr<TaskScheduler>(new TaskScheduler(std::move(pool).value(), std::move(counters)));
}

TaskScheduler::~TaskScheduler() { pool_.shutdown(); }

SchedulerStats TaskScheduler::stats() const noexcept {
    const auto read = [](const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
    SchedulerStats s;
    s.tasks_submitted = read(counters_->tasks_submitted);
    s.tasks_completed = read(counters_->tasks_completed);
    s.tasks_failed = read(counters_->tasks_failed);
    s.active_workers = read(counters_->active_workers);
    s.queue_depth_high = read(counters_->queue_depth_high);
    s.queue_depth_normal = read(counters_->queue_depth_normal);
    s.queue_depth_low = read(counters_->queue_depth_low);
    s.queue_depth = s.queue_depth_high + s.queue_depth_normal + s.queue_depth_low;
    return s;
}

}  // namespace quelm_scheduler
