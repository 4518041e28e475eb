// TaskScheduler: the worker pool's facade. Dropping it shuts the pool down:
// tasks already queued still run, then the workers end.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "scheduler/scheduler_stats.hpp"
#include "scheduler/task.hpp"
#include "scheduler/worker_pool.hpp"

namespace quelm_scheduler {

struct SchedulerConfig {
    // Twice the processors this process may run on, or 8 when unknown.
    std::size_t num_workers = default_workers();

    static std::size_t default_workers() noexcept;
};

class TaskScheduler {
public:
    static quelm_base::Result<std::unique_ptr<TaskScheduler>, std::string> create(const SchedulerConfig& config);
    ~TaskScheduler();
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;

    // Never refuses: every queue grows as needed.
    void submit(Task task) { pool_.submit(std::move(task)); }
    SchedulerStats stats() const noexcept;
    // Workers end once they find no work; returns at once.
    void shutdown() { pool_.shutdown(); }

private:
    TaskScheduler(WorkerPool pool, std::shared_ptr<SchedulerCounters> counters)
        : pool_(std::move(pool)), counters_(std::move(counters)) {}

    WorkerPool pool_;
    std::shared_ptr<SchedulerCounters> counters_;
};

// Processors this process may run on (its affinity mask); 0 when unknown.
std::size_t available_processors() noexcept;

}  // namespace quelm_scheduler
